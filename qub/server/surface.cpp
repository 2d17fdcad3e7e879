#include "surface.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "errhandling.h"
#include "fdlimit.h"
#include "membudget.h"
#include "server.h"

namespace {

// How long a surface that waits only for retired buffers to go waits for
// the frame that frees them.
const std::chrono::milliseconds kRetiredWait(1000);

std::mutex sSurfaceDestroyLock;  // what it guards and the lock order: server.h
// Buffers waiting for the compositor; under the surface-destroy lock.
std::vector<QUB_COMPOSITOR_BUFFER> asRetired;

// Passes that freed retired buffers, signalled to a surface waiting for
// one; under the retired-free lock (server.h).
std::mutex sRetiredFreeLock;
std::condition_variable sRetiredFreed;
unsigned long ulRetiredFrees = 0;

void FreeBuffer(const QUB_COMPOSITOR_BUFFER &sEntry)
{
    QUBBufferFree(sEntry.sBuffer);
    QUBMemBudgetGive(sEntry.ui64Bytes);
}

// Takes the bytes from the memory budget. When they fit only once the
// retired buffers are freed, asks for the frame that frees them and waits
// for it before the last try.
bool TakeBudget(KOR_UINT64 ui64Bytes)
{
    if (QUBMemBudgetTake(ui64Bytes))
        return true;
    unsigned long ulFreesBefore;
    {
        std::lock_guard<std::mutex> sLock(sSurfaceDestroyLock);
        KOR_UINT64 ui64Retired = 0;
        for (const QUB_COMPOSITOR_BUFFER &sEntry : asRetired)
            ui64Retired += sEntry.ui64Bytes;
        if (ui64Retired == 0 || !QUBMemBudgetFitsAfter(ui64Bytes, ui64Retired))
            return false;
        std::lock_guard<std::mutex> sFreeLock(sRetiredFreeLock);
        ulFreesBefore = ulRetiredFrees;
    }
    QUBCompositionTrigger();
    {
        std::unique_lock<std::mutex> sFreeLock(sRetiredFreeLock);
        sRetiredFreed.wait_for(sFreeLock, kRetiredWait,
                               [ulFreesBefore] { return ulRetiredFrees != ulFreesBefore; });
    }
    return QUBMemBudgetTake(ui64Bytes);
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

KOR_BOOL SurfaceCreate(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, KOR_UINT32 ui32ByteStride,
                       QUB_ROTATION eRotation, unsigned int uiNumBuffers, QUB_SURFACE *psSurface)
{
    if (uiNumBuffers == 0 || uiNumBuffers > 255)
        return KOR_FALSE;
    KOR_UINT64 ui64Each = QUBBufferAllocSize(sSize, ePixelFormat, ui32ByteStride, eRotation, nullptr);
    if (ui64Each == 0 || ui64Each * uiNumBuffers > QUB_SURFACE_MAX_BYTES)
        return KOR_FALSE;
    if (!QUBFDRoomForBuffers(uiNumBuffers))
        return KOR_FALSE;
    if (!TakeBudget(ui64Each * uiNumBuffers))
        return KOR_FALSE;
    QUB_COMPOSITOR_BUFFER *psBuffers = static_cast<QUB_COMPOSITOR_BUFFER *>(
        ZELSRVCallocUserModeMem(sizeof(QUB_COMPOSITOR_BUFFER) * uiNumBuffers));
    if (psBuffers == nullptr) {
        QUBMemBudgetGive(ui64Each * uiNumBuffers);
        return KOR_FALSE;
    }
    for (unsigned int i = 0; i < uiNumBuffers; i++) {
        if (!QUBBufferAlloc(sSize, ePixelFormat, ui32ByteStride, eRotation,
                            static_cast<KOR_UINT8>(i), &psBuffers[i].sBuffer)) {
            FreeBuffers(psBuffers, i); // gives back what the made ones count
            ZELSRVFreeUserModeMem(psBuffers);
            QUBMemBudgetGive(ui64Each * (uiNumBuffers - i));
            return KOR_FALSE;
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
    return KOR_TRUE;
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
    if (asRetired.empty())
        return;
    for (QUB_COMPOSITOR_BUFFER &sEntry : asRetired) {
        if (pfnRelease != nullptr)
            pfnRelease(&sEntry);
        if (sEntry.ui32Holder == QUB_HOLDER_COMPOSITOR)
            QUBBufferUnlock(sEntry.sBuffer);
        FreeBuffer(sEntry);
    }
    asRetired.clear();
    asRetired.shrink_to_fit();
    std::lock_guard<std::mutex> sFreeLock(sRetiredFreeLock);
    ulRetiredFrees++;
    sRetiredFreed.notify_all();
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
