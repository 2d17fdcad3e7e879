// Test main for the executables whose tests listen on the remote
// framebuffer's fixed abstract address.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "descriptor_limit.h"
#include "private_netns.h"

int main(int iArgc, char **ppszArgv)
{
    // Listing the tests needs no namespace.
    bool bListing = false;
    for (int i = 1; i < iArgc; i++)
        bListing = bListing || std::string(ppszArgv[i]).rfind("--gtest_list_tests", 0) == 0;
    if (!bListing && !mftest::EnterPrivateNetworkNamespace())
        fprintf(stderr, "note: no private network namespace; relying on the resource lock\n");
    // The remote framebuffer's peer passes descriptors, and other tests of
    // this user may hold many in flight.
    mftest::RaiseDescriptorLimit();
    testing::InitGoogleTest(&iArgc, ppszArgv);
    return RUN_ALL_TESTS();
}
