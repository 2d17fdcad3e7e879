// EGL images: a pixmap drawable of the module without configuration. The
// texture an image is bound to is filled from the buffer when the image is
// attached and again each time the texture is bound, so that a frame drawn
// with it shows what the buffer holds at that time. Formats that GL takes as
// they are go up straight from the buffer; the others are converted a band
// of rows at a time. The texture's storage is made again only when the
// buffer's size or format changes.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "egl_image.h"

namespace pegl {
namespace {

struct Binding {
  Display *psDisplay;
  uint64_t ui64ShareGroup;
  GLuint uiTexture;
  Image *psImage;
  // What the texture's level 0 was last made with; 0 before the first upload.
  // While the image is bound, the texture's storage is the image's.
  uint32_t uiWidth = 0, uiHeight = 0;
  GLenum eFormat = 0;
};

std::vector<Binding> &Bindings() {
  static std::vector<Binding> s;
  return s;
}
std::atomic<size_t> g_uiBindingCount{0};

void BindingsChanged() { g_uiBindingCount.store(Bindings().size(), std::memory_order_release); }

bool ParamsReadable(const WSEGLDrawableParams &s) {
  return s.ui32Width >= 1 && s.ui32Height >= 1 && s.ui32Width <= kMaxSide && s.ui32Height <= kMaxSide &&
         BytesPerPixel(s.ePixelFormat) != 0 && s.ui32Stride >= s.ui32Width && s.pvLinearAddress;
}

// The GL format in which a buffer's bytes can be uploaded as they are, or 0
// when its pixels must be converted to R,G,B,A first.
GLenum DirectFormat(WSEGLPixelFormat eFormat, Context &sContext) {
  if (eFormat == WSEGL_PIXELFORMAT_ABGR8888) return GL_RGBA;  // bytes R,G,B,A
  if (eFormat == WSEGL_PIXELFORMAT_ARGB8888) {                // bytes B,G,R,A
    if (sContext.iBgraTexture < 0)
      sContext.iBgraTexture = HasGLExtension(*Mesa(), "GL_EXT_texture_format_BGRA8888") ? 1 : 0;
    if (sContext.iBgraTexture) return GL_BGRA_EXT;
  }
  return 0;
}

// Bytes of converted rows handed to GL in one call.
constexpr size_t kBandBytes = 1u << 20;

// Fills the bound 2D texture with what the image's buffer holds now.
void Upload(Binding &sBinding, Context &sContext) {
  WSEGLDrawableParams sSource{}, sRender{};
  if (Module()->pfnWSEGL_GetDrawableParameters(sBinding.psImage->hDrawable, &sSource, &sRender, 0) !=
          WSEGL_SUCCESS ||
      !ParamsReadable(sSource))
    return;
  MesaApi &sMesa = *Mesa();
  const uint32_t uiWidth = sSource.ui32Width, uiHeight = sSource.ui32Height;
  const GLsizei iWidth = static_cast<GLsizei>(uiWidth), iHeight = static_cast<GLsizei>(uiHeight);
  const uint64_t ui64RowBytes = static_cast<uint64_t>(sSource.ui32Stride) * BytesPerPixel(sSource.ePixelFormat);
  const uint8_t *pBase = static_cast<const uint8_t *>(sSource.pvLinearAddress);
  const GLenum eDirect = DirectFormat(sSource.ePixelFormat, sContext);
  const GLenum eFormat = eDirect ? eDirect : GL_RGBA;
  const bool bPacked = sSource.ui32Stride == uiWidth;

  const bool bNewStorage = sBinding.uiWidth != uiWidth || sBinding.uiHeight != uiHeight || sBinding.eFormat != eFormat;
  if (bNewStorage) {
    // Rows without gaps go up with the storage in one call.
    sMesa.TexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(eFormat), iWidth, iHeight, 0, eFormat, GL_UNSIGNED_BYTE,
                     eDirect && bPacked ? pBase : nullptr);
    sBinding.uiWidth = uiWidth;
    sBinding.uiHeight = uiHeight;
    sBinding.eFormat = eFormat;
    if (eDirect && bPacked) return;
  }
  if (eDirect && bPacked) {
    sMesa.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, iWidth, iHeight, eFormat, GL_UNSIGNED_BYTE, pBase);
  } else if (eDirect) {
    // GLES 1 has no row length for unpacking: one call per row.
    for (uint32_t y = 0; y < uiHeight; ++y)
      sMesa.TexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(y), iWidth, 1, eFormat, GL_UNSIGNED_BYTE,
                          pBase + y * ui64RowBytes);
  } else {
    static std::vector<uint8_t> s_aBand;  // used under the stand-in's lock
    const size_t uiOutRow = static_cast<size_t>(uiWidth) * 4;
    const uint32_t uiBandRows = static_cast<uint32_t>(std::max<size_t>(1, kBandBytes / uiOutRow));
    s_aBand.resize(static_cast<size_t>(std::min(uiBandRows, uiHeight)) * uiOutRow);
    for (uint32_t y0 = 0; y0 < uiHeight; y0 += uiBandRows) {
      const uint32_t uiRows = std::min(uiBandRows, uiHeight - y0);
      for (uint32_t y = 0; y < uiRows; ++y)
        ReadRowToRGBA(pBase + (y0 + y) * ui64RowBytes, s_aBand.data() + y * uiOutRow, uiWidth, sSource.ePixelFormat);
      sMesa.TexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(y0), iWidth, static_cast<GLsizei>(uiRows), GL_RGBA,
                          GL_UNSIGNED_BYTE, s_aBand.data());
    }
  }
}

}  // namespace

void ImagesForgetShareGroup(Display *psDisplay, uint64_t ui64Group) {
  auto &a = Bindings();
  a.erase(std::remove_if(a.begin(), a.end(),
                         [&](const Binding &s) { return s.psDisplay == psDisplay && s.ui64ShareGroup == ui64Group; }),
          a.end());
  BindingsChanged();
}

void ImagesForgetAll(Display *psDisplay) {
  auto &a = Bindings();
  a.erase(std::remove_if(a.begin(), a.end(), [&](const Binding &s) { return s.psDisplay == psDisplay; }), a.end());
  BindingsChanged();
  for (auto &ps : psDisplay->apsImages) Module()->pfnWSEGL_DeleteDrawable(ps->hDrawable);
  psDisplay->apsImages.clear();
}

}  // namespace pegl

using namespace pegl;

extern "C" {

EGLImageKHR PeglCreateImageKHR(EGLDisplay hDisplay, EGLContext hContext, EGLenum eTarget, EGLClientBuffer hBuffer,
                               const EGLint *piAttribs) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_NO_IMAGE_KHR;
  if (eTarget != EGL_NATIVE_PIXMAP_KHR || hContext != EGL_NO_CONTEXT) {
    SetError(EGL_BAD_PARAMETER);
    return EGL_NO_IMAGE_KHR;
  }
  for (int n = 0; piAttribs && piAttribs[n] != EGL_NONE; n += 2) {
    if (piAttribs[n] != EGL_IMAGE_PRESERVED_KHR) {
      SetError(EGL_BAD_PARAMETER);
      return EGL_NO_IMAGE_KHR;
    }
  }
  const WSEGL_FunctionTable *psModule = Module();
  WSEGLDrawableHandle hDrawable = nullptr;
  WSEGLRotationAngle eRotation = WSEGL_ROTATE_0;
  WSEGLError eError =
      psModule->pfnWSEGL_CreatePixmapDrawable(psDisplay->hModuleDisplay, nullptr, &hDrawable, hBuffer, &eRotation);
  if (eError != WSEGL_SUCCESS) {
    SetError(EglErrorFromWsegl(eError));
    return EGL_NO_IMAGE_KHR;
  }
  WSEGLDrawableParams sSource{}, sRender{};
  eError = psModule->pfnWSEGL_GetDrawableParameters(hDrawable, &sSource, &sRender, 0);
  if (eError != WSEGL_SUCCESS || !ParamsReadable(sSource)) {
    psModule->pfnWSEGL_DeleteDrawable(hDrawable);
    SetError(eError != WSEGL_SUCCESS ? EglErrorFromWsegl(eError) : EGL_BAD_NATIVE_PIXMAP);
    return EGL_NO_IMAGE_KHR;
  }
  auto psImage = std::make_unique<Image>();
  psImage->psDisplay = psDisplay;
  psImage->hDrawable = hDrawable;
  psDisplay->apsImages.push_back(std::move(psImage));
  SetError(EGL_SUCCESS);
  return psDisplay->apsImages.back().get();
}

EGLBoolean PeglDestroyImageKHR(EGLDisplay hDisplay, EGLImageKHR hImage) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Display *psDisplay = ValidDisplay(hDisplay);
  if (!psDisplay) return EGL_FALSE;
  auto &aps = psDisplay->apsImages;
  auto it = std::find_if(aps.begin(), aps.end(), [&](const std::unique_ptr<Image> &ps) { return ps.get() == hImage; });
  if (it == aps.end()) {
    SetError(EGL_BAD_PARAMETER);
    return EGL_FALSE;
  }
  auto &a = Bindings();
  a.erase(std::remove_if(a.begin(), a.end(), [&](const Binding &s) { return s.psImage == it->get(); }), a.end());
  BindingsChanged();
  Module()->pfnWSEGL_DeleteDrawable((*it)->hDrawable);
  aps.erase(it);
  SetError(EGL_SUCCESS);
  return EGL_TRUE;
}

void PeglEGLImageTargetTexture2DOES(GLenum eTarget, GLeglImageOES hImage) {
  std::lock_guard<std::mutex> sGuard(Lock());
  Context *psContext = Thread().psContext;
  if (!psContext || eTarget != GL_TEXTURE_2D) return;
  Display *psDisplay = psContext->psDisplay;
  Image *psImage = nullptr;
  for (auto &ps : psDisplay->apsImages)
    if (ps.get() == hImage) psImage = ps.get();
  if (!psImage) return;
  GLint iTexture = 0;
  Mesa()->GetIntegerv(GL_TEXTURE_BINDING_2D, &iTexture);
  const GLuint uiTexture = static_cast<GLuint>(iTexture);
  auto &a = Bindings();
  a.erase(std::remove_if(a.begin(), a.end(),
                         [&](const Binding &s) {
                           return s.psDisplay == psDisplay && s.ui64ShareGroup == psContext->ui64ShareGroup &&
                                  s.uiTexture == uiTexture;
                         }),
          a.end());
  a.push_back(Binding{psDisplay, psContext->ui64ShareGroup, uiTexture, psImage});
  BindingsChanged();
  Upload(a.back(), *psContext);
}

PEGL_EXPORT void glBindTexture(GLenum eTarget, GLuint uiTexture) {
  MesaApi *psMesa = Mesa();
  if (!psMesa) return;
  psMesa->BindTexture(eTarget, uiTexture);
  if (eTarget != GL_TEXTURE_2D || g_uiBindingCount.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> sGuard(Lock());
  Context *psContext = Thread().psContext;
  if (!psContext) return;
  for (Binding &s : Bindings())
    if (s.psDisplay == psContext->psDisplay && s.ui64ShareGroup == psContext->ui64ShareGroup &&
        s.uiTexture == uiTexture) {
      Upload(s, *psContext);
      return;
    }
}

}  // extern "C"
