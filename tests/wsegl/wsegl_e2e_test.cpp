// End to end in client mode: a GLES2 program renders through the EGL
// stand-in and the module into a window of a qub_server -nocomp, and a
// raw-protocol client finds the exact pixels in the window's buffer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qubserver_peer.h"
#include "wsegl_test_env.h"

namespace {

using qubsrv::Bytes;

// The program with its stdin and stdout on pipes; every read is bounded.
class Program {
  public:
    // Starts the child with both pipes in place. If a pipe cannot be made, the members keep their
    // -1 values: Say then does nothing, and Line waits out its timeout and returns "", because
    // poll ignores a negative descriptor.
    Program(const std::string &sDir, unsigned uiWidth, unsigned uiHeight)
    {
        // putenv keeps the pointer it is given rather than a copy, so these strings must stay
        // alive until execv. Building them before fork also spares the child any allocation.
        std::string sHome = "HOME=" + sDir;
        std::string sSocket = "QUB_TRANS_SOCKET=" + sDir + "/sock";
        int aiIn[2], aiOut[2];
        // Close-on-exec drops the original pipe ends when the program starts, while the copies
        // dup2 makes on 0 and 1 lack the flag and survive. Otherwise the program would hold a
        // write end of its own stdin and never see end of file.
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0)
            return;
        std::string sW = std::to_string(uiWidth), sH = std::to_string(uiHeight);
        char *apszArgs[] = {const_cast<char *>(WSEGL_GLES2_WINDOW_PATH), &sW[0], &sH[0], nullptr};
        m_iPid = fork();
        if (m_iPid == 0) {
            dup2(aiIn[0], 0);
            dup2(aiOut[1], 1);
            putenv(&sHome[0]);
            putenv(&sSocket[0]);
            unsetenv("QUB_WINDOW_BUFFERS");
            execv(apszArgs[0], apszArgs);
            // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited
            // from the test process, and the parent then sees end of output.
            _exit(127);
        }
        // The parent must drop the child's ends, or reading m_iOut would not report end of file
        // after the program exits.
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_iOut = aiOut[0];
    }
    ~Program()
    {
        // Order matters: the quit line or the closed stdin ends the program's command loop, and
        // only then does Reap wait for it. Say may already have closed m_iIn, hence the check that
        // follows.
        Say("quit");
        if (m_iIn >= 0)
            close(m_iIn);
        if (m_iOut >= 0)
            close(m_iOut);
        if (m_iPid > 0)
            qubsrv::Reap(m_iPid);
    }
    void Say(const std::string &sLine)
    {
        std::string s = sLine + "\n";
        // A short or failed write closes the pipe and sets -1, so later calls do nothing and the
        // destructor does not close it twice.
        if (m_iIn >= 0 && write(m_iIn, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            close(m_iIn), m_iIn = -1;
    }
    // The next line, or "" after the timeout or end of output.
    std::string Line(int iTimeoutMs = 20000)
    {
        // A fixed deadline, so output that arrives in many small pieces shares one timeout instead
        // of restarting it with each read.
        int64_t iEnd = qubsrv::NowMs() + iTimeoutMs;
        for (;;) {
            // Buffered text is searched before polling, since one read can bring several lines and
            // the later ones would otherwise wait for new output.
            size_t uiEol = m_sBuffered.find('\n');
            if (uiEol != std::string::npos) {
                std::string s = m_sBuffered.substr(0, uiEol);
                m_sBuffered.erase(0, uiEol + 1);
                return s;
            }
            int iLeft = static_cast<int>(iEnd - qubsrv::NowMs());
            struct pollfd sPoll = {m_iOut, POLLIN, 0};
            // An incomplete line stays in m_sBuffered on a timeout, so a later call can still
            // finish it.
            if (iLeft <= 0 || poll(&sPoll, 1, iLeft) <= 0)
                return "";
            char acBuf[256];
            ssize_t iGot = read(m_iOut, acBuf, sizeof(acBuf));
            if (iGot <= 0)
                return "";
            m_sBuffered.append(acBuf, static_cast<size_t>(iGot));
        }
    }

  private:
    pid_t m_iPid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::string m_sBuffered;
};

// A privileged raw client that reads what a window's buffers hold.
class Inspector {
  public:
    explicit Inspector(const qubsrv::Server &sServer) : m_sPeer(sServer)
    {
        // The announcement carries the server's cookie and must come before the other requests; a
        // reply with another opcode leaves Ok() false.
        m_bOk = m_sPeer.Call(qubsrv::Announce(1, sServer.Cookie())).Op() == qubsrv::kAnnounce;
    }
    bool Ok() const { return m_bOk; }
    uint32_t Atom(const std::string &sName)
    {
        return qubsrv::ReplyAtom(m_sPeer.Call(qubsrv::InternAtom(sName)));
    }
    Bytes Read(unsigned uiWindow, uint8_t ui8Namespace, const std::string &sName, int *piFD = nullptr)
    {
        // A descriptor that arrives with the reply passes to the caller when piFD is given, and
        // the caller must close it. Otherwise it is closed here so that it does not leak.
        qubsrv::Message s = m_sPeer.Call(qubsrv::ReadProperty(uiWindow, ui8Namespace, Atom(sName)));
        if (piFD)
            *piFD = s.iFD;
        else if (s.iFD >= 0)
            close(s.iFD);
        if (s.Op() != qubsrv::kReadProperty)
            return Bytes();
        // The value starts after three leading reply bytes. An empty result can mean a refused
        // read as well as an empty property.
        return Bytes(s.ab.begin() + 3, s.ab.end());
    }
    bool Set(unsigned uiWindow, const std::string &sName, const Bytes &abValue)
    {
        return m_sPeer.Call(qubsrv::SetProperty(uiWindow, 0, Atom(sName), abValue)).Op() ==
               qubsrv::kSetProperty;
    }
    // The bytes of the buffer that "current_buffer" names: rows at "bytestride".
    Bytes CurrentPicture(unsigned uiWindow, uint32_t *puiStride, unsigned uiHeight)
    {
        // The value is a single byte used as an index: 1 makes the code below fetch the descriptor
        // of "buffer1".
        Bytes abCurrent = Read(uiWindow, 1, "current_buffer");
        Bytes abStride = Read(uiWindow, 0, "bytestride");
        if (abCurrent.size() != 1 || abStride.size() != 4)
            return Bytes();
        *puiStride = qubsrv::Get32(abStride, 0);
        int iFD = -1;
        Read(uiWindow, 1, "buffer" + std::to_string(abCurrent[0]), &iFD);
        if (iFD < 0)
            return Bytes();
        size_t uiBytes = static_cast<size_t>(*puiStride) * uiHeight;
        Bytes ab;
        // The pixels are copied out before unmapping, so the result no longer changes when the
        // program draws again. A failed mapping gives an empty result.
        void *pv = mmap(nullptr, uiBytes, PROT_READ, MAP_SHARED, iFD, 0);
        if (pv != MAP_FAILED) {
            ab.assign(static_cast<uint8_t *>(pv), static_cast<uint8_t *>(pv) + uiBytes);
            munmap(pv, uiBytes);
        }
        close(iFD);
        return ab;
    }

  private:
    qubsrv::Peer m_sPeer;
    bool m_bOk = false;
};

// B, G, R, A of one pixel; rows top first.
std::string PixelAt(const Bytes &ab, uint32_t uiStride, unsigned x, unsigned y)
{
    // With stride 256, pixel (11, 26) starts at 26 * 256 + 11 * 4 = 6700.
    size_t i = static_cast<size_t>(y) * uiStride + x * 4u;
    char acText[32];
    snprintf(acText, sizeof(acText), "%u,%u,%u,%u", ab[i], ab[i + 1], ab[i + 2], ab[i + 3]);
    return acText;
}

void ExpectScene(const Bytes &ab, uint32_t uiStride, unsigned uiWidth, unsigned uiHeight)
{
    ASSERT_EQ(ab.size(), static_cast<size_t>(uiStride) * uiHeight);
    const std::string sBlue = "255,0,0,255", sRed = "0,0,255,255", sGreen = "0,255,0,255";
    // Points lie on both sides of the block edges. GL row y is row height - 1 - y from the top, so
    // at height 32 the red rows 2 to 5 become 29 down to 26, and rows 30 and 25 must be blue. A
    // picture stored upside down fails at (0, 0).
    struct Point {
        unsigned x, y;  // y counts from the top row
        const std::string &sExpected;
    } asPoints[] = {
        {0, 0, sGreen},
        {1, 1, sGreen},
        {2, 0, sBlue},
        {0, 2, sBlue},
        {4, uiHeight - 3, sRed},           // GL (4, 2) is the red block's corner
        {11, uiHeight - 6, sRed},          // and GL (11, 5) its far one
        {12, uiHeight - 3, sBlue},
        {4, uiHeight - 2, sBlue},
        {3, uiHeight - 3, sBlue},
        {4, uiHeight - 7, sBlue},
        {uiWidth - 1, uiHeight - 1, sBlue},
        {uiWidth / 2, uiHeight / 2, sBlue},
    };
    for (const Point &sPoint : asPoints)
        EXPECT_EQ(PixelAt(ab, uiStride, sPoint.x, sPoint.y), sPoint.sExpected)
            << "at " << sPoint.x << "," << sPoint.y;
}

bool ParseDrawn(const std::string &sLine, int *piW, int *piH, size_t *puiBefore, size_t *puiAfter)
{
    // All four numbers must be read, so an "error" line or the "" of a timeout is rejected.
    return sscanf(sLine.c_str(), "drawn %d %d fds %zu %zu", piW, piH, puiBefore, puiAfter) == 4;
}

TEST(WseglEndToEnd, Gles2ProgramPixelsResizeAndDescriptors)
{
    // Declared first and so destroyed last: the program quits and is reaped while the server still
    // exists.
    qubsrv::Server sServer;
    ASSERT_TRUE(sServer.Up()) << sServer.Log();
    Program sProgram(sServer.Dir(), 64, 32);
    std::string sLine = sProgram.Line();
    unsigned uiWindow = 0;
    ASSERT_EQ(sscanf(sLine.c_str(), "window %u", &uiWindow), 1) << sLine << sServer.Log();
    Inspector sInspector(sServer);
    ASSERT_TRUE(sInspector.Ok());

    // The first frames land in the window's buffers, top row first, B,G,R,A.
    int iW = 0, iH = 0;
    size_t uiBefore = 0, uiAfter = 0;
    for (int iFrame = 0; iFrame < 3; iFrame++) {
        sProgram.Say("draw");
        // The answer is printed after eglSwapBuffers returns, so waiting for it keeps the
        // inspector from reading before the swap.
        sLine = sProgram.Line();
        ASSERT_TRUE(ParseDrawn(sLine, &iW, &iH, &uiBefore, &uiAfter)) << sLine;
        EXPECT_EQ(iW, 64);
        EXPECT_EQ(iH, 32);
        Bytes abCurrent = sInspector.Read(uiWindow, 1, "current_buffer");
        ASSERT_EQ(abCurrent.size(), 1u);
        // Three frames give indexes 0, 1, 0, which shows both that two buffers alternate and that
        // the first is used again.
        EXPECT_EQ(abCurrent[0], iFrame % 2);
        uint32_t uiStride = 0;
        Bytes abPicture = sInspector.CurrentPicture(uiWindow, &uiStride, 32);
        EXPECT_EQ(uiStride, 256u);
        ExpectScene(abPicture, uiStride, 64, 32);
    }

    // Another client changes "size": the drawable is made again at the new size.
    ASSERT_TRUE(sInspector.Set(uiWindow, "size", qubsrv::Size4(96, 40)));
    // The program queries the size before it swaps, so the first answer may still carry the old
    // size; the checks use the second.
    for (int i = 0; i < 2; i++) {
        sProgram.Say("draw");
        sLine = sProgram.Line();
        ASSERT_TRUE(ParseDrawn(sLine, &iW, &iH, &uiBefore, &uiAfter)) << sLine;
    }
    EXPECT_EQ(iW, 96);
    EXPECT_EQ(iH, 40);
    uint32_t uiStride = 0;
    Bytes abPicture = sInspector.CurrentPicture(uiWindow, &uiStride, 40);
    // 96 pixels need 384 bytes, but a row may be padded, so a larger stride is accepted.
    EXPECT_GE(uiStride, 96u * 4);
    ExpectScene(abPicture, uiStride, 96, 40);

    // Descriptors stay flat over many frames.
    sProgram.Say("frames 40");
    sLine = sProgram.Line();
    ASSERT_TRUE(ParseDrawn(sLine, &iW, &iH, &uiBefore, &uiAfter)) << sLine;
    EXPECT_EQ(uiAfter, uiBefore);
    // Taken after 40 frames at the new size, so buffers replaced by the resize do not disturb the
    // comparison over the next 20.
    size_t uiServerFDs = sServer.FDCount();
    sProgram.Say("frames 20");
    sLine = sProgram.Line();
    ASSERT_TRUE(ParseDrawn(sLine, &iW, &iH, &uiBefore, &uiAfter)) << sLine;
    EXPECT_EQ(uiAfter, uiBefore);
    EXPECT_EQ(sServer.FDCount(), uiServerFDs);
    abPicture = sInspector.CurrentPicture(uiWindow, &uiStride, 40);
    ExpectScene(abPicture, uiStride, 96, 40);
}

}  // namespace
