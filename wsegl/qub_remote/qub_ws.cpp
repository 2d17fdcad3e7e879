// The module table, the display modes and the operations that do nothing.

#include "qub_ws.h"

#include <cstring>

// The mode belongs to the process, not to a display: the latest WSEGL_InitialiseDisplay decides
// where the close, create, delete, swap and parameter calls go.
KOR_BOOL bInCompositor = KOR_FALSE;
ZEL2DCONTEXT hZEL2DContext = nullptr;

// Indexed by the numeric QUB_PIXELFORMAT value. Formats start at 1, so entry 0 only fills the gap;
// QUBWSEGLFormatOf does the range check.
const uint32_t PixelFormatQUBToWSEGL[11] = {
    QUB_WSEGL_NO_FORMAT,       WSEGL_PIXELFORMAT_ARGB8888, WSEGL_PIXELFORMAT_RGB565,
    WSEGL_PIXELFORMAT_ABGR8888, WSEGL_PIXELFORMAT_ARGB1555, WSEGL_PIXELFORMAT_ARGB4444,
    WSEGL_PIXELFORMAT_XRGB8888, WSEGL_PIXELFORMAT_XBGR8888, WSEGL_PIXELFORMAT_YUYV,
    WSEGL_PIXELFORMAT_NV12,     WSEGL_PIXELFORMAT_YV12,
};

// Indexed by WSEGL format 0 to 9. Each entry is a right shift that turns a byte stride into
// pixels: 2 divides by four, 1 by two, and 0 leaves the stride as it is.
const unsigned int WSEGLPixelFormatBytesPerPixelShift[10] = {1, 1, 2, 1, 2, 2, 0, 1, 0, 2};

// Indexed by QUB_ROTATION. The quarter turns trade places, index 1 giving 270 degrees and index 3
// giving 90, while 0 and 2 keep their angle. There is no range check here, so the index must
// already be known to be 0 to 3.
const WSEGLRotationAngle RotationAngleQUBToWSEGL[4] = {WSEGL_ROTATE_0, WSEGL_ROTATE_270,
                                                       WSEGL_ROTATE_180, WSEGL_ROTATE_90};

uint32_t QUBWSEGLFormatOf(QUB_PIXELFORMAT ePixelFormat)
{
    // The unsigned cast turns a negative value into a large one, so the upper bound below rejects
    // it too.
    unsigned int uiFormat = static_cast<unsigned int>(ePixelFormat);
    if (uiFormat < 1 || uiFormat > 10)
        return QUB_WSEGL_NO_FORMAT;
    return PixelFormatQUBToWSEGL[uiFormat];
}

uint32_t QUBWSEGLPixelStride(uint32_t ui32StrideInBytes, uint32_t ui32WSEGLFormat)
{
    // QUB_WSEGL_NO_FORMAT is 255 and ends up here as well, so a failed format lookup can be passed
    // straight in and gives a stride of 0.
    if (ui32WSEGLFormat >= 10)
        return 0;
    // With a shift of 2, a stride of 2560 bytes becomes 640 pixels. A remainder is dropped.
    return ui32StrideInBytes >> WSEGLPixelFormatBytesPerPixelShift[ui32WSEGLFormat];
}

KOR_BOOL ConfigMatchesPixelFormat(const WSEGLConfig *psConfig, QUB_PIXELFORMAT ePixelFormat)
{
    // A nonzero visual ID is compared directly with the window-system format number and the WSEGL
    // format is then ignored. With a visual ID of 0 the switch below pairs the two format
    // enumerations instead.
    if (psConfig->ulNativeVisualID != 0)
        return psConfig->ulNativeVisualID == static_cast<uint32_t>(ePixelFormat);
    switch (psConfig->ePixelFormat) {
    case WSEGL_PIXELFORMAT_RGB565:
        return ePixelFormat == QUB_PIXEL_FORMAT_RGB_565;
    case WSEGL_PIXELFORMAT_ARGB4444:
        return ePixelFormat == QUB_PIXEL_FORMAT_ARGB_4444;
    case WSEGL_PIXELFORMAT_ARGB8888:
        return ePixelFormat == QUB_PIXEL_FORMAT_ARGB_8888;
    case WSEGL_PIXELFORMAT_ARGB1555:
        return ePixelFormat == QUB_PIXEL_FORMAT_ARGB_1555;
    case WSEGL_PIXELFORMAT_ABGR8888:
        return ePixelFormat == QUB_PIXEL_FORMAT_ABGR_8888;
    case WSEGL_PIXELFORMAT_XBGR8888:
        return ePixelFormat == QUB_PIXEL_FORMAT_XBGR_8888;
    case WSEGL_PIXELFORMAT_XRGB8888:
        return ePixelFormat == QUB_PIXEL_FORMAT_XRGB_8888;
    // The YUV formats have no case, so a configuration can match such a window only through its
    // visual ID.
    default:
        return KOR_FALSE;
    }
}

namespace {

WSEGLError WSEGL_IsDisplayValid(NativeDisplayType nativeDisplay)
{
    // 0 asks for client mode and the marker value for compositor mode; no other display is
    // accepted.
    if (nativeDisplay == 0 || nativeDisplay == QUB_WSEGL_COMPOSITOR_NATIVE_DISPLAY)
        return WSEGL_SUCCESS;
    return WSEGL_BAD_NATIVE_DISPLAY;
}

WSEGLError WSEGL_InitialiseDisplay(NativeDisplayType nativeDisplay, WSEGLDisplayHandle *phDisplay,
                                   const WSEGLCaps **psCapabilities, WSEGLConfig **psConfigs)
{
    // The mode must be set before the calls below, because the client functions assert that it is
    // off. It stays set even when the initialisation then fails.
    bInCompositor = nativeDisplay == QUB_WSEGL_COMPOSITOR_NATIVE_DISPLAY;
    // The compositor side is given 0 instead of the marker, which has served its purpose once the
    // mode is chosen. Any other value goes to the client side, which refuses everything but 0.
    if (bInCompositor)
        return InitialiseCompositorDisplay(0, phDisplay, psCapabilities, psConfigs);
    return InitialiseClientDisplay(nativeDisplay, phDisplay, psCapabilities, psConfigs);
}

WSEGLError WSEGL_CloseDisplay(WSEGLDisplayHandle hDisplay)
{
    // The handle itself does not tell which mode made it, so the choice rests on the flag from the
    // last initialisation.
    if (bInCompositor)
        return CloseCompositorDisplay(hDisplay);
    return CloseClientDisplay(hDisplay);
}

WSEGLError WSEGL_CreateWindowDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativeWindowType hNativeWindow,
                                      WSEGLRotationAngle *peRotationAngle)
{
    if (bInCompositor)
        return CreateCompositorWindowDrawable(hDisplay, psConfig, phDrawable, hNativeWindow,
                                              peRotationAngle);
    return CreateClientWindowDrawable(hDisplay, psConfig, phDrawable, hNativeWindow,
                                      peRotationAngle);
}

WSEGLError WSEGL_CreatePixmapDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativePixmapType hNativePixmap,
                                      WSEGLRotationAngle *peRotationAngle)
{
    if (bInCompositor)
        return CreateCompositorPixmapDrawable(hDisplay, psConfig, phDrawable, hNativePixmap,
                                              peRotationAngle);
    return CreateClientPixmapDrawable(hDisplay, psConfig, phDrawable, hNativePixmap,
                                      peRotationAngle);
}

WSEGLError WSEGL_DeleteDrawable(WSEGLDrawableHandle hDrawable)
{
    if (bInCompositor)
        return DeleteCompositorDrawable(hDrawable);
    return DeleteClientDrawable(hDrawable);
}

WSEGLError WSEGL_SwapDrawable(WSEGLDrawableHandle hDrawable, uint32_t /*ui32Data*/)
{
    if (bInCompositor)
        return SwapCompositorDrawable(hDrawable);
    return SwapClientDrawable(hDrawable);
}

WSEGLError WSEGL_SwapControlInterval(WSEGLDrawableHandle /*hDrawable*/, uint32_t /*ui32Interval*/)
{
    // Every interval is accepted and none has an effect; the swap path never looks at one.
    return WSEGL_SUCCESS;
}

WSEGLError WSEGL_WaitNative(WSEGLDrawableHandle /*hDrawable*/, uint32_t ui32Engine)
{
    // Engine 0 is the only one known, and there is nothing to wait for: the call returns at once.
    return ui32Engine == 0 ? WSEGL_SUCCESS : WSEGL_BAD_NATIVE_ENGINE;
}

WSEGLError WSEGL_CopyFromDrawable(WSEGLDrawableHandle /*hDrawable*/,
                                  NativePixmapType /*hNativePixmap*/)
{
    // Copying into a native pixmap is not offered in either mode, so the answer is the same
    // whatever the arguments are.
    return WSEGL_BAD_NATIVE_PIXMAP;
}

WSEGLError WSEGL_CopyFromPBuffer(void * /*pvAddress*/, uint32_t /*ui32Width*/,
                                 uint32_t /*ui32Height*/, uint32_t /*ui32Stride*/,
                                 WSEGLPixelFormat /*ePixelFormat*/,
                                 NativePixmapType /*hNativePixmap*/)
{
    return WSEGL_BAD_NATIVE_PIXMAP;
}

WSEGLError WSEGL_GetDrawableParameters(WSEGLDrawableHandle hDrawable,
                                       WSEGLDrawableParams *psSourceParams,
                                       WSEGLDrawableParams *psRenderParams,
                                       uint32_t /*ui32PlaneOffset*/)
{
    // Both structures are cleared before the mode code runs, so fields it does not write reach the
    // caller as 0. When the query fails early, the caller sees zeros and not stale values.
    memset(psRenderParams, 0, sizeof(*psRenderParams));
    memset(psSourceParams, 0, sizeof(*psSourceParams));
    if (bInCompositor)
        return GetCompositorDrawableParameters(hDrawable, psSourceParams, psRenderParams);
    return GetClientDrawableParameters(hDrawable, psSourceParams, psRenderParams);
}

WSEGLError WSEGL_ConnectDrawable(WSEGLDrawableHandle /*hDrawable*/)
{
    return WSEGL_SUCCESS;
}

WSEGLError WSEGL_DisconnectDrawable(WSEGLDrawableHandle /*hDrawable*/)
{
    return WSEGL_SUCCESS;
}

WSEGLError WSEGL_FlagStartFrame(void)
{
    return WSEGL_SUCCESS;
}

// The initialiser is positional, so the entries must keep the member order of WSEGL_FunctionTable.
// The functions have internal linkage and can be reached from outside only through this table.
const WSEGL_FunctionTable sFunctionTable = {
    WSEGL_VERSION,
    WSEGL_IsDisplayValid,
    WSEGL_InitialiseDisplay,
    WSEGL_CloseDisplay,
    WSEGL_CreateWindowDrawable,
    WSEGL_CreatePixmapDrawable,
    WSEGL_DeleteDrawable,
    WSEGL_SwapDrawable,
    WSEGL_SwapControlInterval,
    WSEGL_WaitNative,
    WSEGL_CopyFromDrawable,
    WSEGL_CopyFromPBuffer,
    WSEGL_GetDrawableParameters,
    WSEGL_ConnectDrawable,
    WSEGL_DisconnectDrawable,
    WSEGL_FlagStartFrame,
};

}  // namespace

// C linkage keeps the symbol name unmangled for a lookup by name, and default visibility exports
// it even if the module is built with hidden symbols. The table has static storage, so the caller
// must not free it.
extern "C" __attribute__((visibility("default"))) const WSEGL_FunctionTable *
WSEGL_GetFunctionTablePointer(void)
{
    return &sFunctionTable;
}
