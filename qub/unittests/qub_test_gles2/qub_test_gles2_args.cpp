/*
 * Turns the command line into the test's settings and EGL error codes into names. Defaults are
 * stored first, and ProcessCommandLine then works on the same fields through pointers.
 */
#include "qub_test_gles2_args.h"

#include <cstdlib>

#include "cmdline.h"

namespace {

// Indexed by distance from EGL_SUCCESS, so the order must follow the numeric order of the codes:
// EGL_BAD_ALLOC is 0x3003, which gives entry 3.
const char *const apszEGLErrorSymbols[] = {
    "EGL_SUCCESS",         "EGL_NOT_INITIALIZED",     "EGL_BAD_ACCESS",
    "EGL_BAD_ALLOC",       "EGL_BAD_ATTRIBUTE",       "EGL_BAD_CONFIG",
    "EGL_BAD_CONTEXT",     "EGL_BAD_CURRENT_SURFACE", "EGL_BAD_DISPLAY",
    "EGL_BAD_MATCH",       "EGL_BAD_NATIVE_PIXMAP",   "EGL_BAD_NATIVE_WINDOW",
    "EGL_BAD_PARAMETER",   "EGL_BAD_SURFACE",         "EGL_CONTEXT_LOST",
};

} // namespace

const char *EGLErrorString(EGLint iError)
{
    const EGLint iCount = static_cast<EGLint>(sizeof(apszEGLErrorSymbols) / sizeof(apszEGLErrorSymbols[0]));
    // With 15 names, offsets 0 to 14 pass.
    if (iError < EGL_SUCCESS || iError >= EGL_SUCCESS + iCount)
        return "<invalid>";
    return apszEGLErrorSymbols[iError - EGL_SUCCESS];
}

void ParseTestCommandLine(int iArgc, char **ppszArgv, TEST_GLES2_SETTINGS *psSettings)
{
    psSettings->sPosition.iX = 10;
    psSettings->sPosition.iY = 10;
    psSettings->sSize.uiWidth = 256;
    psSettings->sSize.uiHeight = 256;
    psSettings->ePixelFormat = QUB_PIXEL_FORMAT_ARGB_8888;
    psSettings->eRotation = QUB_ROTATE_0;
    psSettings->bNoPostProcessing = 0;
    psSettings->lFrameCount = 0;

    CMDLINE_OPTIONS asOptions[] = {
        {"-nofbo", &psSettings->bNoPostProcessing,
         "Disable post-processing using framebuffer object"},
        {nullptr, nullptr, nullptr},
    };
    ProcessCommandLine(&iArgc, ppszArgv, &psSettings->sPosition, &psSettings->sSize,
                       &psSettings->ePixelFormat, &psSettings->eRotation, asOptions);
    // Tested after ProcessCommandLine, which receives iArgc by address. atol yields 0 for text
    // that is not a number, which means no limit.
    if (iArgc > 1)
        psSettings->lFrameCount = atol(ppszArgv[1]);
}
