// The server's parts in process: association lists, atoms, the z-order
// chain and event fan-out.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "assoc.h"
#include "atom.h"
#include "client.h"
#include "server.h"
#include "window.h"
#include "zelsrv.h"

namespace {

// Calls the server's modules directly, without a client program or a running server loop. One
// global environment initialises the server before the first test, and all the tests then share
// that process-wide state. Helpers build list values, windows or socket-backed clients, the tests
// change them through the server's own functions, and the outcome is read back from the list, the
// chain or the peer sockets. The fixtures remove their windows, clients and connections in
// TearDown, so a test that adds global state outside them must undo it itself.
class ServerState : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before the initialisation, so that it already holds while that runs.
        bQuiet = KOR_TRUE;
        QUBServerInitialiseState();
    }
};

// The call has to run before the tests start, which initialising a namespace-scope variable
// ensures. googletest owns the environment and deletes it.
const ::testing::Environment *const psState =
    ::testing::AddGlobalTestEnvironment(new ServerState);

// Copies the text without its terminator, so the length must be passed along separately. Empty
// text still gets a block of one byte, which avoids a request for zero bytes. The tests hand the
// block to AssocInsert and do not free it themselves.
void *Value(const char *pszText)
{
    size_t uiLength = strlen(pszText);
    void *pv = ZELSRVAllocUserModeMem(uiLength ? uiLength : 1);
    memcpy(pv, pszText, uiLength);
    return pv;
}

// Follows psNext from the head, so the result shows the order of the list as well as its content.
// A null list gives an empty vector.
std::vector<KOR_UINT32> Keys(QUB_ASSOC sList)
{
    std::vector<KOR_UINT32> aui;
    for (QUB_ASSOC_LIST *ps = sList; ps; ps = ps->psNext)
        aui.push_back(ps->ui32Key);
    return aui;
}

TEST(QubServerAssoc, OrderOfFirstBinding)
{
    QUB_ASSOC sList = AssocCreate(0);
    AssocInsert(&sList, 5, Value("a"), 1);
    AssocInsert(&sList, 3, Value("bb"), 2);
    AssocInsert(&sList, 9, Value(""), 0);
    // Key 5 is bound already: its value changes but its place does not, so the keys read 5, 3, 9
    // and not 3, 9, 5.
    AssocInsert(&sList, 5, Value("ccc"), 3);
    EXPECT_EQ(Keys(sList), (std::vector<KOR_UINT32>{5, 3, 9}));
    void *pv;
    KOR_UINT32 ui32Length;
    ASSERT_TRUE(AssocLookup(sList, 5, &pv, &ui32Length));
    // The stored bytes have no terminator, so the string is built from the length that the lookup
    // returned.
    EXPECT_EQ(std::string(static_cast<char *>(pv), ui32Length), "ccc");
    KOR_UINT32 ui32Key = 0;
    // The search by value compares lengths too: only key 9 holds a value of length 0.
    EXPECT_TRUE(AssocReverseLookup(sList, &ui32Key, "", 0));
    EXPECT_EQ(ui32Key, 9u);
    EXPECT_TRUE(AssocReverseLookup(sList, &ui32Key, "bb", 2));
    EXPECT_EQ(ui32Key, 3u);
    EXPECT_FALSE(AssocDelete(&sList, 77));
    EXPECT_TRUE(AssocDelete(&sList, 3));
    EXPECT_EQ(Keys(sList), (std::vector<KOR_UINT32>{5, 9}));
    // This removes the head, so AssocDelete has to move sList itself on to the node of key 9. That
    // is why it takes the address of the list.
    EXPECT_TRUE(AssocDelete(&sList, 5));
    EXPECT_EQ(Keys(sList), (std::vector<KOR_UINT32>{9}));
    AssocFree(&sList);
    EXPECT_EQ(sList, nullptr);
}

// EXPECT_DEATH runs each statement in a child process and matches the text against its stderr, so
// the parent's list stays as it was built. The DeathTest suffix makes googletest run this suite
// ahead of the ordinary ones, before any of them starts a thread.
TEST(QubServerAssocDeathTest, CircularListIsFatal)
{
    QUB_ASSOC_LIST sNode = {1, 0, nullptr, nullptr};
    // The node is its own successor. The calls below use key 2, which it does not hold, so no
    // match ends the walk early and only the check for a cycle can.
    sNode.psNext = &sNode;
    QUB_ASSOC sList = &sNode;
    EXPECT_DEATH(AssocInsert(&sList, 2, nullptr, 0), "circular alist");
    EXPECT_DEATH(AssocLookup(sList, 2, nullptr, nullptr), "circular alist");
    EXPECT_DEATH(AssocDelete(&sList, 2), "circular alist");
    QUB_ASSOC sEmpty = nullptr;
    EXPECT_DEATH(AssocModify(&sEmpty, 2, nullptr, 0), "empty alist");
}

TEST(QubServerAtoms, InternedOnceFromOne)
{
    // Starts the numbering again, so that "size" gets 1 whatever atoms were interned before this
    // test.
    QUBAtomInitialise();
    EXPECT_EQ(QUBAtomIntern("size"), 1u);
    EXPECT_EQ(QUBAtomIntern("a"), 2u);
    // "a" is a prefix of "ab", yet they get atoms 2 and 3: names are compared whole.
    EXPECT_EQ(QUBAtomIntern("ab"), 3u);
    EXPECT_EQ(QUBAtomIntern("size"), 1u);
    EXPECT_TRUE(QUBAtomExists(3));
    EXPECT_FALSE(QUBAtomExists(4));
    EXPECT_FALSE(QUBAtomExists(0));
    char *pszName = nullptr;
    ASSERT_TRUE(QUBAtomName(3, &pszName));
    EXPECT_STREQ(pszName, "ab");
    // The name is the caller's to free. The failed lookup below leaves nothing to free.
    ZELSRVFreeUserModeMem(pszName);
    EXPECT_FALSE(QUBAtomName(9, &pszName));
}

class QubServerZOrder : public ::testing::Test {
protected:
    void TearDown() override { QUBWindowShutdown(); }
    // The window belongs to client 1, which need not be registered. A failure is reported and
    // yields id 0; ASSERT_EQ cannot be used in a function that returns a value.
    QUB_WINDOW Make()
    {
        QUB_WINDOW sWindow = 0;
        EXPECT_EQ(QUBWindowCreate(1, 1, {0, 0}, {4, 4}, QUB_PIXEL_FORMAT_ARGB_8888, 0,
                                  QUB_ROTATE_0, 1, &sWindow),
                  0);
        return sWindow;
    }
    // Stores the raw bytes as the window's "zorder" property, then has the chain put in order
    // again. The inner block ends the lock before QUBWindowRestack, which is called without it.
    void SetZ(QUB_WINDOW sWindow, std::vector<KOR_UINT8> abyValue)
    {
        {
            std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
            QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
            void *pv = ZELSRVAllocUserModeMem(abyValue.size());
            memcpy(pv, abyValue.data(), abyValue.size());
            AssocInsert(&psData->sProperties, QUBAtomIntern("zorder"), pv,
                        static_cast<KOR_UINT32>(abyValue.size()));
        }
        QUBWindowRestack(sWindow);
    }
    // Window ids from the bottom to the top. The lock is held for the whole walk, since the links
    // may only be followed under it.
    std::vector<QUB_WINDOW> Chain()
    {
        std::vector<QUB_WINDOW> as;
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        for (QUB_WINDOW_LIST *ps = QUBWindowBottomLocked(); ps; ps = ps->psNextByZ)
            as.push_back(ps->psWindowData->sWindow);
        return as;
    }
};

TEST_F(QubServerZOrder, NewWindowsAtTheBottomAndTies)
{
    // The declarators are evaluated from left to right, so a is made first and e last. Each new
    // window goes below the others, which leaves e at the bottom.
    QUB_WINDOW a = Make(), b = Make(), c = Make(), d = Make(), e = Make();
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, d, c, b, a}));
    SetZ(b, {5, 0});
    SetZ(c, {5, 0});
    SetZ(a, {9, 0});
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, d, b, c, a}));  // 0, 0, 5, 5, 9
    SetZ(d, {5, 0});  // after the last 5, before 9
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, b, c, d, a}));
    SetZ(e, {0, 0});  // the lowest stays the bottom
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, b, c, d, a}));
    SetZ(b, {12, 0});
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, c, d, a, b}));
    // A length other than 2 counts as 0, and a tie with the bottom goes below.
    SetZ(d, {1, 2, 3});
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{d, e, c, a, b}));
    // Destroying the bottom lifts the next one; ids are reused smallest first.
    EXPECT_TRUE(QUBWindowDestroy(d));
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{e, c, a, b}));
    EXPECT_TRUE(QUBWindowDestroy(b));
    // The ids of d and b are both free now. b's is the smaller, so it is the one handed out, and
    // the new window goes below e.
    EXPECT_EQ(Make(), b);
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{b, e, c, a}));
    EXPECT_FALSE(QUBWindowDestroy(99));
}

// Connections whose server ends the transport holds, one per client.
class QubServerFanOut : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The three vectors run in parallel, one entry per client. A test may have unregistered a
        // client already, hence the lookup, but its connection is still open and is closed here.
        for (size_t i = 0; i < m_aiPeer.size(); i++) {
            if (QUBClientLookup(m_asClient[i], nullptr))
                QUBClientUnregister(m_asClient[i]);
            QUBClientCloseConnection(m_aiServer[i]);
            close(m_aiPeer[i]);
        }
        QUBWindowShutdown();
    }
    // Returns the client's index into the three vectors. The server's end goes to the transport
    // before the client is registered, and is later closed through the transport, not with
    // close().
    size_t Add(KOR_UINT8 ui8Flags)
    {
        int ai[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        QUB_CLIENT sClient = QUBGenerateClientID();
        QUBClientAcceptConnection(ai[0], sClient);
        QUBClientRegister(sClient, ui8Flags);
        m_aiServer.push_back(ai[0]);
        m_aiPeer.push_back(ai[1]);
        m_asClient.push_back(sClient);
        return m_aiPeer.size() - 1;
    }
    // Whole events waiting for peer i.
    size_t Received(size_t i)
    {
        size_t uiBytes = 0;
        unsigned char ab[4096];
        struct pollfd sPoll = {m_aiPeer[i], POLLIN, 0};
        // The zero timeout takes only what has arrived and ends the loop once the socket is empty.
        // Reading also drains it, so the next call counts new events only.
        while (poll(&sPoll, 1, 0) == 1) {
            ssize_t iGot = read(m_aiPeer[i], ab, sizeof(ab));
            if (iGot <= 0)
                break;
            for (ssize_t k = 0; k < iGot; k++) {
                // A message is 10 bytes, and a read may end inside one: after a full 4096 bytes, 6
                // bytes into a message, the next one starts at k = 4. Adding uiBytes keeps the
                // position across reads.
                if ((uiBytes + static_cast<size_t>(k)) % 10 == 0) {
                    EXPECT_EQ(ab[k], 14);  // every message starts on an EVENT byte
                }
            }
            uiBytes += static_cast<size_t>(iGot);
        }
        EXPECT_EQ(uiBytes % 10, 0u);
        return uiBytes / 10;
    }
    std::vector<int> m_aiServer, m_aiPeer;
    std::vector<QUB_CLIENT> m_asClient;
};

TEST_F(QubServerFanOut, MasksSelectEachClientOnce)
{
    size_t uiOwner = Add(QUB_CLIENT_FLAG_WM_EVENTS);
    size_t uiPlain = Add(0);
    size_t uiWM = Add(QUB_CLIENT_FLAG_WM_EVENTS);
    size_t uiPrivWM = Add(QUB_CLIENT_FLAG_PRIVILEGED | QUB_CLIENT_FLAG_WM_EVENTS);
    QUB_WINDOW sWindow = 0;
    ASSERT_EQ(QUBWindowCreate(m_asClient[uiOwner], 1, {0, 0}, {4, 4}, QUB_PIXEL_FORMAT_RGB_565, 0,
                              QUB_ROTATE_0, 1, &sWindow),
              0);
    QUB_EVENT sEvent = {};
    sEvent.sWindow = sWindow;
    sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
    struct Case {
        int iMask;
        size_t auiExpected[4];
    };
    // Columns follow the order of the Add calls. With mask 3 the owner matches both as owner and
    // as window manager but gets one event; with mask 6 it gets none, being an unprivileged window
    // manager.
    const Case asCases[] = {
        {1, {1, 0, 0, 0}}, {2, {1, 0, 1, 1}}, {3, {1, 0, 1, 1}}, {7, {1, 0, 0, 1}}, {6, {0, 0, 0, 1}}};
    for (const Case &c : asCases) {
        QUBClientSendEvent(sEvent, c.iMask);
        for (size_t i : {uiOwner, uiPlain, uiWM, uiPrivWM})
            EXPECT_EQ(Received(i), c.auiExpected[i]) << "mask " << c.iMask << " client " << i;
    }
    // Rights of a client that never announced: none, and no stop.
    EXPECT_FALSE(QUBClientHasPrivilegedAccess(60000));
    EXPECT_FALSE(QUBClientReceivesWMEvents(60000));
}

// Who an event goes to, by the rule over the registry in registration order:
// the owner by mask bit 0 whatever its flags, else (bit 2: privileged ones
// only) the window managers by bit 1; each client once.
std::vector<QUB_CLIENT> ReceiversByRule(const std::vector<QUB_CLIENT_INFO> &asRegistry,
                                        QUB_CLIENT sOwner, int iMask)
{
    std::vector<QUB_CLIENT> as;
    for (const QUB_CLIENT_INFO &s : asRegistry) {
        // The continue keeps an owner that is also a window manager from being added twice, as
        // with mask 3.
        if ((iMask & QUB_DELIVER_OWNER) && s.sClient == sOwner) {
            as.push_back(s.sClient);
            continue;
        }
        if ((iMask & QUB_DELIVER_PRIVILEGED_WM_ONLY) && !(s.ui8Flags & QUB_CLIENT_FLAG_PRIVILEGED))
            continue;
        if ((iMask & QUB_DELIVER_WM) && (s.ui8Flags & QUB_CLIENT_FLAG_WM_EVENTS))
            as.push_back(s.sClient);
    }
    return as;
}

// Clients come, go and come back with other flags; after each step, for
// every owner (registered or not) and every mask, the receivers and their
// order follow the rule, and each receiver gets the event once.
TEST_F(QubServerFanOut, ReceiversInRegistrationOrderThroughComingsAndGoings)
{
    const KOR_UINT8 P = QUB_CLIENT_FLAG_PRIVILEGED, W = QUB_CLIENT_FLAG_WM_EVENTS;
    const KOR_UINT8 aui8Flags[] = {W, 0, P | W, W, P, P | W, P | QUB_CLIENT_FLAG_RESERVED, P | W};
    std::vector<QUB_CLIENT_INFO> asRegistry;
    std::vector<QUB_WINDOW> asWindows;
    for (KOR_UINT8 ui8Flags : aui8Flags) {
        size_t i = Add(ui8Flags);
        asRegistry.push_back({m_asClient[i], ui8Flags});
        QUB_WINDOW sWindow = 0;
        ASSERT_EQ(QUBWindowCreate(m_asClient[i], 1, {0, 0}, {4, 4}, QUB_PIXEL_FORMAT_RGB_565, 0,
                                  QUB_ROTATE_0, 1, &sWindow),
                  0);
        asWindows.push_back(sWindow);
    }
    struct Step {
        size_t uiClient;
        int iFlags;  // -1: unregister; else register again with these flags
    };
    const Step asSteps[] = {
        {0, -1},     // nothing yet: as registered
        {2, -1},     // a privileged window manager from the middle
        {0, -1},     // the first
        {2, W},      // back at the end, no longer privileged
        {0, P | W},  // back, privileged
        {7, -1},     // the last registered before them
        {3, -1}, {3, 0}, {1, -1}, {1, W}, {5, -1}, {7, P | W}, {5, P}};
    bool bFirst = true;
    for (const Step &sStep : asSteps) {
        const QUB_CLIENT sClient = m_asClient[sStep.uiClient];
        // The first step only runs the checks on the initial registry; its -1 is not carried out.
        if (bFirst) {
            bFirst = false;
        } else if (sStep.iFlags < 0) {
            QUBClientUnregister(sClient);
            for (auto it = asRegistry.begin(); it != asRegistry.end(); ++it)
                if (it->sClient == sClient) {
                    asRegistry.erase(it);
                    break;
                }
        } else {
            QUBClientRegister(sClient, static_cast<KOR_UINT8>(sStep.iFlags));
            // A returning client goes to the end, as in the server. Steps must unregister a client
            // before registering it again, or this model would list it twice.
            asRegistry.push_back({sClient, static_cast<KOR_UINT8>(sStep.iFlags)});
        }
        for (size_t uiOwner = 0; uiOwner < m_asClient.size(); uiOwner++) {
            for (int iMask = 0; iMask < 8; iMask++) {
                SCOPED_TRACE(::testing::Message()
                             << "after client " << sStep.uiClient << " " << sStep.iFlags
                             << ", owner " << uiOwner << ", mask " << iMask);
                const QUB_CLIENT sOwner = m_asClient[uiOwner];
                std::vector<QUB_CLIENT> asExpected = ReceiversByRule(asRegistry, sOwner, iMask);
                // Room for 16, twice the number of clients. The assertion on uiGot comes before
                // asGot + uiGot is formed, so the range stays inside the array.
                QUB_CLIENT asGot[16] = {};
                unsigned int uiGot = QUBClientEventReceivers(sOwner, iMask, asGot, 16);
                ASSERT_LE(uiGot, 16u);
                EXPECT_EQ(std::vector<QUB_CLIENT>(asGot, asGot + uiGot), asExpected);
                // The owner sends it itself: its own events go like replies.
                QUB_EVENT sEvent = {};
                sEvent.sClient = sOwner;
                sEvent.sWindow = asWindows[uiOwner];
                sEvent.eType = QUB_EVENT_PROPERTY_NOTIFY;
                QUBClientSendEvent(sEvent, iMask);
                // Clients that are not expected are checked too, for zero events, and every socket
                // is left empty for the next mask.
                for (size_t i = 0; i < m_asClient.size(); i++) {
                    size_t uiTimes = 0;
                    for (QUB_CLIENT s : asExpected)
                        uiTimes += s == m_asClient[i];
                    EXPECT_EQ(Received(i), uiTimes) << "client " << i;
                }
            }
        }
    }
}

TEST_F(QubServerFanOut, ClientIdsWrapWithin16BitsSkippingIdsInUse)
{
    size_t uiHeld = Add(0);
    QUB_CLIENT sHeld = m_asClient[uiHeld];
    QUB_CLIENT sPrevious = sHeld;
    bool bWrapped = false;
    // There are 65535 ids from 1 to 0xffff, so 70000 draws must wrap wherever they start. The
    // drawn ids are not registered and stay free; only sHeld has to be skipped.
    for (unsigned i = 0; i < 70000; i++) {
        QUB_CLIENT sClient = QUBGenerateClientID();
        ASSERT_GE(sClient, 1u);
        ASSERT_LE(sClient, 0xffffu);
        ASSERT_NE(sClient, sHeld);
        if (sClient < sPrevious)
            bWrapped = true;
        sPrevious = sClient;
    }
    EXPECT_TRUE(bWrapped);
}

// Another thread sends events while this one changes the registry and the
// connection table; every event arrives whole.
class QubServerFanOutThreads : public QubServerFanOut {};

TEST_F(QubServerFanOutThreads, EventsFromAnotherThread)
{
    size_t uiWM = Add(QUB_CLIENT_FLAG_WM_EVENTS);
    std::atomic<bool> bStop{false};
    std::atomic<size_t> uiSent{0};
    std::thread sSender([&]() {
        QUB_EVENT sEvent = {};
        sEvent.eType = QUB_EVENT_CLIENT_MESSAGE;
        while (!bStop.load()) {
            QUBClientSendEvent(sEvent, QUB_DELIVER_WM);
            // Counted after the send, so the total is exact only once the thread has been joined.
            uiSent++;
            if (uiSent.load() % 64 == 0)
                std::this_thread::yield();
        }
    });
    // Let the sender get going first: a loaded machine may start it late.
    for (int i = 0; i < 10000 && uiSent.load() < 64; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t uiGot = 0;
    // Each round adds a window manager that the sender may pick as a receiver at any moment, then
    // removes it. Its own events are dropped with its socket; only those of uiWM are counted, and
    // reading them each round keeps that socket from filling up.
    for (int i = 0; i < 200; i++) {
        int ai[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        QUB_CLIENT sClient = QUBGenerateClientID();
        QUBClientAcceptConnection(ai[0], sClient);
        QUBClientRegister(sClient, QUB_CLIENT_FLAG_WM_EVENTS);
        QUBClientUnregister(sClient);
        QUBClientCloseConnection(ai[0]);
        close(ai[1]);
        uiGot += Received(uiWM);
    }
    bStop = true;
    sSender.join();
    // After the join nothing more is sent, so this collects what is left.
    uiGot += Received(uiWM);
    EXPECT_GT(uiGot, 0u);
    EXPECT_LE(uiGot, uiSent.load());
}

}  // namespace
