// EGL images over the module's pixmap drawables and their textures.
#ifndef PLATFORM_EGL_IMAGE_H
#define PLATFORM_EGL_IMAGE_H

#include "egl_internal.h"

extern "C" {
EGLImageKHR PeglCreateImageKHR(EGLDisplay hDisplay, EGLContext hContext, EGLenum eTarget,
                               EGLClientBuffer hBuffer, const EGLint *piAttribs);
EGLBoolean PeglDestroyImageKHR(EGLDisplay hDisplay, EGLImageKHR hImage);
void PeglEGLImageTargetTexture2DOES(GLenum eTarget, GLeglImageOES hImage);
}

#endif
