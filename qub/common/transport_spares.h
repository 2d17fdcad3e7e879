// The descriptors that send queues may hold copies in, held open as
// placeholders (of "/", O_PATH) so that nothing else takes them: one for
// each connection, and a share of QUB_TRANS_QUEUE_FD_SHARE for all. A copy
// is made onto a placeholder, and turned back into one when it goes, so
// that neither ever leaves the descriptor table free for another to take.
#ifndef QUB_TRANSPORT_SPARES_H
#define QUB_TRANSPORT_SPARES_H

#include <cstddef>
#include <vector>

namespace qubtrans {

class Spares {
public:
    Spares() = default;
    Spares(const Spares &) = delete;
    Spares &operator=(const Spares &) = delete;

    // A new placeholder, or -1.
    int Make();
    // Fills the share, as far as the descriptor table lets it; nothing once
    // it is full.
    void MakeShare();
    // A placeholder of the share, or -1 when all are in use.
    int TakeShared();
    // A placeholder of the share back, untouched.
    void PutBackShared(int iSpare) { m_aiShared.push_back(iSpare); }
    // A copy made onto a placeholder of the share goes.
    void GiveShared(int iCopy);
    // A copy of iFD onto the placeholder iSpare; false (errno) when none
    // can be made, and the placeholder stays.
    static bool CopyOnto(int iFD, int iSpare);
    // The copy (or placeholder) iFD is a placeholder again: false when it
    // could not be made one and was closed instead.
    bool Empty(int iFD);
    unsigned int ShareHeld() const { return m_uiShareHeld; }
    // Placeholders of the share not in use.
    size_t SharedFree() const { return m_aiShared.size(); }
    // Once no connection is left.
    void CloseAll();

private:
    int m_iSource = -1;
    std::vector<int> m_aiShared;     // placeholders of the share not in use
    unsigned int m_uiShareHeld = 0;  // of the share: placeholders and copies
};

}  // namespace qubtrans

#endif
