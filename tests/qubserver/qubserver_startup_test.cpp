// A second server started on the socket and HOME of a running one: it ends
// and leaves the running server's cookie alone. A server on the socket of a
// killed one takes it over with a cookie of its own. Of two servers started
// at once on one path, one serves; the lock file beside the socket decides.

#include <sys/file.h>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// Forks qub_server -nocomp in sDir (its HOME and socket), logging into
// sDir + pszLog. With aiGate it waits until the gate's write end is closed
// everywhere, so that servers spawned on one gate start at the same instant.
pid_t SpawnServer(const std::string &sDir, const char *pszLog, const int *aiGate = nullptr)
{
    pid_t iPid = fork();
    if (iPid == 0) {
        int iLog = open((sDir + pszLog).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iLog, 2);
        close(iLog);
        setenv("HOME", sDir.c_str(), 1);
        setenv("QUB_TRANS_SOCKET", (sDir + "/sock").c_str(), 1);
        unsetenv("QUB_TRANS_DEBUG");
        unsetenv("ZELSRV_FAIL");
        if (aiGate != nullptr) {
            close(aiGate[1]);
            char c;
            while (read(aiGate[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        ExecProgram(QUB_SERVER_PATH, {"-nocomp"});
    }
    return iPid;
}

// Runs qub_server in the directory of a running server (its HOME and
// socket); the wait status once it ends, or -1 when it is still running
// after the timeout (it is killed then).
int RunSecondServer(const std::string &sDir)
{
    return WaitExit(SpawnServer(sDir, "/log2"));
}

// A fresh directory for servers started by hand, removed with all that
// they leave in it.
class ServerDir {
public:
    ServerDir() : m_sDir(mftest::MakePrivateDir("qubsrv")) {}
    ~ServerDir()
    {
        if (m_sDir.empty())
            return;
        if (DIR *psDir = opendir(m_sDir.c_str())) {
            while (struct dirent *psEntry = readdir(psDir))
                if (strcmp(psEntry->d_name, ".") != 0 && strcmp(psEntry->d_name, "..") != 0)
                    unlink((m_sDir + "/" + psEntry->d_name).c_str());
            closedir(psDir);
        }
        rmdir(m_sDir.c_str());
    }
    const std::string &Path() const { return m_sDir; }
    std::string File(const char *pszName) const { return m_sDir + "/" + pszName; }

private:
    std::string m_sDir;
};

// Waits (bounded) for the first of the children to end: its index, with
// its wait status in *piStatus; -1 when all still run at the timeout.
int WaitFirstExit(const pid_t *aiPid, int iCount, int *piStatus, int iTimeoutMs)
{
    int64_t iEnd = NowMs() + iTimeoutMs;
    for (;;) {
        for (int i = 0; i < iCount; i++)
            if (waitpid(aiPid[i], piStatus, WNOHANG) == aiPid[i])
                return i;
        if (NowMs() > iEnd)
            return -1;
        usleep(1000);
    }
}

class QubServerStartup : public ServerTest {};

TEST_F(QubServerStartup, SecondServerOnALiveSocketLeavesTheCookieAlone)
{
    auto psPrivileged = Client(1);
    Bytes abCookie = Srv().Cookie();
    ASSERT_NE(abCookie, Bytes(16, 0));

    int iStatus = RunSecondServer(Srv().Dir());
    ASSERT_NE(iStatus, -1) << "the second server did not end";
    EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_NE(ReadFile(Srv().Dir() + "/log2").find("a server is already listening on"),
              std::string::npos);

    EXPECT_EQ(Srv().Cookie(), abCookie);
    auto psNew = Client(1); // reads the cookie file again
    EXPECT_EQ(psNew->Call({kNoop}).Op(), kNoop);
    EXPECT_EQ(psPrivileged->Call({kNoop}).Op(), kNoop);
    EXPECT_TRUE(Srv().Alive());
}

TEST_F(QubServerStartup, ServerOnAKilledServersSocketServesWithItsOwnCookie)
{
    Bytes abOld = Srv().Cookie();
    kill(Srv().Pid(), SIGKILL);
    Srv().Stop();
    struct stat sStat;
    ASSERT_EQ(lstat((Srv().Dir() + "/sock").c_str(), &sStat), 0); // left behind
    // So is its lock file; the kernel let the lock go with the process.
    ASSERT_EQ(lstat((Srv().Dir() + "/sock.lock").c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISREG(sStat.st_mode));
    EXPECT_EQ(sStat.st_mode & 07777, 0600u);

    Server sSecond(Srv().Dir(), {"-nocomp"});
    ASSERT_TRUE(sSecond.Up());
    Bytes abNew = sSecond.Cookie();
    EXPECT_NE(abNew, abOld);
    Peer sPeer(sSecond);
    Message sReply = sPeer.Call(Announce(1, abNew));
    EXPECT_EQ(sReply.Op(), kAnnounce);
    EXPECT_EQ(sPeer.Call({kNoop}).Op(), kNoop);
    Peer sOldCookie(sSecond);
    EXPECT_TRUE(sOldCookie.Call(Announce(1, abOld)).IsError(kBadAuth));
    sSecond.Stop();
    // The fixture checks that its own server still runs: start it again.
    m_psServer.reset(new Server());
}

// Two servers started at the same instant on one fresh socket path: one
// serves, and the cookie file is its cookie; the other ends with the
// message. The rounds are bounded in count and time.
TEST(QubServerStartupRace, SimultaneousStartsLeaveOneServerWithItsCookie)
{
    const int kMinRounds = 10, kMaxRounds = 100;
    const int64_t kBudgetMs = 4000;
    int64_t iStart = NowMs();
    for (int iRound = 0;
         iRound < kMaxRounds && (iRound < kMinRounds || NowMs() - iStart < kBudgetMs); iRound++) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        ServerDir sDir;
        ASSERT_FALSE(sDir.Path().empty());
        int aiGate[2];
        ASSERT_EQ(pipe2(aiGate, O_CLOEXEC), 0);
        pid_t aiPid[2] = {SpawnServer(sDir.Path(), "/log_a", aiGate),
                          SpawnServer(sDir.Path(), "/log_b", aiGate)};
        close(aiGate[0]);
        close(aiGate[1]); // both go

        int iStatus = 0;
        int iEnded = WaitFirstExit(aiPid, 2, &iStatus, kTimeoutMs);
        if (iEnded < 0) {
            for (pid_t iPid : aiPid) {
                kill(iPid, SIGKILL);
                Reap(iPid);
            }
            FAIL() << "both servers kept running";
        }
        pid_t iRunning = aiPid[1 - iEnded];
        EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        std::string sLog = ReadFile(sDir.File(iEnded == 0 ? "log_a" : "log_b"));
        EXPECT_NE(sLog.find("a server is already listening on " + sDir.File("sock")),
                  std::string::npos)
            << sLog;

        // The socket on the path answers, and the cookie file is its server's.
        int iFD = DialSocket(sDir.File("sock"));
        for (int64_t iEnd = NowMs() + kTimeoutMs; iFD < 0 && NowMs() < iEnd;) {
            usleep(2000);
            iFD = DialSocket(sDir.File("sock"));
        }
        Peer sPeer(iFD);
        Bytes abCookie(16, 0);
        std::string sCookie = ReadFile(sDir.File(".QUBauth"));
        EXPECT_EQ(sCookie.size(), 16u);
        abCookie.assign(sCookie.begin(), sCookie.end());
        Message sReply = sPeer.Call(Announce(1, abCookie));
        EXPECT_EQ(sReply.Op(), kAnnounce) << "socket answered: " << (iFD >= 0)
                                          << ", BAD_AUTH: " << sReply.IsError(kBadAuth);
        int iRunningStatus;
        EXPECT_EQ(waitpid(iRunning, &iRunningStatus, WNOHANG), 0) << "the other server ended";
        sPeer.Close();
        kill(iRunning, SIGTERM);
        Reap(iRunning);
        if (HasFailure())
            return;
    }
}

// While another process holds the lock file, a server ends with the
// message and touches neither the socket path nor the cookie file.
TEST(QubServerStartupLock, AServerRefusesWhileTheLockIsHeldElsewhere)
{
    struct Case {
        const char *pszWhat;
        bool bCookie;       // a cookie file is there before
        bool bStaleSocket;  // a socket that nobody answers is on the path
    };
    const Case asCases[] = {
        {"empty directory", false, false},
        {"cookie file and stale socket", true, true},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszWhat);
        ServerDir sDir;
        ASSERT_FALSE(sDir.Path().empty());
        std::string sSocket = sDir.File("sock");
        int iLock = open((sSocket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(iLock, 0);
        ASSERT_EQ(flock(iLock, LOCK_EX | LOCK_NB), 0);
        const Bytes abCookie(16, 0x5a);
        if (sCase.bCookie) {
            FILE *psFile = fopen(sDir.File(".QUBauth").c_str(), "wb");
            ASSERT_NE(psFile, nullptr);
            ASSERT_EQ(fwrite(abCookie.data(), 1, abCookie.size(), psFile), abCookie.size());
            fclose(psFile);
        }
        struct stat sBefore = {};
        if (sCase.bStaleSocket) {
            int iStale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sAddress = {};
            sAddress.sun_family = AF_UNIX;
            snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s", sSocket.c_str());
            ASSERT_EQ(bind(iStale, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)),
                      0);
            close(iStale);
            ASSERT_EQ(lstat(sSocket.c_str(), &sBefore), 0);
        }

        int iStatus = RunSecondServer(sDir.Path());
        close(iLock);
        ASSERT_NE(iStatus, -1) << "the server did not end";
        EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        EXPECT_NE(ReadFile(sDir.File("log2")).find("a server is already listening on " + sSocket),
                  std::string::npos)
            << ReadFile(sDir.File("log2"));

        struct stat sAfter;
        if (sCase.bStaleSocket) {
            ASSERT_EQ(lstat(sSocket.c_str(), &sAfter), 0);
            EXPECT_EQ(sAfter.st_ino, sBefore.st_ino);
        } else {
            EXPECT_NE(lstat(sSocket.c_str(), &sAfter), 0);
        }
        if (sCase.bCookie) {
            std::string sCookie = ReadFile(sDir.File(".QUBauth"));
            EXPECT_EQ(Bytes(sCookie.begin(), sCookie.end()), abCookie);
        } else {
            EXPECT_NE(lstat(sDir.File(".QUBauth").c_str(), &sAfter), 0);
        }
    }
}

} // namespace
} // namespace qubsrv
