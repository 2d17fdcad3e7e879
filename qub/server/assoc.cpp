/*
 * Keeps keyed values in a singly linked list searched from its head, so a lookup costs time in
 * proportion to the list's length. An empty list is a null pointer, which is why the calls that
 * may change the head take its address. Inserting hands the value to the list, which frees it
 * along with its node. Nothing here locks, so callers must keep concurrent uses of one list apart.
 */
#include "assoc.h"

#include <cstring>

#include "errhandling.h"
#include "zelsrv.h"

namespace {

void CheckNode(const QUB_ASSOC_LIST *psNode)
{
    // Costs one comparison per step and sees only a node linked to itself; longer loops are found
    // by CheckNotCircular.
    if (psNode->psNext == psNode)
        QUBHandleError("circular alist");
}

void CheckNotCircular(QUB_ASSOC sList)
{
    if (sList == nullptr)
        return;
    const QUB_ASSOC_LIST *psSlow = sList;
    const QUB_ASSOC_LIST *psFast = sList;
    // psFast follows two links for each one of psSlow, so inside a loop the two must meet. For A
    // -> B -> A, the first round leaves psFast on A and psSlow on B, and the second puts both on
    // A.
    for (;;) {
        if (psFast->psNext == nullptr || psFast->psNext->psNext == nullptr)
            return;
        psFast = psFast->psNext->psNext;
        psSlow = psSlow->psNext;
        if (psFast == psSlow)
            QUBHandleError("circular alist");
    }
}

}  // namespace

extern "C" {

QUB_ASSOC AssocCreate(unsigned int uiSizeHint)
{
    (void)uiSizeHint;
    return nullptr;
}

void AssocFree(QUB_ASSOC *psList)
{
    QUB_ASSOC_LIST *psNode = *psList;
    while (psNode != nullptr) {
        // Read before the frees, since the link goes with the node.
        QUB_ASSOC_LIST *psNext = psNode->psNext;
        ZELSRVFreeUserModeMem(psNode->pvData);
        ZELSRVFreeUserModeMem(psNode);
        psNode = psNext;
    }
    *psList = nullptr;
}

void AssocInsert(QUB_ASSOC *psList, KOR_UINT32 ui32Key, void *pvData, KOR_UINT32 ui32Length)
{
    CheckNotCircular(*psList);
    // ppsLink is the address of a link, the head or some psNext, so the append at the end is the
    // same store for an empty list as for a longer one.
    QUB_ASSOC_LIST **ppsLink = psList;
    while (*ppsLink != nullptr) {
        if ((*ppsLink)->ui32Key == ui32Key) {
            // Rebinding a key to the pointer it already holds must not free that value.
            if ((*ppsLink)->pvData != pvData)
                ZELSRVFreeUserModeMem((*ppsLink)->pvData);
            (*ppsLink)->pvData = pvData;
            (*ppsLink)->ui32Length = ui32Length;
            return;
        }
        ppsLink = &(*ppsLink)->psNext;
    }
    QUB_ASSOC_LIST *psNode =
        static_cast<QUB_ASSOC_LIST *>(ZELSRVAllocUserModeMem(sizeof(QUB_ASSOC_LIST)));
    if (psNode == nullptr)
        QUBHandleError("out of memory");
    psNode->ui32Key = ui32Key;
    psNode->ui32Length = ui32Length;
    psNode->pvData = pvData;
    psNode->psNext = nullptr;
    *ppsLink = psNode;
}

void AssocModify(QUB_ASSOC *psList, KOR_UINT32 ui32Key, void *pvData, KOR_UINT32 ui32Length)
{
    if (*psList == nullptr)
        QUBHandleError("empty alist");
    for (QUB_ASSOC_LIST *psNode = *psList; psNode != nullptr; psNode = psNode->psNext) {
        CheckNode(psNode);
        if (psNode->ui32Key == ui32Key) {
            psNode->pvData = pvData;
            psNode->ui32Length = ui32Length;
            return;
        }
    }
    QUBHandleError("no existing binding in alist to modify");
}

KOR_BOOL AssocLookup(QUB_ASSOC sList, KOR_UINT32 ui32Key, void **ppvData, KOR_UINT32 *pui32Length)
{
    for (QUB_ASSOC_LIST *psNode = sList; psNode != nullptr; psNode = psNode->psNext) {
        CheckNode(psNode);
        if (psNode->ui32Key == ui32Key) {
            if (ppvData)
                *ppvData = psNode->pvData;
            if (pui32Length)
                *pui32Length = psNode->ui32Length;
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
}

KOR_BOOL AssocMember(QUB_ASSOC sList, KOR_UINT32 ui32Key)
{
    return AssocLookup(sList, ui32Key, nullptr, nullptr);
}

KOR_BOOL AssocReverseLookup(QUB_ASSOC sList, KOR_UINT32 *pui32Key, const void *pvData,
                            KOR_UINT32 ui32Length)
{
    for (QUB_ASSOC_LIST *psNode = sList; psNode != nullptr; psNode = psNode->psNext) {
        CheckNode(psNode);
        // Equal lengths are required first, so memcmp stays within the stored value; two empty
        // values match without their pointers being read.
        if (psNode->ui32Length == ui32Length &&
            (ui32Length == 0 || memcmp(psNode->pvData, pvData, ui32Length) == 0)) {
            *pui32Key = psNode->ui32Key;
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
}

KOR_BOOL AssocDelete(QUB_ASSOC *psList, KOR_UINT32 ui32Key)
{
    for (QUB_ASSOC_LIST **ppsLink = psList; *ppsLink != nullptr; ppsLink = &(*ppsLink)->psNext) {
        // Kept apart because the link that led here is overwritten before the node is freed.
        QUB_ASSOC_LIST *psNode = *ppsLink;
        CheckNode(psNode);
        if (psNode->ui32Key == ui32Key) {
            *ppsLink = psNode->psNext;
            ZELSRVFreeUserModeMem(psNode->pvData);
            ZELSRVFreeUserModeMem(psNode);
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
}

KOR_UINT32 AssocCount(QUB_ASSOC sList)
{
    KOR_UINT32 ui32Count = 0;
    for (QUB_ASSOC_LIST *psNode = sList; psNode != nullptr; psNode = psNode->psNext)
        ui32Count++;
    return ui32Count;
}

}  // extern "C"
