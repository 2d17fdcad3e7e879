/* Module-wide state, mapping tables and the mode operations of the
 * window-system module. */
#ifndef QUB_WS_H
#define QUB_WS_H

#include "kor_types.h"
#include "qub_types.h"
#include "wsegl.h"
#include "zel2d.h"
#include "zelsrv.h"

/* The display value that makes WSEGL_InitialiseDisplay choose compositor mode; client mode uses 0. */
#define QUB_WSEGL_COMPOSITOR_NATIVE_DISPLAY 0xffff

/* Records the file and line of the call. A format string must follow the level, since an empty
   argument list would leave a trailing comma. */
#define WSEGL_DEBUG(level, ...) ZELSRVDebugPrintf((level), __FILE__, __LINE__, __VA_ARGS__)
/* The do/while form makes the macro a single statement, so it can stand before an else. No NDEBUG
   test surrounds it, so the expression is evaluated in every build. */
#define WSEGL_ASSERT(expr) \
    do { \
        if (!(expr)) \
            ZELSRVDebugAssertFail(__FILE__, __LINE__); \
    } while (0)

/* Debug levels. */
#define WSEGL_DBG_ERROR 2u
#define WSEGL_DBG_WARNING 4u
#define WSEGL_DBG_MESSAGE 8u

/* Lies outside the 0 to 9 range of the shift table, so it can never be used as a valid index
   there. */
#define QUB_WSEGL_NO_FORMAT 255u

/* WSEGL_InitialiseDisplay writes this before it calls either mode's initialisation, and each
   client function asserts that it is false. */
extern KOR_BOOL bInCompositor;
extern ZEL2DCONTEXT hZEL2DContext;

/* The three tables are bare arrays. Go through QUBWSEGLFormatOf and QUBWSEGLPixelStride for values
   that have not been range-checked. */
extern const uint32_t PixelFormatQUBToWSEGL[11];
extern const unsigned int WSEGLPixelFormatBytesPerPixelShift[10];
extern const WSEGLRotationAngle RotationAngleQUBToWSEGL[4];

/* The WSEGL format of a window-system format 1..10, or QUB_WSEGL_NO_FORMAT. */
uint32_t QUBWSEGLFormatOf(QUB_PIXELFORMAT ePixelFormat);
/* Byte stride to pixel stride for a WSEGL format 0..9 (0 when unknown). */
uint32_t QUBWSEGLPixelStride(uint32_t ui32StrideInBytes, uint32_t ui32WSEGLFormat);

/* Reads through psConfig at once, so the caller must rule out null first. */
KOR_BOOL ConfigMatchesPixelFormat(const WSEGLConfig *psConfig, QUB_PIXELFORMAT ePixelFormat);

/* Client mode (windows and pixmaps of this process's connection). */
WSEGLError InitialiseClientDisplay(NativeDisplayType nativeDisplay, WSEGLDisplayHandle *phDisplay,
                                   const WSEGLCaps **psCapabilities, WSEGLConfig **psConfigs);
/* Leaves the services connection in place for the next initialisation. */
WSEGLError CloseClientDisplay(WSEGLDisplayHandle hDisplay);
/* Needs a configuration whose format matches the window, else the result is WSEGL_BAD_MATCH. No
   buffer is mapped yet. */
WSEGLError CreateClientWindowDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativeWindowType hNativeWindow,
                                      WSEGLRotationAngle *peRotationAngle);
/* The reverse of the window case: psConfig must be null. */
WSEGLError CreateClientPixmapDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativePixmapType hNativePixmap,
                                      WSEGLRotationAngle *peRotationAngle);
WSEGLError DeleteClientDrawable(WSEGLDrawableHandle hDrawable);
/* Fails with WSEGL_BAD_DRAWABLE until a parameter query has mapped the buffers. */
WSEGLError SwapClientDrawable(WSEGLDrawableHandle hDrawable);
/* Maps the buffers on the first query. WSEGL_BAD_DRAWABLE is also the answer once the window's
   size, format or rotation has changed. */
WSEGLError GetClientDrawableParameters(WSEGLDrawableHandle hDrawable,
                                       WSEGLDrawableParams *psSourceParams,
                                       WSEGLDrawableParams *psRenderParams);

/* Compositor mode (the remote framebuffer and the server's buffers). */
WSEGLError InitialiseCompositorDisplay(NativeDisplayType nativeDisplay,
                                       WSEGLDisplayHandle *phDisplay,
                                       const WSEGLCaps **psCapabilities,
                                       WSEGLConfig **psConfigs);
WSEGLError CloseCompositorDisplay(WSEGLDisplayHandle hDisplay);
WSEGLError CreateCompositorWindowDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                          WSEGLDrawableHandle *phDrawable,
                                          NativeWindowType hNativeWindow,
                                          WSEGLRotationAngle *peRotationAngle);
WSEGLError CreateCompositorPixmapDrawable(WSEGLDisplayHandle hDisplay, WSEGLConfig *psConfig,
                                          WSEGLDrawableHandle *phDrawable,
                                          NativePixmapType hNativePixmap,
                                          WSEGLRotationAngle *peRotationAngle);
WSEGLError DeleteCompositorDrawable(WSEGLDrawableHandle hDrawable);
WSEGLError SwapCompositorDrawable(WSEGLDrawableHandle hDrawable);
/* Both structures arrive already zeroed from WSEGL_GetDrawableParameters. */
WSEGLError GetCompositorDrawableParameters(WSEGLDrawableHandle hDrawable,
                                           WSEGLDrawableParams *psSourceParams,
                                           WSEGLDrawableParams *psRenderParams);

#endif
