// Wire protocol: every builder against bytes written out by hand, the parsers
// on those same bytes, and the transport's framing of each message.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "packprop.h"
#include "protocol.h"
#include "qub_test_util.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the message into a vector, so that one comparison covers length and content. The message
// still belongs to the caller, who has to free it.
Bytes MessageBytes(const QUB_MESSAGE &sMessage)
{
    return qubtest::Bytes(sMessage.pvMessage, sMessage.ui32Length);
}

// A message over a copy of the given bytes, as a receiver would hold it.
QUB_MESSAGE MessageOf(const Bytes &abyBytes)
{
    QUB_MESSAGE sMessage;
    // Comes from the same allocator family as the buffers the parsers return. The caller owns the
    // result; tests that outlive the parse give it to QUBProtoFreeMessage.
    sMessage.pvMessage = ZELSRVAllocUserModeMem(abyBytes.size());
    memcpy(sMessage.pvMessage, abyBytes.data(), abyBytes.size());
    sMessage.ui32Length = static_cast<KOR_UINT32>(abyBytes.size());
    // -1 means that no descriptor travels with the message.
    sMessage.iFD = -1;
    return sMessage;
}

// Says which side sends the message. The framing needs it because an opcode is shared by both
// directions with different layouts: 0x02 is 16 bytes as a request and 3 as a reply.
enum Direction { kRequest, kReply };

// One message seen from three sides: a function that builds it, the bytes it must consist of, and
// a check that parses those bytes. The test runs the same steps on every entry, so covering a new
// message takes one more entry in WireCases.
struct WireCase {
    const char *pszName;
    Direction eDirection;
    // Held as a function so that the builder runs inside the test and not while the table is put
    // together; a builder that aborts then fails under its own test name.
    std::function<QUB_MESSAGE()> fnBuild;
    // The complete message, opcode first. Numbers wider than a byte are little-endian and follow
    // each other without padding.
    Bytes abyExpected;
    std::function<void(QUB_MESSAGE)> fnCheckParse;  // may be empty (opcode-only replies)
};

// Sixteen different bytes, so a copy that is shifted, cut short or reordered does not compare
// equal.
const KOR_UINT8 kAuth[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                             0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Returns the table behind QubWireTable. Expected bytes are literals and not computed from the
// arguments, so a change to the wire format shows up here even if builder and parser change
// together.
std::vector<WireCase> WireCases()
{
    std::vector<WireCase> asCases;
    // A NOOP is its opcode alone in both directions, and there are no fields to parse, hence the
    // empty last member.
    asCases.push_back({"NoopRequest", kRequest, [] { return QUBProtoNoopRequest(); }, {0x00}, {}});
    asCases.push_back({"NoopResponse", kReply, [] { return QUBProtoNoopResponse(); }, {0x00}, {}});

    // 20 bytes: the opcode, three single bytes for major, minor and flags, then the 16
    // authentication bytes without a length in front, as their number is fixed.
    asCases.push_back({"ClientAnnounceRequest", kRequest,
                       [] { return QUBProtoClientAnnounceRequest(7, 1, 3, kAuth); },
                       {0x01, 0x07, 0x01, 0x03, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                        0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f},
                       [](QUB_MESSAGE m) {
                           KOR_UINT8 uiMajor, uiMinor, uiFlags;
                           KOR_UINT8 *pbyAuth = nullptr;
                           QUBProtoUnpackClientAnnounceRequest(m, &uiMajor, &uiMinor, &uiFlags,
                                                               &pbyAuth);
                           EXPECT_EQ(uiMajor, 7);
                           EXPECT_EQ(uiMinor, 1);
                           EXPECT_EQ(uiFlags, 3);
                           EXPECT_EQ(qubtest::Bytes(pbyAuth, 16), qubtest::Bytes(kAuth, 16));
                           // The parser hands out its own buffer for the authentication data, and
                           // whoever calls it has to free that buffer apart from the message.
                           ZELSRVFreeUserModeMem(pbyAuth);
                       }});
    // The client number takes two bytes, low one first: 0x1234 becomes 34 12.
    asCases.push_back({"ClientAnnounceResponse", kReply,
                       [] { return QUBProtoClientAnnounceResponse(7, 1, 0x1234); },
                       {0x01, 0x07, 0x01, 0x34, 0x12},
                       [](QUB_MESSAGE m) {
                           KOR_UINT8 uiMajor, uiMinor;
                           QUB_CLIENT sClient;
                           QUBProtoUnpackClientAnnounceResponse(m, &uiMajor, &uiMinor, &sClient);
                           EXPECT_EQ(uiMajor, 7);
                           EXPECT_EQ(uiMinor, 1);
                           EXPECT_EQ(sClient, 0x1234u);
                       }});

    // 16 bytes: opcode, display, x, y, width, height, format, stride, rotation, buffer count.
    // Coordinates are two's complement, so -20 is 0xFFEC and goes out as EC FF; 640 is 0x0280 and
    // goes out as 80 02. Format, rotation and buffer count take one byte, the other fields two.
    asCases.push_back({"CreateWindowRequest", kRequest,
                       [] {
                           return QUBProtoCreateWindowRequest(0, QUB_COORD{10, -20},
                                                              QUB_SIZE{640, 480},
                                                              QUB_PIXEL_FORMAT_ARGB_8888, 0,
                                                              QUB_ROTATE_0, 2);
                       },
                       {0x02, 0x00, 0x00, 0x0A, 0x00, 0xEC, 0xFF, 0x80, 0x02, 0xE0, 0x01, 0x01,
                        0x00, 0x00, 0x00, 0x02},
                       [](QUB_MESSAGE m) {
                           QUB_DISPLAY sDisplay;
                           QUB_COORD sPos;
                           QUB_SIZE sSize;
                           QUB_PIXELFORMAT eFormat;
                           unsigned int uiStride;
                           QUB_ROTATION eRotation;
                           KOR_UINT8 uiBuffers;
                           QUBProtoUnpackCreateWindowRequest(m, &sDisplay, &sPos, &sSize, &eFormat,
                                                             &uiStride, &eRotation, &uiBuffers);
                           EXPECT_EQ(sDisplay, 0u);
                           EXPECT_EQ(sPos.iX, 10);
                           EXPECT_EQ(sPos.iY, -20);
                           EXPECT_EQ(sSize.uiWidth, 640u);
                           EXPECT_EQ(sSize.uiHeight, 480u);
                           EXPECT_EQ(eFormat, QUB_PIXEL_FORMAT_ARGB_8888);
                           EXPECT_EQ(uiStride, 0u);
                           EXPECT_EQ(eRotation, QUB_ROTATE_0);
                           EXPECT_EQ(uiBuffers, 2);
                       }});
    // Fills the fields up to their edges: -32767 is 0x8001 and gives 01 80, 32767 gives ff 7f, and
    // a width of 65535 gives ff ff. The width must come back as 65535 and not as -1, the
    // coordinates with their signs.
    asCases.push_back({"CreateWindowRequestExtremes", kRequest,
                       [] {
                           return QUBProtoCreateWindowRequest(
                               0xffff, QUB_COORD{-32767, 32767}, QUB_SIZE{65535, 1},
                               QUB_PIXEL_FORMAT_YV12, 0xfedc, QUB_ROTATE_270, 255);
                       },
                       {0x02, 0xff, 0xff, 0x01, 0x80, 0xff, 0x7f, 0xff, 0xff, 0x01, 0x00, 0x0a,
                        0xdc, 0xfe, 0x03, 0xff},
                       [](QUB_MESSAGE m) {
                           QUB_DISPLAY sDisplay;
                           QUB_COORD sPos;
                           QUB_SIZE sSize;
                           QUB_PIXELFORMAT eFormat;
                           unsigned int uiStride;
                           QUB_ROTATION eRotation;
                           KOR_UINT8 uiBuffers;
                           QUBProtoUnpackCreateWindowRequest(m, &sDisplay, &sPos, &sSize, &eFormat,
                                                             &uiStride, &eRotation, &uiBuffers);
                           EXPECT_EQ(sDisplay, 0xffffu);
                           EXPECT_EQ(sPos.iX, -32767);
                           EXPECT_EQ(sPos.iY, 32767);
                           EXPECT_EQ(sSize.uiWidth, 65535u);
                           EXPECT_EQ(sSize.uiHeight, 1u);
                           EXPECT_EQ(eFormat, QUB_PIXEL_FORMAT_YV12);
                           EXPECT_EQ(uiStride, 0xfedcu);
                           EXPECT_EQ(eRotation, QUB_ROTATE_270);
                           EXPECT_EQ(uiBuffers, 255);
                       }});
    // The reply carries the window number and nothing else; 0x0102 has two different bytes, so a
    // swapped order would be noticed.
    asCases.push_back({"CreateWindowResponse", kReply,
                       [] { return QUBProtoCreateWindowResponse(0x0102); }, {0x02, 0x02, 0x01},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           QUBProtoUnpackCreateWindowResponse(m, &sWindow);
                           EXPECT_EQ(sWindow, 0x0102u);
                       }});

    // A name goes out as one length byte and its characters, without a terminating zero. The
    // parser has to add the terminator itself, since EXPECT_STREQ reads the result as a C string
    // and the message ends right after the last character.
    asCases.push_back({"InternAtomRequest", kRequest,
                       [] { return QUBProtoInternAtomRequest("abc"); },
                       {0x03, 0x03, 0x61, 0x62, 0x63},
                       [](QUB_MESSAGE m) {
                           char *pszName = nullptr;
                           QUBProtoUnpackInternAtomRequest(m, &pszName);
                           EXPECT_STREQ(pszName, "abc");
                           ZELSRVFreeUserModeMem(pszName);
                       }});
    // Atoms take four bytes, unlike windows, clients and displays, which take two.
    asCases.push_back({"InternAtomResponse", kReply,
                       [] { return QUBProtoInternAtomResponse(0x11223344); },
                       {0x03, 0x44, 0x33, 0x22, 0x11},
                       [](QUB_MESSAGE m) {
                           QUB_ATOM sAtom;
                           QUBProtoUnpackInternAtomResponse(m, &sAtom);
                           EXPECT_EQ(sAtom, 0x11223344u);
                       }});

    // 13 bytes: a fixed part of 10 (opcode, window, namespace, atom, 16-bit data length) and then
    // the 3 data bytes. The length is 03 00, and the data follows as it is.
    asCases.push_back({"SetPropertyRequest", kRequest,
                       [] { return QUBProtoSetPropertyRequest(5, 1, 0x01020304, 3, "xyz"); },
                       {0x04, 0x05, 0x00, 0x01, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x78, 0x79,
                        0x7a},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiNamespace;
                           QUB_ATOM sAtom;
                           unsigned int uiLength;
                           KOR_UINT8 *pbyData = nullptr;
                           QUBProtoUnpackSetPropertyRequest(m, &sWindow, &uiNamespace, &sAtom,
                                                            &uiLength, &pbyData);
                           EXPECT_EQ(sWindow, 5u);
                           EXPECT_EQ(uiNamespace, 1);
                           EXPECT_EQ(sAtom, 0x01020304u);
                           // ASSERT and not EXPECT: with a wrong length the comparison below could
                           // read past the parser's buffer. In a lambda it leaves the lambda
                           // alone, so the caller still frees the message.
                           ASSERT_EQ(uiLength, 3u);
                           EXPECT_EQ(memcmp(pbyData, "xyz", 3), 0);
                           ZELSRVFreeUserModeMem(pbyData);
                       }});
    // Replies that merely confirm a request consist of the opcode, so there is nothing to parse.
    asCases.push_back(
        {"SetPropertyResponse", kReply, [] { return QUBProtoSetPropertyResponse(); }, {0x04}, {}});

    // 15 fixed bytes before the data: opcode, window, namespace, atom, flags, 32-bit position,
    // 16-bit length. Position is 0x0a0b0c0d, whose four different bytes show the order 0d 0c 0b
    // 0a.
    asCases.push_back({"WritePropertyRequest", kRequest,
                       [] {
                           // This array is gone when the lambda returns, while the bytes are
                           // compared after that. The builder therefore has to copy the data into
                           // the message and not keep the pointer.
                           const KOR_UINT8 abyData[] = {0xaa, 0xbb};
                           return QUBProtoWritePropertyRequest(0x0203, 0, 7, 2, 0x0a0b0c0d, 2,
                                                               abyData);
                       },
                       {0x06, 0x03, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x0d, 0x0c, 0x0b,
                        0x0a, 0x02, 0x00, 0xaa, 0xbb},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiNamespace, uiFlags;
                           QUB_ATOM sAtom;
                           KOR_UINT32 uiPosition;
                           unsigned int uiLength;
                           KOR_UINT8 *pbyData = nullptr;
                           QUBProtoUnpackWritePropertyRequest(m, &sWindow, &uiNamespace, &sAtom,
                                                              &uiFlags, &uiPosition, &uiLength,
                                                              &pbyData);
                           EXPECT_EQ(sWindow, 0x0203u);
                           EXPECT_EQ(uiNamespace, 0);
                           EXPECT_EQ(sAtom, 7u);
                           EXPECT_EQ(uiFlags, 2);
                           EXPECT_EQ(uiPosition, 0x0a0b0c0du);
                           ASSERT_EQ(uiLength, 2u);
                           EXPECT_EQ(pbyData[0], 0xaa);
                           EXPECT_EQ(pbyData[1], 0xbb);
                           ZELSRVFreeUserModeMem(pbyData);
                       }});
    asCases.push_back({"WritePropertyResponse", kReply,
                       [] { return QUBProtoWritePropertyResponse(); }, {0x06}, {}});

    // Position takes four bytes and the wanted length two: 1009 is 0x03f1 and goes out as f1 03.
    // The request ends there, 14 bytes in all.
    asCases.push_back({"ReadPropertyRequest", kRequest,
                       [] { return QUBProtoReadPropertyRequest(9, 1, 0x100, 5, 1009); },
                       {0x08, 0x09, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                        0xf1, 0x03},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiNamespace;
                           QUB_ATOM sAtom;
                           KOR_UINT32 uiPosition;
                           unsigned int uiLength;
                           QUBProtoUnpackReadPropertyRequest(m, &sWindow, &uiNamespace, &sAtom,
                                                             &uiPosition, &uiLength);
                           EXPECT_EQ(sWindow, 9u);
                           EXPECT_EQ(uiNamespace, 1);
                           EXPECT_EQ(sAtom, 0x100u);
                           EXPECT_EQ(uiPosition, 5u);
                           EXPECT_EQ(uiLength, 1009u);
                       }});
    // The reply has a 16-bit length and then the data, so the receiver must read three bytes
    // before it knows where the message ends.
    asCases.push_back({"ReadPropertyResponse", kReply,
                       [] {
                           const KOR_UINT8 abyIndex[] = {2};
                           return QUBProtoReadPropertyResponse(1, abyIndex);
                       },
                       {0x08, 0x01, 0x00, 0x02},
                       [](QUB_MESSAGE m) {
                           unsigned int uiLength;
                           KOR_UINT8 *pbyData = nullptr;
                           QUBProtoUnpackReadPropertyResponse(m, &uiLength, &pbyData);
                           ASSERT_EQ(uiLength, 1u);
                           EXPECT_EQ(pbyData[0], 2);
                           ZELSRVFreeUserModeMem(pbyData);
                       }});

    // Window 0x0a0b goes out as 0b 0a, right after the opcode.
    asCases.push_back({"DestroyWindowRequest", kRequest,
                       [] { return QUBProtoDestroyWindowRequest(0x0a0b); }, {0x0c, 0x0b, 0x0a},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           QUBProtoUnpackDestroyWindowRequest(m, &sWindow);
                           EXPECT_EQ(sWindow, 0x0a0bu);
                       }});
    asCases.push_back({"DestroyWindowResponse", kReply,
                       [] { return QUBProtoDestroyWindowResponse(); }, {0x0c}, {}});

    asCases.push_back({"CloseDisplayRequest", kRequest,
                       [] { return QUBProtoCloseDisplayRequest(0); }, {0x0d, 0x00, 0x00},
                       [](QUB_MESSAGE m) {
                           // Starts at 99 so that the expected 0 proves that the parser wrote the
                           // value.
                           QUB_DISPLAY sDisplay = 99;
                           QUBProtoUnpackCloseDisplayRequest(m, &sDisplay);
                           EXPECT_EQ(sDisplay, 0u);
                       }});
    asCases.push_back({"CloseDisplayResponse", kReply,
                       [] { return QUBProtoCloseDisplayResponse(); }, {0x0d}, {}});

    // An event is marked kReply because it travels from server to client, not because it answers a
    // request. Its 10 bytes are opcode, type, client, window and a 32-bit data field, which for
    // this type holds the property name's atom.
    asCases.push_back({"EventPropertyNotify", kReply,
                       [] {
                           QUB_EVENT sEvent = {};
                           sEvent.sClient = 0;
                           sEvent.sWindow = 5;
                           sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
                           sEvent.sPropertyName = 7;
                           return QUBProtoEvent(sEvent);
                       },
                       {0x0E, 0x03, 0x00, 0x00, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_EVENT sEvent;
                           QUBProtoUnpackEvent(m, &sEvent);
                           EXPECT_EQ(sEvent.eType, QUB_EVENT_PROPERTY_NOTIFY);
                           EXPECT_EQ(sEvent.sClient, 0u);
                           EXPECT_EQ(sEvent.sWindow, 5u);
                           EXPECT_EQ(sEvent.sPropertyName, 7u);
                       }});
    // This type has no data: the 99 put into uiEventData must not reach the wire, the last four
    // bytes stay zero, and the parser gives 0.
    asCases.push_back({"EventCreateNotifyDropsData", kReply,
                       [] {
                           QUB_EVENT sEvent = {};
                           sEvent.sClient = 2;
                           sEvent.sWindow = 3;
                           sEvent.eType = QUB_EVENT_CREATE_NOTIFY;
                           sEvent.uiEventData = 99;
                           return QUBProtoEvent(sEvent);
                       },
                       {0x0e, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_EVENT sEvent;
                           QUBProtoUnpackEvent(m, &sEvent);
                           EXPECT_EQ(sEvent.eType, QUB_EVENT_CREATE_NOTIFY);
                           EXPECT_EQ(sEvent.sClient, 2u);
                           EXPECT_EQ(sEvent.sWindow, 3u);
                           EXPECT_EQ(sEvent.uiEventData, 0u);
                       }});
    // For this type the last four bytes hold the key code. 0x80000001 has its top and bottom bits
    // set, which shows both the byte order (01 00 00 80) and that the value survives as unsigned.
    asCases.push_back({"EventKeypress", kReply,
                       [] {
                           QUB_EVENT sEvent = {};
                           sEvent.sClient = 0xffff;
                           sEvent.sWindow = 0x0100;
                           sEvent.eType = QUB_EVENT_KEYPRESS;
                           sEvent.uiKeyCode = 0x80000001u;
                           return QUBProtoEvent(sEvent);
                       },
                       {0x0e, 0x05, 0xff, 0xff, 0x00, 0x01, 0x01, 0x00, 0x00, 0x80},
                       [](QUB_MESSAGE m) {
                           QUB_EVENT sEvent;
                           QUBProtoUnpackEvent(m, &sEvent);
                           EXPECT_EQ(sEvent.eType, QUB_EVENT_KEYPRESS);
                           EXPECT_EQ(sEvent.sClient, 0xffffu);
                           EXPECT_EQ(sEvent.sWindow, 0x0100u);
                           EXPECT_EQ(sEvent.uiKeyCode, 0x80000001u);
                       }});

    // Two 16-bit fields, the display and then the client whose windows are asked for; 4 goes out
    // as 04 00.
    asCases.push_back({"ListWindowsRequest", kRequest,
                       [] { return QUBProtoListWindowsRequest(0, 4); },
                       {0x0f, 0x00, 0x00, 0x04, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_DISPLAY sDisplay;
                           QUB_CLIENT sOwner;
                           QUBProtoUnpackListWindowsRequest(m, &sDisplay, &sOwner);
                           EXPECT_EQ(sDisplay, 0u);
                           EXPECT_EQ(sOwner, 4u);
                       }});
    // A 16-bit count and two bytes per window: 1 + 2 + 2 * 2 = 7 bytes. The count is in entries,
    // not in bytes, so the framing has to double it.
    asCases.push_back({"ListWindowsResponse", kReply,
                       [] {
                           const QUB_WINDOW asWindows[] = {1, 0x0302};
                           return QUBProtoListWindowsResponse(2, asWindows);
                       },
                       {0x0f, 0x02, 0x00, 0x01, 0x00, 0x02, 0x03},
                       [](QUB_MESSAGE m) {
                           unsigned int uiCount;
                           QUB_WINDOW *psWindows = nullptr;
                           QUBProtoUnpackListWindowsResponse(m, &uiCount, &psWindows);
                           // The entries below are read without another check, so a wrong count
                           // has to stop here. The array was allocated by the parser and is freed
                           // by the caller.
                           ASSERT_EQ(uiCount, 2u);
                           EXPECT_EQ(psWindows[0], 1u);
                           EXPECT_EQ(psWindows[1], 0x0302u);
                           ZELSRVFreeUserModeMem(psWindows);
                       }});

    // An error has an opcode of its own instead of the one of the failed request, so a client
    // waiting for a reply has to test for it before it unpacks that reply.
    asCases.push_back({"Error", kReply, [] { return QUBProtoError(QUB_ERROR_BAD_RANGE); },
                       {0x10, 0x09},
                       [](QUB_MESSAGE m) {
                           EXPECT_TRUE(QUBProtoMessageIsError(m));
                           KOR_UINT8 uiCode;
                           QUBProtoUnpackError(m, &uiCode);
                           EXPECT_EQ(uiCode, QUB_ERROR_BAD_RANGE);
                       }});

    // The same window, namespace and atom fields that open the other property requests, with
    // nothing after them: 8 bytes.
    asCases.push_back({"PropertyLengthRequest", kRequest,
                       [] { return QUBProtoPropertyLengthRequest(1, 0, 0xdeadbeef); },
                       {0x11, 0x01, 0x00, 0x00, 0xef, 0xbe, 0xad, 0xde},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiNamespace;
                           QUB_ATOM sAtom;
                           QUBProtoUnpackPropertyLengthRequest(m, &sWindow, &uiNamespace, &sAtom);
                           EXPECT_EQ(sWindow, 1u);
                           EXPECT_EQ(uiNamespace, 0);
                           EXPECT_EQ(sAtom, 0xdeadbeefu);
                       }});
    // 65536 is the first length that does not fit into 16 bits. This reply has a 32-bit field for
    // it, while a single read or write carries a 16-bit length, so a long property has to be moved
    // in pieces.
    asCases.push_back({"PropertyLengthResponse", kReply,
                       [] { return QUBProtoPropertyLengthResponse(0x00010000); },
                       {0x11, 0x00, 0x00, 0x01, 0x00},
                       [](QUB_MESSAGE m) {
                           KOR_UINT32 uiLength;
                           QUBProtoUnpackPropertyLengthResponse(m, &uiLength);
                           EXPECT_EQ(uiLength, 0x10000u);
                       }});

    // Request and reply share opcode 0x14; the request adds the window, the reply adds nothing.
    asCases.push_back({"BlitRequest", kRequest, [] { return QUBProtoBlitRequest(6); },
                       {0x14, 0x06, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           QUBProtoUnpackBlitRequest(m, &sWindow);
                           EXPECT_EQ(sWindow, 6u);
                       }});
    asCases.push_back({"BlitResponse", kReply, [] { return QUBProtoBlitResponse(); }, {0x14}, {}});

    // Window and namespace select the list, in the same order as in the property requests, but
    // without an atom.
    asCases.push_back({"ListPropertiesRequest", kRequest,
                       [] { return QUBProtoListPropertiesRequest(2, 1); },
                       {0x15, 0x02, 0x00, 0x01},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiNamespace;
                           QUBProtoUnpackListPropertiesRequest(m, &sWindow, &uiNamespace);
                           EXPECT_EQ(sWindow, 2u);
                           EXPECT_EQ(uiNamespace, 1);
                       }});
    // Built like the window list with a 16-bit count, but with four bytes per entry: 1 + 2 + 2 * 4
    // = 11 bytes. The second atom has its top bit set and must come back unsigned.
    asCases.push_back({"ListPropertiesResponse", kReply,
                       [] {
                           const QUB_ATOM asAtoms[] = {1, 0xa0b0c0d0};
                           return QUBProtoListPropertiesResponse(2, asAtoms);
                       },
                       {0x15, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0xd0, 0xc0, 0xb0, 0xa0},
                       [](QUB_MESSAGE m) {
                           unsigned int uiCount;
                           QUB_ATOM *psAtoms = nullptr;
                           QUBProtoUnpackListPropertiesResponse(m, &uiCount, &psAtoms);
                           ASSERT_EQ(uiCount, 2u);
                           EXPECT_EQ(psAtoms[0], 1u);
                           EXPECT_EQ(psAtoms[1], 0xa0b0c0d0u);
                           ZELSRVFreeUserModeMem(psAtoms);
                       }});

    // The atom takes four bytes even for a small value: 0x55 goes out as 55 00 00 00.
    asCases.push_back({"AtomNameRequest", kRequest, [] { return QUBProtoAtomNameRequest(0x55); },
                       {0x17, 0x55, 0x00, 0x00, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_ATOM sAtom;
                           QUBProtoUnpackAtomNameRequest(m, &sAtom);
                           EXPECT_EQ(sAtom, 0x55u);
                       }});
    // The name has the form used by InternAtomRequest: a length byte, the characters, no
    // terminator. The parser again returns a terminated string that the caller frees.
    asCases.push_back({"AtomNameResponse", kReply,
                       [] { return QUBProtoAtomNameResponse("fps"); },
                       {0x17, 0x03, 0x66, 0x70, 0x73},
                       [](QUB_MESSAGE m) {
                           char *pszName = nullptr;
                           QUBProtoUnpackAtomNameResponse(m, &pszName);
                           EXPECT_STREQ(pszName, "fps");
                           ZELSRVFreeUserModeMem(pszName);
                       }});

    // The request names a window, and the reply brings back a one-byte buffer index.
    asCases.push_back({"LockBufferRequest", kRequest, [] { return QUBProtoLockBufferRequest(3); },
                       {0x1a, 0x03, 0x00},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           QUBProtoUnpackLockBufferRequest(m, &sWindow);
                           EXPECT_EQ(sWindow, 3u);
                       }});
    asCases.push_back({"LockBufferResponse", kReply, [] { return QUBProtoLockBufferResponse(1); },
                       {0x1a, 0x01},
                       [](QUB_MESSAGE m) {
                           KOR_UINT8 uiIndex;
                           QUBProtoUnpackLockBufferResponse(m, &uiIndex);
                           EXPECT_EQ(uiIndex, 1);
                       }});

    // The index from the lock reply goes back to the server here, after the window number.
    asCases.push_back({"UnlockBufferRequest", kRequest,
                       [] { return QUBProtoUnlockBufferRequest(3, 1); }, {0x1b, 0x03, 0x00, 0x01},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sWindow;
                           KOR_UINT8 uiIndex;
                           QUBProtoUnpackUnlockBufferRequest(m, &sWindow, &uiIndex);
                           EXPECT_EQ(sWindow, 3u);
                           EXPECT_EQ(uiIndex, 1);
                       }});
    asCases.push_back({"UnlockBufferResponse", kReply,
                       [] { return QUBProtoUnlockBufferResponse(); }, {0x1b}, {}});

    // The field order differs from that of an event: target window first, then the type, the
    // window the event speaks of, and the data. Target 0 and window 8 differ, so a parser that
    // mixed up the two would be caught.
    asCases.push_back({"SendEventRequest", kRequest,
                       [] {
                           return QUBProtoSendEventRequest(0, QUB_EVENT_CLIENT_MESSAGE, 8,
                                                           0x01020304);
                       },
                       {0x1e, 0x00, 0x00, 0x06, 0x08, 0x00, 0x04, 0x03, 0x02, 0x01},
                       [](QUB_MESSAGE m) {
                           QUB_WINDOW sTarget, sWindow;
                           KOR_UINT8 uiType;
                           KOR_UINT32 uiData;
                           QUBProtoUnpackSendEventRequest(m, &sTarget, &uiType, &sWindow, &uiData);
                           EXPECT_EQ(sTarget, 0u);
                           EXPECT_EQ(uiType, QUB_EVENT_CLIENT_MESSAGE);
                           EXPECT_EQ(sWindow, 8u);
                           EXPECT_EQ(uiData, 0x01020304u);
                       }});
    asCases.push_back({"SendEventResponse", kReply,
                       [] { return QUBProtoSendEventResponse(); }, {0x1e}, {}});
    return asCases;
}

// Keeps failure output to the case's name; the struct holds function objects, whose raw bytes
// would say nothing.
void PrintTo(const WireCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

// Has no state of its own; the type ties the test body to the table of cases.
class QubWireTable : public ::testing::TestWithParam<WireCase> {};

// The builder gives exactly the bytes written out above; the parser reads them
// back; the receiving side's framing cuts exactly this message out of a stream
// that goes on with another one.
TEST_P(QubWireTable, BuildParseAndFrame)
{
    const WireCase &sCase = GetParam();
    QUB_MESSAGE sBuilt = sCase.fnBuild();
    // Compares length and content at once, so a builder that adds or drops a trailing byte fails
    // as well.
    EXPECT_EQ(MessageBytes(sBuilt), sCase.abyExpected);
    EXPECT_EQ(sBuilt.iFD, -1);
    QUBProtoFreeMessage(sBuilt);

    if (sCase.fnCheckParse) {  // opcode-only replies have no parser
        // The parser gets the bytes written by hand, not the builder's output. A mistake made the
        // same way in both would cancel out otherwise.
        QUB_MESSAGE sReceived = MessageOf(sCase.abyExpected);
        sCase.fnCheckParse(sReceived);
        QUBProtoFreeMessage(sReceived);
    }

    // Set up before the framing functions are used. Each table entry is a test of its own, so this
    // runs once per entry in the same process.
    QUBTransInitialise();
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    Bytes abyStream = sCase.abyExpected;
    // Without another message behind it, a framing that reads too far could not be told from a
    // right one. With it, one byte too many would show up as a trailing 0x00 in the comparison
    // below.
    abyStream.push_back(0x00);  // a NOOP follows
    // One thread writes everything and reads it afterwards. That works because the longest message
    // here has 20 bytes, which a socket buffer takes without blocking.
    ASSERT_EQ(write(aiPair[0], abyStream.data(), abyStream.size()),
              static_cast<ssize_t>(abyStream.size()));
    // The receiver has to know which side sent the bytes, as the opcode alone does not give the
    // length: 0x1a is followed by a 16-bit window in a request and by a single index byte in a
    // reply.
    QUB_MESSAGE sFramed = sCase.eDirection == kRequest ? QUBTransNextClientMessage(aiPair[1])
                                                       : QUBTransNextServerMessage(aiPair[1]);
    EXPECT_EQ(MessageBytes(sFramed), sCase.abyExpected);
    EXPECT_EQ(sFramed.iFD, -1);
    QUBProtoFreeMessage(sFramed);
    close(aiPair[0]);
    close(aiPair[1]);
}

// Names the tests after their cases, for example
// AllMessages/QubWireTable.BuildParseAndFrame/BlitRequest, so pszName must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(AllMessages, QubWireTable, ::testing::ValuesIn(WireCases()),
                         [](const ::testing::TestParamInfo<WireCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

// ---- edge cases ----------------------------------------------------------------

const char kFatalFrom[] = "QUB: Fatal error: ";

// Gives a pattern that is tied to the start of the output but open at the end, so the line with
// function, file and line number may follow. Callers that care about that line append it. The text
// goes in as a regular expression, so special characters in it would need escaping.
std::string FatalText(const char *pszText)
{
    return std::string("^") + kFatalFrom + pszText + "\n";
}

TEST(QubProtocolEdges, SixteenBitFieldLimits)
{
    // Both ends of the accepted range still build a normal message; the length of 16 shows that
    // the values do not change its size.
    QUB_MESSAGE sMessage = QUBProtoCreateWindowRequest(
        0, QUB_COORD{-32767, 32767}, QUB_SIZE{1, 1}, QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_0, 1);
    EXPECT_EQ(sMessage.ui32Length, 16u);
    QUBProtoFreeMessage(sMessage);

    // -32768 would fit into 16 bits but is refused: the range is symmetric, from -32767 to 32767.
    // The line number is matched loosely so that edits to the source do not break the test.
    EXPECT_DEATH(QUBProtoCreateWindowRequest(0, QUB_COORD{-32768, 0}, QUB_SIZE{1, 1},
                                             QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_0, 1),
                 FatalText("value too small for signed 16-bit field") +
                     "QUB:    \\(in Packi16 at protocol.cpp line [0-9]+\\)");
    // One above the largest coordinate; here y is out of range, so the second component is checked
    // too.
    EXPECT_DEATH(QUBProtoCreateWindowRequest(0, QUB_COORD{0, 32768}, QUB_SIZE{1, 1},
                                             QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_0, 1),
                 FatalText("value too large for signed 16-bit field"));
    // 65536 has no bits left in its lower 16, so without the check a window of width 0 would be
    // requested.
    EXPECT_DEATH(QUBProtoCreateWindowRequest(0, QUB_COORD{0, 0}, QUB_SIZE{65536, 1},
                                             QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_0, 1),
                 FatalText("unsigned 16-bit value too large") +
                     "QUB:    \\(in Packui16 at protocol.cpp line [0-9]+\\)");
    // Handles go through the same check: a window or client number above 65535 aborts instead of
    // being cut to another valid-looking number.
    EXPECT_DEATH(QUBProtoBlitRequest(65536), FatalText("unsigned 16-bit value too large"));
    EXPECT_DEATH(QUBProtoClientAnnounceResponse(7, 1, 0x10000),
                 FatalText("unsigned 16-bit value too large"));
}

TEST(QubProtocolEdges, EventTypesOutsideTheTableAreFatal)
{
    QUB_EVENT sEvent = {};
    // 7 and 0 lie on either side of the event types used in this file, whose wire values lie
    // between 1 and 6. The cast is needed because no enumerator is used for them.
    sEvent.eType = static_cast<QUB_EVENT_TYPE>(7);
    EXPECT_DEATH(QUBProtoEvent(sEvent), FatalText("unexpected event type"));
    sEvent.eType = static_cast<QUB_EVENT_TYPE>(0);
    EXPECT_DEATH(QUBProtoEvent(sEvent), FatalText("unexpected event type"));

    // The parser is as strict as the builder. The message has the full 10 bytes of an event, so
    // the type byte 0x07 is what is wrong with it.
    EXPECT_DEATH(
        {
            QUB_MESSAGE sMessage = MessageOf({0x0e, 0x07, 0, 0, 1, 0, 0, 0, 0, 0});
            QUB_EVENT sOut;
            QUBProtoUnpackEvent(sMessage, &sOut);
        },
        FatalText("unexpected event type"));
}

TEST(QubProtocolEdges, DestroyNotifyParsesWithZeroDataWhateverTheBytes)
{
    // The last four bytes are all ones, yet the parser must report 0. For a type without data it
    // sets the field itself and does not pass on what the sender put there.
    QUB_MESSAGE sMessage = MessageOf({0x0e, 0x02, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff});
    QUB_EVENT sEvent;
    QUBProtoUnpackEvent(sMessage, &sEvent);
    EXPECT_EQ(sEvent.eType, QUB_EVENT_DESTROY_NOTIFY);
    EXPECT_EQ(sEvent.uiEventData, 0u);
    QUBProtoFreeMessage(sMessage);
}

TEST(QubProtocolEdges, ParsersCheckTheOpcode)
{
    // A lost connection reaches the parsers as a message with an opcode of its own. It gets its
    // own text, apart from a plain mismatch, and the message is just one byte long, so the opcode
    // has to be checked before a field is read.
    EXPECT_DEATH(
        {
            QUB_MESSAGE sMessage = MessageOf({QUB_OP_DISCONNECTED});
            QUB_WINDOW sWindow;
            QUBProtoUnpackBlitRequest(sMessage, &sWindow);
        },
        FatalText("transport disconnected"));
    // The event parser is covered separately, since events are unpacked by their own function and
    // must report the lost connection in the same words.
    EXPECT_DEATH(
        {
            QUB_MESSAGE sMessage = MessageOf({QUB_OP_DISCONNECTED});
            QUB_EVENT sEvent;
            QUBProtoUnpackEvent(sMessage, &sEvent);
        },
        FatalText("transport disconnected"));
    // The bytes start with opcode 0x02, while this parser expects 0x08. Reading on would take the
    // window number for a data length, so the parser aborts.
    EXPECT_DEATH(
        {
            QUB_MESSAGE sMessage = MessageOf({0x02, 0x01, 0x00});
            unsigned int uiLength;
            KOR_UINT8 *pbyData;
            QUBProtoUnpackReadPropertyResponse(sMessage, &uiLength, &pbyData);
        },
        FatalText("protocol: unpacking function/message opcode mismatch"));
}

TEST(QubProtocolEdges, ListWindowsReplyLimit)
{
    // One entry more than the limit, so that the refused call further down also has a real array
    // of the size it names.
    std::vector<QUB_WINDOW> asWindows(32768, 1);
    QUB_MESSAGE sMessage = QUBProtoListWindowsResponse(32767, asWindows.data());
    // 1 + 2 + 32767 * 2 = 65537 bytes. The count 32767 is 0x7fff and shows up as ff 7f.
    EXPECT_EQ(sMessage.ui32Length, 65537u);
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(sMessage.pvMessage);
    EXPECT_EQ(pby[1], 0xff);
    EXPECT_EQ(pby[2], 0x7f);
    QUBProtoFreeMessage(sMessage);
    // 32768 would still fit into the 16-bit count, so this is a limit of the builder itself, with
    // its own message, and not the range check of the field.
    EXPECT_DEATH(QUBProtoListWindowsResponse(32768, asWindows.data()),
                 FatalText("too many windows to return in one ListWindows response"));
}

TEST(QubProtocolEdges, EmptyAndLongVariableFields)
{
    // With length 0 the data pointer may be null; what remains is the fixed part of 10 bytes.
    QUB_MESSAGE sMessage = QUBProtoSetPropertyRequest(1, 0, 2, 0, nullptr);
    EXPECT_EQ(sMessage.ui32Length, 10u);
    QUB_WINDOW sWindow;
    KOR_UINT8 uiNamespace;
    QUB_ATOM sAtom;
    // Starts at 99 so that the 0 expected below must come from the parser.
    unsigned int uiLength = 99;
    KOR_UINT8 *pbyData = nullptr;
    QUBProtoUnpackSetPropertyRequest(sMessage, &sWindow, &uiNamespace, &sAtom, &uiLength, &pbyData);
    EXPECT_EQ(uiLength, 0u);
    // Even for empty data the parser returns a buffer and not null, so the caller can free it
    // without a special case, and null does not stand for "empty".
    EXPECT_NE(pbyData, nullptr);
    ZELSRVFreeUserModeMem(pbyData);
    QUBProtoFreeMessage(sMessage);

    // The length byte of a name holds the low 8 bits of its length.
    std::string sLong(300, 'n');
    sMessage = QUBProtoInternAtomRequest(sLong.c_str());
    // 300 - 256 = 44, so the message has 2 + 44 bytes. The name is cut to match its length byte,
    // which keeps the framing in step: 300 characters behind a length of 44 would leave 256 bytes
    // to be read as further messages.
    EXPECT_EQ(sMessage.ui32Length, 2u + 44u);
    EXPECT_EQ(static_cast<const KOR_UINT8 *>(sMessage.pvMessage)[1], 44);
    QUBProtoFreeMessage(sMessage);

    // 65535 is the largest length the 16-bit field holds; with the opcode and the two length bytes
    // the message has 65538 bytes, so its total length needs more than 16 bits.
    std::vector<KOR_UINT8> abyBig(65535, 0x5a);
    sMessage = QUBProtoReadPropertyResponse(65535, abyBig.data());
    EXPECT_EQ(sMessage.ui32Length, 65538u);
    QUBProtoFreeMessage(sMessage);
}

// ---- property values -------------------------------------------------------------

TEST(QubPackProp, ValuesAreLittleEndian)
{
    // One buffer serves all the values below. Coordinates and sizes use four bytes, a z-order two,
    // a format or rotation one, so bytes from earlier calls may remain behind the part that is
    // compared.
    KOR_UINT8 aby[4];
    QUBPackCoord(QUB_COORD{-32767, 32767}, aby);
    EXPECT_EQ(qubtest::Bytes(aby, 4), (Bytes{0x01, 0x80, 0xff, 0x7f}));
    // Unpacking starts from bytes written by hand, so it is tested apart from what QUBPackCoord
    // produced.
    const KOR_UINT8 abyCoord[] = {0x01, 0x80, 0xFF, 0x7F};
    QUB_COORD sCoord = QUBUnpackCoord(abyCoord);
    EXPECT_EQ(sCoord.iX, -32767);
    EXPECT_EQ(sCoord.iY, 32767);

    // Sizes are unsigned and use the full 16 bits: 65535 gives ff ff and comes back as 65535,
    // where a coordinate with the same bytes would be negative. 640 is 0x0280 and gives 80 02.
    QUBPackSize(QUB_SIZE{640, 65535}, aby);
    EXPECT_EQ(qubtest::Bytes(aby, 4), (Bytes{0x80, 0x02, 0xff, 0xff}));
    QUB_SIZE sSize = QUBUnpackSize(aby);
    EXPECT_EQ(sSize.uiWidth, 640u);
    EXPECT_EQ(sSize.uiHeight, 65535u);

    // Just the first two bytes are compared; the other two still hold the height from the size
    // above.
    QUBPackZOrder(65535, aby);
    EXPECT_EQ(qubtest::Bytes(aby, 2), (Bytes{0xff, 0xff}));
    EXPECT_EQ(QUBUnpackZOrder(aby), 65535u);

    // Formats and rotations are stored as the enumerator's number in one byte: 7 for this format,
    // 2 for 180 degrees. Each is unpacked before the next call overwrites aby[0].
    QUBPackPixelFormat(QUB_PIXEL_FORMAT_XBGR_8888, aby);
    EXPECT_EQ(aby[0], 7);
    EXPECT_EQ(QUBUnpackPixelFormat(aby), QUB_PIXEL_FORMAT_XBGR_8888);
    QUBPackRotation(QUB_ROTATE_180, aby);
    EXPECT_EQ(aby[0], 2);
    EXPECT_EQ(QUBUnpackRotation(aby), QUB_ROTATE_180);
    // 0xc8 is 200, above 127, so reading it as a signed byte would give -56. The number is
    // returned without a range check, so code that uses the format has to cope with values that
    // name none.
    const KOR_UINT8 abyHigh[] = {0xc8};
    EXPECT_EQ(static_cast<int>(QUBUnpackPixelFormat(abyHigh)), 200);
}

TEST(QubPackProp, OutOfRangeValuesAreFatal)
{
    KOR_UINT8 aby[4];
    // Property values have the same symmetric range as the wire fields, from -32767 to 32767, but
    // the check sits in QUBPackCoord and reports under its own text and file.
    EXPECT_DEATH(QUBPackCoord(QUB_COORD{-32768, 0}, aby),
                 FatalText("coordinate component out of range") +
                     "QUB:    \\(in QUBPackCoord at packprop.cpp line [0-9]+\\)");
    EXPECT_DEATH(QUBPackCoord(QUB_COORD{0, 32768}, aby),
                 FatalText("coordinate component out of range"));
    // The width is fine and the height is one too large, which shows that the second component is
    // checked as well.
    EXPECT_DEATH(QUBPackSize(QUB_SIZE{1, 65536}, aby), FatalText("size component out of range"));
    // 65536 would be stored as 0 in two bytes, turning a very high position into the lowest
    // number; the function aborts instead.
    EXPECT_DEATH(QUBPackZOrder(65536, aby), FatalText("zorder out of range"));
}

}  // namespace
