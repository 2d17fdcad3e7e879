// What a sendmsg() that took so many bytes adds to a socket's unread memory
// (SIOCOUTQ) until its peer has read them: the kernel's buffers with their
// overhead, which follow from the length. Measured once for each length on
// a socket pair of the server's own that nobody reads.
#ifndef QUB_TRANSPORT_COSTS_H
#define QUB_TRANSPORT_COSTS_H

#include <cstddef>
#include <unordered_map>

namespace qubtrans {

class SendCosts {
public:
    SendCosts() = default;
    SendCosts(const SendCosts &) = delete;
    SendCosts &operator=(const SendCosts &) = delete;

    // The pair, held open from the first connection (or the bind) on.
    void Open();
    void Close();
    // -1 when it cannot be told.
    long Of(size_t uiBytes);

private:
    static constexpr size_t kMaxKept = 4096;
    static constexpr size_t kBlock = 64 * 1024;

    long Unread() const;
    void Drain();
    long Measure(size_t uiBytes);

    int m_aiPair[2] = {-1, -1};
    std::unordered_map<size_t, long> m_aCosts;
};

}  // namespace qubtrans

#endif
