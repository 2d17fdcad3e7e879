// A qub_server per test, this process pointed at it, and client processes
// (qublib_client) with their output.
#ifndef QUBLIB_FIXTURE_H
#define QUBLIB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qub.h"
#include "qubserver_peer.h"
#include "zelsrv.h"

namespace qubtest {

using qubsrv::Bytes;
using qubsrv::Message;
using qubsrv::NowMs;
using qubsrv::Peer;
using qubsrv::Server;
using qubsrv::kTimeoutMs;

using qubsrv::ReadFile;

// Runs the library inside the test process, or in a forked client, against a real server that
// lives for one test. LibTest starts the server, points HOME and QUB_TRANS_SOCKET at its
// directory, and on teardown closes the display before it reads the server's log and drops the
// server. Child gives a separate program the same two variables and collects its output through
// files, which the waiting calls poll. HandledErrors is one list for the whole process; SetUp
// empties it but installs no recorder, so a test that wants errors recorded must set RecordError
// itself.
inline size_t OwnFDCount()
{
    return qubsrv::CountFDs(getpid());
}

inline size_t Count(const std::string &sText, const std::string &sWhat)
{
    return qubsrv::CountOf(sText, sWhat);
}

// One run of qublib_client SCENARIO ARGS..., with the server's HOME and socket
// and any extra environment; stdout and stderr go to files.
class Child {
public:
    Child(const Server &sServer, const std::vector<std::string> &asArgs,
          const std::vector<std::pair<std::string, std::string>> &asEnv = {})
    {
        m_sDir = mftest::MakePrivateDir("qublibc");
        if (m_sDir.empty())
            return;
        m_iPid = fork();
        if (m_iPid == 0) {
            int iOut = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iErr = open(ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The files become descriptors 1 and 2, which stay open across the exec; the originals
            // are closed so that the client does not inherit them twice.
            dup2(iOut, 1);
            dup2(iErr, 2);
            close(iOut);
            close(iErr);
            setenv("HOME", sServer.Dir().c_str(), 1);
            setenv("QUB_TRANS_SOCKET", (sServer.Dir() + "/sock").c_str(), 1);
            // The client inherits this process's environment, so settings made by a test are
            // dropped here. asEnv is applied afterwards and can set any of them again.
            unsetenv("QUB_TRANS_DEBUG");
            unsetenv("QUB_WINDOW_BUFFERS");
            unsetenv("ZELSRV_FAIL");
            for (auto &s : asEnv)
                setenv(s.first.c_str(), s.second.c_str(), 1);
            qubsrv::ExecProgram(QUBLIB_CLIENT_PATH, asArgs);
        }
    }
    ~Child()
    {
        // m_iPid is -1 once the child has been reaped, so a process id that the system may have
        // reused is not signalled.
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, nullptr, 0);
        }
        // rmdir removes only an empty directory, so both files have to go first.
        if (!m_sDir.empty()) {
            unlink(OutPath().c_str());
            unlink(ErrPath().c_str());
            rmdir(m_sDir.c_str());
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t Pid() const { return m_iPid; }
    std::string Out() const { return ReadFile(OutPath()); }
    std::string Err() const { return ReadFile(ErrPath()); }
    // Waits until stdout holds the text; false on timeout or when the child ended.
    bool WaitOut(const std::string &sText, size_t uiCount = 1, int iTimeoutMs = kTimeoutMs)
    {
        // The whole file is read again on each round and counted from its start. To wait for a
        // second occurrence, pass uiCount 2 rather than calling twice with 1.
        int64_t iEnd = NowMs() + iTimeoutMs;
        for (;;) {
            if (Count(Out(), sText) >= uiCount)
                return true;
            // Counts once more, because the child may have written the text after the count above
            // and then ended.
            if (NowMs() > iEnd || !Running())
                return Count(Out(), sText) >= uiCount;
            usleep(2000);
        }
    }
    bool Running()
    {
        if (m_iPid <= 0)
            return false;
        int iStatus;
        // WNOHANG gives 0 while the child runs. A status can be collected only once, so it is
        // stored in m_iStatus for Wait, and Pid() is -1 from then on.
        pid_t iDone = waitpid(m_iPid, &iStatus, WNOHANG);
        if (iDone == m_iPid) {
            m_iPid = -1;
            m_iStatus = iStatus;
            return false;
        }
        return true;
    }
    // Waits for the end (killing it after the timeout); the wait status, or
    // -1 when it had to be killed.
    int Wait(int iTimeoutMs = kTimeoutMs)
    {
        int64_t iEnd = NowMs() + iTimeoutMs;
        while (Running()) {
            if (NowMs() > iEnd) {
                kill(m_iPid, SIGKILL);
                waitpid(m_iPid, nullptr, 0);
                m_iPid = -1;
                return -1;
            }
            usleep(2000);
        }
        return m_iStatus;
    }
    void Kill(int iSignal)
    {
        if (m_iPid > 0)
            kill(m_iPid, iSignal);
    }
    // Value of the first "key=value" line of stdout; empty when missing.
    std::string Value(const std::string &sKey) const
    {
        // The added newline lets a key on the first line match like the others, while "id" does
        // not match inside "grid=1".
        std::string sOut = "\n" + Out();
        size_t i = sOut.find("\n" + sKey + "=");
        if (i == std::string::npos)
            return "";
        // Skips the newline, the key and the "=". With key "id" and "\nid=42\n", i goes from 0 to
        // 4, the next newline is at 6, and two characters are taken. Without a final newline the
        // count is huge and substr stops at the end.
        i += sKey.size() + 2;
        return sOut.substr(i, sOut.find('\n', i) - i);
    }
    std::string Report() const { return "stdout:\n" + Out() + "stderr:\n" + Err(); }

private:
    std::string OutPath() const { return m_sDir + "/out"; }
    std::string ErrPath() const { return m_sDir + "/err"; }
    std::string m_sDir;
    pid_t m_iPid = -1;
    int m_iStatus = 0;
};

inline bool ExitedWith(int iStatus, int iCode)
{
    return iStatus != -1 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iCode;
}

// A child that Wait had to kill gives -1 and so does not pass as KilledBy(..., SIGKILL).
inline bool KilledBy(int iStatus, int iSignal)
{
    return iStatus != -1 && WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSignal;
}

// Counts the error handler's calls.
inline std::vector<int> &HandledErrors()
{
    static std::vector<int> aiErrors;
    return aiErrors;
}

inline void RecordError(int iCode)
{
    HandledErrors().push_back(iCode);
}

class LibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_psServer.reset(new Server({"-nocomp"}));
        // When this fails the test body is skipped but TearDown still runs; m_psServer is already
        // set, so it can be used there.
        ASSERT_TRUE(m_psServer->Up());
        setenv("HOME", m_psServer->Dir().c_str(), 1);
        setenv("QUB_TRANS_SOCKET", (m_psServer->Dir() + "/sock").c_str(), 1);
        unsetenv("QUB_WINDOW_BUFFERS");
        unsetenv("QUB_TRANS_DEBUG");
        HandledErrors().clear();
        QUBSetErrorHandler(nullptr);
        QUBClearEventQueue();
    }
    void TearDown() override
    {
        if (m_bOpen)
            QUBCloseDisplay(0);
        m_bOpen = false;
        QUBClearEventQueue();
        QUBSetErrorHandler(nullptr);
        std::string sLog = m_psServer->Log();
        EXPECT_EQ(sLog.find("runtime error"), std::string::npos) << sLog;
        EXPECT_EQ(sLog.find("Sanitizer"), std::string::npos) << sLog;
        if (m_bServerKept) {
            EXPECT_TRUE(m_psServer->Alive());
        }
        m_psServer.reset();
    }
    void Open(int iFlags = 0)
    {
        // A failed ASSERT leaves only this method, not the test. m_bOpen then stays false and
        // TearDown does not close a display that was not opened.
        ASSERT_EQ(QUBOpenDisplay(0, iFlags), 0u);
        m_bOpen = true;
    }
    Server &Srv() { return *m_psServer; }
    // A raw peer announced with these flags (the cookie with bit 0).
    std::unique_ptr<Peer> RawPeer(uint8_t ui8Flags = 0)
    {
        std::unique_ptr<Peer> psPeer(new Peer(Srv()));
        // EXPECT, because ASSERT needs a function that returns void.
        EXPECT_EQ(psPeer->Call(qubsrv::AnnounceFor(Srv(), ui8Flags)).Op(), qubsrv::kAnnounce);
        return psPeer;
    }
    uint32_t PeerAtom(Peer &sPeer, const std::string &sName)
    {
        return qubsrv::ReplyAtom(sPeer.Call(qubsrv::InternAtom(sName)));
    }
    // Checks a client's output for sanitizer reports.
    static void ExpectClean(const Child &sChild)
    {
        std::string sErr = sChild.Err();
        EXPECT_EQ(sErr.find("runtime error"), std::string::npos) << sErr;
        EXPECT_EQ(sErr.find("Sanitizer"), std::string::npos) << sErr;
    }
    QUB_WINDOW NewWindow(unsigned uiWidth = 64, unsigned uiHeight = 32)
    {
        QUB_COORD sPos = {10, 20};
        QUB_SIZE sSize = {uiWidth, uiHeight};
        return QUBCreateWindow(0, sPos, sSize, QUB_PIXEL_FORMAT_ARGB_8888, QUB_ROTATE_0);
    }
    std::unique_ptr<Server> m_psServer;
    bool m_bOpen = false;
    bool m_bServerKept = true;  // false when a test stops the server itself
};

}  // namespace qubtest

#endif
