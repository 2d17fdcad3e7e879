// The compositor's display through the real window-system module: frames
// rendered with GLES 1.1 reach the remote framebuffer peer top row first.
// The peer's address is machine-wide: the test main moves the process into
// a private network namespace where it can.
#include <EGL/egl.h>
#include <GLES/gl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wsegl_remote_peer.h"

TEST(EglRemote, CompositorFramesReachTheRemoteFramebuffer) {
  wstest::PeerScript sScript;
  sScript.uiWidth = 64;
  sScript.uiHeight = 8;
  wstest::RemotePeer sPeer(sScript);
  ASSERT_TRUE(sPeer.Start());

  // The module is the one next to the stand-in. Mesa renders without worker
  // threads: they trip the leak checker's tracer at exit.
  unsetenv("WSEGL_MODULE");
  setenv("LP_NUM_THREADS", "0", 1);
  EGLDisplay hDisplay = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(0xffff));
  ASSERT_NE(hDisplay, EGL_NO_DISPLAY);
  ASSERT_EQ(eglInitialize(hDisplay, nullptr, nullptr), EGL_TRUE) << eglGetError();
  const EGLint aiNone[] = {EGL_NONE};
  EGLConfig hConfig = nullptr;
  EGLint iCount = 0;
  ASSERT_EQ(eglChooseConfig(hDisplay, aiNone, &hConfig, 1, &iCount), EGL_TRUE);
  ASSERT_EQ(iCount, 1);
  EGLint iVisual = -1;
  EXPECT_EQ(eglGetConfigAttrib(hDisplay, hConfig, EGL_NATIVE_VISUAL_ID, &iVisual), EGL_TRUE);
  EXPECT_EQ(iVisual, 0);
  EGLSurface hSurface = eglCreateWindowSurface(hDisplay, hConfig, 0, nullptr);
  ASSERT_NE(hSurface, EGL_NO_SURFACE) << eglGetError();
  EGLContext hContext = eglCreateContext(hDisplay, hConfig, EGL_NO_CONTEXT, aiNone);
  ASSERT_NE(hContext, EGL_NO_CONTEXT);
  ASSERT_EQ(eglMakeCurrent(hDisplay, hSurface, hSurface, hContext), EGL_TRUE);
  EGLint iWidth = 0, iHeight = 0;
  eglQuerySurface(hDisplay, hSurface, EGL_WIDTH, &iWidth);
  eglQuerySurface(hDisplay, hSurface, EGL_HEIGHT, &iHeight);
  EXPECT_EQ(iWidth, 64);
  EXPECT_EQ(iHeight, 8);

  // Red, with blue over the top two rows; then all green.
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 6, 64, 2);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  ASSERT_EQ(eglSwapBuffers(hDisplay, hSurface), EGL_TRUE) << eglGetError();
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_EQ(eglSwapBuffers(hDisplay, hSurface), EGL_TRUE) << eglGetError();
  ASSERT_TRUE(sPeer.WaitFrames(2));

  const std::vector<wstest::Bytes> aFrames = sPeer.Frames();
  ASSERT_GE(aFrames.size(), 2u);
  auto Pixel = [](const wstest::Bytes &ab, uint32_t x, uint32_t y) {
    const size_t i = (static_cast<size_t>(y) * 64 + x) * 4;
    return wstest::Bytes(ab.begin() + static_cast<long>(i), ab.begin() + static_cast<long>(i) + 4);
  };
  const wstest::Bytes aBlue{255, 0, 0, 255}, aRed{0, 0, 255, 255}, aGreen{0, 255, 0, 255};
  ASSERT_GE(aFrames[0].size(), 64u * 8 * 4);
  EXPECT_EQ(Pixel(aFrames[0], 0, 0), aBlue);
  EXPECT_EQ(Pixel(aFrames[0], 63, 1), aBlue);
  EXPECT_EQ(Pixel(aFrames[0], 0, 2), aRed);
  EXPECT_EQ(Pixel(aFrames[0], 63, 7), aRed);
  EXPECT_EQ(Pixel(aFrames[1], 31, 4), aGreen);

  EXPECT_EQ(eglMakeCurrent(hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
  EXPECT_EQ(eglTerminate(hDisplay), EGL_TRUE);
  EXPECT_TRUE(sPeer.WaitClientGone());
}
