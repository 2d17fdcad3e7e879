/*
 * Creates the authentication cookie, stores it in a file under the home directory, reads it back
 * and compares it with what a peer presents. A server calls QUBAuthInitialise before
 * QUBAuthDataDrop or QUBAuthCheck, and QUBAuthShutdown removes the file at the end. A client calls
 * QUBAuthDataPickup, which keeps the cookie in the same file-wide pointer that the server side
 * fills.
 */
#include "auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errhandling.h"
#include "protocol.h"
#include "zelsrv.h"

namespace {

const char kAuthFileName[] = ".QUBauth";

// Null until AllocCookie runs, which the other functions take to mean that there is no cookie yet.
KOR_UINT8 *pbyCorrectAuthData = nullptr;
const KOR_UINT8 abyDummyAuthData[QUB_AUTH_DATA_LENGTH] = {};

// Allocates on the first call and returns the same block later, so a new cookie overwrites the old
// bytes in place.
KOR_UINT8 *AllocCookie()
{
    if (pbyCorrectAuthData == nullptr) {
        pbyCorrectAuthData =
            static_cast<KOR_UINT8 *>(ZELSRVAllocUserModeMem(QUB_AUTH_DATA_LENGTH));
        if (pbyCorrectAuthData == nullptr)
            QUBHandleError("out of memory");
    }
    return pbyCorrectAuthData;
}

bool ReadUrandom(KOR_UINT8 *pbyDest, size_t uiLength)
{
    FILE *psFile = fopen("/dev/urandom", "rbe");
    if (psFile == nullptr)
        return false;
    size_t uiRead = fread(pbyDest, 1, uiLength, psFile);
    fclose(psFile);
    return uiRead == uiLength;
}

bool DrawRandom(KOR_UINT8 *pbyDest, size_t uiLength)
{
    size_t uiDone = 0;
    while (uiDone < uiLength) {
        ssize_t iGot = getrandom(pbyDest + uiDone, uiLength - uiDone, 0);
        if (iGot < 0) {
            // A signal may interrupt the call before it delivers anything, so that is retried.
            // Other errors, such as a kernel without getrandom, fall back to the device file,
            // which refills the buffer from its start.
            if (errno == EINTR)
                continue;
            return ReadUrandom(pbyDest, uiLength);
        }
        uiDone += static_cast<size_t>(iGot);
    }
    return true;
}

}  // namespace

extern "C" {

char *GenerateAuthFileName(void)
{
    const char *pszHome = getenv("HOME");
    if (pszHome == nullptr)
        pszHome = ".";
    // sizeof already counts the terminating null, so the extra 1 is for the slash. With HOME as
    // "/home/u" this is 7 + 9 + 1 = 17 bytes.
    size_t uiSize = strlen(pszHome) + sizeof(kAuthFileName) + 1;
    char *pszPath = static_cast<char *>(ZELSRVAllocUserModeMem(uiSize));
    if (pszPath == nullptr)
        QUBHandleError("out of memory");
    snprintf(pszPath, uiSize, "%s/%s", pszHome, kAuthFileName);
    return pszPath;
}

void QUBAuthInitialise(void)
{
    if (!DrawRandom(AllocCookie(), QUB_AUTH_DATA_LENGTH))
        QUBHandleError("reading /dev/urandom for auth data");
}

void QUBAuthDataDrop(void)
{
    if (pbyCorrectAuthData == nullptr)
        QUBHandleError("no auth data to write");
    char *pszPath = GenerateAuthFileName();
    // Remove whatever holds the name (a symlink is removed, not followed),
    // then create the file anew; O_EXCL refuses anything that reappears.
    unlink(pszPath);
    int iFD = open(pszPath, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFD < 0) {
        ZELSRVFreeUserModeMem(pszPath);
        QUBHandleErrorErrno("failed to create auth data file");
    }
    ZELSRVFreeUserModeMem(pszPath);
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
    if (fchmod(iFD, 0600) != 0)
        QUBHandleErrorErrno("failed to create auth data file");

    size_t uiDone = 0;
    // write may accept fewer bytes than asked, so the loop goes on from uiDone. A result of zero
    // counts as failure, which keeps the loop from spinning.
    while (uiDone < QUB_AUTH_DATA_LENGTH) {
        ssize_t iWritten = write(iFD, pbyCorrectAuthData + uiDone, QUB_AUTH_DATA_LENGTH - uiDone);
        if (iWritten < 0 && errno == EINTR)
            continue;
        if (iWritten <= 0)
            QUBHandleErrorErrno("failed write() to auth data file");
        uiDone += static_cast<size_t>(iWritten);
    }
    if (close(iFD) != 0)
        QUBHandleErrorErrno("failed to close auth data file");
}

KOR_BOOL QUBAuthCheck(const KOR_UINT8 *pbyAuthData)
{
    if (pbyCorrectAuthData == nullptr || pbyAuthData == nullptr)
        return KOR_FALSE;
    // Constant time: every byte is looked at whatever the first difference.
    volatile KOR_UINT8 byDiff = 0;
    // Differences are gathered with OR: 0x5A against 0x5B leaves 0x01, which later equal bytes
    // cannot clear.
    for (size_t i = 0; i < QUB_AUTH_DATA_LENGTH; i++)
        byDiff = static_cast<KOR_UINT8>(byDiff | (pbyAuthData[i] ^ pbyCorrectAuthData[i]));
    return byDiff == 0 ? KOR_TRUE : KOR_FALSE;
}

void QUBAuthFreeAuthData(KOR_UINT8 *pbyAuthData)
{
    ZELSRVFreeUserModeMem(pbyAuthData);
}

void QUBAuthShutdown(void)
{
    char *pszPath = GenerateAuthFileName();
    // The result is ignored, so a file that is already gone is no error.
    unlink(pszPath);
    ZELSRVFreeUserModeMem(pszPath);
}

int QUBAuthReadCookieFile(KOR_UINT8 *pbyCookie)
{
    // Only a regular file is read: a FIFO or device planted under the name
    // would block or act on open, a link may lead anywhere.
    char *pszPath = GenerateAuthFileName();
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so that the type
    // check below can reject it.
    int iFD = open(pszPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    ZELSRVFreeUserModeMem(pszPath);
    if (iFD < 0)
        return -1;
    struct stat sStat;
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that is read.
    if (fstat(iFD, &sStat) != 0 || !S_ISREG(sStat.st_mode)) {
        close(iFD);
        return -1;
    }
    size_t uiDone = 0;
    while (uiDone < QUB_AUTH_DATA_LENGTH) {
        ssize_t iGot = read(iFD, pbyCookie + uiDone, QUB_AUTH_DATA_LENGTH - uiDone);
        if (iGot < 0 && errno == EINTR)
            continue;
        // End of file and read errors both leave the loop; the byte count then decides between 1
        // and 0.
        if (iGot <= 0)
            break;
        uiDone += static_cast<size_t>(iGot);
    }
    if (close(iFD) != 0)
        QUBHandleErrorErrno("failed to close auth data file");
    return uiDone == QUB_AUTH_DATA_LENGTH ? 1 : 0;
}

const KOR_UINT8 *QUBAuthDataPickup(void)
{
    KOR_UINT8 abyRead[QUB_AUTH_DATA_LENGTH];
    int iResult = QUBAuthReadCookieFile(abyRead);
    // This comes before the look at the cached cookie, so a file that cannot be opened yields the
    // dummy even when a cookie is held.
    if (iResult < 0)
        return abyDummyAuthData;
    // A cookie already in memory wins over the file's content, even if the file was too short.
    if (pbyCorrectAuthData != nullptr) {
        memset(abyRead, 0, sizeof(abyRead));
        return pbyCorrectAuthData;
    }
    if (iResult == 0)
        QUBHandleErrorErrno("failed to read auth data file");
    memcpy(AllocCookie(), abyRead, QUB_AUTH_DATA_LENGTH);
    memset(abyRead, 0, sizeof(abyRead));
    return pbyCorrectAuthData;
}

const KOR_UINT8 *QUBAuthDataDummy(void)
{
    return abyDummyAuthData;
}

}  // extern "C"
