// Opens and closes the client display; the exit status tells how far it got.
#include <EGL/egl.h>
#include <GLES2/gl2.h>

int main() {
  EGLDisplay hDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (hDisplay == EGL_NO_DISPLAY) return 2;
  if (!eglInitialize(hDisplay, nullptr, nullptr)) return 3;
  glBindTexture(GL_TEXTURE_2D, 0);  // a GLES call, so the library is needed
  eglTerminate(hDisplay);
  return 0;
}
