// Loading of the window-system module and the mapping of its error codes.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "egl_internal.h"

namespace pegl {
namespace {

// Finds, loads and checks the window-system module, and translates its error codes into EGL ones.
// Module() triggers Load once; Load takes its path from ModulePath, which falls back on OwnFolder
// for names without a slash. A table is handed out only after its version and its entries have
// been checked, and the result, null included, is kept for the life of the process.
const char kDefaultModule[] = "libqub_wsegl.so";

// The folder this library was loaded from, with a trailing slash.
std::string OwnFolder() {
  Dl_info sInfo{};
  // dladdr maps the address of a function in this library back to the file that holds it.
  if (!dladdr(reinterpret_cast<void *>(&OwnFolder), &sInfo) || !sInfo.dli_fname) return std::string();
  std::string sPath = sInfo.dli_fname;
  const size_t uiSlash = sPath.rfind('/');
  // "/opt/egl/libEGL.so" gives "/opt/egl/". Without a slash the result is empty, so dlopen gets a
  // bare name and uses the loader's search path.
  return uiSlash == std::string::npos ? std::string() : sPath.substr(0, uiSlash + 1);
}

// WSEGL_MODULE names the module: a path when it holds a slash, otherwise a
// file next to this library.
std::string ModulePath() {
  const char *pszEnv = getenv("WSEGL_MODULE");
  // An empty variable counts as unset.
  std::string sName = (pszEnv && *pszEnv) ? pszEnv : kDefaultModule;
  if (sName.find('/') != std::string::npos) return sName;
  return OwnFolder() + sName;
}

const WSEGL_FunctionTable *Load() {
  const std::string sPath = ModulePath();
  void *pvLib = dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!pvLib) {
    fprintf(stderr, "platform_egl: cannot load window-system module %s: %s\n", sPath.c_str(), dlerror());
    return nullptr;
  }
  auto pfnGet = reinterpret_cast<PFNWSEGL_GetFunctionTablePointer>(
      dlsym(pvLib, "WSEGL_GetFunctionTablePointer"));
  const WSEGL_FunctionTable *psTable = pfnGet ? pfnGet() : nullptr;
  if (!psTable) {
    fprintf(stderr, "platform_egl: %s has no function table\n", sPath.c_str());
    dlclose(pvLib);
    return nullptr;
  }
  // Checked before the function entries, since their layout is only known for the required
  // version. The message is printed before dlclose because the table belongs to the library.
  if (psTable->ui32WSEGLVersion != WSEGL_VERSION) {
    fprintf(stderr, "platform_egl: %s has interface version %u, %u required\n", sPath.c_str(),
            psTable->ui32WSEGLVersion, static_cast<unsigned>(WSEGL_VERSION));
    dlclose(pvLib);
    return nullptr;
  }
  // Checking the entries once here lets callers use them without null tests; a new entry that
  // callers rely on belongs in this list.
  const bool bComplete =
      psTable->pfnWSEGL_IsDisplayValid && psTable->pfnWSEGL_InitialiseDisplay &&
      psTable->pfnWSEGL_CloseDisplay && psTable->pfnWSEGL_CreateWindowDrawable &&
      psTable->pfnWSEGL_CreatePixmapDrawable && psTable->pfnWSEGL_DeleteDrawable &&
      psTable->pfnWSEGL_SwapDrawable && psTable->pfnWSEGL_SwapControlInterval &&
      psTable->pfnWSEGL_WaitNative && psTable->pfnWSEGL_CopyFromDrawable &&
      psTable->pfnWSEGL_CopyFromPBuffer && psTable->pfnWSEGL_GetDrawableParameters &&
      psTable->pfnWSEGL_ConnectDrawable && psTable->pfnWSEGL_DisconnectDrawable &&
      psTable->pfnWSEGL_FlagStartFrame;
  if (!bComplete) {
    fprintf(stderr, "platform_egl: %s has an incomplete function table\n", sPath.c_str());
    dlclose(pvLib);
    return nullptr;
  }
  // The module keeps process-wide state: it stays loaded.
  return psTable;
}

}  // namespace

const WSEGL_FunctionTable *Module() {
  static const WSEGL_FunctionTable *const psTable = Load();
  return psTable;
}

// Codes not listed fall back to EGL_BAD_ACCESS, the same value as WSEGL_RETRY, so the two cannot
// be told apart afterwards.
EGLint EglErrorFromWsegl(WSEGLError eError) {
  switch (eError) {
    case WSEGL_SUCCESS: return EGL_SUCCESS;
    case WSEGL_CANNOT_INITIALISE: return EGL_NOT_INITIALIZED;
    case WSEGL_BAD_NATIVE_DISPLAY: return EGL_BAD_DISPLAY;
    case WSEGL_BAD_NATIVE_WINDOW: return EGL_BAD_NATIVE_WINDOW;
    case WSEGL_BAD_NATIVE_PIXMAP: return EGL_BAD_NATIVE_PIXMAP;
    case WSEGL_BAD_NATIVE_ENGINE: return EGL_BAD_PARAMETER;
    case WSEGL_BAD_DRAWABLE: return EGL_BAD_SURFACE;
    case WSEGL_BAD_MATCH: return EGL_BAD_MATCH;
    case WSEGL_OUT_OF_MEMORY: return EGL_BAD_ALLOC;
    case WSEGL_RETRY: return EGL_BAD_ACCESS;
    default: return EGL_BAD_ACCESS;
  }
}

}  // namespace pegl
