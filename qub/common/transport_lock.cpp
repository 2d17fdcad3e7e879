/*
 * Guards a socket path with an exclusive flock() on a file beside it. The descriptor kept open in
 * iLockFD carries the lock, so closing it lets go. TakeSocketLock sets iLockFD and sLockPath only
 * once flock() has succeeded, and ReleaseSocketLock resets both, each under sLockMutex.
 */
#include "transport_lock.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errhandling.h"

namespace qubtrans {
namespace {

std::mutex sLockMutex;
int iLockFD = -1;  // open for the process's life while the lock is held
std::string sLockPath;

[[noreturn]] void LockFailed(const char *pszFormat, const std::string &sPath, bool bErrno)
{
    // snprintf may change errno, so it is saved here and put back for QUBHandleErrorErrno.
    int iError = errno;
    static char acText[512];
    snprintf(acText, sizeof(acText), pszFormat, sPath.c_str());
    if (!bErrno)
        QUBHandleError(acText);
    errno = iError;
    QUBHandleErrorErrno(acText);
}

}  // namespace

bool TakeSocketLock(const char *pszSocketPath)
{
    std::lock_guard<std::mutex> sGuard(sLockMutex);
    std::string sPath = std::string(pszSocketPath) + ".lock";
    if (iLockFD >= 0) {
        // flock() belongs to the open file, so opening and locking the same path again would
        // conflict with this process's own lock.
        if (sPath == sLockPath)
            return true;
        close(iLockFD);  // the process serves one path at a time
        iLockFD = -1;
    }
    int iFD;
    do {
        iFD = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (iFD < 0 && errno == EINTR);
    if (iFD < 0)
        LockFailed("cannot open lock file %s", sPath, true);
    struct stat sStat;
    if (fstat(iFD, &sStat) != 0) {
        int iError = errno;
        close(iFD);
        errno = iError;
        LockFailed("cannot examine lock file %s", sPath, true);
    }
    if (!S_ISREG(sStat.st_mode)) {
        close(iFD);
        LockFailed("lock file %s is not a regular file", sPath, false);
    }
    int iResult;
    do {
        iResult = flock(iFD, LOCK_EX | LOCK_NB);
    } while (iResult != 0 && errno == EINTR);
    if (iResult != 0) {
        int iError = errno;
        close(iFD);
        if (iError == EWOULDBLOCK)
            return false;
        errno = iError;
        LockFailed("cannot lock %s", sPath, true);
    }
    iLockFD = iFD;
    sLockPath = sPath;
    return true;
}

void ReleaseSocketLock()
{
    std::lock_guard<std::mutex> sGuard(sLockMutex);
    // The file is not unlinked: one process could then hold the removed file's lock while another
    // locks a new file of the same name.
    if (iLockFD >= 0)
        close(iLockFD);
    iLockFD = -1;
    sLockPath.clear();
}

}  // namespace qubtrans
