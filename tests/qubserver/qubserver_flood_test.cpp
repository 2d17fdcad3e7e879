// A client that floods another with events: the events are dropped, the
// receiver keeps its connection and its replies, and others are served.

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// What a connection had received, read up to the reply of a NOOP.
struct Received {
    size_t uiEvents = 0;
    size_t uiReplies = 0;  // replies other than the NOOP's
    bool bNoop = false;    // the NOOP was answered
};

// Sends a NOOP and reads the raw stream up to its reply.
Received ReadUpToNoop(int iFD)
{
    Received sGot;
    uint8_t ui8Noop = kNoop;
    if (send(iFD, &ui8Noop, 1, MSG_NOSIGNAL) != 1)
        return sGot;
    Bytes abIn;
    size_t uiAt = 0;
    uint8_t abBuffer[65536];
    for (;;) {
        while (uiAt < abIn.size()) {
            size_t uiLength = ServerMessageLength(Bytes(abIn.begin() + static_cast<long>(uiAt),
                                                        abIn.begin() + static_cast<long>(
                                                                           std::min(abIn.size(), uiAt + 3))));
            if (uiLength == SIZE_MAX)
                return sGot;  // garbage
            if (uiLength == 0 || uiAt + uiLength > abIn.size())
                break;
            if (abIn[uiAt] == kNoop) {
                sGot.bNoop = true;
                return sGot;
            }
            if (abIn[uiAt] == kEvent)
                sGot.uiEvents++;
            else
                sGot.uiReplies++;
            uiAt += uiLength;
        }
        struct pollfd sPoll = {iFD, POLLIN, 0};
        if (poll(&sPoll, 1, kTimeoutMs) != 1)
            return sGot;
        ssize_t iGot = recv(iFD, abBuffer, sizeof(abBuffer), 0);
        if (iGot <= 0)
            return sGot;
        abIn.insert(abIn.end(), abBuffer, abBuffer + iGot);
    }
}

// Sends uiCount key presses to the window's owner in batches and takes every
// reply; false when one is not the SEND_EVENT reply.
bool Flood(Peer &sFlooder, unsigned uiWindow, unsigned uiCount)
{
    const unsigned kBatch = 500;
    Bytes abBatch;
    for (unsigned i = 0; i < kBatch; i++) {
        Bytes abEvent = SendEvent(uiWindow, kKeyPress, uiWindow, 40 + i);
        abBatch.insert(abBatch.end(), abEvent.begin(), abEvent.end());
    }
    for (unsigned uiSent = 0; uiSent < uiCount; uiSent += kBatch) {
        if (!sFlooder.Send(abBatch))
            return false;
        for (unsigned i = 0; i < kBatch; i++)
            if (sFlooder.Next().Op() != kSendEvent)
                return false;
    }
    return true;
}

class QubServerFlood : public ServerTest {};

TEST_F(QubServerFlood, EventsToAReceiverThatDoesNotReadAreDropped)
{
    auto psVictim = Client(0);
    unsigned uiWindow = Window(*psVictim);
    auto psFlooder = Client(0);
    auto psBystander = Client(0);
    size_t uiBaseline = Srv().FDCount();

    // 120 000 events are 1.2 MB, past the 1 MiB that a connection may have
    // waiting. The bystander is served all along.
    const unsigned kEvents = 120000, kStep = 10000;
    for (unsigned uiSent = 0; uiSent < kEvents; uiSent += kStep) {
        ASSERT_TRUE(Flood(*psFlooder, uiWindow, kStep)) << uiSent;
        ASSERT_EQ(psBystander->Call({kNoop}).Op(), kNoop);
    }
    // Replies to the victim's own requests still queue behind the kept
    // events.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(psVictim->Send(ListWindows(0, 0)));

    Received sGot = ReadUpToNoop(psVictim->FD());
    EXPECT_TRUE(sGot.bNoop);
    EXPECT_EQ(sGot.uiReplies, 3u);
    EXPECT_GT(sGot.uiEvents, 0u);
    EXPECT_LT(sGot.uiEvents * 10, 1024u * 1024u);  // far from the limit
    EXPECT_EQ(CountOf(Srv().Log(), "Client disconnected"), 1u);  // the start-up probe

    // Once it reads again, events reach it again.
    ASSERT_EQ(psFlooder->Call(SendEvent(uiWindow, kClientMessage, uiWindow, 7)).Op(), kSendEvent);
    sGot = ReadUpToNoop(psVictim->FD());
    EXPECT_TRUE(sGot.bNoop);
    EXPECT_EQ(sGot.uiEvents, 1u);
    EXPECT_EQ(psVictim->Call(ListWindows(0, 0)).ab, (Bytes{kListWindows, 1, 0, 1, 0}));
    EXPECT_EQ(Srv().WaitFDCount(uiBaseline), uiBaseline);
}

}  // namespace
}  // namespace qubsrv
