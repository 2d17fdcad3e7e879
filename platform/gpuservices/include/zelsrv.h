/* GPU services: connection, devices, device memory shared between processes,
 * and the user-mode heap. Every call returns ZELSRV_OK (0) on success. */
#ifndef ZELSRV_H
#define ZELSRV_H

#include "kor_types.h"

#if defined(__GNUC__)
/* Declares the C interface through which a process reaches the GPU and its memory. A connection
   comes first; with it the caller lists devices and acquires a ZELSRV_DEV_DATA, which the memory
   calls then take. Creating a memory context reports heaps, and a heap handle is what allocation
   and mapping ask for. Memory crosses between processes as a file descriptor, exported on one side
   and mapped on the other. */
#define ZELSRV_EXPORT __attribute__((visibility("default")))
#else
#define ZELSRV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The values are spelled out because callers built separately compare against them; add new codes
   without renumbering the old ones. */
typedef enum ZELSRV_ERROR_TAG {
    ZELSRV_OK = 0,
    ZELSRV_ERROR_GENERIC = 1,
    ZELSRV_ERROR_INVALID_PARAMS = 2,
    ZELSRV_ERROR_OUT_OF_MEMORY = 3,
    ZELSRV_ERROR_NOT_FOUND = 4,
    ZELSRV_ERROR_INJECTED = 5
} ZELSRV_ERROR;

/* The client value is 0, so it cannot be tested with a bitwise and; compare the whole value. */
#define ZELSRV_CONNECT_CLIENT 0u
#define ZELSRV_CONNECT_SERVER 1u

/* The enumeration and context calls take no array length, so these limits are the only bounds this
   header gives for sizing their output arrays. */
#define ZELSRV_MAX_DEVICES 64
#define ZELSRV_MAX_CLIENT_HEAPS 32

/* Low 24 bits of a heap id; zero there marks a general heap. */
#define ZELSRV_HEAP_INDEX_MASK 0x00ffffffu

typedef enum ZELSRV_DEVICE_TYPE_TAG {
    ZELSRV_DEVICE_TYPE_UNKNOWN = 0,
    ZELSRV_DEVICE_TYPE_QRN = 7
} ZELSRV_DEVICE_TYPE;

typedef enum ZELSRV_DEVICE_CLASS_TAG {
    ZELSRV_DEVICE_CLASS_3D = 0,
    ZELSRV_DEVICE_CLASS_DISPLAY = 1,
    ZELSRV_DEVICE_CLASS_BUFFER = 2
} ZELSRV_DEVICE_CLASS;

/* Left incomplete on purpose of the interface: callers can only hold a pointer, so the layout can
   change without rebuilding them. */
typedef struct ZELSRV_CONNECTION_TAG ZELSRV_CONNECTION;

/* Carries the index and type that ZELSRVAcquireDeviceData takes as arguments. */
typedef struct ZELSRV_DEVICE_IDENTIFIER_TAG {
    ZELSRV_DEVICE_TYPE eDeviceType;
    ZELSRV_DEVICE_CLASS eDeviceClass;
    KOR_UINT32 ui32DeviceIndex;
} ZELSRV_DEVICE_IDENTIFIER;

/* Holds a pointer to the connection, not a copy, so it must not be used after that connection is
   closed. */
typedef struct ZELSRV_DEV_DATA_TAG {
    const ZELSRV_CONNECTION *psConnection;
    KOR_HANDLE hDevCookie;
} ZELSRV_DEV_DATA;

/* Mask ui32HeapID with ZELSRV_HEAP_INDEX_MASK to classify a heap: 0x07000000 leaves 0, a general
   heap, while 0x07000003 leaves 3. */
typedef struct ZELSRV_HEAP_INFO_TAG {
    KOR_UINT32 ui32HeapID;
    KOR_HANDLE hDevMemHeap;
} ZELSRV_HEAP_INFO;

/* The struct wrapper keeps a 32-bit device address from being mixed up with plain integers or
   process pointers. */
typedef struct ZELSRV_DEV_VIRTADDR_TAG {
    KOR_UINT32 uiAddr;
} ZELSRV_DEV_VIRTADDR;

/* Describes one block by two addresses: pvLinAddr is a process pointer, sDevVAddr the device's
   address. They are not interchangeable. */
typedef struct ZELSRV_CLIENT_MEM_INFO_TAG {
    void *pvLinAddr;
    ZELSRV_DEV_VIRTADDR sDevVAddr;
    KOR_SIZE_T uiAllocSize;
    KOR_UINT32 ui32Flags;
    KOR_HANDLE hPrivate;
} ZELSRV_CLIENT_MEM_INFO;

ZELSRV_EXPORT ZELSRV_ERROR ZELSRVConnect(ZELSRV_CONNECTION **ppsConnection, KOR_UINT32 ui32Flags);
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVDisconnect(ZELSRV_CONNECTION *psConnection);

ZELSRV_EXPORT ZELSRV_ERROR ZELSRVEnumerateDevices(const ZELSRV_CONNECTION *psConnection,
                                                  KOR_UINT32 *pui32NumDevices,
                                                  ZELSRV_DEVICE_IDENTIFIER *psDevIDs);
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVAcquireDeviceData(const ZELSRV_CONNECTION *psConnection,
                                                   KOR_UINT32 ui32DevIndex,
                                                   ZELSRV_DEV_DATA *psDevData,
                                                   ZELSRV_DEVICE_TYPE eDeviceType);

ZELSRV_EXPORT ZELSRV_ERROR ZELSRVCreateDeviceMemContext(const ZELSRV_DEV_DATA *psDevData,
                                                        KOR_HANDLE *phDevMemContext,
                                                        KOR_UINT32 *pui32HeapCount,
                                                        ZELSRV_HEAP_INFO *psHeapInfo);
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVDestroyDeviceMemContext(const ZELSRV_DEV_DATA *psDevData,
                                                         KOR_HANDLE hDevMemContext);

/* The record comes back through ppsMemInfo and is released with ZELSRVFreeDeviceMem. */
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVAllocDeviceMem(const ZELSRV_DEV_DATA *psDevData,
                                                KOR_HANDLE hDevMemHeap, KOR_UINT32 ui32Attribs,
                                                KOR_SIZE_T uiSize, KOR_SIZE_T uiAlignment,
                                                ZELSRV_CLIENT_MEM_INFO **ppsMemInfo);
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVFreeDeviceMem(const ZELSRV_DEV_DATA *psDevData,
                                               ZELSRV_CLIENT_MEM_INFO *psMemInfo);
/* A new close-on-exec descriptor of the memory, owned by the caller. */
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVExportDeviceMem2(const ZELSRV_DEV_DATA *psDevData,
                                                  const ZELSRV_CLIENT_MEM_INFO *psMemInfo,
                                                  int *piFD);
/* Maps exported memory; the descriptor stays the caller's. */
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVMapDeviceMemory2(const ZELSRV_DEV_DATA *psDevData, int iFD,
                                                  KOR_HANDLE hDstDevMemHeap,
                                                  ZELSRV_CLIENT_MEM_INFO **ppsDstMemInfo);
/* Counterpart of ZELSRVMapDeviceMemory2; records from ZELSRVAllocDeviceMem go to
   ZELSRVFreeDeviceMem instead. */
ZELSRV_EXPORT ZELSRV_ERROR ZELSRVUnmapDeviceMemory(const ZELSRV_DEV_DATA *psDevData,
                                                   ZELSRV_CLIENT_MEM_INFO *psMemInfo);

/* These calls return a pointer rather than an error code. Release the memory with
   ZELSRVFreeUserModeMem, not free(), as the interface does not promise the C heap. */
ZELSRV_EXPORT void *ZELSRVAllocUserModeMem(KOR_SIZE_T uiSize);
ZELSRV_EXPORT void *ZELSRVCallocUserModeMem(KOR_SIZE_T uiSize);
ZELSRV_EXPORT void *ZELSRVReallocUserModeMem(void *pvBase, KOR_SIZE_T uiNewSize);
ZELSRV_EXPORT void ZELSRVFreeUserModeMem(void *pvMem);

/* The attribute has the compiler check the variable arguments, from the fifth on, against the
   fourth parameter, pszFormat. */
ZELSRV_EXPORT void ZELSRVDebugPrintf(KOR_UINT32 ui32DebugLevel, const char *pszFileName,
                                     KOR_UINT32 ui32Line, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
/* Callers are compiled on the promise that control does not come back, so an implementation must
   not return. */
ZELSRV_EXPORT void ZELSRVDebugAssertFail(const char *pszFileName, KOR_UINT32 ui32Line)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
