// The compositor thread: EGL set-up, the frame loop, raising and dragging
// windows with the pointer and passing key presses on.

#include "pm.h"

#include <EGL/egl.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "atom.h"
#include "client.h"
#include "display.h"
#include "display_common.h"
#include "errhandling.h"
#include "mouse.h"
#include "packprop.h"
#include "server.h"
#include "window.h"

// Runs the compositor's loop on one thread: each turn polls the input, starts or continues a
// window drag and composes a frame. Control enters at pm_thread_main, and key presses come back
// through keypressCallback, which InputPoll is given. Window properties are read and changed under
// the window-list mutex, and the events that announce a change go out after it is released.
// InitialiseEGL has to run first, on this same thread, because an EGL context is current only for
// the thread that binds it and the screen size it reads is published and limits the pointer.
KOR_UINT16 ui16MouseX = 0, ui16MouseY = 0;
KOR_UINT32 ui32CompositorFrames = 0, ui32CompositorFramesThisSec = 0;
// Both start at 1 and are replaced by the real surface size in InitialiseEGL, which refuses
// anything below 1, so they are never zero.
long lPrimarySurfaceWidth = 1, lPrimarySurfaceHeight = 1;

namespace {

// Largest value the 2-byte "zorder" property can hold; RaiseWindow renumbers rather than pass it.
const unsigned int kMaxZOrder = 0xffffu;

EGLDisplay sEGLDisplay = EGL_NO_DISPLAY;
EGLSurface sEGLSurface = EGL_NO_SURFACE;

void SendPropertyNotify(QUB_WINDOW sWindow, QUB_ATOM sAtom)
{
    QUB_EVENT sEvent;
    // Clears the whole event, so the fields and union bytes not set below go out as zero.
    memset(&sEvent, 0, sizeof(sEvent));
    sEvent.sClient = 0;
    sEvent.sWindow = sWindow;
    sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
    sEvent.sPropertyName = sAtom;
    QUBClientSendEvent(sEvent, QUB_DELIVER_OWNER | QUB_DELIVER_WM);
}

void *PackedZOrder(unsigned int uiZOrder)
{
    // The 2-byte block goes straight into AssocInsert at both call sites and is not freed here, so
    // it must come from this allocator.
    void *pv = ZELSRVAllocUserModeMem(2);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    QUBPackZOrder(uiZOrder, pv);
    return pv;
}

// Gives the windows of the chain, bottom first, the z orders 0, 1, 2, ...
// leaving out psSkip; the windows whose value changed are added to pasChanged.
unsigned int RenumberZOrders(QUB_WINDOW_DATA *psSkip, std::vector<QUB_WINDOW> *pasChanged)
{
    unsigned int uiNext = 0;
    for (QUB_WINDOW_LIST *psNode = QUBWindowBottomLocked(); psNode != nullptr;
         psNode = psNode->psNextByZ) {
        QUB_WINDOW_DATA *psData = psNode->psWindowData;
        if (psData == psSkip)
            continue;
        void *pv;
        KOR_UINT32 ui32Length;
        // A window counts as unchanged only when it has a 2-byte value equal to its new number.
        // Others are rewritten and recorded, so RaiseWindow announces just the real changes.
        bool bSame = AssocLookup(psData->sProperties, ATOM_ZORDER, &pv, &ui32Length) &&
                     ui32Length == 2 && QUBUnpackZOrder(pv) == uiNext;
        if (!bSame) {
            AssocInsert(&psData->sProperties, ATOM_ZORDER, PackedZOrder(uiNext), 2);
            pasChanged->push_back(psData->sWindow);
        }
        uiNext++;
    }
    // The count of windows numbered is also the next free z order, which the caller gives to
    // psSkip to put it on top.
    return uiNext;
}

void InitialiseEGL()
{
    sEGLDisplay = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(static_cast<intptr_t>(0xffff)));
    if (sEGLDisplay == EGL_NO_DISPLAY || eglGetError() != EGL_SUCCESS)
        QUBHandleError("eglGetDisplay");
    if (!eglInitialize(sEGLDisplay, nullptr, nullptr))
        QUBHandleError("eglInitialize");
    // An empty list, used for both the config and the context: EGL then applies its defaults, and
    // the first matching config is taken.
    const EGLint aiNoAttributes[] = {EGL_NONE};
    EGLConfig sConfig;
    EGLint iNumConfigs = 0;
    if (!eglChooseConfig(sEGLDisplay, aiNoAttributes, &sConfig, 1, &iNumConfigs) ||
        iNumConfigs < 1)
        QUBHandleError("eglChooseConfig");
    sEGLSurface = eglCreateWindowSurface(sEGLDisplay, sConfig, 0, nullptr);
    if (sEGLSurface == EGL_NO_SURFACE)
        QUBHandleError("eglCreateWindowSurface");
    EGLContext sContext = eglCreateContext(sEGLDisplay, sConfig, EGL_NO_CONTEXT, aiNoAttributes);
    if (sContext == EGL_NO_CONTEXT)
        QUBHandleError("eglCreateContext");
    if (!eglMakeCurrent(sEGLDisplay, sEGLSurface, sEGLSurface, sContext))
        QUBHandleError("eglMakeCurrent");
    EGLint iWidth = 0, iHeight = 0;
    if (!eglQuerySurface(sEGLDisplay, sEGLSurface, EGL_WIDTH, &iWidth))
        QUBHandleError("eglQuerySurface(..., EGL_WIDTH, ...)");
    if (!eglQuerySurface(sEGLDisplay, sEGLSurface, EGL_HEIGHT, &iHeight))
        QUBHandleError("eglQuerySurface(..., EGL_HEIGHT, ...)");
    // Later code takes these as the drawing area and as the pointer's limits, so a size below 1 is
    // refused here.
    if (iWidth < 1 || iHeight < 1)
        QUBHandleError("zero or negative framebuffer dimensions");
    lPrimarySurfaceWidth = iWidth;
    lPrimarySurfaceHeight = iHeight;
}

void PublishScreenSize()
{
    QUB_SIZE sSize;
    sSize.uiWidth = static_cast<unsigned int>(lPrimarySurfaceWidth);
    sSize.uiHeight = static_cast<unsigned int>(lPrimarySurfaceHeight);
    void *pv = ZELSRVAllocUserModeMem(4);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    QUBPackSize(sSize, pv);
    QUB_ATOM sAtom = QUBAtomIntern("fb_size");
    // The value is packed and the atom interned before the lock is taken; only the insert into the
    // shared table needs it.
    std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
    AssocInsert(&sGlobalProperties, sAtom, pv, 4);
}

// One frame with the lock order window list, surface destroy (server.h).
// On demand it waits for the trigger and takes it at once, so that asking
// for a frame never waits for one: a request during this frame asks for the
// next (a BLIT once this one has ended, server.h). The window list is held
// only while the frame's windows are chosen: drawing them, and their
// buffers' uploads, keep no request waiting.
void ComposeFrame()
{
    QUBCompositionBeginFrame();
    std::unique_lock<std::mutex> sWindowList(QUBWindowListMutex());
    std::unique_lock<std::mutex> sSurfaceDestroy(SurfaceDestroyMutex());
    // Runs under both locks and before the frame's windows are chosen, so nothing chosen for this
    // frame is released by it.
    SurfaceFreeRetiredBuffers(DisplayReleaseBufferObjects);
    DisplayChoose();
    // Set before the window list is unlocked, so there is no gap in which another thread could
    // take the list and find the flag still false. It is cleared after the swap, before the
    // surface lock goes.
    SurfaceCompositorDrawing(KOR_TRUE);
    sWindowList.unlock();
    Display();
    eglSwapBuffers(sEGLDisplay, sEGLSurface);
    SurfaceCompositorDrawing(KOR_FALSE);
    sSurfaceDestroy.unlock();
    ReleaseLocks();
    QUBCompositionEndFrame();
    // Without on-demand composition no trigger paces the loop, so the processor is offered to
    // other threads after each frame.
    if (!bOnDemandComposition)
        sched_yield();
    ui32CompositorFrames++;
    ui32CompositorFramesThisSec++;
}

}  // namespace

extern "C" {

void PMInitialiseAtoms(void)
{
    // The property lookups and inserts in this file use these atoms as keys, so they are interned
    // before the first frame or input poll.
    ATOM_POSITION = QUBAtomIntern("position");
    ATOM_SIZE = QUBAtomIntern("size");
    ATOM_ZORDER = QUBAtomIntern("zorder");
    ATOM_CURRENT_BUFFER = QUBAtomIntern("current_buffer");
    ATOM_FPS = QUBAtomIntern("fps");
    ATOM_ROTATION = QUBAtomIntern("rotation");
    ATOM_VISIBILITY = QUBAtomIntern("visibility");
}

KOR_BOOL GetWindowAtPoint(int iX, int iY, QUB_WINDOW *psWindow, QUB_COORD *psPosition)
{
    bool bFound = false;
    unsigned int uiBest = 0;
    std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
    for (QUB_WINDOW_LIST *psNode = QUBWindowFirstLocked(); psNode != nullptr;
         psNode = psNode->psNext) {
        QUB_WINDOW_DATA *psData = psNode->psWindowData;
        PM_WINDOW_PLACE sPlace;
        unsigned int uiZOrder;
        // A window that is hidden or lacks a usable place or z order cannot be hit.
        if (!PMWindowVisible(psData) || !PMWindowPlace(psData, &sPlace) ||
            !PMWindowZOrder(psData, &uiZOrder))
            continue;
        // 64-bit arithmetic keeps negative positions right: a window at -200 with width 100 ends
        // at -100, whereas int plus unsigned would wrap to a huge right edge and match points far
        // outside it.
        long long llLeft = sPlace.sPosition.iX, llTop = sPlace.sPosition.iY;
        if (iX < llLeft || iX > llLeft + sPlace.sOnScreen.uiWidth || iY < llTop ||
            iY > llTop + sPlace.sOnScreen.uiHeight)
            continue;
        // With equal z orders the later window in the list wins. bFound lets a window with z order
        // 0 be accepted first.
        if (!bFound || uiZOrder >= uiBest) {
            bFound = true;
            uiBest = uiZOrder;
            *psWindow = psData->sWindow;
            *psPosition = sPlace.sPosition;
        }
    }
    return bFound ? KOR_TRUE : KOR_FALSE;
}

unsigned int GetHighestZOrder(void)
{
    // Takes no lock itself, because RaiseWindow calls it while holding the non-recursive
    // window-list mutex. Gives 0 when no window has a usable z order.
    unsigned int uiHighest = 0;
    for (QUB_WINDOW_LIST *psNode = QUBWindowFirstLocked(); psNode != nullptr;
         psNode = psNode->psNext) {
        unsigned int uiZOrder;
        if (PMWindowZOrder(psNode->psWindowData, &uiZOrder) && uiZOrder > uiHighest)
            uiHighest = uiZOrder;
    }
    return uiHighest;
}

KOR_BOOL RaiseWindow(QUB_WINDOW sWindow)
{
    std::vector<QUB_WINDOW> asRenumbered;
    std::unique_lock<std::mutex> sLock(QUBWindowListMutex());
    QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
    if (psData == nullptr)
        return KOR_FALSE;
    // With a highest value of 7 the window gets 8. At 65535 the sum no longer fits, so the others
    // are renumbered: with four windows they get 0, 1 and 2, and this one gets 3.
    unsigned int uiNew = GetHighestZOrder() + 1;
    if (uiNew > kMaxZOrder)
        uiNew = RenumberZOrders(psData, &asRenumbered);
    AssocInsert(&psData->sProperties, ATOM_ZORDER, PackedZOrder(uiNew), 2);
    // The restack and the events below run unlocked and work from window identifiers, since psData
    // may be gone once the lock is released.
    sLock.unlock();

    for (QUB_WINDOW sOther : asRenumbered)
        SendPropertyNotify(sOther, ATOM_ZORDER);
    QUBWindowRestack(sWindow);
    SendPropertyNotify(sWindow, ATOM_ZORDER);
    return KOR_TRUE;
}

void MoveWindowForDrag(QUB_WINDOW sWindow, int iX, int iY)
{
    QUB_COORD sPosition;
    // Clamps to -32767..32767 so that each coordinate fits a signed 16-bit half of the 4-byte
    // value; 40000 becomes 32767.
    sPosition.iX = iX < -32767 ? -32767 : (iX > 32767 ? 32767 : iX);
    sPosition.iY = iY < -32767 ? -32767 : (iY > 32767 ? 32767 : iY);
    void *pvNew = ZELSRVAllocUserModeMem(4);
    if (pvNew == nullptr)
        QUBHandleError("out of memory");
    QUBPackCoord(sPosition, pvNew);
    bool bChanged = false;
    std::unique_lock<std::mutex> sLock(QUBWindowListMutex());
    QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
    void *pvOld;
    KOR_UINT32 ui32Length;
    // The window may be destroyed during a drag. The new value has not been handed to the table
    // then, so it is freed here.
    if (psData == nullptr || !AssocLookup(psData->sProperties, ATOM_POSITION, &pvOld, &ui32Length)) {
        sLock.unlock();
        ZELSRVFreeUserModeMem(pvNew);
        return;
    }
    // Has to be compared before the insert replaces the old value. A pointer at rest during a drag
    // thus causes no events.
    bChanged = ui32Length != 4 || memcmp(pvOld, pvNew, 4) != 0;
    AssocInsert(&psData->sProperties, ATOM_POSITION, pvNew, 4);
    sLock.unlock();
    if (bChanged)
        SendPropertyNotify(sWindow, ATOM_POSITION);
}

void keypressCallback(KOR_UINT32 ui32Code)
{
    QUB_WINDOW sWindow;
    QUB_COORD sPosition;
    // The key goes to the window under the pointer; there is no separate focus, and over bare
    // screen the key is dropped.
    if (!GetWindowAtPoint(ui16MouseX, ui16MouseY, &sWindow, &sPosition))
        return;
    QUB_EVENT sEvent;
    memset(&sEvent, 0, sizeof(sEvent));
    sEvent.sClient = 0;
    sEvent.sWindow = sWindow;
    sEvent.eType = QUB_EVENT_KEYPRESS;
    sEvent.uiKeyCode = ui32Code;
    QUBClientSendEvent(sEvent, QUB_DELIVER_OWNER | QUB_DELIVER_WM | QUB_DELIVER_PRIVILEGED_WM_ONLY);
}

void *pm_thread_main(void *pvArgument)
{
    (void)pvArgument;
    InitialiseEGL();
    PublishScreenSize();
    PMInitialiseAtoms();
    DisplayInitialise(sEGLDisplay);
    if (!InputInitialise() && !bQuiet) {
        printf("No input available\n");
        fflush(stdout);
    }
    ui32CompositorFrames = 0;
    ui32CompositorFramesThisSec = 0;

    QUB_WINDOW sDragging = 0;
    int16_t i16OffsetX = 0, i16OffsetY = 0;
    for (;;) {
        // Updates the shared pointer position and may call keypressCallback from inside the call,
        // so no lock may be held here that the callback takes.
        InputPoll(&ui16MouseX, &ui16MouseY, static_cast<int>(lPrimarySurfaceWidth),
                  static_cast<int>(lPrimarySurfaceHeight), keypressCallback);
        if (sDragging != 0) {
            // Moves before looking at the button, so the position at release is still applied. If
            // the window has vanished the call does nothing and the drag ends with the button.
            MoveWindowForDrag(sDragging, ui16MouseX - i16OffsetX, ui16MouseY - i16OffsetY);
            if (!MouseButtonDown())
                sDragging = 0;
        } else if (MouseButtonDown()) {
            QUB_WINDOW sWindow;
            QUB_COORD sPosition;
            if (GetWindowAtPoint(ui16MouseX, ui16MouseY, &sWindow, &sPosition) &&
                RaiseWindow(sWindow)) {
                // The grip point inside the window is kept: pointer 150 on a window at 100 gives
                // offset 50, and moving the pointer to 170 places the window at 120.
                i16OffsetX = static_cast<int16_t>(ui16MouseX - sPosition.iX);
                i16OffsetY = static_cast<int16_t>(ui16MouseY - sPosition.iY);
                sDragging = sWindow;
            }
        }
        ComposeFrame();
    }
}

}  // extern "C"
