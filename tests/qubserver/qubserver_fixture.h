// A server per test and announced peers.
#ifndef QUBSERVER_FIXTURE_H
#define QUBSERVER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "qubserver_peer.h"

namespace qubsrv {

// What one connection holds in the server: its socket, and the descriptor
// kept open for the first answer its queue may have to hold.
const size_t kFDsPerConnection = 2;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_psServer.reset(new Server(Args(), RaiseFDLimit(), FailPlan()));
        ASSERT_TRUE(m_psServer->Up());
    }
    void TearDown() override
    {
        // The sanitizer build reports into the server's log.
        std::string sLog = m_psServer->Log();
        EXPECT_EQ(sLog.find("runtime error"), std::string::npos) << sLog;
        EXPECT_EQ(sLog.find("Sanitizer"), std::string::npos) << sLog;
        EXPECT_TRUE(m_psServer->Alive());
        m_psServer.reset();
    }
    virtual std::vector<std::string> Args() const { return {"-nocomp"}; }
    virtual bool RaiseFDLimit() const { return false; }
    // ZELSRV_FAIL for the server: which GPU services calls fail.
    virtual const char *FailPlan() const { return nullptr; }
    Server &Srv() { return *m_psServer; }

    // A peer that announced with these flags (the cookie when bit 0 is set);
    // *puiClient gets its id.
    std::unique_ptr<Peer> Client(uint8_t ui8Flags = 0, unsigned *puiClient = nullptr)
    {
        std::unique_ptr<Peer> psPeer(new Peer(Srv()));
        Message s = psPeer->Call(AnnounceFor(Srv(), ui8Flags));
        EXPECT_EQ(s.ab.size(), 5u);
        if (s.ab.size() == 5) {
            EXPECT_EQ(s.ab[0], kAnnounce);
            EXPECT_EQ(s.ab[1], 7);
            EXPECT_EQ(s.ab[2], 1);
            if (puiClient)
                *puiClient = Get16(s.ab, 3);
        }
        return psPeer;
    }
    uint32_t Atom(Peer &sPeer, const std::string &sName)
    {
        Message s = sPeer.Call(InternAtom(sName));
        EXPECT_EQ(s.Op(), kInternAtom);
        return ReplyAtom(s);
    }
    unsigned Window(Peer &sPeer, const Bytes &abRequest = CreateWindow(100, 50))
    {
        Message s = sPeer.Call(abRequest);
        EXPECT_EQ(s.Op(), kCreateWindow) << (s.ab.size() > 1 ? int(s.ab[1]) : -1);
        return s.ab.size() == 3 ? Get16(s.ab, 1) : 0;
    }
    Bytes Value(Peer &sPeer, unsigned uiWindow, uint8_t ui8Namespace, const std::string &sName)
    {
        Message s = sPeer.Call(ReadProperty(uiWindow, ui8Namespace, Atom(sPeer, sName)));
        EXPECT_EQ(s.Op(), kReadProperty);
        if (s.iFD >= 0)
            close(s.iFD);
        return s.ab.size() >= 3 ? Bytes(s.ab.begin() + 3, s.ab.end()) : Bytes();
    }
    std::unique_ptr<Server> m_psServer;
};

}  // namespace qubsrv

#endif
