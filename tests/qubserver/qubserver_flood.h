// What the flood tests share: a reader of the events a raw connection
// gets, a pipelined flood on a thread of its own, a bystander served all
// along and a watch on the server's log.
#ifndef QUBSERVER_FLOOD_H
#define QUBSERVER_FLOOD_H

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "qubserver_fixture.h"

namespace qubsrv {

struct Event {
    uint8_t ui8Type;
    unsigned uiSender;
    unsigned uiWindow;
    uint32_t uiData;
};

// The events a raw connection received, read as they come.
class EventTally {
public:
    explicit EventTally(int iFD) : m_iFD(iFD) {}
    // Reads what arrives within iMs; false once the server closed.
    bool ReadFor(int iMs)
    {
        int64_t iEnd = NowMs() + iMs;
        for (;;) {
            int iLeft = static_cast<int>(iEnd - NowMs());
            if (iLeft <= 0)
                return true;
            ssize_t iGot = Receive(65536, iLeft);
            if (iGot < 0)
                return false;
            if (iGot == 0)
                return true;
        }
    }
    // Reads the bytes that had arrived when called, no more; false once
    // the server closed.
    bool ReadArrived()
    {
        int iArrived = 0;
        if (ioctl(m_iFD, FIONREAD, &iArrived) != 0)
            return false;
        while (iArrived > 0) {
            ssize_t iGot = Receive(static_cast<size_t>(iArrived), kTimeoutMs);
            if (iGot <= 0)
                return false;
            iArrived -= static_cast<int>(iGot);
        }
        return true;
    }
    // Sends a NOOP and reads up to its reply: everything sent before it.
    bool ReadUpToNoop()
    {
        uint8_t ui8Noop = kNoop;
        if (send(m_iFD, &ui8Noop, 1, MSG_NOSIGNAL) != 1)
            return false;
        int64_t iEnd = NowMs() + kTimeoutMs;
        while (!m_bNoop) {
            if (NowMs() > iEnd || !ReadFor(50))
                return false;
        }
        m_bNoop = false;
        return true;
    }
    // Reads until the server closes the connection; false when it has not
    // within iMs.
    bool ReadToEnd(int iMs)
    {
        int64_t iEnd = NowMs() + iMs;
        for (;;) {
            int iLeft = static_cast<int>(iEnd - NowMs());
            if (iLeft <= 0)
                return false;
            if (Receive(65536, iLeft) < 0)
                return true;
        }
    }
    std::vector<Event> asEvents;
    size_t uiOther = 0; // replies other than a NOOP's

private:
    // One receive of at most uiMax bytes when some come within iWaitMs:
    // the count, 0 when none came, -1 once the server closed.
    ssize_t Receive(size_t uiMax, int iWaitMs)
    {
        struct pollfd sPoll = {m_iFD, POLLIN, 0};
        if (poll(&sPoll, 1, iWaitMs) != 1)
            return 0;
        uint8_t abBuffer[65536];
        ssize_t iGot = recv(m_iFD, abBuffer, std::min(uiMax, sizeof(abBuffer)), 0);
        if (iGot <= 0)
            return -1;
        m_abIn.insert(m_abIn.end(), abBuffer, abBuffer + iGot);
        Parse();
        return iGot;
    }
    void Parse()
    {
        size_t uiAt = 0;
        for (;;) {
            Bytes abHead(m_abIn.begin() + static_cast<long>(uiAt),
                         m_abIn.begin() + static_cast<long>(std::min(m_abIn.size(), uiAt + 3)));
            size_t uiLength = ServerMessageLength(abHead);
            if (uiLength == 0 || uiLength == SIZE_MAX || uiAt + uiLength > m_abIn.size())
                break;
            const uint8_t *pb = m_abIn.data() + uiAt;
            if (pb[0] == kEvent) {
                Bytes ab(pb, pb + 10);
                asEvents.push_back({ab[1], Get16(ab, 2), Get16(ab, 4), Get32(ab, 6)});
            } else if (pb[0] == kNoop) {
                m_bNoop = true;
            } else {
                uiOther++;
            }
            uiAt += uiLength;
        }
        m_abIn.erase(m_abIn.begin(), m_abIn.begin() + static_cast<long>(uiAt));
    }
    int m_iFD;
    Bytes m_abIn;
    bool m_bNoop = false;
};

// Sends the requests in batches and takes every reply (events passed over),
// each within iWaitMs; counts the replies in uiReplies. False when one is
// missing or an error.
inline bool Pipeline(Peer &sPeer, const std::vector<Bytes> &aabRequests,
                     std::atomic<size_t> &uiReplies, int iWaitMs = 60000)
{
    const size_t kBatch = 500;
    for (size_t uiAt = 0; uiAt < aabRequests.size(); uiAt += kBatch) {
        size_t uiEnd = std::min(aabRequests.size(), uiAt + kBatch);
        Bytes abBatch;
        for (size_t i = uiAt; i < uiEnd; i++)
            abBatch.insert(abBatch.end(), aabRequests[i].begin(), aabRequests[i].end());
        if (!sPeer.Send(abBatch))
            return false;
        for (size_t i = uiAt; i < uiEnd; i++) {
            Message s;
            do {
                s = sPeer.Next(iWaitMs);
            } while (s.Op() == kEvent);
            if (s.bClosed || s.Op() != aabRequests[i][0])
                return false;
            uiReplies++;
        }
    }
    return true;
}

// A Pipeline on a thread of its own. A flood still going when it is
// finished, or when this goes, is cut off: its socket is shut down.
class Flooding {
public:
    Flooding(Peer &sPeer, std::vector<Bytes> aabRequests, int iWaitMs = 60000)
        : m_sPeer(sPeer), m_aabRequests(std::move(aabRequests)), m_sThread([this, iWaitMs] {
              m_bServed = Pipeline(m_sPeer, m_aabRequests, m_uiReplies, iWaitMs);
              m_bDone = true;
          })
    {
    }
    ~Flooding() { Finish(0); }
    Flooding(const Flooding &) = delete;
    Flooding &operator=(const Flooding &) = delete;
    bool Done() const { return m_bDone; }
    size_t Replies() const { return m_uiReplies; }
    size_t Requests() const { return m_aabRequests.size(); }
    // Waits for the flood to end while its replies keep coming, and cuts it
    // off once none has come for iMs; true when every request was answered.
    bool Finish(int iMs)
    {
        size_t uiSeen = m_uiReplies;
        int64_t iEnd = NowMs() + iMs;
        while (!m_bDone && NowMs() < iEnd) {
            usleep(5000);
            if (m_uiReplies != uiSeen) {
                uiSeen = m_uiReplies;
                iEnd = NowMs() + iMs;
            }
        }
        if (!m_bDone)
            shutdown(m_sPeer.FD(), SHUT_RDWR);
        if (m_sThread.joinable())
            m_sThread.join();
        return m_bServed;
    }

private:
    Peer &m_sPeer;
    std::vector<Bytes> m_aabRequests;
    std::atomic<size_t> m_uiReplies{0};
    std::atomic<bool> m_bDone{false};
    bool m_bServed = false;
    std::thread m_sThread;
};

// A client served all along: a NOOP round trip every 20 ms on a thread of
// its own until stopped. It counts the NOOPs it sent and those answered, so
// that a test can tell it was answered within a stretch: a NOOP sent once
// the stretch began (Sent() then) was answered by its end (Answered() then).
class Bystander {
public:
    explicit Bystander(std::unique_ptr<Peer> psPeer)
        : m_psPeer(std::move(psPeer)), m_sThread([this] { Run(); })
    {
    }
    ~Bystander() { Stop(); }
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;
    size_t Sent() const { return m_uiSent; }
    size_t Answered() const { return m_uiAnswered; }
    // Stops once the NOOP on its way is answered: the longest round trip in
    // ms, or -1 when one was not answered (each has the hang net).
    int64_t Stop()
    {
        m_bStop = true;
        if (m_sThread.joinable())
            m_sThread.join();
        return m_bUnanswered ? -1 : m_iLongest;
    }

private:
    void Run()
    {
        while (!m_bStop) {
            int64_t iStart = NowMs();
            m_uiSent++;
            Message s;
            if (m_psPeer->Send({kNoop})) {
                do {
                    s = m_psPeer->Next(mftest::kHangNetMs);
                } while (s.Op() == kEvent);
            }
            if (s.Op() != kNoop) {
                m_bUnanswered = true;
                return;
            }
            m_uiAnswered++;
            m_iLongest = std::max<int64_t>(m_iLongest, NowMs() - iStart);
            usleep(20000);
        }
    }
    std::unique_ptr<Peer> m_psPeer;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_uiSent{0}, m_uiAnswered{0};
    bool m_bUnanswered = false;
    int64_t m_iLongest = 0;
    std::thread m_sThread;
};

// The lines of the server's log that hold one of the given texts, read as
// the log grows.
class LogWatch {
public:
    explicit LogWatch(const Server &sServer,
                      std::vector<std::string> asKeep = {"held up", "Client disconnected"})
        : m_sPath(sServer.LogPath()), m_asKeep(std::move(asKeep))
    {
    }
    ~LogWatch()
    {
        if (m_psFile)
            fclose(m_psFile);
    }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;
    // How often the text occurs in the kept lines so far.
    size_t Count(const std::string &sText)
    {
        Update();
        return CountOf(m_sKept, sText);
    }
    // Waits until the kept lines hold the text uiCount times; false when
    // they do not within iMs.
    bool Wait(const std::string &sText, size_t uiCount, int iMs)
    {
        int64_t iEnd = NowMs() + iMs;
        for (;;) {
            if (Count(sText) >= uiCount)
                return true;
            if (NowMs() > iEnd)
                return false;
            usleep(5000);
        }
    }
    const std::string &Kept()
    {
        Update();
        return m_sKept;
    }

private:
    void Update()
    {
        if (!m_psFile)
            m_psFile = fopen(m_sPath.c_str(), "r");
        if (!m_psFile)
            return;
        clearerr(m_psFile);
        char acBuffer[65536];
        size_t uiGot;
        while ((uiGot = fread(acBuffer, 1, sizeof(acBuffer), m_psFile)) > 0) {
            m_sPartial.append(acBuffer, uiGot);
            size_t uiStart = 0, uiEnd;
            while ((uiEnd = m_sPartial.find('\n', uiStart)) != std::string::npos) {
                std::string sLine = m_sPartial.substr(uiStart, uiEnd + 1 - uiStart);
                for (const std::string &sKeep : m_asKeep) {
                    if (sLine.find(sKeep) != std::string::npos) {
                        m_sKept += sLine;
                        break;
                    }
                }
                uiStart = uiEnd + 1;
            }
            m_sPartial.erase(0, uiStart);
        }
    }
    std::string m_sPath;
    std::vector<std::string> m_asKeep;
    FILE *m_psFile = nullptr;
    std::string m_sPartial, m_sKept;
};

// The log line of a hold-up, and the start of the one of a disconnect.
inline std::string HeldUpLine(unsigned uiClient, unsigned uiReceiver)
{
    return "[Client " + std::to_string(uiClient) + "] held up: client " +
           std::to_string(uiReceiver) + " does not read its events\n";
}
inline std::string DisconnectLine(unsigned uiClient)
{
    return "[Client " + std::to_string(uiClient) + "] Client disconnected";
}

// What the log tells of a client's drops: for each line "[Client N]
// connection F: dropped: WHY" of the client, WHY, and whether the line came
// before the client's "Client disconnected".
struct Drop {
    std::string sWhy;
    bool bBeforeDisconnect;
};
inline std::vector<Drop> DropsOf(const std::string &sLog, unsigned uiClient)
{
    std::vector<Drop> asDrops;
    const std::string sDisconnect = DisconnectLine(uiClient);
    bool bDisconnected = false;
    size_t uiStart = 0;
    while (uiStart < sLog.size()) {
        size_t uiEnd = sLog.find('\n', uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = sLog.size();
        std::string sLine = sLog.substr(uiStart, uiEnd - uiStart);
        uiStart = uiEnd + 1;
        unsigned uiOf = 0;
        int iConnection = -1, iWhyAt = 0;
        if (sLine.compare(0, sDisconnect.size(), sDisconnect) == 0)
            bDisconnected = true;
        else if (sscanf(sLine.c_str(), "[Client %u] connection %d: dropped: %n", &uiOf,
                        &iConnection, &iWhyAt) == 2 &&
                 iWhyAt > 0 && uiOf == uiClient)
            asDrops.push_back({sLine.substr(static_cast<size_t>(iWhyAt)), !bDisconnected});
    }
    return asDrops;
}

// The log tells once why the client was dropped, sWhy, before its "Client
// disconnected" (when bDisconnect; a connection the server closes at once
// gets none), and never again.
inline ::testing::AssertionResult DroppedFor(const std::string &sLog, unsigned uiClient,
                                             const std::string &sWhy, bool bDisconnect = true)
{
    std::vector<Drop> asDrops = DropsOf(sLog, uiClient);
    bool bDisconnected = CountOf(sLog, DisconnectLine(uiClient)) > 0;
    if (asDrops.size() == 1 && asDrops[0].sWhy == sWhy && asDrops[0].bBeforeDisconnect &&
        (bDisconnected || !bDisconnect))
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult sFailure = ::testing::AssertionFailure();
    sFailure << "client " << uiClient << ": " << asDrops.size() << " drop lines, want one \""
             << sWhy << "\"" << (bDisconnect ? " before its disconnect" : "") << "; log:\n"
             << sLog;
    return sFailure;
}

// Waits until the log shows the hold-up line (true), or until the flood is
// done or has not been served for iStallMs: a hold-up that the log does not
// tell of (false). fnServed counts what the flooder got so far.
inline bool WaitHeldUp(LogWatch &sLog, const std::string &sLine,
                       const std::function<size_t()> &fnServed, const std::function<bool()> &fnDone,
                       int iStallMs = 10000)
{
    const int64_t kMaxMs = 120000;
    int64_t iStart = NowMs(), iLastServed = iStart;
    size_t uiServed = fnServed();
    while (NowMs() - iStart < kMaxMs) {
        if (sLog.Count(sLine) > 0)
            return true;
        if (fnDone())
            return sLog.Count(sLine) > 0;
        usleep(20000);
        size_t uiNow = fnServed();
        if (uiNow != uiServed) {
            uiServed = uiNow;
            iLastServed = NowMs();
        } else if (NowMs() - iLastServed > iStallMs) {
            return sLog.Count(sLine) > 0;
        }
    }
    return false;
}
inline bool WaitHeldUp(LogWatch &sLog, const std::string &sLine, const Flooding &sFlood)
{
    return WaitHeldUp(
        sLog, sLine, [&] { return sFlood.Replies(); }, [&] { return sFlood.Done(); });
}

// WaitHeldUp, telling on failure how far the flood got and what the log holds.
inline ::testing::AssertionResult HeldUpInTime(LogWatch &sLog, const std::string &sLine,
                                               const Flooding &sFlood)
{
    if (WaitHeldUp(sLog, sLine, sFlood))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no hold-up logged; " << sFlood.Replies() << " of "
                                         << sFlood.Requests() << " replies; log:\n"
                                         << sLog.Kept();
}

inline std::vector<uint32_t> InternAtoms(Peer &sPeer, size_t uiCount, const std::string &sPrefix)
{
    std::vector<Bytes> aab;
    for (size_t i = 0; i < uiCount; i++)
        aab.push_back(InternAtom(sPrefix + std::to_string(i)));
    std::vector<uint32_t> auiAtoms;
    for (size_t uiAt = 0; uiAt < aab.size(); uiAt += 500) {
        Bytes abBatch;
        size_t uiEnd = std::min(aab.size(), uiAt + 500);
        for (size_t i = uiAt; i < uiEnd; i++)
            abBatch.insert(abBatch.end(), aab[i].begin(), aab[i].end());
        EXPECT_TRUE(sPeer.Send(abBatch));
        for (size_t i = uiAt; i < uiEnd; i++)
            auiAtoms.push_back(ReplyAtom(sPeer.Call({})));
    }
    return auiAtoms;
}

// A client asks for replies of its own that fill most of what it may have
// queued (1 037 051 bytes) and does not read them.
const unsigned kOwnReplies = 17;
inline void AskForOwnReplies(Peer &sPeer)
{
    const unsigned kValue = 61000;
    uint32_t uiAtom = ReplyAtom(sPeer.Call(InternAtom("big")));
    ASSERT_NE(uiAtom, 0u);
    ASSERT_EQ(sPeer.Call(SetProperty(0, 0, uiAtom, Bytes(kValue, 0x5a))).Op(), kSetProperty);
    for (unsigned i = 0; i < kOwnReplies; i++)
        ASSERT_TRUE(sPeer.Send(ReadProperty(0, 0, uiAtom, 0, kValue)));
}

} // namespace qubsrv

#endif
