#include "atom.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "assoc.h"
#include "errhandling.h"
#include "zelsrv.h"

namespace {

// The table's names are the standard allocator's, unlike other values.
QUB_ASSOC sAtoms = nullptr;
std::mutex sAtomListLock;  // what it guards and the lock order: server.h
QUB_ATOM sNextAtom = 1;

}  // namespace

extern "C" {

void QUBAtomInitialise(void)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    AssocFree(&sAtoms);
    sAtoms = AssocCreate(0);
    sNextAtom = 1;
}

QUB_ATOM QUBAtomIntern(const char *pszName)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    KOR_UINT32 ui32Length = static_cast<KOR_UINT32>(strlen(pszName));
    QUB_ATOM sAtom;
    if (AssocReverseLookup(sAtoms, &sAtom, pszName, ui32Length))
        return sAtom;
    if (sNextAtom == 0)
        QUBHandleError("ran out of atoms");
    sAtom = sNextAtom++;
    char *pszCopy = strdup(pszName);
    if (pszCopy == nullptr)
        QUBHandleError("out of memory");
    // AssocInsert frees through the user-mode heap, which is malloc's here too.
    AssocInsert(&sAtoms, sAtom, pszCopy, ui32Length);
    return sAtom;
}

KOR_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    void *pvName;
    KOR_UINT32 ui32Length;
    if (!AssocLookup(sAtoms, sAtom, &pvName, &ui32Length))
        return KOR_FALSE;
    char *pszCopy = static_cast<char *>(ZELSRVAllocUserModeMem(ui32Length + 1));
    if (pszCopy == nullptr)
        QUBHandleError("out of memory");
    memcpy(pszCopy, pvName, ui32Length);
    pszCopy[ui32Length] = '\0';
    *ppszName = pszCopy;
    return KOR_TRUE;
}

KOR_BOOL QUBAtomExists(QUB_ATOM sAtom)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    return AssocMember(sAtoms, sAtom);
}

}  // extern "C"
