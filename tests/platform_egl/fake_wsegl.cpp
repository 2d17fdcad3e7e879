// The test module. FAKE_WSEGL_VERSION in the environment changes the
// version its table reports.
#include "fake_wsegl.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

using Buffers = std::vector<std::vector<uint8_t>>;

// A native window in its latest shape. Drawables copy from it when they are made and are not
// updated afterwards.
struct Window {
  uint32_t ui32Width = 0, ui32Height = 0, ui32StrideBytes = 0;
  WSEGLPixelFormat eFormat = WSEGL_PIXELFORMAT_ARGB8888;
  // Raised by each resize; a drawable holding another number is stale.
  uint32_t ui32Generation = 0;
  std::shared_ptr<Buffers> psBuffers;
  int iLastSwapped = -1;
};

// What a drawable handle points to: allocated by the two create functions and freed by
// DeleteDrawable.
struct Drawable {
  bool bPixmap = false;
  uintptr_t uiWindow = 0;
  uint32_t ui32Generation = 0;
  Window sShape;  // size and format when made
  // Shared with the window, so the memory a stale drawable renders into stays valid after a resize
  // has given the window new buffers.
  std::shared_ptr<Buffers> psBuffers;
  // Index of the buffer being rendered into; each swap moves it on.
  uint32_t ui32Current = 0;
  // Borrowed from the caller, who must keep the pixmap alive as long as the drawable is queried.
  const FakePixmap *psPixmap = nullptr;
};

// Everything the module remembers, apart from its tables. An injected create or parameter failure
// is an error with a count of calls still to fail, and a count of zero switches it off.
struct State {
  std::map<uintptr_t, Window> sWindows;
  FakeStats sStats{};
  WSEGLError eFailInitialise = WSEGL_SUCCESS;
  WSEGLError eFailCreate = WSEGL_SUCCESS;
  int iFailCreate = 0;
  WSEGLError eFailParams = WSEGL_SUCCESS;
  int iFailParams = 0;
  bool bCompositor = false;
};

// Built at first use, so it is ready however early a caller comes. The table's functions and the
// Fake controls share this one object without locking.
State &S() {
  static State s;
  return s;
}

// Only the addresses matter: they serve as two distinct, non-null display handles.
int g_iClientDisplay, g_iCompositorDisplay;

const WSEGLCaps kCaps[] = {{WSEGL_CAP_WINDOWS_USE_HW_SYNC, 1}, {WSEGL_NO_CAPS, 0}};
WSEGLConfig g_asClientConfigs[] = {
    {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 1, 0, WSEGL_OPAQUE, 0, 0},
    {1, WSEGL_PIXELFORMAT_RGB565, 0, 0, 2, 0, WSEGL_OPAQUE, 0, 0},
    {1, WSEGL_PIXELFORMAT_NV12, 0, 0, 9, 0, WSEGL_OPAQUE, 0, 0},
    {0, WSEGL_PIXELFORMAT_RGB565, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0},
};
WSEGLConfig g_asCompositorConfigs[] = {
    {1, WSEGL_PIXELFORMAT_ARGB8888, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0},
    {0, WSEGL_PIXELFORMAT_RGB565, 0, 0, 0, 0, WSEGL_OPAQUE, 0, 0},
};

// Formats not named here count as 4 bytes. Fill uses this to turn a stride in bytes into pixels.
uint32_t Bpp(WSEGLPixelFormat e) {
  switch (e) {
    case WSEGL_PIXELFORMAT_RGB565:
    case WSEGL_PIXELFORMAT_ARGB4444:
    case WSEGL_PIXELFORMAT_ARGB1555:
      return 2;
    default:
      return 4;
  }
}

// Each buffer is filled with a known byte so that tests can tell written memory from untouched
// memory.
std::shared_ptr<Buffers> MakeBuffers(uint32_t ui32Count, size_t uiBytes) {
  auto ps = std::make_shared<Buffers>(ui32Count);
  for (auto &s : *ps) s.assign(uiBytes, FAKE_FILL);
  return ps;
}

WSEGLError IsDisplayValid(NativeDisplayType h) {
  return (h == 0 || h == 0xffff) ? WSEGL_SUCCESS : WSEGL_BAD_NATIVE_DISPLAY;
}

WSEGLError InitialiseDisplay(NativeDisplayType h, WSEGLDisplayHandle *ph, const WSEGLCaps **ppsCaps,
                             WSEGLConfig **ppsConfigs) {
  ++S().sStats.iInitialise;
  // The injected error is cleared before it is returned, so it fails one call and the next one
  // proceeds.
  if (S().eFailInitialise != WSEGL_SUCCESS) {
    const WSEGLError e = S().eFailInitialise;
    S().eFailInitialise = WSEGL_SUCCESS;
    return e;
  }
  if (h != 0 && h != 0xffff) return WSEGL_BAD_NATIVE_DISPLAY;
  // There is one flag for the whole module, so the display initialised last decides whether window
  // 0 is accepted and which configurations are given out.
  S().bCompositor = h == 0xffff;
  *ph = S().bCompositor ? &g_iCompositorDisplay : &g_iClientDisplay;
  *ppsCaps = kCaps;
  *ppsConfigs = S().bCompositor ? g_asCompositorConfigs : g_asClientConfigs;
  return WSEGL_SUCCESS;
}

WSEGLError CloseDisplay(WSEGLDisplayHandle) {
  ++S().sStats.iClose;
  return WSEGL_SUCCESS;
}

WSEGLError CreateWindowDrawable(WSEGLDisplayHandle, WSEGLConfig *psConfig, WSEGLDrawableHandle *ph,
                                NativeWindowType hWindow, WSEGLRotationAngle *peRotation) {
  // Counted before any check, so tests see attempts, not successes; iLiveWindows below counts the
  // successes.
  ++S().sStats.iCreateWindow;
  if (S().iFailCreate > 0) {
    --S().iFailCreate;
    return S().eFailCreate;
  }
  const uintptr_t uiId = reinterpret_cast<uintptr_t>(hWindow);
  // Id 0 is refused for a client even if such a window was added.
  if (uiId == 0 && !S().bCompositor) return WSEGL_BAD_NATIVE_WINDOW;
  auto it = S().sWindows.find(uiId);
  if (it == S().sWindows.end()) return WSEGL_BAD_NATIVE_WINDOW;
  // The configuration's format must equal the window's; there is no conversion.
  if (!psConfig || psConfig->ePixelFormat != it->second.eFormat) return WSEGL_BAD_MATCH;
  auto *ps = new Drawable;
  ps->uiWindow = uiId;
  // Generation, shape and buffers are taken together, so the drawable describes one consistent
  // state of the window.
  ps->ui32Generation = it->second.ui32Generation;
  ps->sShape = it->second;
  ps->psBuffers = it->second.psBuffers;
  *ph = ps;
  *peRotation = WSEGL_ROTATE_0;
  ++S().sStats.iLiveWindows;
  return WSEGL_SUCCESS;
}

WSEGLError CreatePixmapDrawable(WSEGLDisplayHandle, WSEGLConfig *psConfig, WSEGLDrawableHandle *ph,
                                NativePixmapType hPixmap, WSEGLRotationAngle *peRotation) {
  ++S().sStats.iCreatePixmap;
  // A pixmap carries its own format, so it must come without a configuration.
  if (psConfig) return WSEGL_BAD_MATCH;
  if (!hPixmap) return WSEGL_BAD_NATIVE_PIXMAP;
  auto *ps = new Drawable;
  ps->bPixmap = true;
  ps->psPixmap = static_cast<const FakePixmap *>(hPixmap);
  *ph = ps;
  *peRotation = WSEGL_ROTATE_0;
  ++S().sStats.iLivePixmaps;
  return WSEGL_SUCCESS;
}

WSEGLError DeleteDrawable(WSEGLDrawableHandle h) {
  auto *ps = static_cast<Drawable *>(h);
  ++S().sStats.iDelete;
  // The kind is read before the delete, because it chooses which live counter goes down.
  --(ps->bPixmap ? S().sStats.iLivePixmaps : S().sStats.iLiveWindows);
  delete ps;
  return WSEGL_SUCCESS;
}

WSEGLError SwapDrawable(WSEGLDrawableHandle h, uint32_t) {
  auto *ps = static_cast<Drawable *>(h);
  ++S().sStats.iSwap;
  if (ps->bPixmap) return WSEGL_BAD_DRAWABLE;
  auto it = S().sWindows.find(ps->uiWindow);
  // A stale drawable's index refers to buffers the window no longer has, so it is not recorded.
  // The swap itself still succeeds and moves the drawable on.
  if (it != S().sWindows.end() && it->second.ui32Generation == ps->ui32Generation)
    it->second.iLastSwapped = static_cast<int>(ps->ui32Current);
  // With two buffers the index runs 0, 1, 0.
  ps->ui32Current = (ps->ui32Current + 1) % static_cast<uint32_t>(ps->psBuffers->size());
  return WSEGL_SUCCESS;
}

WSEGLError Succeed(WSEGLDrawableHandle, uint32_t) { return WSEGL_SUCCESS; }
WSEGLError BadPixmap(WSEGLDrawableHandle, NativePixmapType) { return WSEGL_BAD_NATIVE_PIXMAP; }
WSEGLError BadPBuffer(void *, uint32_t, uint32_t, uint32_t, WSEGLPixelFormat, NativePixmapType) {
  return WSEGL_BAD_NATIVE_PIXMAP;
}
WSEGLError Nothing(WSEGLDrawableHandle) { return WSEGL_SUCCESS; }
WSEGLError StartFrame(void) { return WSEGL_SUCCESS; }

void Fill(WSEGLDrawableParams *p, uint32_t w, uint32_t h, uint32_t ui32StrideBytes, WSEGLPixelFormat e, void *pv) {
  p->ui32Width = w;
  p->ui32Height = h;
  // The stride is reported in pixels: 192 bytes of ARGB8888 become 48, and so do 96 bytes of
  // RGB565.
  p->ui32Stride = ui32StrideBytes / Bpp(e);
  p->ePixelFormat = e;
  p->pvLinearAddress = pv;
}

WSEGLError GetDrawableParameters(WSEGLDrawableHandle h, WSEGLDrawableParams *psSource,
                                 WSEGLDrawableParams *psRender, uint32_t) {
  auto *ps = static_cast<Drawable *>(h);
  ++S().sStats.iParams;
  *psSource = WSEGLDrawableParams{};
  *psRender = WSEGLDrawableParams{};
  // Checked after both results were zeroed, so an injected failure leaves no old values with the
  // caller. Each failing query uses up one count, whichever drawable asks.
  if (S().iFailParams > 0) {
    --S().iFailParams;
    return S().eFailParams;
  }
  // A pixmap has a single piece of memory, so source and render parameters are the same.
  if (ps->bPixmap) {
    const FakePixmap *p = ps->psPixmap;
    Fill(psSource, p->ui32Width, p->ui32Height, p->ui32StrideBytes, p->ePixelFormat, p->pui8Pixels);
    *psRender = *psSource;
    return WSEGL_SUCCESS;
  }
  auto it = S().sWindows.find(ps->uiWindow);
  // This is how a resize or a removed window becomes known to the caller, who has to make a new
  // drawable.
  if (it == S().sWindows.end() || it->second.ui32Generation != ps->ui32Generation) return WSEGL_BAD_DRAWABLE;
  const Window &w = ps->sShape;
  const uint32_t n = static_cast<uint32_t>(ps->psBuffers->size());
  // Rendering goes to the current buffer, and the source is the one before it. Adding n first
  // keeps the unsigned sum from wrapping: with n = 2 and current 0, (0 + 2 - 1) % 2 gives 1.
  Fill(psRender, w.ui32Width, w.ui32Height, w.ui32StrideBytes, w.eFormat, (*ps->psBuffers)[ps->ui32Current].data());
  Fill(psSource, w.ui32Width, w.ui32Height, w.ui32StrideBytes, w.eFormat,
       (*ps->psBuffers)[(ps->ui32Current + n - 1) % n].data());
  return WSEGL_SUCCESS;
}

// The entries are positional and must keep the order of WSEGL_FunctionTable.
const WSEGL_FunctionTable kTable = {
    WSEGL_VERSION,  IsDisplayValid, InitialiseDisplay,     CloseDisplay, CreateWindowDrawable,
    CreatePixmapDrawable, DeleteDrawable, SwapDrawable, Succeed, Succeed, BadPixmap, BadPBuffer,
    GetDrawableParameters, Nothing, Nothing, StartFrame};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const WSEGL_FunctionTable *WSEGL_GetFunctionTablePointer(void) {
  // A writable copy, so that the version can be replaced while kTable stays constant. It is static
  // because the caller keeps a pointer to it.
  static WSEGL_FunctionTable sTable = kTable;
  if (const char *psz = getenv("FAKE_WSEGL_VERSION")) sTable.ui32WSEGLVersion = static_cast<uint32_t>(atoi(psz));
  return &sTable;
}

void FakeReset(void) {
  S().sWindows.clear();
  // Live counts survive the reset because drawables do too: their later deletion counts down, and
  // from zero the counters would go negative.
  const int iLiveWindows = S().sStats.iLiveWindows, iLivePixmaps = S().sStats.iLivePixmaps;
  S().sStats = FakeStats{};
  S().sStats.iLiveWindows = iLiveWindows;
  S().sStats.iLivePixmaps = iLivePixmaps;
  S().eFailInitialise = WSEGL_SUCCESS;
  // A zero count is enough to disarm the failure; the stored error is then not looked at.
  S().iFailCreate = 0;
  S().iFailParams = 0;
}

void FakeAddWindow(uintptr_t uiId, uint32_t ui32Width, uint32_t ui32Height, WSEGLPixelFormat eFormat,
                   uint32_t ui32StrideBytes, uint32_t ui32Buffers) {
  // Creates the entry if the id is new, with generation 0 and nothing swapped yet.
  Window &w = S().sWindows[uiId];
  w.ui32Width = ui32Width;
  w.ui32Height = ui32Height;
  w.eFormat = eFormat;
  w.ui32StrideBytes = ui32StrideBytes;
  w.psBuffers = MakeBuffers(ui32Buffers, static_cast<size_t>(ui32StrideBytes) * ui32Height);
}

// The window must have been added before, since its number of buffers is taken over from the old
// set.
void FakeResizeWindow(uintptr_t uiId, uint32_t ui32Width, uint32_t ui32Height, uint32_t ui32StrideBytes) {
  Window &w = S().sWindows[uiId];
  w.ui32Width = ui32Width;
  w.ui32Height = ui32Height;
  w.ui32StrideBytes = ui32StrideBytes;
  w.psBuffers = MakeBuffers(static_cast<uint32_t>(w.psBuffers->size()), static_cast<size_t>(ui32StrideBytes) * ui32Height);
  // This makes all earlier drawables of the window stale; they keep their old buffers until they
  // are deleted.
  ++w.ui32Generation;
  w.iLastSwapped = -1;
}

// The pointer leads into the window's current set, so fetch it again after a resize or reset.
uint8_t *FakeWindowBuffer(uintptr_t uiId, uint32_t ui32Index) {
  auto it = S().sWindows.find(uiId);
  if (it == S().sWindows.end() || ui32Index >= it->second.psBuffers->size()) return nullptr;
  return (*it->second.psBuffers)[ui32Index].data();
}

int FakeWindowLastSwapped(uintptr_t uiId) {
  auto it = S().sWindows.find(uiId);
  return it == S().sWindows.end() ? -1 : it->second.iLastSwapped;
}

void FakeFailInitialise(WSEGLError eError) { S().eFailInitialise = eError; }

// The next iCount creations fail with eError, after which they work again; a new call replaces
// what was left of the old count.
void FakeFailCreateWindow(WSEGLError eError, int iCount) {
  S().eFailCreate = eError;
  S().iFailCreate = iCount;
}

// The count is spent per query, not per swap, so 2 also covers the query that follows a
// re-creation.
void FakeFailParams(WSEGLError eError, int iCount) {
  S().eFailParams = eError;
  S().iFailParams = iCount;
}

FakeStats FakeGetStats(void) { return S().sStats; }

}  // extern "C"
