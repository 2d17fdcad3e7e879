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
// Their bytes: changed under the surface-destroy lock after the budget has
// them back, read without it.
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

void FreeBuffers(QUB_COMPOSITOR_BUFFER *psBuffers, unsigned int uiCount)
{
    std::lock_guard<std::mutex> sLock(sSurfaceDestroyLock);
    for (unsigned int i = 0; i < uiCount; i++) {
        QUB_COMPOSITOR_BUFFER &sEntry = psBuffers[i];
        // A lock is given back by the thread that took it.
        if (sEntry.ui32Holder != QUB_HOLDER_NONE && sEntry.ui32Holder != QUB_HOLDER_COMPOSITOR) {
            QUBBufferUnlock(sEntry.sBuffer);
            sEntry.ui32Holder = QUB_HOLDER_NONE;
        }
        if (sEntry.sEGLImage != nullptr || sEntry.uiTexture != 0 ||
            sEntry.ui32Holder == QUB_HOLDER_COMPOSITOR) {
            asRetired.push_back(sEntry);
            ui64RetiredBytes += sEntry.ui64Bytes;
            continue;
        }
        FreeBuffer(sEntry);
    }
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
            FreeBuffers(psBuffers, i); // gives back what the made ones count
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
    FreeBuffers(psSurface->psBuffers, psSurface->uiNumBuffers);
    ZELSRVFreeUserModeMem(psSurface->psBuffers);
    psSurface->psBuffers = nullptr;
    psSurface->uiNumBuffers = 0;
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
    for (QUB_COMPOSITOR_BUFFER &sEntry : asRetired) {
        if (pfnRelease != nullptr)
            pfnRelease(&sEntry);
        if (sEntry.ui32Holder == QUB_HOLDER_COMPOSITOR)
            QUBBufferUnlock(sEntry.sBuffer);
        FreeBuffer(sEntry);
        ui64Freed += sEntry.ui64Bytes;
    }
    if (!asRetired.empty()) {
        asRetired.clear();
        asRetired.shrink_to_fit();
        ui64RetiredBytes -= ui64Freed;
    }
    // Also when none were left: a request may have been postponed after the
    // last ones went.
    QUBTransResumePostponed();
}

unsigned int SurfaceRetiredBufferCount(void)
{
    return static_cast<unsigned int>(asRetired.size());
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
