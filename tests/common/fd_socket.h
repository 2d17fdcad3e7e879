// Raw socket calls that carry descriptors (SCM_RIGHTS) for the test peers.
// Written apart from the window system's own transport so that the peers
// check it instead of sharing its faults.
#ifndef MFTEST_FD_SOCKET_H
#define MFTEST_FD_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <vector>

namespace mftest {

// The most descriptors one received message can carry here.
const int kMaxPassedFDs = 16;

// One sendmsg of uiLength bytes with the descriptors attached (none when
// aiFDs is empty); returns what sendmsg returns.
inline ssize_t SendWithFDs(int iSocket, const void *pv, size_t uiLength,
                           const std::vector<int> &aiFDs, int iFlags = MSG_NOSIGNAL)
{
    struct iovec sVector = {const_cast<void *>(pv), uiLength};
    struct msghdr sHeader;
    memset(&sHeader, 0, sizeof(sHeader));
    sHeader.msg_iov = &sVector;
    sHeader.msg_iovlen = 1;
    std::vector<struct cmsghdr> asControl;  // aligned room for the header and descriptors
    if (!aiFDs.empty()) {
        const size_t uiFDBytes = aiFDs.size() * sizeof(int);
        const size_t uiSpace = CMSG_SPACE(uiFDBytes);
        asControl.resize((uiSpace + sizeof(struct cmsghdr) - 1) / sizeof(struct cmsghdr));
        memset(asControl.data(), 0, asControl.size() * sizeof(struct cmsghdr));
        sHeader.msg_control = asControl.data();
        sHeader.msg_controllen = uiSpace;
        struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader);
        psCmsg->cmsg_level = SOL_SOCKET;
        psCmsg->cmsg_type = SCM_RIGHTS;
        psCmsg->cmsg_len = CMSG_LEN(uiFDBytes);
        memcpy(CMSG_DATA(psCmsg), aiFDs.data(), uiFDBytes);
    }
    return sendmsg(iSocket, &sHeader, iFlags);
}

// The same with one descriptor, or none when iPassFD < 0.
inline ssize_t SendWithFD(int iSocket, const void *pv, size_t uiLength, int iPassFD,
                          int iFlags = MSG_NOSIGNAL)
{
    return SendWithFDs(iSocket, pv, uiLength,
                       iPassFD >= 0 ? std::vector<int>{iPassFD} : std::vector<int>(), iFlags);
}

// uiCount copies of iFD passed on iSocket, 250 to a one-byte message, so
// that they stay in flight until the peer reads them; false when a send
// failed.
inline bool PassCopies(int iSocket, int iFD, unsigned uiCount, int iFlags = MSG_NOSIGNAL)
{
    const unsigned kPerMessage = 250;
    const char cByte = 0;
    for (unsigned uiSent = 0; uiSent < uiCount;) {
        unsigned uiNow = uiCount - uiSent < kPerMessage ? uiCount - uiSent : kPerMessage;
        if (SendWithFDs(iSocket, &cByte, 1, std::vector<int>(uiNow, iFD), iFlags) != 1)
            return false;
        uiSent += uiNow;
    }
    return true;
}

// One recvmsg into pv; descriptors that came with it are appended to aiFDs.
// Returns what recvmsg returns.
inline ssize_t ReceiveWithFDs(int iSocket, void *pv, size_t uiLength, std::vector<int> &aiFDs,
                              int iFlags = MSG_CMSG_CLOEXEC)
{
    struct iovec sVector = {pv, uiLength};
    union {
        char ac[CMSG_SPACE(sizeof(int) * kMaxPassedFDs)];
        struct cmsghdr sAlign;
    } uControl;
    struct msghdr sHeader;
    memset(&sHeader, 0, sizeof(sHeader));
    sHeader.msg_iov = &sVector;
    sHeader.msg_iovlen = 1;
    sHeader.msg_control = uControl.ac;
    sHeader.msg_controllen = sizeof(uControl.ac);
    ssize_t iGot = recvmsg(iSocket, &sHeader, iFlags);
    if (iGot < 0)
        return iGot;
    for (struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader); psCmsg;
         psCmsg = CMSG_NXTHDR(&sHeader, psCmsg)) {
        if (psCmsg->cmsg_level != SOL_SOCKET || psCmsg->cmsg_type != SCM_RIGHTS)
            continue;
        size_t uiCount = (psCmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < uiCount; i++) {
            int iFD;
            memcpy(&iFD, CMSG_DATA(psCmsg) + i * sizeof(int), sizeof(int));
            aiFDs.push_back(iFD);
        }
    }
    return iGot;
}

}  // namespace mftest

#endif
