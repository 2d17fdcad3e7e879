// The request dispatcher: checks, effects, events and the reply of each
// request.

#include <cstdarg>
#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "atom.h"
#include "auth.h"
#include "client.h"
#include "errhandling.h"
#include "errstring.h"
#include "packprop.h"
#include "protocol_table.h"
#include "server.h"
#include "window.h"

namespace {

const KOR_UINT8 kProtocolMajor = 7;
const KOR_UINT8 kProtocolMinor = 1;
// The chunk READ_PROPERTY uses when the client asks for length 0.
const unsigned int kDefaultReadChunk = 1009;
// Bounds on what one client can make the server hold.
const KOR_UINT32 kMaxValueLength = 16u * 1024u * 1024u;
// LIST_PROPERTIES gives its count as 16 bits, so 65535 names is the most one reply can carry.
// SET_PROPERTY holds each list to that size.
const KOR_UINT32 kMaxListLength = 0xffffu;

const int kMaskOwner = QUB_DELIVER_OWNER;
const int kMaskWM = QUB_DELIVER_WM;
const int kMaskOwnerAndWM = QUB_DELIVER_OWNER | QUB_DELIVER_WM;
const int kMaskOwnerAndPrivilegedWM =
    QUB_DELIVER_OWNER | QUB_DELIVER_WM | QUB_DELIVER_PRIVILEGED_WM_ONLY;

// Sends the message and frees it, so the caller must not touch sMessage afterwards.
void Reply(QUB_CONNECTION sConnection, QUB_MESSAGE sMessage)
{
    QUBClientSend(sConnection, sMessage);
    QUBProtoFreeMessage(sMessage);
}

void ReplyError(QUB_CONNECTION sConnection, KOR_UINT8 ui8Code)
{
    Reply(sConnection, QUBProtoError(ui8Code));
}

// A handler's code for a request that changed nothing and is to be served
// again once the compositor has freed retired buffers (no error code); after
// QUB_COMPOSITOR_WAIT_MS (server.h) it is refused.
const KOR_UINT8 kLater = QUB_WINDOW_CREATE_LATER;

// What a handler gives back: error code 0 when it has sent its reply and
// events itself, otherwise the code of the ERROR reply that the dispatcher
// sends in their place; bClose ends the connection after that reply; bLater
// postpones the request; pszRetry (why its answer could not go out) has it
// tried again once there is room, and refused with BAD_ALLOC once it has
// waited QUB_TRANS_ANSWER_WAIT_MS since it arrived.
struct HandlerResult {
    // Left implicit so that handlers can simply return a code. A returned kLater becomes bLater
    // with error 0, which means the dispatcher has to look at bLater before it takes error 0 for
    // success.
    HandlerResult(KOR_UINT8 ui8Code = 0, bool bCloseAfter = false)
        : ui8Error(ui8Code == kLater ? 0 : ui8Code), bClose(bCloseAfter), bLater(ui8Code == kLater)
    {
    }
    // Error stays 0 here too, so pszRetry alone tells this result from a finished request. The
    // text is kept as a pointer and has to outlive the result.
    static HandlerResult Retry(const char *pszWhy)
    {
        HandlerResult sResult;
        sResult.pszRetry = pszWhy;
        return sResult;
    }
    KOR_UINT8 ui8Error;
    bool bClose;
    bool bLater;
    const char *pszRetry = nullptr;
};

// Gives an empty string when debugging messages are off, which spares the lookup. Otherwise the
// looked-up name is copied into a string and its own memory freed here, so callers have nothing to
// release.
std::string AtomNameForLog(QUB_ATOM sAtom)
{
    if (bQuiet)
        return std::string();
    char *pszName;
    if (!QUBAtomName(sAtom, &pszName))
        return "<unknown>";
    std::string sName = QUBLogText(pszName);
    ZELSRVFreeUserModeMem(pszName);
    return sName;
}

// Compares atom numbers, not text: the name is interned on each call and its atom compared with
// sAtom.
bool IsAtom(QUB_ATOM sAtom, const char *pszName)
{
    return sAtom == QUBAtomIntern(pszName);
}

// Before a successful announce only NOOP and CLIENT_ANNOUNCE are served.
bool Announced(QUB_CLIENT sClient)
{
    return QUBClientLookup(sClient, nullptr) != KOR_FALSE;
}

// The namespace and target rules: the property list a request addresses.
KOR_UINT8 SelectList(QUB_CLIENT sClient, QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace,
                     QUB_ASSOC **ppsList, QUB_WINDOW_DATA **ppsWindowData)
{
    // The namespace is checked before the window, so a request wrong in both gets BAD_NAMESPACE.
    // On success *ppsList is the address of the list head, which lets an insertion change the head
    // itself.
    if (ui8Namespace != QUB_NAMESPACE_NORMAL && ui8Namespace != QUB_NAMESPACE_RESTRICTED)
        return QUB_ERROR_BAD_NAMESPACE;
    *ppsWindowData = nullptr;
    // Window 0 stands for the global lists. *ppsWindowData stays null for them, and callers use
    // that null to skip value checks, buffer properties, events and surface work. The restricted
    // global list has no owner, so only privileged access opens it.
    if (sWindow == 0) {
        if (ui8Namespace == QUB_NAMESPACE_NORMAL) {
            *ppsList = &sGlobalProperties;
            return 0;
        }
        if (!QUBClientHasPrivilegedAccess(sClient))
            return QUB_ERROR_BAD_ACCESS;
        *ppsList = &sGlobalRestrictedProperties;
        return 0;
    }
    QUB_WINDOW_DATA *psData;
    if (!QUBWindowLookup(sWindow, &psData))
        return QUB_ERROR_BAD_WINDOW;
    *ppsWindowData = psData;
    if (ui8Namespace == QUB_NAMESPACE_NORMAL) {
        *ppsList = &psData->sProperties;
        return 0;
    }
    // The owner reaches its own window's restricted list without privilege; other clients need it.
    // An unknown window has been answered BAD_WINDOW before this.
    if (psData->sOwner != sClient && !QUBClientHasPrivilegedAccess(sClient))
        return QUB_ERROR_BAD_ACCESS;
    *ppsList = &psData->sRestrictedProperties;
    return 0;
}

KOR_UINT8 CheckAtom(QUB_ATOM sAtom)
{
    // Atom 0 is refused without asking the atom table.
    return (sAtom != 0 && QUBAtomExists(sAtom)) ? 0 : QUB_ERROR_BAD_ATOM;
}

// Index of the window buffer a restricted property stands for, or -1.
int BufferBinding(QUB_WINDOW_DATA *psData, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom)
{
    if (psData == nullptr || ui8Namespace != QUB_NAMESPACE_RESTRICTED)
        return -1;
    // Takes the window list mutex itself, so it must not be called with that mutex held:
    // std::mutex is not recursive. HandleReadProperty, which needs the index and the buffer under
    // one hold, makes the same lookup directly.
    std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
    return QUBWindowBufferIndexOfAtom(psData, sAtom);
}

// The well-known window values must stay usable by the surface code and
// the compositor.
bool ValueValid(KOR_UINT8 ui8Namespace, QUB_ATOM sAtom, const KOR_UINT8 *pby, KOR_UINT32 ui32Length)
{
    // The names tested further down have a meaning only in the normal namespace. Among restricted
    // properties just current_buffer is constrained, to a single byte; other values pass at any
    // length.
    if (ui8Namespace == QUB_NAMESPACE_RESTRICTED)
        return !IsAtom(sAtom, "current_buffer") || ui32Length == 1;
    if (IsAtom(sAtom, "position") || IsAtom(sAtom, "bytestride"))
        return ui32Length == 4;
    // The length is tested before unpacking, so QUBUnpackSize is not handed a short value. Both
    // sides must then lie between 1 and QUB_BUFFER_MAX_SIDE; a width or height of 0 is refused.
    if (IsAtom(sAtom, "size")) {
        if (ui32Length != 4)
            return false;
        QUB_SIZE sSize = QUBUnpackSize(pby);
        return sSize.uiWidth >= 1 && sSize.uiWidth <= QUB_BUFFER_MAX_SIDE && sSize.uiHeight >= 1 &&
               sSize.uiHeight <= QUB_BUFFER_MAX_SIDE;
    }
    if (IsAtom(sAtom, "pixelformat"))
        return ui32Length == 1 && pby[0] >= 1 && pby[0] <= 10;
    if (IsAtom(sAtom, "rotation"))
        return ui32Length == 1 && pby[0] <= 3;
    // At least one buffer is required. A later change of size, format or rotation reads the buffer
    // count from the window's surface values.
    if (IsAtom(sAtom, "nbuffers"))
        return ui32Length == 1 && pby[0] >= 1;
    if (IsAtom(sAtom, "visibility"))
        return ui32Length == 1;
    if (IsAtom(sAtom, "fps"))
        return ui32Length == 8;
    return true;
}

// Binds the new value, sends the property event and re-creates the surface
// or restacks as the property asks, then replies; or refuses with the error
// code it returns (kLater: nothing changed, ask again). The value and the
// reply are taken over.
KOR_UINT8 ApplyPropertyChange(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_WINDOW sWindow,
                              QUB_WINDOW_DATA *psData, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                              QUB_ASSOC *psList, KOR_UINT8 *pbyValue, KOR_UINT32 ui32Length,
                              int iMask, QUB_MESSAGE sReply)
{
    // Side effects belong to normal properties of a window. A property named "size" in a global or
    // restricted list is stored as plain data and makes no surface.
    bool bWindowNormal = psData != nullptr && ui8Namespace == QUB_NAMESPACE_NORMAL;
    bool bSize = bWindowNormal && IsAtom(sAtom, "size");
    bool bFormat = bWindowNormal && IsAtom(sAtom, "pixelformat");
    bool bRotation = bWindowNormal && IsAtom(sAtom, "rotation");
    bool bSurface = bSize || bFormat || bRotation;
    bool bRestack = bWindowNormal && IsAtom(sAtom, "zorder");

    // Starts from the window's present surface values and replaces only the one this property
    // names. A new size therefore keeps the pixel format, rotation and buffer count. The mutex
    // covers just the reading, and is free again while the new surface is made.
    QUB_SURFACE_VALUES sValues;
    QUB_SURFACE sNewSurface;
    if (bSurface) {
        {
            std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
            QUBWindowGetSurfaceValues(psData, &sValues);
        }
        if (bSize)
            sValues.sSize = QUBUnpackSize(pbyValue);
        if (bFormat)
            sValues.ePixelFormat = QUBUnpackPixelFormat(pbyValue);
        if (bRotation)
            sValues.eRotation = QUBUnpackRotation(pbyValue);
        // A stride too small for the new rows lets the buffer manager choose.
        if (sValues.ui32ByteStride != 0 &&
            sValues.ui32ByteStride <
                QUBBufferMinStride(sValues.sSize, sValues.ePixelFormat, sValues.eRotation))
            sValues.ui32ByteStride = 0;
        // The surface is made before the value is bound. If making it fails, the property still
        // holds the old value and still agrees with the surface on show; binding first would leave
        // a size or format that no surface has.
        QUB_SURFACE_RESULT eMade =
            SurfaceCreate(sValues.sSize, sValues.ePixelFormat, sValues.ui32ByteStride,
                          sValues.eRotation, sValues.uiNumBuffers, &sNewSurface);
        if (eMade != QUB_SURFACE_MADE) {
            // Value and reply belong to this function, so a refusal frees both. For kLater that
            // loses nothing, since the whole request is served again and builds them anew.
            ZELSRVFreeUserModeMem(pbyValue);
            QUBProtoFreeMessage(sReply);
            return eMade == QUB_SURFACE_LATER ? kLater : KOR_UINT8(QUB_ERROR_BAD_ALLOC);
        }
    }

    {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        // From here the list holds pbyValue and it must not be freed or read here. What the
        // surface needs from it was unpacked into sValues above.
        AssocInsert(psList, sAtom, pbyValue, ui32Length);
    }

    // Global properties belong to no window, so a change to them sends no event.
    if (psData != nullptr)
        QUBClientSendPropertyNotify(sClient, sWindow, sAtom, ui8Namespace, iMask);
    // sAtom is a single name, so at most one of these applies. The surface made above is handed
    // over here, together with the values it was made from.
    if (bSurface)
        QUBWindowUpdateSurface(sWindow, &sValues, sNewSurface);
    else if (bRestack)
        QUBWindowRestack(sWindow);
    Reply(sConnection, sReply);
    return 0;
}

HandlerResult HandleNoop(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE)
{
    QUBDebugPrintf("[Client %u] NOOP\n", sClient);
    Reply(sConnection, QUBProtoNoopResponse());
    return 0;
}

HandlerResult HandleClientAnnounce(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                   QUB_MESSAGE sMessage)
{
    // The checks run from the cheapest to the one that reads the authentication data, and the
    // first that fails decides the code. A wrong version, invalid flags or failed authentication
    // also ends the connection. A second announcement is refused but leaves the client connected
    // and registered as before.
    KOR_UINT8 ui8Major, ui8Minor, ui8Flags;
    KOR_UINT8 *pbyAuthData = nullptr;
    QUBProtoUnpackClientAnnounceRequest(sMessage, &ui8Major, &ui8Minor, &ui8Flags, &pbyAuthData);
    QUBDebugPrintf("[Client %u] CLIENT_ANNOUNCE(major=%hhu, minor=%hhu, flags=%hhu, "
                   "authdata=<data at %p>)\n",
                   sClient, ui8Major, ui8Minor, ui8Flags, static_cast<void *>(pbyAuthData));
    KOR_UINT8 ui8Error = 0;
    bool bClose = false;
    if (QUBClientLookup(sClient, nullptr)) {
        ui8Error = QUB_ERROR_BAD_ACCESS;  // announced already
    } else if (ui8Major != kProtocolMajor) {
        // Only the major number has to match. A client that announces 7.0 or 7.9 is accepted
        // alike, and learns from the reply that the server speaks 7.1.
        ui8Error = QUB_ERROR_BAD_VERSION;
        bClose = true;
    } else if (!QUBClientFlagsValid(ui8Flags)) {
        ui8Error = QUB_ERROR_BAD_FLAGS;
        bClose = true;
    } else if (ui8Flags & QUB_CLIENT_FLAG_PRIVILEGED) {
        // The authentication data is looked at only when privilege is asked for; an ordinary
        // client may send anything there.
        if (QUBAuthCheck(pbyAuthData)) {
            QUBDebugPrintf("Client %u authenticated successfully\n", sClient);
        } else {
            QUBDebugPrintf("Client %u failed authentication\n", sClient);
            ui8Error = QUB_ERROR_BAD_AUTH;
            bClose = true;
        }
    } else if (ui8Flags & QUB_CLIENT_FLAG_RESERVED) {
        ui8Error = QUB_ERROR_BAD_ACCESS;
    }
    // Freed before the result is examined, so that refused and accepted announcements both release
    // it.
    QUBAuthFreeAuthData(pbyAuthData);
    if (ui8Error != 0)
        return HandlerResult(ui8Error, bClose);
    // Registration is what makes Announced true for this client, so it comes last, after every
    // check has passed.
    QUBClientRegister(sClient, ui8Flags);
    Reply(sConnection, QUBProtoClientAnnounceResponse(kProtocolMajor, kProtocolMinor, sClient));
    return 0;
}

HandlerResult HandleCreateWindow(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                 QUB_MESSAGE sMessage)
{
    QUB_DISPLAY sDisplay;
    QUB_COORD sPosition;
    QUB_SIZE sSize;
    QUB_PIXELFORMAT ePixelFormat;
    unsigned int uiByteStride;
    QUB_ROTATION eRotation;
    KOR_UINT8 ui8NumBuffers;
    QUBProtoUnpackCreateWindowRequest(sMessage, &sDisplay, &sPosition, &sSize, &ePixelFormat,
                                      &uiByteStride, &eRotation, &ui8NumBuffers);
    QUBDebugPrintf("[Client %u] CREATE_WINDOW(display=%u, position={%d, %d}, size={%u, %u}, "
                   "pixelformat=%hhu, bytestride=%u, rotation=%hhu, nbuffers=%hhu)\n",
                   sClient, sDisplay, sPosition.iX, sPosition.iY, sSize.uiWidth, sSize.uiHeight,
                   static_cast<unsigned char>(ePixelFormat), uiByteStride,
                   static_cast<unsigned char>(eRotation), ui8NumBuffers);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    // The enums hold whatever numbers the client sent, so they are compared as unsigned integers
    // before any code relies on them.
    unsigned int uiFormat = static_cast<unsigned int>(ePixelFormat);
    unsigned int uiRotation = static_cast<unsigned int>(eRotation);
    if (uiFormat < 1 || uiFormat > 13 || uiRotation > 3 || ui8NumBuffers < 1 ||
        QUBBufferBitsPerPixel(ePixelFormat) == 0) {
        return QUB_ERROR_BAD_FLAGS;
    }
    // Comes after the format and rotation checks because QUBBufferMinStride is given both. A
    // stride of 0 skips the stride test; any other stride must be at least the minimum for one
    // row.
    if (sSize.uiWidth < 1 || sSize.uiWidth > QUB_BUFFER_MAX_SIDE || sSize.uiHeight < 1 ||
        sSize.uiHeight > QUB_BUFFER_MAX_SIDE ||
        (uiByteStride != 0 && uiByteStride < QUBBufferMinStride(sSize, ePixelFormat, eRotation))) {
        return QUB_ERROR_BAD_SIZE;
    }
    // Only the lower end is bounded: -32767 passes on either axis and -32768 is refused.
    if (sPosition.iX < -32767 || sPosition.iY < -32767)
        return QUB_ERROR_BAD_COORD;
    QUB_WINDOW sWindow = 0;
    KOR_UINT8 ui8Error = QUBWindowCreate(sClient, sDisplay, sPosition, sSize, ePixelFormat,
                                         uiByteStride, eRotation, ui8NumBuffers, &sWindow);
    // This may also be QUB_WINDOW_CREATE_LATER, which the conversion to HandlerResult turns into a
    // postponed request, not an error reply.
    if (ui8Error != 0)
        return ui8Error;
    QUBDebugPrintf("[Client %u] created new window %u\n", sClient, sWindow);
    // The creator is sent its window number before the event about the new window goes to the
    // window manager.
    Reply(sConnection, QUBProtoCreateWindowResponse(sWindow));
    QUBClientSendWindowEvent(sClient, sWindow, QUB_EVENT_CREATE_NOTIFY, 0, kMaskWM);
    return 0;
}

HandlerResult HandleInternAtom(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE sMessage)
{
    // The name is unpacked before the client is known to have announced itself, because the debug
    // line shows it. The refusal below therefore has to free it as well.
    char *pszName = nullptr;
    QUBProtoUnpackInternAtomRequest(sMessage, &pszName);
    QUBDebugPrintf("[Client %u] INTERN_ATOM(name=\"%s\")\n", sClient,
                   QUBLogText(pszName).c_str());
    if (!Announced(sClient)) {
        ZELSRVFreeUserModeMem(pszName);
        return QUB_ERROR_BAD_ACCESS;
    }
    QUB_ATOM sAtom = QUBAtomIntern(pszName);
    ZELSRVFreeUserModeMem(pszName);
    Reply(sConnection, QUBProtoInternAtomResponse(sAtom));
    return 0;
}

HandlerResult HandleSetProperty(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                QUB_MESSAGE sMessage)
{
    // Tested before unpacking, so this refusal has no value to free. Once pbyData is unpacked,
    // each path must either free it or pass it to ApplyPropertyChange.
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Namespace;
    QUB_ATOM sAtom;
    unsigned int uiLength;
    KOR_UINT8 *pbyData = nullptr;
    QUBProtoUnpackSetPropertyRequest(sMessage, &sWindow, &ui8Namespace, &sAtom, &uiLength,
                                     &pbyData);
    QUB_ASSOC *psList = nullptr;
    QUB_WINDOW_DATA *psData = nullptr;
    KOR_UINT8 ui8Error = CheckAtom(sAtom);
    if (ui8Error == 0)
        ui8Error = SelectList(sClient, sWindow, ui8Namespace, &psList, &psData);
    // A property that stands for a window's buffer is answered from the surface on reading, so a
    // client may not replace it with bytes of its own.
    if (ui8Error == 0 && BufferBinding(psData, ui8Namespace, sAtom) >= 0)
        ui8Error = QUB_ERROR_BAD_ACCESS;
    // Skipped for the global lists: the well-known names describe windows, and psData is null
    // there.
    if (ui8Error == 0 && psData != nullptr && !ValueValid(ui8Namespace, sAtom, pbyData, uiLength))
        ui8Error = QUB_ERROR_BAD_PROPERTY;
    if (ui8Error == 0) {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        // Only a new name can make the list longer. With 65535 entries present, setting one of
        // them again still works, while one more name gets BAD_ALLOC.
        bool bFull = !AssocMember(*psList, sAtom) && AssocCount(*psList) >= kMaxListLength;
        if (bFull)
            ui8Error = QUB_ERROR_BAD_ALLOC;
    }
    if (ui8Error != 0) {
        ZELSRVFreeUserModeMem(pbyData);
        return ui8Error;
    }
    // A change in the restricted namespace is announced to a window manager only if it is
    // privileged, as the property itself is closed to others.
    int iMask = ui8Namespace == QUB_NAMESPACE_NORMAL ? kMaskOwnerAndWM : kMaskOwnerAndPrivilegedWM;
    // ApplyPropertyChange gives back a bare code; 0 and kLater as well as errors become the
    // matching HandlerResult on return.
    return ApplyPropertyChange(sConnection, sClient, sWindow, psData, ui8Namespace, sAtom, psList,
                               pbyData, uiLength, iMask, QUBProtoSetPropertyResponse());
}

HandlerResult HandleWriteProperty(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                  QUB_MESSAGE sMessage)
{
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Namespace, ui8Flags;
    QUB_ATOM sAtom;
    KOR_UINT32 ui32Position;
    unsigned int uiLength;
    KOR_UINT8 *pbyData = nullptr;
    QUBProtoUnpackWritePropertyRequest(sMessage, &sWindow, &ui8Namespace, &sAtom, &ui8Flags,
                                       &ui32Position, &uiLength, &pbyData);
    QUBDebugPrintf("[Client %u] WRITE_PROPERTY(window=%u, namespace=%hhu, atom=%lu (\"%s\"), "
                   "writeflags=%hhu, position=%lu, length=%u, data=<data at %p>)\n",
                   sClient, sWindow, ui8Namespace, static_cast<unsigned long>(sAtom),
                   AtomNameForLog(sAtom).c_str(), ui8Flags,
                   static_cast<unsigned long>(ui32Position), uiLength,
                   static_cast<void *>(pbyData));
    if (!Announced(sClient)) {
        ZELSRVFreeUserModeMem(pbyData);
        return QUB_ERROR_BAD_ACCESS;
    }
    // Builds the complete new value in fresh memory and then binds it the way SET_PROPERTY does.
    // The stored value is never edited in place, so a refusal at any step leaves it as it was.
    QUB_ASSOC *psList = nullptr;
    QUB_WINDOW_DATA *psData = nullptr;
    KOR_UINT8 *pbyNew = nullptr;
    KOR_UINT32 ui32NewLength = 0;
    KOR_UINT8 ui8Error = CheckAtom(sAtom);
    if (ui8Error == 0)
        ui8Error = SelectList(sClient, sWindow, ui8Namespace, &psList, &psData);
    if (ui8Error == 0 && BufferBinding(psData, ui8Namespace, sAtom) >= 0)
        ui8Error = QUB_ERROR_BAD_ACCESS;
    if (ui8Error == 0) {
        // Held until the copying is done, because pvOld points at the value stored in the list.
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        void *pvOld = nullptr;
        KOR_UINT32 ui32Old = 0;
        // The property must exist already: this request creates none, so it needs no check of the
        // list's length. Being tested first, a missing property gives BAD_PROPERTY even when the
        // flags are wrong too.
        if (!AssocLookup(*psList, sAtom, &pvOld, &ui32Old)) {
            ui8Error = QUB_ERROR_BAD_PROPERTY;
        } else if ((ui8Flags & ~0x03u) != 0 ||
                   (ui8Flags & 0x03u) == (QUB_WRITE_FLAG_OVERWRITE | QUB_WRITE_FLAG_APPEND)) {
            ui8Error = QUB_ERROR_BAD_FLAGS;
        } else if (!(ui8Flags & QUB_WRITE_FLAG_APPEND) && ui32Position > ui32Old) {
            // A position equal to the length is allowed and writes at the end. Appending ignores
            // the position, so it is not checked then.
            ui8Error = QUB_ERROR_BAD_RANGE;
        } else {
            // Summed in 64 bits, because two 32-bit lengths could wrap and pass the limit below.
            // For an old length of 10, position 8 and 4 new bytes, overwriting gives 12, as 10 - 8
            // < 4, while appending or inserting gives 14. Overwriting with 1 byte at 8 leaves the
            // length at 10.
            KOR_UINT64 ui64New;
            if (ui8Flags & QUB_WRITE_FLAG_OVERWRITE)
                ui64New = (static_cast<KOR_UINT64>(ui32Old) - ui32Position < uiLength)
                              ? static_cast<KOR_UINT64>(ui32Position) + uiLength
                              : ui32Old;
            else
                ui64New = static_cast<KOR_UINT64>(ui32Old) + uiLength;
            // A value of exactly 16777216 bytes is still accepted. A longer one takes the same
            // path as a failed allocation.
            if (ui64New > kMaxValueLength)
                pbyNew = nullptr;
            else
                pbyNew = static_cast<KOR_UINT8 *>(
                    ZELSRVAllocUserModeMem(static_cast<KOR_SIZE_T>(ui64New)));
            if (pbyNew == nullptr) {
                ui8Error = QUB_ERROR_BAD_ALLOC;
            } else {
                ui32NewLength = static_cast<KOR_UINT32>(ui64New);
                const KOR_UINT8 *pbyOld = static_cast<const KOR_UINT8 *>(pvOld);
                // The old value is copied whole and the new bytes laid over it, so whatever lies
                // beyond them survives. With 10 old bytes and 1 written at 8, byte 9 keeps its old
                // content.
                if (ui8Flags & QUB_WRITE_FLAG_OVERWRITE) {
                    if (ui32Old)
                        memcpy(pbyNew, pbyOld, ui32Old);
                    if (uiLength)
                        memcpy(pbyNew + ui32Position, pbyData, uiLength);
                } else if (ui8Flags & QUB_WRITE_FLAG_APPEND) {
                    if (ui32Old)
                        memcpy(pbyNew, pbyOld, ui32Old);
                    if (uiLength)
                        memcpy(pbyNew + ui32Old, pbyData, uiLength);
                } else {
                    // With neither flag the data is inserted: the old bytes before the position,
                    // the new ones, then the old remainder moved up. For 10 old bytes, position 8
                    // and 4 new ones, old bytes 8 and 9 land at 12 and 13.
                    if (ui32Position)
                        memcpy(pbyNew, pbyOld, ui32Position);
                    if (uiLength)
                        memcpy(pbyNew + ui32Position, pbyData, uiLength);
                    if (ui32Old > ui32Position)
                        memcpy(pbyNew + ui32Position + uiLength, pbyOld + ui32Position,
                               ui32Old - ui32Position);
                }
            }
        }
    }
    // What was needed has been copied into pbyNew, so the client's bytes can go whatever the
    // outcome.
    ZELSRVFreeUserModeMem(pbyData);
    // Judges the finished value, not the written piece. Appending one byte to a "size" of 4 makes
    // 5 bytes and is refused, while overwriting its last 2 bytes passes if both sides stay in
    // range.
    if (ui8Error == 0 && psData != nullptr &&
        !ValueValid(ui8Namespace, sAtom, pbyNew, ui32NewLength))
        ui8Error = QUB_ERROR_BAD_PROPERTY;
    if (ui8Error != 0) {
        ZELSRVFreeUserModeMem(pbyNew);
        return ui8Error;
    }
    return ApplyPropertyChange(sConnection, sClient, sWindow, psData, ui8Namespace, sAtom, psList,
                               pbyNew, ui32NewLength, kMaskOwnerAndWM,
                               QUBProtoWritePropertyResponse());
}

HandlerResult HandleReadProperty(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                 QUB_MESSAGE sMessage)
{
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Namespace;
    QUB_ATOM sAtom;
    KOR_UINT32 ui32Position;
    unsigned int uiLength;
    QUBProtoUnpackReadPropertyRequest(sMessage, &sWindow, &ui8Namespace, &sAtom, &ui32Position,
                                      &uiLength);
    // Kept in a variable because the buffer path logs it again further down.
    std::string sName = AtomNameForLog(sAtom);
    QUBDebugPrintf("[Client %u] READ_PROPERTY(window=%u, namespace=%hhu, atom=%u (\"%s\"), "
                   "position=%u, length=%u)\n",
                   sClient, sWindow, ui8Namespace, sAtom, sName.c_str(), ui32Position, uiLength);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_ASSOC *psList = nullptr;
    QUB_WINDOW_DATA *psData = nullptr;
    KOR_UINT8 ui8Error = CheckAtom(sAtom);
    if (ui8Error == 0)
        ui8Error = SelectList(sClient, sWindow, ui8Namespace, &psList, &psData);
    if (ui8Error != 0)
        return ui8Error;
    // Length 0 asks for the default chunk, not for an empty answer.
    if (uiLength == 0)
        uiLength = kDefaultReadChunk;

    QUB_MESSAGE sReply;
    int iBufferIndex = -1;
    int iFD = -1;
    // One hold covers finding the entry and building the reply from it, since pvValue and the
    // surface's buffers are reached through data this mutex guards.
    std::unique_lock<std::mutex> sLock(QUBWindowListMutex());
    if (psData != nullptr && ui8Namespace == QUB_NAMESPACE_RESTRICTED)
        iBufferIndex = QUBWindowBufferIndexOfAtom(psData, sAtom);
    void *pvValue = nullptr;
    KOR_UINT32 ui32Value = 0;
    // A buffer property is not read from the list: the answer is one byte, the buffer's index,
    // with its file descriptor attached. The requested position and length play no part.
    if (iBufferIndex >= 0) {
        QUB_BUFFER sBuffer = psData->sSurface.psBuffers[iBufferIndex].sBuffer;
        KOR_UINT8 ui8Index = QUBBufferGetIndex(sBuffer);
        iFD = QUBBufferGetFD(sBuffer);
        sReply = QUBProtoReadPropertyResponse(1, &ui8Index);
        sReply.iFD = iFD;
    } else if (!AssocLookup(*psList, sAtom, &pvValue, &ui32Value)) {
        ui8Error = QUB_ERROR_BAD_PROPERTY;
    } else if (ui32Position > ui32Value) {
        ui8Error = QUB_ERROR_BAD_RANGE;
    } else {
        // A position equal to the length gives an empty chunk, which lets a client read on until
        // nothing comes. A value of 2500 bytes read with length 0 at positions 0, 1009 and 2018
        // yields 1009, 1009 and 482 bytes; position 2500 yields none.
        KOR_UINT32 ui32Chunk = ui32Value - ui32Position;
        if (ui32Chunk > uiLength)
            ui32Chunk = uiLength;
        sReply = QUBProtoReadPropertyResponse(static_cast<KOR_UINT16>(ui32Chunk),
                                              static_cast<KOR_UINT8 *>(pvValue) + ui32Position);
    }
    // Released before anything is sent, so that other users of the window list do not wait for a
    // client's socket.
    sLock.unlock();
    if (ui8Error != 0)
        return ui8Error;
    if (iBufferIndex < 0) {
        Reply(sConnection, sReply);
        return 0;
    }
    QUBDebugPrintf("%s property being read: sending buffer %hhu with fd %d to client %u\n",
                   sName.c_str(), static_cast<unsigned char>(iBufferIndex), iFD, sClient);
    // A buffer's answer that would have to wait, and that its queue cannot
    // hold a descriptor for, is tried again.
    const char *pszWhy = nullptr;
    QUB_TRANS_RESULT eSent = QUBClientSendAnswer(sConnection, sReply, &pszWhy);
    // The reply is freed whether or not it went out. A retry serves the request from the start and
    // looks the buffer up again, so it does not depend on this message.
    QUBProtoFreeMessage(sReply);
    return eSent == QUB_TRANS_LATER ? HandlerResult::Retry(pszWhy) : HandlerResult(0);
}

HandlerResult HandleDestroyWindow(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                  QUB_MESSAGE sMessage)
{
    QUB_WINDOW sWindow;
    QUBProtoUnpackDestroyWindowRequest(sMessage, &sWindow);
    QUBDebugPrintf("[Client %u] DESTROY_WINDOW(window=%u)\n", sClient, sWindow);
    QUBDebugPrintf("Destroy of window %u requested by client %u\n", sWindow, sClient);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_CLIENT sOwner;
    // An unknown window is told apart from a forbidden one: BAD_WINDOW comes first, and the owner
    // found here is what the access check compares.
    if (!QUBWindowGetOwner(sWindow, &sOwner))
        return QUB_ERROR_BAD_WINDOW;
    // Another client's window goes only at a privileged request.
    if (sOwner != sClient && !QUBClientHasPrivilegedAccess(sClient)) {
        return QUB_ERROR_BAD_ACCESS;
    }
    // The window is gone by the time its event is sent, so the event carries just the number, and
    // goes to the window manager only.
    QUBWindowDestroy(sWindow);
    QUBClientSendWindowEvent(sClient, sWindow, QUB_EVENT_DESTROY_NOTIFY, 0, kMaskWM);
    Reply(sConnection, QUBProtoDestroyWindowResponse());
    return 0;
}

HandlerResult HandleCloseDisplay(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                 QUB_MESSAGE sMessage)
{
    QUB_DISPLAY sDisplay;
    QUBProtoUnpackCloseDisplayRequest(sMessage, &sDisplay);
    QUBDebugPrintf("[Client %u] CLOSE_DISPLAY(display=%u)\n", sClient, sDisplay);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    // Display 0 is the only one there is.
    if (sDisplay != 0)
        return QUB_ERROR_BAD_DISPLAY;
    // LOCK_BUFFER does not ask for ownership, so a client can hold buffers of windows that are not
    // its own. Its locks are therefore released in a step of their own, besides destroying its
    // windows.
    QUBWindowDestroyClientWindows(sClient);
    QUBWindowReleaseClientLocks(sClient);
    // Has to go out before the connection is closed below, or the client would get no answer.
    Reply(sConnection, QUBProtoCloseDisplayResponse());
    // Unregistered first, so that no event looks for the closed connection.
    if (QUBClientLookup(sClient, nullptr))
        QUBClientUnregister(sClient);
    QUBClientCloseConnection(sConnection);
    // The connection is closed already. Returning 0 keeps the dispatcher from sending on it.
    return 0;
}

HandlerResult HandleListWindows(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                QUB_MESSAGE sMessage)
{
    QUB_DISPLAY sDisplay;
    QUB_CLIENT sOwner;
    QUBProtoUnpackListWindowsRequest(sMessage, &sDisplay, &sOwner);
    QUBDebugPrintf("[Client %u] LIST_WINDOWS(display=%u, owner=%u)\n", sClient, sDisplay, sOwner);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    // Display 0 is the only one there is.
    if (sDisplay != 0)
        return QUB_ERROR_BAD_DISPLAY;
    KOR_UINT16 ui16Count;
    QUB_WINDOW *psWindows;
    QUBWindowListWindows(sOwner, &ui16Count, &psWindows);
    Reply(sConnection, QUBProtoListWindowsResponse(ui16Count, psWindows));
    // The array is this function's to free, and the reply has been built from it and sent by now.
    ZELSRVFreeUserModeMem(psWindows);
    return 0;
}

HandlerResult HandlePropertyLength(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                   QUB_MESSAGE sMessage)
{
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Namespace;
    QUB_ATOM sAtom;
    QUBProtoUnpackPropertyLengthRequest(sMessage, &sWindow, &ui8Namespace, &sAtom);
    QUBDebugPrintf("[Client %u] PROPERTY_LENGTH(window=%u, namespace=%hhu, atom=%u (\"%s\"))\n",
                   sClient, sWindow, ui8Namespace, sAtom, AtomNameForLog(sAtom).c_str());
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_ASSOC *psList = nullptr;
    QUB_WINDOW_DATA *psData = nullptr;
    KOR_UINT8 ui8Error = CheckAtom(sAtom);
    if (ui8Error == 0)
        ui8Error = SelectList(sClient, sWindow, ui8Namespace, &psList, &psData);
    KOR_UINT32 ui32Length = 0;
    if (ui8Error == 0) {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        // A null value pointer asks for the length alone, so no bytes of the value are touched.
        if (!AssocLookup(*psList, sAtom, nullptr, &ui32Length))
            ui8Error = QUB_ERROR_BAD_PROPERTY;
    }
    if (ui8Error != 0)
        return ui8Error;
    Reply(sConnection, QUBProtoPropertyLengthResponse(ui32Length));
    return 0;
}

// Returns 0 in both cases. When QUBCompositionBlit gives false, nothing is sent from here and the
// dispatcher must not answer either.
HandlerResult HandleBlit(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE sMessage)
{
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    // Postponed while the frame it waits for is composed.
    if (QUBCompositionBlit(sConnection, sMessage))
        Reply(sConnection, QUBProtoBlitResponse());
    return 0;
}

HandlerResult HandleListProperties(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                   QUB_MESSAGE sMessage)
{
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Namespace;
    QUBProtoUnpackListPropertiesRequest(sMessage, &sWindow, &ui8Namespace);
    QUBDebugPrintf("[Client %u] LIST_PROPERTIES(window=%u, namespace=%hhu)\n", sClient, sWindow,
                   ui8Namespace);
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_ASSOC *psList = nullptr;
    QUB_WINDOW_DATA *psData = nullptr;
    KOR_UINT8 ui8Error = SelectList(sClient, sWindow, ui8Namespace, &psList, &psData);
    if (ui8Error != 0)
        return ui8Error;
    // The atoms are copied under the mutex so that the reply can be built and sent without it. The
    // loop stops at 65535 entries, which keeps the cast to 16 bits below from cutting the count.
    std::vector<QUB_ATOM> asAtoms;
    {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        for (QUB_ASSOC_LIST *psNode = *psList; psNode != nullptr && asAtoms.size() < kMaxListLength;
             psNode = psNode->psNext)
            asAtoms.push_back(psNode->ui32Key);
    }
    Reply(sConnection, QUBProtoListPropertiesResponse(static_cast<KOR_UINT16>(asAtoms.size()),
                                                      asAtoms.data()));
    return 0;
}

HandlerResult HandleAtomName(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE sMessage)
{
    QUB_ATOM sAtom;
    QUBProtoUnpackAtomNameRequest(sMessage, &sAtom);
    QUBDebugPrintf("[Client %u] ATOM_NAME(atom=%lu (\"%s\"))\n", sClient,
                   static_cast<unsigned long>(sAtom), AtomNameForLog(sAtom).c_str());
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    // Filled in only when the lookup succeeds, which is why the BAD_ATOM path has nothing to free.
    char *pszName;
    if (!QUBAtomName(sAtom, &pszName))
        return QUB_ERROR_BAD_ATOM;
    Reply(sConnection, QUBProtoAtomNameResponse(pszName));
    ZELSRVFreeUserModeMem(pszName);
    return 0;
}

HandlerResult HandleLockBuffer(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE sMessage)
{
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_WINDOW sWindow;
    QUBProtoUnpackLockBufferRequest(sMessage, &sWindow);
    KOR_UINT8 ui8Error = 0;
    KOR_UINT8 ui8Index = 0;
    {
        // The window is found and its buffer locked under one hold, so the window cannot leave the
        // list in between. The attempt does not wait: with no buffer to be had the client gets
        // LOCK_UNAVAILABLE and has to ask again.
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
        if (psData == nullptr)
            ui8Error = QUB_ERROR_BAD_WINDOW;
        else if (!SurfaceAttemptToLockBuffer(&psData->sSurface, sClient, &ui8Index))
            ui8Error = QUB_ERROR_LOCK_UNAVAILABLE;
    }
    if (ui8Error != 0)
        return ui8Error;
    Reply(sConnection, QUBProtoLockBufferResponse(ui8Index));
    return 0;
}

HandlerResult HandleUnlockBuffer(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                 QUB_MESSAGE sMessage)
{
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    QUB_WINDOW sWindow;
    KOR_UINT8 ui8Index;
    QUBProtoUnpackUnlockBufferRequest(sMessage, &sWindow, &ui8Index);
    KOR_UINT8 ui8Error = 0;
    {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        // The order of the tests matters: the index must be known to lie inside psBuffers before
        // the holder is read there. With 2 buffers, index 2 gives BAD_RANGE, and index 1 held by
        // another client gives BAD_ACCESS. Only the client that locked a buffer can unlock it
        // here.
        QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
        if (psData == nullptr)
            ui8Error = QUB_ERROR_BAD_WINDOW;
        else if (ui8Index >= psData->sSurface.uiNumBuffers)
            ui8Error = QUB_ERROR_BAD_RANGE;
        else if (psData->sSurface.psBuffers[ui8Index].ui32Holder != sClient)
            ui8Error = QUB_ERROR_BAD_ACCESS;
        else
            SurfaceUnlockBuffer(&psData->sSurface, ui8Index);
    }
    if (ui8Error != 0)
        return ui8Error;
    Reply(sConnection, QUBProtoUnlockBufferResponse());
    return 0;
}

HandlerResult HandleSendEvent(QUB_CONNECTION sConnection, QUB_CLIENT sClient, QUB_MESSAGE sMessage)
{
    QUB_WINDOW sTarget, sEventWindow;
    KOR_UINT8 ui8Type;
    KOR_UINT32 ui32Data;
    QUBProtoUnpackSendEventRequest(sMessage, &sTarget, &ui8Type, &sEventWindow, &ui32Data);
    QUBDebugPrintf("[Client %u] SEND_EVENT(target-window=%u, event=%hhu, window=%u, "
                   "event-data=%lu)\n",
                   sClient, sTarget, ui8Type, sEventWindow, static_cast<unsigned long>(ui32Data));
    if (!Announced(sClient))
        return QUB_ERROR_BAD_ACCESS;
    KOR_UINT8 ui8Error = 0;
    // Target 0 addresses the window manager, and the event may then name a window freely. Any
    // other target is a window's owner, and the event must be about that same window: target 5
    // with event window 6 is a BAD_OPERATION.
    if (sTarget != 0 && sTarget != sEventWindow)
        ui8Error = QUB_ERROR_BAD_OPERATION;
    else if (sTarget != 0 && !QUBWindowLookup(sTarget, nullptr))
        ui8Error = QUB_ERROR_BAD_WINDOW;
    else if (ui8Type < QUB_EVENT_CREATE_NOTIFY || ui8Type > QUB_EVENT_CLIENT_MESSAGE)
        ui8Error = QUB_ERROR_BAD_FLAGS;
    else if (!QUBClientHasPrivilegedAccess(sClient)) {
        // Without privilege, a client that receives window manager events may send all types in
        // range but the restricted-property event. Other clients may send only key presses and
        // client messages, so they cannot announce changes to windows that did not happen.
        bool bAllowed = QUBClientReceivesWMEvents(sClient)
                            ? ui8Type != QUB_EVENT_RPROPERTY_NOTIFY
                            : (ui8Type == QUB_EVENT_KEYPRESS || ui8Type == QUB_EVENT_CLIENT_MESSAGE);
        if (!bAllowed)
            ui8Error = QUB_ERROR_BAD_ACCESS;
    }
    if (ui8Error != 0)
        return ui8Error;
    QUBClientForwardEvent(sClient, sEventWindow, static_cast<QUB_EVENT_TYPE>(ui8Type), ui32Data,
                          sTarget == 0 ? kMaskWM : kMaskOwner);
    Reply(sConnection, QUBProtoSendEventResponse());
    return 0;
}

// The request vector: the handler of every request the server serves, by
// opcode.
typedef HandlerResult (*RequestHandler)(QUB_CONNECTION sConnection, QUB_CLIENT sClient,
                                        QUB_MESSAGE sMessage);
// One entry for each value of an 8-bit opcode, so indexing by opcode needs no bounds check.
typedef std::array<RequestHandler, 256> RequestVector;

constexpr RequestVector MakeRequestVector()
{
    // The braces set every entry to null, and opcodes not assigned below stay that way.
    // VectorMatchesTable depends on this to find them.
    RequestVector apfnVector{};
    apfnVector[QUB_OP_NOOP] = HandleNoop;
    apfnVector[QUB_OP_CLIENT_ANNOUNCE] = HandleClientAnnounce;
    apfnVector[QUB_OP_CREATE_WINDOW] = HandleCreateWindow;
    apfnVector[QUB_OP_INTERN_ATOM] = HandleInternAtom;
    apfnVector[QUB_OP_SET_PROPERTY] = HandleSetProperty;
    apfnVector[QUB_OP_WRITE_PROPERTY] = HandleWriteProperty;
    apfnVector[QUB_OP_READ_PROPERTY] = HandleReadProperty;
    apfnVector[QUB_OP_DESTROY_WINDOW] = HandleDestroyWindow;
    apfnVector[QUB_OP_CLOSE_DISPLAY] = HandleCloseDisplay;
    apfnVector[QUB_OP_LIST_WINDOWS] = HandleListWindows;
    apfnVector[QUB_OP_PROPERTY_LENGTH] = HandlePropertyLength;
    apfnVector[QUB_OP_BLIT] = HandleBlit;
    apfnVector[QUB_OP_LIST_PROPERTIES] = HandleListProperties;
    apfnVector[QUB_OP_ATOM_NAME] = HandleAtomName;
    apfnVector[QUB_OP_LOCK_BUFFER] = HandleLockBuffer;
    apfnVector[QUB_OP_UNLOCK_BUFFER] = HandleUnlockBuffer;
    apfnVector[QUB_OP_SEND_EVENT] = HandleSendEvent;
    return apfnVector;
}

constexpr RequestVector kapfnRequestVector = MakeRequestVector();

// A handler for exactly the requests the opcode table says the server serves.
constexpr bool VectorMatchesTable()
{
    // Compares both ways: a served opcode without a handler and a handler for an opcode the table
    // does not serve each stop the build. That is why the dispatcher can call an entry without
    // testing it for null.
    for (unsigned int uiOpcode = 0; uiOpcode < kapfnRequestVector.size(); uiOpcode++)
        if ((kapfnRequestVector[uiOpcode] != nullptr) != qubproto::ServedByServer(uiOpcode))
            return false;
    return true;
}
static_assert(VectorMatchesTable(), "the request vector and the opcode table disagree");

}  // namespace

extern "C" {

KOR_BOOL QUBServerRequestWellFormed(KOR_UINT8 ui8Opcode, QUB_MESSAGE sMessage)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    // The length is tested before pby[0] is read. The opcode passed in must also be the one the
    // message starts with, as the handler is chosen by the former.
    if (!qubproto::ServedByServer(ui8Opcode) || sMessage.ui32Length == 0 || pby[0] != ui8Opcode)
        return KOR_FALSE;
    qubproto::LengthRule sRule = qubproto::RequestRule(ui8Opcode);
    // MessageLength is given the message bytes to work out the full length, so the fixed header
    // has to be there first. The lengths must then be equal: one byte too few or too many refuses
    // the request, and handlers can unpack without checking lengths themselves.
    if (sMessage.ui32Length < sRule.uiHeader)
        return KOR_FALSE;
    return sMessage.ui32Length == qubproto::MessageLength(sRule, pby) ? KOR_TRUE : KOR_FALSE;
}

void QUBServerHandleMessage(QUB_CONNECTION sConnection, QUB_CLIENT sClient, KOR_UINT8 ui8Opcode,
                            QUB_MESSAGE sMessage)
{
    // Starts as a refusal, so a malformed request goes straight to the error reply below and no
    // handler sees it.
    HandlerResult sResult(QUB_ERROR_BAD_REQUEST);
    if (QUBServerRequestWellFormed(ui8Opcode, sMessage))
        sResult = kapfnRequestVector[ui8Opcode](sConnection, sClient, sMessage);
    else
        QUBDebugPrintf("[Client %u] unhandled request %hhu\n", sClient, ui8Opcode);
    if (sResult.bLater) {
        // Only buffers retired to the compositor stand in the way: the
        // request is read again once it has freed them, and other clients
        // are served meanwhile.
        if (QUBTransPostpone(sConnection, sMessage, QUB_TRANS_WAIT_BUFFERS_FREED,
                             QUB_COMPOSITOR_WAIT_MS)) {
            QUBDebugPrintf("[Client %u] postponed until the compositor frees retired buffers\n",
                           sClient);
            QUBCompositionTrigger();
            return;
        }
        // Reached when the request could not be postponed. The handler changed nothing, so the
        // client can be refused as for any failed allocation.
        sResult = HandlerResult(QUB_ERROR_BAD_ALLOC);
    }
    if (sResult.pszRetry != nullptr) {
        // As with the wait for buffers, success here means that no reply is sent now and the
        // request comes back later. Otherwise the reason the handler gave is logged and BAD_ALLOC
        // takes its place.
        if (QUBTransPostponeAnswer(sConnection, sMessage))
            return;
        QUBDebugPrintf("[Client %u] connection %d: answered BAD_ALLOC after %d ms: %s\n", sClient,
                       sConnection, QUBTransRequestWaitedMs(sConnection), sResult.pszRetry);
        sResult = HandlerResult(QUB_ERROR_BAD_ALLOC);
    }
    // The handler has answered, or left the answer to the compositor. CLOSE_DISPLAY also ends here
    // with its connection closed, so sConnection must not be used on this path.
    if (sResult.ui8Error == 0)
        return;
    // Sent before the connection is closed, so that a refused client is told the reason.
    ReplyError(sConnection, sResult.ui8Error);
    if (sResult.bClose) {
        QUBDebugPrintf("[Client %u] connection %d: dropped: its announcement was refused (%s)\n",
                       sClient, sConnection, QUBErrorString(sResult.ui8Error));
        QUBClientCloseConnection(sConnection);
    }
}

}  // extern "C"
