// Transport internals shared by the message framing and the server's connection table.
#ifndef QUB_TRANSPORT_INTERNAL_H
#define QUB_TRANSPORT_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include "transport.h"

namespace qubtrans {

// transport.cpp: dumping, reading and sending whole messages, the socket address.
extern std::atomic<bool> bDumpMessages;

QUB_MESSAGE DisconnectedMessage();
void CloseAll(std::vector<int> &aiFDs);
ssize_t ReceiveSome(int iFD, KOR_UINT8 *pbyDest, size_t uiLength, int iFlags,
                    std::vector<int> &aiFDs, bool &bTruncated);
// One sendmsg() of the vectors' bytes, passing iPassFD along with the first
// when it is not -1.
ssize_t SendVectors(int iFD, const struct iovec *psVectors, size_t uiCount, int iPassFD,
                    int iFlags);
// One sendmsg() of the bytes, passing iPassFD along when it is not -1.
ssize_t SendSome(int iFD, const KOR_UINT8 *pbySource, size_t uiLength, int iPassFD, int iFlags);
// A whole received message (no descriptor), dumped when asked.
QUB_MESSAGE ReceivedMessage(KOR_UINT8 *pbyMessage, size_t uiLength);
QUB_MESSAGE ReadMessageBlocking(int iFD, bool bRequests);
bool SendBlocking(int iFD, const QUB_MESSAGE &sMessage);
bool FillAddress(struct sockaddr_un *psAddress, socklen_t *puiLength);

// transport_loop.cpp, for tests: turns the server's main loop has made, and
// whether it waits now (or is about to).
uint64_t LoopTurns();
bool LoopAsleep();

}  // namespace qubtrans

#endif
