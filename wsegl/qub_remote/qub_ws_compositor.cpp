// Compositor mode: the remote display, the compositor's window drawable with
// its two back buffers, and pixmap drawables over the server's buffers.

#include "bufmgr.h"
#include "qub_ws.h"
#include "qub_ws_remote.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

// Runs the compositor's side of the window system: it opens a ZEL2D device, learns the display's
// size from a remote server, maps that server's framebuffer and hands finished frames to a display
// thread that copies them in. InitialiseCompositorDisplay builds the display record that window
// drawables point to, so it comes first and CloseCompositorDisplay last. A window drawable
// alternates between two back buffers on each swap, while a pixmap drawable only describes a
// buffer it does not own. Both kinds are passed around as one handle type and told apart by their
// leading type field. The ZEL2D context is a global that these functions share.
WSEGLCaps asCompositorCaps[] = {
    {WSEGL_CAP_WINDOWS_USE_HW_SYNC, 0},
    {WSEGL_NO_CAPS, 0},
};

// Not const, because the first entry's pixel format stays 0 until InitialiseCompositorDisplay
// fills it in.
WSEGLConfig asCompositorConfigs[] = {
    {1, static_cast<WSEGLPixelFormat>(0), 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0},
    {0, static_cast<WSEGLPixelFormat>(0), 0, 0, 0, 0, static_cast<WSEGLTransparentType>(0), 0, 0},
};

enum QUB_WSEGL_DRAWABLETYPE { COMPOSITOR_BUFFER = 0, CLIENT_BUFFER = 1 };
enum QUB_WSEGL_PRESENTMODE { BLIT = 0 };

// FreeCompositorDrawable loops up to this constant and not to ulNumBuffers, which is still 0 while
// a window drawable is being built.
const unsigned long kNumBackBuffers = 2;

// Record behind a window drawable. It owns the pointer array and the back buffers, and
// FreeCompositorDrawable releases them together with the record.
struct QUB_WSEGL_COMPOSITOR_DRAWABLE {
    // Must stay the first member here and in QUB_WSEGL_CLIENTBUFFER_DRAWABLE, since KindOf reads
    // it through an untyped handle.
    QUB_WSEGL_DRAWABLETYPE eDrawableType;
    QUB_WSEGL_PRESENTMODE ePresentMode;
    // Set only after every back buffer has been allocated; it is the divisor in
    // NextCompositorBuffer, so it must not be 0 by the time of a swap.
    unsigned long ulNumBuffers;
    ZEL2DMEMINFO **ppsBuffers;
    // Index of the buffer being rendered into, from 0 to ulNumBuffers - 1.
    unsigned int uiCurrentBuffer;
    KOR_UINT32 ui32StrideInBytes;
    // Borrowed: the display record has to outlive the drawable, because presenting and parameter
    // queries go through it.
    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay;
};

// Record behind a pixmap drawable: a snapshot of the buffer's parameters taken at creation. Later
// changes to the buffer's geometry would not show up here.
struct QUB_WSEGL_CLIENTBUFFER_DRAWABLE {
    QUB_WSEGL_DRAWABLETYPE eDrawableType;
    QUB_BUFFER sBuffer;
    KOR_UINT32 ui32Width;
    KOR_UINT32 ui32Height;
    KOR_UINT32 ui32StrideInBytes;
    WSEGLPixelFormat ePixelFormat;
    // Borrowed from the buffer and not freed with the record, so the buffer must live at least as
    // long as the drawable is used.
    ZELSRV_CLIENT_MEM_INFO *psMemInfo;
};

// Reads the type field at the very start of the record, which works for both drawable structs
// because each begins with it. The handle must not be null.
QUB_WSEGL_DRAWABLETYPE KindOf(WSEGLDrawableHandle hDrawable)
{
    return *static_cast<const QUB_WSEGL_DRAWABLETYPE *>(hDrawable);
}

// Frees the back buffers and the record of a window drawable.
void FreeCompositorDrawable(QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable)
{
    // Still null when the allocation of the pointer array itself failed; then only the record is
    // left to free.
    if (psDrawable->ppsBuffers != nullptr) {
        for (unsigned long i = 0; i < kNumBackBuffers; i++) {
            // Entries are null from the first buffer that could not be allocated onwards, so a
            // half-built drawable can be passed in too.
            if (psDrawable->ppsBuffers[i] != nullptr)
                ZEL2DMemFree(hZEL2DContext, psDrawable->ppsBuffers[i]);
        }
        ZELSRVFreeUserModeMem(psDrawable->ppsBuffers);
    }
    ZELSRVFreeUserModeMem(psDrawable);
}

ZEL2DMEMINFO *GetCompositorRenderBuffer(QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable)
{
    return psDrawable->ppsBuffers[psDrawable->uiCurrentBuffer];
}

// Picks the buffer before the current one, wrapping at the start: with two buffers, current 0
// gives 2 - 1 = 1 and current 1 gives 0. After a swap this is the frame that was just presented.
ZEL2DMEMINFO *GetCompositorSourceBuffer(QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable)
{
    unsigned int uiSource = psDrawable->uiCurrentBuffer == 0
                                ? static_cast<unsigned int>(psDrawable->ulNumBuffers - 1)
                                : psDrawable->uiCurrentBuffer - 1;
    return psDrawable->ppsBuffers[uiSource];
}

// Steps round the ring: with two buffers the index goes 0, 1, 0, since (1 + 1) % 2 is 0.
void NextCompositorBuffer(QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable)
{
    psDrawable->uiCurrentBuffer =
        static_cast<unsigned int>((psDrawable->uiCurrentBuffer + 1) % psDrawable->ulNumBuffers);
}

// The compositor's half of the hand-over; the display thread copies the
// buffer while the compositor renders into the other one.
WSEGLError DoPresentBlit(QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable)
{
    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay = psDrawable->psDisplay;
    // The display thread holds this lock for as long as it copies, so a second present waits here
    // until the previous frame is done. Only then may pvSourceBuffer change.
    WSEGL_Lock(psDisplay);
    psDisplay->pvSourceBuffer = GetCompositorRenderBuffer(psDrawable)->pBase;
    // Meets the display thread at the top of its loop, which lets it go on with the new source
    // already stored.
    WSEGL_Barrier(psDisplay);
    // The display thread must get this lock before it can reach the second barrier; holding on to
    // it here would leave both threads waiting for each other.
    WSEGL_Unlock(psDisplay);
    // Returns only once the display thread owns the lock. Without this meeting, a quick next
    // present could take the lock first and wait at the barrier while the thread waits for the
    // lock.
    WSEGL_Barrier(psDisplay);
    return WSEGL_SUCCESS;
}

// Describes one back buffer. The size comes from the display record, as both back buffers are
// allocated to cover the whole display.
void FillBackBufferParams(WSEGLDrawableParams *psParams, const QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable,
                          const ZEL2DMEMINFO *psBuffer)
{
    psParams->ui32Width = psDrawable->psDisplay->uiWidth;
    psParams->ui32Height = psDrawable->psDisplay->uiHeight;
    psParams->ePixelFormat = WSEGL_PIXELFORMAT_ARGB8888;
    // The parameters want the stride in pixels, and ARGB8888 takes 4 bytes each: 7680 bytes >> 2
    // gives 1920 pixels.
    psParams->ui32Stride = psDrawable->ui32StrideInBytes >> 2;
    psParams->pvLinearAddress = psBuffer->pBase;
    psParams->ui32HWAddress = psBuffer->ui32DevAddr;
    psParams->hMemInfo = nullptr;
}

void FillClientBufferParams(WSEGLDrawableParams *psParams,
                            const QUB_WSEGL_CLIENTBUFFER_DRAWABLE *psDrawable)
{
    psParams->ui32Width = psDrawable->ui32Width;
    psParams->ui32Height = psDrawable->ui32Height;
    psParams->ePixelFormat = psDrawable->ePixelFormat;
    // The record keeps bytes, and how many bytes make a pixel depends on the buffer's format, so
    // no fixed shift will do here.
    psParams->ui32Stride = QUBWSEGLPixelStride(psDrawable->ui32StrideInBytes,
                                               static_cast<uint32_t>(psDrawable->ePixelFormat));
    psParams->pvLinearAddress = psDrawable->psMemInfo->pvLinAddr;
    psParams->ui32HWAddress = psDrawable->psMemInfo->sDevVAddr.uiAddr;
    psParams->hMemInfo = psDrawable->psMemInfo;
}

}  // namespace

// Builds the display in steps: ZEL2D revision and device, server connection, context, display
// size, framebuffer mapping and last the display thread. Any failure jumps to one clean-up path,
// and the output pointers are written only on success.
WSEGLError InitialiseCompositorDisplay(NativeDisplayType /*nativeDisplay*/,
                                       WSEGLDisplayHandle *phDisplay,
                                       const WSEGLCaps **psCapabilities, WSEGLConfig **psConfigs)
{
    static const char kFunc[] = "InitialiseCompositorDisplay";
    WSEGL_ASSERT(bInCompositor);

    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay = static_cast<QUB_WSEGL_COMPOSITOR_DISPLAY *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WSEGL_COMPOSITOR_DISPLAY)));
    if (psDisplay == nullptr)
        return WSEGL_OUT_OF_MEMORY;
    // Has to run before the first jump to Failed, because the clean-up there depends on the
    // "nothing open" values this stores.
    WSEGL_InitCompositorDisplayRecord(psDisplay);

    // The locals are declared up here because C++ does not let a goto jump forward over an
    // initialised declaration in the same scope.
    WSEGLError eError = WSEGL_CANNOT_INITIALISE;
    ZEL2DDEVICEINFO *psDeviceInfo = nullptr;
    ZELREMMsg sMsg;
    uint64_t ui64ByteStride = 0;
    uint64_t ui64Size = 0;
    long lRevMajor = 0;
    long lRevMinor = 0;
    int iDevices;

    if (ZEL2DGetAPIRev(&lRevMajor, &lRevMinor) != ZEL2D_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get ZEL2D API revision", kFunc);
        goto Failed;
    }
    // Demands exactly revision 3.6; a newer minor such as 3.7 is refused as well.
    if (lRevMajor != 3 || lRevMinor != 6) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: ZEL2D API revision mismatch", kFunc);
        goto Failed;
    }

    // With a null array the call yields the number of devices, which sizes the array for the
    // second call; that one returns a status instead.
    iDevices = ZEL2DEnumerateDevices(nullptr);
    if (iDevices <= 0) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to enumerate ZEL2D devices or none found", kFunc);
        goto Failed;
    }
    psDeviceInfo = static_cast<ZEL2DDEVICEINFO *>(
        ZELSRVAllocUserModeMem(static_cast<size_t>(iDevices) * sizeof(ZEL2DDEVICEINFO)));
    if (psDeviceInfo == nullptr) {
        eError = WSEGL_OUT_OF_MEMORY;
        goto Failed;
    }
    if (ZEL2DEnumerateDevices(psDeviceInfo) != ZEL2D_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to retrieve ZEL2D device info", kFunc);
        goto Failed;
    }

    if (!WSEGL_ConnectToServer(psDisplay)) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to connect remote server", kFunc);
        goto Failed;
    }

    if (ZEL2DCreateDeviceContext(psDeviceInfo[0].ulDevID, &hZEL2DContext, 0) != ZEL2D_OK) {
        // Resets the global so that the clean-up does not destroy a context that was never
        // created.
        hZEL2DContext = nullptr;
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Failed to create ZEL2D context for device with ID %lu",
                    kFunc, psDeviceInfo[0].ulDevID);
        goto Failed;
    }

    memset(&sMsg, 0, sizeof(sMsg));
    sMsg.connectDisplay.display = 0;
    if (!WSEGL_SendAndReceive(psDisplay, &sMsg, ZELREM_MSG_CONNECT_DISPLAY,
                              sizeof(ZELREMMsgConnectDisplay), ZELREM_MSG_DISPLAY_CONNECTED,
                              sizeof(ZELREMMsgDisplayConnected))) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: An error occured while setting up remote display.", kFunc);
        goto Failed;
    }
    // Later code relies on this format: the stride is turned into pixels with a fixed shift and
    // the configuration advertises ARGB8888.
    if (sMsg.displayConnected.format != ZELREM_PIXELFORMAT_ARGB8888 ||
        sMsg.displayConnected.depth != QUB_WSEGL_REMOTE_DEPTH) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Pixel format not supported.", kFunc);
        goto Failed;
    }
    // Depth counts bytes per pixel here. The products are taken in 64 bits so that the limit check
    // below can see them: 65536 x 16384 at 4 bytes is 4294967296, which would wrap to 0 in 32
    // bits.
    ui64ByteStride = static_cast<uint64_t>(sMsg.displayConnected.width) * sMsg.displayConnected.depth;
    ui64Size = ui64ByteStride * sMsg.displayConnected.height;
    // The low five bits are zero only for multiples of 32: 1920 is 60 x 32 and passes, while 1366
    // leaves 22 and is refused.
    if ((sMsg.displayConnected.width & 31u) != 0) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Display stride is not a multiple of 32 pixels\n", kFunc);
        goto Failed;
    }
    // A zero width or height ends up here too, as the product is then 0. The upper limit keeps the
    // size within the 32-bit uiSize.
    if (ui64Size == 0 || ui64Size > UINT32_MAX) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Display size %ux%u not supported.", kFunc,
                    sMsg.displayConnected.width, sMsg.displayConnected.height);
        goto Failed;
    }
    // Must be stored before the mapping, since WSEGL_MapFramebuffer compares the server's mapping
    // info with this width and height.
    psDisplay->uiWidth = sMsg.displayConnected.width;
    psDisplay->uiHeight = sMsg.displayConnected.height;
    psDisplay->uiByteStride = static_cast<unsigned int>(ui64ByteStride);
    psDisplay->uiSize = static_cast<unsigned int>(ui64Size);

    if (WSEGL_MapFramebuffer(psDisplay, &sMsg) == nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to map remote framebuffer", kFunc);
        goto Failed;
    }

    // Comes after the last step that can fail. From here on the display thread may use the socket
    // and the framebuffer, so the clean-up path below never has to stop it.
    WSEGL_StartDisplayThread(psDisplay);

    asCompositorConfigs[0].ePixelFormat = WSEGL_PIXELFORMAT_ARGB8888;
    // Cleared first because the table is static and could still hold a 1 from an earlier
    // initialisation.
    asCompositorCaps[0].ui32CapsValue = 0;
    if (getenv("QUB_USE_HW_SYNC") != nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_MESSAGE, "%s: HW sync is in use", kFunc);
        asCompositorCaps[0].ui32CapsValue = 1;
    }

    *phDisplay = psDisplay;
    *psCapabilities = asCompositorCaps;
    *psConfigs = asCompositorConfigs;
    ZELSRVFreeUserModeMem(psDeviceInfo);
    return WSEGL_SUCCESS;

Failed:
    // Reached from any stage. Unmapping and disconnecting check the record's markers, so they do
    // nothing for steps that were not taken.
    WSEGL_UnmapFramebuffer(psDisplay);
    if (hZEL2DContext != nullptr) {
        ZEL2DDestroyDeviceContext(hZEL2DContext);
        hZEL2DContext = nullptr;
    }
    WSEGL_DisconnectFromServer(psDisplay);
    ZELSRVFreeUserModeMem(psDeviceInfo);
    ZELSRVFreeUserModeMem(psDisplay);
    return eError;
}

// Takes the display down in reverse of its use: thread, context, mapping, connection, record.
// Window drawables should be deleted beforehand, as freeing their buffers needs the context that
// is destroyed here.
WSEGLError CloseCompositorDisplay(WSEGLDisplayHandle hDisplay)
{
    WSEGL_ASSERT(bInCompositor);
    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay = static_cast<QUB_WSEGL_COMPOSITOR_DISPLAY *>(hDisplay);
    // The display thread may still copy from a back buffer of the context.
    WSEGL_DestroyDisplayThread(psDisplay);
    if (hZEL2DContext != nullptr) {
        ZEL2DDestroyDeviceContext(hZEL2DContext);
        hZEL2DContext = nullptr;
    }
    WSEGL_UnmapFramebuffer(psDisplay);
    WSEGL_DisconnectFromServer(psDisplay);
    ZELSRVFreeUserModeMem(psDisplay);
    return WSEGL_SUCCESS;
}

// Creates the drawable with two back buffers, each of the display's full size. The native window
// is ignored, since the drawable always covers the whole remote display.
WSEGLError CreateCompositorWindowDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig * /*psConfig*/,
                                          WSEGLDrawableHandle *phDrawable,
                                          NativeWindowType /*hNativeWindow*/,
                                          WSEGLRotationAngle *peRotationAngle)
{
    static const char kFunc[] = "CreateCompositorWindowDrawable";
    WSEGL_ASSERT(bInCompositor);
    QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay = static_cast<QUB_WSEGL_COMPOSITOR_DISPLAY *>(hDisplay);

    QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_COMPOSITOR_DRAWABLE *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WSEGL_COMPOSITOR_DRAWABLE)));
    if (psDrawable == nullptr)
        return WSEGL_OUT_OF_MEMORY;
    // Zeroes ppsBuffers and ulNumBuffers, so that FreeCompositorDrawable can be used from the
    // first failure on.
    memset(psDrawable, 0, sizeof(*psDrawable));
    psDrawable->eDrawableType = COMPOSITOR_BUFFER;
    psDrawable->psDisplay = psDisplay;
    psDrawable->uiCurrentBuffer = 0;

    WSEGL_DEBUG(WSEGL_DBG_MESSAGE, "%s: ePresentMode=blit", kFunc);
    psDrawable->ePresentMode = BLIT;

    psDrawable->ppsBuffers =
        static_cast<ZEL2DMEMINFO **>(ZELSRVAllocUserModeMem(kNumBackBuffers * sizeof(ZEL2DMEMINFO *)));
    if (psDrawable->ppsBuffers == nullptr) {
        FreeCompositorDrawable(psDrawable);
        return WSEGL_OUT_OF_MEMORY;
    }
    // Cleared before the first allocation so that, if buffer 1 fails, the clean-up frees buffer 0
    // and skips the empty entry.
    for (unsigned long i = 0; i < kNumBackBuffers; i++)
        psDrawable->ppsBuffers[i] = nullptr;

    for (unsigned int i = 0; i < kNumBackBuffers; i++) {
        ZEL2DMEMINFO *psBuffer = nullptr;
        if (ZEL2DMemAlloc(hZEL2DContext, psDisplay->uiSize, 1, 0, &psBuffer) != ZEL2D_OK ||
            psBuffer == nullptr) {
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Failed to allocate back buffer %u", kFunc, i);
            FreeCompositorDrawable(psDrawable);
            return WSEGL_OUT_OF_MEMORY;
        }
        psDrawable->ppsBuffers[i] = psBuffer;
        WSEGL_DEBUG(WSEGL_DBG_MESSAGE, "%s: Allocated back buffer %u", kFunc, i);
    }
    psDrawable->ulNumBuffers = kNumBackBuffers;

    // Gives the context the stride and size of the back buffers. It is the last step that can
    // fail, so the caller's handle and rotation are written only afterwards.
    if (ZEL2DSetPresentBltProperties(hZEL2DContext, 3, static_cast<long>(psDisplay->uiByteStride),
                                     psDisplay->uiWidth, psDisplay->uiHeight, 0, 0, 0, nullptr,
                                     0) != ZEL2D_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Failed to set present blit properties", kFunc);
        FreeCompositorDrawable(psDrawable);
        return WSEGL_BAD_MATCH;
    }

    psDrawable->ui32StrideInBytes = psDisplay->uiByteStride;
    *phDrawable = psDrawable;
    *peRotationAngle = WSEGL_ROTATE_0;
    return WSEGL_SUCCESS;
}

// Wraps an existing server buffer without allocating pixel memory. The checks run before the
// record is allocated, so a refusal has nothing to undo.
WSEGLError CreateCompositorPixmapDrawable(WSEGLDisplayHandle /*hDisplay*/, WSEGLConfig *psConfig,
                                          WSEGLDrawableHandle *phDrawable,
                                          NativePixmapType hNativePixmap,
                                          WSEGLRotationAngle *peRotationAngle)
{
    static const char kFunc[] = "CreateCompositorPixmapDrawable";
    WSEGL_ASSERT(bInCompositor);
    // Pixmap drawables are accepted only without a configuration; the pixel format is taken from
    // the buffer itself.
    if (psConfig != nullptr)
        return WSEGL_BAD_MATCH;
    // The native pixmap is the compositor's per-buffer record, which begins
    // with the server's buffer handle.
    if (hNativePixmap == nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: No buffer record", kFunc);
        return WSEGL_BAD_NATIVE_PIXMAP;
    }
    QUB_BUFFER sBuffer = *static_cast<const QUB_BUFFER *>(hNativePixmap);
    if (sBuffer == nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: No buffer handle", kFunc);
        return WSEGL_BAD_NATIVE_PIXMAP;
    }
    unsigned int uiWidth = 0;
    unsigned int uiHeight = 0;
    KOR_UINT32 ui32Stride = 0;
    QUB_PIXELFORMAT ePixelFormat = static_cast<QUB_PIXELFORMAT>(0);
    ZELSRV_CLIENT_MEM_INFO *psMemInfo = nullptr;
    QUBBufferGetParameters(sBuffer, &uiWidth, &uiHeight, &ui32Stride, &ePixelFormat, &psMemInfo);
    uint32_t ui32Format = QUBWSEGLFormatOf(ePixelFormat);
    // Both are needed later: the format for the pixel stride, and the memory info for the
    // addresses, which FillClientBufferParams reads without a null check.
    if (ui32Format == QUB_WSEGL_NO_FORMAT || psMemInfo == nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Buffer of pixel format %u cannot be used", kFunc,
                    static_cast<unsigned int>(ePixelFormat));
        return WSEGL_BAD_NATIVE_PIXMAP;
    }

    QUB_WSEGL_CLIENTBUFFER_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_CLIENTBUFFER_DRAWABLE *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WSEGL_CLIENTBUFFER_DRAWABLE)));
    if (psDrawable == nullptr)
        return WSEGL_OUT_OF_MEMORY;
    // The record is not zeroed after allocation, so every field has to be assigned here; a newly
    // added field needs its own line.
    psDrawable->eDrawableType = CLIENT_BUFFER;
    psDrawable->sBuffer = sBuffer;
    psDrawable->ui32Width = uiWidth;
    psDrawable->ui32Height = uiHeight;
    psDrawable->ui32StrideInBytes = ui32Stride;
    psDrawable->ePixelFormat = static_cast<WSEGLPixelFormat>(ui32Format);
    psDrawable->psMemInfo = psMemInfo;
    *phDrawable = psDrawable;
    *peRotationAngle = WSEGL_ROTATE_0;
    return WSEGL_SUCCESS;
}

// Accepts a null handle as already deleted. The type must be read before anything is freed,
// because it lives in the record.
WSEGLError DeleteCompositorDrawable(WSEGLDrawableHandle hDrawable)
{
    WSEGL_ASSERT(bInCompositor);
    if (hDrawable == nullptr)
        return WSEGL_SUCCESS;
    // A window drawable owns its back buffers and needs the full release; for a pixmap drawable
    // only the record goes and the server's buffer stays untouched.
    if (KindOf(hDrawable) == COMPOSITOR_BUFFER)
        FreeCompositorDrawable(static_cast<QUB_WSEGL_COMPOSITOR_DRAWABLE *>(hDrawable));
    else
        ZELSRVFreeUserModeMem(hDrawable);
    return WSEGL_SUCCESS;
}

WSEGLError SwapCompositorDrawable(WSEGLDrawableHandle hDrawable)
{
    WSEGL_ASSERT(bInCompositor);
    // A pixmap drawable has a single buffer and nothing to present, so swapping it succeeds
    // without effect.
    if (KindOf(hDrawable) != COMPOSITOR_BUFFER)
        return WSEGL_SUCCESS;
    QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_COMPOSITOR_DRAWABLE *>(hDrawable);
    WSEGLError eError = WSEGL_SUCCESS;
    if (psDrawable->ePresentMode == BLIT)
        eError = DoPresentBlit(psDrawable);
    // Must follow the present, which takes the buffer at the current index. After buffer 0 is
    // handed over, rendering moves to buffer 1 and buffer 0 becomes the source.
    NextCompositorBuffer(psDrawable);
    return eError;
}

// Reports where to render and where to read the previous contents. The answer for a window
// drawable changes with each swap, so it has to be asked for again afterwards.
WSEGLError GetCompositorDrawableParameters(WSEGLDrawableHandle hDrawable,
                                           WSEGLDrawableParams *psSourceParams,
                                           WSEGLDrawableParams *psRenderParams)
{
    WSEGL_ASSERT(bInCompositor);
    if (KindOf(hDrawable) == CLIENT_BUFFER) {
        const QUB_WSEGL_CLIENTBUFFER_DRAWABLE *psDrawable =
            static_cast<const QUB_WSEGL_CLIENTBUFFER_DRAWABLE *>(hDrawable);
        // A pixmap drawable has just one buffer, so it is both the render target and the source.
        FillClientBufferParams(psRenderParams, psDrawable);
        FillClientBufferParams(psSourceParams, psDrawable);
        psRenderParams->ulFlags = 4;
        return WSEGL_SUCCESS;
    }
    QUB_WSEGL_COMPOSITOR_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_COMPOSITOR_DRAWABLE *>(hDrawable);
    FillBackBufferParams(psRenderParams, psDrawable, GetCompositorRenderBuffer(psDrawable));
    FillBackBufferParams(psSourceParams, psDrawable, GetCompositorSourceBuffer(psDrawable));
    psRenderParams->ulFlags = 0;
    return WSEGL_SUCCESS;
}
