/* Fatal-error reporters: each writes its report to stderr and aborts. */
#ifndef QUB_ERRHANDLING_H
#define QUB_ERRHANDLING_H

#ifdef __cplusplus
extern "C" {
#endif

void QUBHandleErrorWithLineNum(const char *pszText, const char *pszFile, int iLine,
                               const char *pszFunction) __attribute__((noreturn));
void QUBHandleErrorWithLineNumAndErrno(const char *pszText, const char *pszFile, int iLine,
                                       const char *pszFunction) __attribute__((noreturn));
void QUBReportUnreachable(const char *pszFile, int iLine, const char *pszFunction)
    __attribute__((noreturn));

/* The file name of a path: what follows its last '/' or '\'. */
const char *NotDir(const char *pszPath);

#define QUBHandleError(text) QUBHandleErrorWithLineNum((text), __FILE__, __LINE__, __func__)
#define QUBHandleErrorErrno(text) \
    QUBHandleErrorWithLineNumAndErrno((text), __FILE__, __LINE__, __func__)
#define QUBUnreachable() QUBReportUnreachable(__FILE__, __LINE__, __func__)

#ifdef __cplusplus
}
#endif

#endif
