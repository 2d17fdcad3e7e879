/* Window buffers in GPU device memory, exported as descriptors. */
#ifndef QUB_BUFMGR_H
#define QUB_BUFMGR_H

#include "qub_types.h"
#include "zelsrv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QUB_BUFFER_INTERNALS_TAG *QUB_BUFFER;

/* Largest side of a buffer, before rotation. */
#define QUB_BUFFER_MAX_SIDE 8192u

void QUBBufferInitialise(void);

/* Bits per pixel of a pixel format; 0 for a format without a known size. */
unsigned int QUBBufferBitsPerPixel(QUB_PIXELFORMAT ePixelFormat);

/* Bytes a buffer takes, or 0 for an unknown format or rotation. A given
 * stride of 0 lets the manager choose; *pui32Stride gets the stride used. */
KOR_UINT64 QUBBufferAllocSize(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                              KOR_UINT32 ui32ByteStride, QUB_ROTATION eRotation,
                              KOR_UINT32 *pui32Stride);

/* Smallest byte stride a given stride may be for that width (after rotation). */
KOR_UINT64 QUBBufferMinStride(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat,
                              QUB_ROTATION eRotation);

/* False when the GPU services refuse; nothing is left allocated then. */
KOR_BOOL QUBBufferAlloc(QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, KOR_UINT32 ui32ByteStride,
                        QUB_ROTATION eRotation, KOR_UINT8 ui8Index, QUB_BUFFER *psBuffer);
void QUBBufferFree(QUB_BUFFER sBuffer);
int QUBBufferGetFD(QUB_BUFFER sBuffer);
KOR_UINT8 QUBBufferGetIndex(QUB_BUFFER sBuffer);
void QUBBufferGetParameters(QUB_BUFFER sBuffer, unsigned int *puiWidth, unsigned int *puiHeight,
                            KOR_UINT32 *pui32StrideInBytes, QUB_PIXELFORMAT *pePixelFormat,
                            ZELSRV_CLIENT_MEM_INFO **ppsMemInfo);
void QUBBufferLock(QUB_BUFFER sBuffer);
KOR_BOOL QUBBufferTryLock(QUB_BUFFER sBuffer);
void QUBBufferUnlock(QUB_BUFFER sBuffer);

#ifdef __cplusplus
}
#endif

#endif
