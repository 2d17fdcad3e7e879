// Restores the library's thread count when a test ends.
#ifndef MIPFORGE_THREADCOUNTGUARD_H
#define MIPFORGE_THREADCOUNTGUARD_H

#include "ZELTThreads.h"

namespace mftest
{
class ThreadCountGuard
{
public:
    ThreadCountGuard() : m_Saved(ZELTGetThreadCount()) {}
    ~ThreadCountGuard() { ZELTSetThreadCount(m_Saved); }
    ThreadCountGuard(const ThreadCountGuard&) = delete;
    ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

private:
    unsigned m_Saved;
};
}  // namespace mftest

#endif
