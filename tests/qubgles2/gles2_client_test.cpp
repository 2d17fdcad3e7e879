// qub_test_gles2 against qub_server -nocomp and the EGL stand-in: a privileged
// window-manager peer counts the frames it publishes and reads the pixels of
// the window's buffers.
#include "child_process.h"
#include "qubserver_fixture.h"

#include <sys/mman.h>

#include <algorithm>
#include <memory>

namespace {

using gles2test::ChildProcess;
using namespace qubsrv;

// Runs the real client program and judges it by its exit status, its output text, the property
// events it causes and the pixels it leaves. Tests that draw first copy the shaders into a private
// folder, which is the client's working folder, then call RunWatched, which starts the client,
// maps its buffers and counts frames. Picture then sorts the mapped pixels into colour classes
// after the client has gone. Tests that need no server start m_sClient directly with a socket path
// that does not exist.
const int kClientTimeoutMs = 60000;
const char *const kShaders[] = {"qub_test_gles2_main.vert", "qub_test_gles2_main.frag",
                                "qub_test_gles2_pp.vert", "qub_test_gles2_pp.frag"};

bool CopyFile(const std::string &sFrom, const std::string &sTo)
{
    std::string sText = gles2test::ReadWholeFile(sFrom);
    // ReadWholeFile gives an empty string for a missing file too, so empty text counts as a failed
    // copy.
    if (sText.empty())
        return false;
    FILE *psFile = fopen(sTo.c_str(), "wb");
    if (!psFile)
        return false;
    bool bOk = fwrite(sText.data(), 1, sText.size(), psFile) == sText.size();
    // The file is closed whether or not the write worked, and the close counts as well, because
    // buffered bytes may reach the file only then.
    return fclose(psFile) == 0 && bOk;
}

// A window buffer mapped by the peer; it outlives the window.
struct MappedBuffer {
    uint8_t *pby = nullptr;
    size_t uiBytes = 0;
    ~MappedBuffer()
    {
        if (pby)
            munmap(pby, uiBytes);
    }
};

// What one buffer shows: ARGB8888 pixels, bytes B, G, R, A, rows at the stride.
struct Picture {
    size_t uiWhite = 0;     // R = G = B > 200
    size_t uiGreyWhite = 0; // R = G = B in 150..250: white dimmed by the pass
    size_t uiRed = 0;       // the cube's edges: red only
    size_t uiClear = 0;     // 0, 0, 0, 0
    size_t uiOther = 0;
    // The start values lie beyond any pixel, so the first drawn one replaces all four. A picture
    // with nothing drawn keeps iRight and iBottom at -1.
    int iLeft = INT32_MAX, iTop = INT32_MAX, iRight = -1, iBottom = -1; // drawn pixels

    static Picture Of(const uint8_t *pby, unsigned uiStride, unsigned uiWidth, unsigned uiHeight)
    {
        Picture s;
        for (unsigned y = 0; y < uiHeight; y++)
            for (unsigned x = 0; x < uiWidth; x++) {
                const uint8_t *p = pby + static_cast<size_t>(y) * uiStride + 4 * x;
                const unsigned b = p[0], g = p[1], r = p[2], a = p[3];
                // Only four zero bytes count as clear. Opaque black (0, 0, 0, 255) is a drawn
                // pixel and ends up in uiOther.
                if (r == 0 && g == 0 && b == 0 && a == 0) {
                    s.uiClear++;
                    continue;
                }
                if (r == g && g == b && r > 200)
                    s.uiWhite++;
                // This chain is separate from the white test above, so the classes overlap: a grey
                // of 220 counts as white and as grey-white, 180 as grey-white only, 255 as white
                // only. The last condition keeps that 255 out of uiOther.
                if (r == g && g == b && r >= 150 && r <= 250)
                    s.uiGreyWhite++;
                else if (r > 100 && g < 30 && b < 30)
                    s.uiRed++;
                else if (!(r == g && g == b && r > 200))
                    s.uiOther++;
                s.iLeft = std::min(s.iLeft, static_cast<int>(x));
                s.iRight = std::max(s.iRight, static_cast<int>(x));
                s.iTop = std::min(s.iTop, static_cast<int>(y));
                s.iBottom = std::max(s.iBottom, static_cast<int>(y));
            }
        return s;
    }
};

class Gles2Client : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        m_sWork = mftest::MakePrivateDir("gles2client");
        ASSERT_FALSE(m_sWork.empty());
    }
    void TearDown() override
    {
        m_asBuffers.clear();
        // rmdir takes only an empty folder, so every file a test may have put there is unlinked
        // first. Unlinking one that was never made just fails without effect.
        for (const char *psz : kShaders)
            unlink((m_sWork + "/" + psz).c_str());
        unlink((m_sWork + "/out").c_str());
        unlink((m_sWork + "/err").c_str());
        rmdir(m_sWork.c_str());
        ServerTest::TearDown();
    }

    // The empty default equals no shader name, so all four are copied; a name given here leaves
    // out that one.
    void CopyShaders(const std::string &sLeaveOut = "")
    {
        for (const char *psz : kShaders) {
            if (sLeaveOut != psz) {
                ASSERT_TRUE(CopyFile(std::string(QUB_TEST_GLES2_DIR) + "/" + psz,
                                     m_sWork + "/" + psz));
            }
        }
    }

    std::map<std::string, std::string> ClientEnv(const std::string &sSocket)
    {
        // ChildProcess unsets entries with an empty value, so a debug or buffer setting in the
        // tester's own environment does not reach the client.
        return {{"HOME", Srv().Dir()}, {"QUB_TRANS_SOCKET", sSocket}, {"QUB_TRANS_DEBUG", ""},
                {"QUB_WINDOW_BUFFERS", ""}};
    }

    // Runs the client while a privileged window-manager peer watches; it maps
    // the window's buffers as soon as the window exists.
    void RunWatched(const std::vector<std::string> &asArgs)
    {
        unsigned uiWM = 0;
        // The peer is connected before the client starts, so it is already there when the window
        // is created.
        std::unique_ptr<Peer> psWM = Client(3, &uiWM);
        m_uiCurrentAtom = Atom(*psWM, "current_buffer");
        std::vector<std::string> asArgv = {std::string(QUB_TEST_GLES2_DIR) + "/qub_test_gles2"};
        asArgv.insert(asArgv.end(), asArgs.begin(), asArgs.end());
        ASSERT_TRUE(m_sClient.Start(asArgv, m_sWork + "/out", m_sWork + "/err",
                                    ClientEnv(Srv().Dir() + "/sock"), m_sWork));
        std::vector<Message> asEvents;
        int64_t iEnd = NowMs() + kClientTimeoutMs;
        // Running does not reap the client, so its exit status is still there for the Wait below.
        // The short 20 ms wait for a message lets the loop notice soon that the client has ended.
        while (m_sClient.Running() && NowMs() < iEnd) {
            Message s = psWM->Next(20);
            if (s.Op() != kEvent)
                continue;
            asEvents.push_back(s);
            // The length is checked before the bytes are read. Once buffers are mapped, later
            // windows are ignored, so the pictures belong to one window.
            if (s.ab.size() == 10 && s.ab[1] == kCreateNotify && m_asBuffers.empty())
                MapBuffers(*psWM, Get16(s.ab, 4));
        }
        // The loop ends when the client does or when the time is up. In the second case the client
        // gets one more second before Wait kills it and the test fails.
        ASSERT_TRUE(m_sClient.Wait(1000)) << "the client did not end in time";
        // Events still queued when the client ended are taken too, or the last frames would be
        // missing from the count.
        for (const Message &s : psWM->Drain())
            asEvents.push_back(s);
        // Each property event naming current_buffer counts as one published frame; the window it
        // belongs to is not compared.
        for (const Message &s : asEvents)
            if (s.ab.size() == 10 && s.ab[1] == kPropertyNotify && Get32(s.ab, 6) == m_uiCurrentAtom)
                m_uiFramesPublished++;
        // Sanitizer builds write their reports to stderr with these words, so such a report fails
        // the test even when the exit status is the expected one.
        EXPECT_EQ(m_sClient.Err().find("Sanitizer"), std::string::npos) << m_sClient.Err();
        EXPECT_EQ(m_sClient.Err().find("runtime error"), std::string::npos) << m_sClient.Err();
    }

    void MapBuffers(Peer &sPeer, unsigned uiWindow)
    {
        m_uiWindow = uiWindow;
        Bytes abCount = Value(sPeer, uiWindow, 0, "nbuffers");
        Bytes abStride = Value(sPeer, uiWindow, 0, "bytestride");
        // The sizes are checked before the values are used: the count is read from a single byte,
        // the stride from four.
        ASSERT_EQ(abCount.size(), 1u);
        ASSERT_EQ(abStride.size(), 4u);
        m_uiStride = Get32(abStride, 0);
        for (unsigned i = 0; i < abCount[0]; i++) {
            Message s = sPeer.Call(
                ReadProperty(uiWindow, 1, Atom(sPeer, "buffer" + std::to_string(i)), 5, 1));
            ASSERT_GE(s.iFD, 0) << "buffer " << i;
            struct stat sStat;
            ASSERT_EQ(fstat(s.iFD, &sStat), 0);
            auto psBuffer = std::make_unique<MappedBuffer>();
            // The size comes from the descriptor and not from width and height, so padding rows
            // are mapped as well.
            psBuffer->uiBytes = static_cast<size_t>(sStat.st_size);
            void *pv = mmap(nullptr, psBuffer->uiBytes, PROT_READ, MAP_SHARED, s.iFD, 0);
            // The mapping holds its own reference to the memory, so the descriptor can go at once,
            // whether or not mmap worked.
            close(s.iFD);
            ASSERT_NE(pv, MAP_FAILED);
            // Set only after the check for MAP_FAILED, so the destructor never unmaps an address
            // that was not mapped.
            psBuffer->pby = static_cast<uint8_t *>(pv);
            m_asBuffers.push_back(std::move(psBuffer));
        }
    }

    Picture BufferPicture(size_t uiIndex, unsigned uiWidth, unsigned uiHeight)
    {
        // EXPECT reports a failure but carries on, so each condition is tested again to keep the
        // reads inside the mapping. For 320x240 at a stride of 1280 the buffer must hold at least
        // 307200 bytes. On a failure the caller gets an empty picture.
        EXPECT_LT(uiIndex, m_asBuffers.size());
        if (uiIndex >= m_asBuffers.size())
            return Picture();
        EXPECT_GE(m_asBuffers[uiIndex]->uiBytes, static_cast<size_t>(m_uiStride) * uiHeight);
        if (m_asBuffers[uiIndex]->uiBytes < static_cast<size_t>(m_uiStride) * uiHeight)
            return Picture();
        return Picture::Of(m_asBuffers[uiIndex]->pby, m_uiStride, uiWidth, uiHeight);
    }

    std::string m_sWork;
    ChildProcess m_sClient;
    uint32_t m_uiCurrentAtom = 0;
    unsigned m_uiFramesPublished = 0;
    unsigned m_uiWindow = 0;
    unsigned m_uiStride = 0;
    std::vector<std::unique_ptr<MappedBuffer>> m_asBuffers;
};

TEST_F(Gles2Client, HundredFramesAreHundredPublishedBuffers)
{
    CopyShaders();
    RunWatched({"-size", "320x240", "100"});
    EXPECT_EQ(m_sClient.ExitCode(), 0) << m_sClient.Out() << m_sClient.Err();
    EXPECT_EQ(m_uiFramesPublished, 100u);
    ASSERT_EQ(m_uiStride, 320u * 4);
    ASSERT_EQ(m_asBuffers.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Picture s = BufferPicture(i, 320, 240);
        // A white cube with red edges in the middle of a clear window; the
        // post-processing pass dims the white away from the centre.
        EXPECT_GT(s.uiWhite, 500u);
        EXPECT_GT(s.uiRed, 50u);
        EXPECT_GT(s.uiGreyWhite, 50u);
        // More than half of the 76800 pixels, that is over 38400, must be clear.
        EXPECT_GT(s.uiClear, 320u * 240 / 2);
        // Together the four limits keep everything drawn inside a 160 by 160 square around the
        // centre at 160, 120.
        EXPECT_GT(s.iLeft, 80);
        EXPECT_LT(s.iRight, 240);
        EXPECT_GT(s.iTop, 40);
        EXPECT_LT(s.iBottom, 200);
    }
}

TEST_F(Gles2Client, NoFboDrawsStraightIntoTheWindow)
{
    CopyShaders();
    RunWatched({"-size", "320x240", "-nofbo", "5"});
    EXPECT_EQ(m_sClient.ExitCode(), 0) << m_sClient.Out() << m_sClient.Err();
    EXPECT_EQ(m_uiFramesPublished, 5u);
    for (size_t i = 0; i < m_asBuffers.size(); i++) {
        SCOPED_TRACE(i);
        Picture s = BufferPicture(i, 320, 240);
        // Only the draw colours: full white, the edge red, clear.
        EXPECT_GT(s.uiWhite, 500u);
        EXPECT_GT(s.uiRed, 50u);
        // Undimmed white is 255 and lies outside the range of 150 to 250, so one grey-white pixel
        // would mean the pass had run.
        EXPECT_EQ(s.uiGreyWhite, 0u);
        EXPECT_EQ(s.uiOther, 0u);
    }
}

TEST_F(Gles2Client, RotatedWindowHasTheCubeInItsTurnedRectangle)
{
    CopyShaders();
    RunWatched({"-size", "320x240", "-rotation", "90", "3"});
    EXPECT_EQ(m_sClient.ExitCode(), 0) << m_sClient.Out() << m_sClient.Err();
    EXPECT_EQ(m_uiFramesPublished, 3u);
    // The buffer is 240 pixels wide and 320 high (rows may be padded): the
    // whole stride and every row it holds are looked at.
    ASSERT_GE(m_uiStride, 240u * 4);
    ASSERT_FALSE(m_asBuffers.empty());
    // The row count is derived from the buffer size, so padding rows are searched too. If the
    // stride were 1024 bytes, the picture would be 256 pixels wide and columns 240 to 255 would
    // have to be clear.
    const unsigned uiRows = static_cast<unsigned>(m_asBuffers[0]->uiBytes / m_uiStride);
    ASSERT_GE(uiRows, 320u);
    Picture s = BufferPicture(0, m_uiStride / 4, uiRows);
    EXPECT_GT(s.uiWhite, 200u);
    EXPECT_GT(s.uiRed, 20u);
    EXPECT_LT(s.iRight, 240);
    EXPECT_LT(s.iBottom, 320);
}

TEST_F(Gles2Client, MissingShaderEndsWithoutFrames)
{
    CopyShaders("qub_test_gles2_pp.frag");
    RunWatched({"-size", "320x240", "100"});
    // The client ends with status 0 here too, so the message and the frame count are what tell
    // this run from a good one.
    EXPECT_EQ(m_sClient.ExitCode(), 0);
    EXPECT_NE(m_sClient.Out().find("Couldn't open shader file qub_test_gles2_pp.frag\n"),
              std::string::npos)
        << m_sClient.Out();
    EXPECT_EQ(m_uiFramesPublished, 0u);
}

TEST_F(Gles2Client, UnreadableShaderLengthIsAShortRead)
{
    // This shader is left out so that a folder can take its name.
    CopyShaders("qub_test_gles2_main.vert");
    // A folder opens but its length cannot be told.
    ASSERT_EQ(mkdir((m_sWork + "/qub_test_gles2_main.vert").c_str(), 0700), 0);
    RunWatched({"-size", "64x64", "10"});
    // TearDown only unlinks, which does not remove a folder, and the work folder could then not be
    // removed either.
    rmdir((m_sWork + "/qub_test_gles2_main.vert").c_str());
    EXPECT_EQ(m_sClient.ExitCode(), 0);
    EXPECT_NE(
        m_sClient.Out().find("Read less than expected from shader file qub_test_gles2_main.vert\n"),
        std::string::npos)
        << m_sClient.Out();
    EXPECT_EQ(m_uiFramesPublished, 0u);
}

TEST_F(Gles2Client, Rgb565HasNoConfiguration)
{
    CopyShaders();
    RunWatched({"-pixelformat", "rgb565", "10"});
    EXPECT_EQ(m_sClient.ExitCode(), 1);
    // The whole output is compared, so the client must print nothing else on stdout. The 2 is the
    // number of the RGB 565 format.
    EXPECT_EQ(m_sClient.Out(), "Unable to find a config matching QUB pixel format 2\n");
    EXPECT_EQ(m_uiFramesPublished, 0u);
}

TEST_F(Gles2Client, NoServerIsStatusOne)
{
    CopyShaders();
    std::vector<std::string> asArgv = {std::string(QUB_TEST_GLES2_DIR) + "/qub_test_gles2", "1"};
    ASSERT_TRUE(m_sClient.Start(asArgv, m_sWork + "/out", m_sWork + "/err",
                                ClientEnv(m_sWork + "/no-such-socket"), m_sWork));
    ASSERT_TRUE(m_sClient.Wait(kClientTimeoutMs));
    EXPECT_EQ(m_sClient.ExitCode(), 1);
    EXPECT_EQ(m_sClient.Out(), "Unable to connect to QUB server\n");
}

TEST_F(Gles2Client, HelpListsTheFboOption)
{
    std::vector<std::string> asArgv = {std::string(QUB_TEST_GLES2_DIR) + "/qub_test_gles2",
                                       "-help"};
    ASSERT_TRUE(m_sClient.Start(asArgv, m_sWork + "/out", m_sWork + "/err",
                                ClientEnv(m_sWork + "/no-such-socket"), m_sWork));
    ASSERT_TRUE(m_sClient.Wait(kClientTimeoutMs));
    EXPECT_EQ(m_sClient.ExitCode(), 1);
    // Both streams are joined, so this test does not depend on which one carries the help.
    std::string sText = m_sClient.Out() + m_sClient.Err();
    EXPECT_NE(sText.find("-nofbo"), std::string::npos) << sText;
    EXPECT_NE(sText.find("Disable post-processing using framebuffer object"), std::string::npos);
}

// -help lists the window's options and the client's own on stdout (the
// frame count is an argument, not an option) and ends the program at once
// with status 1, whatever follows it.
TEST_F(Gles2Client, HelpListsEveryOptionAndEndsWithStatusOne)
{
    std::vector<std::string> asArgv = {std::string(QUB_TEST_GLES2_DIR) + "/qub_test_gles2", "-help",
                                       "5"};
    ASSERT_TRUE(m_sClient.Start(asArgv, m_sWork + "/out", m_sWork + "/err",
                                ClientEnv(m_sWork + "/no-such-socket"), m_sWork));
    ASSERT_TRUE(m_sClient.Wait(kClientTimeoutMs));
    EXPECT_EQ(m_sClient.ExitCode(), 1);
    const std::string sOut = m_sClient.Out();
    // The leading spaces and the trailing one match an option as a whole entry in the list, not as
    // part of a longer word.
    for (const char *pszOption :
         {"  -position X,Y ", "  -size WxH ", "  -pixelformat P ", "  -rotation R ", "  -nofbo "})
        EXPECT_NE(sOut.find(pszOption), std::string::npos) << pszOption << " in:\n" << sOut;
    // The socket does not exist, so an attempt to connect would have printed this message; its
    // absence shows that the help ended the program first.
    EXPECT_EQ(sOut.find("Unable to connect"), std::string::npos) << sOut;
    EXPECT_EQ(m_sClient.Err(), "");
}

} // namespace
