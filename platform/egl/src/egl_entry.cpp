// EGL entry points: displays over the window-system module, window surfaces
// backed by Mesa pbuffers, contexts and the buffer swap.
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "egl_config.h"
#include "egl_image.h"
#include "egl_internal.h"

namespace pegl {

// One mutex guards the display list and the objects below it. It is not recursive, so helpers
// called from an entry point must not take it again; they rely on the caller holding it.
std::mutex &Lock() {
  static std::mutex sMutex;
  return sMutex;
}

// Each thread has its own error and its own current context, draw and read surface, so reading
// this state needs no lock. The objects it points to are shared and do need it.
ThreadState &Thread() {
  static thread_local ThreadState sState;
  return sState;
}

namespace {

// Incremented before use under the lock, so the first group is 1. A context made with a share
// context copies that one's number instead.
uint64_t g_ui64NextShareGroup = 0;

// Entries are added by eglGetDisplay and stay for the life of the process, so a display handle
// remains findable after eglTerminate. Holding them by unique_ptr keeps their addresses fixed when
// the vector grows.
std::vector<std::unique_ptr<Display>> &Displays() {
  static std::vector<std::unique_ptr<Display>> s;
  return s;
}

// The handle is compared as a pointer value and not dereferenced, so a stale or made-up handle
// gives nullptr. No error is set here; the caller picks it.
Display *FindDisplay(EGLDisplay hDisplay) {
  for (auto &ps : Displays())
    if (ps.get() == hDisplay) return ps.get();
  return nullptr;
}

}  // namespace

// Gate for calls that need a working display. eglInitialize and eglTerminate use FindDisplay
// instead, because they must also accept a display that is not initialised.
Display *ValidDisplay(EGLDisplay hDisplay) {
  Display *ps = FindDisplay(hDisplay);
  if (!ps) {
    SetError(EGL_BAD_DISPLAY);
    return nullptr;
  }
  if (!ps->bInitialised) {
    SetError(EGL_NOT_INITIALIZED);
    return nullptr;
  }
  return ps;
}

namespace {

Config *FindConfig(Display &sDisplay, EGLConfig hConfig) {
  for (auto &ps : sDisplay.apsConfigs)
    if (ps.get() == hConfig) return ps.get();
  return nullptr;
}

// A destroyed surface can stay in the list while it is current on a thread. Skipping it here makes
// its handle invalid for the application at once, although the object still exists.
Surface *FindSurface(Display &sDisplay, EGLSurface hSurface) {
  for (auto &ps : sDisplay.apsSurfaces)
    if (ps.get() == hSurface && !ps->bDestroyed) return ps.get();
  return nullptr;
}

Context *FindContext(Display &sDisplay, EGLContext hContext) {
  for (auto &ps : sDisplay.apsContexts)
    if (ps.get() == hContext && !ps->bDestroyed) return ps.get();
  return nullptr;
}

// The same, setting the error for a handle that is not there.
Config *ValidConfig(Display &sDisplay, EGLConfig hConfig) {
  Config *ps = FindConfig(sDisplay, hConfig);
  if (!ps) SetError(EGL_BAD_CONFIG);
  return ps;
}

// The returned pointer is good while the lock is held and until a call that reaps; Reap may free
// the object behind it.
Surface *ValidSurface(Display &sDisplay, EGLSurface hSurface) {
  Surface *ps = FindSurface(sDisplay, hSurface);
  if (!ps) SetError(EGL_BAD_SURFACE);
  return ps;
}

Context *ValidContext(Display &sDisplay, EGLContext hContext) {
  Context *ps = FindContext(sDisplay, hContext);
  if (!ps) SetError(EGL_BAD_CONTEXT);
  return ps;
}

// Success: the error is cleared.
EGLBoolean Succeed() {
  SetError(EGL_SUCCESS);
  return EGL_TRUE;
}

// The size limits keep the later casts to EGLint and the buffer size sums in range. The stride
// counts pixels, not bytes, so it is compared directly with the width.
bool ParamsUsable(const WSEGLDrawableParams &s) {
  return s.ui32Width >= 1 && s.ui32Width <= kMaxSide && s.ui32Height >= 1 && s.ui32Height <= kMaxSide &&
         BytesPerPixel(s.ePixelFormat) != 0 && s.ui32Stride >= s.ui32Width && s.pvLinearAddress != nullptr;
}

// Frees what is released and no longer current anywhere.
void Reap(Display &sDisplay) {
  MesaApi *psMesa = Mesa();
  auto &aps = sDisplay.apsSurfaces;
  for (auto it = aps.begin(); it != aps.end();) {
    // Both conditions matter: bDestroyed says the application gave the handle up, bBound says a
    // thread still draws with the object. Freeing it earlier would leave that thread's state
    // pointing at freed memory.
    if ((*it)->bDestroyed && !(*it)->bBound) {
      if (psMesa && (*it)->hPbuffer != EGL_NO_SURFACE) psMesa->DestroySurface(psMesa->display, (*it)->hPbuffer);
      it = aps.erase(it);
    } else {
      ++it;
    }
  }
  auto &apc = sDisplay.apsContexts;
  for (auto it = apc.begin(); it != apc.end();) {
    if ((*it)->bDestroyed && !(*it)->bBound) {
      // Copied first, because the erase below frees the context that holds it.
      const uint64_t ui64Group = (*it)->ui64ShareGroup;
      if (psMesa) psMesa->DestroyContext(psMesa->display, (*it)->hReal);
      it = apc.erase(it);
      bool bGroupLives = false;
      for (auto &ps : apc)
        if (!ps->bDestroyed && ps->ui64ShareGroup == ui64Group) bGroupLives = true;
      // Image bindings are found by display and share group. With no undestroyed context left in
      // the group its textures cannot be reached through a valid handle, so the bindings are
      // dropped too.
      if (!bGroupLives) ImagesForgetShareGroup(&sDisplay, ui64Group);
    } else {
      ++it;
    }
  }
}

// The objects a thread lets go of may belong to another display than the ones it takes up, so each
// display is visited.
void ReapAll() {
  for (auto &ps : Displays()) Reap(*ps);
}

// Makes the objects current on this thread through Mesa; EGL error or success.
EGLint SwitchCurrent(Context *psContext, Surface *psDraw, Surface *psRead) {
  ThreadState &sThread = Thread();
  MesaApi *psMesa = Mesa();
  // Without Mesa there is nothing real to switch, and the bookkeeping below still runs.
  if (psMesa) {
    // The bound API is per-thread state in EGL, so it is set on the calling thread before each
    // switch.
    psMesa->BindAPI(EGL_OPENGL_ES_API);
    const EGLBoolean bOk = psMesa->MakeCurrent(
        psMesa->display, psDraw ? psDraw->hPbuffer : EGL_NO_SURFACE,
        psRead ? psRead->hPbuffer : EGL_NO_SURFACE, psContext ? psContext->hReal : EGL_NO_CONTEXT);
    if (!bOk) {
      // On failure the thread state and the bBound flags are left as they were. The fallback keeps
      // a failed switch from being reported as EGL_SUCCESS.
      const EGLint iError = psMesa->GetError();
      return iError == EGL_SUCCESS ? EGL_BAD_MATCH : iError;
    }
  }
  // The old flags are cleared before the new ones are set, because the same object may be on both
  // sides. If surface A stays current under a new context, the reverse order would end with A
  // marked unbound, and a later Reap could free it while in use.
  if (sThread.psContext) sThread.psContext->bBound = false;
  if (sThread.psDraw) sThread.psDraw->bBound = false;
  if (sThread.psRead) sThread.psRead->bBound = false;
  sThread.psContext = psContext;
  sThread.psDraw = psDraw;
  sThread.psRead = psRead;
  if (psContext) psContext->bBound = true;
  if (psDraw) psDraw->bBound = true;
  if (psRead) psRead->bBound = true;
  // Runs after the flags are settled: an object destroyed while current is freed here, once the
  // thread has moved off it.
  ReapAll();
  return EGL_SUCCESS;
}

// Gives the surface a pbuffer of the size; keeps it current where it was.
bool ResizePbuffer(Surface &s, EGLint iWidth, EGLint iHeight) {
  // Until the new pbuffer exists and, where needed, is current, the surface is not touched, so a
  // false return leaves it with its old pbuffer and size.
  MesaApi *psMesa = Mesa();
  const EGLint aiAttribs[] = {EGL_WIDTH, iWidth, EGL_HEIGHT, iHeight, EGL_NONE};
  EGLSurface hNew = psMesa->CreatePbufferSurface(
      psMesa->display, psMesa->pbufferConfig[s.psConfig->iDepthClass], aiAttribs);
  if (hNew == EGL_NO_SURFACE) return false;
  ThreadState &sThread = Thread();
  // When this thread is using the surface, Mesa must be moved to the new pbuffer before the old
  // one is destroyed; otherwise drawing would go on into the old one.
  if (s.bBound && sThread.psContext && (sThread.psDraw == &s || sThread.psRead == &s)) {
    // If the surface is both draw and read, both handles become the new one. If it is just one of
    // them, the other surface keeps its own pbuffer.
    EGLSurface hDraw = sThread.psDraw == &s ? hNew : sThread.psDraw->hPbuffer;
    EGLSurface hRead = sThread.psRead == &s ? hNew : sThread.psRead->hPbuffer;
    if (!psMesa->MakeCurrent(psMesa->display, hDraw, hRead, sThread.psContext->hReal)) {
      psMesa->DestroySurface(psMesa->display, hNew);
      return false;
    }
  }
  // A surface being created has no earlier pbuffer to release.
  if (s.hPbuffer != EGL_NO_SURFACE) psMesa->DestroySurface(psMesa->display, s.hPbuffer);
  s.hPbuffer = hNew;
  s.iWidth = iWidth;
  s.iHeight = iHeight;
  return true;
}

EGLint CreateDrawable(Surface &s) {
  const WSEGL_FunctionTable *psModule = Module();
  // The module writes into locals, so a failed call leaves the surface's drawable and rotation
  // unchanged.
  WSEGLDrawableHandle hDrawable = nullptr;
  WSEGLRotationAngle eRotation = WSEGL_ROTATE_0;
  const WSEGLError eError = psModule->pfnWSEGL_CreateWindowDrawable(
      s.psDisplay->hModuleDisplay, s.psConfig->psModuleConfig, &hDrawable, s.hNativeWindow, &eRotation);
  if (eError != WSEGL_SUCCESS) return EglErrorFromWsegl(eError);
  s.hDrawable = hDrawable;
  s.eRotation = eRotation;
  return EGL_SUCCESS;
}

// Clearing the handle makes a second call harmless and tells RefreshDrawable to create a new
// drawable. The stored parameters described the deleted drawable, so they are invalidated with it.
void DeleteDrawable(Surface &s) {
  if (s.hDrawable) Module()->pfnWSEGL_DeleteDrawable(s.hDrawable);
  s.hDrawable = nullptr;
  s.bParamsValid = false;
}

// Makes the drawable (when there is none), queries its parameters and sizes
// the pbuffer after them. A stale drawable is deleted and made again once.
EGLint RefreshDrawable(Surface &s) {
  const WSEGL_FunctionTable *psModule = Module();
  // Limits the retry to a drawable that existed before this call. One made just now and still
  // reported bad is an error, so the function cannot loop.
  bool bMayRecreate = true;
  if (!s.hDrawable) {
    const EGLint iError = CreateDrawable(s);
    if (iError != EGL_SUCCESS) return iError;
    bMayRecreate = false;
  }
  // The render side describes the buffer the next frame is written into; the source side is
  // requested by the call but not used here.
  WSEGLDrawableParams sSource{}, sRender{};
  WSEGLError eError = psModule->pfnWSEGL_GetDrawableParameters(s.hDrawable, &sSource, &sRender, 0);
  if (eError == WSEGL_BAD_DRAWABLE && bMayRecreate) {
    DeleteDrawable(s);
    const EGLint iError = CreateDrawable(s);
    if (iError != EGL_SUCCESS) return iError;
    // Cleared again so that nothing from the failed query mixes with the second answer.
    sSource = WSEGLDrawableParams{};
    sRender = WSEGLDrawableParams{};
    eError = psModule->pfnWSEGL_GetDrawableParameters(s.hDrawable, &sSource, &sRender, 0);
  }
  // Reset before the checks, so each error return below leaves the surface marked for another
  // refresh, which eglSwapBuffers then attempts.
  s.bParamsValid = false;
  if (eError != WSEGL_SUCCESS) return EglErrorFromWsegl(eError);
  if (!ParamsUsable(sRender)) {
    fprintf(stderr, "platform_egl: the module gave unusable drawable parameters\n");
    return EGL_BAD_NATIVE_WINDOW;
  }
  const EGLint iWidth = static_cast<EGLint>(sRender.ui32Width);
  const EGLint iHeight = static_cast<EGLint>(sRender.ui32Height);
  // The pbuffer is replaced on a change of size or when there is none. At 640x480 again it is
  // kept; a window now 800x480 gets a new one, and the old pixels are not carried over.
  if ((iWidth != s.iWidth || iHeight != s.iHeight || s.hPbuffer == EGL_NO_SURFACE) &&
      !ResizePbuffer(s, iWidth, iHeight))
    return EGL_BAD_ALLOC;
  // Stored last, so bParamsValid being true means that the pbuffer and these parameters belong
  // together.
  s.sRender = sRender;
  s.bParamsValid = true;
  return EGL_SUCCESS;
}

}  // namespace

// Needs a current context, since the list comes from glGetString; a null list counts as not
// supported. A hit must be a whole word: looking for GL_EXT_foo in "GL_EXT_foo_bar GL_EXT_foo"
// rejects the first hit, which is followed by an underscore, and accepts the second.
bool HasGLExtension(MesaApi &sMesa, const char *pszName) {
  const char *pszList = reinterpret_cast<const char *>(sMesa.GetString(GL_EXTENSIONS));
  if (!pszList) return false;
  const size_t uiLen = strlen(pszName);
  for (const char *p = pszList; (p = strstr(p, pszName)) != nullptr; p += uiLen)
    if ((p == pszList || p[-1] == ' ') && (p[uiLen] == '\0' || p[uiLen] == ' ')) return true;
  return false;
}

namespace {

// Reads the surface back and writes it, top row first, into the render buffer.
void CopyFrameToDrawable(Surface &s, Context &sContext) {
  // The caller must have the context current and valid parameters in s.sRender, because the pixels
  // are written straight to the address found there. eglSwapBuffers checks both first.
  MesaApi &sMesa = *Mesa();
  const uint32_t uiWidth = static_cast<uint32_t>(s.iWidth);
  const uint32_t uiHeight = static_cast<uint32_t>(s.iHeight);
  // Four bytes per pixel without gaps: 640x480 takes 1,228,800 bytes. The vector lives in the
  // surface, so frames of the same size reuse its memory.
  s.aReadback.resize(static_cast<size_t>(uiWidth) * uiHeight * 4);
  // A negative value means not asked yet. The answer is kept per context, because the extension
  // list belongs to the context.
  if (sContext.iBgraRead < 0) sContext.iBgraRead = HasGLExtension(sMesa, "GL_EXT_read_format_bgra") ? 1 : 0;

  GLint iFramebuffer = 0;
  // The application may have left a framebuffer object bound, and ReadPixels would then read that
  // instead of the pbuffer. Framebuffer 0 is bound for the read and the application's binding is
  // put back afterwards. Version 1 contexts skip this, as framebuffer objects are not in core GLES
  // 1.
  if (sContext.iClientVersion >= 2) {
    sMesa.GetIntegerv(GL_FRAMEBUFFER_BINDING, &iFramebuffer);
    if (iFramebuffer != 0) sMesa.BindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  sMesa.ReadPixels(0, 0, static_cast<GLsizei>(uiWidth), static_cast<GLsizei>(uiHeight),
                   sContext.iBgraRead ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, s.aReadback.data());
  if (iFramebuffer != 0) sMesa.BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(iFramebuffer));
  // WriteRowFromBGRA takes B,G,R,A, so for an R,G,B,A read bytes 0 and 2 of each pixel change
  // places.
  if (!sContext.iBgraRead)
    for (size_t i = 0; i + 3 < s.aReadback.size(); i += 4) std::swap(s.aReadback[i], s.aReadback[i + 2]);

  const WSEGLDrawableParams &p = s.sRender;
  // The stride is in pixels: 704 pixels of 4 bytes give rows 2816 bytes apart, even if just 640 of
  // them are visible. 64 bits keep the row offsets from overflowing.
  const uint64_t ui64RowBytes = static_cast<uint64_t>(p.ui32Stride) * BytesPerPixel(p.ePixelFormat);
  // The smaller of both sizes keeps the loop inside the readback as well as the render buffer.
  const uint32_t uiRows = std::min(uiHeight, p.ui32Height);
  const uint32_t uiCols = std::min(uiWidth, p.ui32Width);
  uint8_t *pBase = static_cast<uint8_t *>(p.pvLinearAddress);
  for (uint32_t y = 0; y < uiRows; ++y) {
    // GL returns the bottom row first, and the render buffer wants the top row first. With a
    // height of 480, y = 0 takes source row 479 and y = 479 takes row 0.
    const uint8_t *pSrc = s.aReadback.data() + static_cast<size_t>(uiHeight - 1 - y) * uiWidth * 4;
    WriteRowFromBGRA(pSrc, pBase + y * ui64RowBytes, uiCols, p.ePixelFormat);
  }
}

// Image textures are refilled inside this library's glBindTexture. If the application's calls
// resolve to another library's function, that refill does not happen, hence the check. A plain
// static flag is enough because eglInitialize calls this under the lock.
void WarnWhenGLBindTextureIsNotOurs() {
  static bool bChecked = false;
  if (bChecked) return;
  bChecked = true;
  // RTLD_DEFAULT searches the loaded libraries in the default order, so it finds the definition
  // that comes first there.
  void *pvGlobal = dlsym(RTLD_DEFAULT, "glBindTexture");
  Dl_info sGlobal{}, sOwn{};
  // Two addresses lie in the same library when dladdr gives the same load base for both. A missing
  // symbol or a failed lookup counts as not ours and also warns.
  const bool bOwn = pvGlobal && dladdr(pvGlobal, &sGlobal) &&
                    dladdr(reinterpret_cast<void *>(&WarnWhenGLBindTextureIsNotOurs), &sOwn) &&
                    sGlobal.dli_fbase == sOwn.dli_fbase;
  if (!bOwn)
    fprintf(stderr,
            "platform_egl: warning: glBindTexture does not come from this library; link it before the "
            "GLES library, or EGL image textures will not follow their buffers\n");
}

// The caller holds the lock. The module's drawable goes at once, even for a current surface; the
// pbuffer and the object wait until no thread has it current. Treat s as gone on return, since
// Reap may have freed it.
void DestroySurfaceLocked(Display &sDisplay, Surface &s) {
  DeleteDrawable(s);
  s.bDestroyed = true;
  Reap(sDisplay);
}

// A context that is still current keeps working on its thread and is freed when that thread
// switches away. Otherwise c is already freed on return.
void DestroyContextLocked(Display &sDisplay, Context &c) {
  c.bDestroyed = true;
  Reap(sDisplay);
}

}  // namespace
}  // namespace pegl

using namespace pegl;

extern "C" {

PEGL_EXPORT EGLDisplay eglGetDisplay(EGLNativeDisplayType hNative) {
  std::lock_guard<std::mutex> sGuard(Lock());
  const WSEGL_FunctionTable *psModule = Module();
  if (!psModule) return EGL_NO_DISPLAY;
  const intptr_t iValue = reinterpret_cast<intptr_t>(hNative);
  // The module takes an int. Without this check a 64-bit value such as 4294967296 would be cut to
  // 0 and pass for another display.
  if (iValue < INT_MIN || iValue > INT_MAX) return EGL_NO_DISPLAY;
  const int iNative = static_cast<int>(iValue);
  if (psModule->pfnWSEGL_IsDisplayValid(iNative) != WSEGL_SUCCESS) return EGL_NO_DISPLAY;
  SetError(EGL_SUCCESS);
  // The same native display gives the same handle each time, as EGL requires.
  for (auto &ps : Displays())
    if (ps->iNative == iNative) return ps.get();
  auto ps = std::make_unique<Display>();
  ps->iNative = iNative;
  Displays().push_back(std::move(ps));
  return Displays().back().get();
}

PEGL_EXPORT EGLBoolean eglInitialize(EGLDisplay hDisplay, EGLint *piMajor, EGLint *piMinor) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = FindDisplay(hDisplay);
  if (!psDisplay) {
    SetError(EGL_BAD_DISPLAY);
    return EGL_FALSE;
  }
  // A repeated call on an initialised display skips the setup and just reports the version again.
  if (!psDisplay->bInitialised) {
    // Tested before the module display is opened, so a missing Mesa leaves nothing to close.
    if (!Mesa()) {
      SetError(EGL_NOT_INITIALIZED);
      return EGL_FALSE;
    }
    WSEGLDisplayHandle hModuleDisplay = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
    const WSEGLError eError =
        Module()->pfnWSEGL_InitialiseDisplay(psDisplay->iNative, &hModuleDisplay, &psCaps, &psConfigs);
    if (eError != WSEGL_SUCCESS) {
      SetError(EglErrorFromWsegl(eError));
      return EGL_FALSE;
    }
    psDisplay->hModuleDisplay = hModuleDisplay;
    BuildConfigs(*psDisplay, psCaps, psConfigs);
    // Set once the configurations exist, because ValidDisplay lets other calls in from here on.
    psDisplay->bInitialised = true;
    WarnWhenGLBindTextureIsNotOurs();
  }
  if (piMajor) *piMajor = 1;
  if (piMinor) *piMinor = 4;
  return Succeed();
}

PEGL_EXPORT EGLBoolean eglTerminate(EGLDisplay hDisplay) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = FindDisplay(hDisplay);
  if (!psDisplay) {
    SetError(EGL_BAD_DISPLAY);
    return EGL_FALSE;
  }
  // Terminating a display that is not initialised does nothing and succeeds.
  if (psDisplay->bInitialised) {
    // Images and window surfaces hold drawables made on the module's display, so they are deleted
    // before pfnWSEGL_CloseDisplay below.
    ImagesForgetAll(psDisplay);
    for (auto &ps : psDisplay->apsSurfaces)
      if (!ps->bDestroyed) {
        DeleteDrawable(*ps);
        ps->bDestroyed = true;
      }
    for (auto &ps : psDisplay->apsContexts) ps->bDestroyed = true;
    // Objects still current on some thread survive this with bDestroyed set. They are freed later,
    // when that thread's next switch runs ReapAll, which also visits terminated displays.
    Reap(*psDisplay);
    Module()->pfnWSEGL_CloseDisplay(psDisplay->hModuleDisplay);
    psDisplay->hModuleDisplay = nullptr;
    psDisplay->bInitialised = false;
  }
  return Succeed();
}

// Reading resets the error, so a second call in a row returns EGL_SUCCESS. It touches just this
// thread's state and takes no lock.
PEGL_EXPORT EGLint eglGetError(void) {
  ThreadState &sThread = Thread();
  const EGLint iError = sThread.iError;
  sThread.iError = EGL_SUCCESS;
  return iError;
}

PEGL_EXPORT EGLBoolean eglChooseConfig(EGLDisplay hDisplay, const EGLint *piAttribs, EGLConfig *phConfigs,
                                       EGLint iSize, EGLint *piCount) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  if (!piCount) {
    SetError(EGL_BAD_PARAMETER);
    return EGL_FALSE;
  }
  std::vector<Config *> apsMatch;
  const EGLint iError = ChooseConfigs(*psDisplay, piAttribs, apsMatch);
  if (iError != EGL_SUCCESS) {
    SetError(iError);
    return EGL_FALSE;
  }
  EGLint iCount = static_cast<EGLint>(apsMatch.size());
  // A null array asks for the number of matches. Otherwise the count is cut to the array: 5
  // matches with iSize 2 store and report 2, and a negative iSize gives 0.
  if (phConfigs) {
    iCount = std::max(0, std::min(iCount, iSize));
    for (EGLint i = 0; i < iCount; ++i) phConfigs[i] = apsMatch[static_cast<size_t>(i)];
  }
  *piCount = iCount;
  return Succeed();
}

PEGL_EXPORT EGLBoolean eglGetConfigAttrib(EGLDisplay hDisplay, EGLConfig hConfig, EGLint iAttrib,
                                          EGLint *piValue) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  Config *psConfig = ValidConfig(*psDisplay, hConfig);
  if (!psConfig) return EGL_FALSE;
  // ConfigAttrib writes to a local, so the caller's value stays as it was on failure. A null
  // piValue is tested first and gets its own error.
  EGLint iValue = 0;
  if (!piValue || !ConfigAttrib(*psConfig, iAttrib, &iValue)) {
    SetError(piValue ? EGL_BAD_ATTRIBUTE : EGL_BAD_PARAMETER);
    return EGL_FALSE;
  }
  *piValue = iValue;
  return Succeed();
}

PEGL_EXPORT EGLSurface eglCreateWindowSurface(EGLDisplay hDisplay, EGLConfig hConfig,
                                              EGLNativeWindowType hWindow, const EGLint *piAttribs) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_NO_SURFACE;
  Config *psConfig = ValidConfig(*psDisplay, hConfig);
  if (!psConfig) return EGL_NO_SURFACE;
  if (!(psConfig->iSurfaceType & EGL_WINDOW_BIT)) {
    SetError(EGL_BAD_MATCH);
    return EGL_NO_SURFACE;
  }
  // The list is pairs ended by EGL_NONE, and a null list counts as empty. EGL_RENDER_BUFFER with
  // EGL_BACK_BUFFER is accepted; another value for it is a mismatch, and another name is a bad
  // attribute.
  for (int n = 0; piAttribs && piAttribs[n] != EGL_NONE; n += 2) {
    if (piAttribs[n] == EGL_RENDER_BUFFER && piAttribs[n + 1] == EGL_BACK_BUFFER) continue;
    SetError(piAttribs[n] == EGL_RENDER_BUFFER ? EGL_BAD_MATCH : EGL_BAD_ATTRIBUTE);
    return EGL_NO_SURFACE;
  }
  auto psSurface = std::make_unique<Surface>();
  psSurface->psDisplay = psDisplay;
  psSurface->psConfig = psConfig;
  psSurface->hNativeWindow = reinterpret_cast<void *>(hWindow);
  // The new surface has no drawable and no pbuffer, so this one call creates both and reads the
  // first render buffer's parameters.
  const EGLint iError = RefreshDrawable(*psSurface);
  if (iError != EGL_SUCCESS) {
    // The surface is not in the display's list yet, so Reap would not find it; what it holds is
    // released by hand.
    DeleteDrawable(*psSurface);
    if (psSurface->hPbuffer != EGL_NO_SURFACE) Mesa()->DestroySurface(Mesa()->display, psSurface->hPbuffer);
    SetError(iError);
    return EGL_NO_SURFACE;
  }
  psDisplay->apsSurfaces.push_back(std::move(psSurface));
  SetError(EGL_SUCCESS);
  // The handle is the address of the heap object, which stays the same when the vector grows.
  return psDisplay->apsSurfaces.back().get();
}

PEGL_EXPORT EGLBoolean eglDestroySurface(EGLDisplay hDisplay, EGLSurface hSurface) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  Surface *psSurface = ValidSurface(*psDisplay, hSurface);
  if (!psSurface) return EGL_FALSE;
  DestroySurfaceLocked(*psDisplay, *psSurface);
  return Succeed();
}

PEGL_EXPORT EGLBoolean eglQuerySurface(EGLDisplay hDisplay, EGLSurface hSurface, EGLint iAttrib,
                                       EGLint *piValue) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  Surface *psSurface = ValidSurface(*psDisplay, hSurface);
  if (!psSurface) return EGL_FALSE;
  if (!piValue) {
    SetError(EGL_BAD_PARAMETER);
    return EGL_FALSE;
  }
  switch (iAttrib) {
    // Width and height are those of the last refresh, so a window resize shows up here after a
    // following swap has refreshed the surface.
    case EGL_WIDTH: *piValue = psSurface->iWidth; break;
    case EGL_HEIGHT: *piValue = psSurface->iHeight; break;
    case EGL_CONFIG_ID: *piValue = psSurface->psConfig->iConfigID; break;
    case EGL_RENDER_BUFFER: *piValue = EGL_BACK_BUFFER; break;
    case EGL_SWAP_BEHAVIOR: *piValue = EGL_BUFFER_DESTROYED; break;
    default: SetError(EGL_BAD_ATTRIBUTE); return EGL_FALSE;
  }
  return Succeed();
}

PEGL_EXPORT EGLContext eglCreateContext(EGLDisplay hDisplay, EGLConfig hConfig, EGLContext hShare,
                                        const EGLint *piAttribs) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_NO_CONTEXT;
  Config *psConfig = ValidConfig(*psDisplay, hConfig);
  if (!psConfig) return EGL_NO_CONTEXT;
  Context *psShare = nullptr;
  // The share handle is looked up just when one was given; ValidContext has then already set the
  // error.
  if (hShare != EGL_NO_CONTEXT && !(psShare = ValidContext(*psDisplay, hShare))) return EGL_NO_CONTEXT;
  // Version 1 is EGL's default when the attribute is absent. If it is given twice, the last value
  // counts.
  EGLint iVersion = 1;
  for (int n = 0; piAttribs && piAttribs[n] != EGL_NONE; n += 2) {
    if (piAttribs[n] != EGL_CONTEXT_CLIENT_VERSION) {
      SetError(EGL_BAD_ATTRIBUTE);
      return EGL_NO_CONTEXT;
    }
    iVersion = piAttribs[n + 1];
  }
  if (iVersion != 1 && iVersion != 2) {
    SetError(EGL_BAD_MATCH);
    return EGL_NO_CONTEXT;
  }
  if (psShare && psShare->iClientVersion != iVersion) {
    SetError(EGL_BAD_MATCH);
    return EGL_NO_CONTEXT;
  }
  MesaApi &sMesa = *Mesa();
  sMesa.BindAPI(EGL_OPENGL_ES_API);
  const EGLint aiReal[] = {EGL_CONTEXT_CLIENT_VERSION, iVersion, EGL_NONE};
  // Without config-less contexts, the context uses the same per-depth-class configuration that
  // ResizePbuffer gives to pbuffers, so a context and a surface of one depth class fit together in
  // Mesa.
  EGLConfig hRealConfig = sMesa.noConfigContext ? EGL_NO_CONFIG_KHR : sMesa.pbufferConfig[psConfig->iDepthClass];
  EGLContext hReal =
      sMesa.CreateContext(sMesa.display, hRealConfig, psShare ? psShare->hReal : EGL_NO_CONTEXT, aiReal);
  if (hReal == EGL_NO_CONTEXT) {
    const EGLint iError = sMesa.GetError();
    SetError(iError == EGL_SUCCESS ? EGL_BAD_ALLOC : iError);
    return EGL_NO_CONTEXT;
  }
  auto psContext = std::make_unique<Context>();
  psContext->psDisplay = psDisplay;
  psContext->psConfig = psConfig;
  psContext->hReal = hReal;
  psContext->iClientVersion = iVersion;
  // The number stands for one set of shared textures. Image bindings are matched by it, so a
  // texture bound to an image in one context is also refreshed when a sharing context binds it.
  psContext->ui64ShareGroup = psShare ? psShare->ui64ShareGroup : ++g_ui64NextShareGroup;
  psDisplay->apsContexts.push_back(std::move(psContext));
  SetError(EGL_SUCCESS);
  return psDisplay->apsContexts.back().get();
}

PEGL_EXPORT EGLBoolean eglDestroyContext(EGLDisplay hDisplay, EGLContext hContext) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  Context *psContext = ValidContext(*psDisplay, hContext);
  if (!psContext) return EGL_FALSE;
  DestroyContextLocked(*psDisplay, *psContext);
  return Succeed();
}

PEGL_EXPORT EGLBoolean eglMakeCurrent(EGLDisplay hDisplay, EGLSurface hDraw, EGLSurface hRead,
                                      EGLContext hContext) {
  std::lock_guard<std::mutex> sGuard(Lock());
  // Releasing does not need an initialised display, and EGL_NO_DISPLAY is accepted too. A thread
  // can thus let go of its objects after eglTerminate, which allows them to be freed.
  if (hContext == EGL_NO_CONTEXT && hDraw == EGL_NO_SURFACE && hRead == EGL_NO_SURFACE) {
    if (hDisplay != EGL_NO_DISPLAY && !FindDisplay(hDisplay)) {
      SetError(EGL_BAD_DISPLAY);
      return EGL_FALSE;
    }
    const EGLint iError = SwitchCurrent(nullptr, nullptr, nullptr);
    SetError(iError);
    return iError == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
  }
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  // A context is required here, and the surfaces come as a pair: both or neither. With neither,
  // the request goes on to Mesa, which decides whether it can work without a surface.
  if (hContext == EGL_NO_CONTEXT || (hDraw == EGL_NO_SURFACE) != (hRead == EGL_NO_SURFACE)) {
    SetError(EGL_BAD_MATCH);
    return EGL_FALSE;
  }
  Context *psContext = ValidContext(*psDisplay, hContext);
  if (!psContext) return EGL_FALSE;
  Surface *psDraw = nullptr, *psRead = nullptr;
  if (hDraw != EGL_NO_SURFACE) {
    psDraw = FindSurface(*psDisplay, hDraw);
    psRead = FindSurface(*psDisplay, hRead);
    if (!psDraw || !psRead) {
      SetError(EGL_BAD_SURFACE);
      return EGL_FALSE;
    }
  }
  ThreadState &sThread = Thread();
  // bBound does not say which thread holds the object. One that is bound but is not among this
  // thread's three must be current on another thread, so it is refused; making this thread's own
  // objects current again passes.
  auto BoundElsewhere = [&](bool bBound, const void *pv) {
    return bBound && pv != sThread.psContext && pv != sThread.psDraw && pv != sThread.psRead;
  };
  if (BoundElsewhere(psContext->bBound, psContext) || (psDraw && BoundElsewhere(psDraw->bBound, psDraw)) ||
      (psRead && BoundElsewhere(psRead->bBound, psRead))) {
    SetError(EGL_BAD_ACCESS);
    return EGL_FALSE;
  }
  const EGLint iError = SwitchCurrent(psContext, psDraw, psRead);
  SetError(iError);
  return iError == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

PEGL_EXPORT EGLBoolean eglSwapBuffers(EGLDisplay hDisplay, EGLSurface hSurface) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  Surface *psSurface = FindSurface(*psDisplay, hSurface);
  ThreadState &sThread = Thread();
  // The surface must be this thread's draw surface with a context current, because the frame is
  // read back through that context.
  if (!psSurface || sThread.psDraw != psSurface || !sThread.psContext) {
    SetError(EGL_BAD_SURFACE);
    return EGL_FALSE;
  }
  EGLint iError = EGL_SUCCESS;
  // The parameters are invalid here when the refresh after an earlier swap failed, so it is tried
  // again before anything is copied.
  if (!psSurface->bParamsValid && (iError = RefreshDrawable(*psSurface)) != EGL_SUCCESS) {
    SetError(iError);
    return EGL_FALSE;
  }
  CopyFrameToDrawable(*psSurface, *sThread.psContext);
  const WSEGLError eSwap = Module()->pfnWSEGL_SwapDrawable(psSurface->hDrawable, 0);
  // The buffer has been handed to the module, so its address must not be written to again until a
  // refresh supplies the next one.
  psSurface->bParamsValid = false;
  if (eSwap != WSEGL_SUCCESS) {
    SetError(EglErrorFromWsegl(eSwap));
    return EGL_FALSE;
  }
  // Fetches the next render buffer now and follows a changed window size before the application
  // draws its next frame. If this fails, bParamsValid stays false and the next swap tries again.
  iError = RefreshDrawable(*psSurface);
  SetError(iError);
  return iError == EGL_SUCCESS ? EGL_TRUE : EGL_FALSE;
}

PEGL_EXPORT __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *pszName) {
  using Fn = __eglMustCastToProperFunctionPointerType;
  // The image functions are listed under their public EGL and GL names. glBindTexture has to be
  // here as well, since this library's version refills image textures.
  static const struct {
    const char *pszName;
    Fn pfn;
  } kOwn[] = {
      {"eglGetDisplay", reinterpret_cast<Fn>(&eglGetDisplay)},
      {"eglInitialize", reinterpret_cast<Fn>(&eglInitialize)},
      {"eglTerminate", reinterpret_cast<Fn>(&eglTerminate)},
      {"eglGetError", reinterpret_cast<Fn>(&eglGetError)},
      {"eglChooseConfig", reinterpret_cast<Fn>(&eglChooseConfig)},
      {"eglGetConfigAttrib", reinterpret_cast<Fn>(&eglGetConfigAttrib)},
      {"eglCreateWindowSurface", reinterpret_cast<Fn>(&eglCreateWindowSurface)},
      {"eglDestroySurface", reinterpret_cast<Fn>(&eglDestroySurface)},
      {"eglQuerySurface", reinterpret_cast<Fn>(&eglQuerySurface)},
      {"eglCreateContext", reinterpret_cast<Fn>(&eglCreateContext)},
      {"eglDestroyContext", reinterpret_cast<Fn>(&eglDestroyContext)},
      {"eglMakeCurrent", reinterpret_cast<Fn>(&eglMakeCurrent)},
      {"eglSwapBuffers", reinterpret_cast<Fn>(&eglSwapBuffers)},
      {"eglGetProcAddress", reinterpret_cast<Fn>(&eglGetProcAddress)},
      {"eglCreateImageKHR", reinterpret_cast<Fn>(&PeglCreateImageKHR)},
      {"eglDestroyImageKHR", reinterpret_cast<Fn>(&PeglDestroyImageKHR)},
      {"glEGLImageTargetTexture2DOES", reinterpret_cast<Fn>(&PeglEGLImageTargetTexture2DOES)},
      {"glBindTexture", reinterpret_cast<Fn>(&glBindTexture)},
  };
  if (!pszName) return nullptr;
  // This table is searched before Mesa is asked; the other way round, the application would get
  // Mesa's glBindTexture and image textures would not be refilled.
  for (const auto &s : kOwn)
    if (strcmp(s.pszName, pszName) == 0) return s.pfn;
  // Other EGL calls are not offered; GL calls come from Mesa.
  if (strncmp(pszName, "egl", 3) == 0) return nullptr;
  MesaApi *psMesa = Mesa();
  return psMesa ? psMesa->GetProcAddress(pszName) : nullptr;
}

}  // extern "C"
