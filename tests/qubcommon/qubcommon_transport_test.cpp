// Transport: framing, descriptor passing, the server's connection table and
// non-blocking service, start-up on a private socket path, and the hex dump.
// The peer on the other end writes raw bytes and does not use the unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hexdump.h"
#include "protocol.h"
#include "qub_test_util.h"
#include "transport.h"
#include "zelsrv.h"
#include "../common/fd_socket.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the message's bytes into a vector of their own, so the result can still be compared after
// QUBProtoFreeMessage; the message stays the caller's to free.
Bytes MessageBytes(const QUB_MESSAGE &sMessage)
{
    return qubtest::Bytes(sMessage.pvMessage, sMessage.ui32Length);
}

void SleepMs(int iMs)
{
    // Only ever puts a gap between writes; no test takes the sleep itself as proof that something
    // has happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(iMs));
}

// Raw send of bytes with descriptors attached, as a peer that does not link
// the transport would do it.
void RawSend(int iSocket, const Bytes &aby, const std::vector<int> &aiFDs = {})
{
    // One call has to take all the bytes, so a short send fails the test here. ASSERT_EQ returns
    // from this helper only: the calling test or writer thread goes on.
    ASSERT_EQ(mftest::SendWithFDs(iSocket, aby.data(), aby.size(), aiFDs),
              static_cast<ssize_t>(aby.size()));
}

bool SameFile(int iA, int iB)
{
    // Compares device and inode, because a descriptor that went through a socket comes back under
    // another number. A descriptor that is not open makes fstat() fail and counts as no match.
    struct stat sA, sB;
    return fstat(iA, &sA) == 0 && fstat(iB, &sB) == 0 && sA.st_dev == sB.st_dev &&
           sA.st_ino == sB.st_ino;
}

// Waits on the server side until some connection is ready (bounded).
bool WaitReady(QUB_CONNECTION sExpected)
{
    // The bound is 50 rounds of the server's loop, not a time. Other connections handed up in the
    // same round are dropped from view, so a test waits for one connection at a time.
    for (int i = 0; i < 50; i++) {
        std::vector<QUB_CONNECTION> asReady = qubtest::PendingReady();
        if (std::find(asReady.begin(), asReady.end(), sExpected) != asReady.end())
            return true;
    }
    return false;
}

// A socket pair whose first end sits in the server's table as client 5.
class QubTransportPair : public ::testing::Test {
protected:
    // Only makes the pair. The server end enters the table when a test calls AcceptServerEnd();
    // tests of the client side leave that out and write raw replies into the plain socket.
    void SetUp() override
    {
        QUBTransInitialise();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_aiPair), 0);
        m_iServerEnd = m_aiPair[0];
        m_iClientEnd = m_aiPair[1];
    }
    void TearDown() override
    {
        // An end that is in the table is closed through the transport, which drops its entry too,
        // and must not be closed here again. An end that was never accepted is closed directly.
        // Tests that close an end themselves set its member to -1 so that it is skipped.
        if (QUBTransGetConnectionClient(m_iServerEnd, nullptr))
            QUBTransCloseClientConnection(m_iServerEnd);
        else if (m_iServerEnd >= 0)
            close(m_iServerEnd);
        if (m_iClientEnd >= 0)
            close(m_iClientEnd);
    }
    void AcceptServerEnd() { QUBTransAccept(m_iServerEnd, 5); }

    // Filled once by socketpair(). The two members below say which ends are open now:
    // DescriptorsAbove1024AreServed moves the server end to another number, and this array keeps
    // the old one.
    int m_aiPair[2];
    int m_iServerEnd = -1;
    int m_iClientEnd = -1;
};

TEST_F(QubTransportPair, ReadPropertyReplyInPiecesArrivesWholeWithItsDescriptor)
{
    int iFile = memfd_create("qubtest", MFD_CLOEXEC);
    ASSERT_GE(iFile, 0);
    std::thread sWriter([&] {
        // The cut falls inside the two-byte length 05 00, low byte first. The reader holds the
        // opcode, the descriptor and half a length, and must keep the descriptor until the five
        // data bytes have come: 1 + 2 + 5 = 8 in all.
        RawSend(m_iServerEnd, {0x08, 0x05}, {iFile});
        // A stream socket may join writes that follow closely; the pause lets the reader meet each
        // piece alone.
        SleepMs(20);
        RawSend(m_iServerEnd, {0x00, 'h', 'e'});
        SleepMs(20);
        RawSend(m_iServerEnd, {'l', 'l', 'o'});
    });
    QUB_MESSAGE sMessage = QUBTransNextServerMessage(m_iClientEnd);
    sWriter.join();
    EXPECT_EQ(MessageBytes(sMessage), (Bytes{0x08, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}));
    ASSERT_GE(sMessage.iFD, 0);
    // iFile is still open in this same process, so the received descriptor has to have another
    // number. That both are one file is seen from the inode.
    EXPECT_NE(sMessage.iFD, iFile);
    EXPECT_TRUE(SameFile(sMessage.iFD, iFile));
    EXPECT_TRUE(fcntl(sMessage.iFD, F_GETFD) & FD_CLOEXEC);
    close(sMessage.iFD);
    close(iFile);
    QUBProtoFreeMessage(sMessage);
}

TEST_F(QubTransportPair, SetPropertyOf1009BytesInPiecesIsOneRequest)
{
    AcceptServerEnd();
    std::vector<KOR_UINT8> abyData(1009);
    // The pattern repeats only after 256 bytes, as 7 is odd, so a piece that is lost, doubled or
    // slightly shifted shows in the comparison.
    for (size_t i = 0; i < abyData.size(); i++)
        abyData[i] = static_cast<KOR_UINT8>(i * 7);
    QUB_MESSAGE sRequest = QUBProtoSetPropertyRequest(3, 0, 9, 1009, abyData.data());
    Bytes abyWhole = MessageBytes(sRequest);
    QUBProtoFreeMessage(sRequest);
    // The request is the 1009 data bytes and 10 more.
    ASSERT_EQ(abyWhole.size(), 1019u);

    std::thread sWriter([&] {
        // Gives pieces of 1, 8, 1, 490 and 519 bytes. The early cuts leave the server with too
        // little to know the whole request, the one at 500 with part of the data.
        const size_t auiCuts[] = {0, 1, 9, 10, 500, 1019};
        for (size_t i = 0; i + 1 < sizeof(auiCuts) / sizeof(auiCuts[0]); i++) {
            RawSend(m_iClientEnd,
                    Bytes(abyWhole.begin() + static_cast<long>(auiCuts[i]),
                          abyWhole.begin() + static_cast<long>(auiCuts[i + 1])));
            SleepMs(10);
        }
    });
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    // Read before the writer is joined: once the connection is handed up, the request has to come
    // out whole, with nothing left for the caller to put together.
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_iServerEnd);
    sWriter.join();
    EXPECT_EQ(sMessage.ui32Length, 1019u);
    EXPECT_EQ(MessageBytes(sMessage), abyWhole);
    EXPECT_EQ(sMessage.iFD, -1);
    QUBProtoFreeMessage(sMessage);
}

TEST_F(QubTransportPair, ServerSeesLostPeerAfterClose)
{
    AcceptServerEnd();
    RawSend(m_iClientEnd, {0x00, 0x14, 0x02});  // NOOP, then half a BLIT
    close(m_iClientEnd);
    m_iClientEnd = -1;

    // The loss must not overtake what came before it: the whole NOOP is handed up first, and the
    // two bytes of the three-byte BLIT never appear as a request.
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    QUB_MESSAGE sNoop = QUBTransNextClientMessage(m_iServerEnd);
    EXPECT_EQ(MessageBytes(sNoop), Bytes{0x00});
    QUBProtoFreeMessage(sNoop);
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    QUB_MESSAGE sLost = QUBTransNextClientMessage(m_iServerEnd);
    EXPECT_EQ(MessageBytes(sLost), Bytes{QUB_OP_DISCONNECTED});
    EXPECT_EQ(sLost.iFD, -1);
    QUBProtoFreeMessage(sLost);

    // Reporting the loss does not remove the client. It counts until the server closes the
    // connection, which also closes the descriptor, hence the -1 below.
    EXPECT_EQ(QUBTransGetNumClients(), 1);
    QUBTransCloseClientConnection(m_iServerEnd);
    m_iServerEnd = -1;
    EXPECT_EQ(QUBTransGetNumClients(), 0);
    // The expected message is the one for an empty table, so this has to come after the only
    // client was closed.
    EXPECT_DEATH(QUBTransCloseClientConnection(12345),
                 "^QUB: Fatal error: closing a connection when no clients were connected\n");
}

TEST_F(QubTransportPair, ClientSeesLostPeerAfterClose)
{
    // The server end was never accepted, so it is closed directly and the client simply meets the
    // end of the stream.
    close(m_iServerEnd);
    m_iServerEnd = -1;
    QUB_MESSAGE sLost = QUBTransNextServerMessage(m_iClientEnd);
    EXPECT_EQ(MessageBytes(sLost), Bytes{QUB_OP_DISCONNECTED});
    EXPECT_EQ(sLost.iFD, -1);
    QUBProtoFreeMessage(sLost);

    QUB_MESSAGE sNoop = QUBProtoNoopRequest();
    // Sending to a lost peer is an ordinary result, false, and neither a fatal error nor a SIGPIPE
    // that ends the process. Compare ReceiveAndSendFailuresAreFatalForTheClient, where the socket
    // call itself cannot work.
    EXPECT_FALSE(QUBTransSendMessage(m_iClientEnd, sNoop));
    QUBProtoFreeMessage(sNoop);
}

TEST_F(QubTransportPair, PassedDescriptorArrivesAsANewNumber)
{
    AcceptServerEnd();
    int iFile = memfd_create("qubtest", MFD_CLOEXEC);
    ASSERT_GE(iFile, 0);
    const KOR_UINT8 abyIndex[] = {1};
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(1, abyIndex);
    // The descriptor travels beside the bytes and is not counted in them: the reply stays 08, the
    // length 01 00 and the one data byte 01.
    sReply.iFD = iFile;
    EXPECT_TRUE(QUBTransSendMessage(m_iServerEnd, sReply));
    QUBProtoFreeMessage(sReply);
    close(iFile);  // the sender's copy may go at once

    QUB_MESSAGE sMessage = QUBTransNextServerMessage(m_iClientEnd);
    EXPECT_EQ(MessageBytes(sMessage), (Bytes{0x08, 0x01, 0x00, 0x01}));
    ASSERT_GE(sMessage.iFD, 0);
    struct stat sStat;
    // Works although iFile is closed by now: a descriptor in transit holds the open file by
    // itself.
    EXPECT_EQ(fstat(sMessage.iFD, &sStat), 0);
    close(sMessage.iFD);
    QUBProtoFreeMessage(sMessage);
}

TEST_F(QubTransportPair, SurplusDescriptorsAreClosed)
{
    AcceptServerEnd();
    // All twelve are opened before the count below is taken, so they are part of it and stay open
    // to the end. Any difference is a descriptor that the transport received and did not close.
    int aiFiles[12];
    for (int &iFile : aiFiles)
        iFile = memfd_create("qubtest", MFD_CLOEXEC);
    // One request first, so that the server's own descriptors all exist.
    RawSend(m_iClientEnd, {0x00});
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    QUBProtoFreeMessage(QUBTransNextClientMessage(m_iServerEnd));
    // Both ends live in this process, so a single count covers the client's side and the server's.
    int iBefore = qubtest::CountOpenFDs();

    // Three on a reply that may carry none.
    RawSend(m_iServerEnd, {0x00}, {aiFiles[0], aiFiles[1], aiFiles[2]});
    // A NOOP reply has no use for a descriptor, so the message reports -1 and all three received
    // copies must be gone again.
    QUB_MESSAGE sNoop = QUBTransNextServerMessage(m_iClientEnd);
    EXPECT_EQ(sNoop.iFD, -1);
    QUBProtoFreeMessage(sNoop);
    EXPECT_EQ(qubtest::CountOpenFDs(), iBefore);

    // Three on a READ_PROPERTY reply: one is kept.
    RawSend(m_iServerEnd, {0x08, 0x01, 0x00, 0x00}, {aiFiles[0], aiFiles[1], aiFiles[2]});
    QUB_MESSAGE sRead = QUBTransNextServerMessage(m_iClientEnd);
    ASSERT_GE(sRead.iFD, 0);
    // Of several descriptors the first is the one that is kept; the count may rise by exactly that
    // one until the test closes it.
    EXPECT_TRUE(SameFile(sRead.iFD, aiFiles[0]));
    EXPECT_EQ(qubtest::CountOpenFDs(), iBefore + 1);
    close(sRead.iFD);
    QUBProtoFreeMessage(sRead);

    // More than the control buffer holds: the message keeps none.
    RawSend(m_iServerEnd, {0x08, 0x01, 0x00, 0x00},
            std::vector<int>(std::begin(aiFiles), std::end(aiFiles)));
    // With twelve sent, the list arrives cut short. The bytes are still a good reply, but none of
    // the descriptors is handed on, and those that did arrive are closed.
    QUB_MESSAGE sTruncated = QUBTransNextServerMessage(m_iClientEnd);
    EXPECT_EQ(sTruncated.iFD, -1);
    EXPECT_EQ(MessageBytes(sTruncated), (Bytes{0x08, 0x01, 0x00, 0x00}));
    QUBProtoFreeMessage(sTruncated);
    EXPECT_EQ(qubtest::CountOpenFDs(), iBefore);

    // Three sent to the server with a request.
    RawSend(m_iClientEnd, {0x14, 0x01, 0x00}, {aiFiles[3], aiFiles[4], aiFiles[5]});
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    // The same rule on the server's side: a BLIT carries no descriptor, so all three are closed
    // and the request itself is served as usual.
    QUB_MESSAGE sBlit = QUBTransNextClientMessage(m_iServerEnd);
    EXPECT_EQ(MessageBytes(sBlit), (Bytes{0x14, 0x01, 0x00}));
    EXPECT_EQ(sBlit.iFD, -1);
    QUBProtoFreeMessage(sBlit);
    EXPECT_EQ(qubtest::CountOpenFDs(), iBefore);

    for (int iFile : aiFiles)
        close(iFile);
}

TEST_F(QubTransportPair, BytesThatStartNoRequestLoseThePeerOnly)
{
    // These are decimal: 14 is not the 0x14 (20) of a BLIT. 14 and 16 do start replies, as
    // NoReplyBytes lists them, but no request, so the server refuses them all the same.
    const unsigned char aiBad[] = {5, 7, 9, 14, 16, 19, 22, 28, 29, 31, 200, 255};
    for (unsigned char uiBad : aiBad) {
        SCOPED_TRACE(static_cast<int>(uiBad));
        int aiPair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
        QUBTransAccept(aiPair[0], 9);
        // A good NOOP stands on either side of the bad byte. The first is served; the second must
        // not be, for after an unknown opcode nobody can tell where the next request starts.
        RawSend(aiPair[1], {0x00, uiBad, 0x00});
        ASSERT_TRUE(WaitReady(aiPair[0]));
        QUB_MESSAGE sNoop = QUBTransNextClientMessage(aiPair[0]);
        EXPECT_EQ(MessageBytes(sNoop), Bytes{0x00});
        QUBProtoFreeMessage(sNoop);
        ASSERT_TRUE(WaitReady(aiPair[0]));
        QUB_MESSAGE sLost = QUBTransNextClientMessage(aiPair[0]);
        EXPECT_EQ(MessageBytes(sLost), Bytes{QUB_OP_DISCONNECTED});
        QUBProtoFreeMessage(sLost);
        // The lost connection stays in the table until it is closed here, which also frees its
        // descriptor; the next round then begins with a pair and a client 9 of its own.
        QUBTransCloseClientConnection(aiPair[0]);
        close(aiPair[1]);
    }
}

TEST_F(QubTransportPair, ClientReportsBytesThatStartNoReply)
{
    // The byte is sent inside the statement because the death test's child runs the test afresh
    // and has a socket pair of its own. Unlike the server, which only drops the peer, the client
    // stops the process.
    EXPECT_DEATH(
        {
            RawSend(m_iServerEnd, {5});
            QUBTransNextServerMessage(m_iClientEnd);
        },
        "^QUB: Fatal error: unused opcode\n");
    // 19 lies among the known numbers and is reported as unknown all the same: it is neither a
    // reply nor one of those kept unused.
    EXPECT_DEATH(
        {
            RawSend(m_iServerEnd, {19});
            QUBTransNextServerMessage(m_iClientEnd);
        },
        "^QUB: Fatal error: unknown opcode\n");
    EXPECT_DEATH(
        {
            RawSend(m_iServerEnd, {200});
            QUBTransNextServerMessage(m_iClientEnd);
        },
        "^QUB: Fatal error: unknown opcode\n");
}

// Known answers: the numbers the protocol keeps unused, and a sample of the
// unknown ones (every number from 31 up is unknown). Each byte is a test of
// its own, for a death test runs the binary again.
struct NoReplyByte {
    // An int, so that test names and failure texts show a number and not a character.
    int iByte;
    // Picks which of the two fatal messages is expected.
    bool bUnused;
};

// GoogleTest finds this by its name and argument type and prints, for example, "5 (unused)" in
// place of the struct's raw bytes.
void PrintTo(const NoReplyByte &sByte, std::ostream *psOut)
{
    *psOut << sByte.iByte << (sByte.bUnused ? " (unused)" : " (unknown)");
}

std::vector<NoReplyByte> NoReplyBytes()
{
    // The bytes that do start a reply. They are left out below, as the client would wait for the
    // rest of the reply or return it instead of dying.
    const std::set<int> aiReplies = {0,  1,  2,  3,  4,  6,  8,  12, 13, 14, 15,
                                     16, 17, 20, 21, 23, 24, 25, 26, 27, 30};
    const std::set<int> aiUnused = {5, 7, 9, 10, 11, 18, 22, 28, 29};
    std::vector<NoReplyByte> asBytes;
    // Every number from 0 to 32 and a few above. Of these 37, the 21 replies fall out and 16 are
    // left: the nine unused ones, then 19, 31, 32, 100, 127, 128 and 255 as unknown.
    for (int iByte : {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  15,  16,  17, 18,
                      19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 100, 127, 128, 255})
        if (!aiReplies.count(iByte))
            asBytes.push_back({iByte, aiUnused.count(iByte) != 0});
    return asBytes;
}

class QubTransportNoReplyByte : public QubTransportPair,
                                public ::testing::WithParamInterface<NoReplyByte> {
};

TEST_P(QubTransportNoReplyByte, ClientReportsItByItsKind)
{
    const unsigned char uiByte = static_cast<unsigned char>(GetParam().iByte);
    // The pattern begins with ^, so the report has to be the first thing the child writes.
    EXPECT_DEATH(
        {
            RawSend(m_iServerEnd, {uiByte});
            QUBTransNextServerMessage(m_iClientEnd);
        },
        GetParam().bUnused ? "^QUB: Fatal error: unused opcode\n"
                           : "^QUB: Fatal error: unknown opcode\n");
}

INSTANTIATE_TEST_SUITE_P(EachByte, QubTransportNoReplyByte, ::testing::ValuesIn(NoReplyBytes()),
                         [](const ::testing::TestParamInfo<NoReplyByte> &sInfo) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite; the number alone makes them unique.
                             return "Byte" + std::to_string(sInfo.param.iByte);
                         });

TEST_F(QubTransportPair, IdleConnectionPollsBriefly)
{
    auto sStart = std::chrono::steady_clock::now();
    // With nothing to read the call has to come back by itself with false. The 500 ms below is a
    // loose upper bound for a busy machine, not the length of the poll.
    EXPECT_FALSE(QUBTransPendingMessageOnConnection(m_iClientEnd, KOR_FALSE));
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - sStart)
                   .count();
    EXPECT_LT(iMs, 500);
    RawSend(m_iServerEnd, {0x00});
    // Asking does not take the byte: the second call, in the other mode, still finds it.
    EXPECT_TRUE(QUBTransPendingMessageOnConnection(m_iClientEnd, KOR_FALSE));
    EXPECT_TRUE(QUBTransPendingMessageOnConnection(m_iClientEnd, KOR_TRUE));
}

TEST_F(QubTransportPair, EmptyMessageIsFatal)
{
    // No bytes and no descriptor. This is a caller's mistake and not a lost peer, so it ends the
    // process instead of returning false.
    QUB_MESSAGE sEmpty = {nullptr, 0, -1};
    EXPECT_DEATH(QUBTransSendMessage(m_iClientEnd, sEmpty),
                 "^QUB: Fatal error: trying to send an empty message\n");
}

// A client that does not read never blocks the server; what waits goes out
// later in order.
TEST_F(QubTransportPair, ServerSendsQueueForASlowClient)
{
    AcceptServerEnd();
    std::vector<QUB_ATOM> asAtoms(16000);
    // Spreads the values over the whole reply, so that a missing or repeated stretch cannot look
    // like its neighbours.
    for (size_t i = 0; i < asAtoms.size(); i++)
        asAtoms[i] = static_cast<QUB_ATOM>(i * 2654435761u);
    QUB_MESSAGE sReply = QUBProtoListPropertiesResponse(16000, asAtoms.data());
    const int kCount = 8;  // about 512 KiB, far more than the socket holds
    // Nobody reads yet: the reader starts only after this loop. A send that waited for room would
    // hang here, so each has to keep what the socket does not take and return true.
    auto sStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kCount; i++)
        ASSERT_TRUE(QUBTransSendMessage(m_iServerEnd, sReply));
    auto iMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - sStart)
                   .count();
    EXPECT_LT(iMs, 2000);

    Bytes abyExpected = MessageBytes(sReply);
    QUBProtoFreeMessage(sReply);
    std::vector<Bytes> aabyReceived;
    std::thread sReader([&] {
        for (int i = 0; i < kCount; i++) {
            QUB_MESSAGE sMessage = QUBTransNextServerMessage(m_iClientEnd);
            aabyReceived.push_back(MessageBytes(sMessage));
            QUBProtoFreeMessage(sMessage);
        }
        // Sent only after the last reply has arrived. It is what ends the wait below, so that wait
        // spans the whole delivery.
        RawSend(m_iClientEnd, {0x00});
    });
    // The main thread sends nothing more, so what was queued has to go out while the server's loop
    // runs in here, side by side with the reader.
    EXPECT_TRUE(WaitReady(m_iServerEnd));
    sReader.join();
    ASSERT_EQ(aabyReceived.size(), static_cast<size_t>(kCount));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two whole replies.
    for (const Bytes &aby : aabyReceived)
        EXPECT_TRUE(aby == abyExpected);
}

// Another thread (the compositor) sends events while the main thread waits
// for requests; everything arrives in order.
TEST_F(QubTransportPair, EventsFromAnotherThreadWhileWaiting)
{
    AcceptServerEnd();
    const int kEvents = 30000;  // more than the socket holds at once
    std::vector<KOR_UINT32> auiSeen;
    std::thread sReader([&] {
        for (int i = 0; i < kEvents; i++) {
            QUB_MESSAGE sMessage = QUBTransNextServerMessage(m_iClientEnd);
            QUB_EVENT sEvent;
            QUBProtoUnpackEvent(sMessage, &sEvent);
            // The key code carries the event's number, 0 to 29999, so one comparison at the end
            // finds a lost, doubled or reordered event.
            auiSeen.push_back(sEvent.uiKeyCode);
            QUBProtoFreeMessage(sMessage);
        }
        // The only request of this test. It reaches the waiting main thread after every event has
        // been read.
        RawSend(m_iClientEnd, {0x00});
    });
    std::thread sSender([&] {
        for (int i = 0; i < kEvents; i++) {
            QUB_EVENT sEvent = {};
            sEvent.eType = QUB_EVENT_KEYPRESS;
            sEvent.sWindow = 1;
            sEvent.uiKeyCode = static_cast<KOR_UINT32>(i);
            QUB_MESSAGE sMessage = QUBProtoEvent(sEvent);
            EXPECT_TRUE(QUBTransSendMessage(m_iServerEnd, sMessage));
            QUBProtoFreeMessage(sMessage);
        }
    });
    // The loop waits here while sSender sends on the same connection, so both threads use its
    // state at once. What the sender could not write directly still has to get out.
    EXPECT_TRUE(WaitReady(m_iServerEnd));
    sSender.join();
    sReader.join();
    ASSERT_EQ(auiSeen.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; i++)
        ASSERT_EQ(auiSeen[static_cast<size_t>(i)], static_cast<KOR_UINT32>(i));
}

TEST_F(QubTransportPair, OverflowingClientIsDroppedAsLost)
{
    AcceptServerEnd();
    std::vector<KOR_UINT8> abyData(60000, 0x33);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    bool bDropped = false;
    // Each reply is 60003 bytes and nobody reads, so at most about 6 MB are offered. Somewhere
    // before that the server has to refuse to queue more.
    for (int i = 0; i < 100 && !bDropped; i++)
        bDropped = !QUBTransSendMessage(m_iServerEnd, sReply);
    QUBProtoFreeMessage(sReply);
    EXPECT_TRUE(bDropped);
    // The client's end is still open, so the loss comes from the server's own decision. It is
    // reported like any other loss, by the disconnect message, and the entry is still the server's
    // to close.
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    QUB_MESSAGE sLost = QUBTransNextClientMessage(m_iServerEnd);
    EXPECT_EQ(MessageBytes(sLost), Bytes{QUB_OP_DISCONNECTED});
    QUBProtoFreeMessage(sLost);
}

TEST_F(QubTransportPair, TableLookups)
{
    AcceptServerEnd();
    int aiOther[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiOther), 0);
    QUBTransAccept(aiOther[0], 6);
    EXPECT_EQ(QUBTransGetNumClients(), 2);
    QUB_CONNECTION sConnection = -1;
    EXPECT_TRUE(QUBTransGetClientConnection(6, &sConnection));
    EXPECT_EQ(sConnection, aiOther[0]);
    // Either lookup takes a null pointer when only the yes or no matters; TearDown relies on this
    // too.
    EXPECT_TRUE(QUBTransGetClientConnection(5, nullptr));
    EXPECT_FALSE(QUBTransGetClientConnection(7, &sConnection));
    QUB_CLIENT sClient = 0;
    EXPECT_TRUE(QUBTransGetConnectionClient(m_iServerEnd, &sClient));
    EXPECT_EQ(sClient, 5u);
    // Closes aiOther[0] as well, which is why only the other end is closed by hand further down.
    QUBTransCloseClientConnection(aiOther[0]);
    EXPECT_EQ(QUBTransGetNumClients(), 1);
    EXPECT_FALSE(QUBTransGetClientConnection(6, nullptr));
    // Removing one client must leave the other's entry findable from both directions.
    EXPECT_TRUE(QUBTransGetConnectionClient(m_iServerEnd, &sClient));
    EXPECT_EQ(sClient, 5u);
    close(aiOther[1]);
    // Its id serves a new connection, as ids do once they wrap.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiOther), 0);
    // Must find the new connection and nothing left from the earlier client 6, even if the kernel
    // gives the same descriptor number again.
    QUBTransAccept(aiOther[0], 6);
    EXPECT_TRUE(QUBTransGetClientConnection(6, &sConnection));
    EXPECT_EQ(sConnection, aiOther[0]);
    QUBTransCloseClientConnection(aiOther[0]);
    EXPECT_FALSE(QUBTransGetClientConnection(6, nullptr));
    close(aiOther[1]);
}

TEST_F(QubTransportPair, DescriptorsAbove1024AreServed)
{
    // 1024 is where select() and its fd_set end; a server that waits with them could not serve the
    // descriptor made below.
    struct rlimit sLimit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &sLimit), 0);
    if (sLimit.rlim_max < 1600)
        GTEST_SKIP() << "descriptor limit too low";
    // A process may raise its soft limit up to the hard one without privileges. 1600 leaves room
    // above the 1500 asked for.
    if (sLimit.rlim_cur < 1600) {
        sLimit.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sLimit), 0);
    }
    // Gives the lowest free number from 1500 up. The old number is closed and the member replaced,
    // so one server end remains and TearDown closes the right one.
    int iHigh = fcntl(m_iServerEnd, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(iHigh, 1500);
    close(m_iServerEnd);
    m_iServerEnd = iHigh;
    AcceptServerEnd();
    RawSend(m_iClientEnd, {0x14, 0x07, 0x00});
    ASSERT_TRUE(WaitReady(m_iServerEnd));
    QUB_MESSAGE sBlit = QUBTransNextClientMessage(m_iServerEnd);
    EXPECT_EQ(MessageBytes(sBlit), (Bytes{0x14, 0x07, 0x00}));
    QUBProtoFreeMessage(sBlit);
}

// ---- a real socket on a private path ---------------------------------------------

class QubTransportSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_sDir.Path().empty());
        m_sPath = m_sDir.File("sock");
        // The variable is set before QUBTransInitialise(), so the transport starts with the
        // private path in place and the default one is never touched.
        m_psEnv.reset(new qubtest::ScopedEnv("QUB_TRANS_SOCKET", m_sPath.c_str()));
        QUBTransInitialise();
    }
    void TearDown() override
    {
        // Shut down while QUB_TRANS_SOCKET still names the private path; only then does the
        // variable get its earlier value back.
        QUBTransShutdown();
        m_psEnv.reset();
    }

    // A listening socket that is not ours: another server.
    int OtherServer()
    {
        // The socket is bound but does not listen yet: LiveServerIsNeverTakenOver calls listen()
        // itself, and StaleSocketIsReplaced closes it to leave a dead file behind. The caller owns
        // the descriptor.
        int iSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sAddress;
        // Zeroed first, and the copy below stops one byte short, so the path always ends in a null
        // byte.
        memset(&sAddress, 0, sizeof(sAddress));
        sAddress.sun_family = AF_UNIX;
        strncpy(sAddress.sun_path, m_sPath.c_str(), sizeof(sAddress.sun_path) - 1);
        EXPECT_EQ(bind(iSocket, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)),
                  0);
        return iSocket;
    }

    // Declared first and so destroyed last: the directory outlives the variable that points into
    // it.
    qubtest::TempDir m_sDir;
    std::string m_sPath;
    std::unique_ptr<qubtest::ScopedEnv> m_psEnv;
};

TEST_F(QubTransportSocket, ListenAcceptServeAndLose)
{
    EXPECT_STREQ(QUBTransSocketPath(), m_sPath.c_str());
    QUBTransListen();
    struct stat sStat;
    ASSERT_EQ(lstat(m_sPath.c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISSOCK(sStat.st_mode));

    QUB_CONNECTION sClient = QUBTransConnect();
    ASSERT_GE(sClient, 0);

    QUB_CONNECTION *psReady = nullptr;
    QUB_CLIENT *psClients = nullptr;
    // Starts at a wrong value so that the 0 checked below must have been written by the call.
    KOR_UINT16 uiCount = 99;
    QUB_CONNECTION sNew = -1;
    KOR_BOOL bNew = KOR_FALSE;
    // A new connection alone is an event too. The count is then 0 and the array null, so there is
    // nothing to free after this call.
    ASSERT_TRUE(QUBTransPendingEvents(&psReady, &psClients, &uiCount, &sNew, &bNew));
    ASSERT_TRUE(bNew);
    EXPECT_EQ(uiCount, 0);
    EXPECT_EQ(psReady, nullptr);
    QUBTransAccept(sNew, 1);

    QUB_MESSAGE sNoop = QUBProtoNoopRequest();
    EXPECT_TRUE(QUBTransSendMessage(sClient, sNoop));
    QUBProtoFreeMessage(sNoop);
    // Now the request is reported through two arrays of equal length: entry 0 of one is the
    // connection, entry 0 of the other its client id.
    ASSERT_TRUE(QUBTransPendingEvents(&psReady, &psClients, &uiCount, &sNew, &bNew));
    EXPECT_FALSE(bNew);
    ASSERT_EQ(uiCount, 1);
    EXPECT_EQ(psReady[0], sNew);
    EXPECT_EQ(psClients[0], 1u);
    // Copied out because both arrays belong to the caller and are freed next.
    QUB_CONNECTION sReady = psReady[0];
    ZELSRVFreeUserModeMem(psReady);
    ZELSRVFreeUserModeMem(psClients);
    QUB_MESSAGE sRequest = QUBTransNextClientMessage(sReady);
    EXPECT_EQ(MessageBytes(sRequest), Bytes{0x00});
    QUBProtoFreeMessage(sRequest);

    QUB_MESSAGE sReply = QUBProtoNoopResponse();
    EXPECT_TRUE(QUBTransSendMessage(sReady, sReply));
    QUBProtoFreeMessage(sReply);
    QUB_MESSAGE sGot = QUBTransNextServerMessage(sClient);
    EXPECT_EQ(MessageBytes(sGot), Bytes{0x00});
    QUBProtoFreeMessage(sGot);

    QUBTransClose(sClient);
    ASSERT_TRUE(WaitReady(sReady));
    QUB_MESSAGE sLost = QUBTransNextClientMessage(sReady);
    EXPECT_EQ(MessageBytes(sLost), Bytes{QUB_OP_DISCONNECTED});
    QUBProtoFreeMessage(sLost);
    QUBTransCloseClientConnection(sReady);

    // Called here to see the socket file go; TearDown then calls it a second time.
    QUBTransShutdown();
    EXPECT_NE(lstat(m_sPath.c_str(), &sStat), 0);
}

TEST_F(QubTransportSocket, ConnectWithoutServerFails)
{
    // The private directory holds no socket at all. A client without a server gets -1 and may
    // decide for itself; it is not stopped.
    EXPECT_EQ(QUBTransConnect(), -1);
}

TEST_F(QubTransportSocket, StaleSocketIsReplaced)
{
    // Closing a bound socket leaves its file on the path, and a plain bind() there would fail with
    // "address in use". The server has to find out that nobody answers and remove the file first.
    int iStale = OtherServer();
    close(iStale);  // bound, never listened, closed: nobody answers
    QUBTransListen();
    QUB_CONNECTION sClient = QUBTransConnect();
    EXPECT_GE(sClient, 0);
    QUBTransClose(sClient);
}

TEST_F(QubTransportSocket, LiveServerIsNeverTakenOver)
{
    int iOther = OtherServer();
    ASSERT_EQ(listen(iOther, 5), 0);
    EXPECT_EXIT(QUBTransListen(), ::testing::KilledBySignal(SIGABRT),
                "^QUB: Fatal error: a server is already listening on " QUBTEST_DIR_PATTERN "/sock\n");
    // (The death test's child ran this test afresh, with its own directory.)
    // The other server keeps its address.
    QUB_CONNECTION sClient = QUBTransConnect();
    EXPECT_GE(sClient, 0);
    // The client's connect() was finished by the listen queue, before any accept. Finding it here
    // shows that the path still leads to iOther.
    int iAccepted = accept(iOther, nullptr, nullptr);
    EXPECT_GE(iAccepted, 0);
    close(iAccepted);
    QUBTransClose(sClient);
    close(iOther);
}

TEST_F(QubTransportSocket, SomethingElseAtThePathIsNeverRemoved)
{
    FILE *psFile = fopen(m_sPath.c_str(), "w");
    ASSERT_NE(psFile, nullptr);
    fputs("keep me", psFile);
    fclose(psFile);
    EXPECT_EXIT(QUBTransListen(), ::testing::KilledBySignal(SIGABRT),
                "^QUB: Fatal error: socket path " QUBTEST_DIR_PATTERN "/sock exists and is not a socket\n");
    struct stat sStat;
    ASSERT_EQ(stat(m_sPath.c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISREG(sStat.st_mode));
    EXPECT_EQ(sStat.st_size, 7);
}

TEST_F(QubTransportSocket, OverlongPathIsRefused)
{
    // Linux has 108 bytes for a socket path, so a name of 150 cannot fit whatever the directory
    // is. The server stops with a message, while a client only gets -1.
    std::string sLong = m_sDir.Path() + "/" + std::string(150, 'p');
    qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", sLong.c_str());
    EXPECT_EXIT(QUBTransListen(), ::testing::KilledBySignal(SIGABRT),
                "^QUB: Fatal error: socket path .*p is too long\n");
    EXPECT_EQ(QUBTransConnect(), -1);
}

// The lock file beside the socket cannot be had: the process stops with a
// message naming it, and nothing is made on the socket path or through a link.
TEST_F(QubTransportSocket, LockFileFailureIsFatal)
{
    struct Case {
        const char *pszWhat;
        const char *pszSocket;  // in the directory
        int iMake;              // at "<socket>.lock": 0 nothing, 1 link, 2 directory, 3 pipe
        const char *pszReport;
    };
    // The first three cannot be opened at all and report the system's reason; the link fails
    // because it is not followed. The pipe does open and is turned down for what it is, hence a
    // different message without a system error.
    const Case asCases[] = {
        {"missing directory", "no/such/dir/sock", 0,
         "^QUB: Syscall error: cannot open lock file " QUBTEST_DIR_PATTERN "/no/such/dir/sock\\.lock\n"
         "QUB:    No such file or directory"},
        {"link", "sock", 1,
         "^QUB: Syscall error: cannot open lock file " QUBTEST_DIR_PATTERN "/sock\\.lock\n"
         "QUB:    Too many levels of symbolic links"},
        {"directory", "sock", 2,
         "^QUB: Syscall error: cannot open lock file " QUBTEST_DIR_PATTERN "/sock\\.lock\n"
         "QUB:    Is a directory"},
        {"pipe", "sock", 3,
         "^QUB: Fatal error: lock file " QUBTEST_DIR_PATTERN "/sock\\.lock is not a regular file\n"},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszWhat);
        std::string sSocket = m_sDir.File(sCase.pszSocket), sLock = sSocket + ".lock";
        // Never created by the test. If the server opened the lock through the link, a file would
        // appear here.
        std::string sTarget = m_sDir.File("target");
        if (sCase.iMake == 1) {
            ASSERT_EQ(symlink(sTarget.c_str(), sLock.c_str()), 0);
        } else if (sCase.iMake == 2) {
            ASSERT_EQ(mkdir(sLock.c_str(), 0700), 0);
        } else if (sCase.iMake == 3) {
            ASSERT_EQ(mkfifo(sLock.c_str(), 0600), 0);
        }
        qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", sSocket.c_str());
        EXPECT_EXIT(QUBTransListen(), ::testing::KilledBySignal(SIGABRT), sCase.pszReport);
        struct stat sStat;
        EXPECT_NE(lstat(sSocket.c_str(), &sStat), 0);
        EXPECT_NE(lstat(sTarget.c_str(), &sStat), 0);
        // Three cases use the same lock name, so each has to clear it for the next; a directory
        // needs rmdir(). In the first case there is nothing to remove.
        if (sCase.iMake == 2)
            rmdir(sLock.c_str());
        else
            unlink(sLock.c_str());
    }
}

// The lock is held from the bind to the shutdown, and a later bind in the
// same process takes it again; its file stays.
TEST_F(QubTransportSocket, LockIsHeldUntilShutdownAndTakenAgain)
{
    std::string sLock = m_sPath + ".lock";
    QUBTransListen();
    // flock() belongs to the open file and not to the process, so this second open competes with
    // the transport's lock even though both are in one process.
    int iOther = open(sLock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(iOther, 0);
    struct stat sStat;
    ASSERT_EQ(fstat(iOther, &sStat), 0);
    EXPECT_EQ(sStat.st_mode & 07777, 0600u);
    EXPECT_NE(flock(iOther, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);

    QUBTransShutdown();
    EXPECT_EQ(lstat(sLock.c_str(), &sStat), 0);
    // Taking the lock proves that the shutdown let go of it. It is given back at once, for
    // otherwise this test itself would keep the QUBTransListen() below from getting it.
    ASSERT_EQ(flock(iOther, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(iOther, LOCK_UN), 0);

    QUBTransInitialise();
    QUBTransListen();
    EXPECT_NE(flock(iOther, LOCK_EX | LOCK_NB), 0);
    QUB_CONNECTION sClient = QUBTransConnect();
    EXPECT_GE(sClient, 0);
    QUBTransClose(sClient);
    close(iOther);
}

TEST(QubTransportSyscalls, ReceiveAndSendFailuresAreFatalForTheClient)
{
    // recv() on a pipe fails because it is no socket, which is a real error and not the end of a
    // stream. The byte is written first so that a wait for input ends.
    EXPECT_EXIT(
        {
            int aiPipe[2];
            if (pipe(aiPipe) == 0 && write(aiPipe[1], "x", 1) == 1)
                QUBTransNextServerMessage(aiPipe[0]);
        },
        ::testing::KilledBySignal(SIGABRT), "^QUB: Syscall error: calling recv\\(\\)\n");
    // The sending side of the same rule: no peer was lost here, the call cannot work, so the
    // process stops instead of returning false.
    EXPECT_EXIT(
        {
            int aiPipe[2];
            if (pipe(aiPipe) == 0) {
                QUB_MESSAGE sNoop = QUBProtoNoopRequest();
                QUBTransSendMessage(aiPipe[1], sNoop);
            }
        },
        ::testing::KilledBySignal(SIGABRT), "^QUB: Syscall error: couldn't send message\n");
}

TEST(QubTransportPath, DefaultPath)
{
    qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", nullptr);
    EXPECT_STREQ(QUBTransSocketPath(), "/tmp/QUBtrans");
}

// ---- hex dump ----------------------------------------------------------------------

std::string Blanks(size_t n)
{
    return std::string(n, ' ');
}

std::string DumpOf(const Bytes &aby, char cPrefix)
{
    // Standard error is redirected before the dump and read back before sErr goes out of scope.
    qubtest::CaptureFD sErr(2);
    QUBHexdump(aby.data(), static_cast<KOR_UINT32>(aby.size()), cPrefix);
    return sErr.Text();
}

Bytes ByteRun(unsigned char uiFirst, size_t uiCount)
{
    Bytes aby;
    for (size_t i = 0; i < uiCount; i++)
        aby.push_back(static_cast<unsigned char>(uiFirst + i));
    return aby;
}

TEST(QubHexdump, OneByte)
{
    // The hex column is 49 wide: 16 times three characters and one for the gap after the eighth
    // byte. One byte leaves 15 * 3 + 1 = 46 blanks.
    EXPECT_EQ(DumpOf({0x00}, '>'), "> 00000000  00 " + Blanks(46) + " |.|\n");
}

TEST(QubHexdump, SixteenBytes)
{
    // A length that is a multiple of 16 ends with one more line that holds only the offset, with
    // all 49 blanks and an empty text part. The prefix stands on the first line only.
    EXPECT_EQ(DumpOf(ByteRun(0x41, 16), '<'),
              "< 00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
              "  00000010  " +
                  Blanks(49) + " ||\n");
}

TEST(QubHexdump, SeventeenBytes)
{
    // The seventeenth byte already fills the last line, so no empty one follows.
    EXPECT_EQ(DumpOf(ByteRun(0x00, 17), '>'),
              "> 00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
              "  00000010  10 " +
                  Blanks(46) + " |.|\n");
}

TEST(QubHexdump, ThirtyTwoBytes)
{
    Bytes aby = ByteRun(0x20, 32);
    // The last two bytes become the edges of what is printable: 0x7e shows as ~ and 0x7f as a dot.
    // The first byte, 0x20, shows as itself, a blank.
    aby[31] = 0x7f;
    aby[30] = 0x7e;
    EXPECT_EQ(DumpOf(aby, '>'),
              "> 00000000  20 21 22 23 24 25 26 27  28 29 2a 2b 2c 2d 2e 2f  | !\"#$%&'()*+,-./|\n"
              "  00000010  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 7e 7f  |0123456789:;<=~.|\n"
              "  00000020  " +
                  Blanks(49) + " ||\n");
}

TEST(QubHexdump, NineBytesPadTheMiddleGap)
{
    // The ninth byte comes after the middle gap, so only the seven missing bytes are padded: 7 * 3
    // = 21.
    EXPECT_EQ(DumpOf(ByteRun(0x61, 9), '>'),
              "> 00000000  61 62 63 64 65 66 67 68  69 " + Blanks(21) + " |abcdefghi|\n");
}

TEST(QubHexdump, AnnounceAuthenticationIsNeverShown)
{
    // The last byte is 0x41, a printable A, so the text part would give it away if only the hex
    // part were masked.
    const KOR_UINT8 abyAuth[16] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                   0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0x41};
    QUB_MESSAGE sAnnounce = QUBProtoClientAnnounceRequest(7, 1, 1, abyAuth);
    qubtest::CaptureFD sErr(2);
    QUBHexdump(sAnnounce.pvMessage, sAnnounce.ui32Length, '>');
    std::string sText = sErr.Text();
    sErr.Restore();
    // The announce is 4 + 16 = 20 bytes. The first four are shown and the rest masked across the
    // line break, with 12 * 3 + 1 = 37 blanks after the last four.
    EXPECT_EQ(sText,
              "> 00000000  01 07 01 01 ** ** ** **  ** ** ** ** ** ** ** **  |....************|\n"
              "  00000010  ** ** ** ** " +
                  Blanks(37) + " |****|\n");
    QUBProtoFreeMessage(sAnnounce);
}

TEST(QubHexdump, TransportDumpsBothSidesWithoutTheCookie)
{
    // Set before QUBTransInitialise() and cleared before the second call at the end, so that the
    // dump does not stay on for later tests.
    qubtest::ScopedEnv sEnv("QUB_TRANS_DEBUG", "");
    QUBTransInitialise();
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    const KOR_UINT8 abyAuth[16] = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                   0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};
    std::string sText;
    {
        qubtest::CaptureFD sErr(2);
        QUB_MESSAGE sNoop = QUBProtoNoopRequest();
        QUBTransSendMessage(aiPair[0], sNoop);
        QUBProtoFreeMessage(sNoop);
        // aiPair[1] was never accepted: the server's read also works on a connection that is not
        // in its table.
        QUB_MESSAGE sGot = QUBTransNextClientMessage(aiPair[1]);
        QUBProtoFreeMessage(sGot);
        QUB_MESSAGE sAnnounce = QUBProtoClientAnnounceRequest(7, 1, 1, abyAuth);
        QUBTransSendMessage(aiPair[0], sAnnounce);
        QUBProtoFreeMessage(sAnnounce);
        sGot = QUBTransNextClientMessage(aiPair[1]);
        EXPECT_EQ(sGot.ui32Length, 20u);
        QUBProtoFreeMessage(sGot);
        sText = sErr.Text();
    }
    // The same line is expected twice, once after > for the sending side and once after < for the
    // receiving side.
    std::string sNoopLine = "00000000  00 " + Blanks(46) + " |.|\n";
    EXPECT_NE(sText.find("> " + sNoopLine), std::string::npos) << sText;
    EXPECT_NE(sText.find("< " + sNoopLine), std::string::npos) << sText;
    EXPECT_NE(sText.find("> 00000000  01 07 01 01 ** **"), std::string::npos) << sText;
    EXPECT_NE(sText.find("< 00000000  01 07 01 01 ** **"), std::string::npos) << sText;
    // Every authentication byte is 0xa5, and neither the offsets nor the bytes shown contain that
    // pair of digits, so one hit anywhere means a leak.
    EXPECT_EQ(sText.find("a5"), std::string::npos) << sText;
    close(aiPair[0]);
    close(aiPair[1]);
    qubtest::ScopedEnv sOff("QUB_TRANS_DEBUG", nullptr);
    QUBTransInitialise();
}

}  // namespace
