// The soft limit of descriptors raised to the hard one, as the server does,
// or lowered to leave a test a given number free.
// The kernel counts a user's descriptors in flight against the limit of the
// process that passes one: a test that passes descriptors while another
// test of the same user holds many in flight needs the room above them.
#ifndef MFTEST_DESCRIPTOR_LIMIT_H
#define MFTEST_DESCRIPTOR_LIMIT_H

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>

namespace mftest {

inline void RaiseDescriptorLimit()
{
    struct rlimit sLimit;
    if (getrlimit(RLIMIT_NOFILE, &sLimit) == 0 && sLimit.rlim_cur < sLimit.rlim_max) {
        sLimit.rlim_cur = sLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &sLimit);
    }
}

// Lowers the soft limit so that exactly uiCount descriptors are free below
// it.
inline bool LeaveFree(unsigned int uiCount)
{
    unsigned int uiFree = 0;
    for (int iFD = 0; iFD < (1 << 20); iFD++) {
        if (fcntl(iFD, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (uiFree++ == uiCount) {
            struct rlimit sLimit;
            if (getrlimit(RLIMIT_NOFILE, &sLimit) != 0)
                return false;
            sLimit.rlim_cur = static_cast<rlim_t>(iFD);
            return setrlimit(RLIMIT_NOFILE, &sLimit) == 0;
        }
    }
    return false;
}

}  // namespace mftest

#endif
