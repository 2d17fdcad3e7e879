/* 2D blit library: devices, device contexts, blit memory and the
 * present-blit settings. */
#ifndef ZEL2D_H
#define ZEL2D_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZEL2D_EXPORT __attribute__((visibility("default")))
#else
#define ZEL2D_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZEL2DERROR_TAG {
    ZEL2D_OK = 0,
    ZEL2D_ERROR_GENERIC = -1,
    ZEL2D_ERROR_INVALID_PARAMS = -2,
    ZEL2D_ERROR_OUT_OF_MEMORY = -3,
    ZEL2D_ERROR_DEVICE_NOT_PRESENT = -4,
    ZEL2D_ERROR_INJECTED = -5
} ZEL2DERROR;

typedef void *ZEL2DCONTEXT;

#define ZEL2D_MAX_DEVICE_NAME 20

typedef struct ZEL2DDEVICEINFO_TAG {
    unsigned long ulDevID;
    char szDeviceName[ZEL2D_MAX_DEVICE_NAME];
} ZEL2DDEVICEINFO;

typedef struct ZEL2DMEMINFO_TAG {
    void *pBase;
    uint32_t ui32MemSize;
    uint32_t ui32DevAddr;
    unsigned long ulFlags;
    void *hPrivateData;
    void *hPrivateMapData;
} ZEL2DMEMINFO;

typedef struct ZEL2DRECT_TAG {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
} ZEL2DRECT;

/* Property mask bits of ZEL2DSetPresentBltProperties. */
#define ZEL2D_PRESENT_BLT_PROP_SURFACE 0x1u /* stride, width, height */
#define ZEL2D_PRESENT_BLT_PROP_POSITION 0x2u /* destination x, y */
#define ZEL2D_PRESENT_BLT_PROP_CLIP 0x4u
#define ZEL2D_PRESENT_BLT_PROP_INTERVAL 0x8u

/* The settings a context keeps for presenting. */
typedef struct ZEL2DPRESENTBLTPROPS_TAG {
    uint32_t ui32PropertyMask; /* every bit set so far */
    long lDstStride;
    uint32_t ui32DstWidth;
    uint32_t ui32DstHeight;
    long lDstXPos;
    long lDstYPos;
    uint32_t ui32NumClipRects;
    uint32_t ui32SwapInterval;
} ZEL2DPRESENTBLTPROPS;

ZEL2D_EXPORT ZEL2DERROR ZEL2DGetAPIRev(long *plRevMajor, long *plRevMinor);
/* With a null array: the number of devices (negative on failure). With an
 * array of that many records: ZEL2D_OK once they are filled. */
ZEL2D_EXPORT int ZEL2DEnumerateDevices(ZEL2DDEVICEINFO *pDevInfo);
ZEL2D_EXPORT ZEL2DERROR ZEL2DCreateDeviceContext(unsigned long ulDevID, ZEL2DCONTEXT *phContext,
                                                 unsigned long ulFlags);
ZEL2D_EXPORT ZEL2DERROR ZEL2DDestroyDeviceContext(ZEL2DCONTEXT hContext);
ZEL2D_EXPORT ZEL2DERROR ZEL2DMemAlloc(ZEL2DCONTEXT hContext, uint32_t ui32ByteSize,
                                      uint32_t ui32Alignment, unsigned long ulFlags,
                                      ZEL2DMEMINFO **ppsMemInfo);
ZEL2D_EXPORT ZEL2DERROR ZEL2DMemFree(ZEL2DCONTEXT hContext, ZEL2DMEMINFO *psMemInfo);
ZEL2D_EXPORT ZEL2DERROR ZEL2DSetPresentBltProperties(ZEL2DCONTEXT hContext,
                                                     uint32_t ui32PropertyMask, long lDstStride,
                                                     uint32_t ui32DstWidth, uint32_t ui32DstHeight,
                                                     long lDstXPos, long lDstYPos,
                                                     uint32_t ui32NumClipRects,
                                                     const ZEL2DRECT *pClipRects,
                                                     uint32_t ui32SwapInterval);
/* A null context names the most recently created context while it lives. */
ZEL2D_EXPORT ZEL2DERROR ZEL2DGetPresentBltProperties(ZEL2DCONTEXT hContext,
                                                     ZEL2DPRESENTBLTPROPS *psProps);

/* Live contexts, and live blit allocations with their bytes, of this process. */
ZEL2D_EXPORT int ZEL2DGetLiveContextCount(void);
ZEL2D_EXPORT int ZEL2DGetLiveMemCount(uint64_t *pui64Bytes);

#ifdef __cplusplus
}
#endif

#endif
