/* Window options shared by the window-system programs, plus each program's
 * own flag options. */
#ifndef QUB_CMDLINE_H
#define QUB_CMDLINE_H

#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CMDLINE_OPTIONS_TAG {
    const char *pszName;  /* the option as typed, e.g. "-nocomp"; null ends the array */
    int *pbSetIfPresent;  /* set to 1 when the option is given */
    const char *pszHelp;  /* null prints "(no help)" */
} CMDLINE_OPTIONS;

typedef enum CMDLINE_OPTION_TYPE_TAG {
    ARG_NONE = 0,
    ARG_POSITION = 1,
    ARG_SIZE = 2,
    ARG_PIXELFORMAT = 3,
    ARG_ROTATION = 4
} CMDLINE_OPTION_TYPE;

/* Parses and removes the options it knows; any output may be null. */
void ProcessCommandLine(int *piArgc, char **ppszArgv, QUB_COORD *psPosition, QUB_SIZE *psSize,
                        QUB_PIXELFORMAT *pePixelFormat, QUB_ROTATION *peRotation,
                        const CMDLINE_OPTIONS *psCustomOptions);

void ShiftNumericArgument(int *piArgc, char **ppszArgv, int *piValue);

#ifdef __cplusplus
}
#endif

#endif
