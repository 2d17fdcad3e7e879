// A second server started on the socket and HOME of a running one: it ends
// and leaves the running server's cookie alone. A server on the socket of a
// killed one takes it over with a cookie of its own.

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// Runs qub_server in the directory of a running server (its HOME and
// socket); the wait status once it ends, or -1 when it is still running
// after the timeout (it is killed then).
int RunSecondServer(const std::string &sDir)
{
    pid_t iPid = fork();
    if (iPid == 0) {
        int iLog = open((sDir + "/log2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iLog, 2);
        close(iLog);
        setenv("HOME", sDir.c_str(), 1);
        setenv("QUB_TRANS_SOCKET", (sDir + "/sock").c_str(), 1);
        unsetenv("QUB_TRANS_DEBUG");
        unsetenv("ZELSRV_FAIL");
        ExecProgram(QUB_SERVER_PATH, {"-nocomp"});
    }
    return WaitExit(iPid);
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

} // namespace
} // namespace qubsrv
