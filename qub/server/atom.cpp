/*
 * Maps names to numbers and back through two tables kept in step under one lock. Interning looks a
 * name up and adds it when it is new; the other lookups check an atom against the number of names
 * given so far. QUBAtomInitialise empties both tables and starts again from 1, so atoms handed out
 * before it no longer hold.
 */
#include "atom.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "errhandling.h"
#include "zelsrv.h"

namespace {

// Names by atom (atom n at index n - 1) and atoms by name; both change only
// under sAtomListLock.
struct AtomTable {
    std::vector<std::string> asNames;
    std::unordered_map<std::string, QUB_ATOM> sByName;
};

AtomTable sAtoms;
std::mutex sAtomListLock;  // what it guards and the lock order: server.h
QUB_ATOM sNextAtom = 1;

}  // namespace

extern "C" {

void QUBAtomInitialise(void)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    AtomTable sEmpty;
    std::swap(sAtoms, sEmpty);
    sNextAtom = 1;
}

QUB_ATOM QUBAtomIntern(const char *pszName)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    try {
        std::string sName(pszName);
        auto sFound = sAtoms.sByName.find(sName);
        if (sFound != sAtoms.sByName.end())
            return sFound->second;
        // Zero here means that the counter has wrapped.
        if (sNextAtom == 0)
            QUBHandleError("ran out of atoms");
        QUB_ATOM sAtom = sNextAtom;
        sAtoms.asNames.push_back(sName);
        // If the map cannot take the name, it comes back out of asNames, whose size must stay
        // sNextAtom - 1 for the next new name to land at its atom's index.
        try {
            sAtoms.sByName.emplace(std::move(sName), sAtom);
        } catch (...) {
            sAtoms.asNames.pop_back();
            throw;
        }
        sNextAtom++;
        return sAtom;
    } catch (const std::bad_alloc &) {
        QUBHandleError("out of memory");
    }
}

KOR_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    // With 3 names, atoms 1 to 3 pass and atom 3 reads index 2, while 0 and 4 are refused.
    if (sAtom == 0 || sAtom > sAtoms.asNames.size())
        return KOR_FALSE;
    const std::string &sName = sAtoms.asNames[sAtom - 1];
    char *pszCopy = static_cast<char *>(ZELSRVAllocUserModeMem(sName.size() + 1));
    if (pszCopy == nullptr)
        QUBHandleError("out of memory");
    memcpy(pszCopy, sName.c_str(), sName.size() + 1);
    *ppszName = pszCopy;
    return KOR_TRUE;
}

KOR_BOOL QUBAtomExists(QUB_ATOM sAtom)
{
    std::lock_guard<std::mutex> sLock(sAtomListLock);
    return sAtom != 0 && sAtom <= sAtoms.asNames.size() ? KOR_TRUE : KOR_FALSE;
}

}  // extern "C"
