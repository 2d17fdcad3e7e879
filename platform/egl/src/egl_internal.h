// Internal state of the EGL stand-in: Mesa's EGL opened privately, the
// window-system module and the objects handed out to the application.
#ifndef PLATFORM_EGL_INTERNAL_H
#define PLATFORM_EGL_INTERNAL_H

#include "egl_beside_wsegl.h"
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wsegl.h"

#define PEGL_EXPORT __attribute__((visibility("default")))

namespace pegl {

// Mesa's EGL entry points and the few GL calls the stand-in makes itself.
struct MesaApi {
  PFNEGLGETPROCADDRESSPROC GetProcAddress = nullptr;
  PFNEGLGETPLATFORMDISPLAYPROC GetPlatformDisplay = nullptr;
  PFNEGLINITIALIZEPROC Initialize = nullptr;
  PFNEGLQUERYSTRINGPROC QueryString = nullptr;
  PFNEGLGETERRORPROC GetError = nullptr;
  PFNEGLCHOOSECONFIGPROC ChooseConfig = nullptr;
  PFNEGLGETCONFIGATTRIBPROC GetConfigAttrib = nullptr;
  PFNEGLBINDAPIPROC BindAPI = nullptr;
  PFNEGLCREATECONTEXTPROC CreateContext = nullptr;
  PFNEGLDESTROYCONTEXTPROC DestroyContext = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC CreatePbufferSurface = nullptr;
  PFNEGLDESTROYSURFACEPROC DestroySurface = nullptr;
  PFNEGLMAKECURRENTPROC MakeCurrent = nullptr;

  void(GL_APIENTRY *BindTexture)(GLenum, GLuint) = nullptr;
  void(GL_APIENTRY *GetIntegerv)(GLenum, GLint *) = nullptr;
  const GLubyte *(GL_APIENTRY *GetString)(GLenum) = nullptr;
  void(GL_APIENTRY *ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void *) = nullptr;
  void(GL_APIENTRY *TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                                const void *) = nullptr;
  void(GL_APIENTRY *TexSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum,
                                   const void *) = nullptr;
  void(GL_APIENTRY *BindFramebuffer)(GLenum, GLuint) = nullptr;

  EGLDisplay display = EGL_NO_DISPLAY;
  bool noConfigContext = false;
  // Mesa configurations for pbuffers, indexed by depth class (0, 16, 24 bits).
  EGLConfig pbufferConfig[3] = {nullptr, nullptr, nullptr};
};

// Opens Mesa's EGL on first use; null when it cannot be used.
MesaApi *Mesa();

// The window-system module's table; null (with a message on stderr) when it
// cannot be loaded or is not of the required version.
const WSEGL_FunctionTable *Module();

// Largest drawable side the stand-in renders or reads.
constexpr uint32_t kMaxSide = 8192;

// Pixel formats the stand-in can write and read.
uint32_t BytesPerPixel(WSEGLPixelFormat eFormat);  // 0 when not supported
void ColourSizes(WSEGLPixelFormat eFormat, EGLint aSizes[4]);  // red, green, blue, alpha
// One row of B,G,R,A bytes into the drawable's format.
void WriteRowFromBGRA(const uint8_t *pSrc, uint8_t *pDst, uint32_t uiWidth, WSEGLPixelFormat eFormat);
// One row of the drawable's format into R,G,B,A bytes.
void ReadRowToRGBA(const uint8_t *pSrc, uint8_t *pDst, uint32_t uiWidth, WSEGLPixelFormat eFormat);

EGLint EglErrorFromWsegl(WSEGLError eError);

// Whether the current context's GL offers the extension.
bool HasGLExtension(MesaApi &sMesa, const char *pszName);

struct Display;

struct Config {
  Display *psDisplay = nullptr;
  WSEGLConfig *psModuleConfig = nullptr;  // the module's own entry
  WSEGLConfig sCopy{};
  EGLint iDepth = 0;
  EGLint iDepthClass = 0;  // index into MesaApi::pbufferConfig
  EGLint iConfigID = 0;
  EGLint aiColour[4] = {0, 0, 0, 0};
  EGLint iBufferSize = 0;
  EGLint iSurfaceType = 0;
  EGLint iMinSwap = 1;
  EGLint iMaxSwap = 1;
};

struct Surface {
  Display *psDisplay = nullptr;
  Config *psConfig = nullptr;
  void *hNativeWindow = nullptr;
  WSEGLDrawableHandle hDrawable = nullptr;
  WSEGLRotationAngle eRotation = WSEGL_ROTATE_0;
  WSEGLDrawableParams sRender{};
  bool bParamsValid = false;
  EGLSurface hPbuffer = EGL_NO_SURFACE;
  EGLint iWidth = 0;
  EGLint iHeight = 0;
  std::vector<uint8_t> aReadback;
  bool bBound = false;      // current on some thread
  bool bDestroyed = false;  // released by the application, freed when unbound
};

struct Context {
  Display *psDisplay = nullptr;
  Config *psConfig = nullptr;
  EGLContext hReal = EGL_NO_CONTEXT;
  EGLint iClientVersion = 1;
  uint64_t ui64ShareGroup = 0;
  int iBgraRead = -1;  // unknown until the first read back
  int iBgraTexture = -1;  // unknown until the first image upload
  bool bBound = false;
  bool bDestroyed = false;
};

struct Image {
  Display *psDisplay = nullptr;
  WSEGLDrawableHandle hDrawable = nullptr;
};

struct Display {
  int iNative = 0;
  bool bInitialised = false;
  WSEGLDisplayHandle hModuleDisplay = nullptr;
  std::vector<std::unique_ptr<Config>> apsConfigs;
  std::vector<std::unique_ptr<Surface>> apsSurfaces;
  std::vector<std::unique_ptr<Context>> apsContexts;
  std::vector<std::unique_ptr<Image>> apsImages;
};

// One lock for all stand-in state.
std::mutex &Lock();

// Per-thread error and current objects.
struct ThreadState {
  EGLint iError = EGL_SUCCESS;
  Context *psContext = nullptr;
  Surface *psDraw = nullptr;
  Surface *psRead = nullptr;
};
ThreadState &Thread();

// The initialised display, or null with the EGL error set.
Display *ValidDisplay(EGLDisplay hDisplay);

inline void SetError(EGLint iError) { Thread().iError = iError; }

// Images and the textures they are bound to.
void ImagesForgetShareGroup(Display *psDisplay, uint64_t ui64Group);
void ImagesForgetAll(Display *psDisplay);

}  // namespace pegl

#endif
