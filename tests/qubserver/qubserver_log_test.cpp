// The server's log: client text cannot forge lines, and a reader that goes
// away does not stop the server.

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// Checks the server's log from two sides: what client text may do to its lines, and what happens
// once nobody reads it. The escaping tests send atom names full of control bytes, then compare the
// log with the exact lines expected. The reader test runs a server of its own through
// LogPipeServer, with stderr on a pipe: Dial retries until the socket accepts, ReadLogUntil proves
// that lines arrive, and only then does CloseLog break the pipe under a server that still has
// clients.
class QubServerLogEscape : public ServerTest {};

TEST_F(QubServerLogEscape, ClientTextIsEscaped)
{
    unsigned uiClient = 0;
    auto psPeer = Client(0, &uiClient);
    // Control bytes, 0x7f and 0xff turn into \x and two hex digits. The backslash does too (\x5c),
    // so a name that spells out an escape cannot pass for an escaped byte.
    const std::string sName = "a\n[Client 9] forged\x1b[2J\\z\x7f\xff";
    const std::string sEscaped = "a\\x0a[Client 9] forged\\x1b[2J\\x5cz\\x7f\\xff";
    uint32_t uiAtom = Atom(*psPeer, sName);
    ASSERT_NE(uiAtom, 0u);
    // The wire keeps the name as it is.
    Bytes abName(sName.begin(), sName.end());
    abName.insert(abName.begin(), {kAtomName, static_cast<uint8_t>(sName.size())});
    EXPECT_EQ(psPeer->Call(AtomName(uiAtom)).ab, abName);
    // The property was never set, so both requests fail, yet each must still leave a log line that
    // quotes the name.
    EXPECT_TRUE(psPeer->Call(PropertyLength(0, 0, uiAtom)).IsError(kBadProperty));
    EXPECT_TRUE(psPeer->Call(ReadProperty(0, 0, uiAtom)).IsError(kBadProperty));

    std::string sLog = Srv().Log();
    std::string sClient = "[Client " + std::to_string(uiClient) + "] ";
    std::string sAtom = std::to_string(uiAtom);
    for (const std::string &sLine :
         {sClient + "INTERN_ATOM(name=\"" + sEscaped + "\")\n",
          sClient + "ATOM_NAME(atom=" + sAtom + " (\"" + sEscaped + "\"))\n",
          sClient + "PROPERTY_LENGTH(window=0, namespace=0, atom=" + sAtom + " (\"" + sEscaped +
              "\"))\n",
          sClient + "READ_PROPERTY(window=0, namespace=0, atom=" + sAtom + " (\"" + sEscaped +
              "\"), position=0, length=0)\n"})
        EXPECT_NE(sLog.find("\n" + sLine), std::string::npos) << sLine << sLog;
    // A client really numbered 9 would match as well, so this test must stay at few connections.
    EXPECT_EQ(sLog.find("\n[Client 9]"), std::string::npos);
    EXPECT_EQ(sLog.find('\x1b'), std::string::npos);
    EXPECT_EQ(sLog.find('\x7f'), std::string::npos);
}

TEST_F(QubServerLogEscape, LongEscapedNameStaysOneLine)
{
    unsigned uiClient = 0;
    auto psPeer = Client(0, &uiClient);
    // 255 bytes escape to 1020 characters: more than a log line holds.
    ASSERT_NE(Atom(*psPeer, std::string(255, '\x01')), 0u);
    ASSERT_EQ(psPeer->Call({kNoop}).Op(), kNoop);
    std::string sLog = Srv().Log();
    std::string sClient = "[Client " + std::to_string(uiClient) + "] ";
    size_t uiStart = sLog.find(sClient + "INTERN_ATOM(name=\"\\x01\\x01");
    ASSERT_NE(uiStart, std::string::npos);
    size_t uiEnd = sLog.find('\n', uiStart);
    ASSERT_NE(uiEnd, std::string::npos);
    // The line is cut, not wrapped. With a one-digit client number, 29 characters come before the
    // name, and the other 992 hold 248 of the 255 escapes; the closing quote and bracket are lost,
    // but the newline stays.
    EXPECT_EQ(uiEnd - uiStart, 1021u);
    EXPECT_EQ(sLog.compare(uiEnd + 1, sClient.size() + 5, sClient + "NOOP\n"), 0)
        << sLog.substr(uiStart);
}

// A server whose stderr is a pipe that the test reads, then closes.
class LogPipeServer {
public:
    LogPipeServer()
    {
        std::string sDir = mftest::MakePrivateDir("qubsrv");
        if (sDir.empty() || pipe2(m_aiPipe, O_CLOEXEC) != 0)
            return;
        m_sDir = sDir;
        m_sSocket = m_sDir + "/sock";
        m_iPid = fork();
        if (m_iPid == 0) {
            // Both pipe ends close on exec, while the copy made here stays open as stderr. Were
            // the read end to survive in the server, CloseLog would not break the pipe.
            dup2(m_aiPipe[1], 2);
            setenv("HOME", m_sDir.c_str(), 1);
            setenv("QUB_TRANS_SOCKET", m_sSocket.c_str(), 1);
            unsetenv("QUB_TRANS_DEBUG");
            unsetenv("ZELSRV_FAIL");
            execl(QUB_SERVER_PATH, QUB_SERVER_PATH, "-nocomp", static_cast<char *>(nullptr));
            _exit(127);
        }
        // With the test's own write end gone, a server that dies ends the stream, and ReadLogUntil
        // fails at once instead of waiting for its timeout.
        close(m_aiPipe[1]);
        m_aiPipe[1] = -1;
    }
    ~LogPipeServer()
    {
        CloseLog();
        if (m_iPid > 0) {
            kill(m_iPid, SIGTERM);
            Reap(m_iPid);
        }
        // The server has been reaped by now, and rmdir needs an empty directory, so its files go
        // first.
        if (!m_sDir.empty()) {
            unlink(m_sSocket.c_str());
            unlink((m_sSocket + ".lock").c_str());
            unlink((m_sDir + "/.QUBauth").c_str());
            rmdir(m_sDir.c_str());
        }
    }
    // A connection, once the server listens; -1 when it never does.
    int Dial() const
    {
        int64_t iEnd = NowMs() + kTimeoutMs;
        while (NowMs() < iEnd) {
            int iFD = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sAddress;
            memset(&sAddress, 0, sizeof(sAddress));
            sAddress.sun_family = AF_UNIX;
            snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s", m_sSocket.c_str());
            if (connect(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) == 0)
                return iFD;
            close(iFD);
            usleep(10000);
        }
        return -1;
    }
    // Reads the log until it holds the text; false on timeout.
    bool ReadLogUntil(const std::string &sText)
    {
        int64_t iEnd = NowMs() + kTimeoutMs;
        // Searches all text gathered so far, so a match split over two reads is found, and one
        // read earlier succeeds without waiting.
        while (m_sLog.find(sText) == std::string::npos) {
            int iLeft = static_cast<int>(iEnd - NowMs());
            struct pollfd sPoll = {m_aiPipe[0], POLLIN, 0};
            if (iLeft <= 0 || poll(&sPoll, 1, iLeft) != 1)
                return false;
            char acBuffer[4096];
            ssize_t iGot = read(m_aiPipe[0], acBuffer, sizeof(acBuffer));
            if (iGot <= 0)
                return false;
            m_sLog.append(acBuffer, static_cast<size_t>(iGot));
        }
        return true;
    }
    void CloseLog()
    {
        if (m_aiPipe[0] >= 0)
            close(m_aiPipe[0]);
        // Marks the end as closed, so the destructor's call after a test's own does nothing.
        m_aiPipe[0] = -1;
    }
    bool Alive() const
    {
        int iStatus;
        // With WNOHANG, 0 means the child is still running; an exited one yields its pid.
        return m_iPid > 0 && waitpid(m_iPid, &iStatus, WNOHANG) == 0;
    }

private:
    int m_aiPipe[2] = {-1, -1};
    std::string m_sDir, m_sSocket, m_sLog;
    pid_t m_iPid = -1;
};

// One request and its one-byte reply.
bool RoundTrip(int iFD, uint8_t ui8Op)
{
    if (send(iFD, &ui8Op, 1, MSG_NOSIGNAL) != 1)
        return false;
    struct pollfd sPoll = {iFD, POLLIN, 0};
    uint8_t ui8Reply = 0xff;
    return poll(&sPoll, 1, kTimeoutMs) == 1 && read(iFD, &ui8Reply, 1) == 1 && ui8Reply == ui8Op;
}

TEST(QubServerLogReader, ReaderThatGoesAwayDoesNotStopTheServer)
{
    LogPipeServer sServer;
    int iFD = sServer.Dial();
    ASSERT_GE(iFD, 0);
    ASSERT_TRUE(RoundTrip(iFD, kNoop));
    ASSERT_TRUE(sServer.ReadLogUntil("NOOP\n"));
    sServer.CloseLog();
    // Every line from now on meets a closed pipe.
    for (int i = 0; i < 3; i++) {
        // Tries both an old connection and a new one, since a server killed by SIGPIPE on its
        // first lost line would fail either here or at the next Dial.
        EXPECT_TRUE(RoundTrip(iFD, kNoop)) << i;
        int iOther = sServer.Dial();
        ASSERT_GE(iOther, 0);
        EXPECT_TRUE(RoundTrip(iOther, kNoop)) << i;
        close(iOther);
    }
    EXPECT_TRUE(RoundTrip(iFD, kNoop));
    EXPECT_TRUE(sServer.Alive());
    close(iFD);
}

}  // namespace
}  // namespace qubsrv
