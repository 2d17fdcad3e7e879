// The soft limit of descriptors raised to the hard one, as the server does.
// The kernel counts a user's descriptors in flight against the limit of the
// process that passes one: a test that passes descriptors while another
// test of the same user holds many in flight needs the room above them.
#ifndef MFTEST_DESCRIPTOR_LIMIT_H
#define MFTEST_DESCRIPTOR_LIMIT_H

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

}  // namespace mftest

#endif
