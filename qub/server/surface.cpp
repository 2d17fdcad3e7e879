#include "surface.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "errhandling.h"
#include "fdlimit.h"
#include "membudget.h"
#include "server.h"
#include "transport.h"

namespace {

std::mutex sSurfaceDestroyLock;  // what it guards and the lock order: server.h
// Buffers retired to the compositor; under the surface-destroy lock.
std::vector<QUB_COMPOSITOR_BUFFER> asRetired;
// Surfaces destroyed while the compositor drew, records and all: it may be
// drawing from them. Under the hand-over lock (server.h).
struct HandedOver {
    QUB_COMPOSITOR_BUFFER *psBuffers;
    unsigned int uiCount;
};
std::mutex sHandOverLock;
std::vector<HandedOver> asHandedOver;
// Set while the compositor draws from the buffers it chose: from choosing
// them (under the window-list lock) until it lets the surface-destroy lock
// go after the swap.
std::atomic<bool> bCompositorDrawing{false};
// The bytes and descriptors of retired and handed-over buffers: counted
// when they are retired, uncounted only after they are freed; read without
// a lock.
std::atomic<KOR_UINT64> ui64RetiredBytes{0};
std::atomic<unsigned int> uiRetiredFDs{0};

void CountRetired(unsigned int uiBuffers, KOR_UINT64 ui64Bytes)
{
    ui64RetiredBytes += ui64Bytes;
    uiRetiredFDs += uiBuffers * QUB_FDS_PER_BUFFER;
}

void FreeBuffer(const QUB_COMPOSITOR_BUFFER &sEntry)
{
    QUBBufferFree(sEntry.sBuffer);
    QUBMemBudgetGive(sEntry.ui64Bytes);
}

// Whether a new surface fits now (fnNow, which takes what it needs when it
// does) or once the retired buffers are freed (fnOnceFreed, given what
// sRetired says they hold). What a freed buffer held is back before it
// leaves that count, so the second try after reading the count misses no
// free between the two unless another thread takes what it gave back. For
// memory none does: only this thread takes from the budget. Descriptors are
// opened by other threads too (the compositor opens input devices, the EGL
// libraries their own): one opened in between can take what a free gave
// back, so there a free can be missed and the surface refused.
template <typename T, typename Now, typename OnceFreed>
QUB_SURFACE_RESULT FitsNowOrOnceFreed(const std::atomic<T> &sRetired, Now fnNow,
                                      OnceFreed fnOnceFreed)
{
    if (fnNow())
        return QUB_SURFACE_MADE;
    T tRetired = sRetired.load();
    if (fnNow())
        return QUB_SURFACE_MADE;
    return tRetired != 0 && fnOnceFreed(tRetired) ? QUB_SURFACE_LATER : QUB_SURFACE_REFUSED;
}

// The descriptors, checked, and then the bytes, taken from the memory
// budget.
QUB_SURFACE_RESULT TakeRoom(unsigned int uiNumBuffers, KOR_UINT64 ui64Bytes)
{
    QUB_SURFACE_RESULT eFDs = FitsNowOrOnceFreed(
        uiRetiredFDs, [=] { return QUBFDRoomForBuffers(uiNumBuffers, 0) != KOR_FALSE; },
        [=](unsigned int uiClosable) {
            return QUBFDRoomForBuffers(uiNumBuffers, uiClosable) != KOR_FALSE;
        });
    if (eFDs != QUB_SURFACE_MADE)
        return eFDs;
    return FitsNowOrOnceFreed(
        ui64RetiredBytes, [=] { return QUBMemBudgetTake(ui64Bytes) != KOR_FALSE; },
        [=](KOR_UINT64 ui64Freeable) {
            return QUBMemBudgetFitsAfter(ui64Bytes, ui64Freeable) != KOR_FALSE;
        });
}

// Buffers the compositor drew (it has an image or a texture) or holds wait
// for it; the others are freed. Under the surface-destroy lock.
void RetireOrFreeLocked(QUB_COMPOSITOR_BUFFER *psBuffers, unsigned int uiCount)
{
    for (unsigned int i = 0; i < uiCount; i++) {
        QUB_COMPOSITOR_BUFFER &sEntry = psBuffers[i];
        if (sEntry.sEGLImage != nullptr || sEntry.uiTexture != 0 ||
            sEntry.ui32Holder == QUB_HOLDER_COMPOSITOR) {
            asRetired.push_back(sEntry);
            CountRetired(1, sEntry.ui64Bytes);
            continue;
        }
        FreeBuffer(sEntry);
    }
}

// What the compositor made for a buffer goes, its lock is given back when
// it held it, and the buffer is freed; the bytes freed. On the compositor
// thread, under the surface-destroy lock.
KOR_UINT64 ReleaseAndFree(QUB_COMPOSITOR_BUFFER &sEntry, QUB_RETIRED_BUFFER_RELEASE pfnRelease)
{
    if (pfnRelease != nullptr)
        pfnRelease(&sEntry);
    if (sEntry.ui32Holder == QUB_HOLDER_COMPOSITOR)
        QUBBufferUnlock(sEntry.sBuffer);
    FreeBuffer(sEntry);
    return sEntry.ui64Bytes;
}

}  // namespace

extern "C" {

void SurfaceInitialise(void)
{
    QUBBufferInitialise();
}

QUB_SURFACE_RESULT SurfaceCreate(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                                 KOR_UINT32 ui32ByteStride, QUB_ROTATION eRotation,
                                 unsigned int uiNumBuffers, QUB_SURFACE *psSurface)
{
    if (uiNumBuffers == 0 || uiNumBuffers > 255)
        return QUB_SURFACE_REFUSED;
    KOR_UINT64 ui64Each = QUBBufferAllocSize(sSize, ePixelFormat, ui32ByteStride, eRotation, nullptr);
    if (ui64Each == 0 || ui64Each * uiNumBuffers > QUB_SURFACE_MAX_BYTES)
        return QUB_SURFACE_REFUSED;
    QUB_SURFACE_RESULT eRoom = TakeRoom(uiNumBuffers, ui64Each * uiNumBuffers);
    if (eRoom != QUB_SURFACE_MADE)
        return eRoom;
    QUB_COMPOSITOR_BUFFER *psBuffers = static_cast<QUB_COMPOSITOR_BUFFER *>(
        ZELSRVCallocUserModeMem(sizeof(QUB_COMPOSITOR_BUFFER) * uiNumBuffers));
    if (psBuffers == nullptr) {
        QUBMemBudgetGive(ui64Each * uiNumBuffers);
        return QUB_SURFACE_REFUSED;
    }
    for (unsigned int i = 0; i < uiNumBuffers; i++) {
        if (!QUBBufferAlloc(sSize, ePixelFormat, ui32ByteStride, eRotation,
                            static_cast<KOR_UINT8>(i), &psBuffers[i].sBuffer)) {
            for (unsigned int j = 0; j < i; j++)
                FreeBuffer(psBuffers[j]); // gives back what the made ones count
            ZELSRVFreeUserModeMem(psBuffers);
            QUBMemBudgetGive(ui64Each * (uiNumBuffers - i));
            return QUB_SURFACE_REFUSED;
        }
        psBuffers[i].sEGLImage = nullptr;
        psBuffers[i].uiTexture = 0;
        psBuffers[i].ui32Holder = QUB_HOLDER_NONE;
        psBuffers[i].ui64Bytes = ui64Each;
    }
    psSurface->uiNumBuffers = uiNumBuffers;
    psSurface->psBuffers = psBuffers;
    psSurface->ePixelFormat = ePixelFormat;
    psSurface->iLockedByCompositor = -1;
    return QUB_SURFACE_MADE;
}

void SurfaceDestroy(QUB_SURFACE *psSurface)
{
    QUB_COMPOSITOR_BUFFER *psBuffers = psSurface->psBuffers;
    unsigned int uiCount = psSurface->uiNumBuffers;
    psSurface->psBuffers = nullptr;
    psSurface->uiNumBuffers = 0;
    if (psBuffers == nullptr)
        return;
    KOR_UINT64 ui64Bytes = 0;
    for (unsigned int i = 0; i < uiCount; i++) {
        QUB_COMPOSITOR_BUFFER &sEntry = psBuffers[i];
        // A lock is given back by the thread that took it.
        if (sEntry.ui32Holder != QUB_HOLDER_NONE && sEntry.ui32Holder != QUB_HOLDER_COMPOSITOR) {
            QUBBufferUnlock(sEntry.sBuffer);
            sEntry.ui32Holder = QUB_HOLDER_NONE;
        }
        ui64Bytes += sEntry.ui64Bytes;
    }
    if (bCompositorDrawing.load()) {
        std::lock_guard<std::mutex> sLock(sHandOverLock);
        asHandedOver.push_back({psBuffers, uiCount});
        CountRetired(uiCount, ui64Bytes);
        return;
    }
    {
        std::lock_guard<std::mutex> sLock(sSurfaceDestroyLock);
        RetireOrFreeLocked(psBuffers, uiCount);
    }
    ZELSRVFreeUserModeMem(psBuffers);
}

void SurfaceCompositorDrawing(KOR_BOOL bDrawing)
{
    bCompositorDrawing = bDrawing != KOR_FALSE;
}

KOR_BOOL SurfaceAttemptToLockBuffer(QUB_SURFACE *psSurface, KOR_UINT32 ui32Holder,
                                    KOR_UINT8 *pui8Index)
{
    for (unsigned int i = 0; i < psSurface->uiNumBuffers; i++) {
        // A held buffer is passed over without touching its lock: the
        // thread asking may be the one holding it.
        if (psSurface->psBuffers[i].ui32Holder != QUB_HOLDER_NONE)
            continue;
        if (QUBBufferTryLock(psSurface->psBuffers[i].sBuffer)) {
            psSurface->psBuffers[i].ui32Holder = ui32Holder;
            *pui8Index = static_cast<KOR_UINT8>(i);
            return KOR_TRUE;
        }
    }
    return KOR_FALSE;
}

void SurfaceFreeRetiredBuffers(QUB_RETIRED_BUFFER_RELEASE pfnRelease)
{
    KOR_UINT64 ui64Freed = 0;
    unsigned int uiFreed = 0;
    for (QUB_COMPOSITOR_BUFFER &sEntry : asRetired)
        ui64Freed += ReleaseAndFree(sEntry, pfnRelease);
    uiFreed += static_cast<unsigned int>(asRetired.size());
    if (!asRetired.empty()) {
        asRetired.clear();
        asRetired.shrink_to_fit();
    }
    std::vector<HandedOver> asSurfaces;
    {
        std::lock_guard<std::mutex> sLock(sHandOverLock);
        asSurfaces.swap(asHandedOver);
    }
    for (HandedOver &sSurface : asSurfaces) {
        for (unsigned int i = 0; i < sSurface.uiCount; i++)
            ui64Freed += ReleaseAndFree(sSurface.psBuffers[i], pfnRelease);
        uiFreed += sSurface.uiCount;
        ZELSRVFreeUserModeMem(sSurface.psBuffers);
    }
    ui64RetiredBytes -= ui64Freed;
    uiRetiredFDs -= uiFreed * QUB_FDS_PER_BUFFER;
    // Also when none were left: a request may have been postponed after the
    // last ones went.
    QUBTransResumePostponed(QUB_TRANS_WAIT_BUFFERS_FREED);
}

void SurfaceUnlockBuffer(QUB_SURFACE *psSurface, KOR_UINT8 ui8Index)
{
    if (ui8Index >= psSurface->uiNumBuffers)
        QUBUnreachable();
    QUB_COMPOSITOR_BUFFER &sEntry = psSurface->psBuffers[ui8Index];
    if (sEntry.ui32Holder == QUB_HOLDER_NONE)
        return;
    sEntry.ui32Holder = QUB_HOLDER_NONE;
    QUBBufferUnlock(sEntry.sBuffer);
}

}  // extern "C"

std::mutex &SurfaceDestroyMutex()
{
    return sSurfaceDestroyLock;
}
