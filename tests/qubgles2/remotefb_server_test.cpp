// remotefb_server through a peer built here from the remote display message
// table: replies, refused requests, the fault switches, frame dumps.
#include "child_process.h"
#include "../common/fd_socket.h"
#include "../common/hang_net.h"
#include "../common/private_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

using gles2test::ChildProcess;

namespace {

// What must come is waited for up to the net for a hang.
const int kTimeoutMs = mftest::kHangNetMs;

// One record from the server. bGot tells an empty record, which has uiBytes 0, from no answer at
// all. The descriptors in aiFDs belong to the receiver and stay open until CloseAll or the test
// closes them.
struct Reply {
    std::vector<uint32_t> auiWords;
    size_t uiBytes = 0;
    std::vector<int> aiFDs;
    bool bGot = false;
};

std::string MakeTempDir()
{
    return mftest::MakePrivateDir("remotefbtest");
}

// Sorted because readdir promises no order and callers compare the result with a fixed list. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string &sDir)
{
    std::vector<std::string> asNames;
    if (DIR *psDir = opendir(sDir.c_str())) {
        while (struct dirent *psEntry = readdir(psDir))
            if (strcmp(psEntry->d_name, ".") != 0 && strcmp(psEntry->d_name, "..") != 0)
                asNames.push_back(psEntry->d_name);
        closedir(psDir);
    }
    std::sort(asNames.begin(), asNames.end());
    return asNames;
}

// Goes one level deep: it unlinks plain files, and a subfolder would keep rmdir from removing the
// folder.
void RemoveTree(const std::string &sDir)
{
    for (const auto &sName : ListDir(sDir))
        unlink((sDir + "/" + sName).c_str());
    rmdir(sDir.c_str());
}

size_t CountFDs(pid_t iPid)
{
    // The folder stream opened for the listing belongs to this process, so it does not change the
    // count of the other one.
    return ListDir("/proc/" + std::to_string(iPid) + "/fd").size();
}

// A remotefb_server started for one test in its own folder.
class FbServer {
public:
    // A constructor cannot report a failed start, so tests call WaitListening first and check its
    // result.
    explicit FbServer(std::vector<std::string> asArgs)
    {
        m_sDir = MakeTempDir();
        std::vector<std::string> asArgv = {REMOTEFB_SERVER_PATH};
        asArgv.insert(asArgv.end(), asArgs.begin(), asArgs.end());
        m_sProcess.Start(asArgv, m_sDir + "/out", m_sDir + "/err");
    }
    ~FbServer()
    {
        // The server must have ended before its folder is cleared, since it holds the out and err
        // files there. The destructor of m_sProcess then finds nothing left to stop.
        m_sProcess.Stop();
        RemoveTree(m_sDir);
    }
    // Returns false early if the server ends without having printed the word, so a bad start does
    // not use up the whole timeout.
    bool WaitListening() { return m_sProcess.WaitOutput("listening", kTimeoutMs); }
    ChildProcess &Process() { return m_sProcess; }
    const std::string &Dir() const { return m_sDir; }

private:
    std::string m_sDir;
    ChildProcess m_sProcess;
};

class Peer {
public:
    Peer()
    {
        // A sequenced-packet socket keeps record boundaries, so one send is one request and one
        // receive is one reply.
        m_iFD = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un sAddress;
        memset(&sAddress, 0, sizeof(sAddress));
        sAddress.sun_family = AF_UNIX;
        // The first byte of the path stays 0, which makes the address abstract, and the 14
        // characters of the name follow it. The full 110 bytes are passed to connect, so the
        // trailing zeros are part of the name and the server must bind with the same length.
        memcpy(sAddress.sun_path + 1, "ZEL VNC SERVER", 14);
        static_assert(sizeof(sAddress) == 110, "family and a 108-byte path");
        if (connect(m_iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0) {
            close(m_iFD);
            m_iFD = -1;
        }
    }
    ~Peer() { Close(); }
    // May be called more than once: the descriptor is set to -1, so the destructor does nothing
    // after an explicit close.
    void Close()
    {
        if (m_iFD >= 0)
            close(m_iFD);
        m_iFD = -1;
    }
    bool Connected() const { return m_iFD >= 0; }

    bool SendWords(const std::vector<uint32_t> &auiWords, int iPassFD = -1)
    {
        return SendBytes(reinterpret_cast<const uint8_t *>(auiWords.data()), auiWords.size() * 4,
                         iPassFD);
    }
    bool SendBytes(const uint8_t *pby, size_t uiLength, int iPassFD = -1)
    {
        // True only if the whole record was taken. MSG_NOSIGNAL turns a connection closed by the
        // server into a failed send, where SIGPIPE would end the test program.
        return mftest::SendWithFD(m_iFD, pby, uiLength, iPassFD, MSG_NOSIGNAL | MSG_EOR) ==
               static_cast<ssize_t>(uiLength);
    }
    Reply Receive(int iTimeoutMs = kTimeoutMs)
    {
        Reply sReply;
        struct pollfd sPoll = {m_iFD, POLLIN, 0};
        // A timeout and a poll error look the same to the caller: bGot stays false.
        if (poll(&sPoll, 1, iTimeoutMs) != 1)
            return sReply;
        // Larger than the longest reply the tests ask for, which is 32 bytes.
        uint8_t aby[128] = {};
        // A record of no bytes reads as 0, like the end of the stream.
        ssize_t iGot = mftest::ReceiveWithFDs(m_iFD, aby, sizeof(aby), sReply.aiFDs);
        if (iGot < 0)
            return sReply;
        sReply.bGot = true;
        sReply.uiBytes = static_cast<size_t>(iGot);
        // Only whole words are taken, so a reply of 20 bytes gives five. Stray bytes at the end
        // show up in uiBytes alone.
        for (size_t i = 0; i + 4 <= sReply.uiBytes; i += 4) {
            uint32_t ui;
            memcpy(&ui, aby + i, 4);
            sReply.auiWords.push_back(ui);
        }
        return sReply;
    }
    Reply Exchange(const std::vector<uint32_t> &auiWords)
    {
        if (!SendWords(auiWords))
            return Reply();
        return Receive();
    }

private:
    int m_iFD = -1;
};

void CloseAll(const Reply &sReply)
{
    for (int iFD : sReply.aiFDs)
        close(iFD);
}

// Reads a PNG with libpng's own reader into RGB bytes.
bool ReadPng(const std::string &sPath, uint32_t &uiWidth, uint32_t &uiHeight,
             std::vector<uint8_t> &abyRGB)
{
    png_image sImage;
    memset(&sImage, 0, sizeof(sImage));
    sImage.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&sImage, sPath.c_str()))
        return false;
    // Taken from the file's own format before the next line asks libpng to convert to RGB. After
    // that, a file with alpha or in grey could no longer be told apart.
    bool bRGB = (sImage.format & PNG_FORMAT_FLAG_COLOR) && !(sImage.format & PNG_FORMAT_FLAG_ALPHA);
    sImage.format = PNG_FORMAT_RGB;
    // The size depends on the format just set: three bytes per pixel, so 384 for an image of 32 by
    // 4.
    abyRGB.resize(PNG_IMAGE_SIZE(sImage));
    uiWidth = sImage.width;
    uiHeight = sImage.height;
    // The read comes first in the condition, so it is finished even when the file's format is
    // wrong.
    return png_image_finish_read(&sImage, nullptr, abyRGB.data(), 0, nullptr) && bRGB;
}

// The first word is the message type, and a good reply carries the type plus one: 101 is answered
// by 102, 301 by 302. The second word is the display in a connect and the update mode in a start.
const std::vector<uint32_t> kConnect = {101, 0};
const std::vector<uint32_t> kGetMapping = {301};
const std::vector<uint32_t> kStart = {401, 0};
const std::vector<uint32_t> kEnd = {601};

TEST(RemotefbServer, ServesDisplayMappingAndUpdates)
{
    // Width and height differ, so a reply that swapped them would fail.
    FbServer sServer({"-size", "96x40"});
    ASSERT_TRUE(sServer.WaitListening()) << sServer.Process().Err();
    Peer sPeer;
    ASSERT_TRUE(sPeer.Connected());

    Reply sDisplay = sPeer.Exchange(kConnect);
    ASSERT_EQ(sDisplay.uiBytes, 24u);
    // Width and height follow the first two words. The last word is the pixel format, which the
    // -format switch changes in a later test.
    EXPECT_EQ(sDisplay.auiWords, (std::vector<uint32_t>{102, 0, 96, 40, 4, 2}));
    EXPECT_TRUE(sDisplay.aiFDs.empty());

    Reply sMapping = sPeer.Exchange(kGetMapping);
    ASSERT_EQ(sMapping.uiBytes, 16u);
    EXPECT_EQ(sMapping.auiWords, (std::vector<uint32_t>{302, 96, 40, 4}));
    ASSERT_EQ(sMapping.aiFDs.size(), 1u);
    struct stat sStat;
    ASSERT_EQ(fstat(sMapping.aiFDs[0], &sStat), 0);
    // 15360 bytes, four for each pixel with no padding.
    EXPECT_EQ(sStat.st_size, 96 * 40 * 4);
    // Mapped for writing as well, because a client draws through this descriptor.
    void *pv = mmap(nullptr, 96 * 40 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, sMapping.aiFDs[0], 0);
    EXPECT_NE(pv, MAP_FAILED);
    if (pv != MAP_FAILED)
        munmap(pv, 96 * 40 * 4);
    CloseAll(sMapping);

    // Repeated to show that an end closes the update and a new start is accepted on the same
    // connection.
    for (int iFrame = 0; iFrame < 3; iFrame++) {
        Reply sStarted = sPeer.Exchange(kStart);
        EXPECT_EQ(sStarted.uiBytes, 4u);
        EXPECT_EQ(sStarted.auiWords, (std::vector<uint32_t>{402}));
        Reply sEnded = sPeer.Exchange(kEnd);
        EXPECT_EQ(sEnded.uiBytes, 4u);
        EXPECT_EQ(sEnded.auiWords, (std::vector<uint32_t>{602}));
    }
}

TEST(RemotefbServer, RefusesBadRequestsWithError)
{
    struct Case {
        const char *pszName;
        std::vector<uint8_t> abyMessage;
        bool bConnectFirst;
        uint32_t uiCode;
    };
    auto Words = [](std::vector<uint32_t> au) {
        std::vector<uint8_t> aby(au.size() * 4);
        memcpy(aby.data(), au.data(), aby.size());
        return aby;
    };
    // The first eight bytes are a valid connect, so only the length of 100 can be the reason for
    // the refusal.
    std::vector<uint8_t> abyLong = Words({101, 0});
    abyLong.resize(100);
    // The codes follow the kind of mistake: 1 for a type that is not served, 2 for a wrong length,
    // 3 for a request out of order, 5 for a display other than 0 and 203 for an unknown update
    // mode. Length cases use a served type, or too few bytes to hold one, so that no other rule is
    // broken.
    const Case asCases[] = {
        {"unknown type", Words({999}), true, 1},
        {"disconnect is not served", Words({201}), true, 1},
        {"two bytes", {0x65, 0}, true, 2},
        {"connect too short", Words({101}), false, 2},
        {"connect too long", Words({101, 0, 0}), false, 2},
        {"over-long record", abyLong, false, 2},
        {"end update 8 bytes", Words({601, 0}), true, 2},
        {"mapping before connect", Words({301}), false, 3},
        {"start before connect", Words({401, 0}), false, 3},
        {"end without start", Words({601}), true, 3},
        {"display 1", Words({101, 1}), false, 5},
        {"update mode 7", Words({401, 7}), true, 203},
    };
    FbServer sServer({"-size", "64x8"});
    ASSERT_TRUE(sServer.WaitListening());
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        // One server handles all cases, but each has its own connection, so an earlier connect
        // does not count for the next case. The connection closes at the end of the round, which
        // frees the server for the next peer.
        Peer sPeer;
        ASSERT_TRUE(sPeer.Connected());
        if (sCase.bConnectFirst) {
            ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
        }
        ASSERT_TRUE(sPeer.SendBytes(sCase.abyMessage.data(), sCase.abyMessage.size()));
        Reply sReply = sPeer.Receive();
        EXPECT_EQ(sReply.uiBytes, 8u);
        // An error reply is two words long: type 2, then the code.
        EXPECT_EQ(sReply.auiWords, (std::vector<uint32_t>{2, sCase.uiCode}));
        // The connection stays usable.
        EXPECT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
    }
}

TEST(RemotefbServer, FaultSwitchesGiveTheirReplies)
{
    struct Case {
        const char *pszName;
        std::vector<std::string> asArgs;
        std::vector<uint32_t> auiRequest;
        bool bConnectFirst;
        size_t uiBytes;
        std::vector<uint32_t> auiPrefix; // the reply's first words
        size_t uiDescriptors;
    };
    // Most switches name a request type and a value. 101:20 cuts the display reply from 24 bytes
    // to 20, leaving five words, and 301:32 stretches the mapping reply from 16 to 32. The empty
    // start still arrives as a record, with bGot set and no words.
    const Case asCases[] = {
        {"short display", {"-replylength", "101:20"}, kConnect, false, 20, {102, 0, 64, 8, 4}, 0},
        {"long mapping", {"-replylength", "301:32"}, kGetMapping, true, 32, {302, 64, 8, 4, 0}, 1},
        {"empty start", {"-replylength", "401:0"}, kStart, true, 0, {}, 0},
        {"wrong type", {"-replytype", "101:999"}, kConnect, false, 24, {999, 0, 64, 8, 4, 2}, 0},
        {"error in use", {"-replyerror", "101:102"}, kConnect, false, 8, {2, 102}, 0},
        {"error on mapping", {"-replyerror", "301:4"}, kGetMapping, true, 8, {2, 4}, 0},
        {"no descriptor", {"-nodescriptor"}, kGetMapping, true, 16, {302, 64, 8, 4}, 0},
        {"format", {"-format", "1"}, kConnect, false, 24, {102, 0, 64, 8, 4, 1}, 0},
        {"mapping width", {"-mapwidth", "96"}, kGetMapping, true, 16, {302, 96, 8, 4}, 1},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        std::vector<std::string> asArgs = {"-size", "64x8"};
        asArgs.insert(asArgs.end(), sCase.asArgs.begin(), sCase.asArgs.end());
        // The switches are read from the command line, so each case needs a server of its own.
        FbServer sServer(asArgs);
        ASSERT_TRUE(sServer.WaitListening()) << sServer.Process().Err();
        Peer sPeer;
        ASSERT_TRUE(sPeer.Connected());
        if (sCase.bConnectFirst) {
            ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
        }
        ASSERT_TRUE(sPeer.SendWords(sCase.auiRequest));
        Reply sReply = sPeer.Receive();
        ASSERT_TRUE(sReply.bGot);
        EXPECT_EQ(sReply.uiBytes, sCase.uiBytes);
        // Checked before the comparison, which would otherwise read past the end of a reply that
        // is too short.
        ASSERT_GE(sReply.auiWords.size(), sCase.auiPrefix.size());
        EXPECT_EQ(std::vector<uint32_t>(sReply.auiWords.begin(),
                                        sReply.auiWords.begin() + sCase.auiPrefix.size()),
                  sCase.auiPrefix);
        EXPECT_EQ(sReply.aiFDs.size(), sCase.uiDescriptors);
        CloseAll(sReply);
    }
}

TEST(RemotefbServer, FaultOnOneRequestOnly)
{
    // The @2 limits the fault to the second start request, so the starts before and after it
    // succeed.
    FbServer sServer({"-size", "64x8", "-replyerror", "401:202@2"});
    ASSERT_TRUE(sServer.WaitListening());
    Peer sPeer;
    ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
    const std::vector<std::vector<uint32_t>> aauiExpected = {{402}, {2, 202}, {402}};
    for (const auto &auiExpected : aauiExpected) {
        Reply sReply = sPeer.Exchange(kStart);
        EXPECT_EQ(sReply.auiWords, auiExpected);
        // A refused start opens no update, and an end without a start is itself an error, so the
        // end is sent only after a 402.
        if (auiExpected[0] == 402) {
            EXPECT_EQ(sPeer.Exchange(kEnd).auiWords, (std::vector<uint32_t>{602}));
        }
    }
}

TEST(RemotefbServer, DelaySwitchHoldsReplies)
{
    FbServer sServer({"-size", "64x8", "-delay", "300"});
    ASSERT_TRUE(sServer.WaitListening());
    Peer sPeer;
    ASSERT_TRUE(sPeer.SendWords(kConnect));
    // 100 ms is well inside the delay of 300 ms. The second receive sends nothing new: it gets the
    // same reply, late but not lost.
    EXPECT_FALSE(sPeer.Receive(100).bGot);
    EXPECT_EQ(sPeer.Receive().uiBytes, 24u);
}

TEST(RemotefbServer, DumpsEachFrameAsRGBPng)
{
    const uint32_t uiW = 32, uiH = 4;
    std::string sDump = MakeTempDir();
    FbServer sDumping({"-size", "32x4", "-dump", sDump});
    ASSERT_TRUE(sDumping.WaitListening()) << sDumping.Process().Err();
    Peer sPeer;
    ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
    Reply sMapping = sPeer.Exchange(kGetMapping);
    ASSERT_EQ(sMapping.aiFDs.size(), 1u);
    auto *pby = static_cast<uint8_t *>(
        mmap(nullptr, uiW * uiH * 4, PROT_READ | PROT_WRITE, MAP_SHARED, sMapping.aiFDs[0], 0));
    ASSERT_NE(pby, MAP_FAILED);
    // The mapping stays valid without its descriptor.
    CloseAll(sMapping);

    for (unsigned uiFrame = 1; uiFrame <= 2; uiFrame++) {
        // B, G, R, A per pixel; a half-transparent alpha must not darken the colours.
        for (uint32_t y = 0; y < uiH; y++)
            for (uint32_t x = 0; x < uiW; x++) {
                // Each colour depends on something else: blue on the column, green on the row, red
                // on the frame. Swapped channels, shifted rows or a repeated first frame would
                // therefore show. The largest values are 248, 180 and 200, so none overflows a
                // byte.
                uint8_t *pbyPixel = pby + (y * uiW + x) * 4;
                pbyPixel[0] = static_cast<uint8_t>(x * 8);
                pbyPixel[1] = static_cast<uint8_t>(y * 60);
                pbyPixel[2] = static_cast<uint8_t>(uiFrame * 100);
                pbyPixel[3] = 128;
            }
        ASSERT_EQ(sPeer.Exchange(kStart).auiWords, (std::vector<uint32_t>{402}));
        ASSERT_EQ(sPeer.Exchange(kEnd).auiWords, (std::vector<uint32_t>{602}));
        char szName[32];
        snprintf(szName, sizeof(szName), "frame-%06u.png", uiFrame);
        uint32_t uiPngW = 0, uiPngH = 0;
        std::vector<uint8_t> abyRGB;
        // The file is read as soon as the end is answered, so the server must have finished the
        // dump before it replies.
        ASSERT_TRUE(ReadPng(sDump + "/" + szName, uiPngW, uiPngH, abyRGB)) << szName;
        ASSERT_EQ(uiPngW, uiW);
        ASSERT_EQ(uiPngH, uiH);
        for (uint32_t y = 0; y < uiH; y++)
            for (uint32_t x = 0; x < uiW; x++) {
                const uint8_t *pbyRGB = &abyRGB[(y * uiW + x) * 3];
                // The PNG holds red first, the mapping blue first. In frame 1 the pixel at x 2, y
                // 1 is 16, 60, 100, 128 in memory and must be 100, 60, 16 in the file.
                ASSERT_EQ(pbyRGB[0], uiFrame * 100) << x << "," << y;
                ASSERT_EQ(pbyRGB[1], y * 60) << x << "," << y;
                ASSERT_EQ(pbyRGB[2], x * 8) << x << "," << y;
            }
    }
    munmap(pby, uiW * uiH * 4);
    // Only finished frames, nothing half-written.
    EXPECT_EQ(ListDir(sDump), (std::vector<std::string>{"frame-000001.png", "frame-000002.png"}));
    sPeer.Close();
    // The server's destructor would run only after the dump folder is removed, so the server is
    // stopped here by hand.
    sDumping.Process().Stop();
    RemoveTree(sDump);
}

TEST(RemotefbServer, OneClientAtATime)
{
    FbServer sServer({"-size", "64x8"});
    ASSERT_TRUE(sServer.WaitListening());
    Peer sFirst;
    ASSERT_EQ(sFirst.Exchange(kConnect).uiBytes, 24u);
    Peer sSecond;
    // The kernel queues the connection and its request while the first client is being served, so
    // connecting and sending succeed and only the reply is held back.
    ASSERT_TRUE(sSecond.Connected());
    ASSERT_TRUE(sSecond.SendWords(kConnect));
    EXPECT_FALSE(sSecond.Receive(200).bGot);
    sFirst.Close();
    // No second request is sent: the one that was queued is answered once the first client has
    // gone.
    EXPECT_EQ(sSecond.Receive().uiBytes, 24u);
}

TEST(RemotefbServer, ClosesDescriptorsItIsSent)
{
    FbServer sServer({"-size", "64x8"});
    ASSERT_TRUE(sServer.WaitListening());
    Peer sPeer;
    ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
    // Counted after the connect, so the descriptor of this connection is in both numbers.
    size_t uiBefore = CountFDs(sServer.Process().Pid());
    int iFD = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < 20; i++) {
        // Passing a descriptor gives the receiver a new one each time while this end keeps its
        // own, so a server that kept them would hold 20 more at the end. Waiting for each reply
        // makes sure the request was handled before the second count.
        ASSERT_TRUE(sPeer.SendWords(kConnect, iFD));
        EXPECT_EQ(sPeer.Receive().uiBytes, 24u);
    }
    close(iFD);
    EXPECT_EQ(CountFDs(sServer.Process().Pid()), uiBefore);
}

TEST(RemotefbServer, BadCommandLinesFail)
{
    // Covers sizes that are zero, too large or malformed, an unknown switch, a missing value, a
    // dump folder that does not exist, and fault values out of range or incomplete. The number
    // after @ counts from 1, so @0 is refused.
    const std::vector<std::vector<std::string>> aasArgs = {
        {"-size", "0x10"},        {"-size", "100000x10"}, {"-size", "64"},
        {"-size", "64x8x"},       {"-bogus"},             {"-dump"},
        {"-dump", "/nonexistent/folder"},                 {"-replylength", "101:65"},
        {"-replyerror", "101"},   {"-replytype", "101:1@0"}, {"-delay", "-5"},
    };
    std::string sDir = MakeTempDir();
    for (const auto &asArgs : aasArgs) {
        SCOPED_TRACE(asArgs[0] + (asArgs.size() > 1 ? " " + asArgs[1] : ""));
        ChildProcess sProcess;
        std::vector<std::string> asArgv = {REMOTEFB_SERVER_PATH};
        asArgv.insert(asArgv.end(), asArgs.begin(), asArgs.end());
        ASSERT_TRUE(sProcess.Start(asArgv, sDir + "/out", sDir + "/err"));
        ASSERT_TRUE(sProcess.Wait(kTimeoutMs));
        EXPECT_EQ(sProcess.ExitCode(), 1);
        EXPECT_NE(sProcess.Err().find("remotefb_server: "), std::string::npos) << sProcess.Err();
        // A bad command line must be refused before the server starts to listen.
        EXPECT_EQ(sProcess.Out().find("listening"), std::string::npos);
    }
    RemoveTree(sDir);
}

TEST(RemotefbServer, StopsOnSignalWithStatusZero)
{
    FbServer sServer({"-size", "64x8"});
    ASSERT_TRUE(sServer.WaitListening());
    Peer sPeer;
    ASSERT_EQ(sPeer.Exchange(kConnect).uiBytes, 24u);
    // The signal goes out while a client is connected, so the stop must work during service.
    // ExitCode gives 0 only if the server handles SIGTERM and exits by itself; a process ended by
    // the signal would give -1.
    kill(sServer.Process().Pid(), SIGTERM);
    ASSERT_TRUE(sServer.Process().Wait(kTimeoutMs));
    EXPECT_EQ(sServer.Process().ExitCode(), 0);
}

} // namespace
