/*
 * Sets up the process and each test so that EGL runs against the fake module, and gives the tests
 * short ways to query displays, configurations and pixels. The environment is set by static
 * initialisers, before main and so before a test can make an EGL call. SetUp then resets the
 * module's windows and counters, while TearDown terminates both displays and uses the module's
 * live counts to detect leaked drawables.
 */
#include "egl_test_support.h"

#include <dirent.h>

#include <cstdlib>

namespace egltest {
namespace {

// The stand-in loads the module this test links, by its path.
const int g_iModuleSet = setenv("WSEGL_MODULE", FAKE_WSEGL_PATH, 1);
// Mesa's shader cache writes its files from a thread of its own: with a
// cold cache those descriptors come and go under the descriptor counts.
const int g_iShaderCacheOff = setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

}  // namespace

EGLDisplay OpenDisplay(EGLNativeDisplayType hNative) {
  EGLDisplay hDisplay = eglGetDisplay(hNative);
  EXPECT_NE(hDisplay, EGL_NO_DISPLAY);
  EGLint iMajor = 0, iMinor = 0;
  EXPECT_EQ(eglInitialize(hDisplay, &iMajor, &iMinor), EGL_TRUE);
  EXPECT_EQ(iMajor, 1);
  EXPECT_EQ(iMinor, 4);
  return hDisplay;
}

std::vector<EGLConfig> Configs(EGLDisplay hDisplay, const EGLint *piAttribs) {
  // The first call, without an array, only asks for the number; the second fills an array of that
  // size.
  EGLint iCount = 0;
  EXPECT_EQ(eglChooseConfig(hDisplay, piAttribs, nullptr, 0, &iCount), EGL_TRUE);
  std::vector<EGLConfig> ah(static_cast<size_t>(iCount));
  if (iCount > 0) {
    EXPECT_EQ(eglChooseConfig(hDisplay, piAttribs, ah.data(), iCount, &iCount), EGL_TRUE);
  }
  ah.resize(static_cast<size_t>(iCount));
  return ah;
}

EGLConfig ConfigWithVisual(EGLDisplay hDisplay, EGLint iVisual, EGLint iDepth) {
  const EGLint aiAll[] = {EGL_NONE};
  for (EGLConfig h : Configs(hDisplay, aiAll))
    if (Attrib(hDisplay, h, EGL_NATIVE_VISUAL_ID) == iVisual && Attrib(hDisplay, h, EGL_DEPTH_SIZE) >= iDepth)
      return h;
  return nullptr;
}

EGLint Attrib(EGLDisplay hDisplay, EGLConfig hConfig, EGLint iAttrib) {
  // An unlikely start value makes a query that wrote nothing stand out.
  EGLint iValue = -12345;
  EXPECT_EQ(eglGetConfigAttrib(hDisplay, hConfig, iAttrib, &iValue), EGL_TRUE);
  return iValue;
}

std::vector<uint8_t> PixelAt(const uint8_t *pBuffer, uint32_t uiStrideBytes, uint32_t x, uint32_t y,
                             uint32_t uiBytes) {
  const uint8_t *p = pBuffer + static_cast<size_t>(y) * uiStrideBytes + static_cast<size_t>(x) * uiBytes;
  return std::vector<uint8_t>(p, p + uiBytes);
}

// The count includes the dot entries and the directory's own descriptor, so it is meant for
// comparing two calls.
int OpenDescriptors() {
  int iCount = 0;
  DIR *psDir = opendir("/proc/self/fd");
  if (!psDir) return -1;
  while (readdir(psDir)) ++iCount;
  closedir(psDir);
  return iCount;
}

void EglTest::SetUp() {
  ASSERT_EQ(g_iModuleSet, 0);
  ASSERT_EQ(g_iShaderCacheOff, 0);
  FakeReset();
  // Reading the error clears it, so none left by an earlier test is seen in this one.
  eglGetError();
}

void EglTest::TearDown() {
  // The context is released first so that nothing is current when the displays are terminated.
  eglMakeCurrent(EGL_NO_DISPLAY, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  for (EGLNativeDisplayType h : {kClientDisplay, kCompositorDisplay}) {
    EGLDisplay hDisplay = eglGetDisplay(h);
    if (hDisplay != EGL_NO_DISPLAY) eglTerminate(hDisplay);
  }
  // The counts are read only after termination, which is expected to delete the remaining
  // drawables.
  const FakeStats s = FakeGetStats();
  EXPECT_EQ(s.iLiveWindows, 0) << "window drawables left behind";
  EXPECT_EQ(s.iLivePixmaps, 0) << "pixmap drawables left behind";
}

}  // namespace egltest
