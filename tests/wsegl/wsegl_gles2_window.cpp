// A GLES2 program on a window of the window system, rendering through the
// EGL stand-in and the module in client mode. It takes commands on stdin:
//   draw        draws the scene at the surface's size and swaps
//   frames N    draws and swaps N frames
//   quit
// and answers each with one line on stdout.
//
// The scene: blue everywhere, a red 8x4 block whose bottom-left corner is at
// GL (4, 2), and a green 2x2 block at the top-left corner.

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qub.h"
#include "wsegl_remote_peer.h"

namespace {

void DrawScene(EGLint iWidth, EGLint iHeight)
{
    glViewport(0, 0, iWidth, iHeight);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(4, 2, 8, 4);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(0, iHeight - 2, 2, 2);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

int Fail(const char *pszWhat)
{
    printf("error %s 0x%x\n", pszWhat, static_cast<unsigned>(eglGetError()));
    fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned uiWidth = argc > 2 ? static_cast<unsigned>(atoi(argv[1])) : 64;
    unsigned uiHeight = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 32;
    if (QUBOpenDisplay(0, 0) != 0)
        return Fail("QUBOpenDisplay");
    QUB_COORD sPos = {0, 0};
    QUB_SIZE sSize = {uiWidth, uiHeight};
    QUB_WINDOW sWindow = QUBCreateWindow(0, sPos, sSize, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_0);
    if (sWindow == 0)
        return Fail("QUBCreateWindow");

    EGLDisplay hDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (hDisplay == EGL_NO_DISPLAY || !eglInitialize(hDisplay, nullptr, nullptr))
        return Fail("eglInitialize");
    // The configuration whose native visual is the window's pixel format.
    const EGLint aiAttribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig ahConfigs[64];
    EGLint iConfigs = 0;
    if (!eglChooseConfig(hDisplay, aiAttribs, ahConfigs, 64, &iConfigs) || iConfigs < 1)
        return Fail("eglChooseConfig");
    EGLConfig hConfig = nullptr;
    for (EGLint i = 0; i < iConfigs && hConfig == nullptr; i++) {
        EGLint iVisual = 0;
        if (eglGetConfigAttrib(hDisplay, ahConfigs[i], EGL_NATIVE_VISUAL_ID, &iVisual) &&
            iVisual == QUB_PIXEL_FORMAT_ARGB_8888)
            hConfig = ahConfigs[i];
    }
    if (hConfig == nullptr)
        return Fail("no configuration of the window's format");
    EGLSurface hSurface = eglCreateWindowSurface(
        hDisplay, hConfig, reinterpret_cast<EGLNativeWindowType>(static_cast<uintptr_t>(sWindow)), nullptr);
    if (hSurface == EGL_NO_SURFACE)
        return Fail("eglCreateWindowSurface");
    const EGLint aiContext[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext hContext = eglCreateContext(hDisplay, hConfig, EGL_NO_CONTEXT, aiContext);
    if (hContext == EGL_NO_CONTEXT || !eglMakeCurrent(hDisplay, hSurface, hSurface, hContext))
        return Fail("eglMakeCurrent");
    printf("window %u\n", sWindow);
    fflush(stdout);

    char acLine[128];
    while (fgets(acLine, sizeof(acLine), stdin) != nullptr) {
        int iFrames = 1;
        if (strncmp(acLine, "quit", 4) == 0)
            break;
        if (strncmp(acLine, "frames ", 7) == 0)
            iFrames = atoi(acLine + 7);
        else if (strncmp(acLine, "draw", 4) != 0)
            continue;
        size_t uiBefore = wstest::CountOpenFDs();
        EGLint iWidth = 0, iHeight = 0;
        for (int i = 0; i < iFrames; i++) {
            eglQuerySurface(hDisplay, hSurface, EGL_WIDTH, &iWidth);
            eglQuerySurface(hDisplay, hSurface, EGL_HEIGHT, &iHeight);
            DrawScene(iWidth, iHeight);
            if (!eglSwapBuffers(hDisplay, hSurface))
                return Fail("eglSwapBuffers");
        }
        printf("drawn %d %d fds %zu %zu\n", iWidth, iHeight, uiBefore, wstest::CountOpenFDs());
        fflush(stdout);
    }
    eglMakeCurrent(hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(hDisplay, hContext);
    eglDestroySurface(hDisplay, hSurface);
    eglTerminate(hDisplay);
    QUBDestroyWindow(sWindow);
    return 0;
}
