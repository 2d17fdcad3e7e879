// The one reading of the CI setting that every test looking for an outside
// tool goes by: set, and not empty, "0" or "false" in any case.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_env.h"

TEST(CISetting, UnsetEmptyZeroAndFalseMeanNotInCI)
{
    struct Case {
        const char *value; // nullptr: unset
        bool inCI;
    } cases[] = {
        {nullptr, false}, {"", false}, {"0", false},   {"false", false}, {"FALSE", false},
        {"False", false}, {"1", true}, {"true", true}, {"TRUE", true},   {"yes", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? "CI=\"" + std::string(c.value) + "\"" : std::string("CI unset"));
        mftest::ScopedEnv sCI("CI", c.value);
        EXPECT_EQ(mftest::InCI(), c.inCI);
    }
}
