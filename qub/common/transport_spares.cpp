// Placeholders for the copies that send queues hold (transport_spares.h).
#include "transport_spares.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "transport.h"

namespace qubtrans {

// Keeps places in the descriptor table occupied and swaps copies in and out of them with dup3.
// Make duplicates one source, opened on first use; MakeShare fills the pool with such duplicates,
// and TakeShared and GiveShared move places out of it and back.
int Spares::Make()
{
    if (m_iSource < 0)
        m_iSource = open("/", O_PATH | O_CLOEXEC);
    return m_iSource < 0 ? -1 : fcntl(m_iSource, F_DUPFD_CLOEXEC, 0);
}

void Spares::MakeShare()
{
    while (m_uiShareHeld < QUB_TRANS_QUEUE_FD_SHARE) {
        int iSpare = Make();
        if (iSpare < 0)
            break;
        m_aiShared.push_back(iSpare);
        m_uiShareHeld++;
    }
}

int Spares::TakeShared()
{
    if (m_aiShared.empty())
        return -1;
    int iSpare = m_aiShared.back();
    m_aiShared.pop_back();
    return iSpare;
}

void Spares::GiveShared(int iCopy)
{
    if (Empty(iCopy))
        m_aiShared.push_back(iCopy);
    else
        m_uiShareHeld--;
}

bool Spares::CopyOnto(int iFD, int iSpare)
{
    int iResult;
    do {
        // dup3 replaces what iSpare held in one step, so the number is never free in between.
        iResult = dup3(iFD, iSpare, O_CLOEXEC);
    } while (iResult < 0 && (errno == EINTR || errno == EBUSY));
    return iResult >= 0;
}

bool Spares::Empty(int iFD)
{
    if (CopyOnto(m_iSource, iFD))
        return true;
    close(iFD);
    return false;
}

void Spares::CloseAll()
{
    for (int iSpare : m_aiShared)
        close(iSpare);
    m_aiShared.clear();
    m_uiShareHeld = 0;
    if (m_iSource >= 0)
        close(m_iSource);
    m_iSource = -1;
}

}  // namespace qubtrans
