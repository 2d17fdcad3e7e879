// Fuzz target: one client connection whose bytes are the input, read by the
// server's request reader and served by the dispatcher until the client's
// end of input makes it a lost peer.

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "server.h"
#include "transport.h"

namespace {

bool Initialise()
{
    QUBServerInitialiseState();
    bQuiet = KOR_TRUE;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize)
{
    static bool bReady = Initialise();
    (void)bReady;
    if (uiSize > 65536)
        return 0;
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair) != 0)
        return 0;
    int iBuffer = 1 << 20;
    setsockopt(aiPair[1], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    setsockopt(aiPair[0], SOL_SOCKET, SO_RCVBUF, &iBuffer, sizeof(iBuffer));
    // The whole input waits in the socket, then the client's side ends.
    size_t uiWritten = 0;
    while (uiWritten < uiSize) {
        ssize_t iGot = write(aiPair[1], pData + uiWritten, uiSize - uiWritten);
        if (iGot <= 0)
            break;
        uiWritten += static_cast<size_t>(iGot);
    }
    shutdown(aiPair[1], SHUT_WR);
    QUBClientAcceptConnection(aiPair[0], QUBGenerateClientID());
    while (QUBTransGetNumClients() > 0)
        QUBServerLoopOnce();
    close(aiPair[1]);  // with any replies and descriptors never read
    return 0;
}
