// EGL entry points (first building version: every call fails).
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#define PEGL_EXPORT __attribute__((visibility("default")))

extern "C" {

PEGL_EXPORT EGLDisplay eglGetDisplay(EGLNativeDisplayType) { return EGL_NO_DISPLAY; }
PEGL_EXPORT EGLBoolean eglInitialize(EGLDisplay, EGLint *, EGLint *) { return EGL_FALSE; }
PEGL_EXPORT EGLBoolean eglTerminate(EGLDisplay) { return EGL_FALSE; }
PEGL_EXPORT EGLint eglGetError(void) { return EGL_NOT_INITIALIZED; }
PEGL_EXPORT EGLBoolean eglChooseConfig(EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *) { return EGL_FALSE; }
PEGL_EXPORT EGLBoolean eglGetConfigAttrib(EGLDisplay, EGLConfig, EGLint, EGLint *) { return EGL_FALSE; }
PEGL_EXPORT EGLSurface eglCreateWindowSurface(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint *) { return EGL_NO_SURFACE; }
PEGL_EXPORT EGLBoolean eglDestroySurface(EGLDisplay, EGLSurface) { return EGL_FALSE; }
PEGL_EXPORT EGLBoolean eglQuerySurface(EGLDisplay, EGLSurface, EGLint, EGLint *) { return EGL_FALSE; }
PEGL_EXPORT EGLContext eglCreateContext(EGLDisplay, EGLConfig, EGLContext, const EGLint *) { return EGL_NO_CONTEXT; }
PEGL_EXPORT EGLBoolean eglDestroyContext(EGLDisplay, EGLContext) { return EGL_FALSE; }
PEGL_EXPORT EGLBoolean eglMakeCurrent(EGLDisplay, EGLSurface, EGLSurface, EGLContext) { return EGL_FALSE; }
PEGL_EXPORT EGLBoolean eglSwapBuffers(EGLDisplay, EGLSurface) { return EGL_FALSE; }
PEGL_EXPORT __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *) { return nullptr; }
PEGL_EXPORT void glBindTexture(GLenum, GLuint) {}

}
