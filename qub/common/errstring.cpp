/*
 * Turns a one-byte error code into its name by indexing a fixed table; entry 0 doubles as the
 * answer for codes with no name.
 */
#include "errstring.h"

namespace {

// The position is the code: BAD_REQUEST is 1, LOCK_UNAVAILABLE 16.
const char *const kapszErrorNames[] = {
    "<invalid error>",  "BAD_REQUEST", "BAD_WINDOW",    "BAD_COORD",     "BAD_SIZE",
    "BAD_FLAGS",        "BAD_DISPLAY", "BAD_ATOM",      "BAD_ACCESS",    "BAD_RANGE",
    "BAD_PROPERTY",     "BAD_VERSION", "BAD_AUTH",      "BAD_ALLOC",     "BAD_OPERATION",
    "BAD_NAMESPACE",    "LOCK_UNAVAILABLE",
};

const unsigned kNumErrorNames = sizeof(kapszErrorNames) / sizeof(kapszErrorNames[0]);

}  // namespace

extern "C" const char *QUBErrorString(KOR_UINT8 ui8Error)
{
    return ui8Error < kNumErrorNames ? kapszErrorNames[ui8Error] : kapszErrorNames[0];
}
