// Mesa's EGL, opened privately so that its entry points never meet ours.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "egl_internal.h"

namespace pegl {
namespace {

// Opens Mesa's libEGL once, resolves its entry points into a MesaApi table, brings up a
// surfaceless display and picks one pbuffer configuration per depth class. Mesa() runs Open on its
// first call and from then on returns the same table, or null if a step failed. The order inside
// Open matters: the GL lookups go through the GetProcAddress pointer that dlsym found, and the
// configuration search needs the initialised display.
template <typename T>
bool Sym(void *pvLib, const char *pszName, T &pfn) {
  pfn = reinterpret_cast<T>(dlsym(pvLib, pszName));
  return pfn != nullptr;
}

// eglGetProcAddress may return a non-null stub for a name the driver does not implement, so
// success here proves less than it does in Sym.
template <typename T>
bool GLSym(MesaApi &sApi, const char *pszName, T &pfn) {
  pfn = reinterpret_cast<T>(sApi.GetProcAddress(pszName));
  return pfn != nullptr;
}

// Matches whole words in a space-separated list. Searching for EGL_KHR_image in
// "EGL_KHR_image_base" makes strstr hit, but the next character is an underscore, so bEnd is false
// and the scan resumes after the hit. A null list holds nothing; pszName must not be empty, or the
// scan would not advance.
bool HasExtension(const char *pszList, const char *pszName) {
  if (!pszList) return false;
  const size_t uiLen = strlen(pszName);
  for (const char *p = pszList; (p = strstr(p, pszName)) != nullptr; p += uiLen) {
    const bool bStart = p == pszList || p[-1] == ' ';
    const bool bEnd = p[uiLen] == '\0' || p[uiLen] == ' ';
    if (bStart && bEnd) return true;
  }
  return false;
}

// An 8-bit RGBA pbuffer configuration with the smallest depth buffer of at
// least iDepth bits.
EGLConfig PickPbufferConfig(MesaApi &sApi, EGLint iDepth) {
  const EGLint aiAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                              EGL_RENDERABLE_TYPE, EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT,
                              EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                              EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, iDepth, EGL_NONE};
  EGLint iCount = 0;
  if (!sApi.ChooseConfig(sApi.display, aiAttribs, nullptr, 0, &iCount) || iCount <= 0) return nullptr;
  std::vector<EGLConfig> ahConfigs(static_cast<size_t>(iCount));
  // The first call only asked for the count; this one fills the array and sets iCount to the
  // number really returned, which bounds the loop.
  if (!sApi.ChooseConfig(sApi.display, aiAttribs, ahConfigs.data(), iCount, &iCount)) return nullptr;
  EGLConfig hBest = nullptr;
  EGLint iBestDepth = 0;
  for (EGLint i = 0; i < iCount; ++i) {
    EGLint aiSize[4] = {0, 0, 0, 0};
    EGLint iD = 0;
    sApi.GetConfigAttrib(sApi.display, ahConfigs[i], EGL_RED_SIZE, &aiSize[0]);
    sApi.GetConfigAttrib(sApi.display, ahConfigs[i], EGL_GREEN_SIZE, &aiSize[1]);
    sApi.GetConfigAttrib(sApi.display, ahConfigs[i], EGL_BLUE_SIZE, &aiSize[2]);
    sApi.GetConfigAttrib(sApi.display, ahConfigs[i], EGL_ALPHA_SIZE, &aiSize[3]);
    sApi.GetConfigAttrib(sApi.display, ahConfigs[i], EGL_DEPTH_SIZE, &iD);
    // EGL treats the requested colour sizes as minimums, so deeper formats can be returned and are
    // dropped here. A failed attribute query leaves its zero and is dropped too.
    if (aiSize[0] != 8 || aiSize[1] != 8 || aiSize[2] != 8 || aiSize[3] != 8) continue;
    // The strict comparison keeps the first of equal candidates: depths 24, 16, 16 select the
    // second entry.
    if (!hBest || iD < iBestDepth) {
      hBest = ahConfigs[i];
      iBestDepth = iD;
    }
  }
  return hBest;
}

bool Open(MesaApi &sApi) {
  void *pvLib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!pvLib) {
    fprintf(stderr, "platform_egl: cannot open libEGL.so.1: %s\n", dlerror());
    return false;
  }
  bool bOk = Sym(pvLib, "eglGetProcAddress", sApi.GetProcAddress) &&
             Sym(pvLib, "eglGetPlatformDisplay", sApi.GetPlatformDisplay) &&
             Sym(pvLib, "eglInitialize", sApi.Initialize) &&
             Sym(pvLib, "eglQueryString", sApi.QueryString) &&
             Sym(pvLib, "eglGetError", sApi.GetError) &&
             Sym(pvLib, "eglChooseConfig", sApi.ChooseConfig) &&
             Sym(pvLib, "eglGetConfigAttrib", sApi.GetConfigAttrib) &&
             Sym(pvLib, "eglBindAPI", sApi.BindAPI) &&
             Sym(pvLib, "eglCreateContext", sApi.CreateContext) &&
             Sym(pvLib, "eglDestroyContext", sApi.DestroyContext) &&
             Sym(pvLib, "eglCreatePbufferSurface", sApi.CreatePbufferSurface) &&
             Sym(pvLib, "eglDestroySurface", sApi.DestroySurface) &&
             Sym(pvLib, "eglMakeCurrent", sApi.MakeCurrent);
  // Must follow the dlsym block: bOk short-circuits, so GLSym is not reached with a null
  // GetProcAddress.
  bOk = bOk && GLSym(sApi, "glBindTexture", sApi.BindTexture) &&
        GLSym(sApi, "glGetIntegerv", sApi.GetIntegerv) && GLSym(sApi, "glGetString", sApi.GetString) &&
        GLSym(sApi, "glReadPixels", sApi.ReadPixels) && GLSym(sApi, "glTexImage2D", sApi.TexImage2D) &&
        GLSym(sApi, "glTexSubImage2D", sApi.TexSubImage2D) &&
        GLSym(sApi, "glBindFramebuffer", sApi.BindFramebuffer);
  if (!bOk) {
    fprintf(stderr, "platform_egl: libEGL.so.1 lacks an entry point\n");
    return false;
  }
  // The library stays loaded for the life of the process.
  sApi.display = sApi.GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint iMajor = 0, iMinor = 0;
  if (sApi.display == EGL_NO_DISPLAY || !sApi.Initialize(sApi.display, &iMajor, &iMinor)) {
    fprintf(stderr, "platform_egl: cannot initialise Mesa's surfaceless display (0x%x)\n",
            static_cast<unsigned>(sApi.GetError()));
    return false;
  }
  const char *pszExtensions = sApi.QueryString(sApi.display, EGL_EXTENSIONS);
  sApi.noConfigContext = HasExtension(pszExtensions, "EGL_KHR_no_config_context");
  // The position is the depth class used to index pbufferConfig. Each value is a lower bound, so
  // class 0 may still get a configuration with a depth buffer.
  const EGLint aiDepth[3] = {0, 16, 24};
  for (int i = 0; i < 3; ++i) {
    sApi.pbufferConfig[i] = PickPbufferConfig(sApi, aiDepth[i]);
    if (!sApi.pbufferConfig[i]) {
      fprintf(stderr, "platform_egl: Mesa offers no RGBA8888 pbuffer with %d depth bits\n", aiDepth[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

MesaApi *Mesa() {
  static MesaApi sApi;
  // Static initialisation runs Open once even when threads race here, and a failure is kept, so
  // later calls do not retry.
  static const bool bOk = Open(sApi);
  return bOk ? &sApi : nullptr;
}

}  // namespace pegl
