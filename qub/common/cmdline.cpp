/*
 * Takes the window options and a program's own flags out of the argument list, leaving the rest in
 * order for the program. ProcessCommandLine is a small state machine: an option that needs a value
 * sets the state, and the next argument is consumed as that value whatever it looks like. Both
 * public functions edit the caller's count and pointer array in place and keep the array
 * null-terminated. ShiftNumericArgument reads whatever stands first after the program name, so
 * options have to be removed before it is called.
 */
#include "cmdline.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Matters where long is wider than int: 3000000000 becomes 2147483647 there, so the later casts to
// int keep the value.
long ClampToInt(long lValue)
{
    if (lValue > INT_MAX)
        return INT_MAX;
    if (lValue < INT_MIN)
        return INT_MIN;
    return lValue;
}

// Two decimal numbers separated by any one character ("10,20", "640x480").
// A missing second number is 0; nothing past the value's end is read.
void ParsePair(const char *pszValue, long *plFirst, long *plSecond)
{
    // strtol leaves this at the first character it did not use. For "640x480" that is the 'x', and
    // the second number starts one further on; for "10" it is the terminating null, and stepping
    // past that would read beyond the string.
    char *pszEnd = nullptr;
    *plFirst = ClampToInt(strtol(pszValue, &pszEnd, 10));
    if (*pszEnd == '\0') {
        *plSecond = 0;
        return;
    }
    *plSecond = ClampToInt(strtol(pszEnd + 1, nullptr, 10));
}

// Lists just the options whose output pointer is given. The custom array must end with an entry
// whose name is null, which is what stops the loop.
void PrintHelp(const char *pszProgram, const QUB_COORD *psPosition, const QUB_SIZE *psSize,
               const QUB_PIXELFORMAT *pePixelFormat, const QUB_ROTATION *peRotation,
               const CMDLINE_OPTIONS *psCustomOptions)
{
    printf("%s options:\n", pszProgram ? pszProgram : "");
    if (psPosition)
        puts("  -position X,Y   Position window at (X,Y)");
    if (psSize)
        puts("  -size WxH       Create window with size WxH");
    if (pePixelFormat) {
        puts("  -pixelformat P  Create window with pixel format P");
        puts("                  P can be: argb8888 abgr8888 rgb565 argb1555 argb4444 xbgr8888 "
             "xrgb8888");
    }
    if (peRotation) {
        puts("  -rotation R     Set (clockwise) rotation");
        puts("                  R can be: 0 90 180 270");
    }
    if (psCustomOptions) {
        for (const CMDLINE_OPTIONS *psOption = psCustomOptions; psOption->pszName; psOption++)
            printf("  %-15s %s\n", psOption->pszName,
                   psOption->pszHelp ? psOption->pszHelp : "(no help)");
    }
    fflush(stdout);
}

}  // namespace

extern "C" {

void ProcessCommandLine(int *piArgc, char **ppszArgv, QUB_COORD *psPosition, QUB_SIZE *psSize,
                        QUB_PIXELFORMAT *pePixelFormat, QUB_ROTATION *peRotation,
                        const CMDLINE_OPTIONS *psCustomOptions)
{
    // Tells which option still waits for its value. If the arguments end while one is pending, its
    // output keeps the value the caller put there.
    CMDLINE_OPTION_TYPE eState = ARG_NONE;
    int i = 1;
    while (i < *piArgc) {
        const char *pszArg = ppszArgv[i];
        bool bRemove = false;
        switch (eState) {
        case ARG_NONE:
            if (strcmp(pszArg, "-position") == 0) {
                eState = ARG_POSITION;
                bRemove = true;
            } else if (strcmp(pszArg, "-size") == 0) {
                eState = ARG_SIZE;
                bRemove = true;
            } else if (strcmp(pszArg, "-pixelformat") == 0) {
                eState = ARG_PIXELFORMAT;
                bRemove = true;
            } else if (strcmp(pszArg, "-rotation") == 0) {
                eState = ARG_ROTATION;
                bRemove = true;
            } else if (strcmp(pszArg, "-help") == 0) {
                // Help acts as soon as it is met, so arguments after it are not looked at, and the
                // program ends with status 1.
                PrintHelp(ppszArgv[0], psPosition, psSize, pePixelFormat, peRotation,
                          psCustomOptions);
                exit(1);
            }
            if (psCustomOptions) {
                // The search runs after the built-in names and does not stop at a match, so a
                // custom entry that repeats a built-in name, or another entry's, has its flag set
                // too.
                for (const CMDLINE_OPTIONS *psOption = psCustomOptions; psOption->pszName;
                     psOption++) {
                    if (strcmp(psOption->pszName, pszArg) == 0) {
                        // An entry without a flag pointer is still removed from the arguments, but
                        // reports nothing.
                        if (psOption->pbSetIfPresent)
                            *psOption->pbSetIfPresent = 1;
                        bRemove = true;
                    }
                }
            }
            break;
        case ARG_POSITION:
            // With a null output the value is skipped but still removed, so "-position 10,20"
            // disappears from the list either way. The other valued options work alike.
            if (psPosition) {
                long lX, lY;
                ParsePair(pszArg, &lX, &lY);
                psPosition->iX = static_cast<int>(lX);
                psPosition->iY = static_cast<int>(lY);
            }
            eState = ARG_NONE;
            bRemove = true;
            break;
        case ARG_SIZE:
            if (psSize) {
                long lWidth, lHeight;
                ParsePair(pszArg, &lWidth, &lHeight);
                psSize->uiWidth = static_cast<unsigned int>(lWidth);
                psSize->uiHeight = static_cast<unsigned int>(lHeight);
            }
            eState = ARG_NONE;
            bRemove = true;
            break;
        case ARG_PIXELFORMAT:
            if (pePixelFormat) {
                static const struct {
                    const char *pszName;
                    QUB_PIXELFORMAT eFormat;
                } asFormats[] = {
                    {"argb8888", QUB_PIXEL_FORMAT_ARGB_8888},
                    {"abgr8888", QUB_PIXEL_FORMAT_ABGR_8888},
                    {"rgb565", QUB_PIXEL_FORMAT_RGB_565},
                    {"argb1555", QUB_PIXEL_FORMAT_ARGB_1555},
                    {"argb4444", QUB_PIXEL_FORMAT_ARGB_4444},
                    {"xbgr8888", QUB_PIXEL_FORMAT_XBGR_8888},
                    {"xrgb8888", QUB_PIXEL_FORMAT_XRGB_8888},
                };
                bool bFound = false;
                // The comparison is exact and case-sensitive, so "ARGB8888" is not found and takes
                // the warning path, which happens to select the same format.
                for (const auto &sFormat : asFormats) {
                    if (strcmp(pszArg, sFormat.pszName) == 0) {
                        *pePixelFormat = sFormat.eFormat;
                        bFound = true;
                        break;
                    }
                }
                if (!bFound) {
                    fprintf(stderr, "Bad pixel format argument, using ARGB8888 instead\n");
                    *pePixelFormat = QUB_PIXEL_FORMAT_ARGB_8888;
                }
            }
            eState = ARG_NONE;
            bRemove = true;
            break;
        case ARG_ROTATION:
            if (peRotation) {
                // Compared as text, not as a number: "090" or "-90" gets the warning and rotation
                // 0.
                if (strcmp(pszArg, "0") == 0) {
                    *peRotation = QUB_ROTATE_0;
                } else if (strcmp(pszArg, "90") == 0) {
                    *peRotation = QUB_ROTATE_90;
                } else if (strcmp(pszArg, "180") == 0) {
                    *peRotation = QUB_ROTATE_180;
                } else if (strcmp(pszArg, "270") == 0) {
                    *peRotation = QUB_ROTATE_270;
                } else {
                    fprintf(stderr, "Bad rotation argument, using 0 instead\n");
                    *peRotation = QUB_ROTATE_0;
                }
            }
            eState = ARG_NONE;
            bRemove = true;
            break;
        }

        if (bRemove) {
            // Closes the gap and leaves i alone, because the next argument now stands at the same
            // index. From "prog -size 640x480 file", the first pass removes "-size", the second
            // consumes "640x480" at index 1, and the third keeps "file", ending with a count of 2.
            for (int j = i; j + 1 < *piArgc; j++)
                ppszArgv[j] = ppszArgv[j + 1];
            (*piArgc)--;
            ppszArgv[*piArgc] = nullptr;
        } else {
            i++;
        }
    }
}

// Without an argument *piValue is left alone, so the caller can preset a default. Text that is no
// number reads as 0 through atoi and is removed all the same.
void ShiftNumericArgument(int *piArgc, char **ppszArgv, int *piValue)
{
    if (*piArgc < 2)
        return;
    *piValue = atoi(ppszArgv[1]);
    for (int j = 1; j + 1 < *piArgc; j++)
        ppszArgv[j] = ppszArgv[j + 1];
    (*piArgc)--;
    ppszArgv[*piArgc] = nullptr;
}

}  // extern "C"
