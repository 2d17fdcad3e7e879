// The whole path: remotefb_server writes the frames qub_server composes.

#include <dirent.h>

#include "qubpm_fixture.h"

namespace qubpm {
namespace {

#ifdef REMOTEFB_SERVER_PATH

using qubsrv::ReadFile;

// Starts the framebuffer server as a child process and a composing server next to it, then judges
// the result by the PNG files that land in a private folder. The child comes first and its log is
// polled until it reports listening, so that the composing server has a peer when it starts. The
// test paces itself by the numbered dump files instead of asking either process. Teardown stops
// the composing server before its peer and empties the folder, since rmdir refuses one that still
// has entries.
class QubPmRemotefbServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sDir = mftest::MakePrivateDir("qubpm-dump");
        ASSERT_FALSE(m_sDir.empty());
        m_iPid = fork();
        if (m_iPid == 0) {
            int iLog = open((m_sDir + "/fb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(iLog, 1);
            dup2(iLog, 2);
            execl(REMOTEFB_SERVER_PATH, REMOTEFB_SERVER_PATH, "-size", "320x240", "-dump",
                  m_sDir.c_str(), static_cast<char *>(nullptr));
            // Reached when exec failed; without it the child would carry on as a second copy of
            // the test program.
            _exit(127);
        }
        ASSERT_GT(m_iPid, 0);
        // Running out of time is not an error here; the test's wait for frame 1 then fails and
        // prints this log.
        int64_t iEnd = qubsrv::NowMs() + mftest::kHangNetMs;
        while (ReadFile(m_sDir + "/fb.log").find("listening") == std::string::npos &&
               qubsrv::NowMs() < iEnd)
            usleep(5000);
        // Set just around the constructor, so the setting reaches this server and does not leak
        // into later tests.
        setenv("QUB_INPUT_DEVICES", "", 1);
        m_psServer.reset(new Server(std::vector<std::string>()));
        unsetenv("QUB_INPUT_DEVICES");
        ASSERT_TRUE(m_psServer->Up());
    }
    void TearDown() override
    {
        if (m_psServer) {
            EXPECT_TRUE(m_psServer->Alive()) << m_psServer->Log();
        }
        m_psServer.reset();
        // The pid stays -1 if SetUp stopped before the fork, and kill(-1) would signal every
        // process it may.
        if (m_iPid > 0) {
            kill(m_iPid, SIGTERM);
            qubsrv::Reap(m_iPid);
        }
        for (const std::string &s : Files())
            unlink((m_sDir + "/" + s).c_str());
        unlink((m_sDir + "/fb.log").c_str());
        rmdir(m_sDir.c_str());
    }
    std::vector<std::string> Files()
    {
        std::vector<std::string> as;
        DIR *psDir = opendir(m_sDir.c_str());
        while (psDir) {
            struct dirent *psEntry = readdir(psDir);
            if (!psEntry)
                break;
            std::string s = psEntry->d_name;
            if (s.compare(0, 6, "frame-") == 0)
                as.push_back(s);
        }
        if (psDir)
            closedir(psDir);
        return as;
    }
    // Waits for DIR/frame-NNNNNN.png to be written.
    bool WaitFrame(unsigned uiFrame)
    {
        char acName[32];
        snprintf(acName, sizeof(acName), "/frame-%06u.png", uiFrame);
        int64_t iEnd = qubsrv::NowMs() + mftest::kHangNetMs;
        while (qubsrv::NowMs() < iEnd) {
            // A PNG signature takes 8 bytes, so a longer file has data beyond it.
            if (ReadFile(m_sDir + acName).size() > 8)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string Frame(unsigned uiFrame)
    {
        char acName[32];
        snprintf(acName, sizeof(acName), "/frame-%06u.png", uiFrame);
        return ReadFile(m_sDir + acName);
    }
    std::string m_sDir;
    pid_t m_iPid = -1;
    std::unique_ptr<Server> m_psServer;
};

TEST_F(QubPmRemotefbServer, ComposedFramesLandInTheDumpFolder)
{
    ASSERT_TRUE(WaitFrame(1)) << ReadFile(m_sDir + "/fb.log") << m_psServer->Log();
    Peer sPeer(*m_psServer);
    ASSERT_EQ(sPeer.Call(qubsrv::Announce(1, m_psServer->Cookie())).Op(), qubsrv::kAnnounce);
    Message s = sPeer.Call(qubsrv::CreateWindow(100, 80, 1, 2, 0, 0, 20, 30));
    // The reply is one opcode byte and the 16-bit window id, read below from offset 1.
    ASSERT_EQ(s.ab.size(), 3u);
    ASSERT_EQ(sPeer.Call(qubsrv::WindowRequest(qubsrv::kBlit, qubsrv::Get16(s.ab, 1))).Op(),
              qubsrv::kBlit);
    ASSERT_TRUE(WaitFrame(2));
    EXPECT_EQ(Frame(1).compare(1, 3, "PNG"), 0);
    EXPECT_NE(Frame(1), Frame(2));  // the window appeared
    // Gives an unwanted third frame time to show up before the files are counted.
    usleep(200000);
    EXPECT_EQ(Files().size(), 2u);  // one frame at start, one per BLIT
}

#endif

}  // namespace
}  // namespace qubpm
