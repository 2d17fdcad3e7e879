// Client mode: windows and pixmaps of this process's window-system
// connection become EGL drawables over the windows' mapped GPU buffers.
//
// Window properties can be written by any client, so every value read here
// is checked before it sizes, indexes or strides anything.

#include "qub.h"
#include "qub_ws.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// What a client display handle points to. Drawables keep no reference to it, and the create
// functions ignore the handle.
struct QUB_WSEGL_CLIENT_DISPLAY {
    QUB_DISPLAY sDisplay;
};

// A drawable is either unmapped, with psCurrentSurfaceInfo and ppsMappedBufferMemInfos both null,
// or mapped, with both set and one memory info for each buffer. It is in the psClientDrawables
// list from InsertDrawable until DeleteClientDrawable.
struct QUB_WSEGL_CLIENT_DRAWABLE {
    QUB_WINDOW sWindow;
    KOR_UINT32 ui32StrideInBytes;
    // The size of the buffer, not of the window as shown: width and height are already exchanged
    // for quarter turns.
    QUB_SIZE sSize;
    QUB_PIXELFORMAT ePixelFormat;
    QUB_ROTATION eRotation;
    // Set by SurfaceEventHandler and cleared only by UpdateWindowParameters, which runs only
    // during creation. A flagged drawable therefore stays unusable until it is deleted and a new
    // one is made.
    KOR_BOOL bParamsChanged;
    // True from creation until GetClientDrawableParameters has mapped the buffers.
    KOR_BOOL bRecreatingDrawable;
    // Non-null means mapped. The descriptors in its array are closed by then, so only the buffer
    // count is still of use.
    QUB_SURFACE_INFO *psCurrentSurfaceInfo;
    ZELSRV_CLIENT_MEM_INFO **ppsMappedBufferMemInfos;
    // The buffer now being rendered. NextClientBuffer keeps it below the buffer count.
    unsigned int uiCurrentBuffer;
    QUB_WSEGL_CLIENT_DRAWABLE *psNext;
};

// The WSEGL_NO_CAPS entry ends the list.
const WSEGLCaps asClientCaps[] = {
    {WSEGL_CAP_WINDOWS_USE_HW_SYNC, 1},
    {WSEGL_NO_CAPS, 0},
};

// Not const because the interface hands it out through a WSEGLConfig pointer. The zero entry ends
// the list.
WSEGLConfig asClientConfigs[] = {
    {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 1, 0, WSEGL_OPAQUE, 0, 0},
    {0, static_cast<WSEGLPixelFormat>(0), 0, 0, 0, 0, static_cast<WSEGLTransparentType>(0), 0, 0},
};

// Becomes true only after every step of ConnectToServices has succeeded, and closing a display
// does not reset it. Later initialisations then reuse the device data and the heap below.
KOR_BOOL bConnectedToServices = KOR_FALSE;
ZELSRV_CONNECTION *psServices = nullptr;
ZELSRV_DEV_DATA sDevData;
KOR_HANDLE hHeap = nullptr;

// These hold 0 until the first drawable is created. The event handler may be registered earlier,
// but the drawable list is empty then, so no drawable is flagged by mistake.
QUB_ATOM ATOM_POSITION;
QUB_ATOM ATOM_SIZE;
QUB_ATOM ATOM_PIXELFORMAT;
QUB_ATOM ATOM_CURRENT_BUFFER;
QUB_ATOM ATOM_ROTATION;
QUB_ATOM ATOM_STRIDE;
QUB_ATOM ATOM_COLORSPACE;

// Head of the list of live drawables, newest first. The event handler walks it to find the
// drawable of a window.
QUB_WSEGL_CLIENT_DRAWABLE *psClientDrawables = nullptr;

const unsigned int kMaxDevices = 16;
const unsigned int kMaxHeaps = 32;

void SurfaceEventHandler(QUB_EVENT sEvent)
{
    if (sEvent.eType != QUB_EVENT_PROPERTY_NOTIFY)
        return;
    QUB_ATOM sAtom = sEvent.sPropertyName;
    // Changes to other properties are ignored. That matters for current_buffer, which each swap
    // writes: flagging it would make the next parameter query fail after every frame.
    if (sAtom != ATOM_SIZE && sAtom != ATOM_PIXELFORMAT && sAtom != ATOM_ROTATION)
        return;
    for (QUB_WSEGL_CLIENT_DRAWABLE *ps = psClientDrawables; ps != nullptr; ps = ps->psNext) {
        if (ps->sWindow == sEvent.sWindow) {
            // The handler only leaves a mark. The buffers stay mapped, and the next
            // GetClientDrawableParameters reports the change.
            ps->bParamsChanged = KOR_TRUE;
            return;
        }
    }
}

void InternAtoms()
{
    ATOM_POSITION = QUBInternAtom("position");
    ATOM_SIZE = QUBInternAtom("size");
    ATOM_PIXELFORMAT = QUBInternAtom("pixelformat");
    ATOM_CURRENT_BUFFER = QUBInternAtom("current_buffer");
    ATOM_ROTATION = QUBInternAtom("rotation");
    ATOM_STRIDE = QUBInternAtom("bytestride");
    ATOM_COLORSPACE = QUBInternAtom("colorspace");
}

// Reads a property of exactly ui32Length bytes into pvOut.
bool ReadExact(QUB_WINDOW sWindow, QUB_ATOM sAtom, void *pvOut, unsigned long ulLength)
{
    unsigned long ulGot = 0;
    void *pvData = nullptr;
    if (!QUBGetProperty(sWindow, sAtom, &ulGot, &pvData))
        return false;
    // A shorter value would leave part of the caller's buffer unset and a longer one would not
    // fit, so a 3-byte size is refused just like a missing one.
    bool bOk = pvData != nullptr && ulGot == ulLength;
    if (bOk)
        memcpy(pvOut, pvData, ulLength);
    // The property data belongs to this function once the read succeeds, so it is released on a
    // length mismatch too.
    free(pvData);
    return bOk;
}

bool IsYUV(QUB_PIXELFORMAT ePixelFormat)
{
    return ePixelFormat == QUB_PIXEL_FORMAT_YUYV || ePixelFormat == QUB_PIXEL_FORMAT_NV12 ||
           ePixelFormat == QUB_PIXEL_FORMAT_YV12;
}

// Bytes of one row of a drawable; the planar formats' stride is that of the
// full-resolution plane.
uint64_t RowBytes(unsigned int uiWidth, QUB_PIXELFORMAT ePixelFormat)
{
    // A width of 640 gives 2560 bytes for the 32-bit formats, 640 for the planar ones and 1280 for
    // the rest, YUYV included. The product is formed in 64 bits because a width of 0x40000000
    // times 4 would wrap to 0 in 32.
    switch (ePixelFormat) {
    case QUB_PIXEL_FORMAT_ARGB_8888:
    case QUB_PIXEL_FORMAT_ABGR_8888:
    case QUB_PIXEL_FORMAT_XRGB_8888:
    case QUB_PIXEL_FORMAT_XBGR_8888:
        return static_cast<uint64_t>(uiWidth) * 4;
    case QUB_PIXEL_FORMAT_NV12:
    case QUB_PIXEL_FORMAT_YV12:
        return uiWidth;
    default:
        return static_cast<uint64_t>(uiWidth) * 2;
    }
}

// Reads all properties into locals and stores them only after every check has passed, so a failure
// leaves the drawable as it was.
KOR_BOOL UpdateWindowParameters(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    static const char kFunc[] = "UpdateWindowParameters";
    QUB_WINDOW sWindow = psDrawable->sWindow;
    KOR_UINT8 aui8Size[4];
    if (!ReadExact(sWindow, ATOM_SIZE, aui8Size, sizeof(aui8Size))) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get new size", kFunc);
        return KOR_FALSE;
    }
    QUB_SIZE sSize = QUBUnpackSize(aui8Size);

    KOR_UINT8 ui8Format = 0;
    // The raw byte is checked before it becomes an enumerator, since the format later indexes the
    // eleven-entry PixelFormatQUBToWSEGL.
    if (!ReadExact(sWindow, ATOM_PIXELFORMAT, &ui8Format, 1) || ui8Format < 1 || ui8Format > 10) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get new pixel format", kFunc);
        return KOR_FALSE;
    }
    QUB_PIXELFORMAT ePixelFormat = QUBUnpackPixelFormat(&ui8Format);

    KOR_UINT8 ui8Rotation = 0;
    // Rotation later indexes the four-entry RotationAngleQUBToWSEGL, hence the limit of 3.
    if (!ReadExact(sWindow, ATOM_ROTATION, &ui8Rotation, 1) || ui8Rotation > 3) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get new rotation", kFunc);
        return KOR_FALSE;
    }
    QUB_ROTATION eRotation = QUBUnpackRotation(&ui8Rotation);

    // A window of 800x480 turned by 90 degrees is drawn into a 480x800 buffer. The exchange must
    // come before the stride check, which would otherwise demand 3200 bytes per 32-bit row instead
    // of 1920.
    if (eRotation == QUB_ROTATE_90 || eRotation == QUB_ROTATE_270) {
        unsigned int uiSwap = sSize.uiWidth;
        sSize.uiWidth = sSize.uiHeight;
        sSize.uiHeight = uiSwap;
    }

    KOR_UINT8 aui8Stride[4];
    if (!ReadExact(sWindow, ATOM_STRIDE, aui8Stride, sizeof(aui8Stride))) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get new stride", kFunc);
        return KOR_FALSE;
    }
    // The stride is stored with its lowest byte first: 0, 10, 0, 0 gives 10 << 8 = 2560. The casts
    // keep a high top byte from being shifted into the sign bit of an int.
    KOR_UINT32 ui32Stride = aui8Stride[0] | static_cast<KOR_UINT32>(aui8Stride[1]) << 8 |
                            static_cast<KOR_UINT32>(aui8Stride[2]) << 16 |
                            static_cast<KOR_UINT32>(aui8Stride[3]) << 24;
    // A stride shorter than a row would make rows overlap and let the last one run past the stride
    // x height that BuffersHoldDrawable checks.
    if (ui32Stride < RowBytes(sSize.uiWidth, ePixelFormat)) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Stride %u shorter than a row of %u pixels", kFunc,
                    ui32Stride, sSize.uiWidth);
        return KOR_FALSE;
    }

    // The colorspace only has to be present with the right length; its value is not kept.
    if (IsYUV(ePixelFormat)) {
        KOR_UINT8 aui8Colorspace[4];
        if (!ReadExact(sWindow, ATOM_COLORSPACE, aui8Colorspace, sizeof(aui8Colorspace))) {
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to get new colorspace", kFunc);
            return KOR_FALSE;
        }
    }

    psDrawable->sSize = sSize;
    psDrawable->ePixelFormat = ePixelFormat;
    psDrawable->eRotation = eRotation;
    psDrawable->ui32StrideInBytes = ui32Stride;
    psDrawable->bParamsChanged = KOR_FALSE;
    return KOR_TRUE;
}

// For the path where MapBuffers gives up before its mapping loop, which otherwise closes the
// descriptors itself. Negative entries are not open descriptors and are skipped.
void CloseDescriptors(const QUB_SURFACE_INFO &sInfo)
{
    for (unsigned int i = 0; i < sInfo.uiNumBuffers; i++) {
        if (sInfo.phBufferHandles[i] >= 0)
            close(sInfo.phBufferHandles[i]);
    }
}

// Returns a drawable to the unmapped state and does nothing if it is already there. A failed unmap
// is remembered in the result, but the loop goes on so that the other buffers and the arrays are
// still released.
WSEGLError UnmapBuffers(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    static const char kFunc[] = "UnmapBuffers";
    if (psDrawable->psCurrentSurfaceInfo == nullptr)
        return WSEGL_SUCCESS;
    WSEGLError eError = WSEGL_SUCCESS;
    QUB_SURFACE_INFO *psInfo = psDrawable->psCurrentSurfaceInfo;
    for (unsigned int i = 0; i < psInfo->uiNumBuffers; i++) {
        ZELSRV_CLIENT_MEM_INFO *psMemInfo = psDrawable->ppsMappedBufferMemInfos[i];
        // MapBuffers leaves null for each buffer it could not map.
        if (psMemInfo == nullptr)
            continue;
        if (ZELSRVUnmapDeviceMemory(&sDevData, psMemInfo) != ZELSRV_OK) {
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unmap of buffer %u failed", kFunc, i);
            eError = WSEGL_BAD_DRAWABLE;
        }
    }
    // The handle array goes first, because its pointer is stored in the structure freed next.
    ZELSRVFreeUserModeMem(psInfo->phBufferHandles);
    ZELSRVFreeUserModeMem(psInfo);
    ZELSRVFreeUserModeMem(psDrawable->ppsMappedBufferMemInfos);
    // The null pointers mark the drawable as unmapped and keep a second call from freeing the same
    // memory again.
    psDrawable->psCurrentSurfaceInfo = nullptr;
    psDrawable->ppsMappedBufferMemInfos = nullptr;
    return eError;
}

// Maps every buffer and closes every descriptor. Anything short of all
// buffers mapped leaves the drawable unmapped.
WSEGLError MapBuffers(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable, QUB_SURFACE_INFO sInfo)
{
    static const char kFunc[] = "MapBuffers";
    // A count of zero would later mean a division by zero in NextClientBuffer and an index below
    // the array in GetClientSourceBuffer.
    if (sInfo.uiNumBuffers == 0) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Window has no buffers", kFunc);
        return WSEGL_BAD_DRAWABLE;
    }
    QUB_SURFACE_INFO *psInfo =
        static_cast<QUB_SURFACE_INFO *>(ZELSRVAllocUserModeMem(sizeof(QUB_SURFACE_INFO)));
    int *piHandles =
        static_cast<int *>(ZELSRVAllocUserModeMem(sizeof(int) * static_cast<size_t>(sInfo.uiNumBuffers)));
    // Zeroed memory makes each entry null until its buffer is mapped, which is what UnmapBuffers
    // tests for.
    ZELSRV_CLIENT_MEM_INFO **ppsMemInfos = static_cast<ZELSRV_CLIENT_MEM_INFO **>(
        ZELSRVCallocUserModeMem(sizeof(ZELSRV_CLIENT_MEM_INFO *) * static_cast<size_t>(sInfo.uiNumBuffers)));
    // The three results are checked together, so one path covers every combination of failed
    // allocations. The descriptors must be closed here as well, since the caller frees only their
    // array.
    if (psInfo == nullptr || piHandles == nullptr || ppsMemInfos == nullptr) {
        ZELSRVFreeUserModeMem(psInfo);
        ZELSRVFreeUserModeMem(piHandles);
        ZELSRVFreeUserModeMem(ppsMemInfos);
        CloseDescriptors(sInfo);
        return WSEGL_OUT_OF_MEMORY;
    }
    // The handles are copied because the caller frees its own array right after this call.
    memcpy(piHandles, sInfo.phBufferHandles, sizeof(int) * static_cast<size_t>(sInfo.uiNumBuffers));
    psInfo->uiNumBuffers = sInfo.uiNumBuffers;
    psInfo->phBufferHandles = piHandles;
    // The arrays are attached before the first mapping, so UnmapBuffers can undo a partly finished
    // loop.
    psDrawable->psCurrentSurfaceInfo = psInfo;
    psDrawable->ppsMappedBufferMemInfos = ppsMemInfos;

    WSEGLError eError = WSEGL_SUCCESS;
    for (unsigned int i = 0; i < sInfo.uiNumBuffers; i++) {
        // The loop does not stop at a failure: the remaining descriptors still have to be closed.
        // If buffer 1 of 3 fails, 0 and 2 are mapped and then released below.
        if (ZELSRVMapDeviceMemory2(&sDevData, piHandles[i], hHeap, &ppsMemInfos[i]) != ZELSRV_OK) {
            ppsMemInfos[i] = nullptr;
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Map of buffer %u failed", kFunc, i);
            eError = WSEGL_BAD_DRAWABLE;
        }
        // Closed whether or not the mapping worked. Unmapping goes by the memory info and needs no
        // descriptor.
        close(piHandles[i]);
    }
    if (eError != WSEGL_SUCCESS)
        UnmapBuffers(psDrawable);
    return eError;
}

// The mapped buffers must hold stride x height bytes each.
bool BuffersHoldDrawable(const QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    // Widened before multiplying so that a large stride and height cannot wrap. A stride of 2560
    // and 480 rows need 1228800 bytes in every buffer.
    uint64_t ui64Need = static_cast<uint64_t>(psDrawable->ui32StrideInBytes) * psDrawable->sSize.uiHeight;
    for (unsigned int i = 0; i < psDrawable->psCurrentSurfaceInfo->uiNumBuffers; i++) {
        const ZELSRV_CLIENT_MEM_INFO *psMemInfo = psDrawable->ppsMappedBufferMemInfos[i];
        if (psMemInfo == nullptr || psMemInfo->pvLinAddr == nullptr ||
            static_cast<uint64_t>(psMemInfo->uiAllocSize) < ui64Need)
            return false;
    }
    return true;
}

ZELSRV_CLIENT_MEM_INFO *GetClientRenderBuffer(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    return psDrawable->ppsMappedBufferMemInfos[psDrawable->uiCurrentBuffer];
}

// The source is the buffer before the current one, in ring order. With three buffers, current 0
// gives source 2 and current 1 gives source 0; with a single buffer, source and render are the
// same.
ZELSRV_CLIENT_MEM_INFO *GetClientSourceBuffer(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    unsigned int uiSource = psDrawable->uiCurrentBuffer == 0
                                ? psDrawable->psCurrentSurfaceInfo->uiNumBuffers - 1
                                : psDrawable->uiCurrentBuffer - 1;
    return psDrawable->ppsMappedBufferMemInfos[uiSource];
}

void NextClientBuffer(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable)
{
    // With three buffers the index runs 0, 1, 2, 0. The drawable must be mapped, since the count
    // comes from its surface info.
    psDrawable->uiCurrentBuffer =
        (psDrawable->uiCurrentBuffer + 1) % psDrawable->psCurrentSurfaceInfo->uiNumBuffers;
}

void FillParams(WSEGLDrawableParams *psParams, const QUB_WSEGL_CLIENT_DRAWABLE *psDrawable,
                ZELSRV_CLIENT_MEM_INFO *psMemInfo)
{
    uint32_t ui32Format = QUBWSEGLFormatOf(psDrawable->ePixelFormat);
    psParams->ui32Width = psDrawable->sSize.uiWidth;
    psParams->ui32Height = psDrawable->sSize.uiHeight;
    psParams->ePixelFormat = static_cast<WSEGLPixelFormat>(ui32Format);
    // The drawable keeps its stride in bytes, while the interface takes pixels.
    psParams->ui32Stride = QUBWSEGLPixelStride(psDrawable->ui32StrideInBytes, ui32Format);
    psParams->pvLinearAddress = psMemInfo->pvLinAddr;
    psParams->ui32HWAddress = psMemInfo->sDevVAddr.uiAddr;
    // Only lent to the caller: the memory info is valid until UnmapBuffers runs for this drawable.
    psParams->hMemInfo = psMemInfo;
}

// Steps 2 to 4 of both creations; the configuration check comes between.
WSEGLError NewClientDrawable(QUB_WINDOW sWindow, QUB_WSEGL_CLIENT_DRAWABLE **ppsDrawable)
{
    // The atoms must exist before UpdateWindowParameters reads properties by them.
    InternAtoms();
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_CLIENT_DRAWABLE *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WSEGL_CLIENT_DRAWABLE)));
    if (psDrawable == nullptr)
        return WSEGL_OUT_OF_MEMORY;
    // Clearing puts the drawable into the unmapped state. It is not in the list yet, so until
    // InsertDrawable the creator owns it and can simply free it.
    memset(psDrawable, 0, sizeof(*psDrawable));
    psDrawable->sWindow = sWindow;
    psDrawable->bParamsChanged = KOR_TRUE;
    psDrawable->bRecreatingDrawable = KOR_TRUE;
    if (!UpdateWindowParameters(psDrawable)) {
        ZELSRVFreeUserModeMem(psDrawable);
        return WSEGL_BAD_NATIVE_WINDOW;
    }
    *ppsDrawable = psDrawable;
    return WSEGL_SUCCESS;
}

// The last step of a creation, taken when nothing can fail any more. It makes the drawable visible
// to the event handler and reports the rotation, which UpdateWindowParameters has limited to 0 to
// 3.
void InsertDrawable(QUB_WSEGL_CLIENT_DRAWABLE *psDrawable, WSEGLDrawableHandle *phDrawable,
                    WSEGLRotationAngle *peRotationAngle)
{
    psDrawable->psCurrentSurfaceInfo = nullptr;
    psDrawable->ppsMappedBufferMemInfos = nullptr;
    psDrawable->uiCurrentBuffer = 0;
    psDrawable->psNext = psClientDrawables;
    psClientDrawables = psDrawable;
    *phDrawable = psDrawable;
    *peRotationAngle = RotationAngleQUBToWSEGL[psDrawable->eRotation];
}

QUB_WINDOW WindowOf(void *pvNative)
{
    // Native handles carry the window number in a pointer-sized value. The step through uintptr_t
    // makes the narrowing explicit, and null becomes window 0, which both creations refuse.
    return static_cast<QUB_WINDOW>(reinterpret_cast<uintptr_t>(pvNative));
}

// Connects, finds the 3D device, creates a memory context on it and picks the heap for buffer
// mappings. Each step uses the result of the one before, and the connected flag is set last, so a
// failed attempt is repeated in full by the next initialisation.
WSEGLError ConnectToServices()
{
    static const char kFunc[] = "InitialiseClientDisplay";
    if (ZELSRVConnect(&psServices, ZELSRV_CONNECT_CLIENT) != ZELSRV_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to connect to services", kFunc);
        return WSEGL_CANNOT_INITIALISE;
    }
    KOR_UINT32 ui32Devices = 0;
    ZELSRV_DEVICE_IDENTIFIER asDevices[kMaxDevices];
    if (ZELSRVEnumerateDevices(psServices, &ui32Devices, asDevices) != ZELSRV_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to enumerate devices", kFunc);
        return WSEGL_CANNOT_INITIALISE;
    }
    // Keeps the loop below inside the array whatever count was reported.
    if (ui32Devices > kMaxDevices)
        ui32Devices = kMaxDevices;
    for (KOR_UINT32 i = 0; i < ui32Devices; i++) {
        if (asDevices[i].eDeviceClass != ZELSRV_DEVICE_CLASS_3D)
            continue;
        if (ZELSRVAcquireDeviceData(psServices, asDevices[i].ui32DeviceIndex, &sDevData,
                                    static_cast<ZELSRV_DEVICE_TYPE>(0)) != ZELSRV_OK) {
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to acquire device data", kFunc);
            return WSEGL_CANNOT_INITIALISE;
        }
    }
    KOR_HANDLE hMemContext = nullptr;
    KOR_UINT32 ui32Heaps = 0;
    ZELSRV_HEAP_INFO asHeaps[kMaxHeaps];
    if (ZELSRVCreateDeviceMemContext(&sDevData, &hMemContext, &ui32Heaps, asHeaps) != ZELSRV_OK) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Unable to create device memory context", kFunc);
        return WSEGL_CANNOT_INITIALISE;
    }
    if (ui32Heaps > kMaxHeaps)
        ui32Heaps = kMaxHeaps;
    KOR_HANDLE hFound = nullptr;
    for (KOR_UINT32 i = 0; i < ui32Heaps; i++) {
        // Only the index part of the heap ID counts, and index 0 is wanted. If several heaps
        // match, the last one is used.
        if ((asHeaps[i].ui32HeapID & ZELSRV_HEAP_INDEX_MASK) == 0)
            hFound = asHeaps[i].hDevMemHeap;
    }
    if (hFound == nullptr) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: No general heap found", kFunc);
        return WSEGL_CANNOT_INITIALISE;
    }
    hHeap = hFound;
    bConnectedToServices = KOR_TRUE;
    return WSEGL_SUCCESS;
}

}  // namespace

WSEGLError InitialiseClientDisplay(NativeDisplayType nativeDisplay, WSEGLDisplayHandle *phDisplay,
                                   const WSEGLCaps **psCapabilities, WSEGLConfig **psConfigs)
{
    WSEGL_ASSERT(!bInCompositor);
    // WSEGL_InitialiseDisplay sends every value except the compositor marker here, so unknown
    // displays are turned away at this point.
    if (nativeDisplay != 0)
        return WSEGL_BAD_NATIVE_DISPLAY;
    QUB_WSEGL_CLIENT_DISPLAY *psDisplay = static_cast<QUB_WSEGL_CLIENT_DISPLAY *>(
        ZELSRVAllocUserModeMem(sizeof(QUB_WSEGL_CLIENT_DISPLAY)));
    if (psDisplay == nullptr)
        return WSEGL_OUT_OF_MEMORY;
    psDisplay->sDisplay = static_cast<QUB_DISPLAY>(nativeDisplay);
    // The connection is made once and shared by later displays. On failure the new display is
    // freed and the output pointers stay untouched.
    if (!bConnectedToServices) {
        WSEGLError eError = ConnectToServices();
        if (eError != WSEGL_SUCCESS) {
            ZELSRVFreeUserModeMem(psDisplay);
            return eError;
        }
    }
    *phDisplay = psDisplay;
    *psCapabilities = asClientCaps;
    *psConfigs = asClientConfigs;
    // Registered after all steps that can fail, so an unsuccessful initialisation leaves no
    // handler behind.
    QUBRegisterEventHandler(SurfaceEventHandler);
    return WSEGL_SUCCESS;
}

WSEGLError CloseClientDisplay(WSEGLDisplayHandle hDisplay)
{
    WSEGL_ASSERT(!bInCompositor);
    // A missing handler is only worth a warning; the display is still freed and the close
    // succeeds.
    if (!QUBUnregisterEventHandler(SurfaceEventHandler))
        WSEGL_DEBUG(WSEGL_DBG_WARNING, "%s: Event handler missing", "CloseClientDisplay");
    ZELSRVFreeUserModeMem(hDisplay);
    return WSEGL_SUCCESS;
}

WSEGLError CreateClientWindowDrawable(WSEGLDisplayHandle /*hDisplay*/, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativeWindowType hNativeWindow,
                                      WSEGLRotationAngle *peRotationAngle)
{
    WSEGL_ASSERT(!bInCompositor);
    QUB_WINDOW sWindow = WindowOf(hNativeWindow);
    // Checked before any property is read, with a hint on stderr about the likely cause.
    if (sWindow == 0) {
        fprintf(stderr, "Failed to create egl window surface with a 0 qub window handle.\n"
                        "This is probably caused by running a VOQ application with qub_wsegl "
                        "module in use.\n");
        return WSEGL_BAD_NATIVE_WINDOW;
    }
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = nullptr;
    WSEGLError eError = NewClientDrawable(sWindow, &psDrawable);
    if (eError != WSEGL_SUCCESS)
        return eError;
    // The match needs the window's pixel format, so it can only follow NewClientDrawable. The
    // drawable has no mappings and is not in the list at this point, so freeing it undoes
    // everything.
    if (psConfig == nullptr || !ConfigMatchesPixelFormat(psConfig, psDrawable->ePixelFormat)) {
        ZELSRVFreeUserModeMem(psDrawable);
        return WSEGL_BAD_MATCH;
    }
    InsertDrawable(psDrawable, phDrawable, peRotationAngle);
    return WSEGL_SUCCESS;
}

WSEGLError CreateClientPixmapDrawable(WSEGLDisplayHandle /*hDisplay*/, WSEGLConfig *psConfig,
                                      WSEGLDrawableHandle *phDrawable,
                                      NativePixmapType hNativePixmap,
                                      WSEGLRotationAngle *peRotationAngle)
{
    WSEGL_ASSERT(!bInCompositor);
    // Pixmaps take no configuration and use whatever format their properties state.
    if (psConfig != nullptr)
        return WSEGL_BAD_MATCH;
    // A pixmap is named by the same kind of number as a window and goes through the same property
    // checks from here on.
    QUB_WINDOW sPixmap = WindowOf(hNativePixmap);
    if (sPixmap == 0) {
        fprintf(stderr, "Failed to create egl pixmap surface with a 0 qub pixmap handle.\n"
                        "This is probably caused by running a VOQ application with qub_wsegl "
                        "module in use.\n");
        return WSEGL_BAD_NATIVE_WINDOW;
    }
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = nullptr;
    WSEGLError eError = NewClientDrawable(sPixmap, &psDrawable);
    if (eError != WSEGL_SUCCESS)
        return eError;
    InsertDrawable(psDrawable, phDrawable, peRotationAngle);
    return WSEGL_SUCCESS;
}

WSEGLError DeleteClientDrawable(WSEGLDrawableHandle hDrawable)
{
    WSEGL_ASSERT(!bInCompositor);
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_CLIENT_DRAWABLE *>(hDrawable);
    if (psDrawable == nullptr)
        return WSEGL_SUCCESS;
    // The walk holds the address of the link, not of the drawable, so removing the first entry
    // needs no special case.
    QUB_WSEGL_CLIENT_DRAWABLE **ppsLink = &psClientDrawables;
    while (*ppsLink != nullptr && *ppsLink != psDrawable)
        ppsLink = &(*ppsLink)->psNext;
    // Unlinking comes before the free below, so the event handler cannot reach released memory
    // through the list.
    if (*ppsLink == psDrawable)
        *ppsLink = psDrawable->psNext;
    else
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Couldn't find drawable", "DeleteClientDrawable");
    (void)UnmapBuffers(psDrawable);
    ZELSRVFreeUserModeMem(psDrawable);
    return WSEGL_SUCCESS;
}

WSEGLError SwapClientDrawable(WSEGLDrawableHandle hDrawable)
{
    WSEGL_ASSERT(!bInCompositor);
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_CLIENT_DRAWABLE *>(hDrawable);
    // Nothing was rendered into a drawable whose buffers are not mapped.
    if (psDrawable->psCurrentSurfaceInfo == nullptr)
        return WSEGL_BAD_DRAWABLE;
    // The index of the buffer just rendered is published before the ring advances. With three
    // buffers and current 0, the property gets 0 and rendering moves on to 1.
    KOR_UINT8 ui8Buffer = static_cast<KOR_UINT8>(psDrawable->uiCurrentBuffer);
    (void)QUBSetRestrictedProperty(psDrawable->sWindow, ATOM_CURRENT_BUFFER, 1, &ui8Buffer);
    NextClientBuffer(psDrawable);
    // Asked for only after current_buffer is written, so the property already names the finished
    // frame.
    QUBBlitWindow(psDrawable->sWindow);
    QUBFrameComplete(psDrawable->sWindow);
    return WSEGL_SUCCESS;
}

WSEGLError GetClientDrawableParameters(WSEGLDrawableHandle hDrawable,
                                       WSEGLDrawableParams *psSourceParams,
                                       WSEGLDrawableParams *psRenderParams)
{
    static const char kFunc[] = "GetClientDrawableParameters";
    WSEGL_ASSERT(!bInCompositor);
    QUB_WSEGL_CLIENT_DRAWABLE *psDrawable = static_cast<QUB_WSEGL_CLIENT_DRAWABLE *>(hDrawable);
    // Checked before anything else, so stale sizes are never handed out. The error tells the
    // caller to make a new drawable.
    if (psDrawable->bParamsChanged) {
        psDrawable->bRecreatingDrawable = KOR_TRUE;
        return WSEGL_BAD_DRAWABLE;
    }
    // The first query after creation comes through here; later ones reuse the mappings until the
    // drawable is replaced.
    if (psDrawable->bRecreatingDrawable || psDrawable->psCurrentSurfaceInfo == nullptr) {
        // A drawable left mapped by an earlier query maps afresh.
        (void)UnmapBuffers(psDrawable);
        QUB_SURFACE_INFO sInfo;
        memset(&sInfo, 0, sizeof(sInfo));
        if (!QUBGetSurfaceInfo(psDrawable->sWindow, &sInfo)) {
            WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: unable to retrieve surface info for window %u", kFunc,
                        psDrawable->sWindow);
            return WSEGL_BAD_DRAWABLE;
        }
        WSEGLError eError = MapBuffers(psDrawable, sInfo);
        // MapBuffers has dealt with the descriptors but not with the array that held them, so the
        // array is freed on success and failure alike.
        ZELSRVFreeUserModeMem(sInfo.phBufferHandles);
        if (eError != WSEGL_SUCCESS)
            return eError;
        // A fresh mapping restarts the ring, since an old index could exceed the new buffer count.
        psDrawable->uiCurrentBuffer = 0;
        psDrawable->bRecreatingDrawable = KOR_FALSE;
    }
    // Repeated on every query, not just after mapping, so no address is handed out for a buffer
    // smaller than stride x height.
    if (!BuffersHoldDrawable(psDrawable)) {
        WSEGL_DEBUG(WSEGL_DBG_ERROR, "%s: Buffers of window %u are smaller than %u rows of %u bytes",
                    kFunc, psDrawable->sWindow, psDrawable->sSize.uiHeight,
                    psDrawable->ui32StrideInBytes);
        return WSEGL_BAD_DRAWABLE;
    }
    // Right after mapping three buffers, render is 0 and source is 2. After one swap, render is 1
    // and source is 0, the frame just shown.
    FillParams(psRenderParams, psDrawable, GetClientRenderBuffer(psDrawable));
    FillParams(psSourceParams, psDrawable, GetClientSourceBuffer(psDrawable));
    psRenderParams->ulFlags = 0;
    return WSEGL_SUCCESS;
}
