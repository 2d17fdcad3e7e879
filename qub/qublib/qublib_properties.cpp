// Client library: atoms and properties.

#include "qublib_internal.h"

#include <cstdlib>
#include <cstring>

#include "errhandling.h"
#include "protocol.h"
#include "zelsrv.h"

using namespace qublib;

extern "C" {

// ---- atoms ------------------------------------------------------------------

QUB_ATOM QUBInternAtom(const char *pszName)
{
    if (pszName == nullptr)
        QUBHandleError("atom name missing");
    // A name of 255 characters passes, one of 256 does not.
    if (strlen(pszName) > 255)
        QUBHandleError("atom name too long");
    QUB_MESSAGE sReply = Request(QUBProtoInternAtomRequest(pszName));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        // Reached only if the error handler returns; 0 then tells the caller that there is no
        // atom.
        return 0;
    }
    QUB_ATOM sAtom;
    QUBProtoUnpackInternAtomResponse(sReply, &sAtom);
    FreeReply(sReply);
    return sAtom;
}

QUB_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName)
{
    QUB_MESSAGE sReply = Request(QUBProtoAtomNameRequest(sAtom));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // An unknown atom is an ordinary answer here, so it gives QUB_FALSE without calling the
        // error handler. On any error *ppszName is left as it was.
        if (ui8Code != QUB_ERROR_BAD_ATOM)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    QUBProtoUnpackAtomNameResponse(sReply, ppszName);
    FreeReply(sReply);
    return QUB_TRUE;
}

// ---- properties -------------------------------------------------------------

QUB_BOOL QUBSetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                          unsigned long ulLength, const void *pvData)
{
    // Ensures that the cast to one byte below loses nothing.
    CheckNamespace(iNamespace);
    const KOR_UINT8 *pbyData = static_cast<const KOR_UINT8 *>(pvData);
    KOR_UINT8 ui8Namespace = static_cast<KOR_UINT8>(iNamespace);
    unsigned long ulOffset = 0;
    // Splits the value into pieces of at most kChunk bytes. With 2500 bytes the requests carry
    // 1009 bytes from offset 0, 1009 from 1009 and 482 from 2018.
    while (ulOffset < ulLength) {
        unsigned long ulRemaining = ulLength - ulOffset;
        KOR_UINT16 ui16Chunk = static_cast<KOR_UINT16>(ulRemaining < kChunk ? ulRemaining : kChunk);
        // The first piece sets the property and the later ones append to it, so their position
        // argument is 0. Each is a separate request, and the connection mutex is free between
        // them.
        QUB_MESSAGE sRequest =
            ulOffset == 0
                ? QUBProtoSetPropertyRequest(sWindow, ui8Namespace, sAtom, ui16Chunk, pbyData)
                : QUBProtoWritePropertyRequest(sWindow, ui8Namespace, sAtom,
                                               QUB_WRITE_FLAG_APPEND, 0, ui16Chunk,
                                               pbyData + ulOffset);
        // The error handler has already been called. Pieces accepted before the failure are not
        // taken back, so the property may hold only the start of the value.
        if (!SimpleRequest(sRequest))
            return QUB_FALSE;
        ulOffset += ui16Chunk;
    }
    return QUB_TRUE;
}

QUB_BOOL QUBSetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength,
                        const void *pvData)
{
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, ulLength, pvData);
}

QUB_BOOL QUBSetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength,
                                  const void *pvData)
{
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, ulLength, pvData);
}

QUB_BOOL QUBGetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                          unsigned long *pulLength, void **ppvData)
{
    CheckNamespace(iNamespace);
    unsigned long ulLength;
    // A missing window or property ends the call here without the error handler, and the caller's
    // outputs stay unset.
    if (!QUBPropertyLengthEx(sWindow, iNamespace, sAtom, &ulLength))
        return QUB_FALSE;

    // The buffer grows with what arrives, never with what was announced. The
    // value may change between chunks: a short chunk or BAD_RANGE ends it, and
    // nothing past the announced length is asked for.
    KOR_UINT8 *pbyValue = nullptr;
    unsigned long ulReceived = 0;
    // For an announced 2500 bytes it asks for 1009, 1009 and 482. If the value shrinks to 1500
    // after the first reply, the second brings 491, which is less than asked, and the result is
    // 1500 bytes long.
    while (ulReceived < ulLength) {
        unsigned long ulRemaining = ulLength - ulReceived;
        unsigned uiAsk = static_cast<unsigned>(ulRemaining < kChunk ? ulRemaining : kChunk);
        QUB_MESSAGE sReply = Request(QUBProtoReadPropertyRequest(
            sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom,
            static_cast<KOR_UINT32>(ulReceived), static_cast<KOR_UINT16>(uiAsk)));
        KOR_UINT8 ui8Code;
        if (TakeError(sReply, &ui8Code)) {
            // The value now ends before this offset. What has arrived so far is returned as a
            // success, even if that is nothing.
            if (ui8Code == QUB_ERROR_BAD_RANGE)
                break;
            // The window or property may also vanish between chunks. The partial value is dropped,
            // and these two codes stay quiet just as in QUBPropertyLengthEx.
            free(pbyValue);
            if (ui8Code != QUB_ERROR_BAD_WINDOW && ui8Code != QUB_ERROR_BAD_PROPERTY)
                HandleError(ui8Code);
            return QUB_FALSE;
        }
        unsigned int uiGot;
        KOR_UINT8 *pbyChunk;
        QUBProtoUnpackReadPropertyResponse(sReply, &uiGot, &pbyChunk);
        FreeReply(sReply);  // a buffer property's descriptor goes nowhere
        // Cuts a reply that holds more than was asked for, so the total cannot pass the announced
        // length.
        unsigned uiTake = uiGot < uiAsk ? uiGot : uiAsk;
        if (uiTake > 0) {
            // The result goes to a second pointer because a failed realloc leaves the old block
            // allocated, and it must still be freed.
            KOR_UINT8 *pbyGrown = static_cast<KOR_UINT8 *>(realloc(pbyValue, ulReceived + uiTake));
            if (pbyGrown == nullptr) {
                free(pbyValue);
                ZELSRVFreeUserModeMem(pbyChunk);
                QUBHandleError("out of memory");
            }
            pbyValue = pbyGrown;
            memcpy(pbyValue + ulReceived, pbyChunk, uiTake);
            ulReceived += uiTake;
        }
        // The unpacked chunk is a buffer of its own, apart from the reply, and is released with
        // the ZELSRV call. The value itself comes from realloc.
        ZELSRVFreeUserModeMem(pbyChunk);
        // A short chunk marks the end. This also covers an empty one, so the loop cannot repeat
        // without progress.
        if (uiGot < uiAsk)
            break;
    }
    // An empty value still gets a real one-byte block, so success always yields a non-null
    // pointer. The caller owns the block and releases it with free().
    if (pbyValue == nullptr) {
        pbyValue = static_cast<KOR_UINT8 *>(malloc(1));
        if (pbyValue == nullptr)
            QUBHandleError("out of memory");
    }
    *pulLength = ulReceived;
    *ppvData = pbyValue;
    return QUB_TRUE;
}

QUB_BOOL QUBGetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength,
                        void **ppvData)
{
    return QUBGetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, pulLength, ppvData);
}

QUB_BOOL QUBGetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength,
                                  void **ppvData)
{
    return QUBGetPropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, pulLength, ppvData);
}

QUB_BOOL QUBWritePropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, int iWriteFlags,
                            unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    CheckNamespace(iNamespace);
    if (iWriteFlags < 0 || iWriteFlags > 255)
        QUBHandleError("out-of-range bit set in flags");
    // This call sends a single request and does not split the data as QUBSetPropertyEx does. The
    // checks keep the casts below from wrapping: a length of 65536 would otherwise be sent as 0.
    if (uiLength > 0xffffu)
        QUBHandleError("uiLength too large for 16-bit field");
    if (ulPosition > 0xffffffffUL)
        QUBHandleError("ulPosition too large for 32-bit field");
    return SimpleRequest(QUBProtoWritePropertyRequest(
               sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom,
               static_cast<KOR_UINT8>(iWriteFlags), static_cast<KOR_UINT32>(ulPosition),
               static_cast<KOR_UINT16>(uiLength), pvData))
               ? QUB_TRUE
               : QUB_FALSE;
}

QUB_BOOL QUBWriteProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags,
                          unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    return QUBWritePropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, iWriteFlags, ulPosition,
                              uiLength, pvData);
}

QUB_BOOL QUBWriteRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags,
                                    unsigned long ulPosition, unsigned int uiLength,
                                    const void *pvData)
{
    return QUBWritePropertyEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, iWriteFlags, ulPosition,
                              uiLength, pvData);
}

QUB_BOOL QUBPropertyLengthEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                             unsigned long *pulLength)
{
    CheckNamespace(iNamespace);
    QUB_MESSAGE sReply = Request(
        QUBProtoPropertyLengthRequest(sWindow, static_cast<KOR_UINT8>(iNamespace), sAtom));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // A missing window or property is a normal answer to this query, so callers can use it to
        // test for existence. Other errors go to the handler, and *pulLength is not written in
        // either case.
        if (ui8Code != QUB_ERROR_BAD_WINDOW && ui8Code != QUB_ERROR_BAD_PROPERTY)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    KOR_UINT32 ui32Length;
    QUBProtoUnpackPropertyLengthResponse(sReply, &ui32Length);
    FreeReply(sReply);
    *pulLength = ui32Length;
    return QUB_TRUE;
}

QUB_BOOL QUBPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    return QUBPropertyLengthEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, pulLength);
}

QUB_BOOL QUBRestrictedPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    return QUBPropertyLengthEx(sWindow, QUB_NAMESPACE_RESTRICTED, sAtom, pulLength);
}

void QUBListPropertiesEx(QUB_WINDOW sWindow, int iNamespace, unsigned int *puiCount,
                         QUB_ATOM **ppsAtoms)
{
    CheckNamespace(iNamespace);
    QUB_MESSAGE sReply =
        Request(QUBProtoListPropertiesRequest(sWindow, static_cast<KOR_UINT8>(iNamespace)));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // Every error goes to the handler here, a bad window included. If the handler returns,
        // neither output has been written, and with no return value a caller can tell only by
        // setting *puiCount beforehand.
        HandleError(ui8Code);
        return;
    }
    QUBProtoUnpackListPropertiesResponse(sReply, puiCount, ppsAtoms);
    FreeReply(sReply);
}

void QUBListProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    QUBListPropertiesEx(sWindow, QUB_NAMESPACE_NORMAL, puiCount, ppsAtoms);
}

void QUBListRestrictedProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    QUBListPropertiesEx(sWindow, QUB_NAMESPACE_RESTRICTED, puiCount, ppsAtoms);
}

}  // extern "C"
