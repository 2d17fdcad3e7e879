// Opening and closing the display, the error handler, a lost server.
#include "qublib_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace qubtest {
namespace {

using QublibConnection = LibTest;

// 0xffff is what a failed open returns. Descriptor counts of this process show that a wrong
// display number opens nothing and that closing gives everything back.
TEST_F(QublibConnection, OpenOnlyDisplayZeroAndOnlyOnce)
{
    size_t uiBefore = OwnFDCount();
    EXPECT_EQ(QUBOpenDisplay(1, 0), 0xffffu);
    EXPECT_EQ(OwnFDCount(), uiBefore);  // nothing was connected
    Open();
    EXPECT_TRUE(QUBValidDisplay(0));
    EXPECT_FALSE(QUBValidDisplay(1));
    EXPECT_EQ(QUBOpenDisplay(0, 0), 0xffffu);
    // The refused second open must leave the first connection usable, so a request is sent over
    // it.
    QUBNoOp();
    QUBCloseDisplay(0);
    // The display was closed directly here, so the fixture's flag is set to match.
    m_bOpen = false;
    EXPECT_EQ(OwnFDCount(), uiBefore);
    // A closed display opens again, and works.
    Open();
    EXPECT_NE(QUBInternAtom("again"), 0u);
}

// 256 is the smallest value that needs a ninth bit, and -1 has all bits set. The death checks run
// in child processes, so this process and its library state live on.
TEST_F(QublibConnection, FlagsOutsideAByteAreFatal)
{
    EXPECT_DEATH(QUBOpenDisplay(0, 256), "out-of-range bit set in flags");
    EXPECT_DEATH(QUBOpenDisplay(0, -1), "out-of-range bit set in flags");
}

TEST_F(QublibConnection, PrivilegedOpenSendsTheCookie)
{
    // The dump of the announce never shows the cookie.
    setenv("QUB_TRANS_DEBUG", "1", 1);
    // The dump goes to stderr, so the capture surrounds just the open, and the variable is removed
    // before the later requests.
    testing::internal::CaptureStderr();
    QUB_DISPLAY sDisplay = QUBOpenDisplay(0, 1);
    std::string sDump = testing::internal::GetCapturedStderr();
    unsetenv("QUB_TRANS_DEBUG");
    ASSERT_EQ(sDisplay, 0u);
    // The display was opened directly, so the flag is set by hand.
    m_bOpen = true;
    Bytes abCookie = Srv().Cookie();
    // Room for two hex digits, the space and the terminating zero. The first four cookie bytes are
    // written in the dump's own format, so that the search below would find them if they had been
    // printed.
    char acHex[4];
    std::string sCookieStart;
    for (int i = 0; i < 4; i++) {
        snprintf(acHex, sizeof(acHex), "%02x ", abCookie[static_cast<size_t>(i)]);
        sCookieStart += acHex;
    }
    EXPECT_NE(sDump.find("> 00000000  01 07 01 01 ** ** ** **"), std::string::npos) << sDump;
    EXPECT_EQ(sDump.find(sCookieStart), std::string::npos) << sDump;
    // Privileged clients may use the restricted global properties.
    QUB_ATOM sAtom = QUBInternAtom("secret");
    EXPECT_TRUE(QUBSetRestrictedProperty(0, sAtom, 3, "abc"));
    unsigned long ulLength = 0;
    EXPECT_TRUE(QUBRestrictedPropertyLength(0, sAtom, &ulLength));
    EXPECT_EQ(ulLength, 3u);
    EXPECT_TRUE(HandledErrors().empty());
}

// The default handler aborts, so this has to run in a child. Number 0 in the report is the
// announce, the first request on the connection.
TEST_F(QublibConnection, RefusedAnnounceDefaultHandlerNamesTheFirstRequest)
{
    Child sChild(Srv(), {"refuse"});
    int iStatus = sChild.Wait();
    EXPECT_TRUE(KilledBy(iStatus, SIGABRT)) << sChild.Report();
    EXPECT_NE(sChild.Err().find("QUBlib: Error 8 (BAD_ACCESS)\n"
                                "        #0 operation 1 (CLIENT_ANNOUNCE)\n"),
              std::string::npos)
        << sChild.Report();
}

// The child prints 65535, which is 0xffff in decimal, for the refused open. Its handler must see
// error 8, the same BAD_ACCESS that the default handler names, and the next open must succeed.
TEST_F(QublibConnection, RefusedAnnounceWithReturningHandlerLeavesNothingOpen)
{
    Child sChild(Srv(), {"refuse-handler"});
    EXPECT_TRUE(ExitedWith(sChild.Wait(), 0)) << sChild.Report();
    EXPECT_EQ(sChild.Value("handler"), "8");
    EXPECT_EQ(sChild.Value("open"), "65535");
    EXPECT_EQ(sChild.Value("fds_equal"), "1") << sChild.Report();
    EXPECT_EQ(sChild.Value("reopen"), "0") << sChild.Report();
    ExpectClean(sChild);
}

TEST_F(QublibConnection, DefaultHandlerReportsSerialAndOperation)
{
    // Requests 0 and 1 are the announce and the "fps" atom.
    Child sChild(Srv(), {"bad-destroy"});
    EXPECT_TRUE(KilledBy(sChild.Wait(), SIGABRT)) << sChild.Report();
    EXPECT_NE(sChild.Err().find("QUBlib: Error 2 (BAD_WINDOW)\n"
                                "        #2 operation 12 (DESTROY_WINDOW)\n"),
              std::string::npos)
        << sChild.Report();
    // The child aborted inside the destroy call, so the line after it was never printed.
    EXPECT_EQ(sChild.Value("returned"), "");
}

// The two tables run in parallel: failing the call apszPlans[i] must print apszLines[i] on the
// child's stdout. An exit status of 0 also shows that the aborting default error handler was not
// run.
TEST_F(QublibConnection, GPUServicesFailureClosesTheSocket)
{
    const char *apszPlans[] = {"Connect", "EnumerateDevices", "AcquireDeviceData",
                               "CreateDeviceMemContext"};
    const char *apszLines[] = {"Couldn't connect to services", "Failed to enumerate devices",
                               "Failed to acquire device data",
                               "Unable to create device mem context"};
    for (size_t i = 0; i < 4; i++) {
        Child sChild(Srv(), {"open-fds"}, {{"ZELSRV_FAIL", apszPlans[i]}});
        EXPECT_TRUE(ExitedWith(sChild.Wait(), 0)) << sChild.Report();
        EXPECT_EQ(sChild.Value("open"), "65535") << apszPlans[i];
        EXPECT_EQ(sChild.Value("fds_equal"), "1") << apszPlans[i] << sChild.Report();
        EXPECT_NE(sChild.Out().find(apszLines[i]), std::string::npos) << sChild.Report();
        ExpectClean(sChild);
        // The server saw the connection go (the start-up probe was the first).
        EXPECT_TRUE(Srv().WaitLog("Client disconnected", i + 2)) << Srv().Log();
    }
}

// Covers a live server, a path with no file, and a leftover socket file. The last shows that the
// file's existence alone must not count as a running server.
TEST_F(QublibConnection, ServerRunning)
{
    EXPECT_TRUE(QUBServerRunning());
    std::string sStale = Srv().Dir() + "/stale";
    setenv("QUB_TRANS_SOCKET", sStale.c_str(), 1);
    EXPECT_FALSE(QUBServerRunning());  // no file
    // A socket file that nobody listens on any more.
    int iFD = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sAddress;
    memset(&sAddress, 0, sizeof(sAddress));
    sAddress.sun_family = AF_UNIX;
    snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s", sStale.c_str());
    ASSERT_EQ(bind(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)), 0);
    // Closing a bound Unix socket leaves its file in place, which the stat below confirms.
    // Connecting to it is then refused.
    close(iFD);
    struct stat sStat;
    ASSERT_EQ(stat(sStale.c_str(), &sStat), 0);
    EXPECT_FALSE(QUBServerRunning());
    unlink(sStale.c_str());
}

// A server run by another user (not root) never gets the cookie: a
// privileged open announces zeros and is refused.
TEST_F(QublibConnection, CookieOnlyForOwnUserOrRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    std::string sDir = mftest::MakePrivateDir("qublibu", mftest::Reach::OtherUsers);
    ASSERT_FALSE(sDir.empty());
    std::string sSocket = sDir + "/sock";
    const uid_t kNobody = 65534;
    // The server runs as this user and must be able to create its socket, lock file and cookie in
    // the directory.
    ASSERT_EQ(chown(sDir.c_str(), kNobody, kNobody), 0);
    pid_t iPid = fork();
    if (iPid == 0) {
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, 2);
        // The group has to be changed first: once the user is no longer root, the process may not
        // change its group.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(126);
        setenv("HOME", sDir.c_str(), 1);
        setenv("QUB_TRANS_SOCKET", sSocket.c_str(), 1);
        execl(QUB_SERVER_PATH, QUB_SERVER_PATH, "-nocomp", "-quiet", static_cast<char *>(nullptr));
        // _exit is used in the forked child so that it does not run the test program's exit
        // handlers or flush its copied buffers.
        _exit(127);
    }
    // The parent uses the same HOME and socket path, so it looks for the cookie of this very
    // server.
    setenv("HOME", sDir.c_str(), 1);
    setenv("QUB_TRANS_SOCKET", sSocket.c_str(), 1);
    int64_t iEnd = NowMs() + kTimeoutMs;
    while (!QUBServerRunning() && NowMs() < iEnd)
        usleep(5000);
    // Kept in a variable and checked at the very end, so that a server that never came up is still
    // killed and cleaned away.
    bool bUp = QUBServerRunning();
    std::string sCookie = ReadFile(sDir + "/.QUBauth");
    if (bUp) {
        QUBSetErrorHandler(RecordError);
        // The cookie file is there and full, so the BAD_AUTH below comes from the client not using
        // it, not from a missing file.
        EXPECT_EQ(sCookie.size(), 16u);
        EXPECT_EQ(QUBOpenDisplay(0, 1), 0xffffu);
        EXPECT_EQ(HandledErrors(), std::vector<int>{QUB_ERROR_BAD_AUTH});
        EXPECT_EQ(QUBOpenDisplay(0, 0), 0u);  // unprivileged is fine
        QUBCloseDisplay(0);
    }
    // A killed server can't remove its own files. They are unlinked here because rmdir needs an
    // empty directory.
    kill(iPid, SIGKILL);
    waitpid(iPid, nullptr, 0);
    unlink(sSocket.c_str());
    unlink((sSocket + ".lock").c_str());
    unlink((sDir + "/.QUBauth").c_str());
    rmdir(sDir.c_str());
    EXPECT_TRUE(bUp);
}

// The server dies while the client waits for events or for a reply.
TEST_F(QublibConnection, LostServerEndsTheClientWithStatusFour)
{
    const std::vector<std::vector<std::string>> aasScenarios = {
        {"wait-event"}, {"request-loop", "noop"}, {"request-loop", "length"}};
    for (const auto &asArgs : aasScenarios) {
        // Each pass kills its server, so the next one needs a new one.
        m_psServer.reset(new Server({"-nocomp"}));
        ASSERT_TRUE(Srv().Up());
        Child sChild(Srv(), asArgs);
        ASSERT_TRUE(sChild.WaitOut("ready=1")) << sChild.Report();
        // ready=1 is printed just before the child starts waiting or looping; the pause gives it
        // time to get there.
        usleep(20000);
        kill(Srv().Pid(), SIGKILL);
        int iStatus = sChild.Wait();
        // The scenarios themselves return no 4, so this status comes from the library's own exit
        // on a lost connection.
        EXPECT_TRUE(ExitedWith(iStatus, 4)) << asArgs[0] << " " << iStatus << sChild.Report();
        EXPECT_NE(sChild.Err().find("QUBlib: IO error: transport disconnected\n"),
                  std::string::npos)
            << sChild.Report();
        ExpectClean(sChild);
    }
    m_bServerKept = false;
}

}  // namespace
}  // namespace qubtest
