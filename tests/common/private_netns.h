// Abstract socket names are machine-wide per network namespace. A test or
// benchmark that listens on a fixed one moves itself (and every child it
// starts) into a network namespace of its own before it starts any thread.
// Where none can be made it shares the host's; ctest then serialises the
// tests with the resource lock "zel_remote_framebuffer".
#ifndef MFTEST_PRIVATE_NETNS_H
#define MFTEST_PRIVATE_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mftest {

inline bool WriteProcFile(const char *pszPath, const std::string &sText)
{
    int iFD = open(pszPath, O_WRONLY | O_CLOEXEC);
    if (iFD < 0)
        return false;
    bool bOk = write(iFD, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    close(iFD);
    return bOk;
}

// Must run while the process has one thread. True when the network namespace
// is now private. MFTEST_NO_NETNS=1 makes it refuse, to try the shared case.
inline bool EnterPrivateNetworkNamespace()
{
    const char *pszRefuse = std::getenv("MFTEST_NO_NETNS");
    if (pszRefuse != nullptr && std::strcmp(pszRefuse, "1") == 0)
        return false;
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    const std::string sUid = std::to_string(geteuid()), sGid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // Keep our own ids inside the new user namespace; the network namespace
    // is private even where a map is refused.
    WriteProcFile("/proc/self/uid_map", sUid + " " + sUid + " 1\n");
    WriteProcFile("/proc/self/setgroups", "deny\n");
    WriteProcFile("/proc/self/gid_map", sGid + " " + sGid + " 1\n");
    return true;
}

}  // namespace mftest

#endif
