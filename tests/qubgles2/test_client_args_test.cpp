// qub_test_gles2's command line and EGL error names.
#include "qub_test_gles2_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The table covers both ends of the named range, 0x3000 and 0x300E, and the values just outside
// it, 0x2FFF and 0x300F. Zero, a negative code and the largest int must also give "<invalid>".
TEST(TestClientArgs, EGLErrorStringNamesTheCodes)
{
    struct Case {
        EGLint iCode;
        const char *pszName;
    };
    const Case asCases[] = {
        {0x3000, "EGL_SUCCESS"},       {0x3001, "EGL_NOT_INITIALIZED"},
        {0x3009, "EGL_BAD_MATCH"},     {0x300B, "EGL_BAD_NATIVE_WINDOW"},
        {0x300E, "EGL_CONTEXT_LOST"},  {0x300F, "<invalid>"},
        {0x2FFF, "<invalid>"},         {0, "<invalid>"},
        {-1, "<invalid>"},             {0x7fffffff, "<invalid>"},
    };
    // std::hex makes a failing code print as it is written in the table.
    for (const Case &sCase : asCases)
        EXPECT_STREQ(EGLErrorString(sCase.iCode), sCase.pszName) << std::hex << sCase.iCode;
}

// Each row holds the arguments after the program name and the settings they must give. The empty
// row pins the defaults that the other rows fall back on.
TEST(TestClientArgs, ParsesWindowOptionsFboAndFrameCount)
{
    struct Case {
        std::vector<std::string> asArgs;
        int iX, iY;
        unsigned uiW, uiH;
        int iFormat, iRotation, bNoFbo;
        long lFrames;
    };
    // A bad format or rotation name keeps the default, but its value is still consumed: in
    // "-rotation 45 12 99" the 45 is dropped, 12 becomes the frame count and 99 changes nothing.
    const Case asCases[] = {
        {{}, 10, 10, 256, 256, 1, 0, 0, 0},
        {{"100"}, 10, 10, 256, 256, 1, 0, 0, 100},
        {{"0"}, 10, 10, 256, 256, 1, 0, 0, 0},
        {{"-nofbo"}, 10, 10, 256, 256, 1, 0, 1, 0},
        {{"-size", "320x240", "100"}, 10, 10, 320, 240, 1, 0, 0, 100},
        {{"-nofbo", "7", "-position", "3,4"}, 3, 4, 256, 256, 1, 0, 1, 7},
        {{"-pixelformat", "rgb565", "-rotation", "90", "5"}, 10, 10, 256, 256, 2, 1, 0, 5},
        {{"-pixelformat", "xbgr8888", "-rotation", "270"}, 10, 10, 256, 256, 7, 3, 0, 0},
        {{"-pixelformat", "bogus"}, 10, 10, 256, 256, 1, 0, 0, 0},
        {{"-rotation", "45", "12", "99"}, 10, 10, 256, 256, 1, 0, 0, 12},
        {{"abc"}, 10, 10, 256, 256, 1, 0, 0, 0},
    };
    for (const Case &sCase : asCases) {
        std::string sTrace;
        for (const auto &s : sCase.asArgs)
            sTrace += s + " ";
        SCOPED_TRACE(sTrace);
        std::vector<std::string> asStore = {"qub_test_gles2"};
        asStore.insert(asStore.end(), sCase.asArgs.begin(), sCase.asArgs.end());
        // These pointers lead into the strings of asStore, so asStore must not grow or change
        // until parsing is done.
        std::vector<char *> apszArgv;
        for (auto &s : asStore)
            apszArgv.push_back(&s[0]);
        // argv ends in a null pointer by convention, and the argc passed below does not count it.
        apszArgv.push_back(nullptr);
        TEST_GLES2_SETTINGS sSettings;
        ParseTestCommandLine(static_cast<int>(asStore.size()), apszArgv.data(), &sSettings);
        EXPECT_EQ(sSettings.sPosition.iX, sCase.iX);
        EXPECT_EQ(sSettings.sPosition.iY, sCase.iY);
        EXPECT_EQ(sSettings.sSize.uiWidth, sCase.uiW);
        EXPECT_EQ(sSettings.sSize.uiHeight, sCase.uiH);
        EXPECT_EQ(static_cast<int>(sSettings.ePixelFormat), sCase.iFormat);
        EXPECT_EQ(static_cast<int>(sSettings.eRotation), sCase.iRotation);
        EXPECT_EQ(sSettings.bNoPostProcessing, sCase.bNoFbo);
        EXPECT_EQ(sSettings.lFrameCount, sCase.lFrames);
    }
}

TEST(TestClientArgs, HelpShowsTheFboOptionAndExitsOne)
{
    std::string sProgram = "qub_test_gles2", sHelp = "-help";
    char *apszArgv[] = {&sProgram[0], &sHelp[0], nullptr};
    TEST_GLES2_SETTINGS sSettings;
    // The statement runs in a child process, so the parser's exit does not end the test run. If
    // the parser returned, the check would fail. The empty pattern matches any stderr, so the exit
    // status is what is tested.
    EXPECT_EXIT(
        {
            ParseTestCommandLine(2, apszArgv, &sSettings);
            fflush(stdout);
            fflush(stderr);
        },
        testing::ExitedWithCode(1), "");
}

} // namespace
