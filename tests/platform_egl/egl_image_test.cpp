// The compositor's half: a GLES 1.1 context on the compositor display, EGL
// images over buffers drawn as textures, and what is left after a cycle.
#include <GLES/gl.h>
#include <GLES/glext.h>

#include "egl_test_support.h"

namespace egltest {
namespace {

// Checks that EGL images over client buffers appear correctly when a GLES 1.1 context draws them
// as textures into window 0. The fixture opens the compositor display, makes a surface and context
// current and looks up the extension functions. A test then wraps a FakePixmap in an image,
// attaches it to a texture, draws, swaps, and reads colours from the fake window's memory. The
// swap has to come before the read, since the buffer examined is the one swapped last. Pixmaps and
// their pixels belong to the test and must stay in place while their image is drawn.
const uint32_t kScreenW = 64, kScreenH = 32, kScreenStride = 80 * 4;

class EglImageTest : public EglTest {
 protected:
  // Also called by hand in the last test after eglTerminate, so it has to assign every handle
  // anew. The base SetUp runs first because it resets the fake's counters.
  void SetUp() override {
    EglTest::SetUp();
    m_hDisplay = OpenDisplay(kCompositorDisplay);
    // Window 0 must exist before the surface is created on it. Its rows are 80 pixels (320 bytes)
    // apart but only 64 are visible, so code that ignores the stride puts pixels in the wrong
    // place.
    FakeAddWindow(0, kScreenW, kScreenH, WSEGL_PIXELFORMAT_ARGB8888, kScreenStride, 2);
    // As the compositor sets up: any configuration, window 0, GLES 1.x.
    const EGLint aiNone[] = {EGL_NONE};
    EGLConfig hConfig = nullptr;
    EGLint iCount = 0;
    ASSERT_EQ(eglChooseConfig(m_hDisplay, aiNone, &hConfig, 1, &iCount), EGL_TRUE);
    ASSERT_EQ(iCount, 1);
    m_hSurface = eglCreateWindowSurface(m_hDisplay, hConfig, Window(0), nullptr);
    ASSERT_NE(m_hSurface, EGL_NO_SURFACE) << eglGetError();
    // The empty attribute list leaves the client version at EGL's default of 1, which gives the
    // GLES 1.x context that the fixed-function calls below need.
    m_hContext = eglCreateContext(m_hDisplay, hConfig, EGL_NO_CONTEXT, aiNone);
    ASSERT_NE(m_hContext, EGL_NO_CONTEXT);
    ASSERT_EQ(eglMakeCurrent(m_hDisplay, m_hSurface, m_hSurface, m_hContext), EGL_TRUE);
    m_pfnCreate = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    m_pfnDestroy = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    m_pfnTarget = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    ASSERT_TRUE(m_pfnCreate && m_pfnDestroy && m_pfnTarget);
  }

  // The texture over the whole screen, its first memory row at the top.
  static void DrawTexture(GLuint uiTexture) {
    // Strip order: bottom left, bottom right, top left, top right.
    static const GLfloat afVertices[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    // t is 1 at the bottom and 0 at the top. Texture row 0 is the first in memory, so the third
    // vertex, top left, gets (0, 0).
    static const GLfloat afTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};
    glViewport(0, 0, kScreenW, kScreenH);
    // Opaque black is none of the expected colours, so a quad that was not drawn cannot pass on
    // the pixels of an earlier frame.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, uiTexture);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    // GL keeps only the pointers until the draw call; the arrays are static and outlive it.
    glVertexPointer(2, GL_FLOAT, 0, afVertices);
    glTexCoordPointer(2, GL_FLOAT, 0, afTexCoords);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }

  // Colour of the screen quadrant (column, row) in the buffer swapped last.
  static std::vector<uint8_t> Quadrant(uint32_t uiColumn, uint32_t uiRow) {
    const int iBuffer = FakeWindowLastSwapped(0);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_GE(iBuffer, 0);
    // Samples the middle of the quadrant, away from its edges. Column 1, row 0 gives x = 32 + 16 =
    // 48 and y = 0 + 8 = 8.
    return PixelAt(FakeWindowBuffer(0, static_cast<uint32_t>(iBuffer)), kScreenStride,
                   uiColumn * kScreenW / 2 + kScreenW / 4, uiRow * kScreenH / 2 + kScreenH / 4, 4);
  }

  EGLDisplay m_hDisplay = EGL_NO_DISPLAY;
  EGLSurface m_hSurface = EGL_NO_SURFACE;
  EGLContext m_hContext = EGL_NO_CONTEXT;
  PFNEGLCREATEIMAGEKHRPROC m_pfnCreate = nullptr;
  PFNEGLDESTROYIMAGEKHRPROC m_pfnDestroy = nullptr;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC m_pfnTarget = nullptr;
};

// No size is passed when the surface is created, so these values must come from the module's
// window.
TEST_F(EglImageTest, SurfaceHasTheScreensSize) {
  EGLint iWidth = 0, iHeight = 0;
  EXPECT_EQ(eglQuerySurface(m_hDisplay, m_hSurface, EGL_WIDTH, &iWidth), EGL_TRUE);
  EXPECT_EQ(eglQuerySurface(m_hDisplay, m_hSurface, EGL_HEIGHT, &iHeight), EGL_TRUE);
  EXPECT_EQ(iWidth, static_cast<EGLint>(kScreenW));
  EXPECT_EQ(iHeight, static_cast<EGLint>(kScreenH));
  const std::string sVersion = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  EXPECT_NE(sVersion.find("OpenGL ES-CM 1.1"), std::string::npos) << sVersion;
}

// One pixel format with its texels spelled out as bytes in memory order. Every texel must be
// uiBytes long, as the test places them that far apart.
struct ImageCase {
  const char *pszName;
  WSEGLPixelFormat eFormat;
  uint32_t uiBytes;
  // Top-left, top-right, bottom-left, bottom-right texels in the format, and
  // the replacement of the top-left one.
  std::vector<std::vector<uint8_t>> aaTexels;
  // Must come out as yellow on the screen.
  std::vector<uint8_t> aNewTopLeft;
};

// Found by GoogleTest when it prints a parameter; without it the struct would be shown as raw
// bytes.
void PrintTo(const ImageCase &c, std::ostream *ps) { *ps << c.pszName; }

class EglImageFormatTest : public EglImageTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(EglImageFormatTest, TextureShowsWhatTheBufferHoldsWhenDrawn) {
  const ImageCase &c = GetParam();
  // A 2x2 buffer whose rows are 3 pixels apart.
  const uint32_t uiStride = 3 * c.uiBytes;
  // The filler also stays in the gap after each row, so reading the rows as if they were packed
  // brings a wrong colour to the screen.
  std::vector<uint8_t> aPixels(2 * uiStride, 0x55);
  // Texel i goes to row i / 2, column i % 2. With 4 bytes per texel, i = 2 lands at offset 12, the
  // start of the second row.
  for (uint32_t i = 0; i < 4; ++i)
    std::copy(c.aaTexels[i].begin(), c.aaTexels[i].end(), aPixels.begin() + (i / 2) * uiStride + (i % 2) * c.uiBytes);
  FakePixmap sPixmap{2, 2, uiStride, c.eFormat, aPixels.data()};

  EGLImageKHR hImage = m_pfnCreate(m_hDisplay, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sPixmap, nullptr);
  ASSERT_NE(hImage, EGL_NO_IMAGE_KHR) << eglGetError();
  // The image holds one module drawable until it is destroyed.
  EXPECT_EQ(FakeGetStats().iLivePixmaps, 1);
  GLuint uiTexture = 0;
  glGenTextures(1, &uiTexture);
  glBindTexture(GL_TEXTURE_2D, uiTexture);
  // The default minification filter expects mipmaps, which this texture lacks, and would leave it
  // incomplete. Nearest sampling also keeps each quadrant one flat colour.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  m_pfnTarget(GL_TEXTURE_2D, hImage);

  // Screen pixels are B,G,R,A.
  const std::vector<uint8_t> aRed{0, 0, 255, 255}, aGreen{0, 255, 0, 255}, aBlue{255, 0, 0, 255},
      aWhite{255, 255, 255, 255}, aYellow{0, 255, 255, 255};
  DrawTexture(uiTexture);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
  EXPECT_EQ(Quadrant(0, 0), aRed);
  EXPECT_EQ(Quadrant(1, 0), aGreen);
  EXPECT_EQ(Quadrant(0, 1), aBlue);
  EXPECT_EQ(Quadrant(1, 1), aWhite);

  // The client draws again into the same buffer; the next frame shows it.
  std::copy(c.aNewTopLeft.begin(), c.aNewTopLeft.end(), aPixels.begin());
  // The bytes changed behind the library's back and m_pfnTarget is not called again, so drawing
  // alone has to pick up the new contents.
  DrawTexture(uiTexture);
  ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
  EXPECT_EQ(Quadrant(0, 0), aYellow);
  // Only the top-left texel was replaced; the others must survive the second read of the buffer.
  EXPECT_EQ(Quadrant(1, 1), aWhite);

  EXPECT_EQ(m_pfnDestroy(m_hDisplay, hImage), EGL_TRUE);
  EXPECT_EQ(FakeGetStats().iLivePixmaps, 0);
  // The handle is gone after the first destroy, and a second one must fail without giving the
  // drawable back twice.
  EXPECT_EQ(m_pfnDestroy(m_hDisplay, hImage), EGL_FALSE);
  EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
  glDeleteTextures(1, &uiTexture);
}

// In each row the first four texels show as red, green, blue and white. The 16-bit ones are stored
// low byte first: red in rgb565 is 0xf800, written 0x00, 0xf8.
INSTANTIATE_TEST_SUITE_P(
    Formats, EglImageFormatTest,
    ::testing::Values(
        ImageCase{"argb8888", WSEGL_PIXELFORMAT_ARGB8888, 4,
                  {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}}, {0, 255, 255, 255}},
        ImageCase{"abgr8888", WSEGL_PIXELFORMAT_ABGR8888, 4,
                  {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}, {255, 255, 0, 255}},
        ImageCase{"rgb565", WSEGL_PIXELFORMAT_RGB565, 2,
                  {{0x00, 0xf8}, {0xe0, 0x07}, {0x1f, 0x00}, {0xff, 0xff}}, {0xe0, 0xff}},
        // The fourth byte of the X formats is no alpha: drawn opaque.
        ImageCase{"xrgb8888", WSEGL_PIXELFORMAT_XRGB8888, 4,
                  {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}}, {0, 255, 255, 0}},
        ImageCase{"xbgr8888", WSEGL_PIXELFORMAT_XBGR8888, 4,
                  {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {255, 255, 255, 0}}, {255, 255, 0, 0}},
        ImageCase{"argb4444", WSEGL_PIXELFORMAT_ARGB4444, 2,
                  {{0x00, 0xff}, {0xf0, 0xf0}, {0x0f, 0xf0}, {0xff, 0xff}}, {0xf0, 0xff}},
        ImageCase{"argb1555", WSEGL_PIXELFORMAT_ARGB1555, 2,
                  {{0x00, 0xfc}, {0xe0, 0x83}, {0x1f, 0x80}, {0xff, 0xff}}, {0xe0, 0xff}}),
    [](const ::testing::TestParamInfo<ImageCase> &s) { return std::string(s.param.pszName); });

// A W x H buffer (rows stride pixels apart) whose quadrants hold the four
// texels, top-left, top-right, bottom-left, bottom-right.
std::vector<uint8_t> Quadrants(uint32_t uiWidth, uint32_t uiHeight, uint32_t uiStride,
                               const std::vector<std::vector<uint8_t>> &aaTexels) {
  // Taken from the first texel, so the list must not be empty and all four need the same size.
  const size_t uiBytes = aaTexels[0].size();
  // uiStride counts pixels here, whereas FakePixmap takes its stride in bytes.
  std::vector<uint8_t> a(static_cast<size_t>(uiStride) * uiHeight * uiBytes, 0x55);
  for (uint32_t y = 0; y < uiHeight; ++y)
    for (uint32_t x = 0; x < uiWidth; ++x) {
      // Multiplying before dividing yields 0 or 1 for each half. In a 6 x 4 buffer, x = 3 and y =
      // 1 give (2 / 4) * 2 + 6 / 6 = 1, the top-right texel.
      const auto &aTexel = aaTexels[(y * 2 / uiHeight) * 2 + x * 2 / uiWidth];
      std::copy(aTexel.begin(), aTexel.end(), a.begin() + (static_cast<size_t>(y) * uiStride + x) * uiBytes);
    }
  return a;
}

// The buffer under one image changes size, row gaps and format between
// frames; each frame shows it whole.
TEST_F(EglImageTest, TextureFollowsItsBuffersSizeAndFormat) {
  const std::vector<uint8_t> aRed{0, 0, 255, 255}, aGreen{0, 255, 0, 255}, aBlue{255, 0, 0, 255},
      aWhite{255, 255, 255, 255};
  // The three tables hold the same four colours in different encodings, so every step expects the
  // same picture.
  const std::vector<std::vector<uint8_t>> aaBGRA{aRed, aGreen, aBlue, aWhite};
  const std::vector<std::vector<uint8_t>> aaRGBA{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, aWhite};
  const std::vector<std::vector<uint8_t>> aa565{{0x00, 0xf8}, {0xe0, 0x07}, {0x1f, 0x00}, {0xff, 0xff}};
  // Each step differs from the one before in size, stride or format, apart from the second, which
  // repeats the first to cover an unchanged buffer. uiStride is in pixels.
  struct Step {
    const char *pszName;
    uint32_t uiWidth, uiHeight, uiStride;
    WSEGLPixelFormat eFormat;
    const std::vector<std::vector<uint8_t>> &aaTexels;
  } const asSteps[] = {
      {"packed argb8888", 4, 2, 4, WSEGL_PIXELFORMAT_ARGB8888, aaBGRA},
      {"the same again", 4, 2, 4, WSEGL_PIXELFORMAT_ARGB8888, aaBGRA},
      {"larger, with row gaps", 6, 4, 7, WSEGL_PIXELFORMAT_ARGB8888, aaBGRA},
      {"abgr8888 of the same size", 6, 4, 7, WSEGL_PIXELFORMAT_ABGR8888, aaRGBA},
      {"smaller rgb565", 2, 2, 3, WSEGL_PIXELFORMAT_RGB565, aa565},
      {"packed argb8888 of the same size", 2, 2, 2, WSEGL_PIXELFORMAT_ARGB8888, aaBGRA},
  };
  std::vector<uint8_t> aPixels = Quadrants(4, 2, 4, aaBGRA);
  FakePixmap sPixmap{4, 2, 16, WSEGL_PIXELFORMAT_ARGB8888, aPixels.data()};
  EGLImageKHR hImage = m_pfnCreate(m_hDisplay, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sPixmap, nullptr);
  ASSERT_NE(hImage, EGL_NO_IMAGE_KHR) << eglGetError();
  GLuint uiTexture = 0;
  glGenTextures(1, &uiTexture);
  glBindTexture(GL_TEXTURE_2D, uiTexture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // The image is attached once, before the loop. Later steps rely on drawing to notice what
  // changed in the pixmap.
  m_pfnTarget(GL_TEXTURE_2D, hImage);
  for (const Step &c : asSteps) {
    SCOPED_TRACE(c.pszName);
    // The assignment may move the vector's storage, so the pointer in sPixmap has to be renewed
    // before the next draw.
    aPixels = Quadrants(c.uiWidth, c.uiHeight, c.uiStride, c.aaTexels);
    // Overwritten in place, because the image was created from this struct's address. The stride
    // is turned into bytes: 7 pixels of ARGB8888 make 28, 3 of RGB565 make 6.
    sPixmap = FakePixmap{c.uiWidth, c.uiHeight, c.uiStride * static_cast<uint32_t>(c.aaTexels[0].size()),
                         c.eFormat, aPixels.data()};
    DrawTexture(uiTexture);
    ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
    EXPECT_EQ(Quadrant(0, 0), aRed);
    EXPECT_EQ(Quadrant(1, 0), aGreen);
    EXPECT_EQ(Quadrant(0, 1), aBlue);
    EXPECT_EQ(Quadrant(1, 1), aWhite);
    // Catches a GL error left by a change of size or format even when the picture looks right.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  EXPECT_EQ(m_pfnDestroy(m_hDisplay, hImage), EGL_TRUE);
  glDeleteTextures(1, &uiTexture);
}

TEST_F(EglImageTest, ImageCreationRefusesWhatIsNotAPixmap) {
  FakePixmap sPixmap{2, 2, 8, WSEGL_PIXELFORMAT_ARGB8888, nullptr};
  uint8_t aPixels[16] = {};
  sPixmap.pui8Pixels = aPixels;
  const EGLint aiPreserved[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
  // EGL_WIDTH is a valid EGL name but not an image attribute, so it must be refused.
  const EGLint aiOther[] = {EGL_WIDTH, 2, EGL_NONE};
  // One call and the error it must leave; EGL_SUCCESS marks the case in which an image is
  // expected.
  struct Case {
    EGLContext hContext;
    EGLenum eTarget;
    void *pvBuffer;
    const EGLint *piAttribs;
    EGLint iError;
  } const asCases[] = {
      {EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR, &sPixmap, nullptr, EGL_BAD_PARAMETER},
      {m_hContext, EGL_NATIVE_PIXMAP_KHR, &sPixmap, nullptr, EGL_BAD_PARAMETER},
      {EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sPixmap, aiOther, EGL_BAD_PARAMETER},
      {EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, nullptr, nullptr, EGL_BAD_NATIVE_PIXMAP},
      {EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sPixmap, aiPreserved, EGL_SUCCESS},
  };
  for (const Case &c : asCases) {
    EGLImageKHR h = m_pfnCreate(m_hDisplay, c.hContext, c.eTarget, c.pvBuffer, c.piAttribs);
    EXPECT_EQ(eglGetError(), c.iError);
    // Handle and error must agree: an image exactly when no error is reported.
    EXPECT_EQ(h != EGL_NO_IMAGE_KHR, c.iError == EGL_SUCCESS);
    // The accepted image is destroyed so that the count at the end covers only what refused calls
    // left behind.
    if (h != EGL_NO_IMAGE_KHR) {
      EXPECT_EQ(m_pfnDestroy(m_hDisplay, h), EGL_TRUE);
    }
  }
  // A YUV buffer cannot be read: the drawable is given back.
  FakePixmap sYuv{2, 2, 8, WSEGL_PIXELFORMAT_NV12, aPixels};
  EXPECT_EQ(m_pfnCreate(m_hDisplay, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sYuv, nullptr), EGL_NO_IMAGE_KHR);
  EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_PIXMAP);
  EXPECT_EQ(FakeGetStats().iLivePixmaps, 0);
}

TEST_F(EglImageTest, TerminateGivesBackEverythingAndLeavesNoDescriptor) {
  // Uses the fixture's display and leaves a fresh one open. A failed ASSERT inside returns from
  // the lambda only, not from the test.
  auto Cycle = [&]() {
    uint8_t aPixels[16] = {};
    FakePixmap sPixmap{2, 2, 8, WSEGL_PIXELFORMAT_ARGB8888, aPixels};
    EGLImageKHR hImage = m_pfnCreate(m_hDisplay, EGL_NO_CONTEXT, EGL_NATIVE_PIXMAP_KHR, &sPixmap, nullptr);
    ASSERT_NE(hImage, EGL_NO_IMAGE_KHR);
    GLuint uiTexture = 0;
    glGenTextures(1, &uiTexture);
    glBindTexture(GL_TEXTURE_2D, uiTexture);
    m_pfnTarget(GL_TEXTURE_2D, hImage);
    DrawTexture(uiTexture);
    ASSERT_EQ(eglSwapBuffers(m_hDisplay, m_hSurface), EGL_TRUE);
    // Deleted while its context is still current, as GL calls have no effect on it afterwards.
    glDeleteTextures(1, &uiTexture);
    // Left for eglTerminate: the image, the surface, the context.
    ASSERT_EQ(eglMakeCurrent(m_hDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    // The context is released first, because EGL puts off destroying a context or surface that is
    // still current.
    ASSERT_EQ(eglTerminate(m_hDisplay), EGL_TRUE);
    // Read before SetUp below, which resets the counters and adds a new live window.
    EXPECT_EQ(FakeGetStats().iLivePixmaps, 0);
    EXPECT_EQ(FakeGetStats().iLiveWindows, 0);
    SetUp();
  };
  // A first round opens whatever is opened once and then kept, so that the count taken next is a
  // steady baseline.
  Cycle();
  const int iDescriptors = OpenDescriptors();
  // Several rounds, so that a descriptor lost in each one adds up to a visible difference.
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(OpenDescriptors(), iDescriptors);
  EXPECT_EQ(FakeGetStats().iClose, 0);  // SetUp reset the counters after the last close
}

}  // namespace
}  // namespace egltest
