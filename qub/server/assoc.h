/* Association lists: 32-bit keys bound to owned byte values, in order of
 * first binding. Values come from the GPU services' user-mode heap. */
#ifndef QUB_ASSOC_H
#define QUB_ASSOC_H

#include "kor_types.h"
#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QUB_ASSOC_LIST_TAG {
    KOR_UINT32 ui32Key;
    KOR_UINT32 ui32Length;
    void *pvData;
    struct QUB_ASSOC_LIST_TAG *psNext;
} QUB_ASSOC_LIST;

typedef QUB_ASSOC_LIST *QUB_ASSOC;

QUB_ASSOC AssocCreate(unsigned int uiSizeHint);
void AssocFree(QUB_ASSOC *psList);
void AssocInsert(QUB_ASSOC *psList, KOR_UINT32 ui32Key, void *pvData, KOR_UINT32 ui32Length);
void AssocModify(QUB_ASSOC *psList, KOR_UINT32 ui32Key, void *pvData, KOR_UINT32 ui32Length);
KOR_BOOL AssocLookup(QUB_ASSOC sList, KOR_UINT32 ui32Key, void **ppvData, KOR_UINT32 *pui32Length);
KOR_BOOL AssocMember(QUB_ASSOC sList, KOR_UINT32 ui32Key);
KOR_BOOL AssocReverseLookup(QUB_ASSOC sList, KOR_UINT32 *pui32Key, const void *pvData,
                            KOR_UINT32 ui32Length);
KOR_BOOL AssocDelete(QUB_ASSOC *psList, KOR_UINT32 ui32Key);
/* Number of bindings. */
KOR_UINT32 AssocCount(QUB_ASSOC sList);

#ifdef __cplusplus
}
#endif

#endif
