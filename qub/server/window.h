/* Windows: records in ascending id order and in the z-order chain, their
 * property lists and surfaces. */
#ifndef QUB_WINDOW_H
#define QUB_WINDOW_H

#include "assoc.h"
#include "surface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every LIST_WINDOWS reply fits its 16-bit length. */
#define QUB_MAX_WINDOWS 32767u

typedef struct QUB_WINDOW_DATA_TAG {
    QUB_WINDOW sWindow;
    QUB_CLIENT sOwner;
    QUB_DISPLAY sDisplay;
    QUB_ASSOC sProperties;
    QUB_ASSOC sRestrictedProperties;
    QUB_SURFACE sSurface;
} QUB_WINDOW_DATA;

typedef struct QUB_WINDOW_LIST_TAG {
    QUB_WINDOW_DATA *psWindowData;
    struct QUB_WINDOW_LIST_TAG *psNext;
    struct QUB_WINDOW_LIST_TAG *psNextByZ;
} QUB_WINDOW_LIST;

/* The values a surface is made from. */
typedef struct QUB_SURFACE_VALUES_TAG {
    QUB_SIZE sSize;
    QUB_PIXELFORMAT ePixelFormat;
    KOR_UINT32 ui32ByteStride;
    QUB_ROTATION eRotation;
    unsigned int uiNumBuffers;
} QUB_SURFACE_VALUES;

void QUBWindowInitialise(void);
/* QUB_ERROR_BAD_ALLOC when no id is left or the buffers cannot be made, and
 * QUB_WINDOW_CREATE_LATER (no error code) when they fit only once the
 * compositor has freed retired buffers; then nothing is created. */
#define QUB_WINDOW_CREATE_LATER 0xffu
KOR_UINT8 QUBWindowCreate(QUB_CLIENT sClient, QUB_DISPLAY sDisplay, QUB_COORD sPosition,
                          QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, KOR_UINT32 ui32ByteStride,
                          QUB_ROTATION eRotation, unsigned int uiNumBuffers,
                          QUB_WINDOW *psWindow);
KOR_BOOL QUBWindowDestroy(QUB_WINDOW sWindow);
void QUBWindowDestroyClientWindows(QUB_CLIENT sClient);
/* Gives back every buffer lock the client holds. */
void QUBWindowReleaseClientLocks(QUB_CLIENT sClient);
KOR_BOOL QUBWindowLookup(QUB_WINDOW sWindow, QUB_WINDOW_DATA **ppsWindowData);
KOR_BOOL QUBWindowGetOwner(QUB_WINDOW sWindow, QUB_CLIENT *psOwner);
void QUBWindowListWindows(QUB_CLIENT sOwner, KOR_UINT16 *pui16Count, QUB_WINDOW **ppsWindows);
/* Moves the window to its place in the z-order chain; nothing for a window
 * that no longer exists. */
void QUBWindowRestack(QUB_WINDOW sWindow);
/* The surface values from the window's properties; under the window-list
 * lock. */
void QUBWindowGetSurfaceValues(QUB_WINDOW_DATA *psWindowData, QUB_SURFACE_VALUES *psValues);
/* Puts a surface made from psValues in place of the window's old one and
 * matches the "buffer%u" bindings and "bytestride" to it. */
void QUBWindowUpdateSurface(QUB_WINDOW sWindow, const QUB_SURFACE_VALUES *psValues,
                             QUB_SURFACE sNewSurface);
/* Index of the buffer whose binding the atom names, or -1; under the lock. */
int QUBWindowBufferIndexOfAtom(QUB_WINDOW_DATA *psWindowData, QUB_ATOM sAtom);
void QUBWindowShutdown(void);

/* Under the window-list lock (QUBWindowListMutex, server.h). */
QUB_WINDOW_DATA *QUBWindowFindLocked(QUB_WINDOW sWindow);
/* The first window in id order; under the window-list lock. */
QUB_WINDOW_LIST *QUBWindowFirstLocked(void);
/* The bottom of the z-order chain, drawn first; under the window-list lock. */
QUB_WINDOW_LIST *QUBWindowBottomLocked(void);

#ifdef __cplusplus
}
#endif

#endif
