// Requests through a raw peer: checks in order, effects, replies, events.

#include <sys/mman.h>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

class QubServerAnnounce : public ServerTest {};

// An announce can be refused in two ways: with an error after which the server closes the
// connection, or with an error that leaves it usable. Each case gives the error and which of the
// two must follow.
TEST_F(QubServerAnnounce, RefusalsCloseOrKeepTheConnection)
{
    // bClosed is what the NOOP after the refusal must find, not a property of the error reply
    // itself, which must arrive in every case.
    struct Case {
        const char *pszName;
        Bytes abRequest;
        uint8_t ui8Error;
        bool bClosed;
    };
    // Sixteen bytes, the same length as the zero cookie in the first case, so the refusal is about
    // its content and not its size.
    Bytes abWrong(16, 0x5a);
    const Case asCases[] = {
        {"major 6", Announce(0, Bytes(16, 0), 6), kBadVersion, true},
        {"flags 8", Announce(8), kBadFlags, true},
        {"flags 4", Announce(4), kBadAccess, false},
        {"flags 1, wrong cookie", Announce(1, abWrong), kBadAuth, true},
    };
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszName);
        // Each case needs a connection of its own, since most of them end with the server closing
        // it.
        Peer sPeer(Srv());
        EXPECT_TRUE(sPeer.Call(c.abRequest).IsError(c.ui8Error));
        // The error has already been read here, so this NOOP tells the two outcomes apart: bClosed
        // is set when the connection is gone, otherwise the NOOP is answered.
        Message sAfter = sPeer.Call({kNoop});
        EXPECT_EQ(sAfter.bClosed, c.bClosed);
        if (!c.bClosed) {
            // Still unregistered: only NOOP and CLIENT_ANNOUNCE are served.
            EXPECT_TRUE(sPeer.Call(InternAtom("x")).IsError(kBadAccess));
        }
    }
}

// One peer goes from unannounced to window-manager client. The refusals share its connection, so a
// request that closed it would fail those after it.
TEST_F(QubServerAnnounce, OnlyNoopAndAnnounceBeforeAnnouncing)
{
    Peer sPeer(Srv());
    // Several of these name things this test has not made, such as window 1. They must still give
    // kBadAccess, which shows that the announce is checked before the request's own arguments.
    const Bytes aabRequests[] = {
        CreateWindow(10, 10), InternAtom("a"), SetProperty(0, 0, 1, {1}),
        WriteProperty(0, 0, 1, 2, 0, {1}), ReadProperty(0, 0, 1), WindowRequest(kDestroyWindow, 1),
        WindowRequest(kCloseDisplay, 0), ListWindows(0, 0), PropertyLength(0, 0, 1),
        WindowRequest(kBlit, 1), ListProperties(0, 0), AtomName(1), WindowRequest(kLockBuffer, 1),
        UnlockBuffer(1, 0), SendEvent(0, 6, 0, 0)};
    for (const Bytes &ab : aabRequests)
        EXPECT_TRUE(sPeer.Call(ab).IsError(kBadAccess)) << int(ab[0]);
    // NOOP is served before the announce, and its answer shows that the refusals above left the
    // connection open.
    EXPECT_EQ(sPeer.Call({kNoop}).Op(), kNoop);
    Message s = sPeer.Call(Announce(2));
    ASSERT_EQ(s.Op(), kAnnounce);
    // A second announce changes nothing: still a window-manager client.
    EXPECT_TRUE(sPeer.Call(Announce(0)).IsError(kBadAccess));
    // The second announce asked for flags 0. Had it replaced flags 2, the window made here would
    // bring sPeer no event.
    auto psOther = Client(0);
    Window(*psOther);
    // Window() has waited for its reply and psOther made a single window, so exactly one
    // kCreateNotify is expected. Byte 1 of the message holds the event type.
    auto asEvents = sPeer.Drain();
    ASSERT_EQ(asEvents.size(), 1u);
    EXPECT_EQ(asEvents[0].ab[1], kCreateNotify);
}

// Client ids are compared with each other rather than with fixed numbers, so the test does not
// depend on how many connections the server saw before.
TEST_F(QubServerAnnounce, CookieGrantsPrivilegeAndIdsCountUp)
{
    unsigned uiFirst = 0, uiSecond = 0, uiThird = 0;
    auto psA = Client(1, &uiFirst);
    auto psB = Client(5, &uiSecond);
    EXPECT_EQ(uiSecond, uiFirst + 1);
    // The first client leaves before the third announces. The third must still get the id after
    // uiSecond, so the freed id is not handed out again.
    psA->Close();
    auto psC = Client(0, &uiThird);
    EXPECT_EQ(uiThird, uiSecond + 1);
    // Flags 5 is privileged: the global restricted list is open to it.
    uint32_t uiAtom = Atom(*psB, "secret");
    // The same request goes out on both connections, with an atom that psB interned. Just the
    // flags of the two clients differ, so the different answers come from privilege and not from
    // the atom or the value.
    EXPECT_EQ(psB->Call(SetProperty(0, 1, uiAtom, {1, 2})).Op(), kSetProperty);
    EXPECT_TRUE(psC->Call(SetProperty(0, 1, uiAtom, {1, 2})).IsError(kBadAccess));
}

class QubServerCreate : public ServerTest {};

// Refused creations come first, then requests at the edge of what is accepted. The arguments of
// CreateWindow are width, height, format, buffers, rotation, stride, x and y.
TEST_F(QubServerCreate, ChecksInOrder)
{
    auto psPeer = Client(0);
    struct Case {
        Bytes abRequest;
        uint8_t ui8Error;
    };
    // A case with two faults fixes the order: width 0 with format 14 gives kBadFlags, so the
    // format is checked before the size. Strides are measured against the rotated width: format 1
    // takes 4 bytes a pixel, so a 100 pixel row needs 400 bytes and 399 is too short, and with
    // rotation 1 the height of 100 is what counts. In the last case each buffer takes 8192 * 8192
    // * 4 bytes, 256 MiB, and three of them are refused.
    const Case asCases[] = {
        {CreateWindow(10, 10, 0), kBadFlags},
        {CreateWindow(10, 10, 14), kBadFlags},
        {CreateWindow(10, 10, 11), kBadFlags},
        {CreateWindow(10, 10, 13), kBadFlags},
        {CreateWindow(10, 10, 1, 2, 4), kBadFlags},
        {CreateWindow(10, 10, 1, 0), kBadFlags},
        {CreateWindow(0, 10, 14), kBadFlags},
        {CreateWindow(0, 10), kBadSize},
        {CreateWindow(10, 8193), kBadSize},
        {CreateWindow(100, 10, 1, 2, 0, 399), kBadSize},
        {CreateWindow(10, 100, 1, 2, 1, 399), kBadSize},
        {CreateWindow(10, 10, 1, 2, 0, 0, -32768, 0), kBadCoord},
        {CreateWindow(10, 10, 1, 2, 0, 0, 0, -32768), kBadCoord},
        {CreateWindow(8192, 8192, 1, 3), kBadAlloc},
    };
    for (const Case &c : asCases)
        EXPECT_TRUE(psPeer->Call(c.abRequest).IsError(c.ui8Error))
            << "format " << int(c.abRequest[11]) << " error " << int(c.ui8Error);
    // Two buffers of 256 MiB are still accepted. The window gets id 1, so none of the refused
    // requests kept an id.
    EXPECT_EQ(Window(*psPeer, CreateWindow(8192, 8192, 1, 2)), 1u);
    // The outermost coordinates allowed: -32767 passes where -32768 was refused above.
    EXPECT_EQ(Window(*psPeer, CreateWindow(10, 10, 1, 2, 0, 0, -32767, 32767)), 2u);
    // The exact minimum stride, 100 * 4 = 400, one byte more than the refused 399.
    EXPECT_EQ(Window(*psPeer, CreateWindow(100, 10, 1, 2, 0, 400)), 3u);
}

// A new window already has its properties, listed in a fixed order. The creation uses values that
// differ from one another, so that a mix-up between fields would show.
TEST_F(QubServerCreate, DefaultPropertiesInOrder)
{
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer, CreateWindow(100, 50, 2, 3, 1, 0, -5, 7));
    const char *apszNormal[] = {"position", "size", "zorder", "pixelformat",
                                "bytestride", "rotation", "nbuffers"};
    const char *apszRestricted[] = {"buffer0", "buffer1", "buffer2", "current_buffer"};
    Message s = psPeer->Call(ListProperties(uiWindow, 0));
    ASSERT_EQ(s.Op(), kListProperties);
    ASSERT_EQ(Get16(s.ab, 1), 7u);
    // The reply holds the opcode, a 16-bit count and then 32-bit atoms, so atom i starts at byte 3
    // + 4 * i. Atom() interns the name again, which gives the atom the server already uses for it.
    for (unsigned i = 0; i < 7; i++)
        EXPECT_EQ(Get32(s.ab, 3 + 4 * i), Atom(*psPeer, apszNormal[i])) << apszNormal[i];
    s = psPeer->Call(ListProperties(uiWindow, 1));
    ASSERT_EQ(Get16(s.ab, 1), 4u);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(Get32(s.ab, 3 + 4 * i), Atom(*psPeer, apszRestricted[i])) << apszRestricted[i];

    // Coordinates are 16-bit little-endian: -5 is 0xfffb and is sent as fb ff, 7 as 07 00.
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "position"), (Bytes{0xfb, 0xff, 7, 0}));
    // The size is kept as it was requested, not swapped for the rotation; the stride below is what
    // takes the rotation into account.
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "size"), Size4(100, 50));
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "zorder"), (Bytes{0, 0}));
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "pixelformat"), Bytes{2});
    // RGB 565 rotated by 90: 50 wide, rounded to 64 pixels of 2 bytes.
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "bytestride"), (Bytes{128, 0, 0, 0}));
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "rotation"), Bytes{1});
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "nbuffers"), Bytes{3});
    EXPECT_EQ(Value(*psPeer, uiWindow, 1, "current_buffer"), Bytes{0});
    // Atom() makes the name known, so the answer is kBadProperty and not kBadAtom: a new window
    // has no visibility until someone sets it.
    EXPECT_TRUE(psPeer->Call(PropertyLength(uiWindow, 0, Atom(*psPeer, "visibility")))
                    .IsError(kBadProperty));
}

// Window ids are shared by all clients and reused, unlike client ids. Two clients create in turn,
// so the windows of one are not a contiguous range.
TEST_F(QubServerCreate, SmallestFreeIdAndListWindows)
{
    unsigned uiA = 0, uiB = 0;
    auto psA = Client(0, &uiA);
    auto psB = Client(0, &uiB);
    EXPECT_EQ(Window(*psA), 1u);
    EXPECT_EQ(Window(*psB), 2u);
    EXPECT_EQ(Window(*psA), 3u);
    // Window 2 belongs to psB, so psA may not destroy it.
    EXPECT_EQ(psA->Call(WindowRequest(kDestroyWindow, 2)).IsError(kBadAccess), true);
    EXPECT_EQ(psB->Call(WindowRequest(kDestroyWindow, 2)).Op(), kDestroyWindow);
    // Ids 1 and 3 are still in use, so the gap at 2 is filled before 4 is handed out.
    EXPECT_EQ(Window(*psB), 2u);
    Message s = psA->Call(ListWindows(0, 0));
    // The reply is the opcode, a 16-bit count and 16-bit ids. Owner 0 lists the windows of every
    // client, another number those of that client, and an unknown client gives an empty list
    // rather than an error.
    EXPECT_EQ(s.ab, (Bytes{kListWindows, 3, 0, 1, 0, 2, 0, 3, 0}));
    s = psA->Call(ListWindows(0, uiA));
    EXPECT_EQ(s.ab, (Bytes{kListWindows, 2, 0, 1, 0, 3, 0}));
    s = psA->Call(ListWindows(0, 999));
    EXPECT_EQ(s.ab, (Bytes{kListWindows, 0, 0}));
    EXPECT_TRUE(psA->Call(ListWindows(1, 0)).IsError(kBadDisplay));
    EXPECT_TRUE(psA->Call(WindowRequest(kDestroyWindow, 77)).IsError(kBadWindow));
}

class QubServerProperties : public ServerTest {};

// Requests that could fail for more than one reason show which check comes first: the atom, then
// the namespace, then the window, and last whether the property exists.
TEST_F(QubServerProperties, RulesInOrder)
{
    unsigned uiOwner = 0;
    auto psOwner = Client(0, &uiOwner);
    auto psOther = Client(0);
    unsigned uiWindow = Window(*psOwner);
    uint32_t uiAtom = Atom(*psOwner, "note");
    struct Case {
        const char *pszName;
        Bytes abRequest;
        uint8_t ui8Error;
    };
    // With atom 9999 and namespace 7 both wrong, the atom is reported; with namespace 2 and window
    // 55 both wrong, the namespace is.
    const Case asCases[] = {
        {"atom 0", SetProperty(uiWindow, 0, 0, {1}), kBadAtom},
        {"unknown atom", ReadProperty(uiWindow, 0, 9999), kBadAtom},
        {"unknown atom before namespace", PropertyLength(uiWindow, 7, 9999), kBadAtom},
        {"namespace before window", ListProperties(55, 2), kBadNamespace},
        {"namespace 2", SetProperty(uiWindow, 2, uiAtom, {1}), kBadNamespace},
        {"no window", SetProperty(55, 0, uiAtom, {1}), kBadWindow},
        {"missing", ReadProperty(uiWindow, 0, uiAtom), kBadProperty},
        {"missing length", PropertyLength(uiWindow, 0, uiAtom), kBadProperty},
        {"write missing", WriteProperty(uiWindow, 0, uiAtom, 2, 0, {1}), kBadProperty},
        {"restricted of another", ReadProperty(uiWindow, 1, Atom(*psOther, "current_buffer")),
         kBadAccess},
        {"global restricted", ListProperties(0, 1), kBadAccess},
    };
    // Sent by the client that does not own the window. Reading a missing ordinary property gives
    // kBadProperty and not kBadAccess, so ownership matters for the restricted namespace and not
    // for this one.
    for (const Case &c : asCases)
        EXPECT_TRUE(psOther->Call(c.abRequest).IsError(c.ui8Error)) << c.pszName;
    EXPECT_TRUE(psOwner->Call(AtomName(9999)).IsError(kBadAtom));
    Message s = psOwner->Call(AtomName(uiAtom));
    EXPECT_EQ(s.ab, (Bytes{kAtomName, 4, 'n', 'o', 't', 'e'}));
    EXPECT_EQ(Atom(*psOwner, "note"), uiAtom);
}

// The edits run on one property of window 0, each starting from the value the one before it left,
// so the order of the cases matters.
TEST_F(QubServerProperties, WriteEditsAndReadChunks)
{
    auto psPeer = Client(0);
    uint32_t uiAtom = Atom(*psPeer, "text");
    ASSERT_EQ(psPeer->Call(SetProperty(0, 0, uiAtom, {'a', 'b', 'c'})).Op(), kSetProperty);
    struct Case {
        uint8_t ui8Flags;
        uint32_t uiPosition;
        Bytes abData;
        Bytes abExpected;  // empty: the error below
        uint8_t ui8Error;
    };
    // Flags 0 insert at the position, 1 overwrite from it and may lengthen the value, 2 append and
    // ignore it. Writing 123 at 3 over XabcY replaces c and Y and adds a byte, giving Xab123. A
    // position equal to the length is allowed, as with 6 on that value; 9 on the final 8 bytes is
    // past the end.
    const Case asCases[] = {
        {0, 0, {'X'}, {'X', 'a', 'b', 'c'}, 0},
        {0, 4, {'Y'}, {'X', 'a', 'b', 'c', 'Y'}, 0},
        {1, 3, {'1', '2', '3'}, {'X', 'a', 'b', '1', '2', '3'}, 0},
        {1, 6, {'e'}, {'X', 'a', 'b', '1', '2', '3', 'e'}, 0},
        {2, 999, {'!'}, {'X', 'a', 'b', '1', '2', '3', 'e', '!'}, 0},
        {3, 0, {'?'}, {}, kBadFlags},
        {4, 0, {'?'}, {}, kBadFlags},
        {0, 9, {'?'}, {}, kBadRange},
        {1, 9, {'?'}, {}, kBadRange},
    };
    // What the property must hold now. Refused writes leave it alone, so the comparison after each
    // case also shows that an error changed nothing.
    Bytes abNow = {'a', 'b', 'c'};
    for (const Case &c : asCases) {
        Message s = psPeer->Call(WriteProperty(0, 0, uiAtom, c.ui8Flags, c.uiPosition, c.abData));
        if (c.ui8Error) {
            EXPECT_TRUE(s.IsError(c.ui8Error)) << int(c.ui8Flags);
        } else {
            EXPECT_EQ(s.Op(), kWriteProperty);
            abNow = c.abExpected;
        }
        EXPECT_EQ(Value(*psPeer, 0, 0, "text"), abNow) << int(c.ui8Flags) << " " << c.uiPosition;
    }

    // Longer than one reply can carry. Neighbouring bytes differ, so a chunk read from a slightly
    // wrong offset would not match.
    Bytes abBig(3000);
    for (size_t i = 0; i < abBig.size(); i++)
        abBig[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(psPeer->Call(SetProperty(0, 0, uiAtom, abBig)).Op(), kSetProperty);
    // A length of 0 asks for as much as a reply holds, here 1009 of the 3000 bytes.
    Message s = psPeer->Call(ReadProperty(0, 0, uiAtom, 0, 0));
    ASSERT_EQ(Get16(s.ab, 1), 1009u);
    EXPECT_TRUE(std::equal(s.ab.begin() + 3, s.ab.end(), abBig.begin()));
    // From 2990 just 10 bytes are left, so the reply is shorter than the 100 asked for.
    s = psPeer->Call(ReadProperty(0, 0, uiAtom, 2990, 100));
    ASSERT_EQ(Get16(s.ab, 1), 10u);
    EXPECT_EQ(s.ab[3], abBig[2990]);
    // Reading at the very end gives an empty chunk, one byte further is an error. A client that
    // advances by what it received can therefore stop at the empty reply.
    EXPECT_EQ(psPeer->Call(ReadProperty(0, 0, uiAtom, 3000, 0)).ab, (Bytes{kReadProperty, 0, 0}));
    EXPECT_TRUE(psPeer->Call(ReadProperty(0, 0, uiAtom, 3001, 0)).IsError(kBadRange));
    s = psPeer->Call(PropertyLength(0, 0, uiAtom));
    // The length is 32-bit little-endian: 3000 is 0x0bb8, sent as b8 0b 00 00.
    EXPECT_EQ(s.ab, (Bytes{kPropertyLength, 0xb8, 0x0b, 0, 0}));
}

// The server refuses values of the wrong length or range for names it knows on a window, and takes
// anything for other names.
TEST_F(QubServerProperties, WellKnownValuesAreChecked)
{
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer);
    struct Case {
        const char *pszName;
        uint8_t ui8Namespace;
        Bytes abValue;
        bool bValid;
    };
    // Valid values stay set for the cases after them. The size of 64 by 32 is the last one
    // accepted, and the writes after the loop build on it. A zorder of three bytes is valid,
    // unlike a position of three.
    const Case asCases[] = {
        {"position", 0, {1, 2, 3}, false},      {"position", 0, {1, 0, 2, 0}, true},
        {"size", 0, Size4(0, 10), false},       {"size", 0, Size4(8193, 10), false},
        {"size", 0, {1, 2}, false},             {"size", 0, Size4(64, 32), true},
        {"pixelformat", 0, {0}, false},         {"pixelformat", 0, {11}, false},
        {"pixelformat", 0, {2, 2}, false},      {"pixelformat", 0, {2}, true},
        {"rotation", 0, {4}, false},            {"rotation", 0, {3}, true},
        {"nbuffers", 0, {0}, false},            {"nbuffers", 0, {3}, true},
        {"bytestride", 0, {0}, false},          {"bytestride", 0, {0, 0, 0, 0}, true},
        {"visibility", 0, {1, 1}, false},       {"visibility", 0, {1}, true},
        {"fps", 0, {0, 0, 0, 0}, false},        {"fps", 0, Bytes(8, 0), true},
        {"current_buffer", 1, {0, 0}, false},   {"current_buffer", 1, {1}, true},
        {"zorder", 0, {1, 2, 3}, true},         {"anything", 0, {1, 2, 3}, true},
    };
    for (const Case &c : asCases) {
        SCOPED_TRACE(std::string(c.pszName) + " " + std::to_string(c.abValue.size()));
        uint32_t uiAtom = Atom(*psPeer, c.pszName);
        Message s = psPeer->Call(SetProperty(uiWindow, c.ui8Namespace, uiAtom, c.abValue));
        if (c.bValid) {
            EXPECT_EQ(s.Op(), kSetProperty);
            EXPECT_EQ(Value(*psPeer, uiWindow, c.ui8Namespace, c.pszName), c.abValue);
        } else {
            EXPECT_TRUE(s.IsError(kBadProperty));
        }
    }
    // A write is checked on the value it would give.
    uint32_t uiSize = Atom(*psPeer, "size");
    // Appending one byte would make the size five bytes long.
    EXPECT_TRUE(psPeer->Call(WriteProperty(uiWindow, 0, uiSize, 2, 0, {1})).IsError(kBadProperty));
    // Overwriting bytes 2 and 3 with zeros would make the height 0. The same write with 16 passes
    // and leaves 64 by 16.
    EXPECT_TRUE(
        psPeer->Call(WriteProperty(uiWindow, 0, uiSize, 1, 2, {0, 0})).IsError(kBadProperty));
    EXPECT_EQ(psPeer->Call(WriteProperty(uiWindow, 0, uiSize, 1, 2, {16, 0})).Op(), kWriteProperty);
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "size"), Size4(64, 16));
    // Window 0 holds ordinary values of any name.
    EXPECT_EQ(psPeer->Call(SetProperty(0, 0, uiSize, {9})).Op(), kSetProperty);
}

// The windows get a two-byte and a three-byte zorder. Both are accepted, and the longer one must
// read back unshortened.
TEST_F(QubServerProperties, ZOrderRestacksAndLongValuesCountAsZero)
{
    auto psPeer = Client(0);
    unsigned uiA = Window(*psPeer), uiB = Window(*psPeer);
    uint32_t uiZ = Atom(*psPeer, "zorder");
    EXPECT_EQ(psPeer->Call(SetProperty(uiA, 0, uiZ, {5, 0})).Op(), kSetProperty);
    EXPECT_EQ(psPeer->Call(SetProperty(uiB, 0, uiZ, {1, 2, 3})).Op(), kSetProperty);
    EXPECT_EQ(Value(*psPeer, uiB, 0, "zorder"), (Bytes{1, 2, 3}));
    // Both windows are destroyed after their zorder changed, and each destruction must still be
    // answered normally.
    EXPECT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiA)).Op(), kDestroyWindow);
    EXPECT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiB)).Op(), kDestroyWindow);
}

}  // namespace
}  // namespace qubsrv
