#include "fdlimit.h"

#include "transport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace {

int iProbeFD = -1;

int ProbeFD()
{
    if (iProbeFD < 0)
        iProbeFD = open("/", O_PATH | O_CLOEXEC);
    return iProbeFD;
}

// True when at least uiCount descriptors are free below the limit. The
// kernel's own count decides: the probe takes that many and gives them
// back, which costs in proportion to uiCount, not to the descriptors open.
bool FreeAtLeast(unsigned int uiCount)
{
    int iSource = ProbeFD();
    if (iSource < 0)
        return false;
    std::vector<int> aiTaken;
    aiTaken.reserve(uiCount);
    while (aiTaken.size() < uiCount) {
        int iFD = fcntl(iSource, F_DUPFD_CLOEXEC, 0);
        if (iFD < 0)
            break;
        aiTaken.push_back(iFD);
    }
    bool bRoom = aiTaken.size() == uiCount;
    for (int iFD : aiTaken)
        close(iFD);
    return bRoom;
}

}  // namespace

extern "C" {

void QUBFDLimitInitialise(void)
{
    struct rlimit sLimit;
    if (getrlimit(RLIMIT_NOFILE, &sLimit) == 0 && sLimit.rlim_cur < sLimit.rlim_max) {
        sLimit.rlim_cur = sLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &sLimit);  // the old limit stays when refused
    }
    ProbeFD();
}

KOR_BOOL QUBFDRoomForBuffers(unsigned int uiNumBuffers, unsigned int uiClosable)
{
    // The share that queues take copies from is held open inside the reserve.
    unsigned int uiNeeded =
        uiNumBuffers * QUB_FDS_PER_BUFFER + QUB_FD_RESERVE - QUBTransQueueShareHeld();
    return FreeAtLeast(uiNeeded > uiClosable ? uiNeeded - uiClosable : 0) ? KOR_TRUE : KOR_FALSE;
}

KOR_BOOL QUBFDRoomForConnection(void)
{
    // The newest connection is not in the table yet: one more for its spare.
    return FreeAtLeast(QUB_FD_SERVE_MARGIN + 1) ? KOR_TRUE : KOR_FALSE;
}

}  // extern "C"
