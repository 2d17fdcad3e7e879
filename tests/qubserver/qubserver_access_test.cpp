// Who may reach the server and what a client may do to another's windows.

#include <grp.h>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

std::vector<unsigned> Windows(Peer &sPeer)
{
    Message s = sPeer.Call(ListWindows(0, 0));
    std::vector<unsigned> auiWindows;
    for (size_t i = 3; i + 1 < s.ab.size(); i += 2)
        auiWindows.push_back(Get16(s.ab, i));
    return auiWindows;
}

class QubServerAccess : public ServerTest {};

TEST_F(QubServerAccess, DestroyingAnotherClientsWindowNeedsTheCookie)
{
    struct Case {
        uint8_t ui8Flags;
        bool bAllowed;
    };
    // Plain, window manager, privileged, privileged window manager, 1 | 4.
    const Case asCases[] = {{0, false}, {2, false}, {1, true}, {3, true}, {5, true}};
    auto psOwner = Client(0);
    auto psWatcher = Client(2);
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(int(sCase.ui8Flags));
        unsigned uiRequester = 0;
        auto psRequester = Client(sCase.ui8Flags, &uiRequester);
        unsigned uiWindow = Window(*psOwner);
        psWatcher->Drain();
        Message s = psRequester->Call(WindowRequest(kDestroyWindow, uiWindow));
        std::vector<Message> asEvents = psWatcher->Drain();
        if (sCase.bAllowed) {
            EXPECT_EQ(s.Op(), kDestroyWindow);
            EXPECT_EQ(Windows(*psOwner), std::vector<unsigned>{});
            ASSERT_EQ(asEvents.size(), 1u);
            EXPECT_EQ(asEvents[0].ab[1], kDestroyNotify);
            EXPECT_EQ(Get16(asEvents[0].ab, 2), uiRequester);
        } else {
            EXPECT_TRUE(s.IsError(kBadAccess));
            EXPECT_EQ(Windows(*psOwner), std::vector<unsigned>{uiWindow});
            EXPECT_TRUE(asEvents.empty());
            // The window is whole: its owner still reads and destroys it.
            EXPECT_EQ(Value(*psOwner, uiWindow, 0, "size"), Size4(100, 50));
            EXPECT_EQ(psOwner->Call(WindowRequest(kDestroyWindow, uiWindow)).Op(), kDestroyWindow);
        }
    }
}

TEST_F(QubServerAccess, WindowManagersKeepTheirOtherRights)
{
    unsigned uiOwner = 0, uiWM1 = 0, uiWM2 = 0;
    auto psOwner = Client(0, &uiOwner);
    auto psWM1 = Client(2, &uiWM1);
    auto psWM2 = Client(2, &uiWM2);
    unsigned uiWindow = Window(*psOwner);
    // Both hear of the new window.
    for (Peer *psWM : {psWM1.get(), psWM2.get()}) {
        std::vector<Message> asEvents = psWM->Drain();
        ASSERT_EQ(asEvents.size(), 1u);
        EXPECT_EQ(asEvents[0].ab[1], kCreateNotify);
        EXPECT_EQ(Get16(asEvents[0].ab, 4), uiWindow);
    }
    // Moves the window, sends the owner any event but RPROPERTY_NOTIFY, and
    // destroys a window of its own.
    uint32_t uiPosition = Atom(*psWM1, "position");
    EXPECT_EQ(psWM1->Call(SetProperty(uiWindow, 0, uiPosition, {5, 0, 6, 0})).Op(), kSetProperty);
    EXPECT_EQ(Value(*psOwner, uiWindow, 0, "position"), (Bytes{5, 0, 6, 0}));
    EXPECT_EQ(psWM1->Call(SendEvent(uiWindow, kDestroyNotify, uiWindow, 0)).Op(), kSendEvent);
    EXPECT_TRUE(psWM1->Call(SendEvent(uiWindow, kRPropertyNotify, uiWindow, 0)).IsError(kBadAccess));
    unsigned uiOwn = Window(*psWM1);
    EXPECT_EQ(psWM1->Call(WindowRequest(kDestroyWindow, uiOwn)).Op(), kDestroyWindow);
    std::vector<Message> asOwner = psOwner->Drain();
    ASSERT_EQ(asOwner.size(), 2u);
    EXPECT_EQ(asOwner[0].ab[1], kPropertyNotify);
    EXPECT_EQ(asOwner[1].ab[1], kDestroyNotify);
    EXPECT_EQ(Get16(asOwner[1].ab, 2), uiWM1);
    EXPECT_EQ(Windows(*psOwner), std::vector<unsigned>{uiWindow});
}

// The server started under umask 000.
class QubServerSocket : public ServerTest {
protected:
    void SetUp() override
    {
        mode_t uiOld = umask(0);
        ServerTest::SetUp();
        umask(uiOld);
    }
};

// Connects as another user and reports what the server did: 0 closed the
// connection unanswered, 1 answered, 2 no connection, 3 no change of user.
// It connects from the socket's folder, so that only that folder's mode and
// the socket's stand in the way, not those of the folders above it.
int ConnectAs(uid_t uiUid, gid_t uiGid, const std::string &sSocket)
{
    pid_t iPid = fork();
    if (iPid == 0) {
        size_t uiSlash = sSocket.rfind('/');
        if (uiSlash != std::string::npos && chdir(sSocket.substr(0, uiSlash + 1).c_str()) != 0)
            _exit(2);
        if (setgroups(0, nullptr) != 0 || setgid(uiGid) != 0 || setuid(uiUid) != 0)
            _exit(3);
        int iFD = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sAddress;
        memset(&sAddress, 0, sizeof(sAddress));
        sAddress.sun_family = AF_UNIX;
        snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s",
                 sSocket.substr(uiSlash == std::string::npos ? 0 : uiSlash + 1).c_str());
        if (connect(iFD, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0)
            _exit(2);
        uint8_t ui8Op = kNoop;
        if (send(iFD, &ui8Op, 1, MSG_NOSIGNAL) != 1)
            _exit(0);
        struct pollfd sPoll = {iFD, POLLIN, 0};
        if (poll(&sPoll, 1, kTimeoutMs) != 1)
            _exit(1);  // held open
        _exit(read(iFD, &ui8Op, 1) == 1 ? 1 : 0);
    }
    int iStatus = WaitExit(iPid, 2 * kTimeoutMs);
    return iStatus != -1 && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TEST_F(QubServerSocket, OwnerOnlyWhateverTheUmaskAndOtherUsersRefused)
{
    std::string sSocket = Srv().Dir() + "/sock";
    struct stat sStat;
    ASSERT_EQ(lstat(sSocket.c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISSOCK(sStat.st_mode));
    EXPECT_EQ(sStat.st_mode & 07777, 0600u);

    if (geteuid() != 0)
        GTEST_SKIP() << "refusing another user needs root to become one";
    size_t uiBaseline = Srv().FDCount();
    // Open the way, as a careless setup might: the server still refuses.
    ASSERT_EQ(chmod(Srv().Dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(sSocket.c_str(), 0666), 0);
    EXPECT_EQ(ConnectAs(65534, 65534, sSocket), 0);
    EXPECT_TRUE(Srv().WaitLog("Refused a connection from uid 65534\n"));
    EXPECT_EQ(CountOf(Srv().Log(), "Client connected"), 1u);  // the start-up probe only
    // Root and the server's own user are served.
    EXPECT_EQ(ConnectAs(0, 0, sSocket), 1);
    {
        auto psPeer = Client(0);
        EXPECT_EQ(psPeer->Call({kNoop}).Op(), kNoop);
    }
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
}

}  // namespace
}  // namespace qubsrv
