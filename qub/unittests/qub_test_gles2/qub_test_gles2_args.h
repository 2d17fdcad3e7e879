/* Command line and EGL error names of qub_test_gles2. */
#ifndef QUB_TEST_GLES2_ARGS_H
#define QUB_TEST_GLES2_ARGS_H

#include <EGL/egl.h>

#include "qub_types.h"

typedef struct TEST_GLES2_SETTINGS_TAG {
    QUB_COORD sPosition;
    QUB_SIZE sSize;
    QUB_PIXELFORMAT ePixelFormat;
    QUB_ROTATION eRotation;
    int bNoPostProcessing;
    long lFrameCount; /* 0: no limit */
} TEST_GLES2_SETTINGS;

/* Parses the window options, "-nofbo" and the frame count; "-help" and the
 * bad-argument cases behave as ProcessCommandLine does. */
void ParseTestCommandLine(int iArgc, char **ppszArgv, TEST_GLES2_SETTINGS *psSettings);

/* The name of an EGL error code, or "<invalid>". */
const char *EGLErrorString(EGLint iError);

#endif
