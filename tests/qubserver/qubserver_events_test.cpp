// Events: who receives them, with which sender and data, and in what order
// beside the reply.

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// One event as a test compares it. The tests turn what reached each client into lists of these and
// compare whole lists, so an event that is missing, extra, misdirected or out of order fails
// alike.
struct Seen {
    uint8_t ui8Type;
    unsigned uiSender;
    unsigned uiWindow;
    uint32_t uiData;
    bool operator==(const Seen &o) const
    {
        return ui8Type == o.ui8Type && uiSender == o.uiSender && uiWindow == o.uiWindow &&
               uiData == o.uiData;
    }
};

// Lets a failed comparison print the fields. The cast to int matters: a uint8_t would be streamed
// as a character.
std::ostream &operator<<(std::ostream &s, const Seen &e)
{
    return s << "{type " << int(e.ui8Type) << ", sender " << e.uiSender << ", window "
             << e.uiWindow << ", data " << e.uiData << "}";
}

// Takes the type from byte 1, the sender from bytes 2-3, the window from 4-5 and the data from
// 6-9. A message of any other size fails the test and is skipped, so that no read passes its end.
// What is drained is used up: a later call sees only newer events.
std::vector<Seen> Events(Peer &sPeer)
{
    std::vector<Seen> as;
    for (const Message &s : sPeer.Drain()) {
        EXPECT_EQ(s.ab.size(), 10u);
        if (s.ab.size() == 10)
            as.push_back({s.ab[1], Get16(s.ab, 2), Get16(s.ab, 4), Get32(s.ab, 6)});
    }
    return as;
}

// Owner (flags 0), a plain client, a window-manager client and a privileged
// window-manager client.
class QubServerEvents : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        psOwner = Client(0, &uiOwner);
        psPlain = Client(0, &uiPlain);
        psWM = Client(2, &uiWM);
        psPrivWM = Client(3, &uiPrivWM);
    }
    // Drains all four clients, so each call also clears the way for the next one. An empty list
    // asserts that the client was told nothing.
    void ExpectEvents(const std::vector<Seen> &asOwner, const std::vector<Seen> &asPlain,
                      const std::vector<Seen> &asWM, const std::vector<Seen> &asPrivWM)
    {
        EXPECT_EQ(Events(*psOwner), asOwner) << "owner";
        EXPECT_EQ(Events(*psPlain), asPlain) << "plain";
        EXPECT_EQ(Events(*psWM), asWM) << "window manager";
        EXPECT_EQ(Events(*psPrivWM), asPrivWM) << "privileged window manager";
    }
    std::unique_ptr<Peer> psOwner, psPlain, psWM, psPrivWM;
    // The ids the server gave the clients, expected as the sender in events.
    unsigned uiOwner = 0, uiPlain = 0, uiWM = 0, uiPrivWM = 0;
};

TEST_F(QubServerEvents, CreateNotifyFollowsTheReply)
{
    // A window-manager creator sees its reply first, then its own event.
    ASSERT_TRUE(psWM->Send(CreateWindow(10, 10)));
    Message sFirst = psWM->Next();
    Message sSecond = psWM->Next();
    // The reply carries the new window's id, 1, low byte first.
    EXPECT_EQ(sFirst.ab, (Bytes{kCreateWindow, 1, 0}));
    EXPECT_EQ(sSecond.Op(), kEvent);
    // The creator's own copy was already read above, so only the other window manager still has
    // one to drain.
    Seen sCreate = {kCreateNotify, uiWM, 1, 0};
    ExpectEvents({}, {}, {}, {sCreate});
}

TEST_F(QubServerEvents, PropertyNotifyMasks)
{
    unsigned uiWindow = Window(*psOwner);
    uint32_t uiNote = Atom(*psOwner, "note");
    uint32_t uiCurrent = Atom(*psOwner, "current_buffer");
    // Creating the window notified both window managers; without these drains that event would
    // turn up in the first comparison below.
    Events(*psWM);
    Events(*psPrivWM);

    // Ordinary namespace: owner and every window-manager client.
    ASSERT_EQ(psPlain->Call(SetProperty(uiWindow, 0, uiNote, {1})).Op(), kSetProperty);
    // The sender is the client that made the change, not the window's owner, and the plain client
    // hears nothing of its own request.
    Seen sNote = {kPropertyNotify, uiPlain, uiWindow, uiNote};
    ExpectEvents({sNote}, {}, {sNote}, {sNote});

    // Restricted SET: owner and privileged window managers only.
    ASSERT_EQ(psOwner->Call(SetProperty(uiWindow, 1, uiCurrent, {1})).Op(), kSetProperty);
    Seen sCurrent = {kPropertyNotify, uiOwner, uiWindow, uiCurrent};
    ExpectEvents({sCurrent}, {}, {}, {sCurrent});

    // Restricted WRITE: owner and every window-manager client.
    ASSERT_EQ(psOwner->Call(WriteProperty(uiWindow, 1, uiCurrent, 1, 0, {0})).Op(),
              kWriteProperty);
    // The owner made this change too, so the event equals that of the SET; only the set of
    // receivers differs.
    ExpectEvents({sCurrent}, {}, {sCurrent}, {sCurrent});

    // Window 0: no event at all.
    ASSERT_EQ(psPrivWM->Call(SetProperty(0, 0, uiNote, {1})).Op(), kSetProperty);
    ASSERT_EQ(psPrivWM->Call(SetProperty(0, 1, uiNote, {1})).Op(), kSetProperty);
    ASSERT_EQ(psPrivWM->Call(WriteProperty(0, 0, uiNote, 2, 0, {1})).Op(), kWriteProperty);
    ExpectEvents({}, {}, {}, {});
}

TEST_F(QubServerEvents, EventsComeBeforeTheReply)
{
    unsigned uiWindow = Window(*psOwner);
    uint32_t uiNote = Atom(*psOwner, "note");
    ASSERT_TRUE(psOwner->Send(SetProperty(uiWindow, 0, uiNote, {1})));
    EXPECT_EQ(psOwner->Next().Op(), kEvent);
    EXPECT_EQ(psOwner->Next().Op(), kSetProperty);
    ASSERT_TRUE(psPrivWM->Send(WindowRequest(kDestroyWindow, uiWindow)));
    Events(*psOwner);
    // The creation and the property change are still queued for this client, so they are skipped.
    // The loop also stops at a message that is no event: a reply ahead of the notice would fail
    // the check after it.
    Message s = psPrivWM->Next();
    while (s.Op() == kEvent && s.ab[1] != kDestroyNotify)
        s = psPrivWM->Next();
    EXPECT_EQ(s.Op(), kEvent);
    EXPECT_EQ(s.ab[1], kDestroyNotify);
    EXPECT_EQ(psPrivWM->Next().Op(), kDestroyWindow);
}

TEST_F(QubServerEvents, DestroyRightsAndNotify)
{
    unsigned uiA = Window(*psOwner), uiB = Window(*psOwner);
    Events(*psWM);
    Events(*psPrivWM);
    EXPECT_TRUE(psPlain->Call(WindowRequest(kDestroyWindow, uiA)).IsError(kBadAccess));
    EXPECT_EQ(psPrivWM->Call(WindowRequest(kDestroyWindow, uiA)).Op(), kDestroyWindow);
    // The sender is whoever destroyed the window. The owner is not told, whether another client
    // did it or, as with the second window, it did so itself.
    Seen sA = {kDestroyNotify, uiPrivWM, uiA, 0};
    ExpectEvents({}, {}, {sA}, {sA});
    EXPECT_EQ(psOwner->Call(WindowRequest(kDestroyWindow, uiB)).Op(), kDestroyWindow);
    Seen sB = {kDestroyNotify, uiOwner, uiB, 0};
    ExpectEvents({}, {}, {sB}, {sB});
}

TEST_F(QubServerEvents, SendEventChecksAndDelivery)
{
    unsigned uiWindow = Window(*psOwner);
    Events(*psWM);
    Events(*psPrivWM);
    // The arguments are target, type, window and data. Target 5 with window 6 fails for the
    // mismatch, while 9 with 9 agrees but names no window. Types 0 and 7 are out of range even for
    // a privileged client; 3 is refused to a plain client and 4 to an unprivileged window manager.
    EXPECT_TRUE(psPlain->Call(SendEvent(5, 6, 6, 0)).IsError(kBadOperation));
    EXPECT_TRUE(psPlain->Call(SendEvent(9, 6, 9, 0)).IsError(kBadWindow));
    EXPECT_TRUE(psPlain->Call(SendEvent(0, 0, 0, 0)).IsError(kBadFlags));
    EXPECT_TRUE(psPrivWM->Call(SendEvent(0, 7, 0, 0)).IsError(kBadFlags));
    EXPECT_TRUE(psPlain->Call(SendEvent(0, 3, 0, 0)).IsError(kBadAccess));
    EXPECT_TRUE(psWM->Call(SendEvent(0, 4, 0, 0)).IsError(kBadAccess));
    ExpectEvents({}, {}, {}, {});

    // Untargeted: every window-manager client.
    EXPECT_EQ(psPlain->Call(SendEvent(0, 6, 0, 1234)).Op(), kSendEvent);
    Seen sMessage = {kClientMessage, uiPlain, 0, 1234};
    ExpectEvents({}, {}, {sMessage}, {sMessage});
    // Targeted: the owner only.
    EXPECT_EQ(psWM->Call(SendEvent(uiWindow, 3, uiWindow, 77)).Op(), kSendEvent);
    Seen sProperty = {kPropertyNotify, uiWM, uiWindow, 77};
    ExpectEvents({sProperty}, {}, {}, {});
    // Privileged: any type; create and destroy carry no data.
    EXPECT_EQ(psPrivWM->Call(SendEvent(uiWindow, 2, uiWindow, 5)).Op(), kSendEvent);
    EXPECT_EQ(psPrivWM->Call(SendEvent(uiWindow, 4, uiWindow, 5)).Op(), kSendEvent);
    // Both were sent with data 5: type 2 arrives as a destroy notice with the data zeroed, type 4
    // keeps its 5.
    ExpectEvents({{kDestroyNotify, uiPrivWM, uiWindow, 0}, {kRPropertyNotify, uiPrivWM, uiWindow, 5}},
                 {}, {}, {});
}

TEST_F(QubServerEvents, LostClientWindowsAreAnnouncedInOrder)
{
    unsigned uiA = Window(*psOwner), uiB = Window(*psOwner);
    unsigned uiC = Window(*psPlain);
    Events(*psWM);
    psOwner->Close();
    // Hanging up brings no reply to wait for, so the log line shows that the server has noticed
    // before the events are drained.
    ASSERT_TRUE(Srv().WaitLog("Client disconnected", 2));
    EXPECT_EQ(Events(*psWM), (std::vector<Seen>{{kDestroyNotify, uiOwner, uiA, 0},
                                               {kDestroyNotify, uiOwner, uiB, 0}}));
    // The newline ends the id, so that client 1 cannot match a line about client 12.
    EXPECT_NE(Srv().Log().find("Destroyed 2 windows owned by client " +
                               std::to_string(uiOwner) + "\n"),
              std::string::npos);
    Message s = psPlain->Call(ListWindows(0, 0));
    // A count of one, then the id, both low byte first. The fixed zero at the end holds only for
    // ids below 256.
    EXPECT_EQ(s.ab, (Bytes{kListWindows, 1, 0, static_cast<uint8_t>(uiC), 0}));

    // CLOSE_DISPLAY does the same, then closes the connection.
    EXPECT_TRUE(psPlain->Call(WindowRequest(kCloseDisplay, 1)).IsError(kBadDisplay));
    EXPECT_TRUE(psPlain->Call(ListWindows(1, 0)).IsError(kBadDisplay));
    EXPECT_EQ(psPlain->Call(WindowRequest(kCloseDisplay, 0)).Op(), kCloseDisplay);
    EXPECT_TRUE(psPlain->Next().bClosed);
    EXPECT_EQ(Events(*psWM), (std::vector<Seen>{{kDestroyNotify, uiPlain, uiC, 0}}));
    EXPECT_EQ(psWM->Call(ListWindows(0, 0)).ab, (Bytes{kListWindows, 0, 0}));
}

}  // namespace
}  // namespace qubsrv
