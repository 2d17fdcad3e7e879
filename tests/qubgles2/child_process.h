// A program started by a test: its own environment additions, working folder
// and output files, a bounded wait for its end, and a stop that always ends it.
#ifndef QUBGLES2_CHILD_PROCESS_H
#define QUBGLES2_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace gles2test {

// Runs a program under test with fork and execv, sending its stdout and stderr into files that the
// test reads back whole. Start keeps the pid and both paths, and the waits poll against a
// monotonic clock that changes of the system time do not move. The exit status can be asked for
// once the child has been reaped, which also sets m_iPid to -1 and turns later waits and stops
// into no-ops. Destroying the object stops a child that is still there.
inline int64_t MonotonicMs()
{
    struct timespec sNow;
    clock_gettime(CLOCK_MONOTONIC, &sNow);
    return static_cast<int64_t>(sNow.tv_sec) * 1000 + sNow.tv_nsec / 1000000;
}

inline std::string ReadWholeFile(const std::string &sPath)
{
    std::ifstream sIn(sPath, std::ios::binary);
    std::ostringstream sText;
    sText << sIn.rdbuf();
    return sText.str();
}

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Stop(); }

    // Environment entries with an empty value are removed.
    bool Start(const std::vector<std::string> &asArgv, const std::string &sOutPath,
               const std::string &sErrPath, const std::map<std::string, std::string> &asEnv = {},
               const std::string &sWorkDir = "")
    {
        m_sOutPath = sOutPath;
        m_sErrPath = sErrPath;
        m_iPid = fork();
        if (m_iPid < 0)
            return false;
        // The child leaves this branch only through execv or _exit, so the copied test process
        // never runs destructors or exit handlers. Start has already returned true in the parent
        // by then: a failed setup shows up later as exit code 126, a failed execv as 127.
        if (m_iPid == 0) {
            int iNull = open("/dev/null", O_RDONLY);
            dup2(iNull, 0);
            int iOut = open(sOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iErr = open(sErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (iOut < 0 || iErr < 0)
                _exit(126);
            dup2(iOut, 1);
            dup2(iErr, 2);
            for (const auto &sEntry : asEnv) {
                if (sEntry.second.empty())
                    unsetenv(sEntry.first.c_str());
                else
                    setenv(sEntry.first.c_str(), sEntry.second.c_str(), 1);
            }
            // The folder changes after the output files are opened, so relative output paths
            // belong to the parent's folder, while a relative program path is looked up in
            // sWorkDir.
            if (!sWorkDir.empty() && chdir(sWorkDir.c_str()) != 0)
                _exit(126);
            std::vector<char *> apszArgv;
            for (const auto &s : asArgv)
                apszArgv.push_back(const_cast<char *>(s.c_str()));
            apszArgv.push_back(nullptr);
            execv(apszArgv[0], apszArgv.data());
            _exit(127);
        }
        return true;
    }

    // Waits up to iTimeoutMs for the end; false (the process killed) on a timeout.
    bool Wait(int iTimeoutMs)
    {
        // With no child left to wait for, the answer is true if one was reaped earlier and false
        // if none was started.
        if (m_iPid <= 0)
            return m_bEnded;
        int64_t iEnd = MonotonicMs() + iTimeoutMs;
        for (;;) {
            pid_t iDone = waitpid(m_iPid, &m_iStatus, WNOHANG);
            if (iDone == m_iPid) {
                m_iPid = -1;
                m_bEnded = true;
                return true;
            }
            if (MonotonicMs() > iEnd)
                break;
            usleep(5000);
        }
        Kill(SIGKILL);
        return false;
    }

    // Asks the process to end, then kills it if it does not.
    void Stop(int iTimeoutMs = 5000)
    {
        if (m_iPid <= 0)
            return;
        kill(m_iPid, SIGTERM);
        // Wait sends SIGKILL when its time runs out, which is what makes the stop certain.
        Wait(iTimeoutMs);
    }

    // Waits until the output file holds sText (or the process ended, or the time ran out).
    bool WaitOutput(const std::string &sText, int iTimeoutMs, bool bStderr = false) const
    {
        int64_t iEnd = MonotonicMs() + iTimeoutMs;
        // The file is looked at once even when iTimeoutMs is 0.
        do {
            if (ReadWholeFile(bStderr ? m_sErrPath : m_sOutPath).find(sText) != std::string::npos)
                return true;
            if (!Running())
                return false;
            usleep(5000);
        } while (MonotonicMs() < iEnd);
        return false;
    }

    bool Running() const
    {
        if (m_iPid <= 0)
            return false;
        // WNOWAIT leaves the exit status for Wait to collect. With WNOHANG the call also succeeds
        // while the child runs and si_pid then stays 0, hence the cleared structure.
        siginfo_t sInfo = {};
        return waitid(P_PID, static_cast<id_t>(m_iPid), &sInfo, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               sInfo.si_pid == 0;
    }

    pid_t Pid() const { return m_iPid; }
    bool Exited() const { return m_bEnded && WIFEXITED(m_iStatus); }
    // -1 means not yet reaped or ended by a signal; real exit codes are 0 to 255.
    int ExitCode() const { return Exited() ? WEXITSTATUS(m_iStatus) : -1; }
    bool Signalled(int iSignal) const
    {
        return m_bEnded && WIFSIGNALED(m_iStatus) && WTERMSIG(m_iStatus) == iSignal;
    }
    std::string Out() const { return ReadWholeFile(m_sOutPath); }
    std::string Err() const { return ReadWholeFile(m_sErrPath); }

private:
    void Kill(int iSignal)
    {
        if (m_iPid <= 0)
            return;
        kill(m_iPid, iSignal);
        waitpid(m_iPid, &m_iStatus, 0);
        m_iPid = -1;
        m_bEnded = true;
    }

    pid_t m_iPid = -1;
    int m_iStatus = 0;
    bool m_bEnded = false;
    std::string m_sOutPath;
    std::string m_sErrPath;
};

} // namespace gles2test

#endif
