// The opcode table walked row by row: for every opcode the builders' messages,
// the transport's framing on both sides, the server's request check and the
// opcode name agree.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "opstring.h"
#include "protocol.h"
#include "protocol_table.h"
#include "server.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One table row as the tests see it. A length rule whose uiHeader is 0 means the opcode has no
// message in that direction, and the tests branch on that value. bServed tells whether the
// server's request check is expected to accept the builder's request.
struct Row {
    const char *pszName;
    unsigned int uiOpcode;
    qubproto::LengthRule sRequest;
    qubproto::LengthRule sReply;
    bool bServed;
};

// The table is an X-macro list: the two macros are defined first, then the .def is included inside
// the function body, so each of its rows expands to a push_back. The rows come out in the order in
// which the .def lists them.
std::vector<Row> TableRows()
{
    using namespace qubproto;
    std::vector<Row> asRows;
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) \
    asRows.push_back({#name, opcode, request, reply, served});
// Unnamed rows share the text "<unused>" and are never served. The text matters beyond display:
// QUBOpcodeString has to return the same string, the missing-builder checks compare against it,
// and the test name generator looks for its '<'.
#define QUB_UNNAMED_ROW(opcode, request, reply) \
    asRows.push_back({"<unused>", opcode, request, reply, false});
#include "protocol_table.def"
    return asRows;
}

// A null pvMessage is the mark the test looks for to learn that no builder exists. Nothing is
// allocated here, so nothing has to be freed.
const QUB_MESSAGE kNoBuilder = {nullptr, 0, -1};
const KOR_UINT8 kAuth[QUB_AUTH_DATA_LENGTH] = {1, 2, 3};

// A request of each kind that a builder makes, with something in its
// variable part.
QUB_MESSAGE SampleRequest(unsigned int uiOpcode)
{
    // A named opcode added to the table with a request rule needs a case here too. Otherwise it
    // falls to the default and the test reports a named request without a builder.
    switch (uiOpcode) {
    case QUB_OP_NOOP: return QUBProtoNoopRequest();
    case QUB_OP_CLIENT_ANNOUNCE: return QUBProtoClientAnnounceRequest(7, 1, 3, kAuth);
    case QUB_OP_CREATE_WINDOW:
        return QUBProtoCreateWindowRequest(0, QUB_COORD{10, -20}, QUB_SIZE{64, 48},
                                           QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_90, 2);
    case QUB_OP_INTERN_ATOM: return QUBProtoInternAtomRequest("current_buffer");
    // The count before the text has to match it: 5 for "hello" here, 3 for "abc" in the next case.
    case QUB_OP_SET_PROPERTY: return QUBProtoSetPropertyRequest(1, 0, 2, 5, "hello");
    case QUB_OP_WRITE_PROPERTY: return QUBProtoWritePropertyRequest(1, 1, 2, 2, 0, 3, "abc");
    case QUB_OP_READ_PROPERTY: return QUBProtoReadPropertyRequest(1, 0, 2, 3, 300);
    case QUB_OP_DESTROY_WINDOW: return QUBProtoDestroyWindowRequest(4);
    case QUB_OP_CLOSE_DISPLAY: return QUBProtoCloseDisplayRequest(0);
    case QUB_OP_LIST_WINDOWS: return QUBProtoListWindowsRequest(0, 2);
    case QUB_OP_PROPERTY_LENGTH: return QUBProtoPropertyLengthRequest(1, 0, 2);
    case QUB_OP_BLIT: return QUBProtoBlitRequest(1);
    case QUB_OP_LIST_PROPERTIES: return QUBProtoListPropertiesRequest(1, 1);
    case QUB_OP_ATOM_NAME: return QUBProtoAtomNameRequest(2);
    case QUB_OP_LOCK_BUFFER: return QUBProtoLockBufferRequest(1);
    case QUB_OP_UNLOCK_BUFFER: return QUBProtoUnlockBufferRequest(1, 1);
    case QUB_OP_SEND_EVENT:
        return QUBProtoSendEventRequest(0, QUB_EVENT_CLIENT_MESSAGE, 1, 0x01020304);
    default: return kNoBuilder;
    }
}

// The same for what the server sends.
QUB_MESSAGE SampleReply(unsigned int uiOpcode)
{
    const QUB_WINDOW asWindows[] = {1, 2, 3};
    const QUB_ATOM asAtoms[] = {1, 0x01020304};
    QUB_EVENT sEvent;
    // Cleared first so that the fields not set below have known values when the event is passed to
    // its builder.
    memset(&sEvent, 0, sizeof(sEvent));
    sEvent.sWindow = 5;
    sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
    sEvent.sPropertyName = 7;
    switch (uiOpcode) {
    case QUB_OP_NOOP: return QUBProtoNoopResponse();
    case QUB_OP_CLIENT_ANNOUNCE: return QUBProtoClientAnnounceResponse(7, 1, 3);
    case QUB_OP_CREATE_WINDOW: return QUBProtoCreateWindowResponse(4);
    case QUB_OP_INTERN_ATOM: return QUBProtoInternAtomResponse(9);
    case QUB_OP_SET_PROPERTY: return QUBProtoSetPropertyResponse();
    case QUB_OP_WRITE_PROPERTY: return QUBProtoWritePropertyResponse();
    case QUB_OP_READ_PROPERTY: return QUBProtoReadPropertyResponse(3, "abc");
    case QUB_OP_DESTROY_WINDOW: return QUBProtoDestroyWindowResponse();
    case QUB_OP_CLOSE_DISPLAY: return QUBProtoCloseDisplayResponse();
    case QUB_OP_EVENT: return QUBProtoEvent(sEvent);
    // The count must not exceed the array: 3 for asWindows here, 2 for asAtoms in the property
    // list reply.
    case QUB_OP_LIST_WINDOWS: return QUBProtoListWindowsResponse(3, asWindows);
    case QUB_OP_ERROR: return QUBProtoError(QUB_ERROR_BAD_WINDOW);
    // 70000 is above 65535, so this length does not fit in 16 bits.
    case QUB_OP_PROPERTY_LENGTH: return QUBProtoPropertyLengthResponse(70000);
    case QUB_OP_BLIT: return QUBProtoBlitResponse();
    case QUB_OP_LIST_PROPERTIES: return QUBProtoListPropertiesResponse(2, asAtoms);
    case QUB_OP_ATOM_NAME: return QUBProtoAtomNameResponse("fps");
    case QUB_OP_LOCK_BUFFER: return QUBProtoLockBufferResponse(1);
    case QUB_OP_UNLOCK_BUFFER: return QUBProtoUnlockBufferResponse();
    case QUB_OP_SEND_EVENT: return QUBProtoSendEventResponse();
    default: return kNoBuilder;
    }
}

// Copies the bytes out and leaves the message alone, so the caller still has to free it. A length
// of 0 gives an empty vector.
Bytes MessageBytes(const QUB_MESSAGE &sMessage)
{
    const unsigned char *pby = static_cast<const unsigned char *>(sMessage.pvMessage);
    return Bytes(pby, pby + sMessage.ui32Length);
}

// Builds a message from raw bytes, including ones no builder would make. The caller releases it
// with QUBProtoFreeMessage.
QUB_MESSAGE MessageOf(const Bytes &aby)
{
    QUB_MESSAGE sMessage;
    // Empty input still asks for one byte, so the allocator never sees a size of 0. The copy below
    // is skipped then, because data() of an empty vector may be null.
    sMessage.pvMessage = ZELSRVAllocUserModeMem(aby.empty() ? 1 : aby.size());
    if (!aby.empty())
        memcpy(sMessage.pvMessage, aby.data(), aby.size());
    sMessage.ui32Length = static_cast<KOR_UINT32>(aby.size());
    sMessage.iFD = -1;
    return sMessage;
}

// What the transport cuts out of a stream that holds the bytes and then a
// NOOP, read as the server (requests) or as a client.
Bytes Framed(const Bytes &aby, bool bAsServer)
{
    int aiPair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    Bytes abyStream = aby;
    // The extra byte exposes a wrong cut: a reader that takes one byte too many returns it at the
    // end, and one that stops early returns fewer bytes than aby. Either way the comparison with
    // aby fails.
    abyStream.push_back(QUB_OP_NOOP);
    EXPECT_EQ(write(aiPair[0], abyStream.data(), abyStream.size()),
              static_cast<ssize_t>(abyStream.size()));
    QUB_MESSAGE sMessage =
        bAsServer ? QUBTransNextClientMessage(aiPair[1]) : QUBTransNextServerMessage(aiPair[1]);
    Bytes abyFramed = MessageBytes(sMessage);
    QUBProtoFreeMessage(sMessage);
    // The writing end stays open until the message has been read, so the reader cannot meet the
    // end of the stream in place of a framing decision.
    close(aiPair[0]);
    close(aiPair[1]);
    return abyFramed;
}

// The opcode handed to the check is the first byte, or 0 when there are no bytes at all.
bool ServerAccepts(const Bytes &aby)
{
    QUB_MESSAGE sMessage = MessageOf(aby);
    bool bAccepted = QUBServerRequestWellFormed(aby.empty() ? 0 : aby[0], sMessage) != KOR_FALSE;
    QUBProtoFreeMessage(sMessage);
    return bAccepted;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show the row when a test
// fails; otherwise it would dump the struct's raw bytes.
void PrintTo(const Row &sRow, std::ostream *psOut)
{
    *psOut << sRow.uiOpcode << " " << sRow.pszName;
}

class QubServerProtocolTable : public ::testing::TestWithParam<Row> {};

// The request half picks one of three cases: no rule, a rule without a builder, or both. The reply
// half repeats this with the client's reader and has no server check.
TEST_P(QubServerProtocolTable, BuilderFramingAndServerCheckAgree)
{
    const Row &sRow = GetParam();
    KOR_UINT8 ui8Opcode = static_cast<KOR_UINT8>(sRow.uiOpcode);
    EXPECT_STREQ(QUBOpcodeString(ui8Opcode), sRow.pszName);

    QUB_MESSAGE sRequest = SampleRequest(sRow.uiOpcode);
    if (sRow.sRequest.uiHeader == 0) {
        // No client sends it: the server's reader gives the peer up.
        EXPECT_EQ(sRequest.pvMessage, nullptr);
        // Ten bytes are waiting and the peer is still open, so the one-byte QUB_OP_DISCONNECTED
        // result comes from the opcode itself and not from a closed socket.
        EXPECT_EQ(Framed({ui8Opcode, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true), Bytes{QUB_OP_DISCONNECTED});
        EXPECT_FALSE(sRow.bServed);
    } else if (sRequest.pvMessage == nullptr) {
        // Framed but built by nobody: the server reads it whole and refuses it.
        EXPECT_EQ(std::string(sRow.pszName), "<unused>") << "a named request without a builder";
        // The shortest message the rule allows: a count of 0 and zero bytes after the opcode, so a
        // count read back from it is 0 as well.
        Bytes aby(qubproto::LengthWithCount(sRow.sRequest, 0), 0);
        aby[0] = ui8Opcode;
        EXPECT_EQ(Framed(aby, true), aby);
        EXPECT_FALSE(ServerAccepts(aby));
    } else {
        Bytes aby = MessageBytes(sRequest);
        // This has to stop the test at once, since MessageLength next works from the bytes and
        // needs a complete header to read.
        ASSERT_GE(aby.size(), sRow.sRequest.uiHeader);
        EXPECT_EQ(aby[0], ui8Opcode);
        EXPECT_EQ(aby.size(), qubproto::MessageLength(sRow.sRequest, aby.data()));
        EXPECT_EQ(Framed(aby, true), aby);
        // A request can be built and framed and still be refused: for rows with bServed false the
        // check must return false even at the right length.
        EXPECT_EQ(ServerAccepts(aby), sRow.bServed);
        // The accepted length is exact, so one byte more or one byte less must be refused. A
        // request of a single byte becomes empty when shortened, which the helpers above allow
        // for.
        Bytes abyLonger = aby;
        abyLonger.push_back(0);
        EXPECT_FALSE(ServerAccepts(abyLonger));
        Bytes abyShorter(aby.begin(), aby.end() - 1);
        EXPECT_FALSE(ServerAccepts(abyShorter));
        QUBProtoFreeMessage(sRequest);
    }

    QUB_MESSAGE sReply = SampleReply(sRow.uiOpcode);
    if (sRow.sReply.uiHeader == 0) {
        EXPECT_EQ(sReply.pvMessage, nullptr);
    } else if (sReply.pvMessage == nullptr) {
        EXPECT_EQ(std::string(sRow.pszName), "<unused>") << "a named reply without a builder";
        Bytes aby(qubproto::LengthWithCount(sRow.sReply, 0), 0);
        aby[0] = ui8Opcode;
        EXPECT_EQ(Framed(aby, false), aby);
    } else {
        Bytes aby = MessageBytes(sReply);
        ASSERT_GE(aby.size(), sRow.sReply.uiHeader);
        EXPECT_EQ(aby[0], ui8Opcode);
        EXPECT_EQ(aby.size(), qubproto::MessageLength(sRow.sReply, aby.data()));
        EXPECT_EQ(Framed(aby, false), aby);
        QUBProtoFreeMessage(sReply);
    }
}

// The numbers the protocol keeps unused, and no others.
TEST(QubServerProtocolTableUnused, KnownAnswer)
{
    const unsigned int auiUnused[] = {5, 7, 9, 10, 11, 18, 22, 28, 29};
    // Covers each value a one-byte opcode can take, so a number wrongly reported as unused fails
    // as well as one that is missed.
    for (unsigned int uiOpcode = 0; uiOpcode < 256; uiOpcode++) {
        bool bListed =
            std::find(std::begin(auiUnused), std::end(auiUnused), uiOpcode) != std::end(auiUnused);
        EXPECT_EQ(qubproto::UnusedOpcode(uiOpcode), bListed) << uiOpcode;
        // A listed number must have no message in either direction. An "<unused>" row that still
        // has a length rule therefore cannot be on this list.
        if (bListed) {
            EXPECT_EQ(qubproto::RequestRule(uiOpcode).uiHeader, 0u) << uiOpcode;
            EXPECT_EQ(qubproto::ReplyRule(uiOpcode).uiHeader, 0u) << uiOpcode;
        }
    }
}

// Makes one test per table row, so a new row in the .def is tested without a change here.
INSTANTIATE_TEST_SUITE_P(EveryOpcode, QubServerProtocolTable, ::testing::ValuesIn(TableRows()),
                         [](const ::testing::TestParamInfo<Row> &sInfo) {
                             const Row &sRow = sInfo.param;
                             // Test names must be unique and cannot contain '<' or '>', so unnamed
                             // rows are named by number: opcode 30 would become "Opcode30".
                             return sRow.pszName[0] == '<'
                                        ? "Opcode" + std::to_string(sRow.uiOpcode)
                                        : std::string(sRow.pszName);
                         });

}  // namespace
