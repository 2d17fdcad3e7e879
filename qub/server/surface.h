/* Surfaces: the set of buffers of one window. */
#ifndef QUB_SURFACE_H
#define QUB_SURFACE_H

#include "bufmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holders of a buffer's ownership lock besides client ids. */
#define QUB_HOLDER_NONE 0u
#define QUB_HOLDER_COMPOSITOR 0xffffffffu

/* All buffers of one window together stay within this. */
#define QUB_SURFACE_MAX_BYTES (512ull * 1024ull * 1024ull)

typedef struct QUB_COMPOSITOR_BUFFER_TAG {
    QUB_BUFFER sBuffer;
    void *sEGLImage;       /* made by the compositor the first time it draws */
    unsigned int uiTexture;
    KOR_UINT32 ui32Holder; /* client id, QUB_HOLDER_COMPOSITOR or QUB_HOLDER_NONE */
    KOR_UINT64 ui64Bytes;  /* what it counts in the memory budget (membudget.h) */
} QUB_COMPOSITOR_BUFFER;

typedef struct QUB_SURFACE_TAG {
    unsigned int uiNumBuffers;
    QUB_COMPOSITOR_BUFFER *psBuffers;
    QUB_PIXELFORMAT ePixelFormat;
    int iLockedByCompositor;
} QUB_SURFACE;

/* What SurfaceCreate made of a request. */
typedef enum QUB_SURFACE_RESULT_TAG {
    QUB_SURFACE_MADE = 0,
    QUB_SURFACE_REFUSED,
    /* Only buffers retired to the compositor stand in the way of the budget
     * or the descriptor reserve: ask again once it has freed them (nothing
     * was allocated). */
    QUB_SURFACE_LATER
} QUB_SURFACE_RESULT;

void SurfaceInitialise(void);
/* Every buffer or none: refused (nothing allocated) when the buffers would
 * pass QUB_SURFACE_MAX_BYTES or the memory budget (membudget.h), take
 * descriptors of the reserve (fdlimit.h) or the GPU services refuse; LATER
 * when only retired buffers make them pass the budget or take from the
 * reserve. On the main thread, which alone takes from the budget and makes
 * buffers. */
QUB_SURFACE_RESULT SurfaceCreate(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                                 KOR_UINT32 ui32ByteStride, QUB_ROTATION eRotation,
                                 unsigned int uiNumBuffers, QUB_SURFACE *psSurface);
/* On the main thread, under the window-list lock. Buffers the compositor
 * drew or holds are retired to it (below); while it draws, the whole surface
 * is handed over to it, records and all, since it may be drawing from them.
 * Either way they count in the memory budget until the compositor frees
 * them. */
void SurfaceDestroy(QUB_SURFACE *psSurface);
/* Under the window-list lock. */
KOR_BOOL SurfaceAttemptToLockBuffer(QUB_SURFACE *psSurface, KOR_UINT32 ui32Holder,
                                    KOR_UINT8 *pui8Index);
void SurfaceUnlockBuffer(QUB_SURFACE *psSurface, KOR_UINT8 ui8Index);

/* Buffers are not freed while the surface-destroy lock (SurfaceDestroyMutex,
 * server.h) is held. */

/* The compositor tells when it draws from the buffers it chose: KOR_TRUE
 * under the window-list and surface-destroy locks once it has chosen them,
 * KOR_FALSE before it lets the surface-destroy lock go after the swap. */
void SurfaceCompositorDrawing(KOR_BOOL bDrawing);

/* Retired buffers wait until the compositor thread has released what it
 * made for them. Under the surface-destroy lock, on the compositor thread,
 * when it draws from nothing: each retired or handed-over buffer is given to
 * pfnRelease, unlocked when the compositor held it, and freed; then requests
 * postponed for them are resumed. */
typedef void (*QUB_RETIRED_BUFFER_RELEASE)(QUB_COMPOSITOR_BUFFER *psBuffer);
void SurfaceFreeRetiredBuffers(QUB_RETIRED_BUFFER_RELEASE pfnRelease);

#ifdef __cplusplus
}
#endif

#endif
