/* Atoms: server-wide numbers for names, given from 1 in order of first
 * interning and never reused. */
#ifndef QUB_ATOM_H
#define QUB_ATOM_H

#include "kor_types.h"
#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void QUBAtomInitialise(void);
QUB_ATOM QUBAtomIntern(const char *pszName);
/* A new terminated copy from the user-mode heap; the caller frees it. */
KOR_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName);
KOR_BOOL QUBAtomExists(QUB_ATOM sAtom);

#ifdef __cplusplus
}
#endif

#endif
