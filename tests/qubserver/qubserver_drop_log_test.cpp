// Every connection the server drops is logged once with the reason, on a
// line that names the client and comes before its "Client disconnected";
// a client that hangs up by itself gets no such line.

#include "qubserver_flood.h"

namespace qubsrv {
namespace {

enum class Misdeed {
    kBadByte,            // a byte that starts no request
    kBadVersion,         // an announcement of another major version
    kOwnRepliesUnread,   // large replies asked for and never read
    kDescriptorsUnread,  // buffers asked for and never read
    kHangsUp,            // nothing: it closes its connection itself
};

struct Case {
    const char *pszName;
    Misdeed eMisdeed;
    const char *pszWhy;  // null: not dropped
};

const Case kCases[] = {
    {"BadByte", Misdeed::kBadByte, "it sent a byte that starts no request (238)"},
    {"BadVersion", Misdeed::kBadVersion, "its announcement was refused (BAD_VERSION)"},
    {"OwnRepliesUnread", Misdeed::kOwnRepliesUnread,
     "more than 1 MiB of its own replies and events unread"},
    {"DescriptorsUnread", Misdeed::kDescriptorsUnread,
     "behind in reading its descriptors (32 passed and unread, 32 more waiting, and it asked "
     "for another)"},
    {"HangsUp", Misdeed::kHangsUp, nullptr},
};

void PrintTo(const Case &c, std::ostream *psOut)
{
    *psOut << c.pszName;
}

// Reads and throws away what comes until the server closes the connection:
// true when it did within iMs.
bool ReadsToEnd(int iFD, int iMs = kTimeoutMs)
{
    int64_t iEnd = NowMs() + iMs;
    for (;;) {
        int iLeft = static_cast<int>(iEnd - NowMs());
        struct pollfd sPoll = {iFD, POLLIN, 0};
        if (iLeft <= 0 || poll(&sPoll, 1, iLeft) != 1)
            return false;
        uint8_t abBuffer[65536];
        // Descriptors that come with the bytes are closed by the kernel.
        if (recv(iFD, abBuffer, sizeof(abBuffer), 0) <= 0)
            return true;
    }
}

// The client the log names in its announcement of this major version.
unsigned AnnouncedAs(const std::string &sLog, unsigned uiMajor)
{
    std::string sText = "] CLIENT_ANNOUNCE(major=" + std::to_string(uiMajor) + ",";
    size_t uiAt = sLog.find(sText);
    if (uiAt == std::string::npos)
        return 0;
    size_t uiStart = sLog.rfind('\n', uiAt);
    uiStart = uiStart == std::string::npos ? 0 : uiStart + 1;
    unsigned uiClient = 0;
    return sscanf(sLog.c_str() + uiStart, "[Client %u]", &uiClient) == 1 ? uiClient : 0;
}

class QubServerDropLog : public ServerTest, public ::testing::WithParamInterface<Case> {
protected:
    // What the client does to be dropped.
    void Misbehave(Misdeed eMisdeed, Peer &sPeer)
    {
        switch (eMisdeed) {
        case Misdeed::kBadByte: ASSERT_TRUE(sPeer.Send({0xee})); break;
        case Misdeed::kBadVersion:
        case Misdeed::kHangsUp: break;
        case Misdeed::kOwnRepliesUnread: {
            // 40 replies of 61 kB: past the limit, whatever the kernel holds.
            const unsigned kValue = 61000, kReads = 40;
            uint32_t uiAtom = Atom(sPeer, "big");
            ASSERT_EQ(sPeer.Call(SetProperty(0, 0, uiAtom, Bytes(kValue, 0x5a))).Op(),
                      kSetProperty);
            Bytes ab;
            for (unsigned i = 0; i < kReads; i++) {
                Bytes abRead = ReadProperty(0, 0, uiAtom, 0, kValue);
                ab.insert(ab.end(), abRead.begin(), abRead.end());
            }
            ASSERT_TRUE(sPeer.Send(ab));
            break;
        }
        case Misdeed::kDescriptorsUnread: {
            // 100 reads of its window's buffer: 32 passed, 32 held, and one more.
            unsigned uiWindow = Window(sPeer, CreateWindow(1, 1, 1, 1));
            ASSERT_NE(uiWindow, 0u);
            uint32_t uiBuffer = Atom(sPeer, "buffer0");
            Bytes ab;
            for (unsigned i = 0; i < 100; i++) {
                Bytes abRead = ReadProperty(uiWindow, 1, uiBuffer);
                ab.insert(ab.end(), abRead.begin(), abRead.end());
            }
            ASSERT_TRUE(sPeer.Send(ab));
            break;
        }
        }
    }
};

// A client announced before it and served all along makes sure that the
// line names the right client.
TEST_P(QubServerDropLog, EachDropIsLoggedOnceWithItsReason)
{
    const Case &c = GetParam();
    LogWatch sLog(Srv(), {"dropped:", "Client disconnected", "] CLIENT_ANNOUNCE("});
    unsigned uiBystander = 0, uiClient = 0;
    auto psBystander = Client(0, &uiBystander);
    Peer sPeer(Srv());
    if (c.eMisdeed == Misdeed::kBadVersion) {
        ASSERT_TRUE(sPeer.Call(Announce(0, Bytes(16, 0), 6)).IsError(kBadVersion));
        uiClient = AnnouncedAs(sLog.Kept(), 6);
    } else {
        Message s = sPeer.Call(Announce(0));
        ASSERT_EQ(s.Op(), kAnnounce);
        uiClient = Get16(s.ab, 3);
    }
    ASSERT_NE(uiClient, 0u) << sLog.Kept();
    ASSERT_NE(uiClient, uiBystander);

    ASSERT_NO_FATAL_FAILURE(Misbehave(c.eMisdeed, sPeer));
    if (c.eMisdeed == Misdeed::kHangsUp)
        sPeer.Close();
    // A refused announcement closes the connection at once: no "Client
    // disconnected" follows, and the drop line is written before the end.
    bool bDisconnect = c.eMisdeed != Misdeed::kBadVersion;
    if (bDisconnect) {
        ASSERT_TRUE(sLog.Wait(DisconnectLine(uiClient), 1, kTimeoutMs)) << sLog.Kept();
    }
    if (sPeer.FD() >= 0) {
        EXPECT_TRUE(ReadsToEnd(sPeer.FD())) << "the connection is still open";
    }
    if (c.pszWhy != nullptr) {
        EXPECT_TRUE(DroppedFor(sLog.Kept(), uiClient, c.pszWhy, bDisconnect));
    } else {
        EXPECT_TRUE(DropsOf(sLog.Kept(), uiClient).empty()) << sLog.Kept();
    }

    EXPECT_EQ(psBystander->Call({kNoop}).Op(), kNoop);
    EXPECT_TRUE(DropsOf(sLog.Kept(), uiBystander).empty()) << sLog.Kept();
    EXPECT_EQ(sLog.Count(DisconnectLine(uiBystander)), 0u) << sLog.Kept();
}

INSTANTIATE_TEST_SUITE_P(Clients, QubServerDropLog, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

}  // namespace
}  // namespace qubsrv
