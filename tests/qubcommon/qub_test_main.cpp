#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../common/descriptor_limit.h"
#include "qub_test_util.h"

int main(int argc, char **argv)
{
    // The transport's tests hold many descriptors in flight, and other tests
    // of this user may too.
    mftest::RaiseDescriptorLimit();
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the test binary, so each child starts clean.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children find the root in their environment and leave it be.
    std::unique_ptr<qubtest::TempDir> psRoot;
    if (!getenv(qubtest::kTempRootVariable)) {
        psRoot = std::make_unique<qubtest::TempDir>(true);
        if (!psRoot->Path().empty())
            setenv(qubtest::kTempRootVariable, psRoot->Path().c_str(), 1);
    }
    return RUN_ALL_TESTS();
}
