// Pointer logic of the compositor in process: the window under a point,
// raising, dragging and key presses, with the events a window-manager
// client sees.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "atom.h"
#include "client.h"
#include "display_common.h"
#include "packprop.h"
#include "pm.h"
#include "server.h"
#include "window.h"
#include "zelsrv.h"

namespace {

// Calls the compositor's pointer functions directly and checks the window state they leave and the
// event bytes they send. The process-wide state and atoms are set up once before the tests; each
// test then gets its own client on a socket pair, which owns the windows and is the window manager
// as well. Properties are written straight into a window's list, so tests can plant malformed
// values. Creating and restacking windows may queue events, so tests that compare events drain the
// socket first.
class ServerState : public ::testing::Environment {
public:
    void SetUp() override
    {
        bQuiet = KOR_TRUE;
        QUBServerInitialiseState();
        PMInitialiseAtoms();
    }
};

// Registered during static initialisation, before main runs the tests. Googletest owns the object
// and deletes it.
const ::testing::Environment *const psState =
    ::testing::AddGlobalTestEnvironment(new ServerState);

using Bytes = std::vector<KOR_UINT8>;

Bytes Coord(int iX, int iY)
{
    Bytes ab(4);
    QUBPackCoord({iX, iY}, ab.data());
    return ab;
}
Bytes ZOrder(unsigned int ui)
{
    Bytes ab(2);
    QUBPackZOrder(ui, ab.data());
    return ab;
}

struct Event {
    unsigned uiType, uiWindow;
    KOR_UINT32 ui32Data;
    bool operator==(const Event &s) const
    {
        return uiType == s.uiType && uiWindow == s.uiWindow && ui32Data == s.ui32Data;
    }
};
// Lets googletest print the events readably when a comparison fails.
std::ostream &operator<<(std::ostream &s, const Event &e)
{
    return s << "{" << e.uiType << ", " << e.uiWindow << ", " << e.ui32Data << "}";
}

class QubPmPointer : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ai[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ai), 0);
        m_sClient = QUBGenerateClientID();
        QUBClientAcceptConnection(ai[0], m_sClient);
        QUBClientRegister(m_sClient, 0x03);  // privileged window manager
        m_iServer = ai[0];
        m_iPeer = ai[1];
    }
    void TearDown() override
    {
        QUBClientUnregister(m_sClient);
        QUBClientCloseConnection(m_iServer);
        close(m_iPeer);
        // The window list belongs to the process, so windows left here would turn up in the next
        // test's picks and stacking order.
        QUBWindowShutdown();
    }
    // A window of the test's client at (x, y), w x h, raised to z.
    QUB_WINDOW Make(int iX, int iY, unsigned uiW, unsigned uiH, unsigned uiZ,
                    QUB_ROTATION eRotation = QUB_ROTATE_0)
    {
        QUB_WINDOW sWindow = 0;
        EXPECT_EQ(QUBWindowCreate(m_sClient, 1, {iX, iY}, {uiW, uiH}, QUB_PIXEL_FORMAT_ARGB_8888,
                                  0, eRotation, 1, &sWindow),
                  0);
        // Set just stores the bytes; the restack after it makes the list take up the new order.
        Set(sWindow, "zorder", ZOrder(uiZ));
        QUBWindowRestack(sWindow);
        return sWindow;
    }
    void Set(QUB_WINDOW sWindow, const char *pszName, const Bytes &ab)
    {
        // The lock is held from the lookup to the insert, so the window data cannot change in
        // between. The window has to exist, as psData is used directly.
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
        // An empty value still gets a one-byte block, while the length stored with it is 0.
        void *pv = ZELSRVAllocUserModeMem(ab.empty() ? 1 : ab.size());
        if (!ab.empty())
            memcpy(pv, ab.data(), ab.size());
        AssocInsert(&psData->sProperties, QUBAtomIntern(pszName), pv,
                    static_cast<KOR_UINT32>(ab.size()));
    }
    Bytes Get(QUB_WINDOW sWindow, const char *pszName)
    {
        Bytes ab;
        // The bytes are copied out under the lock, so the result stays valid afterwards. An
        // unknown window or an unset property gives an empty vector.
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        QUB_WINDOW_DATA *psData = QUBWindowFindLocked(sWindow);
        void *pv;
        KOR_UINT32 ui32Length;
        if (psData && AssocLookup(psData->sProperties, QUBAtomIntern(pszName), &pv, &ui32Length))
            ab.assign(static_cast<KOR_UINT8 *>(pv), static_cast<KOR_UINT8 *>(pv) + ui32Length);
        return ab;
    }
    unsigned Z(QUB_WINDOW sWindow) { return QUBUnpackZOrder(Get(sWindow, "zorder").data()); }
    int At(int iX, int iY)
    {
        QUB_WINDOW sWindow;
        QUB_COORD sPosition;
        return GetWindowAtPoint(iX, iY, &sWindow, &sPosition) ? static_cast<int>(sWindow) : 0;
    }
    std::vector<Event> Events()
    {
        std::vector<Event> as;
        Bytes ab;
        KOR_UINT8 aby[4096];
        struct pollfd sPoll = {m_iPeer, POLLIN, 0};
        // The zero timeout takes what has already arrived and does not wait. Several events may
        // come in one read, so the bytes are joined first and cut up afterwards.
        while (poll(&sPoll, 1, 0) == 1) {
            ssize_t iGot = read(m_iPeer, aby, sizeof(aby));
            if (iGot <= 0)
                break;
            ab.insert(ab.end(), aby, aby + iGot);
        }
        EXPECT_EQ(ab.size() % 10, 0u);
        // Each event takes 10 bytes: 14, the type, two bytes not looked at here, the window id in
        // 4 and 5 and the data in 6 to 9, low byte first. Data bytes 30, 0, 0, 0 give 30. The cast
        // keeps a top byte of 128 or more from overflowing a signed int.
        for (size_t i = 0; i + 10 <= ab.size(); i += 10) {
            EXPECT_EQ(ab[i], 14);
            as.push_back({ab[i + 1], static_cast<unsigned>(ab[i + 4] | (ab[i + 5] << 8u)),
                          ab[i + 6] | (ab[i + 7] << 8u) | (ab[i + 8] << 16u) |
                              (static_cast<KOR_UINT32>(ab[i + 9]) << 24u)});
        }
        return as;
    }
    std::vector<QUB_WINDOW> Chain()
    {
        std::vector<QUB_WINDOW> as;
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        // Walks from the bottom window to the top one, so the last entry is the frontmost.
        for (QUB_WINDOW_LIST *ps = QUBWindowBottomLocked(); ps; ps = ps->psNextByZ)
            as.push_back(ps->psWindowData->sWindow);
        return as;
    }
    QUB_CLIENT m_sClient = 0;
    int m_iServer = -1, m_iPeer = -1;
};

TEST_F(QubPmPointer, WindowAtPointHonoursEdgesZOrderAndRotation)
{
    QUB_WINDOW sLow = Make(10, 20, 100, 50, 3);
    QUB_WINDOW sHigh = Make(60, 40, 100, 50, 5);
    QUB_WINDOW sTurned = Make(300, 300, 200, 100, 0, QUB_ROTATE_90);
    // Both edges count as inside: the first window spans x 10 to 110, so 110 hits and 111 misses.
    // At (80, 50) two windows overlap and z order 5 beats 3. The 200 x 100 window turned by 90
    // degrees covers 100 x 200, so its far corner is (400, 500).
    struct {
        int iX, iY;
        QUB_WINDOW sWant;
    } asCases[] = {
        {10, 20, sLow},     {110, 39, sLow},  {111, 20, 0},    {9, 20, 0},
        {80, 50, sHigh},    {160, 90, sHigh}, {399, 399, sTurned}, {400, 500, sTurned},
        {401, 300, 0},      {300, 501, 0},
    };
    for (auto &c : asCases)
        EXPECT_EQ(At(c.iX, c.iY), static_cast<int>(c.sWant)) << c.iX << "," << c.iY;
    // Equal z order: the later window in id order.
    Set(sHigh, "zorder", ZOrder(3));
    EXPECT_EQ(At(80, 50), static_cast<int>(sHigh));
}

TEST_F(QubPmPointer, HiddenAndUnusableWindowsAreNeverPicked)
{
    // A value of the wrong length or an unknown rotation makes a window unpickable, as does a
    // visibility of 0. A bad z order is the exception and leaves it pickable.
    struct {
        const char *pszName;
        Bytes ab;
        bool bPicked;
    } asCases[] = {
        {"visibility", {1}, true},
        {"visibility", {0}, false},
        {"visibility", {1, 1}, false},
        {"visibility", {}, false},
        {"position", {0, 0}, false},
        {"size", {1, 0, 0, 0, 0}, false},
        {"rotation", {7}, false},
        {"rotation", {}, false},
        {"zorder", {9, 9, 9}, true},  // counts as 0
    };
    for (auto &c : asCases) {
        QUB_WINDOW sWindow = Make(0, 0, 50, 50, 1);
        Set(sWindow, c.pszName, c.ab);
        EXPECT_EQ(At(5, 5), c.bPicked ? static_cast<int>(sWindow) : 0) << c.pszName;
        // Key presses go only to a window that can be picked.
        Events();
        keypressCallback(30);
        std::vector<Event> asWant;
        if (c.bPicked)
            asWant.push_back({5, sWindow, 30});
        EXPECT_EQ(Events(), asWant) << c.pszName;
        // The next case uses the same spot, so this window must be gone or it could be picked
        // instead.
        QUBWindowDestroy(sWindow);
    }
}

TEST_F(QubPmPointer, RaiseGivesHighestPlusOneAndAnnouncesIt)
{
    QUB_WINDOW sA = Make(0, 0, 10, 10, 3);
    QUB_WINDOW sB = Make(0, 0, 10, 10, 5);
    Events();
    // The window is on top already and still gets a new number, 5 + 1 = 6; the other then gets 7.
    EXPECT_TRUE(RaiseWindow(sB));
    EXPECT_EQ(Z(sB), 6u);
    EXPECT_TRUE(RaiseWindow(sA));
    EXPECT_EQ(Z(sA), 7u);
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{sB, sA}));
    QUB_ATOM sZ = QUBAtomIntern("zorder");
    // Owner and window manager are one client here: one event each.
    EXPECT_EQ(Events(), (std::vector<Event>{{3, sB, sZ}, {3, sA, sZ}}));
    EXPECT_FALSE(RaiseWindow(999));
    EXPECT_TRUE(Events().empty());
}

TEST_F(QubPmPointer, RaisingPastTheLimitRenumbers)
{
    QUB_WINDOW sA = Make(0, 0, 10, 10, 7);
    QUB_WINDOW sB = Make(0, 0, 10, 10, 65000);
    QUB_WINDOW sC = Make(0, 0, 10, 10, 65535);
    Events();
    // 65535 is the largest value 16 bits hold, so highest plus one does not fit. The windows are
    // numbered afresh from 0 in stacking order with the raised one last, and each change is
    // announced.
    EXPECT_TRUE(RaiseWindow(sA));
    EXPECT_EQ(Chain(), (std::vector<QUB_WINDOW>{sB, sC, sA}));
    EXPECT_EQ(Z(sB), 0u);
    EXPECT_EQ(Z(sC), 1u);
    EXPECT_EQ(Z(sA), 2u);
    QUB_ATOM sZ = QUBAtomIntern("zorder");
    EXPECT_EQ(Events(), (std::vector<Event>{{3, sB, sZ}, {3, sC, sZ}, {3, sA, sZ}}));
    // After renumbering the usual rule applies again: 2 + 1 = 3.
    EXPECT_TRUE(RaiseWindow(sB));
    EXPECT_EQ(Z(sB), 3u);
}

TEST_F(QubPmPointer, DragMovesAndAnnouncesOnlyChanges)
{
    QUB_WINDOW sWindow = Make(10, 20, 10, 10, 1);
    Events();
    QUB_ATOM sPosition = QUBAtomIntern("position");
    MoveWindowForDrag(sWindow, 20, 24);
    EXPECT_EQ(Get(sWindow, "position"), Coord(20, 24));
    // The same position again sends nothing, which is why three moves yield two events below.
    MoveWindowForDrag(sWindow, 20, 24);
    MoveWindowForDrag(sWindow, -40000, 40000);  // kept within the value's range
    EXPECT_EQ(Get(sWindow, "position"), Coord(-32767, 32767));
    EXPECT_EQ(Events(), (std::vector<Event>{{3, sWindow, sPosition}, {3, sWindow, sPosition}}));
    // A window that vanished while dragged.
    MoveWindowForDrag(999, 1, 1);
    Set(sWindow, "position", {1, 2});
    // The planted position has two bytes instead of four, so it counts as a change: a full value
    // replaces it and one event goes out. The move of window 999 adds none.
    MoveWindowForDrag(sWindow, 1, 2);
    EXPECT_EQ(Get(sWindow, "position"), Coord(1, 2));
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(QubPmPointer, EventsForVanishedWindowsAreDropped)
{
    QUB_EVENT sEvent;
    memset(&sEvent, 0, sizeof(sEvent));
    sEvent.sWindow = 4242;
    sEvent.eType = QUB_EVENT_KEYPRESS;
    // Even the window manager, which is registered and would hear of any window, gets nothing once
    // the id is unknown.
    QUBClientSendEvent(sEvent, QUB_DELIVER_OWNER | QUB_DELIVER_WM);
    EXPECT_TRUE(Events().empty());
    QUBWindowRestack(4242);  // no longer fatal
}

}  // namespace
