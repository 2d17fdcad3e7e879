// Continuous composition of four windows into a 1024 x 768 remote
// framebuffer by qub_server, beside a plain GLES 1.1 program on Mesa doing
// the same work per frame: upload every window, draw the blended quads,
// read the frame back and copy it into a framebuffer. Also the frame time
// with one large window, and the frame rate while an input device pipe is
// kept full. --server=PATH runs another qub_server than the one built here.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {
// Holds the built-in path until main replaces it, which happens before any benchmark runs.
// ServerPath() returns a pointer into this string, so assigning to it later would leave earlier
// callers with a stale pointer.
std::string g_sServerPath = QUB_SERVER_BUILT_PATH;
const char *ServerPath() { return g_sServerPath.c_str(); }
}  // namespace
// Expands to a call rather than a constant, so whatever uses the macro reads the path chosen at
// run time. It is defined ahead of the project headers so that they see this definition.
#define QUB_SERVER_PATH ServerPath()

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES/gl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "private_netns.h"
#include "qubpm_pipe_flooder.h"
#include "qubpm_remotefb.h"
#include "qubserver_peer.h"

namespace {

const uint32_t kScreenWidth = 1024, kScreenHeight = 768;

struct Placement {
    int iX, iY;
};

// Four windows of one size: side by side when they fit, else stacked.
std::vector<Placement> Places(unsigned uiWidth, unsigned uiHeight)
{
    std::vector<Placement> as;
    for (int i = 0; i < 4; i++) {
        // Two windows must fit both across and down. 256 x 256 passes (512 <= 1024, 512 <= 768)
        // and gives (0,0), (256,0), (0,256), (256,256); 1024 x 768 fails on the width, so all four
        // land on the origin and overlap fully.
        if (uiWidth * 2 <= kScreenWidth && uiHeight * 2 <= kScreenHeight)
            as.push_back({static_cast<int>((i % 2) * uiWidth), static_cast<int>((i / 2) * uiHeight)});
        else
            as.push_back({0, 0});
    }
    return as;
}

uint32_t Atom(qubsrv::Peer &sPeer, const std::string &sName)
{
    return qubsrv::ReplyAtom(sPeer.Call(qubsrv::InternAtom(sName)));
}

// Fills one buffer of a window through shared memory: the reply to the property read carries a
// file descriptor, which is mapped, written and released. Every failure returns silently and
// leaves the buffer as it was, so callers cannot tell whether the paint took place.
void Paint(qubsrv::Peer &sPeer, unsigned uiWindow, unsigned uiBuffer, uint32_t uiColour)
{
    qubsrv::Message s = sPeer.Call(
        qubsrv::ReadProperty(uiWindow, 1, Atom(sPeer, "buffer" + std::to_string(uiBuffer))));
    if (s.iFD < 0)
        return;
    struct stat sStat;
    if (fstat(s.iFD, &sStat) == 0) {
        // The length comes from the file and not from the window's size, so padding beyond the
        // visible pixels is filled as well.
        size_t uiBytes = static_cast<size_t>(sStat.st_size);
        void *pv = mmap(nullptr, uiBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.iFD, 0);
        if (pv != MAP_FAILED) {
            uint32_t *pui32 = static_cast<uint32_t *>(pv);
            for (size_t i = 0; i < uiBytes / 4; i++)
                pui32[i] = uiColour;
            munmap(pv, uiBytes);
        }
    }
    // The descriptor that came with the reply is ours to close. Both the failed and the successful
    // mapping reach this line; without it each painted window would leak one descriptor.
    close(s.iFD);
}

// Runs fn(screen, peer) against a continuously composing server without
// input devices, with an announced peer; skips when it does not compose.
template <typename Fn>
void WithComposer(benchmark::State &state, Fn fn)
{
    // Declared before the server so that it is already listening when the first frame comes and,
    // as locals are destroyed in reverse order, outlives both the server and the peer.
    qubpm::RemoteFramebuffer sScreen(kScreenWidth, kScreenHeight, false);
    if (!sScreen.Listening()) {
        state.SkipWithError("cannot listen as the remote framebuffer");
        return;
    }
    // Has to precede the server's construction, because a process receives its environment when it
    // starts. The variable stays set after this function returns.
    setenv("QUB_INPUT_DEVICES", "", 1);
    qubsrv::Server sServer({"-continuous", "-quiet"});
    // One received frame proves that the server composes. Checking it here ends a hopeless run
    // early instead of letting the windows be created and the timing loop run into its limit.
    if (!sServer.Up() || !sScreen.WaitFrames(1)) {
        state.SkipWithError("qub_server did not compose");
        return;
    }
    qubsrv::Peer sPeer(sServer);
    // The peer presents the server's cookie before fn sends any window request.
    sPeer.Call(qubsrv::Announce(1, sServer.Cookie()));
    fn(sScreen, sPeer);
}

// A window painted in one colour and shown; false (skipped) when refused.
bool ShowWindow(benchmark::State &state, qubsrv::Peer &sPeer, unsigned uiWidth, unsigned uiHeight,
                Placement sAt, uint32_t uiColour)
{
    qubsrv::Message s =
        sPeer.Call(qubsrv::CreateWindow(uiWidth, uiHeight, 1, 2, 0, 0, sAt.iX, sAt.iY));
    // The expected reply is three bytes long, with the 16-bit window number at offset 1. Any other
    // length counts as a refusal, and the number must not be read from it.
    if (s.ab.size() != 3) {
        state.SkipWithError("CREATE_WINDOW refused");
        return false;
    }
    unsigned uiWindow = qubsrv::Get16(s.ab, 1);
    // Painted before the blit request, so that the buffer already holds its colour when the window
    // is asked to be shown.
    Paint(sPeer, uiWindow, 0, uiColour);
    sPeer.Call(qubsrv::WindowRequest(qubsrv::kBlit, uiWindow));
    return true;
}

// Waits for uiWarmFrames frames, then for each next frame of a continuously
// composing server; the time between frames is the iteration's time.
void TimeFrames(benchmark::State &state, qubpm::RemoteFramebuffer &sScreen, unsigned uiWarmFrames,
                int iTimeoutMs)
{
    // The target is relative to the current count, so frames that arrived during set-up do not
    // shorten the warm-up. The result is not examined: if frames have stopped, the first timed
    // wait reports it.
    sScreen.WaitFrames(sScreen.Frames() + uiWarmFrames, iTimeoutMs);
    for (auto _ : state) {
        // The count is read afresh in every iteration. If several frames arrived since the last
        // wait, they are passed over rather than being counted as iterations of almost no length.
        unsigned uiNext = sScreen.Frames() + 1;
        auto sStart = std::chrono::steady_clock::now();
        if (!sScreen.WaitFrames(uiNext, iTimeoutMs)) {
            state.SkipWithError("no frame in time");
            break;
        }
        // This value is what the library adds up, since the benchmarks that come here are
        // registered with UseManualTime.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sStart).count());
    }
    // kIsRate divides by the summed manual time: 100 iterations that add up to 2 s are shown as 50
    // frames/s.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Compositor(benchmark::State &state)
{
    unsigned uiWidth = static_cast<unsigned>(state.range(0));
    unsigned uiHeight = static_cast<unsigned>(state.range(1));
    WithComposer(state, [&](qubpm::RemoteFramebuffer &sScreen, qubsrv::Peer &sPeer) {
        std::vector<Placement> asPlaces = Places(uiWidth, uiHeight);
        // Each window gets its own shade: 0xc03f3f3f, 0xc07e7e7e, 0xc0fcfcfc and 0xc1f9f9f8, the
        // last shift carrying one bit into the top byte. A refused window ends the lambda before
        // any timing.
        for (int i = 0; i < 4; i++)
            if (!ShowWindow(state, sPeer, uiWidth, uiHeight, asPlaces[i],
                            0xc0000000u | (0x3f3f3fu << i)))
                return;
        TimeFrames(state, sScreen, 10, 5000);
    });
}

// One window of the given size at (0, 0), painted once.
void OneWindow(benchmark::State &state)
{
    unsigned uiWidth = static_cast<unsigned>(state.range(0));
    unsigned uiHeight = static_cast<unsigned>(state.range(1));
    WithComposer(state, [&](qubpm::RemoteFramebuffer &sScreen, qubsrv::Peer &sPeer) {
        // At the registered 4096 x 4096 the window has 16,777,216 pixels, 64 MiB at four bytes
        // each, so the warm-up is short and a frame may take up to a minute.
        if (ShowWindow(state, sPeer, uiWidth, uiHeight, {0, 0}, 0xc0336699u))
            TimeFrames(state, sScreen, 3, 60000);
    });
}

// Four 256 x 256 windows while a writer keeps the pointer's pipe full
// (range 0), or with /dev/zero as the pointer (range 1).
void FloodedInput(benchmark::State &state)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and holds the
    // real folder name afterwards.
    char acDir[] = "/tmp/bench_compositor.XXXXXX";
    if (mkdtemp(acDir) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string sPipe = std::string(acDir) + "/rel";
    mkfifo(sPipe.c_str(), 0600);
    {
        // The inner scope makes sure that flooder, server and screen are gone before the pipe and
        // its folder are removed below.
        qubpm::RemoteFramebuffer sScreen(kScreenWidth, kScreenHeight, false);
        // Stays empty for range 1, where /dev/zero needs no writer.
        std::unique_ptr<qubpm::PipeFlooder> psFlooder;
        if (state.range(0) == 0) {
            setenv("QUB_INPUT_DEVICES", ("rel:" + sPipe).c_str(), 1);
            psFlooder.reset(new qubpm::PipeFlooder(sPipe));
        } else {
            // Reading /dev/zero neither blocks nor reaches an end, so this pointer always has
            // input waiting.
            setenv("QUB_INPUT_DEVICES", "rel:/dev/zero", 1);
        }
        qubsrv::Server sServer({"-continuous", "-quiet"});
        if (!sScreen.Listening() || !sServer.Up() || !sScreen.WaitFrames(1, 10000)) {
            state.SkipWithError("qub_server did not compose");
        } else {
            qubsrv::Peer sPeer(sServer);
            sPeer.Call(qubsrv::Announce(1, sServer.Cookie()));
            std::vector<Placement> asPlaces = Places(256, 256);
            for (int i = 0; i < 4; i++) {
                qubsrv::Message s = sPeer.Call(
                    qubsrv::CreateWindow(256, 256, 1, 2, 0, 0, asPlaces[i].iX, asPlaces[i].iY));
                if (s.ab.size() == 3)
                    Paint(sPeer, qubsrv::Get16(s.ab, 1), 0, 0xc0000000u | (0x3f3f3fu << i));
            }
            TimeFrames(state, sScreen, 3, 10000);
        }
        // Stopped explicitly while the flooder still exists, so the reader of the pipe goes away
        // before its writer.
        sServer.Stop();
    }
    // Cleared so that a server started later does not inherit a pipe that no longer exists. The
    // pipe is unlinked first because rmdir only removes an empty folder.
    unsetenv("QUB_INPUT_DEVICES");
    unlink(sPipe.c_str());
    rmdir(acDir);
}

// The same frames drawn directly on Mesa in a surfaceless context.
class PlainGLES {
public:
    // Must succeed before Setup, and Setup must run before Frame. On failure the handles obtained
    // so far stay in the members and the destructor releases them, so the caller only has to drop
    // the object.
    bool Open()
    {
        auto pfnGetPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (pfnGetPlatformDisplay == nullptr)
            return false;
        m_sDisplay = pfnGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_sDisplay == EGL_NO_DISPLAY || !eglInitialize(m_sDisplay, nullptr, nullptr))
            return false;
        const EGLint aiConfig[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_ES_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                   EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLConfig sConfig;
        EGLint iCount = 0;
        if (!eglChooseConfig(m_sDisplay, aiConfig, &sConfig, 1, &iCount) || iCount < 1)
            return false;
        const EGLint aiSurface[] = {EGL_WIDTH, static_cast<EGLint>(kScreenWidth), EGL_HEIGHT,
                                    static_cast<EGLint>(kScreenHeight), EGL_NONE};
        m_sSurface = eglCreatePbufferSurface(m_sDisplay, sConfig, aiSurface);
        // eglCreateContext makes a context for the API bound to the calling thread, so the binding
        // comes first.
        eglBindAPI(EGL_OPENGL_ES_API);
        // Version 1 provides the fixed-function calls used below, such as glVertexPointer and
        // glEnableClientState.
        const EGLint aiContext[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
        m_sContext = eglCreateContext(m_sDisplay, sConfig, EGL_NO_CONTEXT, aiContext);
        return m_sSurface != EGL_NO_SURFACE && m_sContext != EGL_NO_CONTEXT &&
               eglMakeCurrent(m_sDisplay, m_sSurface, m_sSurface, m_sContext);
    }
    ~PlainGLES()
    {
        if (m_sDisplay != EGL_NO_DISPLAY) {
            // A context that is still current is only marked for deletion when destroyed, so it is
            // released first. The textures go with the context.
            eglMakeCurrent(m_sDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (m_sContext != EGL_NO_CONTEXT)
                eglDestroyContext(m_sDisplay, m_sContext);
            if (m_sSurface != EGL_NO_SURFACE)
                eglDestroySurface(m_sDisplay, m_sSurface);
            eglTerminate(m_sDisplay);
        }
    }
    void Setup(unsigned uiWidth, unsigned uiHeight)
    {
        m_uiWidth = uiWidth;
        m_uiHeight = uiHeight;
        m_asPlaces = Places(uiWidth, uiHeight);
        // In little-endian memory the bytes are 80 80 80 c0, which GL_RGBA reads as mid grey with
        // alpha 192/255, about 0.75, so the quads really blend.
        m_aui32Window.assign(static_cast<size_t>(uiWidth) * uiHeight, 0xc0808080u);
        m_aui32Readback.resize(static_cast<size_t>(kScreenWidth) * kScreenHeight);
        m_aui32Framebuffer.resize(m_aui32Readback.size());
        glGenTextures(4, m_auiTextures);
        for (GLuint uiTexture : m_auiTextures) {
            glBindTexture(GL_TEXTURE_2D, uiTexture);
            // The default minifying filter expects mipmaps, and with level 0 alone the texture
            // would be incomplete and not be applied.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            // The null pointer only reserves storage; Frame uploads the pixels each time.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(uiWidth),
                         static_cast<GLsizei>(uiHeight), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        glClearColor(0.5f, 0.5f, 0.5f, 0.0f);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_TEXTURE_2D);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    void Frame()
    {
        // Matches the vertex order in the loop: bottom left, top left, bottom right, top right.
        // Texture row 0 goes to the top edge, so the window's first row is drawn uppermost.
        static const GLfloat afTexCoord[] = {0, 1, 0, 0, 1, 1, 1, 0};
        glClear(GL_COLOR_BUFFER_BIT);
        glTexCoordPointer(2, GL_FLOAT, 0, afTexCoord);
        for (int i = 0; i < 4; i++) {
            glBindTexture(GL_TEXTURE_2D, m_auiTextures[i]);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(m_uiWidth),
                            static_cast<GLsizei>(m_uiHeight), GL_RGBA, GL_UNSIGNED_BYTE,
                            m_aui32Window.data());
            // Converts pixels counted from the top left to GL's -1 to 1 range with y upwards. The
            // window at (256, 0) of 256 x 256 gives x from -0.5 to 0 and y from 1 down to 0.333.
            // The leading 2.0f keeps the division in floating point.
            float fX0 = 2.0f * m_asPlaces[i].iX / kScreenWidth - 1.0f;
            float fY0 = 1.0f - 2.0f * m_asPlaces[i].iY / kScreenHeight;
            float fX1 = fX0 + 2.0f * m_uiWidth / kScreenWidth;
            float fY1 = fY0 - 2.0f * m_uiHeight / kScreenHeight;
            const GLfloat afVertices[] = {fX0, fY1, fX0, fY0, fX1, fY1, fX1, fY0};
            glVertexPointer(2, GL_FLOAT, 0, afVertices);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        // Returns only when the drawing is finished, so the measured time includes rendering and
        // not just the queueing of commands.
        glReadPixels(0, 0, kScreenWidth, kScreenHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                     m_aui32Readback.data());
        // Stands for the copy into a framebuffer: 1024 x 768 x 4 = 3,145,728 bytes per frame.
        memcpy(m_aui32Framebuffer.data(), m_aui32Readback.data(), m_aui32Readback.size() * 4);
        benchmark::DoNotOptimize(m_aui32Framebuffer.data());
    }

private:
    EGLDisplay m_sDisplay = EGL_NO_DISPLAY;
    EGLSurface m_sSurface = EGL_NO_SURFACE;
    EGLContext m_sContext = EGL_NO_CONTEXT;
    unsigned m_uiWidth = 0, m_uiHeight = 0;
    std::vector<Placement> m_asPlaces;
    std::vector<uint32_t> m_aui32Window, m_aui32Readback, m_aui32Framebuffer;
    GLuint m_auiTextures[4] = {0, 0, 0, 0};
};

void Plain(benchmark::State &state)
{
    PlainGLES sGL;
    if (!sGL.Open()) {
        state.SkipWithError("no surfaceless GLES 1.1 context on Mesa");
        return;
    }
    sGL.Setup(static_cast<unsigned>(state.range(0)), static_cast<unsigned>(state.range(1)));
    // Ten untimed frames, as many as Compositor uses for its warm-up, keep first-use costs out of
    // the result.
    for (int i = 0; i < 10; i++)
        sGL.Frame();
    for (auto _ : state) {
        auto sStart = std::chrono::steady_clock::now();
        sGL.Frame();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sStart).count());
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Compositor)->Args({256, 256})->Args({1024, 768})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(Plain)->Args({256, 256})->Args({1024, 768})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(OneWindow)->Args({4096, 4096})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(FloodedInput)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char **argv)
{
    // --server=PATH: the qub_server to measure.
    int iKept = 1;
    // Removes our option and closes the gap: from {prog, --server=X, --other} the array becomes
    // {prog, --other} with iKept 2. iKept never passes i, so no unread argument is overwritten.
    for (int i = 1; i < argc; i++) {
        std::string sArg = argv[i];
        if (sArg.rfind("--server=", 0) == 0)
            g_sServerPath = sArg.substr(9);
        else
            argv[iKept++] = argv[i];
    }
    // The shortened count hides the leftover tail of argv from the library's own parsing.
    argc = iKept;
    // The remote framebuffer's address is fixed: a network namespace of our
    // own keeps other runs out of it.
    if (!mftest::EnterPrivateNetworkNamespace())
        fprintf(stderr, "bench_compositor: no private network namespace; sharing the host's\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
