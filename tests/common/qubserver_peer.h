// A qub_server started for one test, and a raw peer that speaks the wire
// protocol with its own byte layouts.
#ifndef QUBSERVER_PEER_H
#define QUBSERVER_PEER_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fd_socket.h"
#include "hang_net.h"
#include "private_dir.h"
#include "become_user.h"
#include "scoped_env.h"

namespace qubsrv {

using Bytes = std::vector<uint8_t>;

// Opcodes, errors and events as the wire carries them.
enum : uint8_t {
    kNoop = 0, kAnnounce = 1, kCreateWindow = 2, kInternAtom = 3, kSetProperty = 4,
    kWriteProperty = 6, kReadProperty = 8, kDestroyWindow = 12, kCloseDisplay = 13, kEvent = 14,
    kListWindows = 15, kError = 16, kPropertyLength = 17, kBlit = 20, kListProperties = 21,
    kAtomName = 23, kLockBuffer = 26, kUnlockBuffer = 27, kSendEvent = 30
};
enum : uint8_t {
    kBadRequest = 1, kBadWindow, kBadCoord, kBadSize, kBadFlags, kBadDisplay, kBadAtom,
    kBadAccess, kBadRange, kBadProperty, kBadVersion, kBadAuth, kBadAlloc, kBadOperation,
    kBadNamespace, kLockUnavailable
};
enum : uint8_t {
    kCreateNotify = 1, kDestroyNotify, kPropertyNotify, kRPropertyNotify, kKeyPress,
    kClientMessage
};

const int kTimeoutMs = 5000;

inline void Put16(Bytes &ab, unsigned v)
{
    ab.push_back(static_cast<uint8_t>(v));
    ab.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes &ab, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        ab.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline unsigned Get16(const Bytes &ab, size_t i)
{
    return ab[i] | static_cast<unsigned>(ab[i + 1]) << 8;
}
inline uint32_t Get32(const Bytes &ab, size_t i)
{
    return ab[i] | static_cast<uint32_t>(ab[i + 1]) << 8 | static_cast<uint32_t>(ab[i + 2]) << 16 |
           static_cast<uint32_t>(ab[i + 3]) << 24;
}

inline int64_t NowMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

// In a forked child: runs the program with the arguments, or ends with 127.
[[noreturn]] inline void ExecProgram(const char *pszPath, const std::vector<std::string> &asArgs)
{
    std::vector<char *> apszArgv;
    apszArgv.push_back(const_cast<char *>(pszPath));
    for (auto &s : asArgs)
        apszArgv.push_back(const_cast<char *>(s.c_str()));
    apszArgv.push_back(nullptr);
    execv(pszPath, apszArgv.data());
    _exit(127);
}

// The descriptors a process holds; with uiBelow, only those numbered below
// it (a descriptor inherited above a limit takes none of it).
inline size_t CountFDs(pid_t iPid, rlim_t uiBelow = RLIM_INFINITY)
{
    std::string sPath = "/proc/" + std::to_string(iPid) + "/fd";
    DIR *psDir = opendir(sPath.c_str());
    if (!psDir)
        return 0;
    size_t uiCount = 0;
    while (struct dirent *psEntry = readdir(psDir))
        if (psEntry->d_name[0] != '.' && strtoull(psEntry->d_name, nullptr, 10) < uiBelow)
            uiCount++;
    closedir(psDir);
    return uiCount;
}

// Waits (bounded) for a child to end: its wait status, or -1 when it took
// too long (it is killed then).
inline int WaitExit(pid_t iPid, int iTimeoutMs = kTimeoutMs)
{
    int64_t iEnd = NowMs() + iTimeoutMs;
    int iStatus = 0;
    while (waitpid(iPid, &iStatus, WNOHANG) == 0) {
        if (NowMs() > iEnd) {
            kill(iPid, SIGKILL);
            waitpid(iPid, &iStatus, 0);
            return -1;
        }
        usleep(2000);
    }
    return iStatus;
}

// Waits (bounded) for a child to end, killing it when it takes too long.
inline void Reap(pid_t iPid, int iTimeoutMs = kTimeoutMs)
{
    WaitExit(iPid, iTimeoutMs);
}

// A whole file as text ("" when it cannot be read).
inline std::string ReadFile(const std::string &sPath)
{
    std::string sText;
    FILE *psFile = fopen(sPath.c_str(), "r");
    if (!psFile)
        return sText;
    char acBuf[4096];
    size_t uiGot;
    while ((uiGot = fread(acBuf, 1, sizeof(acBuf), psFile)) > 0)
        sText.append(acBuf, uiGot);
    fclose(psFile);
    return sText;
}

// Whether the programs of this build run under the address or the thread
// sanitizer: their resident memory then holds the sanitizer's own shadow
// and bookkeeping too.
#if defined(__has_feature)
#define QUBTEST_HAS_FEATURE(x) __has_feature(x)
#else
#define QUBTEST_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || QUBTEST_HAS_FEATURE(address_sanitizer)
const bool kAddressSanitized = true;
#else
const bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__) || QUBTEST_HAS_FEATURE(thread_sanitizer)
const bool kThreadSanitized = true;
#else
const bool kThreadSanitized = false;
#endif

// The number on the line "KEY" of /proc/PID/FILE (a figure in KiB for most
// keys), 0 when unknown.
inline uint64_t ProcFigure(pid_t iPid, const char *pszFile, const std::string &sKey)
{
    std::string sText = ReadFile("/proc/" + std::to_string(iPid) + "/" + pszFile);
    size_t uiAt = sText.find(sKey);
    if (uiAt == std::string::npos)
        return 0;
    return strtoull(sText.c_str() + uiAt + sKey.size(), nullptr, 10);
}

// The peak resident memory of a process in KiB (VmHWM), 0 when unknown.
inline uint64_t PeakResidentKiB(pid_t iPid)
{
    return ProcFigure(iPid, "status", "VmHWM:");
}

using mftest::ScopedEnv;

// While it lives, a server started under the address sanitizer keeps little
// freed memory in its quarantine, so that its peak resident memory tells
// what it holds.
class SmallQuarantine {
public:
    SmallQuarantine() : m_sEnv("ASAN_OPTIONS", With(getenv("ASAN_OPTIONS")).c_str()) {}

private:
    static std::string With(const char *pszOld)
    {
        std::string sOld = pszOld ? pszOld : "";
        return sOld + (sOld.empty() ? "" : ":") + "quarantine_size_mb=8";
    }
    ScopedEnv m_sEnv;
};

// How often sWhat occurs in sText (overlapping ones too).
inline size_t CountOf(const std::string &sText, const std::string &sWhat)
{
    size_t uiFound = 0;
    for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1))
        uiFound++;
    return uiFound;
}

using mftest::BecomeUser;

// A connection to the socket at the path, or -1.
inline int DialSocket(const std::string &sPath)
{
    int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sAddress;
    memset(&sAddress, 0, sizeof(sAddress));
    sAddress.sun_family = AF_UNIX;
    snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s", sPath.c_str());
    if (connect(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0) {
        close(iFD);
        return -1;
    }
    return iFD;
}

// The server in a private directory that is its HOME and holds its socket.
class Server {
public:
    // uiFDLimit, when not 0, is the server's soft and hard descriptor limit,
    // and uiProcLimit its limit on processes and threads (RLIMIT_NPROC); the
    // server inherits uiInherited open descriptors more than usual.
    explicit Server(std::vector<std::string> asArgs = {"-nocomp"}, bool bRaiseFDLimit = false,
                    const char *pszFailPlan = nullptr, rlim_t uiFDLimit = 0,
                    unsigned uiInherited = 0, rlim_t uiProcLimit = 0)
    {
        std::string sDir = mftest::MakePrivateDir("qubsrv");
        if (sDir.empty())
            return;
        m_bOwnsDir = true;
        m_uiProcLimit = uiProcLimit;
        Start(sDir, "/log", asArgs, bRaiseFDLimit, pszFailPlan, uiFDLimit, uiInherited);
    }
    // Another server in the directory (HOME and socket path) of one started
    // before, logging beside it; the first one cleans the directory up.
    Server(const std::string &sDir, std::vector<std::string> asArgs)
    {
        Start(sDir, "/log2", asArgs, false, nullptr, 0);
    }
    // A server that runs as another user (only root may start one): it
    // owns its directory, the descriptor limit is set before it takes that
    // user's identity and the process limit after. Root's peers are still
    // trusted by it.
    struct User {
        uid_t uiUid;
        gid_t uiGid;
    };
    Server(std::vector<std::string> asArgs, rlim_t uiFDLimit, User sUser, rlim_t uiProcLimit = 0)
    {
        m_uiProcLimit = uiProcLimit;
        std::string sDir = mftest::MakePrivateDir("qubsrv", mftest::Reach::OtherUsers);
        if (sDir.empty())
            return;
        m_bOwnsDir = true;
        m_sDir = sDir;
        if (chown(sDir.c_str(), sUser.uiUid, sUser.uiGid) != 0)
            return;
        m_bAsUser = true;
        m_sUser = sUser;
        Start(sDir, "/log", asArgs, false, nullptr, uiFDLimit);
    }
    // A server that starts in a cgroup: its process joins the cgroup whose
    // cgroup.procs file is sCgroupProcs before it runs.
    Server(std::vector<std::string> asArgs, const std::string &sCgroupProcs)
    {
        std::string sDir = mftest::MakePrivateDir("qubsrv");
        if (sDir.empty())
            return;
        m_bOwnsDir = true;
        m_sCgroupProcs = sCgroupProcs;
        Start(sDir, "/log", asArgs, false, nullptr, 0);
    }
    ~Server()
    {
        Stop();
        if (m_bOwnsDir) {
            unlink(m_sSocket.c_str());
            unlink((m_sSocket + ".lock").c_str());
            unlink(m_sLog.c_str());
            unlink((m_sDir + "/log2").c_str());
            unlink((m_sDir + "/.QUBauth").c_str());
            rmdir(m_sDir.c_str());
        }
    }
    void Stop()
    {
        if (m_iPid <= 0)
            return;
        kill(m_iPid, SIGTERM);
        Reap(m_iPid);
        m_iPid = -1;
    }
    bool Up() const { return m_bUp; }
    // True while the process runs.
    bool Alive() const
    {
        int iStatus;
        return m_iPid > 0 && waitpid(m_iPid, &iStatus, WNOHANG) == 0;
    }
    pid_t Pid() const { return m_iPid; }
    const std::string &Dir() const { return m_sDir; }
    int Dial() const { return DialSocket(m_sSocket); }
    std::string Log() const { return ReadFile(m_sLog); }
    const std::string &LogPath() const { return m_sLog; }
    // Waits until the log holds the text (count times); false on timeout.
    bool WaitLog(const std::string &sText, size_t uiCount = 1) const
    {
        int64_t iEnd = NowMs() + kTimeoutMs;
        for (;;) {
            if (CountOf(Log(), sText) >= uiCount)
                return true;
            if (NowMs() > iEnd)
                return false;
            usleep(2000);
        }
    }
    Bytes Cookie() const
    {
        Bytes ab(16);
        FILE *psFile = fopen((m_sDir + "/.QUBauth").c_str(), "rb");
        if (psFile) {
            if (fread(ab.data(), 1, 16, psFile) != 16)
                ab.assign(16, 0);
            fclose(psFile);
        }
        return ab;
    }
    size_t FDCount() const { return CountFDs(m_iPid); }
    // Waits until the server holds this many descriptors; the count reached.
    size_t WaitFDCount(size_t uiWant) const
    {
        int64_t iEnd = NowMs() + kTimeoutMs;
        size_t uiCount;
        while ((uiCount = FDCount()) != uiWant && NowMs() < iEnd)
            usleep(2000);
        return uiCount;
    }

private:
    void Start(const std::string &sDir, const char *pszLogName,
               const std::vector<std::string> &asArgs, bool bRaiseFDLimit, const char *pszFailPlan,
               rlim_t uiFDLimit, unsigned uiInherited = 0)
    {
        m_sDir = sDir;
        m_sSocket = m_sDir + "/sock";
        m_sLog = m_sDir + pszLogName;
        m_iPid = fork();
        if (m_iPid == 0) {
            int iLog = open(m_sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(iLog, 2);
            close(iLog);
            for (unsigned i = 0; i < uiInherited; i++)
                if (open("/dev/null", O_RDONLY) < 0)
                    _exit(124);
            if (bRaiseFDLimit) {
                struct rlimit sLimit;
                getrlimit(RLIMIT_NOFILE, &sLimit);
                sLimit.rlim_cur = sLimit.rlim_max < 4096 ? sLimit.rlim_max : 4096;
                setrlimit(RLIMIT_NOFILE, &sLimit);
            }
            if (uiFDLimit != 0) {
                struct rlimit sLimit = {uiFDLimit, uiFDLimit};
                if (setrlimit(RLIMIT_NOFILE, &sLimit) != 0)
                    _exit(126);
            }
            if (!m_sCgroupProcs.empty()) {
                int iProcs = open(m_sCgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
                if (iProcs < 0 || write(iProcs, "0\n", 2) != 2)
                    _exit(122);
                close(iProcs);
            }
            if (m_bAsUser && !BecomeUser(m_sUser.uiUid, m_sUser.uiGid))
                _exit(125);
            // Set after the identity, which a low limit could refuse.
            if (m_uiProcLimit != 0) {
                struct rlimit sLimit = {m_uiProcLimit, m_uiProcLimit};
                if (setrlimit(RLIMIT_NPROC, &sLimit) != 0)
                    _exit(123);
            }
            setenv("HOME", m_sDir.c_str(), 1);
            setenv("QUB_TRANS_SOCKET", m_sSocket.c_str(), 1);
            unsetenv("QUB_TRANS_DEBUG");
            if (pszFailPlan)
                setenv("ZELSRV_FAIL", pszFailPlan, 1);
            else
                unsetenv("ZELSRV_FAIL");
            ExecProgram(QUB_SERVER_PATH, asArgs);
        }
        // Up when it accepts a connection and answers on it; not while it
        // has ended (it is left to be reaped).
        int64_t iEnd = NowMs() + mftest::kHangNetMs;
        while (NowMs() < iEnd && !Ended()) {
            int iFD = Dial();
            if (iFD >= 0) {
                uint8_t ui8Op = kNoop;
                struct pollfd sPoll = {iFD, POLLIN, 0};
                m_bUp = write(iFD, &ui8Op, 1) == 1 && poll(&sPoll, 1, mftest::kHangNetMs) == 1 &&
                        read(iFD, &ui8Op, 1) == 1;
                close(iFD);
                break;
            }
            usleep(10000);
        }
        // Tests start once the probe is gone (the log tells, unless quiet).
        bool bQuiet = false;
        for (auto &s : asArgs)
            bQuiet = bQuiet || s == "-quiet";
        if (m_bUp && !bQuiet)
            WaitLog("Client disconnected");
    }

    bool Ended() const
    {
        siginfo_t sInfo = {};
        return m_iPid <= 0 ||
               (waitid(P_PID, static_cast<id_t>(m_iPid), &sInfo, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                sInfo.si_pid != 0);
    }

    std::string m_sDir, m_sSocket, m_sLog, m_sCgroupProcs;
    bool m_bOwnsDir = false;
    bool m_bAsUser = false;
    User m_sUser = {0, 0};
    rlim_t m_uiProcLimit = 0;
    pid_t m_iPid = -1;
    bool m_bUp = false;
};

// One message from the server with the descriptor that came with it.
struct Message {
    Bytes ab;
    int iFD = -1;
    bool bClosed = false;  // the server closed the connection (or timeout)
    uint8_t Op() const { return ab.empty() ? 0xff : ab[0]; }
    bool IsError(uint8_t ui8Code) const { return ab.size() == 2 && ab[0] == kError && ab[1] == ui8Code; }
};

// The length of a server message from its first bytes; 0 while unknown.
inline size_t ServerMessageLength(const Bytes &ab)
{
    if (ab.empty())
        return 0;
    switch (ab[0]) {
    case kNoop: case kSetProperty: case kWriteProperty: case kDestroyWindow: case kCloseDisplay:
    case kBlit: case kUnlockBuffer: case kSendEvent: return 1;
    case kError: case kLockBuffer: return 2;
    case kCreateWindow: return 3;
    case kAnnounce: case kInternAtom: case kPropertyLength: return 5;
    case kEvent: return 10;
    case kReadProperty: return ab.size() < 3 ? 0 : 3 + Get16(ab, 1);
    case kListWindows: return ab.size() < 3 ? 0 : 3 + 2 * Get16(ab, 1);
    case kListProperties: return ab.size() < 3 ? 0 : 3 + 4 * Get16(ab, 1);
    case kAtomName: return ab.size() < 2 ? 0 : 2 + ab[1];
    default: return SIZE_MAX;
    }
}

class Peer {
public:
    explicit Peer(const Server &sServer) : m_iFD(sServer.Dial()) {}
    // On a connection of its own (-1 for none).
    explicit Peer(int iFD) : m_iFD(iFD) {}
    ~Peer() { Close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    void Close()
    {
        if (m_iFD >= 0)
            close(m_iFD);
        m_iFD = -1;
        for (int iFD : m_aiFDs)
            close(iFD);
        m_aiFDs.clear();
    }
    int FD() const { return m_iFD; }
    bool Send(const Bytes &ab, int iPassFD = -1)
    {
        size_t uiSent = 0;
        while (uiSent < ab.size()) {
            ssize_t iGot = mftest::SendWithFD(m_iFD, ab.data() + uiSent, ab.size() - uiSent,
                                              uiSent == 0 ? iPassFD : -1);
            if (iGot <= 0)
                return false;
            uiSent += static_cast<size_t>(iGot);
        }
        return true;
    }
    // The next message; bClosed when the server closed or nothing came in time.
    Message Next(int iTimeoutMs = kTimeoutMs)
    {
        Message sMessage;
        int64_t iEnd = NowMs() + iTimeoutMs;
        for (;;) {
            size_t uiLength = ServerMessageLength(m_abIn);
            if (uiLength == SIZE_MAX) {
                sMessage.bClosed = true;  // garbage from the server
                return sMessage;
            }
            if (uiLength != 0 && m_abIn.size() >= uiLength) {
                sMessage.ab.assign(m_abIn.begin(), m_abIn.begin() + static_cast<long>(uiLength));
                m_abIn.erase(m_abIn.begin(), m_abIn.begin() + static_cast<long>(uiLength));
                if (!m_aiFDs.empty()) {
                    sMessage.iFD = m_aiFDs.front();
                    m_aiFDs.pop_front();
                }
                return sMessage;
            }
            int iLeft = static_cast<int>(iEnd - NowMs());
            struct pollfd sPoll = {m_iFD, POLLIN, 0};
            if (iLeft <= 0 || poll(&sPoll, 1, iLeft) <= 0) {
                sMessage.bClosed = true;
                return sMessage;
            }
            uint8_t abBuf[65536];
            std::vector<int> aiGot;
            ssize_t iGot = mftest::ReceiveWithFDs(m_iFD, abBuf, sizeof(abBuf), aiGot);
            m_aiFDs.insert(m_aiFDs.end(), aiGot.begin(), aiGot.end());
            if (iGot <= 0) {
                sMessage.bClosed = true;
                return sMessage;
            }
            m_abIn.insert(m_abIn.end(), abBuf, abBuf + iGot);
        }
    }
    // Sends a request and returns its reply; events met on the way are kept
    // for Drain.
    Message Call(const Bytes &ab)
    {
        if (!Send(ab)) {
            Message sMessage;
            sMessage.bClosed = true;
            return sMessage;
        }
        for (;;) {
            Message s = Next();
            if (s.Op() != kEvent)
                return s;
            m_asEvents.push_back(s);
        }
    }
    // Every event received so far, in order (a NOOP round trip collects those
    // already sent).
    std::vector<Message> Drain()
    {
        Call({kNoop});
        std::vector<Message> asEvents;
        asEvents.swap(m_asEvents);
        return asEvents;
    }

private:
    int m_iFD;
    Bytes m_abIn;
    std::deque<int> m_aiFDs;
    std::vector<Message> m_asEvents;
};

// ---- requests ----------------------------------------------------------------

inline Bytes Announce(uint8_t ui8Flags, const Bytes &abAuth = Bytes(16, 0), uint8_t ui8Major = 7)
{
    // Four header bytes, then the 16-byte cookie (cut or zero-padded).
    Bytes ab(20, 0);
    ab[0] = kAnnounce;
    ab[1] = ui8Major;
    ab[2] = 1;
    ab[3] = ui8Flags;
    for (size_t i = 0; i < abAuth.size() && i < 16; i++)
        ab[4 + i] = abAuth[i];
    return ab;
}
inline Bytes CreateWindow(unsigned uiWidth, unsigned uiHeight, uint8_t ui8Format = 1,
                          uint8_t ui8Buffers = 2, uint8_t ui8Rotation = 0, unsigned uiStride = 0,
                          int iX = 10, int iY = 20, unsigned uiDisplay = 1)
{
    Bytes ab = {kCreateWindow};
    Put16(ab, uiDisplay);
    Put16(ab, static_cast<unsigned>(iX) & 0xffff);
    Put16(ab, static_cast<unsigned>(iY) & 0xffff);
    Put16(ab, uiWidth);
    Put16(ab, uiHeight);
    ab.push_back(ui8Format);
    Put16(ab, uiStride);
    ab.push_back(ui8Rotation);
    ab.push_back(ui8Buffers);
    return ab;
}
inline Bytes InternAtom(const std::string &sName)
{
    Bytes ab = {kInternAtom, static_cast<uint8_t>(sName.size())};
    ab.insert(ab.end(), sName.begin(), sName.end());
    return ab;
}
inline Bytes SetProperty(unsigned uiWindow, uint8_t ui8Namespace, uint32_t uiAtom, const Bytes &abData)
{
    Bytes ab = {kSetProperty};
    Put16(ab, uiWindow);
    ab.push_back(ui8Namespace);
    Put32(ab, uiAtom);
    Put16(ab, static_cast<unsigned>(abData.size()));
    ab.insert(ab.end(), abData.begin(), abData.end());
    return ab;
}
inline Bytes WriteProperty(unsigned uiWindow, uint8_t ui8Namespace, uint32_t uiAtom, uint8_t ui8Flags,
                           uint32_t uiPosition, const Bytes &abData)
{
    Bytes ab = {kWriteProperty};
    Put16(ab, uiWindow);
    ab.push_back(ui8Namespace);
    Put32(ab, uiAtom);
    ab.push_back(ui8Flags);
    Put32(ab, uiPosition);
    Put16(ab, static_cast<unsigned>(abData.size()));
    ab.insert(ab.end(), abData.begin(), abData.end());
    return ab;
}
inline Bytes ReadProperty(unsigned uiWindow, uint8_t ui8Namespace, uint32_t uiAtom,
                          uint32_t uiPosition = 0, unsigned uiLength = 0)
{
    Bytes ab = {kReadProperty};
    Put16(ab, uiWindow);
    ab.push_back(ui8Namespace);
    Put32(ab, uiAtom);
    Put32(ab, uiPosition);
    Put16(ab, uiLength);
    return ab;
}
inline Bytes WindowRequest(uint8_t ui8Op, unsigned uiWindow)
{
    Bytes ab = {ui8Op};
    Put16(ab, uiWindow);
    return ab;
}
inline Bytes ListWindows(unsigned uiDisplay, unsigned uiOwner)
{
    Bytes ab = {kListWindows};
    Put16(ab, uiDisplay);
    Put16(ab, uiOwner);
    return ab;
}
inline Bytes PropertyLength(unsigned uiWindow, uint8_t ui8Namespace, uint32_t uiAtom)
{
    Bytes ab = {kPropertyLength};
    Put16(ab, uiWindow);
    ab.push_back(ui8Namespace);
    Put32(ab, uiAtom);
    return ab;
}
inline Bytes ListProperties(unsigned uiWindow, uint8_t ui8Namespace)
{
    Bytes ab = {kListProperties};
    Put16(ab, uiWindow);
    ab.push_back(ui8Namespace);
    return ab;
}
inline Bytes AtomName(uint32_t uiAtom)
{
    Bytes ab = {kAtomName};
    Put32(ab, uiAtom);
    return ab;
}
inline Bytes UnlockBuffer(unsigned uiWindow, uint8_t ui8Index)
{
    Bytes ab = {kUnlockBuffer};
    Put16(ab, uiWindow);
    ab.push_back(ui8Index);
    return ab;
}
inline Bytes SendEvent(unsigned uiTarget, uint8_t ui8Type, unsigned uiWindow, uint32_t uiData)
{
    Bytes ab = {kSendEvent};
    Put16(ab, uiTarget);
    ab.push_back(ui8Type);
    Put16(ab, uiWindow);
    Put32(ab, uiData);
    return ab;
}
// The ANNOUNCE a client with these flags sends: with the server's cookie
// when bit 0 (privileged) is set.
inline Bytes AnnounceFor(const Server &sServer, uint8_t ui8Flags)
{
    return Announce(ui8Flags, (ui8Flags & 1) ? sServer.Cookie() : Bytes(16, 0));
}
// The atom an INTERN_ATOM reply carries; 0 for any other reply.
inline uint32_t ReplyAtom(const Message &sReply)
{
    return sReply.Op() == kInternAtom && sReply.ab.size() == 5 ? Get32(sReply.ab, 1) : 0;
}
inline Bytes Size4(unsigned uiWidth, unsigned uiHeight)
{
    Bytes ab;
    Put16(ab, uiWidth);
    Put16(ab, uiHeight);
    return ab;
}

}  // namespace qubsrv

#endif
