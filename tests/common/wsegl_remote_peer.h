// A remote framebuffer server written from the message table: it listens on
// the abstract address, answers each request with the reply the script asks
// for, and keeps every frame that an END_UPDATE closes.
#ifndef WSEGL_REMOTE_PEER_H
#define WSEGL_REMOTE_PEER_H

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fd_socket.h"
#include "hang_net.h"

namespace wstest {

using Bytes = std::vector<uint8_t>;

// Message types and codes as the link carries them.
enum : uint32_t {
    kMsgError = 2,
    kConnectDisplay = 101,
    kDisplayConnected = 102,
    kGetMappingInfo = 301,
    kMappingInfo = 302,
    kStartUpdate = 401,
    kUpdateStarted = 402,
    kEndUpdate = 601,
    kUpdateEnded = 602,
};

inline Bytes Words(std::initializer_list<uint32_t> aWords)
{
    Bytes ab;
    for (uint32_t w : aWords) {
        uint8_t au[4];
        memcpy(au, &w, 4);
        ab.insert(ab.end(), au, au + 4);
    }
    return ab;
}

inline uint32_t WordAt(const Bytes &ab, size_t uiIndex)
{
    uint32_t w = 0;
    if ((uiIndex + 1) * 4 <= ab.size())
        memcpy(&w, ab.data() + uiIndex * 4, 4);
    return w;
}

inline size_t CountOpenFDs()
{
    size_t uiCount = 0;
    DIR *psDir = opendir("/proc/self/fd");
    if (psDir == nullptr)
        return 0;
    while (struct dirent *psEntry = readdir(psDir)) {
        if (psEntry->d_name[0] != '.')
            uiCount++;
    }
    closedir(psDir);
    return uiCount - 1;  // the directory's own descriptor
}

inline size_t CountMappingsOf(const std::string &sName)
{
    std::ifstream sMaps("/proc/self/maps");
    std::string sLine;
    size_t uiCount = 0;
    while (std::getline(sMaps, sLine)) {
        if (sLine.find(sName) != std::string::npos)
            uiCount++;
    }
    return uiCount;
}

struct PeerScript {
    uint32_t uiWidth = 64;
    uint32_t uiHeight = 4;
    uint32_t uiDepth = 4;
    uint32_t uiFormat = 2;
    // Bytes beyond the framebuffer in the shared memory, filled with kCanary.
    uint32_t uiSlack = 4096;
    // A shared memory this much smaller than the framebuffer (0: big enough).
    uint32_t uiShortBy = 0;
    // Raw replies that replace the normal one, by request type.
    std::map<uint32_t, Bytes> mReplace;
    // Descriptors sent with MAPPING_INFO.
    int iMappingFDs = 1;
    // START_UPDATE requests (counted from 1) answered with an ERROR.
    std::set<int> setRefusedStarts;
    // END_UPDATE request (counted from 1) whose reply waits for Release().
    int iHeldEnd = 0;
    // Hang up instead of answering this request type (0: never).
    uint32_t uiHangUpOn = 0;
    // How many of the latest frames are kept (0: they are only counted).
    size_t uiKeepFrames = SIZE_MAX;
};

class RemotePeer {
  public:
    static constexpr uint8_t kFill = 0x5a;
    static constexpr uint8_t kCanary = 0xa5;
    static constexpr const char *kMemName = "wsegl-peer-fb";

    explicit RemotePeer(PeerScript sScript) : m_sScript(std::move(sScript)) {}
    ~RemotePeer() { Stop(); }

    // False when the address is taken or a call fails.
    bool Start()
    {
        uint64_t ui64Fb = FramebufferBytes();
        m_uiMemSize = ui64Fb + m_sScript.uiSlack;
        if (m_sScript.uiShortBy != 0)
            m_uiMemSize = ui64Fb > m_sScript.uiShortBy ? ui64Fb - m_sScript.uiShortBy : 0;
        m_iMemFD = memfd_create(kMemName, MFD_CLOEXEC);
        if (m_iMemFD < 0 || ftruncate(m_iMemFD, static_cast<off_t>(m_uiMemSize)) < 0)
            return false;
        if (m_uiMemSize != 0) {
            void *pv = mmap(nullptr, m_uiMemSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_iMemFD, 0);
            if (pv == MAP_FAILED)
                return false;
            m_pui8Mem = static_cast<uint8_t *>(pv);
            uint64_t ui64Fill = ui64Fb < m_uiMemSize ? ui64Fb : m_uiMemSize;
            memset(m_pui8Mem, kFill, ui64Fill);
            memset(m_pui8Mem + ui64Fill, kCanary, m_uiMemSize - ui64Fill);
        }
        m_iListenFD = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (m_iListenFD < 0)
            return false;
        struct sockaddr_un sAddr;
        memset(&sAddr, 0, sizeof(sAddr));
        sAddr.sun_family = AF_UNIX;
        memcpy(sAddr.sun_path + 1, "ZEL VNC SERVER", 14);
        if (bind(m_iListenFD, reinterpret_cast<struct sockaddr *>(&sAddr), sizeof(sAddr)) < 0 ||
            listen(m_iListenFD, 4) < 0)
            return false;
        m_sThread = std::thread([this] { Run(); });
        return true;
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> sGuard(m_sMutex);
            m_bStop = true;
            m_bReleased = true;
        }
        m_sCond.notify_all();
        if (m_sThread.joinable())
            m_sThread.join();
        if (m_iListenFD >= 0)
            close(m_iListenFD);
        m_iListenFD = -1;
        if (m_pui8Mem != nullptr)
            munmap(m_pui8Mem, m_uiMemSize);
        m_pui8Mem = nullptr;
        if (m_iMemFD >= 0)
            close(m_iMemFD);
        m_iMemFD = -1;
    }

    uint64_t FramebufferBytes() const
    {
        return static_cast<uint64_t>(m_sScript.uiWidth) * m_sScript.uiHeight * m_sScript.uiDepth;
    }

    // Waits (bounded) until n frames were closed by END_UPDATE.
    bool WaitFrames(size_t n, int iTimeoutMs = mftest::kHangNetMs)
    {
        std::unique_lock<std::mutex> sLock(m_sMutex);
        return m_sCond.wait_for(sLock, std::chrono::milliseconds(iTimeoutMs),
                                [&] { return m_uiFrameCount >= n; });
    }

    // Frames closed so far, kept or not.
    size_t FrameCount()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_uiFrameCount;
    }

    // A 32-bit word of the last kept frame (0 when there is none or it is short).
    uint32_t LastFrameWord(size_t uiIndex)
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_aFrames.empty() ? 0 : WordAt(m_aFrames.back(), uiIndex);
    }

    // True while a client is connected.
    bool Connected()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_bConnected;
    }

    // Waits (bounded) until n requests of a type arrived.
    bool WaitRequests(uint32_t uiType, size_t n, int iTimeoutMs = mftest::kHangNetMs)
    {
        std::unique_lock<std::mutex> sLock(m_sMutex);
        return m_sCond.wait_for(sLock, std::chrono::milliseconds(iTimeoutMs),
                                [&] { return CountLocked(uiType) >= n; });
    }

    // Waits (bounded) until a client came and went again.
    bool WaitClientGone(int iTimeoutMs = mftest::kHangNetMs)
    {
        std::unique_lock<std::mutex> sLock(m_sMutex);
        return m_sCond.wait_for(sLock, std::chrono::milliseconds(iTimeoutMs),
                                [&] { return m_iClientsGone >= 1; });
    }

    // From now on the reply to END_UPDATE number n (counted from 1) waits
    // for Release().
    void HoldEnd(int n)
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        m_sScript.iHeldEnd = n;
        m_bReleased = false;
    }

    // From now on each END_UPDATE is answered this much later, so that the
    // client's next frame waits that long in its swap.
    void DelayEnds(int iMs)
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        m_iEndDelayMs = iMs;
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> sGuard(m_sMutex);
            m_bReleased = true;
        }
        m_sCond.notify_all();
    }

    std::vector<std::pair<uint32_t, size_t>> Log()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_aLog;
    }

    std::vector<Bytes> Frames()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_aFrames;
    }

    // The whole shared memory as it is now, framebuffer and slack.
    Bytes Memory()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return Bytes(m_pui8Mem, m_pui8Mem + m_uiMemSize);
    }

    size_t Count(uint32_t uiType)
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return CountLocked(uiType);
    }

  private:
    size_t CountLocked(uint32_t uiType) const
    {
        size_t n = 0;
        for (const auto &sEntry : m_aLog)
            n += sEntry.first == uiType;
        return n;
    }

    void Run()
    {
        while (!Stopping()) {
            struct pollfd sPoll = {m_iListenFD, POLLIN, 0};
            if (poll(&sPoll, 1, 20) <= 0)
                continue;
            int iConn = accept4(m_iListenFD, nullptr, nullptr, SOCK_CLOEXEC);
            if (iConn < 0)
                continue;
            {
                std::lock_guard<std::mutex> sGuard(m_sMutex);
                m_bConnected = true;
            }
            Serve(iConn);
            close(iConn);
            {
                std::lock_guard<std::mutex> sGuard(m_sMutex);
                m_bConnected = false;
                m_iClientsGone++;
            }
            m_sCond.notify_all();
        }
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> sGuard(m_sMutex);
        return m_bStop;
    }

    void Serve(int iConn)
    {
        int iStarts = 0;
        int iEnds = 0;
        while (!Stopping()) {
            struct pollfd sPoll = {iConn, POLLIN, 0};
            if (poll(&sPoll, 1, 20) <= 0)
                continue;
            uint8_t aui8Buf[64];
            ssize_t iLen = recv(iConn, aui8Buf, sizeof(aui8Buf), MSG_TRUNC);
            if (iLen <= 0)
                return;
            Bytes abReq(aui8Buf, aui8Buf + (iLen < 64 ? iLen : 64));
            uint32_t uiType = WordAt(abReq, 0);
            {
                std::lock_guard<std::mutex> sGuard(m_sMutex);
                m_aLog.emplace_back(uiType, static_cast<size_t>(iLen));
            }
            m_sCond.notify_all();
            if (uiType == m_sScript.uiHangUpOn)
                return;
            Bytes abReply;
            int iFDs = 0;
            switch (uiType) {
            case kConnectDisplay:
                abReply = Words({kDisplayConnected, WordAt(abReq, 1), m_sScript.uiWidth,
                                 m_sScript.uiHeight, m_sScript.uiDepth, m_sScript.uiFormat});
                break;
            case kGetMappingInfo:
                abReply = Words({kMappingInfo, m_sScript.uiWidth, m_sScript.uiHeight,
                                 m_sScript.uiDepth});
                iFDs = m_sScript.iMappingFDs;
                break;
            case kStartUpdate:
                iStarts++;
                if (m_sScript.setRefusedStarts.count(iStarts))
                    abReply = Words({kMsgError, 202});
                else
                    abReply = Words({kUpdateStarted});
                break;
            case kEndUpdate: {
                iEnds++;
                std::unique_lock<std::mutex> sLock(m_sMutex);
                if (iEnds == m_sScript.iHeldEnd) {
                    m_sCond.wait_for(sLock, std::chrono::seconds(10), [&] { return m_bReleased; });
                }
                if (m_iEndDelayMs > 0)
                    m_sCond.wait_for(sLock, std::chrono::milliseconds(m_iEndDelayMs),
                                     [&] { return m_bStop; });
                m_uiFrameCount++;
                if (m_sScript.uiKeepFrames != 0) {
                    if (m_aFrames.size() >= m_sScript.uiKeepFrames)
                        m_aFrames.erase(m_aFrames.begin());
                    m_aFrames.emplace_back(m_pui8Mem, m_pui8Mem + m_uiMemSize);
                }
                abReply = Words({kUpdateEnded});
                sLock.unlock();
                m_sCond.notify_all();
                break;
            }
            default:
                abReply = Words({kMsgError, 1});
                break;
            }
            auto itReplace = m_sScript.mReplace.find(uiType);
            if (itReplace != m_sScript.mReplace.end())
                abReply = itReplace->second;
            SendReply(iConn, abReply, iFDs);
        }
    }

    void SendReply(int iConn, const Bytes &abReply, int iFDs)
    {
        (void)mftest::SendWithFDs(iConn, abReply.data(), abReply.size(),
                                  std::vector<int>(iFDs > 0 ? static_cast<size_t>(iFDs) : 0, m_iMemFD),
                                  MSG_NOSIGNAL | MSG_EOR);
    }

    PeerScript m_sScript;
    int m_iListenFD = -1;
    int m_iMemFD = -1;
    uint8_t *m_pui8Mem = nullptr;
    uint64_t m_uiMemSize = 0;
    std::thread m_sThread;
    std::mutex m_sMutex;
    std::condition_variable m_sCond;
    bool m_bStop = false;
    bool m_bReleased = false;
    int m_iEndDelayMs = 0;
    int m_iClientsGone = 0;
    bool m_bConnected = false;
    size_t m_uiFrameCount = 0;
    std::vector<std::pair<uint32_t, size_t>> m_aLog;
    std::vector<Bytes> m_aFrames;
};

}  // namespace wstest

#endif
