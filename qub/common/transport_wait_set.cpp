// The server loop's poll layer (transport_wait_set.h).
#include "transport_wait_set.h"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include "errhandling.h"

namespace qubtrans {

// Wraps an epoll set and an eventfd, so that one thread can wait for many descriptors and others
// can end its wait. Open comes first and puts the eventfd in the set. Wake writes to it, Wait then
// reports it, and TakeWake must read it empty, or every later Wait would return at once.
void WaitSet::Open()
{
    if (m_iSet >= 0)
        return;
    if (m_iWake < 0)
        m_iWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_iSet = epoll_create1(EPOLL_CLOEXEC);
    if (m_iSet < 0 || m_iWake < 0)
        QUBHandleErrorErrno("making the main loop's wait set");
    int iWakeWatched = -1;
    Watch(m_iWake, EPOLLIN, &iWakeWatched);
}

void WaitSet::Close()
{
    if (m_iSet >= 0)
        close(m_iSet);
    if (m_iWake >= 0)
        close(m_iWake);
    m_iSet = m_iWake = -1;
}

void WaitSet::Watch(int iFD, int iWant, int *piHave)
{
    if (iWant == *piHave || m_iSet < 0)
        return;
    struct epoll_event sEvent = {};
    sEvent.events = iWant < 0 ? 0 : static_cast<uint32_t>(iWant);
    sEvent.data.fd = iFD;
    // From -1 to EPOLLIN adds, from EPOLLIN to EPOLLIN | EPOLLOUT modifies, and from either to -1
    // deletes.
    int iOp = *piHave < 0 ? EPOLL_CTL_ADD : iWant < 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    // Taking out a descriptor already closed is no fault.
    if (epoll_ctl(m_iSet, iOp, iFD, &sEvent) != 0 && iOp != EPOLL_CTL_DEL)
        QUBHandleErrorErrno("calling epoll_ctl()");
    *piHave = iWant;
}

int WaitSet::Wait(int iTimeoutMs)
{
    int iResult = epoll_wait(m_iSet, m_asReports, kMaxReports, iTimeoutMs);
    if (iResult >= 0)
        return iResult;
    if (errno != EINTR)
        QUBHandleErrorErrno("calling epoll_wait()");
    return 0;
}

void WaitSet::Wake()
{
    if (m_iWake < 0)
        return;
    // Writes add up in the eventfd's counter, so several wakes before a read end in one report.
    uint64_t ui64One = 1;
    ssize_t iIgnored = write(m_iWake, &ui64One, sizeof(ui64One));
    (void)iIgnored;
}

bool WaitSet::TakeWake(int iFD)
{
    if (iFD != m_iWake || m_iWake < 0)
        return false;
    uint64_t ui64Count;
    ssize_t iIgnored = read(m_iWake, &ui64Count, sizeof(ui64Count));
    (void)iIgnored;
    return true;
}

}  // namespace qubtrans
