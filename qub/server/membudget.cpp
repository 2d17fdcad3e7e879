/*
 * Sets a byte budget once at start and then keeps one atomic count of buffer bytes within it. The
 * choosing function works only from the figures passed to it and hands a refused setting back as
 * text; the start-up function gathers the figures, reports that error as fatal and stores the
 * result. Until it has run the budget is 0, so a take of even one byte fails. Takes, gives and
 * forecasts then share just the budget and the count, without a lock.
 */
#include "membudget.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errhandling.h"
#include "memlimit.h"
#include "server.h"

namespace {

const char kVariable[] = "QUB_BUFFER_MEMORY_MIB";
const unsigned int kMiBShift = 20;
const size_t kShownValue = 64; // characters of a refused value in the report

// Not atomic, so it must be set before another thread can ask for bytes; only
// QUBMemBudgetInitialise writes it.
KOR_UINT64 ui64Budget = 0;
std::atomic<KOR_UINT64> ui64Counted{0};

// The physical memory, or 4 GiB when it cannot be read.
KOR_UINT64 PhysicalMemory()
{
    long lPages = sysconf(_SC_PHYS_PAGES);
    long lPageSize = sysconf(_SC_PAGESIZE);
    if (lPages <= 0 || lPageSize <= 0)
        return KOR_UINT64{4} << 30;
    return static_cast<KOR_UINT64>(lPages) * static_cast<KOR_UINT64>(lPageSize);
}

// Digits only, not 0, and the byte count within 64 bits.
bool ParseMiB(const char *pszValue, KOR_UINT64 *pui64Bytes)
{
    // 2^44 - 1, or 17592186044415: the largest count that can be shifted left by 20 without losing
    // bits.
    const KOR_UINT64 ui64MaxMiB = UINT64_MAX >> kMiBShift;
    KOR_UINT64 ui64MiB = 0;
    if (*pszValue == '\0')
        return false;
    for (const char *pc = pszValue; *pc != '\0'; pc++) {
        if (*pc < '0' || *pc > '9')
            return false;
        KOR_UINT64 ui64Digit = static_cast<KOR_UINT64>(*pc - '0');
        // Tested before multiplying, so nothing wraps. After the prefix 1759218604441 a 5 still
        // passes and reaches the maximum exactly, while a 6 is refused.
        if (ui64MiB > (ui64MaxMiB - ui64Digit) / 10)
            return false;
        ui64MiB = ui64MiB * 10 + ui64Digit;
    }
    if (ui64MiB == 0)
        return false;
    *pui64Bytes = ui64MiB << kMiBShift;
    return true;
}

} // namespace

QUBMemBudgetChoice QUBMemBudgetChoose(const QUBMemoryFigures &sFigures, KOR_UINT64 ui64Physical,
                                      const char *pszValue)
{
    // A quarter of the least of the physical memory and the memory limits
    // on the server's cgroups: the compositor's copies of the buffers it
    // shows, and the pages of them it reads, count against those limits as
    // well as the buffers themselves.
    QUBMemBudgetChoice sChoice;
    std::string sLimit = "no memory limit";
    if (!sFigures.sProblem.empty())
        sLimit = "no memory limit could be read (" + QUBLogText(sFigures.sProblem.c_str()) + ")";
    else if (sFigures.ui64Limit != UINT64_MAX)
        sLimit = "memory limit " + std::to_string(sFigures.ui64Limit >> kMiBShift) + " MiB (" +
                 QUBLogText(sFigures.sLimitAt.c_str()) + ")";
    std::string sHow;
    if (pszValue != nullptr) {
        if (!ParseMiB(pszValue, &sChoice.ui64Budget)) {
            std::string sShown = QUBLogText(std::string(pszValue).substr(0, kShownValue).c_str());
            sChoice.sError = std::string(kVariable) + " must be a whole number of MiB from 1 to " +
                             std::to_string(UINT64_MAX >> kMiBShift) + ", not \"" + sShown + "\"";
            return sChoice;
        }
        sHow = std::string(" (") + kVariable + ")";
    } else if (sFigures.ui64Limit < ui64Physical) {
        // With no limit the figure is UINT64_MAX and the physical memory is used instead. A 2 GiB
        // limit on an 8 GiB machine gives 512 MiB.
        sChoice.ui64Budget = sFigures.ui64Limit / 4;
        sHow = ", a quarter of it";
    } else {
        sChoice.ui64Budget = ui64Physical / 4;
        sHow = ", a quarter of the physical memory";
    }
    sChoice.sLine = "qub_server: " + sLimit + "; buffer budget " +
                    std::to_string(sChoice.ui64Budget >> kMiBShift) + " MiB" + sHow + "\n";
    return sChoice;
}

extern "C" {

void QUBMemBudgetInitialise(void)
{
    QUBMemBudgetChoice sChoice =
        QUBMemBudgetChoose(QUBMemoryReader().Read(), PhysicalMemory(), getenv(kVariable));
    if (!sChoice.sError.empty())
        QUBHandleError(sChoice.sError.c_str());
    ui64Budget = sChoice.ui64Budget;
    fputs(sChoice.sLine.c_str(), stderr);
}

KOR_BOOL QUBMemBudgetTake(KOR_UINT64 ui64Bytes)
{
    KOR_UINT64 ui64Now = ui64Counted.load();
    do {
        // The first test keeps the subtraction from wrapping. With a budget of 100 and 70 counted,
        // 30 fits, but 31 does not, as 70 > 69. A failed exchange reloads ui64Now, so the test is
        // repeated on the new count.
        if (ui64Bytes > ui64Budget || ui64Now > ui64Budget - ui64Bytes)
            return KOR_FALSE;
    } while (!ui64Counted.compare_exchange_weak(ui64Now, ui64Now + ui64Bytes));
    return KOR_TRUE;
}

void QUBMemBudgetGive(KOR_UINT64 ui64Bytes)
{
    // Must match bytes taken earlier: the count is unsigned and would wrap below 0.
    ui64Counted.fetch_sub(ui64Bytes);
}

KOR_BOOL QUBMemBudgetFitsAfter(KOR_UINT64 ui64Bytes, KOR_UINT64 ui64Freeable)
{
    KOR_UINT64 ui64Now = ui64Counted.load();
    // Stops at 0 when more is freeable than counted. This is a forecast that reserves nothing, so
    // the caller still has to take the bytes.
    KOR_UINT64 ui64After = ui64Now > ui64Freeable ? ui64Now - ui64Freeable : 0;
    return ui64Bytes <= ui64Budget && ui64After <= ui64Budget - ui64Bytes ? KOR_TRUE : KOR_FALSE;
}

} // extern "C"
