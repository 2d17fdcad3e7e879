// Test main: the remote framebuffer address is a fixed abstract name, which
// is machine-wide per network namespace. Each test process moves into a
// private user and network namespace of its own before anything runs, so
// parallel runs never meet.

#include "wsegl_test_env.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool WriteFile(const char *pszPath, const char *pszText)
{
    int iFD = open(pszPath, O_WRONLY | O_CLOEXEC);
    if (iFD < 0)
        return false;
    size_t uiLen = strlen(pszText);
    bool bOk = write(iFD, pszText, uiLen) == static_cast<ssize_t>(uiLen);
    close(iFD);
    return bOk;
}

bool EnterPrivateNamespace()
{
    uid_t uiUid = getuid();
    gid_t uiGid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    char acMap[64];
    snprintf(acMap, sizeof(acMap), "%u %u 1\n", static_cast<unsigned>(uiUid),
             static_cast<unsigned>(uiUid));
    if (!WriteFile("/proc/self/uid_map", acMap))
        return false;
    WriteFile("/proc/self/setgroups", "deny\n");
    snprintf(acMap, sizeof(acMap), "%u %u 1\n", static_cast<unsigned>(uiGid),
             static_cast<unsigned>(uiGid));
    WriteFile("/proc/self/gid_map", acMap);
    return true;
}

bool bPrivateNamespace = false;

}  // namespace

namespace wstest {

bool InPrivateNamespace()
{
    return bPrivateNamespace;
}

}  // namespace wstest

int main(int argc, char **argv)
{
    bPrivateNamespace = EnterPrivateNamespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
