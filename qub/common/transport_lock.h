// The lock file beside the server's socket: only the process that holds it
// claims the socket path, so two servers started at once cannot both take it.
#ifndef QUB_TRANSPORT_LOCK_H
#define QUB_TRANSPORT_LOCK_H

namespace qubtrans {

// Takes the lock of "<socket path>.lock" (created 0600 when missing) and
// keeps it until ReleaseSocketLock or the end of the process. False when
// another process holds it; true at once when this process already does.
// Any other failure stops the process with a message naming the lock file.
bool TakeSocketLock(const char *pszSocketPath);
// Lets the lock go. The lock file stays for the next server.
void ReleaseSocketLock();

}  // namespace qubtrans

#endif
