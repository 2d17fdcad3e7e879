#include "membudget.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errhandling.h"
#include "server.h"

namespace {

const char kVariable[] = "QUB_BUFFER_MEMORY_MIB";
const unsigned int kMiBShift = 20;
const size_t kShownValue = 64; // characters of a refused value in the report

KOR_UINT64 ui64Budget = 0;
std::atomic<KOR_UINT64> ui64Counted{0};

// A quarter of the physical memory, or of 4 GiB when it cannot be read.
KOR_UINT64 DefaultBudget()
{
    long lPages = sysconf(_SC_PHYS_PAGES);
    long lPageSize = sysconf(_SC_PAGESIZE);
    if (lPages <= 0 || lPageSize <= 0)
        return (KOR_UINT64{4} << 30) / 4;
    return static_cast<KOR_UINT64>(lPages) * static_cast<KOR_UINT64>(lPageSize) / 4;
}

// Digits only, not 0, and the byte count within 64 bits.
bool ParseMiB(const char *pszValue, KOR_UINT64 *pui64Bytes)
{
    const KOR_UINT64 ui64MaxMiB = UINT64_MAX >> kMiBShift;
    KOR_UINT64 ui64MiB = 0;
    if (*pszValue == '\0')
        return false;
    for (const char *pc = pszValue; *pc != '\0'; pc++) {
        if (*pc < '0' || *pc > '9')
            return false;
        KOR_UINT64 ui64Digit = static_cast<KOR_UINT64>(*pc - '0');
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

extern "C" {

void QUBMemBudgetInitialise(void)
{
    const char *pszValue = getenv(kVariable);
    if (pszValue == nullptr) {
        ui64Budget = DefaultBudget();
        return;
    }
    if (ParseMiB(pszValue, &ui64Budget))
        return;
    std::string sShown = QUBLogText(std::string(pszValue).substr(0, kShownValue).c_str());
    std::string sText = std::string(kVariable) + " must be a whole number of MiB from 1 to " +
                        std::to_string(UINT64_MAX >> kMiBShift) + ", not \"" + sShown + "\"";
    QUBHandleError(sText.c_str());
}

KOR_BOOL QUBMemBudgetTake(KOR_UINT64 ui64Bytes)
{
    KOR_UINT64 ui64Now = ui64Counted.load();
    do {
        if (ui64Bytes > ui64Budget || ui64Now > ui64Budget - ui64Bytes)
            return KOR_FALSE;
    } while (!ui64Counted.compare_exchange_weak(ui64Now, ui64Now + ui64Bytes));
    return KOR_TRUE;
}

void QUBMemBudgetGive(KOR_UINT64 ui64Bytes)
{
    ui64Counted.fetch_sub(ui64Bytes);
}

KOR_BOOL QUBMemBudgetFitsAfter(KOR_UINT64 ui64Bytes, KOR_UINT64 ui64Freeable)
{
    KOR_UINT64 ui64Now = ui64Counted.load();
    KOR_UINT64 ui64After = ui64Now > ui64Freeable ? ui64Now - ui64Freeable : 0;
    return ui64Bytes <= ui64Budget && ui64After <= ui64Budget - ui64Bytes ? KOR_TRUE : KOR_FALSE;
}

} // extern "C"
