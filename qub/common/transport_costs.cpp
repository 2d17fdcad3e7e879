// What sends cost the kernel (transport_costs.h).
#include "transport_costs.h"

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "send_queue.h"
#include "transport_internal.h"

namespace qubtrans {

void SendCosts::Open()
{
    // A pair already open is kept, so a repeated call does nothing. On failure both ends are set
    // to -1, which makes Measure return -1.
    if (m_aiPair[0] < 0 &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_aiPair) != 0)
        m_aiPair[0] = m_aiPair[1] = -1;
}

void SendCosts::Close()
{
    for (int &iFD : m_aiPair) {
        if (iFD >= 0)
            close(iFD);
        iFD = -1;
    }
    m_aCosts.clear();
}

long SendCosts::Of(size_t uiBytes)
{
    auto it = m_aCosts.find(uiBytes);
    if (it != m_aCosts.end())
        return it->second;
    long iCost = Measure(uiBytes);
    // A failed measurement is not stored, so the next call with this length tries again.
    if (iCost < 0)
        return iCost;
    // At 4096 lengths the whole table is dropped, which bounds its memory; lengths still in use
    // are measured anew.
    if (m_aCosts.size() >= kMaxKept)
        m_aCosts.clear();
    m_aCosts.emplace(uiBytes, iCost);
    return iCost;
}

long SendCosts::Unread() const
{
    int iUnread = 0;
    return ioctl(m_aiPair[0], SIOCOUTQ, &iUnread) == 0 ? iUnread : -1;
}

void SendCosts::Drain()
{
    static KOR_UINT8 abySink[kBlock];
    while (recv(m_aiPair[1], abySink, sizeof(abySink), MSG_DONTWAIT) > 0) {
    }
}

long SendCosts::Measure(size_t uiBytes)
{
    static const KOR_UINT8 abyZeros[kBlock] = {};
    if (m_aiPair[0] < 0)
        return -1;
    long iCost = 0;
    // Each round sends at most one array of blocks, all pointing at the same zeros. If the array
    // has room, 150000 bytes become vectors of 65536, 65536 and 18928. A short send counts for
    // iTook bytes, and the next round sends the rest.
    while (uiBytes > 0) {
        struct iovec asVectors[SendQueue::kMaxSendBytes / kBlock];
        size_t uiCount = 0, uiWant = 0;
        while (uiCount < sizeof(asVectors) / sizeof(asVectors[0]) && uiWant < uiBytes) {
            size_t uiTake = std::min(kBlock, uiBytes - uiWant);
            asVectors[uiCount++] = {const_cast<KOR_UINT8 *>(abyZeros), uiTake};
            uiWant += uiTake;
        }
        long iBefore = Unread();
        ssize_t iTook =
            SendVectors(m_aiPair[0], asVectors, uiCount, -1, MSG_DONTWAIT | MSG_NOSIGNAL);
        long iAfter = Unread();
        // Reading before the second look at the unread memory would hide the cost; reading before
        // the return leaves room for the next send.
        Drain();
        if (iTook <= 0 || iBefore < 0 || iAfter < iBefore)
            return -1;
        iCost += iAfter - iBefore;
        uiBytes -= static_cast<size_t>(iTook);
    }
    return iCost;
}

}  // namespace qubtrans
