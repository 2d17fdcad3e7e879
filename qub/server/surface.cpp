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
// The bytes of retired and handed-over buffers: changed after the budget
// has them back, read without a lock.
std::atomic<KOR_UINT64> ui64RetiredBytes{0};

void FreeBuffer(const QUB_COMPOSITOR_BUFFER &sEntry)
{
    QUBBufferFree(sEntry.sBuffer);
    QUBMemBudgetGive(sEntry.ui64Bytes);
}

// Takes the bytes from the memory budget, or tells whether they fit once
// the retired buffers are freed. A freed buffer's bytes are back in the
// budget before they leave the retired count, and only this thread takes, so
// a take after reading that count misses no free.
QUB_SURFACE_RESULT TakeBudget(KOR_UINT64 ui64Bytes)
{
    if (QUBMemBudgetTake(ui64Bytes))
        return QUB_SURFACE_MADE;
    KOR_UINT64 ui64Retired = ui64RetiredBytes.load();
    if (QUBMemBudgetTake(ui64Bytes))
        return QUB_SURFACE_MADE;
    if (ui64Retired != 0 && QUBMemBudgetFitsAfter(ui64Bytes, ui64Retired))
        return QUB_SURFACE_LATER;
    return QUB_SURFACE_REFUSED;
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
            ui64RetiredBytes += sEntry.ui64Bytes;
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
    if (!QUBFDRoomForBuffers(uiNumBuffers))
        return QUB_SURFACE_REFUSED;
    QUB_SURFACE_RESULT eBudget = TakeBudget(ui64Each * uiNumBuffers);
    if (eBudget != QUB_SURFACE_MADE)
        return eBudget;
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
        ui64RetiredBytes += ui64Bytes;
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
    for (QUB_COMPOSITOR_BUFFER &sEntry : asRetired)
        ui64Freed += ReleaseAndFree(sEntry, pfnRelease);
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
        ZELSRVFreeUserModeMem(sSurface.psBuffers);
    }
    ui64RetiredBytes -= ui64Freed;
    // Also when none were left: a request may have been postponed after the
    // last ones went.
    QUBTransResumePostponed();
}

unsigned int SurfaceRetiredBufferCount(void)
{
    unsigned int uiCount = static_cast<unsigned int>(asRetired.size());
    std::lock_guard<std::mutex> sLock(sHandOverLock);
    for (const HandedOver &sSurface : asHandedOver)
        uiCount += sSurface.uiCount;
    return uiCount;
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
