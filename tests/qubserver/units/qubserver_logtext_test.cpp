// Client text as the server's log prints it.

#include <gtest/gtest.h>

#include "server.h"

namespace {

TEST(QubServerLogText, EscapesAllButPrintableAscii)
{
    struct Case {
        const char *pszIn;
        const char *pszOut;
    };
    const Case asCases[] = {
        {"", ""},
        {"position", "position"},
        {" ~!\"#", " ~!\"#"},
        {"a\nb", "a\\x0ab"},
        {"\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
        {"back\\slash", "back\\x5cslash"},
        {"\\x41", "\\x5cx41"},  // an escape in the input cannot pass for one
        {"\x1f\x7f\x80\xff", "\\x1f\\x7f\\x80\\xff"},
    };
    for (const Case &sCase : asCases)
        EXPECT_EQ(QUBLogText(sCase.pszIn), sCase.pszOut) << sCase.pszIn;
}

}  // namespace
