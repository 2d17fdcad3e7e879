// The EGL headers for code that also includes the module interface: their
// legacy native type names clash with it, so they are moved aside.
#ifndef EGL_BESIDE_WSEGL_H
#define EGL_BESIDE_WSEGL_H

#define NativeDisplayType EGLLegacyNativeDisplayType
#define NativeWindowType EGLLegacyNativeWindowType
#define NativePixmapType EGLLegacyNativePixmapType
#include <EGL/egl.h>
#include <EGL/eglext.h>
#undef NativeDisplayType
#undef NativeWindowType
#undef NativePixmapType

#endif
