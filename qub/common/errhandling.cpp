/*
 * Reports fatal errors on stderr and ends the process. The three reporting functions finish in
 * abort, so control does not come back to the caller and no cleanup after a call to them runs.
 */
#include "errhandling.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *LastSlash(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    const char *pszBackslash = strrchr(pszPath, '\\');
    // The later separator wins, so "a/b\c.cpp" splits at the backslash. Without either the result
    // is null.
    if (pszSlash == nullptr || (pszBackslash != nullptr && pszBackslash > pszSlash))
        return pszBackslash;
    return pszSlash;
}

const char *Safe(const char *psz)
{
    return psz ? psz : "(null)";
}

}  // namespace

extern "C" {

// Returns a pointer into pszPath, not a copy, so it lives as long as the argument.
const char *NotDir(const char *pszPath)
{
    if (pszPath == nullptr)
        return "(null)";
    const char *pszSlash = LastSlash(pszPath);
    return pszSlash ? pszSlash + 1 : pszPath;
}

void QUBHandleErrorWithLineNum(const char *pszText, const char *pszFile, int iLine,
                               const char *pszFunction)
{
    fprintf(stderr, "QUB: Fatal error: %s\n", Safe(pszText));
    fprintf(stderr, "QUB:    (in %s at %s line %d)\n", Safe(pszFunction), NotDir(pszFile), iLine);
    fflush(stderr);
    abort();
}

void QUBHandleErrorWithLineNumAndErrno(const char *pszText, const char *pszFile, int iLine,
                                       const char *pszFunction)
{
    // Saved first, because the calls below may change errno.
    int iSavedErrno = errno;
    char acMessage[256];
    // This is the GNU form, which may return a string outside acMessage, so the returned pointer
    // is the one to print.
    const char *pszMessage = strerror_r(iSavedErrno, acMessage, sizeof(acMessage));
    fprintf(stderr, "QUB: Syscall error: %s\n", Safe(pszText));
    fprintf(stderr, "QUB:    %s (in %s)\n", pszMessage, Safe(pszFunction));
    fprintf(stderr, "QUB:    (at %s line %d)\n", NotDir(pszFile), iLine);
    fflush(stderr);
    abort();
}

void QUBReportUnreachable(const char *pszFile, int iLine, const char *pszFunction)
{
    fprintf(stderr, "QUB: Reached unreachable at %s line %d in %s\n", NotDir(pszFile), iLine,
            Safe(pszFunction));
    // abort need not flush open streams, so the message is pushed out before it.
    fflush(stderr);
    abort();
}

}  // extern "C"
