// 2D blit library stand-in. Blit memory is heap memory with a made-up device
// address; a context keeps the present-blit settings it is given.
//
// ZEL2D_FAIL=Name[:n][,Name[:n]...] makes the n-th call (default the first)
// and every later call of ZEL2D<Name> in this process fail.
// ZEL2D_REVISION=M.m changes the reported API revision (default 3.6).
// ZEL2D_DEVICES=n changes the number of devices (default 1).

#include "zel2d.h"
#include "zel_failplan.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// These values index kFailPointNames, aulFailFrom and aulCalls alike, so a new point needs its
// name at the same position in the name table. kFailPointCount sizes all three arrays and must
// stay last.
enum FailPoint {
    kGetAPIRev,
    kEnumerateDevices,
    kCreateDeviceContext,
    kDestroyDeviceContext,
    kMemAlloc,
    kMemFree,
    kSetPresentBltProperties,
    kFailPointCount
};

const char *const kFailPointNames[kFailPointCount] = {
    "GetAPIRev", "EnumerateDevices", "CreateDeviceContext", "DestroyDeviceContext",
    "MemAlloc",  "MemFree",          "SetPresentBltProperties",
};

// The constructor reads the environment once, when GetSettings is first called. Later changes to
// the variables have no effect in the running process.
struct Settings {
    // Call number (1-based) from which the function fails; 0 never.
    unsigned long aulFailFrom[kFailPointCount] = {};
    long lRevMajor = 3;
    long lRevMinor = 6;
    int iDevices = 1;

    Settings()
    {
        const char *pszRev = getenv("ZEL2D_REVISION");
        if (pszRev != nullptr) {
            long lMajor = 0, lMinor = 0;
            // Both numbers must parse. A value such as "4" converts only one field, so the default
            // 3.6 stays whole and is not half replaced.
            if (sscanf(pszRev, "%ld.%ld", &lMajor, &lMinor) == 2) {
                lRevMajor = lMajor;
                lRevMinor = lMinor;
            }
        }
        const char *pszDevices = getenv("ZEL2D_DEVICES");
        if (pszDevices != nullptr) {
            // Text without leading digits gives 0, which means no devices at all. The range is cut
            // to 0..16 while the value is still a long, so the cast to int below cannot lose bits.
            long lDevices = strtol(pszDevices, nullptr, 10);
            if (lDevices < 0)
                lDevices = 0;
            if (lDevices > 16)
                lDevices = 16;
            iDevices = static_cast<int>(lDevices);
        }
        zelfail::ParseFailPlan(getenv("ZEL2D_FAIL"), kFailPointNames, kFailPointCount, aulFailFrom);
    }
};

const Settings &GetSettings()
{
    // A function-local static is built on first use and its initialisation is thread-safe, so
    // concurrent first calls still parse the environment once.
    static const Settings sSettings;
    return sSettings;
}

// Calls are counted for the whole process, not per context. As statics these counters start at
// zero.
std::atomic<unsigned long> aulCalls[kFailPointCount];
std::atomic<int> iLiveContexts{0};
std::atomic<int> iLiveMem{0};
std::atomic<uint64_t> ui64LiveMemBytes{0};
// ZEL2DMemAlloc only moves this forward and ZEL2DMemFree hands nothing back, so a freed block's
// address is not put up for reuse.
std::atomic<uint32_t> uiNextDevAddr{0x40000000u};

// Counts the call and tells whether it is to fail.
bool ShouldFail(FailPoint ePoint)
{
    // fetch_add returns the old count, so adding 1 gives this call's 1-based number, distinct for
    // each thread. With a plan of 3, calls 1 and 2 go through and call 3 and later ones fail.
    // Calls refused afterwards for bad arguments have been counted too.
    unsigned long ulCall = aulCalls[ePoint].fetch_add(1) + 1;
    unsigned long ulFrom = GetSettings().aulFailFrom[ePoint];
    return ulFrom != 0 && ulCall >= ulFrom;
}

// Two different tags keep a Context and a MemPrivate from being taken for each other when a void
// pointer is turned back into a type.
const uint32_t kContextMagic = 0x5a324443u;
const uint32_t kMemMagic = 0x5a324d45u;

struct Context {
    uint32_t uiMagic;
    unsigned long ulDevID;
    ZEL2DPRESENTBLTPROPS sPresent;
};

// The library's side of a block, reached through hPrivateData. pvAlloc repeats pBase so that
// freeing does not depend on a public field the caller can overwrite.
struct MemPrivate {
    uint32_t uiMagic;
    Context *psOwner;
    void *pvAlloc;
};

// Does not own the context. Once the latest context is destroyed this becomes null and does not
// fall back to an older one that is still alive.
std::atomic<Context *> psLatestContext{nullptr};

Context *ToContext(ZEL2DCONTEXT hContext)
{
    Context *psContext = static_cast<Context *>(hContext);
    if (psContext == nullptr || psContext->uiMagic != kContextMagic)
        return nullptr;
    return psContext;
}

// ZEL2DEnumerateDevices hands out ids counting up from here and ZEL2DCreateDeviceContext checks
// against the same range, so both must use this base.
const unsigned long kFirstDevID = 0x2d00u;

}  // namespace

extern "C" {

ZEL2DERROR ZEL2DGetAPIRev(long *plRevMajor, long *plRevMinor)
{
    // The fail plan is asked before the arguments are looked at, here and in the other functions
    // that have a fail point, so a planned failure wins over a parameter error.
    if (ShouldFail(kGetAPIRev))
        return ZEL2D_ERROR_INJECTED;
    if (plRevMajor == nullptr || plRevMinor == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    *plRevMajor = GetSettings().lRevMajor;
    *plRevMinor = GetSettings().lRevMinor;
    return ZEL2D_OK;
}

int ZEL2DEnumerateDevices(ZEL2DDEVICEINFO *pDevInfo)
{
    if (ShouldFail(kEnumerateDevices))
        return ZEL2D_ERROR_INJECTED;
    int iDevices = GetSettings().iDevices;
    // The count is zero or more and errors are negative, so one int carries both. No array length
    // is passed in the second call, so the caller must size the array from the first.
    if (pDevInfo == nullptr)
        return iDevices;
    for (int i = 0; i < iDevices; i++) {
        memset(&pDevInfo[i], 0, sizeof(pDevInfo[i]));
        pDevInfo[i].ulDevID = kFirstDevID + static_cast<unsigned long>(i);
        snprintf(pDevInfo[i].szDeviceName, sizeof(pDevInfo[i].szDeviceName), "zel2d-%d", i);
    }
    return ZEL2D_OK;
}

ZEL2DERROR ZEL2DCreateDeviceContext(unsigned long ulDevID, ZEL2DCONTEXT *phContext,
                                    unsigned long ulFlags)
{
    if (ShouldFail(kCreateDeviceContext))
        return ZEL2D_ERROR_INJECTED;
    if (phContext == nullptr || ulFlags != 0)
        return ZEL2D_ERROR_INVALID_PARAMS;
    // Valid ids run from kFirstDevID up to, but not including, kFirstDevID plus the device count.
    // With the default single device only 0x2d00 is accepted, and with none every id is refused.
    if (ulDevID < kFirstDevID ||
        ulDevID >= kFirstDevID + static_cast<unsigned long>(GetSettings().iDevices))
        return ZEL2D_ERROR_DEVICE_NOT_PRESENT;
    // The parentheses value-initialise the struct, so sPresent starts all zero and its property
    // mask says that nothing has been set.
    Context *psContext = new (std::nothrow) Context();
    if (psContext == nullptr)
        return ZEL2D_ERROR_OUT_OF_MEMORY;
    psContext->uiMagic = kContextMagic;
    psContext->ulDevID = ulDevID;
    iLiveContexts++;
    psLatestContext = psContext;
    *phContext = psContext;
    return ZEL2D_OK;
}

ZEL2DERROR ZEL2DDestroyDeviceContext(ZEL2DCONTEXT hContext)
{
    if (ShouldFail(kDestroyDeviceContext))
        return ZEL2D_ERROR_INJECTED;
    Context *psContext = ToContext(hContext);
    if (psContext == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    psContext->uiMagic = 0;
    // On a mismatch compare_exchange_strong overwrites its expected argument with the current
    // value. A copy is passed so that psContext still names the context to delete. A newer latest
    // context is left in place.
    Context *psExpected = psContext;
    psLatestContext.compare_exchange_strong(psExpected, nullptr);
    delete psContext;
    iLiveContexts--;
    return ZEL2D_OK;
}

// On success the caller owns the record until ZEL2DMemFree. Blocks should be freed before their
// context is destroyed: destroying does not release them, and freeing demands the context that
// allocated them.
ZEL2DERROR ZEL2DMemAlloc(ZEL2DCONTEXT hContext, uint32_t ui32ByteSize, uint32_t ui32Alignment,
                         unsigned long ulFlags, ZEL2DMEMINFO **ppsMemInfo)
{
    if (ShouldFail(kMemAlloc))
        return ZEL2D_ERROR_INJECTED;
    Context *psContext = ToContext(hContext);
    if (psContext == nullptr || ppsMemInfo == nullptr || ui32ByteSize == 0)
        return ZEL2D_ERROR_INVALID_PARAMS;
    // A power of two has a single bit set, so 64 & 63 is 0 while 48 & 47 is 32 and is refused.
    // Zero needs its own test because it would pass the bit test.
    if (ui32Alignment == 0 || (ui32Alignment & (ui32Alignment - 1)) != 0)
        return ZEL2D_ERROR_INVALID_PARAMS;
    // The alignment is raised to at least 64 and the size rounded up to a multiple of it, as
    // aligned_alloc asks in C11. For 100 bytes at alignment 16 this gives alignment 64 and size
    // 128.
    size_t uiAlign = ui32Alignment < 64 ? 64 : ui32Alignment;
    size_t uiSize = (static_cast<size_t>(ui32ByteSize) + uiAlign - 1) / uiAlign * uiAlign;
    void *pvAlloc = aligned_alloc(uiAlign, uiSize);
    if (pvAlloc == nullptr)
        return ZEL2D_ERROR_OUT_OF_MEMORY;
    ZEL2DMEMINFO *psMemInfo = new (std::nothrow) ZEL2DMEMINFO();
    MemPrivate *psPrivate = new (std::nothrow) MemPrivate();
    // Both records are tried before either is checked. Deleting a null pointer does nothing, so
    // this one path cleans up whichever of them failed.
    if (psMemInfo == nullptr || psPrivate == nullptr) {
        delete psMemInfo;
        delete psPrivate;
        free(pvAlloc);
        return ZEL2D_ERROR_OUT_OF_MEMORY;
    }
    psPrivate->uiMagic = kMemMagic;
    psPrivate->psOwner = psContext;
    psPrivate->pvAlloc = pvAlloc;
    psMemInfo->pBase = pvAlloc;
    // Holds the requested size, not the rounded one. The live byte total grows by the same figure,
    // so ZEL2DMemFree can subtract this field.
    psMemInfo->ui32MemSize = ui32ByteSize;
    // Device addresses advance in steps of 0x1000: 100 bytes take 0x1000 and 0x1001 bytes take
    // 0x2000. The sum is done in 64 bits because a size near the 32-bit limit would wrap when
    // 0xfff is added.
    uint64_t ui64Step = (static_cast<uint64_t>(ui32ByteSize) + 0xfffu) & ~static_cast<uint64_t>(0xfffu);
    psMemInfo->ui32DevAddr = uiNextDevAddr.fetch_add(static_cast<uint32_t>(ui64Step));
    psMemInfo->ulFlags = ulFlags;
    psMemInfo->hPrivateData = psPrivate;
    psMemInfo->hPrivateMapData = nullptr;
    iLiveMem++;
    ui64LiveMemBytes += ui32ByteSize;
    *ppsMemInfo = psMemInfo;
    return ZEL2D_OK;
}

ZEL2DERROR ZEL2DMemFree(ZEL2DCONTEXT hContext, ZEL2DMEMINFO *psMemInfo)
{
    if (ShouldFail(kMemFree))
        return ZEL2D_ERROR_INJECTED;
    Context *psContext = ToContext(hContext);
    if (psContext == nullptr || psMemInfo == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    MemPrivate *psPrivate = static_cast<MemPrivate *>(psMemInfo->hPrivateData);
    // The block must belong to the context passed in. Another live context is refused and nothing
    // is released.
    if (psPrivate == nullptr || psPrivate->uiMagic != kMemMagic || psPrivate->psOwner != psContext)
        return ZEL2D_ERROR_INVALID_PARAMS;
    free(psPrivate->pvAlloc);
    psPrivate->uiMagic = 0;
    delete psPrivate;
    // The size has to be read before the record is deleted on the next line.
    ui64LiveMemBytes -= psMemInfo->ui32MemSize;
    delete psMemInfo;
    iLiveMem--;
    return ZEL2D_OK;
}

ZEL2DERROR ZEL2DSetPresentBltProperties(ZEL2DCONTEXT hContext, uint32_t ui32PropertyMask,
                                        long lDstStride, uint32_t ui32DstWidth,
                                        uint32_t ui32DstHeight, long lDstXPos, long lDstYPos,
                                        uint32_t ui32NumClipRects, const ZEL2DRECT *pClipRects,
                                        uint32_t ui32SwapInterval)
{
    if (ShouldFail(kSetPresentBltProperties))
        return ZEL2D_ERROR_INJECTED;
    Context *psContext = ToContext(hContext);
    if (psContext == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    // The rectangle array is required only when clipping is being set with a non-zero count. This
    // is tested before any setting is written, so a refused call leaves the context unchanged.
    if ((ui32PropertyMask & ZEL2D_PRESENT_BLT_PROP_CLIP) != 0 && ui32NumClipRects != 0 &&
        pClipRects == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    // Only groups named in the mask are stored; arguments of the others are ignored and the
    // earlier values stay.
    ZEL2DPRESENTBLTPROPS &sProps = psContext->sPresent;
    if (ui32PropertyMask & ZEL2D_PRESENT_BLT_PROP_SURFACE) {
        sProps.lDstStride = lDstStride;
        sProps.ui32DstWidth = ui32DstWidth;
        sProps.ui32DstHeight = ui32DstHeight;
    }
    if (ui32PropertyMask & ZEL2D_PRESENT_BLT_PROP_POSITION) {
        sProps.lDstXPos = lDstXPos;
        sProps.lDstYPos = lDstYPos;
    }
    // Only the number of rectangles is kept; their coordinates are not read.
    if (ui32PropertyMask & ZEL2D_PRESENT_BLT_PROP_CLIP)
        sProps.ui32NumClipRects = ui32NumClipRects;
    if (ui32PropertyMask & ZEL2D_PRESENT_BLT_PROP_INTERVAL)
        sProps.ui32SwapInterval = ui32SwapInterval;
    // Bits add up over calls: a call with 0x1 followed by one with 0x8 leaves 0x9.
    sProps.ui32PropertyMask |= ui32PropertyMask;
    return ZEL2D_OK;
}

ZEL2DERROR ZEL2DGetPresentBltProperties(ZEL2DCONTEXT hContext, ZEL2DPRESENTBLTPROPS *psProps)
{
    // The fallback applies to a null handle only. A non-null handle that ToContext rejects is an
    // error and is not replaced by the latest context.
    Context *psContext = hContext != nullptr ? ToContext(hContext) : psLatestContext.load();
    if (psContext == nullptr || psProps == nullptr)
        return ZEL2D_ERROR_INVALID_PARAMS;
    *psProps = psContext->sPresent;
    return ZEL2D_OK;
}

int ZEL2DGetLiveContextCount(void)
{
    return iLiveContexts.load();
}

int ZEL2DGetLiveMemCount(uint64_t *pui64Bytes)
{
    // Bytes and count are two separate loads, so while another thread allocates or frees they may
    // not describe the same moment.
    if (pui64Bytes != nullptr)
        *pui64Bytes = ui64LiveMemBytes.load();
    return iLiveMem.load();
}

}  // extern "C"
