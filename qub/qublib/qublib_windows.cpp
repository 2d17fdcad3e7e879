// Client library: window records, windows and pixmaps, and their buffers.

#include "qublib_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "errhandling.h"
#include "protocol.h"
#include "timing.h"
#include "zelsrv.h"

namespace qublib {

namespace {

// ---- window records ---------------------------------------------------------

void UnmapRecordLocked(QUB_CLIENT_WINDOW_DATA *psData)
{
    for (KOR_UINT32 i = 0; i < psData->ui32NumBuffers; i++) {
        // A null slot is a buffer that is not mapped. Setting the slot back to null after the
        // unmap lets this run again on the same record, as when a window is destroyed after
        // QUBReleaseCPUAddresses, without unmapping anything twice.
        if (psData->ppsMemInfo[i] != nullptr) {
            ZELSRVUnmapDeviceMemory(&sDevData, psData->ppsMemInfo[i]);
            psData->ppsMemInfo[i] = nullptr;
        }
    }
}

// Ends a record's life; the caller holds sClientDataMutex and has already unlinked the record from
// the list. The order matters: the unmapping walks ppsMemInfo, and that pointer lives in psData,
// so the table goes after the mappings and the record last.
void FreeRecordLocked(QUB_CLIENT_WINDOW_DATA *psData)
{
    UnmapRecordLocked(psData);
    ZELSRVFreeUserModeMem(psData->ppsMemInfo);
    ZELSRVFreeUserModeMem(psData);
}

void ClientWindowDataInsert(QUB_CLIENT_WINDOW_DATA *psData)
{
    // The node is allocated and filled before the lock is taken, so the mutex covers just the two
    // pointer writes that link it in at the head.
    QUB_CLIENT_WINDOW_DATA_LIST *psNode = static_cast<QUB_CLIENT_WINDOW_DATA_LIST *>(
        AllocOrDie(sizeof(QUB_CLIENT_WINDOW_DATA_LIST)));
    psNode->psClientData = psData;
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    psNode->psNext = psClientWindowData;
    psClientWindowData = psNode;
}

// The caller must hold sClientDataMutex, and must go on holding it while it uses the result:
// ClientWindowDataRemove and ClientWindowDataClear free records under that same lock. Null means
// that the window has no record.
QUB_CLIENT_WINDOW_DATA *ClientWindowDataLookupLocked(QUB_WINDOW sWindow)
{
    for (QUB_CLIENT_WINDOW_DATA_LIST *ps = psClientWindowData; ps != nullptr; ps = ps->psNext)
        if (ps->psClientData->sWindow == sWindow)
            return ps->psClientData;
    return nullptr;
}

bool ClientWindowDataRemove(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    // pps points at the link that leads to the current node, be it the list head or the psNext of
    // the node before. Unlinking is then one write through pps, with no special case for the first
    // node.
    for (QUB_CLIENT_WINDOW_DATA_LIST **pps = &psClientWindowData; *pps != nullptr;
         pps = &(*pps)->psNext) {
        if ((*pps)->psClientData->sWindow == sWindow) {
            QUB_CLIENT_WINDOW_DATA_LIST *psNode = *pps;
            *pps = psNode->psNext;
            // Done with the lock still held, so that no thread can be mapping buffers into this
            // record or counting a frame on it while it is freed.
            FreeRecordLocked(psNode->psClientData);
            ZELSRVFreeUserModeMem(psNode);
            return true;
        }
    }
    return false;
}

}  // namespace

void ClientWindowDataClear()
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    while (psClientWindowData != nullptr) {
        QUB_CLIENT_WINDOW_DATA_LIST *psNode = psClientWindowData;
        // The head moves on before the node is freed, since psNext is read from that node.
        psClientWindowData = psNode->psNext;
        FreeRecordLocked(psNode->psClientData);
        ZELSRVFreeUserModeMem(psNode);
    }
}

namespace {

// Builds the client's side of a window the server has already created. The record must be complete
// before ClientWindowDataInsert, because from then on other threads can find it.
void AddWindowRecord(QUB_WINDOW sWindow, unsigned uiNumBuffers)
{
    QUB_CLIENT_WINDOW_DATA *psData =
        static_cast<QUB_CLIENT_WINDOW_DATA *>(AllocOrDie(sizeof(QUB_CLIENT_WINDOW_DATA)));
    psData->sWindow = sWindow;
    psData->ui32FramesComplete = 0;
    // The first frame rate interval starts at creation, not at the first frame.
    psData->dResetTimeSec = GetTimeSeconds();
    psData->ui32NumBuffers = uiNumBuffers;
    // At least one slot is asked for, because an allocation of zero bytes may return null and
    // would then be taken for a lack of memory.
    size_t uiSlots = uiNumBuffers ? uiNumBuffers : 1;
    // The slots have to start out as null: UnmapRecordLocked and QUBAcquireCPUAddresses both read
    // a null slot as "not mapped".
    psData->ppsMemInfo = static_cast<ZELSRV_CLIENT_MEM_INFO **>(
        ZELSRVCallocUserModeMem(sizeof(ZELSRV_CLIENT_MEM_INFO *) * uiSlots));
    if (psData->ppsMemInfo == nullptr)
        QUBHandleError("out of memory");
    ClientWindowDataInsert(psData);
}

// Buffers per window: QUB_WINDOW_BUFFERS when it reads as 1 to 255, else 2.
unsigned WindowBuffers()
{
    const char *pszValue = getenv("QUB_WINDOW_BUFFERS");
    if (pszValue == nullptr)
        return kDefaultBuffers;
    char *pszEnd = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good value look bad.
    errno = 0;
    long lValue = strtol(pszValue, &pszEnd, 10);
    // No digits, overflow and values out of range all give the default: "300" and "0" do, while
    // "3" gives 3. Text after the digits is ignored. The upper bound is what fits the one-byte
    // count that CreateWithRecord sends.
    if (pszEnd == pszValue || errno != 0 || lValue < 1 || lValue > 255)
        return kDefaultBuffers;
    return static_cast<unsigned>(lValue);
}

// CREATE_WINDOW and the new window's record; 0 after a reported error.
QUB_WINDOW CreateWithRecord(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                            QUB_PIXELFORMAT ePixelFormat, unsigned uiStride,
                            QUB_ROTATION eRotation, unsigned uiNumBuffers)
{
    // Checked before the cast to 16 bits below, which would turn 65536 into 0, the value
    // QUBCreateWindow passes when it has no stride to give.
    if (uiStride > 0xffffu)
        QUBHandleError("stride attribute too large for 16-bit field");
    QUB_MESSAGE sReply = Request(QUBProtoCreateWindowRequest(
        sDisplay, sPosition, sSize, ePixelFormat, static_cast<KOR_UINT16>(uiStride), eRotation,
        static_cast<KOR_UINT8>(uiNumBuffers)));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return 0;
    }
    QUB_WINDOW sWindow;
    QUBProtoUnpackCreateWindowResponse(sReply, &sWindow);
    FreeReply(sReply);
    // The record is added only once the server has given the window its id, so a refused request
    // leaves nothing behind in the list.
    AddWindowRecord(sWindow, uiNumBuffers);
    return sWindow;
}

// A property of 1 or 4 bytes (a little-endian word); false after a
// reported error.
bool SetWordProperty(QUB_WINDOW sWindow, const char *pszName, unsigned uiLength,
                     KOR_UINT32 ui32Value)
{
    QUB_ATOM sAtom = QUBInternAtom(pszName);
    if (sAtom == 0)
        return false;
    KOR_UINT8 aby[4];
    // Shifts rather than a copy of the word, so the bytes come out the same on any host:
    // 0x01020304 becomes 04 03 02 01. With uiLength 1 just the first byte, the lowest, is sent.
    for (int i = 0; i < 4; i++)
        aby[i] = static_cast<KOR_UINT8>(ui32Value >> (8 * i));
    return QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, sAtom, uiLength, aby) == QUB_TRUE;
}

// READ_PROPERTY of a whole small value (the server's default chunk); false
// after a reported error.
bool ReadSmallProperty(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                       unsigned int *puiLength, KOR_UINT8 **ppbyData, int *piFD)
{
    QUB_MESSAGE sReply = Request(QUBProtoReadPropertyRequest(sWindow, ui8Namespace, sAtom, 0, 0));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        return false;
    }
    // On success the data and the descriptor pass to the caller, who frees the one with
    // ZELSRVFreeUserModeMem and closes the other when it is not negative.
    QUBProtoUnpackReadPropertyResponse(sReply, puiLength, ppbyData);
    *piFD = sReply.iFD;
    QUBProtoFreeMessage(sReply);
    return true;
}

}  // namespace

}  // namespace qublib

using namespace qublib;

extern "C" {

// ---- windows and pixmaps ----------------------------------------------------

QUB_WINDOW QUBCreateWindow(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                           QUB_PIXELFORMAT ePixelFormat, QUB_ROTATION eRotation)
{
    return CreateWithRecord(sDisplay, sPosition, sSize, ePixelFormat, 0, eRotation,
                            WindowBuffers());
}

// A pixmap is a window with one buffer at the origin and no rotation, plus four properties. The
// attributes are checked in full before the server is asked for anything.
QUB_PIXMAP QUBCreatePixmap(QUB_DISPLAY sDisplay, QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                           const unsigned int *puiAttribs)
{
    unsigned uiStride = 0, uiColorspace = 0, uiChromaU = 0, uiChromaV = 0;
    // The list is made of name and value pairs and ends at QUB_PIXMAP_ATTRIB_NONE; a null list
    // means no attributes. If a name comes twice, the later value holds.
    for (const unsigned int *pui = puiAttribs; pui != nullptr && pui[0] != QUB_PIXMAP_ATTRIB_NONE;
         pui += 2) {
        unsigned uiValue = pui[1];
        switch (pui[0]) {
        case QUB_PIXMAP_ATTRIB_STRIDE:
            uiStride = uiValue;
            break;
        case QUB_PIXMAP_ATTRIB_YUV_COLORSPACE:
        case QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP:
        case QUB_PIXMAP_ATTRIB_YUV_CHROMA_V_INTERP:
            // Since 0 is refused here, a 0 in these variables after the loop can only mean that
            // the attribute was not given, which the checks below rely on.
            if (uiValue < 1 || uiValue > 4)
                QUBHandleError("invalid colorspace attribute");
            if (pui[0] == QUB_PIXMAP_ATTRIB_YUV_COLORSPACE)
                uiColorspace = uiValue;
            else if (pui[0] == QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP)
                uiChromaU = uiValue;
            else
                uiChromaV = uiValue;
            break;
        default:
            QUBHandleError("invalid attribute");
        }
    }
    bool bYUV = ePixelFormat == QUB_PIXEL_FORMAT_YUYV || ePixelFormat == QUB_PIXEL_FORMAT_NV12 ||
                ePixelFormat == QUB_PIXEL_FORMAT_YV12;
    if (!bYUV) {
        if (uiColorspace != 0)
            QUBHandleError("colorspace attribute is only valid on YUV pixelformats");
        if (uiChromaU != 0)
            QUBHandleError("chroma U interpolation attribute is only valid on YUV pixelformats");
        if (uiChromaV != 0)
            QUBHandleError("chroma V interpolation attribute is only valid on YUV pixelformats");
    } else if (uiColorspace == 0) {
        QUBHandleError("colorspace attribute must be set for YUV pixelformats");
    }

    QUB_COORD sOrigin = {0, 0};
    QUB_PIXMAP sPixmap =
        CreateWithRecord(sDisplay, sOrigin, sSize, ePixelFormat, uiStride, QUB_ROTATE_0, 1);
    if (sPixmap == 0)
        return 0;
    // The properties are set in turn, and the first that fails stops the rest.
    if (!SetWordProperty(sPixmap, "visibility", 1, 0) ||
        !SetWordProperty(sPixmap, "colorspace", 4, uiColorspace) ||
        !SetWordProperty(sPixmap, "chromaUinterp", 4, uiChromaU) ||
        !SetWordProperty(sPixmap, "chromaVinterp", 4, uiChromaV))
        return 0;
    return sPixmap;
}

void QUBDestroyWindow(QUB_WINDOW sWindow)
{
    // The record goes only when the request succeeded; after a failure it stays, with its
    // mappings, for the window that may still exist.
    if (SimpleRequest(QUBProtoDestroyWindowRequest(sWindow)))
        ClientWindowDataRemove(sWindow);
}

void QUBDestroyPixmap(QUB_PIXMAP sPixmap)
{
    QUBDestroyWindow(sPixmap);
}

void QUBListWindows(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner, unsigned int *puiCount,
                    QUB_WINDOW **ppsWindows)
{
    QUB_MESSAGE sReply = Request(QUBProtoListWindowsRequest(sDisplay, sOwner));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        HandleError(ui8Code);
        // After an error neither the count nor the list has been written, so the caller must not
        // read them unless it set them beforehand.
        return;
    }
    QUBProtoUnpackListWindowsResponse(sReply, puiCount, ppsWindows);
    FreeReply(sReply);
}

void QUBBlitWindow(QUB_WINDOW sWindow)
{
    SimpleRequest(QUBProtoBlitRequest(sWindow));
}

// Counts a frame and, about once a second, publishes the mean rate as a window property. Nothing
// is published unless frames keep coming, as no timer drives this.
void QUBFrameComplete(QUB_WINDOW sWindow)
{
    double dFPS = 0.0;
    bool bPublish = false;
    {
        std::lock_guard<std::mutex> sLock(sClientDataMutex);
        QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
        if (psData == nullptr)
            QUBHandleError("client data for window was missing");
        double dNow = GetTimeSeconds();
        psData->ui32FramesComplete++;
        double dElapsed = dNow - psData->dResetTimeSec;
        // The rate is taken over the time that really passed: 90 frames in 1.5 s give 60. Count
        // and start time are reset together, so each interval stands alone.
        if (dElapsed > 1.0) {
            dFPS = static_cast<double>(psData->ui32FramesComplete) / dElapsed;
            psData->ui32FramesComplete = 0;
            psData->dResetTimeSec = dNow;
            bPublish = true;
        }
    }
    // From here on the lock is released: setting the property is a request to the server, and
    // other threads need not wait for it to reach their records.
    if (!bPublish)
        return;
    KOR_UINT64 ui64Bits;
    // Takes the bit pattern of the double, not its value, and the loop below writes it lowest byte
    // first: 60.0 is 0x404E000000000000 and ends in 4E 40.
    memcpy(&ui64Bits, &dFPS, sizeof(ui64Bits));
    KOR_UINT8 aby[8];
    for (int i = 0; i < 8; i++)
        aby[i] = static_cast<KOR_UINT8>(ui64Bits >> (8 * i));
    QUBSetPropertyEx(sWindow, QUB_NAMESPACE_NORMAL, ATOM_FPS.load(), sizeof(aby), aby);
}

// ---- buffers ----------------------------------------------------------------

QUB_BOOL QUBGetSurfaceInfo(QUB_WINDOW sWindow, QUB_SURFACE_INFO *psInfo)
{
    unsigned int uiLength;
    KOR_UINT8 *pbyData;
    int iFD;
    if (!ReadSmallProperty(sWindow, QUB_NAMESPACE_NORMAL, QUBInternAtom("nbuffers"), &uiLength,
                           &pbyData, &iFD))
        return QUB_FALSE;
    // Only the value of this property is wanted, so a descriptor that came with it is closed
    // rather than leaked.
    if (iFD >= 0)
        close(iFD);
    if (uiLength != 1) {
        ZELSRVFreeUserModeMem(pbyData);
        QUBHandleError("nbuffers property was wrongly sized");
    }
    unsigned uiCount = pbyData[0];
    ZELSRVFreeUserModeMem(pbyData);
    int *piHandles = static_cast<int *>(AllocOrDie(sizeof(int) * uiCount));

    for (unsigned i = 0; i < uiCount; i++) {
        // Ten bytes are just enough: the count comes from one byte, so the longest name is
        // "buffer254", nine characters and the terminator.
        char acName[10];
        snprintf(acName, sizeof(acName), "buffer%u", i);
        if (!ReadSmallProperty(sWindow, QUB_NAMESPACE_RESTRICTED, QUBInternAtom(acName),
                               &uiLength, &pbyData, &iFD)) {
            // Gives back the descriptors collected so far; psInfo has not been touched at this
            // point.
            for (unsigned j = 0; j < i; j++)
                close(piHandles[j]);
            ZELSRVFreeUserModeMem(piHandles);
            return QUB_FALSE;
        }
        ZELSRVFreeUserModeMem(pbyData);
        if (iFD < 0)
            QUBHandleError("got a negative file descriptor");
        piHandles[i] = iFD;
    }
    // Filled in only when every buffer has its descriptor. The array and the open descriptors in
    // it now belong to the caller.
    psInfo->uiNumBuffers = uiCount;
    psInfo->phBufferHandles = piHandles;
    return QUB_TRUE;
}

QUB_BOOL QUBLockBuffer(QUB_WINDOW sWindow, int *piBufferIndex)
{
    QUB_MESSAGE sReply = Request(QUBProtoLockBufferRequest(sWindow));
    KOR_UINT8 ui8Code;
    if (TakeError(sReply, &ui8Code)) {
        // A buffer that cannot be locked just now is an ordinary outcome: the caller gets
        // QUB_FALSE and no error is reported.
        if (ui8Code != QUB_ERROR_LOCK_UNAVAILABLE)
            HandleError(ui8Code);
        return QUB_FALSE;
    }
    KOR_UINT8 ui8Index;
    QUBProtoUnpackLockBufferResponse(sReply, &ui8Index);
    FreeReply(sReply);
    *piBufferIndex = ui8Index;
    return QUB_TRUE;
}

void QUBUnlockBuffer(QUB_WINDOW sWindow, int iBufferIndex)
{
    // The index travels as one byte, so without this check 256 would unlock buffer 0.
    if (iBufferIndex < 0 || iBufferIndex > 255)
        QUBHandleError("buffer index out of range");
    SimpleRequest(QUBProtoUnlockBufferRequest(sWindow, static_cast<KOR_UINT8>(iBufferIndex)));
}

QUB_BOOL QUBAcquireCPUAddresses(QUB_WINDOW sWindow, const QUB_SURFACE_INFO *psInfo,
                                void **ppvCPUAddresses)
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
    if (psData == nullptr)
        return QUB_FALSE;
    KOR_UINT32 ui32Count = psData->ui32NumBuffers;
    // The smaller count keeps the loop inside both arrays: with 2 slots in the record and 3
    // handles in psInfo, two buffers are mapped.
    if (psInfo->uiNumBuffers < ui32Count)
        ui32Count = psInfo->uiNumBuffers;
    for (KOR_UINT32 i = 0; i < ui32Count; i++) {
        if (psData->ppsMemInfo[i] != nullptr)
            continue;
        ZELSRV_CLIENT_MEM_INFO *psMemInfo = nullptr;
        if (ZELSRVMapDeviceMemory2(&sDevData, psInfo->phBufferHandles[i], hHeap, &psMemInfo) !=
                ZELSRV_OK ||
            psMemInfo == nullptr)
            QUBHandleError("QUBlib: CPU Mapping failed");
        // Kept in the record so that QUBReleaseCPUAddresses, or the end of the window, can unmap
        // it.
        psData->ppsMemInfo[i] = psMemInfo;
        ppvCPUAddresses[i] = psMemInfo->pvLinAddr;
    }
    return QUB_TRUE;
}

// The record itself stays, with its slots null, so the buffers can be mapped again later. A second
// call, or one for a window without a record, does nothing.
void QUBReleaseCPUAddresses(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sClientDataMutex);
    QUB_CLIENT_WINDOW_DATA *psData = ClientWindowDataLookupLocked(sWindow);
    if (psData != nullptr)
        UnmapRecordLocked(psData);
}

}  // extern "C"
