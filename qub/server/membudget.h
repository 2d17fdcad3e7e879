/* The server's budget for buffer memory: the bytes of every live buffer, of
 * all windows and all clients, stay within it. QUB_BUFFER_MEMORY_MIB (a
 * positive whole number of MiB) sets it; by default it is a quarter of the
 * least of the machine's physical memory and the memory limits on the
 * server's memory cgroup and those above it, read at start. The count is
 * taken on the main thread, which makes every buffer, and given back by
 * whichever thread frees one. */
#ifndef QUB_MEMBUDGET_H
#define QUB_MEMBUDGET_H

#include "kor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads QUB_BUFFER_MEMORY_MIB, else the memory limits, and logs the limit
 * found and the budget set, on one line; any value of QUB_BUFFER_MEMORY_MIB
 * but a positive whole number of MiB whose byte count fits 64 bits is
 * fatal. */
void QUBMemBudgetInitialise(void);
/* True, and the bytes counted, when they fit in what is left. */
KOR_BOOL QUBMemBudgetTake(KOR_UINT64 ui64Bytes);
/* Bytes of freed buffers, or of a taken amount that was not used. */
void QUBMemBudgetGive(KOR_UINT64 ui64Bytes);
/* True when the bytes would fit once ui64Freeable more were given back. */
KOR_BOOL QUBMemBudgetFitsAfter(KOR_UINT64 ui64Bytes, KOR_UINT64 ui64Freeable);

#ifdef __cplusplus
}

#include <string>

struct QUBMemoryFigures;

/* The budget for the memory figures read at start, the machine's physical
 * memory and QUB_BUFFER_MEMORY_MIB's value (null: unset), and the line that
 * says it; where the value is refused, sError says why and the rest is
 * unset. */
struct QUBMemBudgetChoice {
    KOR_UINT64 ui64Budget = 0;
    std::string sLine; /* with its newline */
    std::string sError;
};
QUBMemBudgetChoice QUBMemBudgetChoose(const QUBMemoryFigures &sFigures, KOR_UINT64 ui64Physical,
                                      const char *pszValue);
#endif

#endif
