// A remote framebuffer server for the compositor's tests: it answers the
// display module's requests on the fixed abstract address, lends a shared
// framebuffer and keeps a copy of the last finished frame.
#ifndef QUBPM_REMOTEFB_H
#define QUBPM_REMOTEFB_H

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qubpm {

inline bool WriteSmallFile(const char *pszPath, const std::string &sText)
{
    int iFD = open(pszPath, O_WRONLY | O_CLOEXEC);
    if (iFD < 0)
        return false;
    bool bOk = write(iFD, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    close(iFD);
    return bOk;
}

// The framebuffer's address is the same for every process of a network
// namespace: the tests take one of their own while they have one thread.
inline bool EnterOwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    uid_t uiUid = geteuid();
    gid_t uiGid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    WriteSmallFile("/proc/self/setgroups", "deny");
    return WriteSmallFile("/proc/self/uid_map",
                          std::to_string(uiUid) + " " + std::to_string(uiUid) + " 1") &&
           WriteSmallFile("/proc/self/gid_map",
                          std::to_string(uiGid) + " " + std::to_string(uiGid) + " 1");
}

class RemoteFramebuffer {
public:
    enum : uint32_t {
        kError = 2, kConnectDisplay = 101, kDisplayConnected = 102, kGetMappingInfo = 301,
        kMappingInfo = 302, kStartUpdate = 401, kUpdateStarted = 402, kEndUpdate = 601,
        kUpdateEnded = 602
    };

    // Without bKeepFrames only the frames are counted.
    RemoteFramebuffer(uint32_t uiWidth, uint32_t uiHeight, bool bKeepFrames = true)
        : m_uiWidth(uiWidth), m_uiHeight(uiHeight), m_bKeepFrames(bKeepFrames)
    {
        m_iListen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un sAddress;
        memset(&sAddress, 0, sizeof(sAddress));
        sAddress.sun_family = AF_UNIX;
        memcpy(sAddress.sun_path + 1, "ZEL VNC SERVER", 14);
        if (m_iListen < 0 ||
            bind(m_iListen, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0 ||
            listen(m_iListen, 4) != 0)
            return;
        m_iMemFD = memfd_create("qubpm-fb", MFD_CLOEXEC);
        size_t uiBytes = Bytes();
        if (m_iMemFD < 0 || ftruncate(m_iMemFD, static_cast<off_t>(uiBytes)) != 0)
            return;
        void *pv = mmap(nullptr, uiBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_iMemFD, 0);
        if (pv == MAP_FAILED)
            return;
        m_pui32Mapping = static_cast<uint32_t *>(pv);
        m_bListening = true;
        m_sThread = std::thread([this] { Serve(); });
    }
    ~RemoteFramebuffer()
    {
        {
            std::lock_guard<std::mutex> sLock(m_sMutex);
            m_bStop = true;
        }
        if (m_sThread.joinable())
            m_sThread.join();
        if (m_pui32Mapping)
            munmap(m_pui32Mapping, Bytes());
        if (m_iMemFD >= 0)
            close(m_iMemFD);
        if (m_iListen >= 0)
            close(m_iListen);
    }
    bool Listening() const { return m_bListening; }
    uint32_t Width() const { return m_uiWidth; }
    uint32_t Height() const { return m_uiHeight; }

    unsigned Frames()
    {
        std::lock_guard<std::mutex> sLock(m_sMutex);
        return m_uiFrames;
    }
    // Waits until at least this many frames ended; false on timeout.
    bool WaitFrames(unsigned uiCount, int iTimeoutMs = 10000)
    {
        std::unique_lock<std::mutex> sLock(m_sMutex);
        return m_sChanged.wait_for(sLock, std::chrono::milliseconds(iTimeoutMs),
                                   [&] { return m_uiFrames >= uiCount; });
    }
    // A pixel (0xAARRGGBB) of the last frame that ended.
    uint32_t Pixel(uint32_t uiX, uint32_t uiY)
    {
        std::lock_guard<std::mutex> sLock(m_sMutex);
        if (m_aui32Last.empty() || uiX >= m_uiWidth || uiY >= m_uiHeight)
            return 0;
        return m_aui32Last[static_cast<size_t>(uiY) * m_uiWidth + uiX];
    }
    bool Connected()
    {
        std::lock_guard<std::mutex> sLock(m_sMutex);
        return m_bConnected;
    }

private:
    size_t Bytes() const { return static_cast<size_t>(m_uiWidth) * m_uiHeight * 4; }

    bool Reply(int iFD, const std::vector<uint32_t> &aui32, int iPassFD = -1)
    {
        struct iovec sVec = {const_cast<uint32_t *>(aui32.data()), aui32.size() * 4};
        struct msghdr sHeader;
        memset(&sHeader, 0, sizeof(sHeader));
        sHeader.msg_iov = &sVec;
        sHeader.msg_iovlen = 1;
        union {
            char ac[CMSG_SPACE(sizeof(int))];
            struct cmsghdr sAlign;
        } uControl;
        if (iPassFD >= 0) {
            memset(&uControl, 0, sizeof(uControl));
            sHeader.msg_control = uControl.ac;
            sHeader.msg_controllen = sizeof(uControl.ac);
            struct cmsghdr *psCmsg = CMSG_FIRSTHDR(&sHeader);
            psCmsg->cmsg_level = SOL_SOCKET;
            psCmsg->cmsg_type = SCM_RIGHTS;
            psCmsg->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(psCmsg), &iPassFD, sizeof(int));
        }
        return sendmsg(iFD, &sHeader, MSG_NOSIGNAL | MSG_EOR) ==
               static_cast<ssize_t>(aui32.size() * 4);
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> sLock(m_sMutex);
        return m_bStop;
    }

    // One display connection at a time, until the test ends.
    void Serve()
    {
        while (!Stopping()) {
            struct pollfd sPoll = {m_iListen, POLLIN, 0};
            if (poll(&sPoll, 1, 50) != 1)
                continue;
            int iFD = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iFD < 0)
                continue;
            {
                std::lock_guard<std::mutex> sLock(m_sMutex);
                m_bConnected = true;
            }
            ServeConnection(iFD);
            close(iFD);
            {
                std::lock_guard<std::mutex> sLock(m_sMutex);
                m_bConnected = false;
            }
        }
    }

    void ServeConnection(int iFD)
    {
        while (!Stopping()) {
            struct pollfd sPoll = {iFD, POLLIN, 0};
            if (poll(&sPoll, 1, 50) != 1)
                continue;
            uint32_t aui32[8] = {0};
            ssize_t iGot = recv(iFD, aui32, sizeof(aui32), 0);
            if (iGot <= 0)
                return;
            if (iGot < 4) {
                Reply(iFD, {kError, 2});
                continue;
            }
            switch (aui32[0]) {
            case kConnectDisplay:
                Reply(iFD, {kDisplayConnected, aui32[1], m_uiWidth, m_uiHeight, 4, 2});
                break;
            case kGetMappingInfo:
                Reply(iFD, {kMappingInfo, m_uiWidth, m_uiHeight, 4}, m_iMemFD);
                break;
            case kStartUpdate:
                Reply(iFD, {kUpdateStarted});
                break;
            case kEndUpdate: {
                std::vector<uint32_t> aui32Frame;
                if (m_bKeepFrames)
                    aui32Frame.assign(m_pui32Mapping, m_pui32Mapping + Bytes() / 4);
                {
                    std::lock_guard<std::mutex> sLock(m_sMutex);
                    m_aui32Last.swap(aui32Frame);
                    m_uiFrames++;
                }
                m_sChanged.notify_all();
                Reply(iFD, {kUpdateEnded});
                break;
            }
            default:
                Reply(iFD, {kError, 1});
                break;
            }
        }
    }

    uint32_t m_uiWidth, m_uiHeight;
    bool m_bKeepFrames;
    int m_iListen = -1, m_iMemFD = -1;
    uint32_t *m_pui32Mapping = nullptr;
    bool m_bListening = false;
    std::mutex m_sMutex;
    std::condition_variable m_sChanged;
    bool m_bStop = false, m_bConnected = false;
    unsigned m_uiFrames = 0;
    std::vector<uint32_t> m_aui32Last;
    std::thread m_sThread;
};

}  // namespace qubpm

#endif
