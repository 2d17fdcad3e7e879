// Transport guards of the server side: messages that may be dropped for a
// slow reader, the peer's user, and the socket file's mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol.h"
#include "qub_test_util.h"
#include "transport.h"
#include "zelsrv.h"

namespace {

// Everything the peer can read within a short while.
std::vector<unsigned char> ReadAll(int iFD)
{
    std::vector<unsigned char> aby;
    unsigned char abyBuffer[65536];
    struct pollfd sPoll = {iFD, POLLIN, 0};
    while (poll(&sPoll, 1, 20) == 1) {
        ssize_t iGot = read(iFD, abyBuffer, sizeof(abyBuffer));
        if (iGot <= 0)
            break;
        aby.insert(aby.end(), abyBuffer, abyBuffer + iGot);
    }
    return aby;
}

// What the peer reads, up to uiWant bytes, while the server side serves it
// (it flushes its queue as the peer reads); each pass the peer sends a NOOP
// to wake the wait.
std::vector<unsigned char> ReadWhileServing(int iPeer, size_t uiWant)
{
    std::vector<unsigned char> aby;
    for (int i = 0; i < 200 && aby.size() < uiWant; i++) {
        std::vector<unsigned char> abyMore = ReadAll(iPeer);
        aby.insert(aby.end(), abyMore.begin(), abyMore.end());
        unsigned char byNoop = 0;
        EXPECT_EQ(write(iPeer, &byNoop, 1), 1);
        for (QUB_CONNECTION sReady : qubtest::PendingReady())
            QUBProtoFreeMessage(QUBTransNextClientMessage(sReady));
    }
    return aby;
}

TEST(QubTransportGuard, DroppableMessagesStopAtAQuarterOfTheQueue)
{
    QUBTransInitialise();
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    int iBuffer = 64 * 1024;  // the kernel takes at most twice this
    setsockopt(aiPair[0], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    QUBTransAccept(aiPair[0], 7);

    QUB_EVENT sEvent = {};
    sEvent.eType = QUB_EVENT_KEYPRESS;
    sEvent.sWindow = 1;
    QUB_MESSAGE sEventMessage = QUBProtoEvent(sEvent);
    std::vector<unsigned char> abyData(60000, 0x44);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());

    // With room, a droppable message goes like any other.
    EXPECT_TRUE(QUBTransSendDroppableMessage(aiPair[0], sEventMessage));
    // Eight replies are 480 024 bytes: more than a quarter of 1 MiB waits.
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(QUBTransSendMessage(aiPair[0], sReply)) << i;
    EXPECT_FALSE(QUBTransSendDroppableMessage(aiPair[0], sEventMessage));
    // The connection stays and still takes replies.
    EXPECT_TRUE(QUBTransSendMessage(aiPair[0], sReply));

    const size_t uiWant = 10 + 9 * 60003;
    std::vector<unsigned char> aby = ReadWhileServing(aiPair[1], uiWant);
    // The first event, then nine whole replies and nothing else.
    ASSERT_EQ(aby.size(), uiWant);
    EXPECT_EQ(aby[0], QUB_OP_EVENT);
    for (size_t i = 0; i < 9; i++)
        EXPECT_EQ(aby[10 + i * 60003], QUB_OP_READ_PROPERTY) << i;

    QUBProtoFreeMessage(sEventMessage);
    QUBProtoFreeMessage(sReply);
    QUBTransCloseClientConnection(aiPair[0]);
    close(aiPair[1]);
}

// Over a quarter of the queue, a PROPERTY_NOTIFY takes the place of the one
// queued for the same window and atom, whoever sent either: the receiver
// gets the latest, after everything sent before it. Nothing else is held
// back.
TEST(QubTransportGuard, PropertyNotifiesReplaceTheirQueuedTwinsInAFullQueue)
{
    QUBTransInitialise();
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    int iBuffer = 64 * 1024;
    setsockopt(aiPair[0], SOL_SOCKET, SO_SNDBUF, &iBuffer, sizeof(iBuffer));
    QUBTransAccept(aiPair[0], 7);

    auto Event = [](QUB_EVENT_TYPE eType, QUB_CLIENT sSender, QUB_WINDOW sWindow,
                    KOR_UINT32 uiData) {
        QUB_EVENT sEvent = {};
        sEvent.eType = eType;
        sEvent.sClient = sSender;
        sEvent.sWindow = sWindow;
        sEvent.uiEventData = uiData;
        return QUBProtoEvent(sEvent);
    };
    struct Sent {
        QUB_EVENT_TYPE eType;
        QUB_CLIENT sSender;
        QUB_WINDOW sWindow;
        KOR_UINT32 uiData;
        bool bReceived;
    };
    const Sent asFull[] = {
        {QUB_EVENT_PROPERTY_NOTIFY, 3, 1, 40, false},  // replaced by the next
        {QUB_EVENT_PROPERTY_NOTIFY, 3, 1, 40, false},  // by another sender's
        {QUB_EVENT_PROPERTY_NOTIFY, 4, 1, 40, false},  // by the server's own
        {QUB_EVENT_PROPERTY_NOTIFY, 3, 2, 40, true},   // another window
        {QUB_EVENT_PROPERTY_NOTIFY, 3, 1, 41, true},   // another atom
        {QUB_EVENT_PROPERTY_NOTIFY, 0, 1, 40, false},  // by the last one
        {QUB_EVENT_KEYPRESS, 3, 1, 40, true},
        {QUB_EVENT_KEYPRESS, 3, 1, 40, true},          // other kinds are all kept
        {QUB_EVENT_CREATE_NOTIFY, 3, 1, 0, true},
        {QUB_EVENT_DESTROY_NOTIFY, 3, 1, 0, true},
        {QUB_EVENT_CREATE_NOTIFY, 3, 1, 0, true},      // the window id again
        {QUB_EVENT_PROPERTY_NOTIFY, 4, 1, 40, true},   // after it, from its writer
    };

    // Below the mark equal events all go.
    for (int i = 0; i < 2; i++) {
        QUB_MESSAGE sMessage = Event(QUB_EVENT_PROPERTY_NOTIFY, 3, 1, 40);
        EXPECT_TRUE(QUBTransSendEvent(aiPair[0], sMessage, 3, 0, nullptr));
        QUBProtoFreeMessage(sMessage);
    }
    std::vector<unsigned char> abyData(60000, 0x44);
    QUB_MESSAGE sReply = QUBProtoReadPropertyResponse(60000, abyData.data());
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(QUBTransSendMessage(aiPair[0], sReply)) << i;
    QUBProtoFreeMessage(sReply);
    std::vector<unsigned char> abyExpected;
    for (const Sent &sSent : asFull) {
        QUB_MESSAGE sMessage = Event(sSent.eType, sSent.sSender, sSent.sWindow, sSent.uiData);
        EXPECT_TRUE(QUBTransSendEvent(aiPair[0], sMessage, sSent.sSender, 0, nullptr));
        if (sSent.bReceived)
            abyExpected.insert(abyExpected.end(), static_cast<unsigned char *>(sMessage.pvMessage),
                               static_cast<unsigned char *>(sMessage.pvMessage) + 10);
        QUBProtoFreeMessage(sMessage);
    }

    const size_t uiWant = 20 + 8 * 60003 + abyExpected.size();
    std::vector<unsigned char> aby = ReadWhileServing(aiPair[1], uiWant);
    ASSERT_EQ(aby.size(), uiWant);
    EXPECT_TRUE(std::equal(abyExpected.begin(), abyExpected.end(), aby.end() - abyExpected.size()));
    QUBTransCloseClientConnection(aiPair[0]);
    close(aiPair[1]);
}

TEST(QubTransportGuard, PeerOfTheSameUserIsTrusted)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    unsigned int uiUid = 12345;
    EXPECT_TRUE(QUBTransPeerTrusted(aiPair[0], &uiUid));
    EXPECT_EQ(uiUid, static_cast<unsigned int>(geteuid()));
    EXPECT_TRUE(QUBTransPeerTrusted(aiPair[0], nullptr));
    close(aiPair[0]);
    close(aiPair[1]);
    // No socket, no trust.
    int iPipe[2];
    ASSERT_EQ(pipe(iPipe), 0);
    EXPECT_FALSE(QUBTransPeerTrusted(iPipe[0], &uiUid));
    close(iPipe[0]);
    close(iPipe[1]);
}

TEST(QubTransportGuard, SocketFileIsOwnerOnlyWhateverTheUmask)
{
    qubtest::TempDir sDir;
    ASSERT_FALSE(sDir.Path().empty());
    std::string sPath = sDir.File("sock");
    qubtest::ScopedEnv sEnv("QUB_TRANS_SOCKET", sPath.c_str());
    QUBTransInitialise();
    mode_t uiOld = umask(0);
    QUBTransListen();
    mode_t uiAfter = umask(uiOld);
    EXPECT_EQ(uiAfter, 0u);  // the caller's umask is back
    struct stat sStat;
    ASSERT_EQ(lstat(sPath.c_str(), &sStat), 0);
    EXPECT_TRUE(S_ISSOCK(sStat.st_mode));
    EXPECT_EQ(sStat.st_mode & 07777, 0600u);
    QUBTransShutdown();
}

}  // namespace
