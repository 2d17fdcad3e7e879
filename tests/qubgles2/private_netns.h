// Abstract socket names are machine-wide; a test that listens on a fixed one
// moves itself (and every child it starts) into a network namespace of its
// own first.
#ifndef QUBGLES2_PRIVATE_NETNS_H
#define QUBGLES2_PRIVATE_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace gles2test {

inline bool WriteSmallFile(const char *pszPath, const std::string &sText)
{
    int iFD = open(pszPath, O_WRONLY | O_CLOEXEC);
    if (iFD < 0)
        return false;
    bool bOk = write(iFD, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    close(iFD);
    return bOk;
}

// Must run while the process has one thread. True when the namespace is private.
inline bool EnterPrivateNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    uid_t uiUid = geteuid();
    gid_t uiGid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // Keep our own ids inside the new user namespace.
    WriteSmallFile("/proc/self/setgroups", "deny");
    return WriteSmallFile("/proc/self/uid_map",
                          std::to_string(uiUid) + " " + std::to_string(uiUid) + " 1") &&
           WriteSmallFile("/proc/self/gid_map",
                          std::to_string(uiGid) + " " + std::to_string(uiGid) + " 1");
}

} // namespace gles2test

#endif
