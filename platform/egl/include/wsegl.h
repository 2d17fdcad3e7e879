/* Interface between the EGL library and a window-system module.
 * The EGL library loads the module, calls WSEGL_GetFunctionTablePointer
 * and from then on only the operations of the returned table. */
#ifndef WSEGL_H
#define WSEGL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WSEGL_VERSION 4

/* These names also exist in the EGL headers, with types that may differ. Code needing both
   includes egl_beside_wsegl.h, which renames the EGL ones. */
typedef int NativeDisplayType;
typedef void *NativeWindowType;
typedef void *NativePixmapType;

/* Opaque to the EGL library: the module hands them out through the phDisplay and phDrawable
   arguments and gets them back in later calls. */
typedef void *WSEGLDisplayHandle;
typedef void *WSEGLDrawableHandle;

typedef enum WSEGLError_TAG {
  WSEGL_SUCCESS = 0,
  WSEGL_CANNOT_INITIALISE = 1,
  WSEGL_BAD_NATIVE_DISPLAY = 2,
  WSEGL_BAD_NATIVE_WINDOW = 3,
  WSEGL_BAD_NATIVE_PIXMAP = 4,
  WSEGL_BAD_NATIVE_ENGINE = 5,
  WSEGL_BAD_DRAWABLE = 6,
  WSEGL_BAD_MATCH = 7,
  /* Shares the value 7 with WSEGL_BAD_MATCH, so the two cannot be told apart and cannot both be
     cases of one switch. */
  WSEGL_BAD_CONFIG = 7,
  WSEGL_OUT_OF_MEMORY = 8,
  WSEGL_RETRY = 9,
  /* The large value makes the enum need 32 bits, so that a compiler choosing small enum types
     still gives it the same size on both sides of the interface. The other FORCE_32BIT entries do
     the same. */
  WSEGL_ERROR_FORCE_32BIT = 0x7fffffff
} WSEGLError;

typedef enum WSEGLCapsType_TAG {
  WSEGL_NO_CAPS = 0,
  WSEGL_CAP_MIN_SWAP_INTERVAL = 1,
  WSEGL_CAP_MAX_SWAP_INTERVAL = 2,
  WSEGL_CAP_WINDOWS_USE_HW_SYNC = 3,
  WSEGL_CAP_PIXMAPS_USE_HW_SYNC = 4,
  WSEGL_CAP_UNLOCKED = 5,
  WSEGL_CAPS_FORCE_32BIT = 0x7fffffff
} WSEGLCapsType;

/* A capability list is an array of these ended by an entry of type WSEGL_NO_CAPS. BuildConfigs
   takes 1 for a swap interval limit the list does not give. */
typedef struct WSEGLCaps_TAG {
  WSEGLCapsType eCapsType;
  uint32_t ui32CapsValue;
} WSEGLCaps;

typedef enum WSEGLPixelFormat_TAG {
  WSEGL_PIXELFORMAT_RGB565 = 0,
  WSEGL_PIXELFORMAT_ARGB4444 = 1,
  WSEGL_PIXELFORMAT_ARGB8888 = 2,
  WSEGL_PIXELFORMAT_ARGB1555 = 3,
  WSEGL_PIXELFORMAT_ABGR8888 = 4,
  WSEGL_PIXELFORMAT_XBGR8888 = 5,
  WSEGL_PIXELFORMAT_NV12 = 6,
  WSEGL_PIXELFORMAT_YUYV = 7,
  WSEGL_PIXELFORMAT_YV12 = 8,
  WSEGL_PIXELFORMAT_XRGB8888 = 9,
  WSEGL_PIXELFORMAT_UYVY = 10,
  WSEGL_PIXELFORMAT_NV12_4KALIGN = 11,
  WSEGL_PIXELFORMAT_NV21_4KALIGN = 12,
  WSEGL_PIXELFORMAT_R8 = 13,
  WSEGL_PIXELFORMAT_R8G8 = 14,
  WSEGL_PIXELFORMAT_NV21 = 15,
  /* Second names for values 0 to 3. WSEGL_PIXELFORMAT_8888 therefore means ARGB8888, not ABGR8888. */
  WSEGL_PIXELFORMAT_565 = 0,
  WSEGL_PIXELFORMAT_4444 = 1,
  WSEGL_PIXELFORMAT_8888 = 2,
  WSEGL_PIXELFORMAT_1555 = 3,
  WSEGL_PIXELFORMAT_FORCE_32BIT = 0x7fffffff
} WSEGLPixelFormat;

typedef enum WSEGLTransparentType_TAG {
  WSEGL_OPAQUE = 0,
  WSEGL_COLOR_KEY = 1,
  WSEGL_TRANSPARENT_FORCE_32BIT = 0x7fffffff
} WSEGLTransparentType;

/* A configuration list ends with an all-zero entry. */
typedef struct WSEGLConfig_TAG {
  /* BuildConfigs tests bit 0 and offers the configuration for windows when it is set. */
  uint32_t ui32DrawableType;
  /* RGB565 has the value 0, so an RGB565 entry needs some other non-zero field, or it reads as the
     end of the list. */
  WSEGLPixelFormat ePixelFormat;
  uint32_t ulNativeRenderable;
  uint32_t ulFrameBufferLevel;
  uint32_t ulNativeVisualID;
  uint32_t ulNativeVisualType;
  WSEGLTransparentType eTransparentType;
  /* Packed with red in bits 16 to 23, green in bits 8 to 15 and blue in bits 0 to 7, as
     ConfigAttrib takes it apart. */
  uint32_t ulTransparentColor;
  uint32_t ulFramebufferTarget;
} WSEGLConfig;

/* The values count quarter turns, not degrees. */
typedef enum WSEGLRotationAngle_TAG {
  WSEGL_ROTATE_0 = 0,
  WSEGL_ROTATE_90 = 1,
  WSEGL_ROTATE_180 = 2,
  WSEGL_ROTATE_270 = 3,
  WSEGL_ROTATE_FORCE_32BIT = 0x7fffffff
} WSEGLRotationAngle;

#define WSEGL_MAX_SYNC_HANDLES 32

typedef struct WSEGLDrawableParams_TAG {
  uint32_t ui32Width;
  uint32_t ui32Height;
  /* The byte distance between rows is this times the pixel size: a stride of 1024 with 4-byte
     pixels is 4096 bytes. */
  uint32_t ui32Stride; /* in pixels */
  WSEGLPixelFormat ePixelFormat;
  void *pvLinearAddress;
  uint32_t ui32HWAddress;
  uint32_t bWaitForRender;
  uint32_t ulFlags;
  WSEGLRotationAngle eRotationAngle;
  void *hMemInfo;
  /* The array lies inside the struct, so changing WSEGL_MAX_SYNC_HANDLES changes the layout, and
     library and module must be built with the same value. */
  void *ahSyncInfo[WSEGL_MAX_SYNC_HANDLES];
} WSEGLDrawableParams;

/* Entries are found by their position, so reordering or inserting one breaks a module built with
   the old layout. The version comes first and can be read without relying on the rest. */
typedef struct WSEGL_FunctionTable_TAG {
  uint32_t ui32WSEGLVersion;
  WSEGLError (*pfnWSEGL_IsDisplayValid)(NativeDisplayType hNativeDisplay);
  /* Both lists come back as pointers to the module's arrays. BuildConfigs keeps pointers into the
     configuration list, so that array must stay in place while the display's configurations are in
     use. */
  WSEGLError (*pfnWSEGL_InitialiseDisplay)(NativeDisplayType hNativeDisplay,
                                           WSEGLDisplayHandle *phDisplay,
                                           const WSEGLCaps **psCapabilities,
                                           WSEGLConfig **psConfigs);
  WSEGLError (*pfnWSEGL_CloseDisplay)(WSEGLDisplayHandle hDisplay);
  WSEGLError (*pfnWSEGL_CreateWindowDrawable)(WSEGLDisplayHandle hDisplay,
                                              WSEGLConfig *psConfig,
                                              WSEGLDrawableHandle *phDrawable,
                                              NativeWindowType hNativeWindow,
                                              WSEGLRotationAngle *eRotationAngle);
  WSEGLError (*pfnWSEGL_CreatePixmapDrawable)(WSEGLDisplayHandle hDisplay,
                                              WSEGLConfig *psConfig,
                                              WSEGLDrawableHandle *phDrawable,
                                              NativePixmapType hNativePixmap,
                                              WSEGLRotationAngle *eRotationAngle);
  WSEGLError (*pfnWSEGL_DeleteDrawable)(WSEGLDrawableHandle hDrawable);
  WSEGLError (*pfnWSEGL_SwapDrawable)(WSEGLDrawableHandle hDrawable, uint32_t ui32Data);
  WSEGLError (*pfnWSEGL_SwapControlInterval)(WSEGLDrawableHandle hDrawable, uint32_t ui32Interval);
  WSEGLError (*pfnWSEGL_WaitNative)(WSEGLDrawableHandle hDrawable, uint32_t ui32Engine);
  WSEGLError (*pfnWSEGL_CopyFromDrawable)(WSEGLDrawableHandle hDrawable,
                                          NativePixmapType hNativePixmap);
  /* Takes no drawable handle; the address, size, stride and format arguments describe the source
     in full. */
  WSEGLError (*pfnWSEGL_CopyFromPBuffer)(void *pvAddress, uint32_t ui32Width,
                                         uint32_t ui32Height, uint32_t ui32Stride,
                                         WSEGLPixelFormat ePixelFormat,
                                         NativePixmapType hNativePixmap);
  WSEGLError (*pfnWSEGL_GetDrawableParameters)(WSEGLDrawableHandle hDrawable,
                                               WSEGLDrawableParams *psSourceParams,
                                               WSEGLDrawableParams *psRenderParams,
                                               uint32_t ui32PlaneOffset);
  WSEGLError (*pfnWSEGL_ConnectDrawable)(WSEGLDrawableHandle hDrawable);
  WSEGLError (*pfnWSEGL_DisconnectDrawable)(WSEGLDrawableHandle hDrawable);
  WSEGLError (*pfnWSEGL_FlagStartFrame)(void);
} WSEGL_FunctionTable;

/* The type to which a looked-up symbol is cast after the module is loaded. C linkage keeps the
   function's name unmangled for that lookup. */
typedef const WSEGL_FunctionTable *(*PFNWSEGL_GetFunctionTablePointer)(void);

const WSEGL_FunctionTable *WSEGL_GetFunctionTablePointer(void);

#ifdef __cplusplus
}
#endif

#endif
