// GPU services stand-in. Device memory is a sealed memfd file mapped shared,
// so another process can map the same bytes from an exported descriptor but
// can never shrink or grow it. The user-mode heap is the C heap.
//
// ZELSRV_FAIL=Name[:n][,Name[:n]...] makes the n-th call (default the first)
// and every later call of ZELSRV<Name> in this process fail.

#include "zel_failplan.h"
#include "zelsrv.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each value indexes kFailPointNames, FailPlan::aulFailFrom and aulCalls, so a new entry goes
// before kFailPointCount and its name goes at the same position in the name table.
enum FailPoint {
    kConnect,
    kDisconnect,
    kEnumerateDevices,
    kAcquireDeviceData,
    kCreateDeviceMemContext,
    kDestroyDeviceMemContext,
    kAllocDeviceMem,
    kFreeDeviceMem,
    kExportDeviceMem2,
    kMapDeviceMemory2,
    kUnmapDeviceMemory,
    kAllocUserModeMem,
    kCallocUserModeMem,
    kReallocUserModeMem,
    kFailPointCount
};

// Matched to FailPoint by position alone. If the two orders differ, a plan entry makes the wrong
// call fail, and a missing last name leaves a null pointer in the table.
const char *const kFailPointNames[kFailPointCount] = {
    "Connect",          "Disconnect",        "EnumerateDevices",        "AcquireDeviceData",
    "CreateDeviceMemContext", "DestroyDeviceMemContext", "AllocDeviceMem", "FreeDeviceMem",
    "ExportDeviceMem2", "MapDeviceMemory2",  "UnmapDeviceMemory",       "AllocUserModeMem",
    "CallocUserModeMem", "ReallocUserModeMem",
};

// Built once, inside ShouldFail, and only read after that, so it needs no lock.
struct FailPlan {
    // Call number (1-based) from which the function fails; 0 never.
    unsigned long aulFailFrom[kFailPointCount] = {};

    FailPlan()
    {
        zelfail::ParseFailPlan(getenv("ZELSRV_FAIL"), kFailPointNames, kFailPointCount, aulFailFrom);
    }
};

// Static storage starts these at zero. They are atomic so that threads calling the same function
// at once still get distinct call numbers.
std::atomic<unsigned long> aulCalls[kFailPointCount];

// Counts the call and tells whether it is to fail.
bool ShouldFail(FailPoint ePoint)
{
    // Initialised by whichever call comes first, and the language makes that initialisation
    // thread-safe. A change to ZELSRV_FAIL after that has no effect.
    static const FailPlan sPlan;
    // fetch_add returns the count before the addition, so the first call is number 1. With
    // aulFailFrom at 3, calls 1 and 2 go through, and call 3 and the ones after it fail.
    unsigned long ulCall = aulCalls[ePoint].fetch_add(1) + 1;
    return sPlan.aulFailFrom[ePoint] != 0 && ulCall >= sPlan.aulFailFrom[ePoint];
}

// Connect stores this in the connection, and the calls that take a connection compare it before
// they do anything else with the object.
const KOR_UINT32 kConnectionMagic = 0x5a53524eu;

struct DeviceMemContext {
    const ZELSRV_DEV_DATA *psDevData;
};

// One device, two heaps: a special one and the general one.
int iDeviceCookie;
// Only the addresses of these variables matter: they serve as handles that callers pass back, and
// ValidHeap compares against them. The values are not read.
int iSpecialHeap;
int iGeneralHeap;
// The IDs are only reported to the caller in the heap list; later calls recognise a heap by its
// handle, not by its ID.
const KOR_UINT32 kSpecialHeapID = 0x00000001u;
const KOR_UINT32 kGeneralHeapID = 0x01000000u;

// Kept in ui32Flags to tell which call made a block. They are compared for equality and not tested
// as bits, so adding another bit to the field would make both Free and Unmap refuse the block.
const KOR_UINT32 kMemAllocated = 1u;
const KOR_UINT32 kMemMapped = 2u;

// Bookkeeping behind hPrivate. The mapped length is held here as well as in uiAllocSize, so
// releasing a block does not depend on a field the caller can see.
struct MemPrivate {
    int iFD;  // the memfd of an allocation; -1 for a mapping
    size_t uiMapSize;
};

// Addresses are handed out upwards from here, and releasing a block gives none back.
std::atomic<KOR_UINT32> uiNextDevVAddr{0x10000000u};

KOR_UINT32 FakeDevVAddr(size_t uiSize)
{
    // Rounds up to whole 4096-byte steps, in 64 bits so that the addition has room. A size of 5000
    // gives 8192: if that is the first block it gets 0x10000000, and the next one gets 0x10002000.
    KOR_UINT64 uiStep = (static_cast<KOR_UINT64>(uiSize) + 0xfffu) & ~static_cast<KOR_UINT64>(0xfffu);
    return uiNextDevVAddr.fetch_add(static_cast<KOR_UINT32>(uiStep));
}

// A device record counts as valid once ZELSRVAcquireDeviceData has stored the cookie address in
// it. The null test has to come first.
bool ValidDevData(const ZELSRV_DEV_DATA *psDevData)
{
    return psDevData != nullptr && psDevData->hDevCookie == &iDeviceCookie;
}

bool ValidHeap(KOR_HANDLE hHeap)
{
    return hHeap == &iSpecialHeap || hHeap == &iGeneralHeap;
}

// Returns a pointer into its argument, so the result lives only as long as that string. "a/b.cpp"
// gives "b.cpp", and a path without a slash comes back whole.
const char *NotDir(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    return pszSlash ? pszSlash + 1 : pszPath;
}

}  // namespace

struct ZELSRV_CONNECTION_TAG {
    KOR_UINT32 ui32Magic;
    KOR_UINT32 ui32Flags;
};

extern "C" {

ZELSRV_ERROR ZELSRVConnect(ZELSRV_CONNECTION **ppsConnection, KOR_UINT32 ui32Flags)
{
    // This test and the clearing of the output come before ShouldFail, so a null argument is not
    // counted as a call, and an injected failure still leaves the caller with a null connection.
    if (ppsConnection == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    *ppsConnection = nullptr;
    if (ShouldFail(kConnect))
        return ZELSRV_ERROR_INJECTED;
    ZELSRV_CONNECTION *psConnection = new (std::nothrow) ZELSRV_CONNECTION;
    if (psConnection == nullptr)
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    psConnection->ui32Magic = kConnectionMagic;
    psConnection->ui32Flags = ui32Flags;
    *ppsConnection = psConnection;
    return ZELSRV_OK;
}

ZELSRV_ERROR ZELSRVDisconnect(ZELSRV_CONNECTION *psConnection)
{
    // An injected failure returns before anything is released, so the connection stays valid and
    // still belongs to the caller.
    if (ShouldFail(kDisconnect))
        return ZELSRV_ERROR_INJECTED;
    if (psConnection == nullptr || psConnection->ui32Magic != kConnectionMagic)
        return ZELSRV_ERROR_INVALID_PARAMS;
    psConnection->ui32Magic = 0;
    delete psConnection;
    return ZELSRV_OK;
}

// Fills exactly one entry, so the caller's array needs room for at least one. The outputs are
// written only on success.
ZELSRV_ERROR ZELSRVEnumerateDevices(const ZELSRV_CONNECTION *psConnection,
                                    KOR_UINT32 *pui32NumDevices,
                                    ZELSRV_DEVICE_IDENTIFIER *psDevIDs)
{
    if (ShouldFail(kEnumerateDevices))
        return ZELSRV_ERROR_INJECTED;
    if (psConnection == nullptr || psConnection->ui32Magic != kConnectionMagic ||
        pui32NumDevices == nullptr || psDevIDs == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    psDevIDs[0].eDeviceType = ZELSRV_DEVICE_TYPE_QRN;
    psDevIDs[0].eDeviceClass = ZELSRV_DEVICE_CLASS_3D;
    // Index 0 is the one index that ZELSRVAcquireDeviceData accepts.
    psDevIDs[0].ui32DeviceIndex = 0;
    *pui32NumDevices = 1;
    return ZELSRV_OK;
}

ZELSRV_ERROR ZELSRVAcquireDeviceData(const ZELSRV_CONNECTION *psConnection,
                                     KOR_UINT32 ui32DevIndex, ZELSRV_DEV_DATA *psDevData,
                                     ZELSRV_DEVICE_TYPE eDeviceType)
{
    if (ShouldFail(kAcquireDeviceData))
        return ZELSRV_ERROR_INJECTED;
    if (psConnection == nullptr || psConnection->ui32Magic != kConnectionMagic ||
        psDevData == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    // ZELSRV_DEVICE_TYPE_UNKNOWN acts as a wildcard here, so a caller that does not care about the
    // type still gets the device.
    if (ui32DevIndex != 0 ||
        (eDeviceType != ZELSRV_DEVICE_TYPE_QRN && eDeviceType != ZELSRV_DEVICE_TYPE_UNKNOWN))
        return ZELSRV_ERROR_NOT_FOUND;
    // Only the pointer is stored; the connection still belongs to whoever opened it.
    psDevData->psConnection = psConnection;
    psDevData->hDevCookie = &iDeviceCookie;
    return ZELSRV_OK;
}

// Writes two heap entries without being told the size of the array, so psHeapInfo must have room
// for both. The outputs are touched only after the context has been allocated.
ZELSRV_ERROR ZELSRVCreateDeviceMemContext(const ZELSRV_DEV_DATA *psDevData,
                                          KOR_HANDLE *phDevMemContext,
                                          KOR_UINT32 *pui32HeapCount,
                                          ZELSRV_HEAP_INFO *psHeapInfo)
{
    if (ShouldFail(kCreateDeviceMemContext))
        return ZELSRV_ERROR_INJECTED;
    if (!ValidDevData(psDevData) || phDevMemContext == nullptr || pui32HeapCount == nullptr ||
        psHeapInfo == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    DeviceMemContext *psContext = new (std::nothrow) DeviceMemContext;
    if (psContext == nullptr)
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    psContext->psDevData = psDevData;
    psHeapInfo[0].ui32HeapID = kSpecialHeapID;
    // The heap handles are the same for every context and are not owned by one, so destroying a
    // context leaves them valid.
    psHeapInfo[0].hDevMemHeap = &iSpecialHeap;
    psHeapInfo[1].ui32HeapID = kGeneralHeapID;
    psHeapInfo[1].hDevMemHeap = &iGeneralHeap;
    *pui32HeapCount = 2;
    *phDevMemContext = psContext;
    return ZELSRV_OK;
}

ZELSRV_ERROR ZELSRVDestroyDeviceMemContext(const ZELSRV_DEV_DATA *psDevData,
                                           KOR_HANDLE hDevMemContext)
{
    if (ShouldFail(kDestroyDeviceMemContext))
        return ZELSRV_ERROR_INJECTED;
    if (!ValidDevData(psDevData) || hDevMemContext == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    // The cast must name the type that ZELSRVCreateDeviceMemContext allocated, since deleting
    // through a void pointer is undefined. The handle must come from that call and is dead
    // afterwards.
    delete static_cast<DeviceMemContext *>(hDevMemContext);
    return ZELSRV_OK;
}

ZELSRV_ERROR ZELSRVAllocDeviceMem(const ZELSRV_DEV_DATA *psDevData, KOR_HANDLE hDevMemHeap,
                                  KOR_UINT32 ui32Attribs, KOR_SIZE_T uiSize,
                                  KOR_SIZE_T uiAlignment, ZELSRV_CLIENT_MEM_INFO **ppsMemInfo)
{
    (void)ui32Attribs;
    (void)uiAlignment;  // mappings are page aligned
    if (ppsMemInfo == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    *ppsMemInfo = nullptr;
    if (ShouldFail(kAllocDeviceMem))
        return ZELSRV_ERROR_INJECTED;
    // The shift is done before the comparison and in KOR_SIZE_T, which avoids shifting a signed
    // int into its sign bit. A size of 2147483648 is accepted and 2147483649 is refused.
    if (!ValidDevData(psDevData) || !ValidHeap(hDevMemHeap) || uiSize == 0 ||
        uiSize > static_cast<KOR_SIZE_T>(1) << 31)
        return ZELSRV_ERROR_INVALID_PARAMS;

    // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and
    // F_ADD_SEALS below would fail.
    int iFD = memfd_create("zelsrv-devmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (iFD < 0)
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    // The order matters: a new memfd is empty, and once F_SEAL_GROW is set it can no longer be
    // given its size. F_SEAL_SEAL then fixes the set of seals. Writing is not sealed, because the
    // shared mappings must stay writable.
    if (ftruncate(iFD, static_cast<off_t>(uiSize)) != 0 ||
        fcntl(iFD, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(iFD);
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    }
    // MAP_SHARED is what makes writes visible through other mappings of the file; a private
    // mapping would keep them to this process.
    void *pvAddr = mmap(nullptr, uiSize, PROT_READ | PROT_WRITE, MAP_SHARED, iFD, 0);
    if (pvAddr == MAP_FAILED) {
        close(iFD);
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    }
    ZELSRV_CLIENT_MEM_INFO *psMemInfo = new (std::nothrow) ZELSRV_CLIENT_MEM_INFO;
    MemPrivate *psPrivate = new (std::nothrow) MemPrivate;
    // Either allocation may have failed. Deleting a null pointer does nothing, so one branch can
    // undo both, along with the mapping and the descriptor.
    if (psMemInfo == nullptr || psPrivate == nullptr) {
        delete psMemInfo;
        delete psPrivate;
        munmap(pvAddr, uiSize);
        close(iFD);
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    }
    // The mapping would survive closing the descriptor, but ZELSRVExportDeviceMem2 needs it for as
    // long as the block lives.
    psPrivate->iFD = iFD;
    psPrivate->uiMapSize = uiSize;
    psMemInfo->pvLinAddr = pvAddr;
    psMemInfo->sDevVAddr.uiAddr = FakeDevVAddr(uiSize);
    psMemInfo->uiAllocSize = uiSize;
    psMemInfo->ui32Flags = kMemAllocated;
    psMemInfo->hPrivate = psPrivate;
    *ppsMemInfo = psMemInfo;
    return ZELSRV_OK;
}

// Gives up this process's mapping and descriptor. The memory itself lasts until exported
// descriptors and other mappings of it are gone too.
ZELSRV_ERROR ZELSRVFreeDeviceMem(const ZELSRV_DEV_DATA *psDevData,
                                 ZELSRV_CLIENT_MEM_INFO *psMemInfo)
{
    if (ShouldFail(kFreeDeviceMem))
        return ZELSRV_ERROR_INJECTED;
    // Blocks from ZELSRVMapDeviceMemory2 carry kMemMapped and are refused here; they have no
    // descriptor to close.
    if (!ValidDevData(psDevData) || psMemInfo == nullptr || psMemInfo->ui32Flags != kMemAllocated)
        return ZELSRV_ERROR_INVALID_PARAMS;
    MemPrivate *psPrivate = static_cast<MemPrivate *>(psMemInfo->hPrivate);
    munmap(psMemInfo->pvLinAddr, psPrivate->uiMapSize);
    close(psPrivate->iFD);
    delete psPrivate;
    delete psMemInfo;
    return ZELSRV_OK;
}

// On success the caller owns the new descriptor and must close it; ZELSRVFreeDeviceMem closes only
// the block's own. On failure *piFD is -1.
ZELSRV_ERROR ZELSRVExportDeviceMem2(const ZELSRV_DEV_DATA *psDevData,
                                    const ZELSRV_CLIENT_MEM_INFO *psMemInfo, int *piFD)
{
    if (piFD == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    *piFD = -1;
    if (ShouldFail(kExportDeviceMem2))
        return ZELSRV_ERROR_INJECTED;
    if (!ValidDevData(psDevData) || psMemInfo == nullptr || psMemInfo->ui32Flags != kMemAllocated)
        return ZELSRV_ERROR_INVALID_PARAMS;
    const MemPrivate *psPrivate = static_cast<const MemPrivate *>(psMemInfo->hPrivate);
    // The duplicate refers to the same open file, so size and seals are the same for whoever
    // receives it. Close-on-exec has to be asked for, because a duplicate does not inherit that
    // flag.
    int iFD = fcntl(psPrivate->iFD, F_DUPFD_CLOEXEC, 0);
    if (iFD < 0)
        return ZELSRV_ERROR_GENERIC;
    *piFD = iFD;
    return ZELSRV_OK;
}

// The caller keeps iFD and may close it after a successful return, because the mapping holds its
// own reference to the file.
ZELSRV_ERROR ZELSRVMapDeviceMemory2(const ZELSRV_DEV_DATA *psDevData, int iFD,
                                    KOR_HANDLE hDstDevMemHeap,
                                    ZELSRV_CLIENT_MEM_INFO **ppsDstMemInfo)
{
    if (ppsDstMemInfo == nullptr)
        return ZELSRV_ERROR_INVALID_PARAMS;
    *ppsDstMemInfo = nullptr;
    if (ShouldFail(kMapDeviceMemory2))
        return ZELSRV_ERROR_INJECTED;
    if (!ValidDevData(psDevData) || !ValidHeap(hDstDevMemHeap) || iFD < 0)
        return ZELSRV_ERROR_INVALID_PARAMS;

    // Only device memory qualifies: a file that its owner could still shrink
    // would fault the mapping.
    struct stat sStat;
    // The length is taken from the file and not from the caller. An empty file is refused here, as
    // a mapping of length zero is not possible.
    if (fstat(iFD, &sStat) != 0 || !S_ISREG(sStat.st_mode) || sStat.st_size <= 0)
        return ZELSRV_ERROR_INVALID_PARAMS;
    // F_GET_SEALS fails on files that do not support sealing, which rules out ordinary disk files.
    // Only the shrink seal is demanded, since growth would not disturb a mapping of fixed length.
    int iSeals = fcntl(iFD, F_GET_SEALS);
    if (iSeals < 0 || (iSeals & F_SEAL_SHRINK) == 0)
        return ZELSRV_ERROR_INVALID_PARAMS;
    size_t uiSize = static_cast<size_t>(sStat.st_size);
    void *pvAddr = mmap(nullptr, uiSize, PROT_READ | PROT_WRITE, MAP_SHARED, iFD, 0);
    if (pvAddr == MAP_FAILED)
        return ZELSRV_ERROR_GENERIC;
    ZELSRV_CLIENT_MEM_INFO *psMemInfo = new (std::nothrow) ZELSRV_CLIENT_MEM_INFO;
    MemPrivate *psPrivate = new (std::nothrow) MemPrivate;
    if (psMemInfo == nullptr || psPrivate == nullptr) {
        delete psMemInfo;
        delete psPrivate;
        munmap(pvAddr, uiSize);
        return ZELSRV_ERROR_OUT_OF_MEMORY;
    }
    // No descriptor is kept, so ZELSRVUnmapDeviceMemory has none to close.
    psPrivate->iFD = -1;
    psPrivate->uiMapSize = uiSize;
    psMemInfo->pvLinAddr = pvAddr;
    // Every mapping draws a fresh device address, so the same memory mapped twice shows two
    // different values.
    psMemInfo->sDevVAddr.uiAddr = FakeDevVAddr(uiSize);
    psMemInfo->uiAllocSize = uiSize;
    psMemInfo->ui32Flags = kMemMapped;
    psMemInfo->hPrivate = psPrivate;
    *ppsDstMemInfo = psMemInfo;
    return ZELSRV_OK;
}

// The counterpart of ZELSRVMapDeviceMemory2 only. It ends this view of the memory and leaves the
// exporter's block untouched.
ZELSRV_ERROR ZELSRVUnmapDeviceMemory(const ZELSRV_DEV_DATA *psDevData,
                                     ZELSRV_CLIENT_MEM_INFO *psMemInfo)
{
    if (ShouldFail(kUnmapDeviceMemory))
        return ZELSRV_ERROR_INJECTED;
    if (!ValidDevData(psDevData) || psMemInfo == nullptr || psMemInfo->ui32Flags != kMemMapped)
        return ZELSRV_ERROR_INVALID_PARAMS;
    MemPrivate *psPrivate = static_cast<MemPrivate *>(psMemInfo->hPrivate);
    munmap(psMemInfo->pvLinAddr, psPrivate->uiMapSize);
    delete psPrivate;
    delete psMemInfo;
    return ZELSRV_OK;
}

void *ZELSRVAllocUserModeMem(KOR_SIZE_T uiSize)
{
    if (ShouldFail(kAllocUserModeMem))
        return nullptr;
    // malloc(0) may return null, which a caller would take for lack of memory, so a zero size asks
    // for one byte.
    return malloc(uiSize ? uiSize : 1);
}

void *ZELSRVCallocUserModeMem(KOR_SIZE_T uiSize)
{
    if (ShouldFail(kCallocUserModeMem))
        return nullptr;
    return calloc(1, uiSize ? uiSize : 1);
}

void *ZELSRVReallocUserModeMem(void *pvBase, KOR_SIZE_T uiNewSize)
{
    // As with a real realloc failure, the old block stays valid and still belongs to the caller.
    if (ShouldFail(kReallocUserModeMem))
        return nullptr;
    // A null pvBase makes this a plain allocation. A new size of zero is raised to one because
    // realloc with zero may free the block and return null.
    return realloc(pvBase, uiNewSize ? uiNewSize : 1);
}

// Has no fail point, so cleanup cannot be made to fail. A null pointer is allowed.
void ZELSRVFreeUserModeMem(void *pvMem)
{
    free(pvMem);
}

void ZELSRVDebugPrintf(KOR_UINT32 ui32DebugLevel, const char *pszFileName, KOR_UINT32 ui32Line,
                       const char *pszFormat, ...)
{
    char acMessage[1024];
    va_list vaArgs;
    va_start(vaArgs, pszFormat);
    // Longer messages are cut to 1023 characters plus the terminator.
    vsnprintf(acMessage, sizeof(acMessage), pszFormat, vaArgs);
    va_end(vaArgs);
    fprintf(stderr, "ZELSRV(%u) %s:%u: %s\n", ui32DebugLevel,
            pszFileName ? NotDir(pszFileName) : "?", ui32Line, acMessage);
}

void ZELSRVDebugAssertFail(const char *pszFileName, KOR_UINT32 ui32Line)
{
    fprintf(stderr, "ZELSRV: assertion failed at %s:%u\n",
            pszFileName ? NotDir(pszFileName) : "?", ui32Line);
    // Does not return to the caller. stderr is unbuffered by default, so the message is out before
    // the process dies.
    abort();
}

}  // extern "C"
