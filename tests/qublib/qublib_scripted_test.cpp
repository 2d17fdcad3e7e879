// The client against a scripted server: replies that the real server gives
// only in races (a value shrinking or growing between chunks) or never (an
// overlong chunk, a stray descriptor).
#include "qublib_fixture.h"

#include <sys/eventfd.h>

#include <thread>

#include "../common/descriptor_limit.h"
#include "../common/fd_socket.h"
#include "../common/private_dir.h"

namespace qubtest {
namespace {

// One expected request (its first bytes) and the reply to it.
struct Step {
    // Only this many bytes are compared, so an opcode alone accepts any request of that kind.
    Bytes abRequestStart;
    Bytes abReply;
    bool bPassFD = false;
};

// A stream socket may deliver a request in pieces, so it reads until the count is reached. The
// timeout starts again for each piece; a timeout, an error or a closed connection gives false.
bool ReadExactly(int iFD, uint8_t *pby, size_t uiLength)
{
    while (uiLength > 0) {
        struct pollfd sPoll = {iFD, POLLIN, 0};
        if (poll(&sPoll, 1, kTimeoutMs) != 1)
            return false;
        ssize_t iGot = read(iFD, pby, uiLength);
        if (iGot <= 0)
            return false;
        pby += iGot;
        uiLength -= static_cast<size_t>(iGot);
    }
    return true;
}

// Reads one request of the kinds the script uses.
Bytes ReadRequest(int iFD)
{
    Bytes ab(1);
    if (!ReadExactly(iFD, ab.data(), 1))
        return {};
    // The stream has no message boundaries, so exactly one request must be taken or the next one
    // would start in the wrong place. uiRest counts what follows the bytes already read: a
    // property read has 14 bytes, the opcode and 13 more.
    size_t uiRest = 0;
    switch (ab[0]) {
    case qubsrv::kAnnounce: uiRest = 19; break;
    // The second byte gives the length of the name. It is kept in the result, because the script
    // compares it too.
    case qubsrv::kInternAtom: {
        uint8_t ui8Length;
        if (!ReadExactly(iFD, &ui8Length, 1))
            return {};
        ab.push_back(ui8Length);
        uiRest = ui8Length;
        break;
    }
    case qubsrv::kPropertyLength: uiRest = 7; break;
    case qubsrv::kReadProperty: uiRest = 13; break;
    case qubsrv::kCloseDisplay: uiRest = 2; break;
    // Other kinds come back as the bare opcode with their body unread; in these scripts they match
    // no step, and Serve stops there.
    default: return ab;
    }
    size_t uiOld = ab.size();
    ab.resize(uiOld + uiRest);
    if (!ReadExactly(iFD, ab.data() + uiOld, uiRest))
        return {};
    return ab;
}

void SendReply(int iFD, const Bytes &ab, int iPassFD)
{
    ssize_t iSent = mftest::SendWithFD(iFD, ab.data(), ab.size(), iPassFD);
    (void)iSent;
}

Bytes LengthReply(uint32_t ui32Length)
{
    Bytes ab{qubsrv::kPropertyLength};
    qubsrv::Put32(ab, ui32Length);
    return ab;
}

// A header of 3 bytes, opcode and 16-bit length, then the data. The pattern starts at 1 in every
// chunk, whatever its position in the value.
Bytes ChunkReply(size_t uiLength)
{
    Bytes ab{qubsrv::kReadProperty};
    qubsrv::Put16(ab, static_cast<unsigned>(uiLength));
    for (size_t i = 0; i < uiLength; i++)
        ab.push_back(static_cast<uint8_t>(i * 5 + 1));
    return ab;
}

Bytes ReadStart(uint32_t uiPosition, unsigned uiLength)
{
    // The 9 is the atom that the test asks for. With the position at byte 8 and the length at 12,
    // this covers all 14 bytes of the request, so any wrong position or chunk size is a mismatch.
    Bytes ab = {qubsrv::kReadProperty, 0, 0, 0, 9, 0, 0, 0};
    qubsrv::Put32(ab, uiPosition);
    qubsrv::Put16(ab, uiLength);
    return ab;
}

// A server on a private socket that answers the announce, the "fps" atom,
// then the script, then CLOSE_DISPLAY.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> asScript) : m_asScript(std::move(asScript))
    {
        // It passes descriptors while other tests of this user may hold many
        // in flight.
        mftest::RaiseDescriptorLimit();
        m_sDir = mftest::MakePrivateDir("qublibs");
        if (m_sDir.empty())
            return;
        m_iListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sAddress;
        memset(&sAddress, 0, sizeof(sAddress));
        sAddress.sun_family = AF_UNIX;
        snprintf(sAddress.sun_path, sizeof(sAddress.sun_path), "%s/sock", m_sDir.c_str());
        if (bind(m_iListen, reinterpret_cast<struct sockaddr *>(&sAddress), sizeof(sAddress)) != 0 ||
            listen(m_iListen, 1) != 0)
            return;
        // Set once the socket is listening, so a client that opens the display after the
        // constructor can connect even before the thread reaches accept.
        setenv("QUB_TRANS_SOCKET", sAddress.sun_path, 1);
        setenv("HOME", m_sDir.c_str(), 1);
        m_sThread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer()
    {
        // The thread still uses the listening socket and the script, so it has to end before they
        // go.
        if (m_sThread.joinable())
            m_sThread.join();
        if (m_iListen >= 0)
            close(m_iListen);
        unlink((m_sDir + "/sock").c_str());
        rmdir(m_sDir.c_str());
    }
    // Requests that did not match the script; empty when all did.
    std::string Finish()
    {
        // After the join the thread can no longer write m_sMismatches, so it is read without a
        // lock.
        if (m_sThread.joinable())
            m_sThread.join();
        return m_sMismatches;
    }

private:
    void Serve()
    {
        struct pollfd sPoll = {m_iListen, POLLIN, 0};
        // accept alone would wait forever if no client came, and the join with it.
        if (poll(&sPoll, 1, kTimeoutMs) != 1) {
            m_sMismatches += "no connection;";
            return;
        }
        int iFD = accept(m_iListen, nullptr, nullptr);
        // Opening the display sends these two requests before any property call, so they come
        // ahead of each script. The atom reply gives "fps" the number 1, low byte first.
        std::vector<Step> asAll = {{{qubsrv::kAnnounce, 7, 1}, {qubsrv::kAnnounce, 7, 1, 1, 0}},
                                   {{qubsrv::kInternAtom, 3, 'f', 'p', 's'},
                                    {qubsrv::kInternAtom, 1, 0, 0, 0}}};
        asAll.insert(asAll.end(), m_asScript.begin(), m_asScript.end());
        asAll.push_back({{qubsrv::kCloseDisplay}, {qubsrv::kCloseDisplay}});
        for (const Step &s : asAll) {
            Bytes ab = ReadRequest(iFD);
            if (ab.size() < s.abRequestStart.size() ||
                !std::equal(s.abRequestStart.begin(), s.abRequestStart.end(), ab.begin())) {
                // Leaving the loop closes the connection, so the client is not left waiting for a
                // reply. A request that could not be read is empty and ends up here as well.
                m_sMismatches += "unexpected request;";
                break;
            }
            // A new descriptor for each such step. The copy on this side is closed after sending,
            // which leaves the one that the client received for it to close.
            int iPass = s.bPassFD ? eventfd(0, EFD_CLOEXEC) : -1;
            SendReply(iFD, s.abReply, iPass);
            if (iPass >= 0)
                close(iPass);
        }
        close(iFD);
    }
    std::vector<Step> m_asScript;
    std::string m_sDir;
    int m_iListen = -1;
    std::thread m_sThread;
    std::string m_sMismatches;
};

TEST(QublibScripted, ValueChangingBetweenChunks)
{
    // The expected requests follow from the announced length: each asks for 1009 bytes or what is
    // left, so 2000 gives 1009 and 991, and 1500 gives 1009 and 491. BAD_RANGE keeps what was read
    // so far and succeeds, while BAD_PROPERTY makes the whole read fail.
    const struct {
        const char *pszWhat;
        std::vector<Step> asScript;
        bool bResult;
        size_t uiLength;
    } asCases[] = {
        {"shrank: BAD_RANGE ends it",
         {{{qubsrv::kPropertyLength}, LengthReply(3000)},
          {ReadStart(0, 1009), ChunkReply(1009)},
          {ReadStart(1009, 1009), {qubsrv::kError, qubsrv::kBadRange}}},
         true, 1009},
        {"shrank: a short chunk ends it",
         {{{qubsrv::kPropertyLength}, LengthReply(3000)}, {ReadStart(0, 1009), ChunkReply(500)}},
         true, 500},
        {"shrank: an empty chunk ends it",
         {{{qubsrv::kPropertyLength}, LengthReply(2000)},
          {ReadStart(0, 1009), ChunkReply(1009)},
          {ReadStart(1009, 991), ChunkReply(0)}},
         true, 1009},
        {"grew: no more than announced",
         {{{qubsrv::kPropertyLength}, LengthReply(1500)},
          {ReadStart(0, 1009), ChunkReply(1009)},
          {ReadStart(1009, 491), ChunkReply(491)}},
         true, 1500},
        {"an overlong chunk is cut",
         {{{qubsrv::kPropertyLength}, LengthReply(10)}, {ReadStart(0, 10), ChunkReply(50)}},
         true, 10},
        {"went away between chunks",
         {{{qubsrv::kPropertyLength}, LengthReply(2000)},
          {ReadStart(0, 1009), ChunkReply(1009)},
          {ReadStart(1009, 991), {qubsrv::kError, qubsrv::kBadProperty}}},
         false, 0},
        {"a stray descriptor is closed",
         {{{qubsrv::kPropertyLength}, LengthReply(4)}, {ReadStart(0, 4), ChunkReply(4), true}},
         true, 4},
    };
    HandledErrors().clear();
    // This test does not use LibTest, so it sets and resets the handler itself.
    QUBSetErrorHandler(RecordError);
    for (const auto &sCase : asCases) {
        // Taken before the server exists and compared after the inner block has destroyed it, so
        // that a descriptor still open at the end can be seen as a difference.
        size_t uiFDs = OwnFDCount();
        {
            ScriptedServer sServer(sCase.asScript);
            ASSERT_EQ(QUBOpenDisplay(0, 0), 0u) << sCase.pszWhat;
            unsigned long ulLength = 0;
            void *pvData = nullptr;
            QUB_BOOL bResult = QUBGetProperty(0, 9, &ulLength, &pvData);
            EXPECT_EQ(bResult != 0, sCase.bResult) << sCase.pszWhat;
            if (bResult) {
                EXPECT_EQ(ulLength, sCase.uiLength) << sCase.pszWhat;
                // The data in abWant begins after the 3 header bytes. Byte 1009 of a value is the
                // first of its second chunk and is compared with abWant[3] again.
                Bytes abWant = ChunkReply(1009);
                Bytes abGot(static_cast<uint8_t *>(pvData), static_cast<uint8_t *>(pvData) + ulLength);
                // Every chunk of the script starts the same pattern afresh.
                for (size_t i = 0; i < ulLength; i++)
                    ASSERT_EQ(abGot[i], abWant[3 + (i % 1009)]) << sCase.pszWhat << " byte " << i;
                free(pvData);
            }
            // The script ends with this request, so it must be sent before Finish joins the
            // thread, which would otherwise wait for its timeout.
            QUBCloseDisplay(0);
            EXPECT_EQ(sServer.Finish(), "") << sCase.pszWhat;
        }
        EXPECT_EQ(OwnFDCount(), uiFDs) << sCase.pszWhat;
    }
    // Two of the cases answer with an error, and neither may reach the handler.
    EXPECT_TRUE(HandledErrors().empty());
    QUBSetErrorHandler(nullptr);
}

}  // namespace
}  // namespace qubtest
