// The server loop's poll layer: an epoll set kept between turns, with a
// descriptor in it that wakes the loop from any thread; and the times at
// which connections are due, kept in order.
#ifndef QUB_TRANSPORT_WAIT_SET_H
#define QUB_TRANSPORT_WAIT_SET_H

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <sys/epoll.h>

namespace qubtrans {

constexpr int64_t kNever = INT64_MAX;

class WaitSet {
public:
    static constexpr int kMaxReports = 1024;

    WaitSet() = default;
    WaitSet(const WaitSet &) = delete;
    WaitSet &operator=(const WaitSet &) = delete;

    // Makes the set and the wake descriptor in it once; failing is fatal.
    void Open();
    void Close();
    bool IsOpen() const { return m_iSet >= 0; }
    // Watches iFD for iWant (epoll events; -1: not at all), as *piHave says
    // it is watched now. Any thread.
    void Watch(int iFD, int iWant, int *piHave);
    // Waits for reports, at most iTimeoutMs (-1: without end); how many
    // came (0 after a signal). The waiting thread alone.
    int Wait(int iTimeoutMs);
    const struct epoll_event &Report(int i) const { return m_asReports[i]; }
    // Ends a wait. Any thread.
    void Wake();
    // True for the wake descriptor's report, which it takes.
    bool TakeWake(int iFD);

private:
    int m_iSet = -1;
    int m_iWake = -1;
    struct epoll_event m_asReports[kMaxReports];
};

// When each item is next due, in order of time and then of Less.
template <typename Item, typename Less>
class DueTimes {
public:
    // The item is due at iDueMs (kNever: not at all); *piHave is when it
    // was due, and becomes iDueMs.
    void Set(Item sItem, int64_t iDueMs, int64_t *piHave)
    {
        if (iDueMs == *piHave)
            return;
        if (*piHave != kNever)
            m_aDue.erase({*piHave, sItem});
        if (iDueMs != kNever)
            m_aDue.insert({iDueMs, sItem});
        *piHave = iDueMs;
    }
    // When the first is due; kNever when none is.
    int64_t Next() const { return m_aDue.empty() ? kNever : m_aDue.begin()->first; }
    // Takes out every item due at iNowMs, first due first, into *paDue;
    // fnHave(item) is its *piHave, which becomes kNever.
    template <typename Have>
    void TakeDue(int64_t iNowMs, std::vector<Item> *paDue, Have fnHave)
    {
        while (!m_aDue.empty() && m_aDue.begin()->first <= iNowMs) {
            Item sItem = m_aDue.begin()->second;
            m_aDue.erase(m_aDue.begin());
            *fnHave(sItem) = kNever;
            paDue->push_back(sItem);
        }
    }
    bool Empty() const { return m_aDue.empty(); }

private:
    struct Order {
        bool operator()(const std::pair<int64_t, Item> &a, const std::pair<int64_t, Item> &b) const
        {
            if (a.first != b.first)
                return a.first < b.first;
            return Less()(a.second, b.second);
        }
    };
    std::set<std::pair<int64_t, Item>, Order> m_aDue;
};

}  // namespace qubtrans

#endif
