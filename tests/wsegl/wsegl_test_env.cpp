/*
 * Starts a program with a merged environment, collects what it prints through one pipe, and gives
 * up when a monotonic deadline passes. The argument and environment arrays are built before the
 * fork, so the child only redirects its output and executes. The parent then alternates poll and
 * read until end of file or timeout, and reaps the child before returning.
 */
#include "wsegl_test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

namespace wstest {

ChildResult RunChild(const std::vector<std::string> &asArgs, const std::vector<std::string> &asEnv,
                     int iTimeoutMs)
{
    ChildResult sResult;
    // Everything the child needs is built before the fork.
    std::vector<std::string> asEnvAll;
    for (char **pp = environ; *pp != nullptr; pp++) {
        std::string sEntry(*pp);
        bool bOverridden = false;
        for (const std::string &sNew : asEnv) {
            size_t uiEq = sNew.find('=');
            // The comparison covers the name and its '=', so a new PATH=x replaces PATH=y but
            // leaves PATHS=z alone. Each new entry must therefore contain '='.
            if (sEntry.compare(0, uiEq + 1, sNew, 0, uiEq + 1) == 0)
                bOverridden = true;
        }
        if (!bOverridden)
            asEnvAll.push_back(sEntry);
    }
    asEnvAll.insert(asEnvAll.end(), asEnv.begin(), asEnv.end());
    std::vector<char *> apszEnv;
    for (std::string &s : asEnvAll)
        apszEnv.push_back(&s[0]);
    apszEnv.push_back(nullptr);
    std::vector<std::string> asArgsCopy = asArgs;
    std::vector<char *> apszArgs;
    for (std::string &s : asArgsCopy)
        apszArgs.push_back(&s[0]);
    apszArgs.push_back(nullptr);

    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return sResult;
    pid_t iPid = fork();
    if (iPid < 0) {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return sResult;
    }
    if (iPid == 0) {
        // dup2 clears close-on-exec on the copies, so the program keeps 1 and 2 while both
        // original pipe ends vanish at execve.
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        execve(apszArgs[0], apszArgs.data(), apszEnv.data());
        _exit(127);
    }
    // If the parent kept this write end open, read would never report end of file.
    close(aiPipe[1]);
    struct timespec sStart;
    clock_gettime(CLOCK_MONOTONIC, &sStart);
    bool bTimedOut = false;
    for (;;) {
        struct timespec sNow;
        clock_gettime(CLOCK_MONOTONIC, &sNow);
        // A negative nanosecond difference still works out: 1.9 s to 2.1 s gives 1000 - 800 = 200
        // ms.
        long lElapsed = (sNow.tv_sec - sStart.tv_sec) * 1000 + (sNow.tv_nsec - sStart.tv_nsec) / 1000000;
        if (lElapsed >= iTimeoutMs) {
            bTimedOut = true;
            break;
        }
        struct pollfd sPoll = {aiPipe[0], POLLIN, 0};
        if (poll(&sPoll, 1, static_cast<int>(iTimeoutMs - lElapsed)) <= 0)
            continue;
        char acBuf[4096];
        ssize_t iRead = read(aiPipe[0], acBuf, sizeof(acBuf));
        if (iRead <= 0)
            break;
        sResult.sOutput.append(acBuf, static_cast<size_t>(iRead));
    }
    close(aiPipe[0]);
    if (bTimedOut)
        kill(iPid, SIGKILL);
    int iStatus = 0;
    waitpid(iPid, &iStatus, 0);
    if (!bTimedOut && WIFEXITED(iStatus))
        sResult.iStatus = WEXITSTATUS(iStatus);
    return sResult;
}

}  // namespace wstest
