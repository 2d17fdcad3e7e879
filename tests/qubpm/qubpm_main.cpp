// The composing tests run in a network namespace of their own: the remote
// framebuffer's address is fixed.

#include <gtest/gtest.h>

#include <cstdio>

#include "qubpm_remotefb.h"

int main(int argc, char **argv)
{
    if (!qubpm::EnterOwnNetworkNamespace())
        fprintf(stderr, "qubpm: no private network namespace; sharing the host's\n");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
