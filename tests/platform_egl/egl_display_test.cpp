// Displays, configurations, error mapping and loading of the module.
#include <sys/wait.h>

#include <cstdio>

#include "egl_test_support.h"

namespace egltest {
namespace {

// Exercises how the EGL library finds displays, lists and picks configurations, turns WSEGL codes
// into EGL errors and loads its window-system module. Tests that run in this process share the
// EglTest fixture and steer a fake module through the Fake* calls, which inject failures and count
// live objects. The loading tests start a separate program through a shell instead, so each run
// can have its own module path and version in its environment.
TEST_F(EglTest, OnlyTheModulesDisplaysExist) {
  EXPECT_NE(eglGetDisplay(kClientDisplay), EGL_NO_DISPLAY);
  EXPECT_NE(eglGetDisplay(kCompositorDisplay), EGL_NO_DISPLAY);
  EXPECT_NE(eglGetDisplay(kClientDisplay), eglGetDisplay(kCompositorDisplay));
  EXPECT_EQ(eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(5)), EGL_NO_DISPLAY);
  EXPECT_EQ(eglChooseConfig(eglGetDisplay(kClientDisplay), nullptr, nullptr, 0, nullptr), EGL_FALSE);
  EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
}

// One display and what it must offer. The order of aaiConfigs matters, because the test matches it
// to ascending configuration ids, and each inner list needs all six values, as they are read by
// index without a size check.
struct ModeCase {
  const char *pszName;
  EGLNativeDisplayType hNative;
  // Expected configurations: visual id, red, green, blue, alpha, buffer size.
  std::vector<std::vector<EGLint>> aaiConfigs;
};

class EglModeTest : public EglTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EglModeTest, ConfigsAreTheModulesAtThreeDepths) {
  const ModeCase &c = GetParam();
  EGLDisplay hDisplay = OpenDisplay(c.hNative);
  const EGLint aiAll[] = {EGL_NONE};
  const std::vector<EGLConfig> ahConfigs = Configs(hDisplay, aiAll);
  // Fatal on purpose: the loop below indexes aaiConfigs by i / 3 and would run past its end if
  // there were more configurations. The client display gives 2 * 3 = 6, the compositor 1 * 3 = 3.
  ASSERT_EQ(ahConfigs.size(), c.aaiConfigs.size() * 3);
  // Each module configuration, once with each depth; ids in that order.
  std::vector<EGLConfig> ahById(ahConfigs.size());
  // eglChooseConfig returns its own sort order, so the handles are put back into id order first.
  // Ids start at 1, and the range checks guard the index.
  for (EGLConfig h : ahConfigs) {
    const EGLint iID = Attrib(hDisplay, h, EGL_CONFIG_ID);
    ASSERT_GE(iID, 1);
    ASSERT_LE(static_cast<size_t>(iID), ahById.size());
    ahById[static_cast<size_t>(iID - 1)] = h;
  }
  for (size_t i = 0; i < ahById.size(); ++i) {
    // Three consecutive ids share one module configuration. On the client display i = 4 is entry
    // 1, the RGB565 one, with kDepths[1], which is 16.
    const std::vector<EGLint> &e = c.aaiConfigs[i / 3];
    EGLConfig h = ahById[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_NATIVE_VISUAL_ID), e[0]);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_RED_SIZE), e[1]);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_GREEN_SIZE), e[2]);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_BLUE_SIZE), e[3]);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_ALPHA_SIZE), e[4]);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_BUFFER_SIZE), e[5]);
    static const EGLint kDepths[3] = {0, 16, 24};
    EXPECT_EQ(Attrib(hDisplay, h, EGL_DEPTH_SIZE), kDepths[i % 3]);
    // Masked, so that a configuration may offer further surface types without failing here.
    EXPECT_EQ(Attrib(hDisplay, h, EGL_SURFACE_TYPE) & EGL_WINDOW_BIT, EGL_WINDOW_BIT);
    EXPECT_EQ(Attrib(hDisplay, h, EGL_RENDERABLE_TYPE) & (EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT),
              EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT);
  }
  // Opening the display and all the queries above must initialise the module just once.
  EXPECT_EQ(FakeGetStats().iInitialise, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EglModeTest,
    ::testing::Values(
        // The module's NV12 configuration cannot be rendered and is left out.
        ModeCase{"client", kClientDisplay, {{1, 8, 8, 8, 8, 32}, {2, 5, 6, 5, 0, 16}}},
        ModeCase{"compositor", kCompositorDisplay, {{0, 8, 8, 8, 8, 32}}}),
    [](const ::testing::TestParamInfo<ModeCase> &s) { return std::string(s.param.pszName); });

TEST_F(EglTest, ChooseConfigMatchesAndSortsAsEglDoes) {
  EGLDisplay hDisplay = OpenDisplay(kClientDisplay);
  // The request of the GLES2 test client, edited for RGB565.
  const EGLint ai565[] = {EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5, EGL_ALPHA_SIZE, 0,
                          EGL_DEPTH_SIZE, 8, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  // Sizes are minimums: depth 8 drops the two configurations without a depth buffer and leaves 4
  // of 6, and the 8888 format satisfies a 5-6-5 request too.
  const std::vector<EGLConfig> ah = Configs(hDisplay, ai565);
  ASSERT_EQ(ah.size(), 4u);  // both formats, depth 16 and 24
  // More colour bits first, then the smaller depth buffer.
  const EGLint aiExpected[4][2] = {{1, 16}, {1, 24}, {2, 16}, {2, 24}};
  for (size_t i = 0; i < ah.size(); ++i) {
    EXPECT_EQ(Attrib(hDisplay, ah[i], EGL_NATIVE_VISUAL_ID), aiExpected[i][0]) << i;
    EXPECT_EQ(Attrib(hDisplay, ah[i], EGL_DEPTH_SIZE), aiExpected[i][1]) << i;
  }
  // Only visual 1 has alpha, and of its three depths only 24 is enough, hence a single match.
  const EGLint aiAlpha[] = {EGL_ALPHA_SIZE, 1, EGL_DEPTH_SIZE, 24, EGL_NONE};
  EXPECT_EQ(Configs(hDisplay, aiAlpha).size(), 1u);
  const EGLint aiBad[] = {0x7777, 1, EGL_NONE};
  EGLint iCount = -1;
  EXPECT_EQ(eglChooseConfig(hDisplay, aiBad, nullptr, 0, &iCount), EGL_FALSE);
  EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
}

struct ErrorCase {
  WSEGLError eModule;
  EGLint iEgl;
};

class EglErrorTest : public EglTest, public ::testing::WithParamInterface<ErrorCase> {};

// Sends each code through two paths, initialisation and window creation, which must agree on the
// EGL error.
TEST_P(EglErrorTest, ModuleErrorsBecomeEglErrors) {
  EGLDisplay hDisplay = eglGetDisplay(kClientDisplay);
  // The injected failure covers one call; the second eglInitialize below has to succeed without
  // any reset.
  FakeFailInitialise(GetParam().eModule);
  EXPECT_EQ(eglInitialize(hDisplay, nullptr, nullptr), EGL_FALSE);
  EXPECT_EQ(eglGetError(), GetParam().iEgl);
  // Reading the error clears it, so the second read reports success.
  EXPECT_EQ(eglGetError(), EGL_SUCCESS);

  // The same code from a window creation.
  ASSERT_EQ(eglInitialize(hDisplay, nullptr, nullptr), EGL_TRUE);
  // The window matches visual 1 in format, and its stride is 8 pixels * 4 bytes = 32, so the
  // injected code is the only reason for the creation to fail.
  FakeAddWindow(3, 8, 8, WSEGL_PIXELFORMAT_ARGB8888, 32, 2);
  FakeFailCreateWindow(GetParam().eModule, 1);
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, ConfigWithVisual(hDisplay, 1), Window(3), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), GetParam().iEgl);
}

// Most codes have an EGL namesake. EGL knows no engine or retry error, so those two map to
// EGL_BAD_PARAMETER and EGL_BAD_ACCESS.
INSTANTIATE_TEST_SUITE_P(Codes, EglErrorTest,
                         ::testing::Values(ErrorCase{WSEGL_CANNOT_INITIALISE, EGL_NOT_INITIALIZED},
                                           ErrorCase{WSEGL_BAD_NATIVE_DISPLAY, EGL_BAD_DISPLAY},
                                           ErrorCase{WSEGL_BAD_NATIVE_WINDOW, EGL_BAD_NATIVE_WINDOW},
                                           ErrorCase{WSEGL_BAD_NATIVE_PIXMAP, EGL_BAD_NATIVE_PIXMAP},
                                           ErrorCase{WSEGL_BAD_NATIVE_ENGINE, EGL_BAD_PARAMETER},
                                           ErrorCase{WSEGL_BAD_DRAWABLE, EGL_BAD_SURFACE},
                                           ErrorCase{WSEGL_BAD_MATCH, EGL_BAD_MATCH},
                                           ErrorCase{WSEGL_OUT_OF_MEMORY, EGL_BAD_ALLOC},
                                           ErrorCase{WSEGL_RETRY, EGL_BAD_ACCESS}));

TEST_F(EglTest, WindowCreationChecksWhatTheModuleRefuses) {
  EGLDisplay hDisplay = OpenDisplay(kClientDisplay);
  FakeAddWindow(4, 8, 8, WSEGL_PIXELFORMAT_ARGB8888, 32, 2);
  // Unknown window, window 0 in client mode, a configuration of another format.
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, ConfigWithVisual(hDisplay, 1), Window(99), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_WINDOW);
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, ConfigWithVisual(hDisplay, 1), Window(0), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_WINDOW);
  // Visual 2 is RGB565 while window 4 holds ARGB8888.
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, ConfigWithVisual(hDisplay, 2), Window(4), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, nullptr, Window(4), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
  // A drawable whose parameters cannot be read is given back.
  FakeFailParams(WSEGL_OUT_OF_MEMORY, 1);
  EXPECT_EQ(eglCreateWindowSurface(hDisplay, ConfigWithVisual(hDisplay, 1), Window(4), nullptr), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
  // Counts after every refusal in this test, so a drawable kept by any of them would show here.
  EXPECT_EQ(FakeGetStats().iLiveWindows, 0);
}

// Runs the small EGL program with extra environment; its exit status and
// standard error.
struct ProgramRun {
  // Exit status, or -1 if the pipe could not be opened or the shell did not exit normally.
  int iStatus;
  std::string sErr;
};

// sEnv stands after the default WSEGL_MODULE, so an assignment of the same name in it wins. It is
// not quoted, which lets it be empty or hold several assignments.
ProgramRun RunProgram(const char *pszProgram, const std::string &sEnv) {
  const std::string sCommand = "env WSEGL_MODULE='" FAKE_WSEGL_PATH "' " + sEnv + " '" + pszProgram + "' 2>&1";
  // popen reads standard output only; the 2>&1 in the command brings the error messages into the
  // same pipe.
  FILE *ps = popen(sCommand.c_str(), "r");
  ProgramRun s{-1, std::string()};
  if (!ps) return s;
  char ac[256];
  size_t n;
  while ((n = fread(ac, 1, sizeof(ac), ps)) > 0) s.sErr.append(ac, n);
  // Called after reading to the end of the output, so the program is not cut off while it still
  // writes. The result is a wait status, not an exit code.
  const int iWait = pclose(ps);
  s.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : -1;
  return s;
}

TEST(EglModule, LoadsOnlyTheRequiredVersion) {
  const ProgramRun sGood = RunProgram(EGL_PROGRAM_PATH, "");
  EXPECT_EQ(sGood.iStatus, 0) << sGood.sErr;
  EXPECT_EQ(sGood.sErr.find("warning"), std::string::npos) << sGood.sErr;

  // Status 2 is what egl_program.cpp returns when eglGetDisplay finds no display, so a refused
  // module already shows there, before eglInitialize.
  const ProgramRun sOld = RunProgram(EGL_PROGRAM_PATH, "FAKE_WSEGL_VERSION=3");
  EXPECT_EQ(sOld.iStatus, 2);
  EXPECT_NE(sOld.sErr.find("interface version 3, 4 required"), std::string::npos) << sOld.sErr;

  // Overrides the module path that RunProgram puts first.
  const ProgramRun sMissing = RunProgram(EGL_PROGRAM_PATH, "WSEGL_MODULE=/nonexistent/libnone.so");
  EXPECT_EQ(sMissing.iStatus, 2);
  EXPECT_NE(sMissing.sErr.find("cannot load window-system module /nonexistent/libnone.so"), std::string::npos)
      << sMissing.sErr;
}

// The mismatch is reported but not fatal: the program must still finish with status 0.
TEST(EglModule, WarnsWhenGlBindTextureIsNotOurs) {
  const ProgramRun s = RunProgram(EGL_PROGRAM_GLES_FIRST_PATH, "");
  EXPECT_EQ(s.iStatus, 0) << s.sErr;
  EXPECT_NE(s.sErr.find("warning: glBindTexture does not come from this library"), std::string::npos) << s.sErr;
}

}  // namespace
}  // namespace egltest
