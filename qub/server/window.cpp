/*
 * Keeps the server's windows: it creates and destroys them, fills their property lists, swaps
 * their surfaces and maintains their stacking order. Each window is one list node on two chains,
 * one sorted by id and one running from the bottom of the stack upwards, with an index from id to
 * window data beside them; the three are changed under the window-list lock. Creation makes the
 * surface first, then the properties, and links the window last, so the compositor thread finds
 * only finished windows. Destruction goes the other way: Unlist, then FreeWindow, which passes the
 * buffers to SurfaceDestroy. QUBWindowInitialise has to run before the first window is made.
 */
#include "window.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "atom.h"
#include "client.h"
#include "errhandling.h"
#include "packprop.h"
#include "server.h"

namespace {

// Ascending by window id; GenWindowID finds gaps by relying on that order.
QUB_WINDOW_LIST *psWindows = nullptr;
// The same nodes again, linked through psNextByZ with the bottom window first. A node has to leave
// both chains before it is freed.
QUB_WINDOW_LIST *psWindowsByZ = nullptr;
// The windows of the list by id, so that a request finds its window at once
// however many there are.
std::unordered_map<QUB_WINDOW, QUB_WINDOW_DATA *> aWindowsById;
std::mutex sWindowListLock;  // what it guards and the lock order: server.h

void *CopyValue(const void *pvData, KOR_UINT32 ui32Length)
{
    void *pv = ZELSRVAllocUserModeMem(ui32Length);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    // memcpy must not be given a null pointer even for zero bytes, so an empty value skips it.
    if (ui32Length != 0)
        memcpy(pv, pvData, ui32Length);
    return pv;
}

// Callers pass the addresses of local variables, which end with their function, so the list is
// given a heap copy.
void InsertValue(QUB_ASSOC *psList, const char *pszName, const void *pvData, KOR_UINT32 ui32Length)
{
    AssocInsert(psList, QUBAtomIntern(pszName), CopyValue(pvData, ui32Length), ui32Length);
}

QUB_ATOM BufferAtom(unsigned int uiIndex)
{
    char acName[24];
    // At most 6 letters, 10 digits of a 32-bit number and the terminator, 17 bytes, so the name is
    // never cut.
    snprintf(acName, sizeof(acName), "buffer%u", uiIndex);
    return QUBAtomIntern(acName);
}

// The binding's value is the buffer's index; the handle stays in the surface.
void BindBuffer(QUB_ASSOC *psList, unsigned int uiIndex)
{
    // One byte holds the index because SurfaceCreate refuses more than 255 buffers, which makes
    // 254 the highest. Buffer 3 is stored as 03 00 00 00.
    KOR_UINT8 aby[4] = {static_cast<KOR_UINT8>(uiIndex), 0, 0, 0};
    AssocInsert(psList, BufferAtom(uiIndex), CopyValue(aby, 4), 4);
}

// Reads buffer 0 for the whole surface: SurfaceCreate makes all buffers with the same parameters
// and refuses a count of zero, so there is a first one. The surface must not have been destroyed
// yet.
KOR_UINT32 GetStride(const QUB_SURFACE &sSurface)
{
    KOR_UINT32 ui32Stride = 0;
    QUBBufferGetParameters(sSurface.psBuffers[0].sBuffer, nullptr, nullptr, &ui32Stride, nullptr,
                           nullptr);
    return ui32Stride;
}

void LogSurface(const QUB_SURFACE &sSurface)
{
    QUBDebugPrintf("New window with %u buffers:\n", sSurface.uiNumBuffers);
    for (unsigned int i = 0; i < sSurface.uiNumBuffers; i++)
        QUBDebugPrintf("  buffer%u is (QUB_BUFFER)%p\n", i,
                       static_cast<void *>(sSurface.psBuffers[i].sBuffer));
}

// Smallest free id from 1; 0 when every id is taken.
QUB_WINDOW GenWindowID()
{
    // Walks the sorted list for as long as the ids run 1, 2, 3 without a gap. With windows 1, 2
    // and 4 the counter is 3 when it meets 4, and 3 is returned; with 1 and 2 alone the list ends
    // and 3 is returned as well.
    QUB_WINDOW sCounter = 1;
    for (QUB_WINDOW_LIST *psNode = psWindows; psNode != nullptr; psNode = psNode->psNext) {
        if (psNode->psWindowData->sWindow != sCounter)
            break;
        sCounter++;
    }
    return sCounter > QUB_MAX_WINDOWS ? 0 : sCounter;
}

void SortedInsert(QUB_WINDOW_LIST *psNew)
{
    QUB_WINDOW sWindow = psNew->psWindowData->sWindow;
    QUB_WINDOW_LIST **ppsLink = &psWindows;
    // Stops at the first window whose id is not smaller, which is either the place to insert or a
    // duplicate.
    while (*ppsLink != nullptr && (*ppsLink)->psWindowData->sWindow < sWindow)
        ppsLink = &(*ppsLink)->psNext;
    if (*ppsLink != nullptr && (*ppsLink)->psWindowData->sWindow == sWindow)
        QUBHandleError("inserting a window that's already in the list");
    psNew->psNext = *ppsLink;
    *ppsLink = psNew;
    // A new window goes to the bottom of the stack. QUBWindowCreate gives it zorder 0, the lowest
    // value, so no search for its place is needed.
    psNew->psNextByZ = psWindowsByZ;
    psWindowsByZ = psNew;
    aWindowsById[sWindow] = psNew->psWindowData;
}

// Takes the node out of the z-order chain only; the id chain is left to the caller. The links are
// single, so the node below has to be searched for from the bottom. A node that is not found means
// the two chains disagree, which is fatal.
void JoinZOrderPointers(QUB_WINDOW_LIST *psNode)
{
    if (psWindowsByZ == psNode) {
        psWindowsByZ = psNode->psNextByZ;
        psNode->psNextByZ = nullptr;
        return;
    }
    for (QUB_WINDOW_LIST *psPrev = psWindowsByZ; psPrev != nullptr; psPrev = psPrev->psNextByZ) {
        if (psPrev->psNextByZ == psNode) {
            psPrev->psNextByZ = psNode->psNextByZ;
            psNode->psNextByZ = nullptr;
            return;
        }
    }
    QUBHandleError("window not in the z-order chain");
}

// Takes the window *ppsLink out of the list, the z-order chain and the index.
void Unlist(QUB_WINDOW_LIST **ppsLink)
{
    // Once the link is rewritten, ppsLink refers to the window after the removed one, so a caller
    // that goes on walking must not advance it. The node and its data stay intact for the caller
    // to read and free.
    QUB_WINDOW_LIST *psNode = *ppsLink;
    *ppsLink = psNode->psNext;
    JoinZOrderPointers(psNode);
    aWindowsById.erase(psNode->psWindowData->sWindow);
}

unsigned int GetZOrder(QUB_WINDOW_DATA *psWindowData, const char *pszMissing)
{
    void *pv;
    KOR_UINT32 ui32Length;
    if (!AssocLookup(psWindowData->sProperties, QUBAtomIntern("zorder"), &pv, &ui32Length))
        QUBHandleError(pszMissing);
    // A zorder value of another length is not unpacked, and the window ranks as 0, the lowest.
    if (ui32Length != 2)
        return 0;
    return QUBUnpackZOrder(pv);
}

// Expects a window that Unlist has already removed, or a list being torn down whole, and the
// window-list lock held, as SurfaceDestroy demands. The surface lies inside psData, so it goes
// before that memory does.
void FreeWindow(QUB_WINDOW_LIST *psNode)
{
    QUB_WINDOW_DATA *psData = psNode->psWindowData;
    SurfaceDestroy(&psData->sSurface);
    AssocFree(&psData->sProperties);
    AssocFree(&psData->sRestrictedProperties);
    ZELSRVFreeUserModeMem(psData);
    ZELSRVFreeUserModeMem(psNode);
}

const void *RequireValue(QUB_ASSOC sList, const char *pszName, KOR_UINT32 ui32Length,
                         const char *pszUnset, const char *pszWrongLength)
{
    void *pv;
    KOR_UINT32 ui32Got;
    if (!AssocLookup(sList, QUBAtomIntern(pszName), &pv, &ui32Got))
        QUBHandleError(pszUnset);
    // The callers unpack a fixed number of bytes, so the length has to match exactly before they
    // read any.
    if (ui32Got != ui32Length)
        QUBHandleError(pszWrongLength);
    return pv;
}

}  // namespace

extern "C" {

// The window-list lock must be held, since the index may otherwise change during the search.
QUB_WINDOW_DATA *QUBWindowFindLocked(QUB_WINDOW sWindow)
{
    auto it = aWindowsById.find(sWindow);
    return it == aWindowsById.end() ? nullptr : it->second;
}

QUB_WINDOW_LIST *QUBWindowFirstLocked(void)
{
    return psWindows;
}

QUB_WINDOW_LIST *QUBWindowBottomLocked(void)
{
    return psWindowsByZ;
}

void QUBWindowInitialise(void)
{
    {
        std::lock_guard<std::mutex> sLock(sWindowListLock);
        psWindows = nullptr;
        psWindowsByZ = nullptr;
        aWindowsById.clear();
    }
    // Sets up the buffer manager, which SurfaceCreate needs for the first window.
    SurfaceInitialise();
}

KOR_UINT8 QUBWindowCreate(QUB_CLIENT sClient, QUB_DISPLAY sDisplay, QUB_COORD sPosition,
                          QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, KOR_UINT32 ui32ByteStride,
                          QUB_ROTATION eRotation, unsigned int uiNumBuffers, QUB_WINDOW *psWindow)
{
    QUB_WINDOW sWindow;
    {
        // The lock is let go again before the buffers are allocated, so the compositor is not held
        // up meanwhile. The id stays free because only the main thread creates windows.
        std::lock_guard<std::mutex> sLock(sWindowListLock);
        sWindow = GenWindowID();
    }
    if (sWindow == 0)
        return QUB_ERROR_BAD_ALLOC;

    QUB_SURFACE sSurface;
    // This comes before any other allocation, so both failures can return with nothing to undo.
    // After LATER the same request can simply be made again; no id was used up.
    switch (SurfaceCreate(sSize, ePixelFormat, ui32ByteStride, eRotation, uiNumBuffers, &sSurface)) {
    case QUB_SURFACE_MADE:
        break;
    case QUB_SURFACE_LATER:
        return QUB_WINDOW_CREATE_LATER;
    default:
        return QUB_ERROR_BAD_ALLOC;
    }

    QUB_WINDOW_DATA *psData =
        static_cast<QUB_WINDOW_DATA *>(ZELSRVAllocUserModeMem(sizeof(QUB_WINDOW_DATA)));
    QUB_WINDOW_LIST *psNode =
        static_cast<QUB_WINDOW_LIST *>(ZELSRVAllocUserModeMem(sizeof(QUB_WINDOW_LIST)));
    if (psData == nullptr || psNode == nullptr)
        QUBHandleError("out of memory");
    psData->sWindow = sWindow;
    psData->sOwner = sClient;
    psData->sDisplay = sDisplay;
    psData->sProperties = AssocCreate(0);
    psData->sRestrictedProperties = AssocCreate(0);
    // Copies the record with its pointer to the buffers; from here on the window owns them and the
    // local copy must not be destroyed.
    psData->sSurface = sSurface;
    LogSurface(sSurface);

    KOR_UINT8 abyPosition[4], abySize[4], abyZOrder[2], abyStride[4];
    QUBPackCoord(sPosition, abyPosition);
    QUBPackSize(sSize, abySize);
    QUBPackZOrder(0, abyZOrder);
    // The property records the stride the buffer manager reports, not the one requested. It is
    // stored lowest byte first: 4096, or 0x1000, becomes 00 10 00 00.
    KOR_UINT32 ui32Stride = GetStride(sSurface);
    for (int i = 0; i < 4; i++)
        abyStride[i] = static_cast<KOR_UINT8>(ui32Stride >> (8 * i));
    KOR_UINT8 ui8PixelFormat = static_cast<KOR_UINT8>(ePixelFormat);
    KOR_UINT8 ui8Rotation = static_cast<KOR_UINT8>(eRotation);
    // Loses nothing, since SurfaceCreate has refused counts above 255.
    KOR_UINT8 ui8NumBuffers = static_cast<KOR_UINT8>(uiNumBuffers);
    KOR_UINT8 ui8Current = 0;

    for (unsigned int i = 0; i < uiNumBuffers; i++)
        BindBuffer(&psData->sRestrictedProperties, i);
    InsertValue(&psData->sProperties, "position", abyPosition, 4);
    InsertValue(&psData->sProperties, "size", abySize, 4);
    InsertValue(&psData->sProperties, "zorder", abyZOrder, 2);
    InsertValue(&psData->sProperties, "pixelformat", &ui8PixelFormat, 1);
    InsertValue(&psData->sProperties, "bytestride", abyStride, 4);
    InsertValue(&psData->sProperties, "rotation", &ui8Rotation, 1);
    InsertValue(&psData->sRestrictedProperties, "current_buffer", &ui8Current, 1);
    InsertValue(&psData->sProperties, "nbuffers", &ui8NumBuffers, 1);

    psNode->psWindowData = psData;
    {
        // Until this point no other thread could reach the window, so its property lists were
        // filled without the lock.
        std::lock_guard<std::mutex> sLock(sWindowListLock);
        if (QUBWindowFindLocked(sWindow) != nullptr)
            QUBHandleError("generated a duplicate window ID");
        SortedInsert(psNode);
    }
    *psWindow = sWindow;
    return 0;
}

KOR_BOOL QUBWindowDestroy(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    // Walks the chain instead of using the index, because Unlist needs the link that points to the
    // node.
    for (QUB_WINDOW_LIST **ppsLink = &psWindows; *ppsLink != nullptr;
         ppsLink = &(*ppsLink)->psNext) {
        QUB_WINDOW_LIST *psNode = *ppsLink;
        if (psNode->psWindowData->sWindow == sWindow) {
            Unlist(ppsLink);
            FreeWindow(psNode);
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
}

void QUBWindowDestroyClientWindows(QUB_CLIENT sClient)
{
    int iCount = 0;
    {
        std::lock_guard<std::mutex> sLock(sWindowListLock);
        QUB_WINDOW_LIST **ppsLink = &psWindows;
        while (*ppsLink != nullptr) {
            QUB_WINDOW_LIST *psNode = *ppsLink;
            if (psNode->psWindowData->sOwner != sClient) {
                ppsLink = &psNode->psNext;
                continue;
            }
            // ppsLink now refers to the next window, so this branch does not advance it.
            Unlist(ppsLink);
            QUB_EVENT sEvent;
            memset(&sEvent, 0, sizeof(sEvent));
            sEvent.sClient = sClient;
            // The id has to be copied before FreeWindow releases the data it is read from.
            sEvent.sWindow = psNode->psWindowData->sWindow;
            sEvent.eType = QUB_EVENT_DESTROY_NOTIFY;
            // Sent with the window-list lock held, which the lock order allows because the client
            // lock comes further down. Delivery to the window's owner would look the owner up and
            // take the window-list lock a second time.
            QUBClientSendEvent(sEvent, QUB_DELIVER_WM);
            FreeWindow(psNode);
            iCount++;
        }
    }
    if (iCount > 0)
        QUBDebugPrintf("Destroyed %d window%s owned by client %d\n", iCount,
                       iCount == 1 ? "" : "s", static_cast<int>(sClient));
}

// When a client is lost its own windows are destroyed first, so this is for buffers it still holds
// in other clients' windows. SurfaceUnlockBuffer does not check who the holder is; the comparison
// here is what keeps the locks of the compositor and other clients in place.
void QUBWindowReleaseClientLocks(QUB_CLIENT sClient)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    for (QUB_WINDOW_LIST *psNode = psWindows; psNode != nullptr; psNode = psNode->psNext) {
        QUB_SURFACE &sSurface = psNode->psWindowData->sSurface;
        for (unsigned int i = 0; i < sSurface.uiNumBuffers; i++)
            if (sSurface.psBuffers[i].ui32Holder == sClient)
                SurfaceUnlockBuffer(&sSurface, static_cast<KOR_UINT8>(i));
    }
}

// The pointer is handed out after the lock is released and stays good only until the window is
// destroyed. Destruction happens on the main thread, so another thread should use
// QUBWindowFindLocked under the lock instead.
KOR_BOOL QUBWindowLookup(QUB_WINDOW sWindow, QUB_WINDOW_DATA **ppsWindowData)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
    if (psData == nullptr)
        return KOR_FALSE;
    if (ppsWindowData)
        *ppsWindowData = psData;
    return KOR_TRUE;
}

// Copies the owner out under the lock, so the answer remains usable even if the window goes right
// afterwards.
KOR_BOOL QUBWindowGetOwner(QUB_WINDOW sWindow, QUB_CLIENT *psOwner)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
    if (psData == nullptr)
        return KOR_FALSE;
    *psOwner = psData->sOwner;
    return KOR_TRUE;
}

// Owner 0 selects every window; ids come out in ascending order. Counting and filling happen under
// one hold of the lock, so the array cannot turn out too small.
void QUBWindowListWindows(QUB_CLIENT sOwner, KOR_UINT16 *pui16Count, QUB_WINDOW **ppsWindows)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    unsigned int uiCount = 0;
    for (QUB_WINDOW_LIST *psNode = psWindows; psNode != nullptr; psNode = psNode->psNext)
        if (sOwner == 0 || psNode->psWindowData->sOwner == sOwner)
            uiCount++;
    // Room for at least one id, so that a null result means lack of memory even when no window
    // matches.
    QUB_WINDOW *psIDs = static_cast<QUB_WINDOW *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WINDOW) * (uiCount ? uiCount : 1)));
    if (psIDs == nullptr)
        QUBHandleError("out of memory");
    unsigned int i = 0;
    for (QUB_WINDOW_LIST *psNode = psWindows; psNode != nullptr; psNode = psNode->psNext)
        if (sOwner == 0 || psNode->psWindowData->sOwner == sOwner)
            psIDs[i++] = psNode->psWindowData->sWindow;
    *pui16Count = static_cast<KOR_UINT16>(uiCount);
    *ppsWindows = psIDs;
}

// Moves a window to the place its zorder property now asks for, so the property must be set before
// the call.
void QUBWindowRestack(QUB_WINDOW sWindow)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    QUB_WINDOW_LIST *psNode = psWindowsByZ;
    while (psNode != nullptr && psNode->psWindowData->sWindow != sWindow)
        psNode = psNode->psNextByZ;
    if (psNode == nullptr)
        return;  // destroyed meanwhile
    unsigned int uiNew = GetZOrder(psNode->psWindowData, "zorder unset when restacking");
    // Taken out first, so that the window is not compared with itself below; the chain is empty
    // afterwards if it was the only one.
    JoinZOrderPointers(psNode);
    if (psWindowsByZ == nullptr ||
        GetZOrder(psWindowsByZ->psWindowData, "zorder unset on window") >= uiNew) {
        psNode->psNextByZ = psWindowsByZ;
        psWindowsByZ = psNode;
        return;
    }
    QUB_WINDOW_LIST *psE = psWindowsByZ;
    while (psE->psNextByZ != nullptr) {
        QUB_WINDOW_LIST *psN = psE->psNextByZ;
        // Looks for the gap where the lower neighbour is not above the new value and the upper one
        // is. In a chain of 1, 3 and 5, a window with 3 goes between 3 and 5; one with 9 finds no
        // gap and ends up on top.
        if (GetZOrder(psE->psWindowData, "zorder unset on window") <= uiNew &&
            uiNew < GetZOrder(psN->psWindowData, "zorder unset on window"))
            break;
        psE = psN;
    }
    psNode->psNextByZ = psE->psNextByZ;
    psE->psNextByZ = psNode;
}

// Reads the values from the properties, not from the existing surface, so it gives what the
// properties currently ask for. It takes no lock itself. A value that is unset or has the wrong
// length is fatal.
void QUBWindowGetSurfaceValues(QUB_WINDOW_DATA *psWindowData, QUB_SURFACE_VALUES *psValues)
{
    QUB_ASSOC sList = psWindowData->sProperties;
    psValues->sSize =
        QUBUnpackSize(RequireValue(sList, "size", 4, "size unset", "size is wrong length"));
    psValues->ePixelFormat = QUBUnpackPixelFormat(
        RequireValue(sList, "pixelformat", 1, "pixelformat unset", "pixelformat is wrong length"));
    const KOR_UINT8 *pbyStride = static_cast<const KOR_UINT8 *>(
        RequireValue(sList, "bytestride", 4, "bytestride unset", "bytestride is wrong length"));
    psValues->ui32ByteStride = static_cast<KOR_UINT32>(pbyStride[0]) |
                               static_cast<KOR_UINT32>(pbyStride[1]) << 8 |
                               static_cast<KOR_UINT32>(pbyStride[2]) << 16 |
                               static_cast<KOR_UINT32>(pbyStride[3]) << 24;
    psValues->eRotation = QUBUnpackRotation(
        RequireValue(sList, "rotation", 1, "rotation unset", "rotation is wrong length"));
    psValues->uiNumBuffers = *static_cast<const KOR_UINT8 *>(
        RequireValue(sList, "nbuffers", 1, "nbuffers unset", "nbuffers is wrong length"));
}

// The caller has already made the new surface, so the window changes from one complete set of
// buffers to another under a single hold of the lock. Of the properties, only the buffer bindings
// and bytestride are written here.
void QUBWindowUpdateSurface(QUB_WINDOW sWindow, const QUB_SURFACE_VALUES *psValues,
                             QUB_SURFACE sNewSurface)
{
    QUBDebugPrintf("Doing resize for window %u\n  new size {width=%u, height=%u}\n"
                   "  new pixelformat %hhu\n  new rotation %hhu\n  new number of buffers %hhu\n",
                   sWindow, psValues->sSize.uiWidth, psValues->sSize.uiHeight,
                   static_cast<unsigned char>(psValues->ePixelFormat),
                   static_cast<unsigned char>(psValues->eRotation),
                   static_cast<unsigned char>(psValues->uiNumBuffers));
    LogSurface(sNewSurface);
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
    if (psData == nullptr)
        QUBHandleError("resizing nonexistent window");
    // Read now because SurfaceDestroy sets the count to zero.
    unsigned int uiOld = psData->sSurface.uiNumBuffers;
    SurfaceDestroy(&psData->sSurface);
    psData->sSurface = sNewSurface;
    // Only the difference in count is touched, since a binding holds just an index. Going from 3
    // buffers to 2 deletes buffer2; going from 2 to 4 adds buffer2 and buffer3.
    for (unsigned int i = sNewSurface.uiNumBuffers; i < uiOld; i++)
        AssocDelete(&psData->sRestrictedProperties, BufferAtom(i));
    for (unsigned int i = uiOld; i < sNewSurface.uiNumBuffers; i++)
        BindBuffer(&psData->sRestrictedProperties, i);
    KOR_UINT32 ui32Stride = GetStride(sNewSurface);
    KOR_UINT8 abyStride[4];
    for (int i = 0; i < 4; i++)
        abyStride[i] = static_cast<KOR_UINT8>(ui32Stride >> (8 * i));
    InsertValue(&psData->sProperties, "bytestride", abyStride, 4);
}

int QUBWindowBufferIndexOfAtom(QUB_WINDOW_DATA *psWindowData, QUB_ATOM sAtom)
{
    char *pszName;
    if (!QUBAtomName(sAtom, &pszName))
        return -1;
    int iIndex = -1;
    unsigned int uiIndex;
    char cExtra;
    // The extra %c makes sscanf return 2 for a name such as "buffer1x", which is refused.
    // "buffer01" parses as 1, but its atom differs from that of "buffer1", so the last test
    // refuses it. The range test comes before BufferAtom, so an index out of range interns no new
    // name.
    if (sscanf(pszName, "buffer%u%c", &uiIndex, &cExtra) == 1 &&
        uiIndex < psWindowData->sSurface.uiNumBuffers && BufferAtom(uiIndex) == sAtom)
        iIndex = static_cast<int>(uiIndex);
    ZELSRVFreeUserModeMem(pszName);
    return iIndex;
}

void QUBWindowShutdown(void)
{
    std::lock_guard<std::mutex> sLock(sWindowListLock);
    // Nodes are freed without leaving the z-order chain or the index one by one. Both hold stale
    // pointers until they are cleared below, and the lock is held throughout so nobody follows
    // them.
    while (psWindows != nullptr) {
        QUB_WINDOW_LIST *psNode = psWindows;
        psWindows = psNode->psNext;
        FreeWindow(psNode);
    }
    psWindowsByZ = nullptr;
    aWindowsById.clear();
}

}  // extern "C"

// Code that holds this lock must use the ...Locked functions; QUBWindowLookup, QUBWindowGetOwner
// and others here take it themselves and would wait forever.
std::mutex &QUBWindowListMutex()
{
    return sWindowListLock;
}
