/*
 * Allocates window buffers from one GPU heap, exports each as a file descriptor and keeps its
 * size, format and stride in a record. QUBBufferInitialise has to run first, because it fills the
 * file-wide device data and heap handle that allocating and freeing use. The size and stride
 * helpers are plain arithmetic and need no such setup; QUBBufferAlloc takes its byte count and
 * stride from QUBBufferAllocSize. A record lives from QUBBufferAlloc to QUBBufferFree, and its
 * mutex is taken by callers through the lock functions, not by the getters or by QUBBufferFree.
 */
#include "bufmgr.h"

#include <cerrno>
#include <mutex>
#include <new>

#include <unistd.h>

#include "errhandling.h"

struct QUB_BUFFER_INTERNALS_TAG {
    ZELSRV_CLIENT_MEM_INFO *psMemInfo;
    int iFD;
    // Dimensions after rotation: a 640x480 request at 90 degrees is kept as 480x640.
    QUB_SIZE sSize;
    QUB_PIXELFORMAT ePixelFormat;
    KOR_UINT32 ui32StrideInBytes;
    KOR_UINT8 ui8Index;
    std::mutex sLock;
};

namespace {

const KOR_UINT32 kDeviceMemAttribs = 0x10000003u;

ZELSRV_CONNECTION *psServices = nullptr;
ZELSRV_DEV_DATA sDevData;
KOR_HANDLE hDevMemContext = nullptr;
KOR_HANDLE hGeneralHeap = nullptr;

// Rounds up to a multiple of 32, so 33 gives 64 and 64 stays 64. Widening to 64 bits before the
// addition keeps the largest widths from wrapping to 0.
KOR_UINT64 AlignedWidth(unsigned int uiWidth)
{
    return (static_cast<KOR_UINT64>(uiWidth) + 31u) & ~static_cast<KOR_UINT64>(31u);
}

// Swaps the sides for a quarter turn. An unknown rotation returns false and leaves *psOut
// unwritten, so callers must test the result before reading it.
bool Rotated(QUB_SIZE sSize, QUB_ROTATION eRotation, QUB_SIZE *psOut)
{
    switch (eRotation) {
    case QUB_ROTATE_0:
    case QUB_ROTATE_180:
        *psOut = sSize;
        return true;
    case QUB_ROTATE_90:
    case QUB_ROTATE_270:
        psOut->uiWidth = sSize.uiHeight;
        psOut->uiHeight = sSize.uiWidth;
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

void QUBBufferInitialise(void)
{
    if (ZELSRVConnect(&psServices, ZELSRV_CONNECT_SERVER) != ZELSRV_OK)
        QUBHandleError("couldn't connect to services");

    KOR_UINT32 ui32NumDevices = 0;
    ZELSRV_DEVICE_IDENTIFIER asDevIDs[ZELSRV_MAX_DEVICES];
    if (ZELSRVEnumerateDevices(psServices, &ui32NumDevices, asDevIDs) != ZELSRV_OK)
        QUBHandleError("failed to enumerate devices");
    bool bFound = false;
    // The second bound keeps the index inside asDevIDs whatever count the services report. The
    // first matching device wins.
    for (KOR_UINT32 i = 0; i < ui32NumDevices && i < ZELSRV_MAX_DEVICES; i++) {
        if (asDevIDs[i].eDeviceType == ZELSRV_DEVICE_TYPE_QRN) {
            if (ZELSRVAcquireDeviceData(psServices, asDevIDs[i].ui32DeviceIndex, &sDevData,
                                        ZELSRV_DEVICE_TYPE_QRN) != ZELSRV_OK)
                QUBHandleError("failed to acquire device data");
            bFound = true;
            break;
        }
    }
    if (!bFound)
        QUBHandleError("couldn't find QRN device");

    KOR_UINT32 ui32HeapCount = 0;
    ZELSRV_HEAP_INFO asHeaps[ZELSRV_MAX_CLIENT_HEAPS];
    if (ZELSRVCreateDeviceMemContext(&sDevData, &hDevMemContext, &ui32HeapCount, asHeaps) !=
        ZELSRV_OK)
        QUBHandleError("unable to create device mem context");
    for (KOR_UINT32 i = 0; i < ui32HeapCount && i < ZELSRV_MAX_CLIENT_HEAPS; i++) {
        // The general heap is the one whose index bits are all zero; a match returns from the
        // function, so the error below means that no heap matched.
        if ((asHeaps[i].ui32HeapID & ZELSRV_HEAP_INDEX_MASK) == 0) {
            hGeneralHeap = asHeaps[i].hDevMemHeap;
            return;
        }
    }
    QUBHandleError("couldn't find general heap");
}

unsigned int QUBBufferBitsPerPixel(QUB_PIXELFORMAT ePixelFormat)
{
    switch (ePixelFormat) {
    case QUB_PIXEL_FORMAT_ARGB_8888:
    case QUB_PIXEL_FORMAT_ABGR_8888:
    case QUB_PIXEL_FORMAT_XRGB_8888:
    case QUB_PIXEL_FORMAT_XBGR_8888:
        return 32;
    case QUB_PIXEL_FORMAT_RGB_565:
    case QUB_PIXEL_FORMAT_ARGB_1555:
    case QUB_PIXEL_FORMAT_ARGB_4444:
    case QUB_PIXEL_FORMAT_YUYV:
        return 16;
    // Eight bits of luma per pixel, plus two chroma samples shared by each 2x2 block, which adds
    // four bits.
    case QUB_PIXEL_FORMAT_NV12:
    case QUB_PIXEL_FORMAT_YV12:
        return 12;
    default:
        return 0;
    }
}

KOR_UINT64 QUBBufferMinStride(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, QUB_ROTATION eRotation)
{
    unsigned int uiBits = QUBBufferBitsPerPixel(ePixelFormat);
    QUB_SIZE sRotated;
    if (uiBits == 0 || !Rotated(sSize, eRotation, &sRotated))
        return 0;
    // The planar formats' stride is that of the full-resolution plane.
    if (uiBits == 12)
        return sRotated.uiWidth;
    // Adding 7 rounds a partial byte up. For RGB_565 at width 101 this is (1616 + 7) / 8 = 202
    // bytes.
    return (static_cast<KOR_UINT64>(sRotated.uiWidth) * uiBits + 7u) / 8u;
}

KOR_UINT64 QUBBufferAllocSize(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                              KOR_UINT32 ui32ByteStride, QUB_ROTATION eRotation,
                              KOR_UINT32 *pui32Stride)
{
    unsigned int uiBits = QUBBufferBitsPerPixel(ePixelFormat);
    QUB_SIZE sRotated;
    if (uiBits == 0 || !Rotated(sSize, eRotation, &sRotated))
        return 0;
    KOR_UINT64 ui64Stride;
    KOR_UINT64 ui64Bytes;
    // A given stride is used as it stands, without alignment. NV12 at 640x480 with stride 640
    // takes 307200 bytes of luma and 460800 in total.
    if (ui32ByteStride != 0) {
        ui64Stride = ui32ByteStride;
        ui64Bytes = ui64Stride * sRotated.uiHeight;
        if (uiBits == 12)
            ui64Bytes = ui64Bytes * 3u / 2u;  // chroma planes after the luma plane
    } else {
        ui64Stride = (uiBits / 8u) * AlignedWidth(sRotated.uiWidth);
        if (uiBits == 12)
            ui64Stride = AlignedWidth(sRotated.uiWidth);
        // Multiplying by the bits before dividing keeps the half byte of the 12-bit formats. NV12
        // at 100x10 aligns to 128 pixels, so a row counts 128 * 12 / 8 = 192 bytes and the buffer
        // 1920, while the reported stride stays 128.
        ui64Bytes = AlignedWidth(sRotated.uiWidth) * uiBits / 8u * sRotated.uiHeight;
    }
    if (pui32Stride != nullptr)
        *pui32Stride = static_cast<KOR_UINT32>(ui64Stride);
    return ui64Bytes;
}

// An unknown format or rotation counts as a programming error and goes to QUBUnreachable; a zero
// size or a refused allocation returns KOR_FALSE. *psBuffer is written on success alone.
KOR_BOOL QUBBufferAlloc(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, KOR_UINT32 ui32ByteStride,
                        QUB_ROTATION eRotation, KOR_UINT8 ui8Index, QUB_BUFFER *psBuffer)
{
    QUB_SIZE sRotated;
    if (QUBBufferBitsPerPixel(ePixelFormat) == 0)
        QUBUnreachable();
    if (!Rotated(sSize, eRotation, &sRotated))
        QUBUnreachable();
    KOR_UINT32 ui32Stride = 0;
    KOR_UINT64 ui64Bytes =
        QUBBufferAllocSize(sSize, ePixelFormat, ui32ByteStride, eRotation, &ui32Stride);
    if (ui64Bytes == 0)
        return KOR_FALSE;

    QUB_BUFFER psRecord = new (std::nothrow) QUB_BUFFER_INTERNALS_TAG;
    if (psRecord == nullptr)
        return KOR_FALSE;
    if (ZELSRVAllocDeviceMem(&sDevData, hGeneralHeap, kDeviceMemAttribs,
                             static_cast<KOR_SIZE_T>(ui64Bytes), 0,
                             &psRecord->psMemInfo) != ZELSRV_OK) {
        delete psRecord;
        return KOR_FALSE;
    }
    // The device memory already exists here, so a failed export must release it before deleting
    // the record that holds its handle.
    if (ZELSRVExportDeviceMem2(&sDevData, psRecord->psMemInfo, &psRecord->iFD) != ZELSRV_OK) {
        ZELSRVFreeDeviceMem(&sDevData, psRecord->psMemInfo);
        delete psRecord;
        return KOR_FALSE;
    }
    psRecord->sSize = sRotated;
    psRecord->ePixelFormat = ePixelFormat;
    psRecord->ui32StrideInBytes = ui32Stride;
    psRecord->ui8Index = ui8Index;
    *psBuffer = psRecord;
    return KOR_TRUE;
}

// The caller must hold the last use of the buffer and must have unlocked it, since destroying a
// locked mutex is undefined.
void QUBBufferFree(QUB_BUFFER sBuffer)
{
    // On Linux the descriptor is already released when close reports EINTR, so that case is
    // accepted and not retried.
    if (close(sBuffer->iFD) != 0 && errno != EINTR)
        QUBHandleErrorErrno("failed to close buffer file descriptor");
    if (ZELSRVFreeDeviceMem(&sDevData, sBuffer->psMemInfo) != ZELSRV_OK)
        QUBHandleError("failed to free buffer");
    delete sBuffer;
}

int QUBBufferGetFD(QUB_BUFFER sBuffer)
{
    return sBuffer->iFD;
}

KOR_UINT8 QUBBufferGetIndex(QUB_BUFFER sBuffer)
{
    return sBuffer->ui8Index;
}

// Null outputs are skipped. The memory info handed out still belongs to the buffer and is released
// by QUBBufferFree.
void QUBBufferGetParameters(QUB_BUFFER sBuffer, unsigned int *puiWidth, unsigned int *puiHeight,
                            KOR_UINT32 *pui32StrideInBytes, QUB_PIXELFORMAT *pePixelFormat,
                            ZELSRV_CLIENT_MEM_INFO **ppsMemInfo)
{
    if (puiWidth)
        *puiWidth = sBuffer->sSize.uiWidth;
    if (puiHeight)
        *puiHeight = sBuffer->sSize.uiHeight;
    if (pui32StrideInBytes)
        *pui32StrideInBytes = sBuffer->ui32StrideInBytes;
    if (pePixelFormat)
        *pePixelFormat = sBuffer->ePixelFormat;
    if (ppsMemInfo)
        *ppsMemInfo = sBuffer->psMemInfo;
}

void QUBBufferLock(QUB_BUFFER sBuffer)
{
    sBuffer->sLock.lock();
}

KOR_BOOL QUBBufferTryLock(QUB_BUFFER sBuffer)
{
    return sBuffer->sLock.try_lock() ? KOR_TRUE : KOR_FALSE;
}

// Must be called by the thread that took the lock, as std::mutex requires.
void QUBBufferUnlock(QUB_BUFFER sBuffer)
{
    sBuffer->sLock.unlock();
}

}  // extern "C"
