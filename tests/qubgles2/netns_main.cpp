// Test main for the executables whose tests listen on the remote framebuffer's
// fixed abstract address.
#include "private_netns.h"

#include <gtest/gtest.h>

int main(int iArgc, char **ppszArgv)
{
    // Listing tests needs no namespace; running them does (ctest also holds
    // a resource lock for the case that no namespace can be made).
    bool bListing = false;
    for (int i = 1; i < iArgc; i++)
        bListing = bListing || std::string(ppszArgv[i]).rfind("--gtest_list_tests", 0) == 0;
    if (!bListing && !gles2test::EnterPrivateNetworkNamespace())
        fprintf(stderr, "note: no private network namespace; relying on the resource lock\n");
    testing::InitGoogleTest(&iArgc, ppszArgv);
    return RUN_ALL_TESTS();
}
