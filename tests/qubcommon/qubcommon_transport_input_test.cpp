// The server's input buffers and the pool of large blocks they share: an
// emptied buffer keeps only a small block, its large one goes to the pool and
// serves the next buffer that grows, and the pool keeps a few blocks however
// many connections once sent a long request. Then the same through the
// transport: connections that each sent one of the longest requests, all
// read at once, and then idle.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "protocol.h"
#include "protocol_table.h"
#include "qub_test_util.h"
#include "server_transport.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

using qubtrans::InputBuffer;
using qubtrans::InputPool;
using Bytes = std::vector<KOR_UINT8>;

const size_t kLongest = qubproto::LongestRequest();
const size_t kRead = InputBuffer::kReadChunk;
// The most a buffer holds: a partial request and a read.
const size_t kLargestInput = InputBuffer::kLargestInput;
const size_t kPoolBound = InputPool::kEntries * kLargestInput;

// A WRITE_PROPERTY of 65,535 bytes, the longest request.
Bytes LongestRequest(KOR_UINT8 ui8Fill)
{
    Bytes abyData(65535, ui8Fill);
    QUB_MESSAGE sRequest = QUBProtoWritePropertyRequest(3, 0, 9, QUB_WRITE_FLAG_OVERWRITE, 0,
                                                        65535, abyData.data());
    Bytes aby = qubtest::Bytes(sRequest.pvMessage, sRequest.ui32Length);
    QUBProtoFreeMessage(sRequest);
    return aby;
}

// Appends the bytes as the server reads them: at most a read at a time.
void AppendAsRead(InputBuffer &sBuffer, const Bytes &aby)
{
    for (size_t uiAt = 0; uiAt < aby.size(); uiAt += kRead)
        sBuffer.Append(aby.data() + uiAt, std::min(kRead, aby.size() - uiAt));
}

TEST(QubInputBuffer, EmptiedBufferKeepsASmallBlockAndGivesALargeOneToThePool)
{
    struct Case {
        size_t uiLength;  // of one request that fills the buffer
        bool bLarge;      // its block goes to the pool
    };
    const Case asCases[] = {{1, false},
                            {InputBuffer::kKeptEmpty, false},
                            {InputBuffer::kKeptEmpty + 1, true},
                            {kRead, true},
                            {kLongest, true}};
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.uiLength);
        InputPool sPool;
        InputBuffer sBuffer(&sPool);
        Bytes aby(sCase.uiLength);
        for (size_t i = 0; i < aby.size(); i++)
            aby[i] = static_cast<KOR_UINT8>(i * 13);
        AppendAsRead(sBuffer, aby);
        ASSERT_EQ(sBuffer.Size(), aby.size());
        EXPECT_TRUE(std::equal(aby.begin(), aby.end(), sBuffer.Data()));
        EXPECT_LE(sBuffer.Capacity(), kLargestInput);
        // Taken in two parts: the first leaves the block where it is.
        sBuffer.Take(aby.size() / 2);
        EXPECT_EQ(sPool.Entries(), 0u);
        sBuffer.Take(aby.size() - aby.size() / 2);
        EXPECT_EQ(sBuffer.Size(), 0u);
        EXPECT_LE(sBuffer.Capacity(), InputBuffer::kKeptEmpty);
        EXPECT_EQ(sPool.Entries(), sCase.bLarge ? 1u : 0u);
        EXPECT_LE(sPool.KeptBytes(), kLargestInput);
    }
}

// What one emptied buffer gave serves the next that grows, and the bytes
// come out as they went in, through a postponed request put back in front.
TEST(QubInputBuffer, NextBufferThatGrowsTakesTheBlockFromThePool)
{
    InputPool sPool;
    InputBuffer sFirst(&sPool), sSecond(&sPool);
    Bytes abyA = LongestRequest('a'), abyB = LongestRequest('b');
    AppendAsRead(sFirst, abyA);
    const KOR_UINT8 *pbyBlock = sFirst.Data();
    sFirst.Take(abyA.size());
    ASSERT_EQ(sPool.Entries(), 1u);

    AppendAsRead(sSecond, abyB);
    EXPECT_EQ(sSecond.Data(), pbyBlock) << "the second buffer did not take the pooled block";
    EXPECT_EQ(sPool.Entries(), 0u);
    ASSERT_EQ(sSecond.Size(), abyB.size());
    EXPECT_TRUE(std::equal(abyB.begin(), abyB.end(), sSecond.Data()));

    // Handed up, then put back: an emptied buffer takes it again.
    sSecond.Take(abyB.size());
    EXPECT_EQ(sPool.Entries(), 1u);
    sSecond.PutBack(abyB.data(), abyB.size());
    sSecond.Append(abyA.data(), 100);
    ASSERT_EQ(sSecond.Size(), abyB.size() + 100);
    EXPECT_TRUE(std::equal(abyB.begin(), abyB.end(), sSecond.Data()));
    EXPECT_TRUE(std::equal(abyA.begin(), abyA.begin() + 100, sSecond.Data() + abyB.size()));
}

// Many buffers filled at once and emptied: the pool keeps its few blocks,
// the largest, and each buffer keeps no more than an idle one.
TEST(QubInputBuffer, PoolStaysBoundedHoweverManyBuffersGaveABlock)
{
    const unsigned kBuffers = 300;
    InputPool sPool;
    std::vector<std::unique_ptr<InputBuffer>> apsBuffers;
    Bytes aby = LongestRequest('x');
    for (unsigned i = 0; i < kBuffers; i++) {
        apsBuffers.emplace_back(new InputBuffer(&sPool));
        // Every other one a shorter request: the pool keeps the larger blocks.
        size_t uiLength = i % 2 ? aby.size() : 2 * InputBuffer::kKeptEmpty;
        apsBuffers.back()->Append(aby.data(), std::min(uiLength, kRead));
        if (uiLength > kRead)
            apsBuffers.back()->Append(aby.data() + kRead, uiLength - kRead);
    }
    size_t uiLargest = 0;
    for (auto &psBuffer : apsBuffers)
        uiLargest = std::max(uiLargest, psBuffer->Capacity());
    for (auto &psBuffer : apsBuffers) {
        psBuffer->Take(psBuffer->Size());
        EXPECT_LE(psBuffer->Capacity(), InputBuffer::kKeptEmpty);
    }
    EXPECT_EQ(sPool.Entries(), InputPool::kEntries);
    EXPECT_EQ(sPool.KeptBytes(), InputPool::kEntries * uiLargest);
    EXPECT_LE(sPool.KeptBytes(), kPoolBound);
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
    // What the connections' input buffers hold, and the pool.
    size_t InputBytesHeld()
    {
        qubtrans::ServerState &sState = qubtrans::State();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        size_t uiHeld = 0;
        for (auto &psConnection : sState.apsConnections)
            uiHeld += psConnection->sInput.Capacity();
        return uiHeld;
    }
    size_t PoolBytes()
    {
        qubtrans::ServerState &sState = qubtrans::State();
        std::lock_guard<std::mutex> sLock(sState.sMutex);
        EXPECT_LE(sState.sInputPool.Entries(), InputPool::kEntries);
        return sState.sInputPool.KeptBytes();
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
    EXPECT_LE(PoolBytes(), kPoolBound);
}

// One connection that sends long requests one after another, each handed
// up before the next comes: between them it holds nothing large itself.
TEST_F(QubTransportLongInput, LongRequestsOneAfterAnotherLeaveTheBlockInThePool)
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
        EXPECT_GE(PoolBytes(), kLongest) << "the block was not kept for the next request";
    }
}

}  // namespace
