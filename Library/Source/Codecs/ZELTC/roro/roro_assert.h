// Internal consistency checks of the search compressor.
#ifndef RORO_ASSERT_H
#define RORO_ASSERT_H

#include <cstdlib>

#include "threadsupport.h"

// Ends the process when a condition is false, after writing the condition's text, file and line to
// stderr and a second note through printf_flush. The check does not depend on NDEBUG, so it also
// runs in release builds. The do-while wrapper makes the macro one statement, so it can stand
// unbraced between an if and its else.
#define RORO_ASSERT(cond)                                                                                      \
    do                                                                                                         \
    {                                                                                                          \
        if (!(cond))                                                                                           \
        {                                                                                                      \
            fprintf_flush(stderr, "Assertion Failed:%s:%d:%s\n", __FILE__, __LINE__, #cond);                   \
            printf_flush("Need a debugger break on line %s:%d\n", __FILE__, __LINE__);                         \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (0)

#endif
