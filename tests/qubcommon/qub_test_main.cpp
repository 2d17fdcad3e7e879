#include <gtest/gtest.h>

#include "../common/descriptor_limit.h"

int main(int argc, char **argv)
{
    // The transport's tests hold many descriptors in flight, and other tests
    // of this user may too.
    mftest::RaiseDescriptorLimit();
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the test binary, so each child starts clean.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
