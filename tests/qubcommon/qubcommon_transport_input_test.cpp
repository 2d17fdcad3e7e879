// The server's input buffers: an emptied buffer keeps only a small block and
// gives a large one back; a buffer grows by doubling but never past the
// request at its front while only part of it is there, so a request that
// comes a byte at a time costs about its own length. Then the same through
// the transport: connections that each sent one of the longest requests, all
// read at once, and then idle; and a request that grows a buffer from the
// block it kept when emptied.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"
#include "protocol_table.h"
#include "qub_test_util.h"
#include "server_transport.h"
#include "transport.h"
#include "transport_internal.h"
#include "zelsrv.h"

namespace {

using qubtrans::InputBuffer;
using Bytes = std::vector<KOR_UINT8>;

const size_t kLongest = qubproto::LongestRequest();
const size_t kRead = InputBuffer::kReadChunk;
// The most a buffer holds: a partial request and a read.
const size_t kLargestInput = InputBuffer::kLargestInput;

// A WRITE_PROPERTY of uiData bytes.
Bytes WriteProperty(size_t uiData, KOR_UINT8 ui8Fill)
{
    Bytes abyData(uiData, ui8Fill);
    QUB_MESSAGE sRequest =
        QUBProtoWritePropertyRequest(3, 0, 9, QUB_WRITE_FLAG_OVERWRITE, 0,
                                     static_cast<KOR_UINT16>(uiData), abyData.data());
    Bytes aby = qubtest::Bytes(sRequest.pvMessage, sRequest.ui32Length);
    QUBProtoFreeMessage(sRequest);
    return aby;
}

// A WRITE_PROPERTY of 65,535 bytes, the longest request.
Bytes LongestRequest(KOR_UINT8 ui8Fill)
{
    return WriteProperty(65535, ui8Fill);
}

// A WRITE_PROPERTY uiLength bytes long in all.
Bytes RequestOfLength(size_t uiLength, KOR_UINT8 ui8Fill)
{
    size_t uiHeader = WriteProperty(0, ui8Fill).size();
    return WriteProperty(uiLength - uiHeader, ui8Fill);
}

// Appends the bytes as the server reads them: at most a read at a time.
void AppendAsRead(InputBuffer &sBuffer, const Bytes &aby)
{
    for (size_t uiAt = 0; uiAt < aby.size(); uiAt += kRead)
        sBuffer.Append(aby.data() + uiAt, std::min(kRead, aby.size() - uiAt));
}

TEST(QubInputBuffer, EmptiedBufferKeepsOnlyASmallBlock)
{
    struct Case {
        size_t uiLength;  // of one request that fills the buffer
        bool bLarge;      // its block goes back
    };
    const Case asCases[] = {{1, false},
                            {InputBuffer::kKeptEmpty, false},
                            {InputBuffer::kKeptEmpty + 1, true},
                            {kRead, true},
                            {kLongest, true}};
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.uiLength);
        InputBuffer sBuffer;
        Bytes aby(sCase.uiLength);
        for (size_t i = 0; i < aby.size(); i++)
            aby[i] = static_cast<KOR_UINT8>(i * 13);
        AppendAsRead(sBuffer, aby);
        ASSERT_EQ(sBuffer.Size(), aby.size());
        EXPECT_TRUE(std::equal(aby.begin(), aby.end(), sBuffer.Data()));
        EXPECT_LE(sBuffer.Capacity(), kLargestInput);
        // Taken in two parts: the first leaves the block where it is.
        size_t uiCapacity = sBuffer.Capacity();
        sBuffer.Take(aby.size() / 2);
        EXPECT_EQ(sBuffer.Capacity(), uiCapacity);
        sBuffer.Take(aby.size() - aby.size() / 2);
        EXPECT_EQ(sBuffer.Size(), 0u);
        if (sCase.bLarge)
            EXPECT_EQ(sBuffer.Capacity(), 0u);
        else
            EXPECT_EQ(sBuffer.Capacity(), uiCapacity);
    }
}

// The bytes come out as they went in, through a request handed up and put
// back in front, with more behind it.
TEST(QubInputBuffer, RequestPutBackComesOutFirst)
{
    InputBuffer sBuffer;
    Bytes abyA = LongestRequest('a'), abyB = LongestRequest('b');
    AppendAsRead(sBuffer, abyB);
    sBuffer.Take(abyB.size());
    sBuffer.PutBack(abyB.data(), abyB.size());
    sBuffer.Append(abyA.data(), 100);
    ASSERT_EQ(sBuffer.Size(), abyB.size() + 100);
    EXPECT_TRUE(std::equal(abyB.begin(), abyB.end(), sBuffer.Data()));
    EXPECT_TRUE(std::equal(abyA.begin(), abyA.begin() + 100, sBuffer.Data() + abyB.size()));

    // Put back over what was taken: in place.
    sBuffer.Take(abyB.size());
    const KOR_UINT8 *pbyNext = sBuffer.Data();
    sBuffer.PutBack(abyB.data(), abyB.size());
    EXPECT_EQ(sBuffer.Data() + abyB.size(), pbyNext);
    EXPECT_TRUE(std::equal(abyB.begin(), abyB.end(), sBuffer.Data()));
}

// How a buffer grows as a request comes, in reads of a given size, with
// the request's length known once its header is there, as the server does.
struct Growth {
    size_t uiFinal = 0;   // the capacity once the request is all there
    size_t uiLargest = 0; // the most it had
    size_t uiSpent = 0;   // every block it took, added up
    unsigned uiBlocks = 0;
};

Growth GrowAsItComes(const Bytes &aby, size_t uiRead, size_t uiWhole)
{
    InputBuffer sBuffer;
    Growth sGrowth;
    size_t uiCapacity = 0;
    for (size_t uiAt = 0; uiAt < aby.size(); uiAt += uiRead) {
        size_t uiGot = std::min(uiRead, aby.size() - uiAt);
        sBuffer.Append(aby.data() + uiAt, uiGot, uiAt + uiGot >= 15 ? uiWhole : 0);
        if (sBuffer.Capacity() != uiCapacity) {
            uiCapacity = sBuffer.Capacity();
            sGrowth.uiSpent += uiCapacity;
            sGrowth.uiBlocks++;
        }
        sGrowth.uiLargest = std::max(sGrowth.uiLargest, uiCapacity);
    }
    EXPECT_TRUE(std::equal(aby.begin(), aby.end(), sBuffer.Data()));
    sGrowth.uiFinal = sBuffer.Capacity();
    return sGrowth;
}

// However the bytes of one request come, the buffer ends at its length, and
// what it took on the way adds up to at most twice that, in few steps.
TEST(QubInputBuffer, GrowsToTheRequestAtItsFrontAndNoFurther)
{
    Bytes aby = LongestRequest('g');
    for (size_t uiRead : {size_t(1), size_t(3), size_t(1000), size_t(4096), size_t(40000), kRead}) {
        SCOPED_TRACE(uiRead);
        Growth sGrowth = GrowAsItComes(aby, uiRead, aby.size());
        EXPECT_EQ(sGrowth.uiFinal, aby.size());
        EXPECT_EQ(sGrowth.uiLargest, aby.size());
        EXPECT_LE(sGrowth.uiSpent, 2 * aby.size());
        EXPECT_LE(sGrowth.uiBlocks, 20u) << "grew a step at a time";
    }
    // The whole request in one read: one block, of its length.
    Growth sOnce = GrowAsItComes(aby, aby.size(), aby.size());
    EXPECT_EQ(sOnce.uiBlocks, 1u);
    EXPECT_EQ(sOnce.uiSpent, aby.size());
}

// Without a front request to stop at (more than it after it, or not known
// yet), a buffer doubles, up to the most an input holds.
TEST(QubInputBuffer, GrowsPastTheFrontRequestOnlyForWhatFollowsIt)
{
    Bytes aby = LongestRequest('h');
    Growth sUnknown = GrowAsItComes(aby, 1, 0);
    EXPECT_EQ(sUnknown.uiFinal, 2 * 65536u);
    EXPECT_LE(sUnknown.uiSpent, 4 * aby.size());

    // A partial longest request, then a read that brings the next.
    InputBuffer sBuffer;
    sBuffer.Append(aby.data(), aby.size() - 1, aby.size());
    EXPECT_EQ(sBuffer.Capacity(), aby.size());
    Bytes abyMore(kRead, 7);
    sBuffer.Append(abyMore.data(), abyMore.size(), aby.size());
    EXPECT_EQ(sBuffer.Size(), aby.size() - 1 + kRead);
    EXPECT_EQ(sBuffer.Capacity(), kLargestInput);
}

// ---- through the transport ----------------------------------------------------------

// Connections in the server's table, each with the other end of a socket pair.
class QubTransportLongInput : public ::testing::Test {
protected:
    void SetUp() override { QUBTransInitialise(); }
    void TearDown() override
    {
        for (int iFD : m_aiServerEnds)
            if (QUBTransGetConnectionClient(iFD, nullptr))
                QUBTransCloseClientConnection(iFD);
        for (int iFD : m_aiClientEnds)
            close(iFD);
    }
    void Open(unsigned uiCount)
    {
        for (unsigned i = 0; i < uiCount; i++) {
            int aiPair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
            m_aiServerEnds.push_back(aiPair[0]);
            m_aiClientEnds.push_back(aiPair[1]);
            QUBTransAccept(aiPair[0], static_cast<QUB_CLIENT>(10 + i));
        }
    }
    // What the connections' input buffers hold.
    size_t InputBytesHeld()
    {
        qubtrans::ServerState &sState = qubtrans::State();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        size_t uiHeld = 0;
        for (auto &psConnection : sState.apsConnections)
            uiHeld += psConnection->sInput.Capacity();
        return uiHeld;
    }

    // Sends the bytes to the first connection in one piece and, unless
    // bWait is false, waits until the server has read them.
    void SendRead(const Bytes &aby, bool bWait = true)
    {
        ASSERT_EQ(send(m_aiClientEnds[0], aby.data(), aby.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(aby.size()));
        if (!bWait)
            return;
        int iUnread = 1;
        while (ioctl(m_aiClientEnds[0], SIOCOUTQ, &iUnread) == 0 && iUnread > 0)
            std::this_thread::yield();
    }
    // The bytes they hold.
    size_t InputBytesBuffered()
    {
        qubtrans::ServerState &sState = qubtrans::State();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        size_t uiBuffered = 0;
        for (auto &psConnection : sState.apsConnections)
            uiBuffered += psConnection->sInput.Size();
        return uiBuffered;
    }

    std::vector<int> m_aiServerEnds, m_aiClientEnds;
};

// Each sends one of the longest requests; the server reads them all before
// it hands any up, so that each buffer holds a large block at once. Once all
// are handed up and the connections idle, they keep what idle ones keep.
TEST_F(QubTransportLongInput, ConnectionsThatEachSentALongRequestThenIdleKeepLittle)
{
    const unsigned kConnections = 200;
    Open(kConnections);
    Bytes aby = LongestRequest('l');
    for (int iFD : m_aiClientEnds)
        ASSERT_EQ(send(iFD, aby.data(), aby.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(aby.size()));
    std::vector<QUB_CONNECTION> asSeen;
    for (int iTurn = 0; iTurn < 1000 && asSeen.size() < kConnections; iTurn++)
        for (QUB_CONNECTION sReady : qubtest::PendingReady())
            if (std::find(asSeen.begin(), asSeen.end(), sReady) == asSeen.end())
                asSeen.push_back(sReady);
    ASSERT_EQ(asSeen.size(), kConnections) << "not every request was read";
    EXPECT_GE(InputBytesHeld(), kConnections * kLongest);
    for (int iFD : m_aiServerEnds) {
        QUB_MESSAGE sMessage = QUBTransNextClientMessage(iFD);
        ASSERT_EQ(sMessage.ui32Length, aby.size());
        EXPECT_TRUE(
            std::equal(aby.begin(), aby.end(), static_cast<KOR_UINT8 *>(sMessage.pvMessage)));
        QUBProtoFreeMessage(sMessage);
    }
    EXPECT_LE(InputBytesHeld(), kConnections * InputBuffer::kKeptEmpty)
        << "emptied input buffers kept their large blocks";
}

// One connection that sends long requests one after another, each handed
// up before the next comes: between them it holds nothing large.
TEST_F(QubTransportLongInput, LongRequestsOneAfterAnotherLeaveNothingLargeBetween)
{
    Open(1);
    for (int i = 0; i < 8; i++) {
        Bytes aby = LongestRequest(static_cast<KOR_UINT8>('0' + i));
        ASSERT_EQ(send(m_aiClientEnds[0], aby.data(), aby.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(aby.size()));
        QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
        ASSERT_EQ(sMessage.ui32Length, aby.size());
        EXPECT_TRUE(
            std::equal(aby.begin(), aby.end(), static_cast<KOR_UINT8 *>(sMessage.pvMessage)));
        QUBProtoFreeMessage(sMessage);
        EXPECT_LE(InputBytesHeld(), InputBuffer::kKeptEmpty);
    }
}

// A longest request that is all there when the loop looks is read and
// handed up in the same turn, though it takes more than one read.
TEST_F(QubTransportLongInput, LongRequestAllThereIsHandedUpInOneTurn)
{
    Open(1);
    Bytes aby = LongestRequest('t');
    ASSERT_EQ(send(m_aiClientEnds[0], aby.data(), aby.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(aby.size()));
    uint64_t uiTurns = qubtrans::LoopTurns();
    EXPECT_EQ(qubtest::PendingReady(), std::vector<QUB_CONNECTION>{m_aiServerEnds[0]});
    EXPECT_EQ(qubtrans::LoopTurns() - uiTurns, 1u);
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
    EXPECT_EQ(sMessage.ui32Length, aby.size());
    QUBProtoFreeMessage(sMessage);
}

// Long requests that come back to back: the rest of each is read into the
// room its buffer has, so the buffer never holds more than one of them, and
// is emptied with each.
TEST_F(QubTransportLongInput, LongRequestsBackToBackAreReadOneAtATime)
{
    Open(1);
    Bytes abyBoth = LongestRequest('x'), abySecond = LongestRequest('y');
    abyBoth.insert(abyBoth.end(), abySecond.begin(), abySecond.end());
    ASSERT_EQ(send(m_aiClientEnds[0], abyBoth.data(), abyBoth.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(abyBoth.size()));
    for (KOR_UINT8 ui8Fill : {'x', 'y'}) {
        QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
        Bytes aby = LongestRequest(ui8Fill);
        ASSERT_EQ(sMessage.ui32Length, aby.size());
        EXPECT_TRUE(
            std::equal(aby.begin(), aby.end(), static_cast<KOR_UINT8 *>(sMessage.pvMessage)));
        QUBProtoFreeMessage(sMessage);
        EXPECT_EQ(InputBytesHeld(), 0u) << "held some of the next request";
    }
}

// Short requests that come together are read together, though the buffer
// holds part of the first in a block that has room for it whole.
TEST_F(QubTransportLongInput, ShortRequestsThatComeTogetherAreReadTogether)
{
    Open(1);
    Bytes abyLarger = {QUB_OP_INTERN_ATOM, 98};
    abyLarger.resize(100, 'n');
    const Bytes abyAtom = {QUB_OP_INTERN_ATOM, 3, 'a', 'b', 'c'};
    Bytes abyRest(abyAtom.begin() + 3, abyAtom.end());
    for (int i = 0; i < 99; i++)
        abyRest.insert(abyRest.end(), abyAtom.begin(), abyAtom.end());
    std::thread sSender([&] {
        SendRead(abyLarger);
        SendRead(Bytes(abyAtom.begin(), abyAtom.begin() + 3));
        SendRead(abyRest, false);
    });
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
    QUBProtoFreeMessage(sMessage);
    sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
    sSender.join();
    EXPECT_EQ(qubtest::Bytes(sMessage.pvMessage, sMessage.ui32Length), abyAtom);
    QUBProtoFreeMessage(sMessage);
    EXPECT_EQ(InputBytesBuffered(), 99 * abyAtom.size()) << "not read together";
}

// A request that comes in parts, each read before the next is sent: the
// server's buffer takes the request's length once its header is there, and
// with all but its last byte in, it holds no more than that.
TEST_F(QubTransportLongInput, RequestThatComesSlowlyHoldsItsOwnLength)
{
    Open(1);
    Bytes aby = LongestRequest('s');
    std::vector<size_t> auiHeld;
    std::thread sSender([&] {
        size_t uiSent = 0;
        for (size_t uiPart : {size_t(1), size_t(2), size_t(40), size_t(1), size_t(5000), size_t(1),
                              size_t(30000), aby.size() - 35045 - 1, size_t(1)}) {
            if (uiSent + uiPart == aby.size())
                auiHeld.push_back(InputBytesHeld());
            SendRead(Bytes(aby.begin() + uiSent, aby.begin() + uiSent + uiPart));
            uiSent += uiPart;
        }
    });
    QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
    sSender.join();
    ASSERT_EQ(sMessage.ui32Length, aby.size());
    EXPECT_TRUE(std::equal(aby.begin(), aby.end(), static_cast<KOR_UINT8 *>(sMessage.pvMessage)));
    QUBProtoFreeMessage(sMessage);
    EXPECT_EQ(auiHeld, std::vector<size_t>{aby.size()});
}

// A request that comes to a connection whose buffer is empty, or emptied
// with the block it keeps: in one read, or in parts each read before the
// next is sent, the rest last.
struct GrowCase {
    const char *pszName;
    size_t uiKept;    // the length of a request handed up before it (0: none)
    size_t uiLength;  // of the request
    std::vector<size_t> auiParts;
};

void PrintTo(const GrowCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

class QubTransportInputGrowth : public QubTransportLongInput,
                                public ::testing::WithParamInterface<GrowCase> {};

// Whatever block it starts from, the buffer grows to the request's length
// and no further: a kept block of 4 KiB doubled would be 8 KiB for a request
// of 5,000 bytes.
TEST_P(QubTransportInputGrowth, GrowsToTheRequestsLengthFromWhateverItKept)
{
    const GrowCase &sCase = GetParam();
    Open(1);
    if (sCase.uiKept > 0) {
        Bytes abyBefore = RequestOfLength(sCase.uiKept, 'k');
        SendRead(abyBefore, false);
        QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
        EXPECT_EQ(sMessage.ui32Length, abyBefore.size());
        QUBProtoFreeMessage(sMessage);
        ASSERT_EQ(InputBytesHeld(), sCase.uiKept) << "the emptied buffer kept another block";
    }
    Bytes aby = RequestOfLength(sCase.uiLength, 'r');
    ASSERT_EQ(aby.size(), sCase.uiLength);
    std::vector<size_t> auiParts = sCase.auiParts;
    size_t uiRest = aby.size();
    for (size_t uiPart : auiParts)
        uiRest -= uiPart;
    auiParts.push_back(uiRest);

    // The loop reads each part as it comes, and hands the request up once
    // it is whole.
    std::vector<size_t> auiHeld;
    std::thread sSender([&] {
        size_t uiSent = 0;
        for (size_t uiPart : auiParts) {
            SendRead(Bytes(aby.begin() + static_cast<long>(uiSent),
                           aby.begin() + static_cast<long>(uiSent + uiPart)));
            uiSent += uiPart;
            auiHeld.push_back(InputBytesHeld());
        }
    });
    std::vector<QUB_CONNECTION> asReady;
    while (asReady.empty())
        asReady = qubtest::PendingReady();
    sSender.join();
    EXPECT_EQ(asReady, std::vector<QUB_CONNECTION>{m_aiServerEnds[0]});
    EXPECT_EQ(InputBytesHeld(), aby.size()) << "with the request whole in it";
    for (size_t i = 0; i < auiHeld.size(); i++)
        EXPECT_LE(auiHeld[i], aby.size()) << "after part " << i;

    QUB_MESSAGE sMessage = QUBTransNextClientMessage(m_aiServerEnds[0]);
    ASSERT_EQ(sMessage.ui32Length, aby.size());
    EXPECT_TRUE(std::equal(aby.begin(), aby.end(), static_cast<KOR_UINT8 *>(sMessage.pvMessage)));
    QUBProtoFreeMessage(sMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, QubTransportInputGrowth,
    ::testing::Values(GrowCase{"FromEmptyInOneRead", 0, 5000, {}},
                      GrowCase{"FromEmptyInParts", 0, 5000, {1, 100, 3000}},
                      GrowCase{"FromAKeptBlockInOneRead", InputBuffer::kKeptEmpty, 5000, {}},
                      GrowCase{"FromAKeptBlockInParts", InputBuffer::kKeptEmpty, 5000, {100, 4000}},
                      GrowCase{"FromAKeptBlockAfterAByte", InputBuffer::kKeptEmpty, 5000, {1, 4500}},
                      GrowCase{"FromASmallerKeptBlock", 3000, 5000, {}},
                      GrowCase{"LongestFromAKeptBlock", InputBuffer::kKeptEmpty, kLongest, {}}),
    [](const ::testing::TestParamInfo<GrowCase> &sInfo) {
        return std::string(sInfo.param.pszName);
    });

}  // namespace
