// Another user's identity for a child process of a test.
#ifndef MFTEST_BECOME_USER_H
#define MFTEST_BECOME_USER_H

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace mftest {

// In a child, with system calls only: takes another user's identity, all of
// it (uid, gid, no supplementary groups); false when refused.
inline bool BecomeUser(uid_t uiUid, gid_t uiGid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uiGid, uiGid, uiGid) == 0 &&
           setresuid(uiUid, uiUid, uiUid) == 0;
}

} // namespace mftest

#endif
