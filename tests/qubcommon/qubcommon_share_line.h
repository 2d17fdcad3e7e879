// The line of answers that wait for a placeholder of the share: peers that
// hold placeholders, waiters in line, and the share counted once everyone
// has gone.
#ifndef QUBCOMMON_SHARE_LINE_H
#define QUBCOMMON_SHARE_LINE_H

#include <memory>
#include <string>
#include <vector>

#include "qubcommon_transport_answers.h"

namespace qubanswers {

class QubTransportShareLine : public QubTransportAnswers {
protected:
    // A peer that reads nothing, with 32 answers in flight and uiShared + 1
    // held: on its own placeholder and on uiShared of the share.
    Peer &Holder(KOR_UINT32 uiShared)
    {
        Peer &sPeer = Add();
        EXPECT_NO_FATAL_FAILURE(FillInFlight(sPeer, m_sFile));
        EXPECT_NO_FATAL_FAILURE(Hold(sPeer, m_sFile, uiShared + 1));
        return sPeer;
    }
    // A peer in the same state with one answer held, whose next answer
    // waits for the share: it asks, and its answer is postponed. It is the
    // last in line.
    Peer &Waiter()
    {
        Peer &sPeer = Holder(0);
        sPeer.Writes({QUB_OP_NOOP});
        bool bJoined = false;
        EXPECT_TRUE(TurnUntil([&](const Ready &asReady) {
            for (QUB_CONNECTION sConnection : asReady) {
                EXPECT_EQ(sConnection, sPeer.iServer) << "another was handed up";
                KOR_BOOL bPostponed = KOR_FALSE;
                EXPECT_EQ(Serve(sConnection, &bPostponed), QUB_TRANS_LATER);
                EXPECT_TRUE(bPostponed);
                bJoined = true;
            }
            return bJoined;
        }));
        return sPeer;
    }
    // The connections handed up in iTurns turns, none of which is served.
    Ready HandedUp(int iTurns)
    {
        Ready asAll;
        for (int i = 0; i < iTurns; i++)
            for (QUB_CONNECTION sConnection : Turn()) {
                asAll.push_back(sConnection);
                QUBProtoFreeMessage(QUBTransNextClientMessage(sConnection));
            }
        return asAll;
    }
    // The peer leaves the table and hangs up: what its queue held goes back.
    void Leave(Peer &sPeer)
    {
        QUBTransCloseClientConnection(sPeer.iServer);
        sPeer.iServer = -1;
        sPeer.HangUp();
    }
    // Placeholders of the share free once every peer but the probe has
    // gone: what two new peers that read nothing can hold beyond their own.
    KOR_UINT32 FreeShareOnceAllHaveGone()
    {
        for (auto &psPeer : m_apsPeers)
            if (psPeer->iServer >= 0)
                Leave(*psPeer);
        Turn();
        KOR_UINT32 uiFree = 0;
        for (int i = 0; i < 2; i++) {
            Peer &sPeer = Add();
            EXPECT_NO_FATAL_FAILURE(FillInFlight(sPeer, m_sFile));
            std::string sWhy;
            KOR_UINT32 uiHeld = 0;
            while (uiHeld < kMaxHeld && Answer(sPeer, 1000 + uiHeld, m_sFile, &sWhy) == QUB_TRANS_SENT)
                uiHeld++;
            EXPECT_GE(uiHeld, 1u) << "its own placeholder held nothing";
            uiFree += uiHeld > 0 ? uiHeld - 1 : 0;
            if (uiHeld < kMaxHeld) {
                EXPECT_EQ(sWhy, kWhyNoSpare);
                break;
            }
        }
        return uiFree;
    }

private:
    Peer &Add()
    {
        m_apsPeers.emplace_back(new Peer(static_cast<QUB_CLIENT>(100 + m_apsPeers.size())));
        return *m_apsPeers.back();
    }

    std::vector<std::unique_ptr<Peer>> m_apsPeers;
};

}  // namespace qubanswers

#endif
