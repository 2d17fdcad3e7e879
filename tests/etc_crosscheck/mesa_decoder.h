// Mesa's software ETC/EAC decoder, reached through a surfaceless EGL context.
// EGL is loaded at run time and the few EGL and GL names used are declared
// here, so the test builds without EGL or GL headers and libraries; it skips
// (or, under CI, fails) when EGL cannot be used.
#ifndef MESA_DECODER_H
#define MESA_DECODER_H

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace etc_crosscheck
{
// Allocations made while one lives are not reported as leaks: Mesa keeps a
// few bytes of its own for good (some even past unloading its driver).
struct LeakCheckPause
{
#if defined(__SANITIZE_ADDRESS__)
    // Scope ties each disable to one enable, so an early return cannot leave leak checking
    // switched off for the tests that follow.
    LeakCheckPause() { __lsan_disable(); }
    ~LeakCheckPause() { __lsan_enable(); }
#else
    LeakCheckPause() {}
    ~LeakCheckPause() {}
#endif
};

// The EGL 1.5 and OpenGL names this decoder uses, with their standard values.
using EGLDisplay = void*;
using EGLContext = void*;
using EGLConfig = void*;
using EGLSurface = void*;
using EGLint = int32_t;
using EGLBoolean = unsigned int;
using EGLenum = unsigned int;
using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLsizei = int;

constexpr EGLDisplay EGL_NO_DISPLAY = nullptr;
constexpr EGLContext EGL_NO_CONTEXT = nullptr;
constexpr EGLSurface EGL_NO_SURFACE = nullptr;
// Passed to eglCreateContext in place of a config. A context made this way is tied to no surface
// format, which suits a decoder that never draws to a surface.
constexpr EGLConfig EGL_NO_CONFIG_KHR = nullptr;
constexpr void* EGL_DEFAULT_DISPLAY = nullptr;
constexpr EGLenum EGL_PLATFORM_SURFACELESS_MESA = 0x31DD;
constexpr EGLenum EGL_OPENGL_API = 0x30A2;

constexpr GLenum GL_NO_ERROR = 0;
constexpr GLenum GL_TEXTURE_2D = 0x0DE1;
constexpr GLenum GL_UNPACK_ALIGNMENT = 0x0CF5;
constexpr GLenum GL_PACK_ALIGNMENT = 0x0D05;
constexpr GLenum GL_UNSIGNED_BYTE = 0x1401;
constexpr GLenum GL_SHORT = 0x1402;
constexpr GLenum GL_UNSIGNED_SHORT = 0x1403;
constexpr GLenum GL_RED = 0x1903;
constexpr GLenum GL_RGBA = 0x1908;
constexpr GLenum GL_RG = 0x8227;
constexpr GLenum GL_COMPRESSED_R11_EAC = 0x9270;
constexpr GLenum GL_COMPRESSED_SIGNED_R11_EAC = 0x9271;
constexpr GLenum GL_COMPRESSED_RG11_EAC = 0x9272;
constexpr GLenum GL_COMPRESSED_SIGNED_RG11_EAC = 0x9273;
constexpr GLenum GL_COMPRESSED_RGB8_ETC2 = 0x9274;
constexpr GLenum GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2 = 0x9276;
constexpr GLenum GL_COMPRESSED_RGBA8_ETC2_EAC = 0x9278;

using PFNEGLGETPROCADDRESSPROC = void* (*)(const char*);
using PFNEGLGETPLATFORMDISPLAYEXTPROC = EGLDisplay (*)(EGLenum, void*, const EGLint*);
using PFNEGLINITIALIZEPROC = EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*);
using PFNEGLBINDAPIPROC = EGLBoolean (*)(EGLenum);
using PFNEGLCREATECONTEXTPROC = EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
using PFNEGLMAKECURRENTPROC = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
using PFNEGLTERMINATEPROC = EGLBoolean (*)(EGLDisplay);
using PFNEGLDESTROYCONTEXTPROC = EGLBoolean (*)(EGLDisplay, EGLContext);
using PFNGLCOMPRESSEDTEXIMAGE2DPROC = void (*)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const void*);

// Owns one EGL display and one GL context, and the function pointers fetched for them.
// Construction either completes and sets m_ready or stops at the first failed step with a reason
// in m_why; callers test ready() before decode(), because the GL pointers may still be null
// otherwise. The context is current on the thread that ran the constructor, so decode() belongs on
// that same thread.
class MesaDecoder
{
public:
    // Runs the setup steps in dependency order and leaves through fail() plus return at the first
    // one that does not work. Handles not reached by then keep their null defaults, which is how
    // the destructor knows what there is to undo.
    MesaDecoder()
    {
        LeakCheckPause pause;
        // The last argument 0 keeps a value already set in the environment. The variable has to be
        // in place before the driver starts up, since Mesa reads it while choosing between
        // hardware and software rendering.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        // RTLD_NOW resolves the library's symbols here, so a broken installation shows up as a
        // failed load and not later in the middle of a call. RTLD_LOCAL keeps its symbols from
        // satisfying lookups by other libraries.
        m_library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!m_library)
            { fail("libEGL.so.1 cannot be loaded"); return; }
        auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(m_library, "eglGetProcAddress"));
        if (!getProc)
            { fail("eglGetProcAddress missing"); return; }
        // Has to be stored before the first proc() call below, because proc() calls through this
        // member.
        m_getProc = getProc;
        auto getDisplay = proc<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
        auto initialize = proc<PFNEGLINITIALIZEPROC>("eglInitialize");
        auto bindApi = proc<PFNEGLBINDAPIPROC>("eglBindAPI");
        auto createContext = proc<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
        auto makeCurrent = proc<PFNEGLMAKECURRENTPROC>("eglMakeCurrent");
        // These three go into members, unlike the other EGL entry points, because the destructor
        // needs them again.
        m_terminate = proc<PFNEGLTERMINATEPROC>("eglTerminate");
        m_destroyContext = proc<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext");
        m_makeCurrent = makeCurrent;
        if (!getDisplay || !initialize || !bindApi || !createContext || !makeCurrent || !m_terminate ||
            !m_destroyContext)
            { fail("EGL entry points missing"); return; }
        // The surfaceless platform needs no window system, so this also works on a machine without
        // a display server.
        m_display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major, minor;
        if (m_display == EGL_NO_DISPLAY || !initialize(m_display, &major, &minor))
            { fail("no surfaceless EGL display"); return; }
        // The bound API is per-thread state that starts out as OpenGL ES. Without this call the
        // next step would create an ES context, and ES has no glGetTexImage, which decode() uses
        // to read the pixels back.
        if (!bindApi(EGL_OPENGL_API))
            { fail("desktop GL not available"); return; }
        // A driver that does not accept a missing config returns EGL_NO_CONTEXT, which the next
        // check turns into a reason for not being ready. The null attribute list asks for the
        // default context version.
        m_context = createContext(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
        if (m_context == EGL_NO_CONTEXT || !makeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
            { fail("no surfaceless GL context"); return; }
        // The GL entry points are fetched once the context is current, and are tested together
        // below so that decode() can call them without checks of its own.
        m_genTextures = proc<void (*)(GLsizei, GLuint*)>("glGenTextures");
        m_deleteTextures = proc<void (*)(GLsizei, const GLuint*)>("glDeleteTextures");
        m_bindTexture = proc<void (*)(GLenum, GLuint)>("glBindTexture");
        m_compressedTexImage2D = proc<PFNGLCOMPRESSEDTEXIMAGE2DPROC>("glCompressedTexImage2D");
        m_getTexImage = proc<void (*)(GLenum, GLint, GLenum, GLenum, void*)>("glGetTexImage");
        m_pixelStorei = proc<void (*)(GLenum, GLint)>("glPixelStorei");
        m_getError = proc<GLenum (*)()>("glGetError");
        if (!m_genTextures || !m_deleteTextures || !m_bindTexture || !m_compressedTexImage2D || !m_getTexImage ||
            !m_pixelStorei || !m_getError)
            { fail("GL entry points missing"); return; }
        // The default alignment of 4 pads rows: three 2-byte pixels take 6 bytes but would be
        // stored as 8. decode() sizes its buffer for tightly packed rows, so padded ones would run
        // past its end.
        m_pixelStorei(GL_PACK_ALIGNMENT, 1);
        m_pixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Set last, so a true value means that every step above succeeded.
        m_ready = true;
    }

    // Undoes whatever the constructor achieved. A non-null context implies that the entry point
    // check passed, so m_makeCurrent and m_destroyContext can be called without testing them.
    ~MesaDecoder()
    {
        LeakCheckPause pause;
        if (m_context != EGL_NO_CONTEXT)
        {
            // A context that is still current is only marked for deletion by eglDestroyContext, so
            // it is released from the thread first.
            m_makeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            m_destroyContext(m_display, m_context);
        }
        // Also reached when eglInitialize failed, as the display handle is then already set; EGL
        // accepts terminating a display that was not initialized.
        if (m_display != EGL_NO_DISPLAY && m_terminate)
            m_terminate(m_display);
        // The library stays loaded: Mesa keeps threads and atexit handlers.
    }

    // False means that why() holds the failed step; after a successful setup why() is empty.
    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }

    // Uploads blocks of a width x height image in `internalFormat` and reads
    // the decoded pixels back as `format`/`type`. Empty on a GL error.
    std::vector<uint8_t> decode(GLenum internalFormat, int width, int height, const std::vector<uint8_t>& blocks,
                                GLenum format, GLenum type, size_t bytesPerPixel)
    {
        // Each call uses a texture of its own, so no image or size carries over from one decode to
        // the next.
        GLuint texture = 0;
        m_genTextures(1, &texture);
        m_bindTexture(GL_TEXTURE_2D, texture);
        // The byte count must match the block grid exactly or GL raises an error and the result is
        // empty. A 5 x 4 image in an 8-byte-per-block format spans two 4 x 4 blocks and needs 16
        // bytes.
        m_compressedTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, (GLsizei)blocks.size(),
                               blocks.data());
        // bytesPerPixel has to agree with format and type, for example 4 for GL_RG with GL_SHORT,
        // because glGetTexImage is not told how large the buffer is. The cast makes the product a
        // size_t before it can overflow an int.
        std::vector<uint8_t> out((size_t)width * height * bytesPerPixel);
        // Covers texture creation, binding and upload together. After a failed upload the readback
        // is skipped, since level 0 may hold no image.
        bool ok = m_getError() == GL_NO_ERROR;
        if (ok)
        {
            m_getTexImage(GL_TEXTURE_2D, 0, format, type, out.data());
            ok = m_getError() == GL_NO_ERROR;
        }
        // Runs on the failure path as well, so a rejected upload leaves no texture behind.
        // Deleting a bound texture also resets the binding to 0.
        m_deleteTextures(1, &texture);
        if (!ok)
            out.clear();
        return out;
    }

private:
    // F must match the real signature of the named function, as the cast checks nothing. A null
    // result stays null and is caught by the grouped checks in the constructor.
    template <class F> F proc(const char* name) { return reinterpret_cast<F>(m_getProc(name)); }

    // Records the reason only; the caller has to return by itself.
    void fail(const char* why) { m_why = why; }

    void* m_library = nullptr;
    PFNEGLGETPROCADDRESSPROC m_getProc = nullptr;
    PFNEGLTERMINATEPROC m_terminate = nullptr;
    PFNEGLDESTROYCONTEXTPROC m_destroyContext = nullptr;
    PFNEGLMAKECURRENTPROC m_makeCurrent = nullptr;
    // This handle and m_context double as progress markers for the destructor: null means the step
    // was not reached or gave nothing.
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    void (*m_genTextures)(GLsizei, GLuint*) = nullptr;
    void (*m_deleteTextures)(GLsizei, const GLuint*) = nullptr;
    void (*m_bindTexture)(GLenum, GLuint) = nullptr;
    PFNGLCOMPRESSEDTEXIMAGE2DPROC m_compressedTexImage2D = nullptr;
    void (*m_getTexImage)(GLenum, GLint, GLenum, GLenum, void*) = nullptr;
    void (*m_pixelStorei)(GLenum, GLint) = nullptr;
    GLenum (*m_getError)() = nullptr;
    bool m_ready = false;
    std::string m_why;
};

// The decoder the tests share, made on first use.
inline MesaDecoder& mesa()
{
    // Built once, even if several threads arrive together, and destroyed at program exit. A failed
    // setup is kept too, so later tests get the same reason without another attempt.
    static MesaDecoder decoder;
    return decoder;
}
} // namespace etc_crosscheck

// Skips the test (fails it under CI) when Mesa's EGL cannot be used.
#define REQUIRE_MESA()                                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!etc_crosscheck::mesa().ready())                                                                           \
        {                                                                                                              \
            if (::mftest::InCI())                                                                                      \
                FAIL() << "Mesa EGL unusable: " << etc_crosscheck::mesa().why();                                       \
            GTEST_SKIP() << "Mesa EGL unusable: " << etc_crosscheck::mesa().why();                                     \
        }                                                                                                              \
    } while (0)

#endif
