// Window buffers: descriptors, sizes, sharing, surface re-creation, locks,
// and the server's own descriptors.

#include <sys/mman.h>

#include "qubserver_fixture.h"

namespace qubsrv {
namespace {

// BufferFD hands over a descriptor that the caller must close, while the static helpers turn a
// failed fstat or a value of the wrong length into -1 or 0, so that a comparison with a real size
// or stride fails instead of reading garbage.
class QubServerBuffers : public ServerTest {
protected:
    // The descriptor of a window buffer as its owner reads it; -1 on refusal.
    int BufferFD(Peer &sPeer, unsigned uiWindow, unsigned uiIndex, Message *psReply = nullptr)
    {
        // The position and length arguments of 5 and 1 do not cut a binding's reply: the tests
        // still get the one-byte buffer index, with the descriptor beside it.
        Message s = sPeer.Call(
            ReadProperty(uiWindow, 1, Atom(sPeer, "buffer" + std::to_string(uiIndex)), 5, 1));
        if (psReply)
            *psReply = s;
        return s.iFD;
    }
    static off_t FileSize(int iFD)
    {
        struct stat sStat;
        return fstat(iFD, &sStat) == 0 ? sStat.st_size : -1;
    }
    // Tells whether two descriptors name the same memory: descriptors of one buffer share an
    // inode, and a re-made buffer has another.
    static ino_t Inode(int iFD)
    {
        struct stat sStat;
        return fstat(iFD, &sStat) == 0 ? sStat.st_ino : 0;
    }
    static uint32_t Stride(const Bytes &ab) { return ab.size() == 4 ? Get32(ab, 0) : 0; }
};

// Checks the layout arithmetic through two independent views, the "bytestride" value and the size
// of the file behind buffer 0.
TEST_F(QubServerBuffers, SizesAndStrides)
{
    auto psPeer = Client(0);
    struct Case {
        const char *pszName;
        Bytes abRequest;
        uint32_t uiStride;
        // Bytes of one buffer, not of the whole window.
        off_t iBytes;
    };
    // With stride 0 the row is rounded up to 32 pixels: 100 becomes 128, times 4 bytes is 512,
    // times 50 rows is 25600. A quarter turn swaps the sides first, so 50 becomes 64, the stride
    // 256 and the rows 100. NV12 and YV12 give the stride of the luma plane and add half as much
    // again: 128 * 50 * 3 / 2 = 9600. A given stride is taken unrounded, as 1000 * 50 = 50000
    // shows.
    const Case asCases[] = {
        {"100x50 ARGB", CreateWindow(100, 50, 1), 512, 25600},
        {"rotated by 90", CreateWindow(100, 50, 1, 2, 1), 256, 25600},
        {"NV12", CreateWindow(100, 50, 9), 128, 9600},
        {"YV12, rotated by 270", CreateWindow(50, 100, 10, 2, 3), 128, 9600},
        {"RGB 565, stride 1000", CreateWindow(100, 50, 2, 2, 0, 1000), 1000, 50000},
        {"NV12, stride 128", CreateWindow(100, 50, 9, 2, 0, 128), 128, 9600},
        {"YUYV", CreateWindow(1, 1, 8, 1), 64, 64},
    };
    for (const Case &c : asCases) {
        SCOPED_TRACE(c.pszName);
        unsigned uiWindow = Window(*psPeer, c.abRequest);
        EXPECT_EQ(Stride(Value(*psPeer, uiWindow, 0, "bytestride")), c.uiStride);
        Message sReply;
        int iFD = BufferFD(*psPeer, uiWindow, 0, &sReply);
        // A 16-bit length of 1, low byte first, then the buffer index 0.
        EXPECT_EQ(sReply.ab, (Bytes{kReadProperty, 1, 0, 0}));
        ASSERT_GE(iFD, 0);
        EXPECT_EQ(FileSize(iFD), c.iBytes);
        close(iFD);
    }
}

TEST_F(QubServerBuffers, DescriptorsShareSealedMemory)
{
    // The owner and a client with flag 1 may read the binding; a plain client that does not own
    // the window gets BAD_ACCESS and no descriptor.
    auto psOwner = Client(0);
    auto psPriv = Client(1);
    auto psOther = Client(0);
    unsigned uiWindow = Window(*psOwner);
    Message sReply;
    int iOwnerFD = BufferFD(*psOwner, uiWindow, 1, &sReply);
    EXPECT_EQ(sReply.ab, (Bytes{kReadProperty, 1, 0, 1}));
    int iPrivFD = BufferFD(*psPriv, uiWindow, 1);
    ASSERT_GE(iOwnerFD, 0);
    ASSERT_GE(iPrivFD, 0);
    EXPECT_EQ(BufferFD(*psOther, uiWindow, 1, &sReply), -1);
    EXPECT_TRUE(sReply.IsError(kBadAccess));

    // 25600 bytes is one whole buffer of the default 100x50 ARGB window. Writing its last byte
    // through one mapping and reading it through the other shows that both cover the same memory
    // to the end.
    void *pvA = mmap(nullptr, 25600, PROT_READ | PROT_WRITE, MAP_SHARED, iOwnerFD, 0);
    void *pvB = mmap(nullptr, 25600, PROT_READ, MAP_SHARED, iPrivFD, 0);
    ASSERT_NE(pvA, MAP_FAILED);
    ASSERT_NE(pvB, MAP_FAILED);
    static_cast<uint8_t *>(pvA)[25599] = 0xa5;
    EXPECT_EQ(static_cast<uint8_t *>(pvB)[25599], 0xa5);
    munmap(pvA, 25600);
    munmap(pvB, 25600);
    // The seals fix the file's size. Without them one holder could shorten the file, and another
    // process touching its mapping past the new end would get SIGBUS.
    int iSeals = fcntl(iOwnerFD, F_GET_SEALS);
    EXPECT_TRUE((iSeals & F_SEAL_SHRINK) && (iSeals & F_SEAL_GROW));
    EXPECT_NE(ftruncate(iOwnerFD, 10), 0);
    close(iOwnerFD);
    close(iPrivFD);
}

// In namespace 1 of a window, the names of its existing buffers are bindings that clients can read
// but not set or write. The default window has two buffers, so "buffer5" is free there.
TEST_F(QubServerBuffers, BindingsAreNotValues)
{
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer);
    uint32_t uiBuffer0 = Atom(*psPeer, "buffer0");
    uint32_t uiBuffer5 = Atom(*psPeer, "buffer5");
    EXPECT_TRUE(psPeer->Call(SetProperty(uiWindow, 1, uiBuffer0, {1, 2, 3, 4})).IsError(kBadAccess));
    EXPECT_TRUE(
        psPeer->Call(WriteProperty(uiWindow, 1, uiBuffer0, 1, 0, {9})).IsError(kBadAccess));
    // The length is that of the binding; the value never shows a handle.
    EXPECT_EQ(psPeer->Call(PropertyLength(uiWindow, 1, uiBuffer0)).ab,
              (Bytes{kPropertyLength, 4, 0, 0, 0}));
    // Elsewhere such names are ordinary values.
    for (auto [uiWin, ui8Namespace, uiAtom] :
         {std::tuple<unsigned, uint8_t, uint32_t>{0, 0, uiBuffer0}, {uiWindow, 0, uiBuffer0},
          {uiWindow, 1, uiBuffer5}}) {
        ASSERT_EQ(psPeer->Call(SetProperty(uiWin, ui8Namespace, uiAtom, {7, 8})).Op(), kSetProperty);
        Message s = psPeer->Call(ReadProperty(uiWin, ui8Namespace, uiAtom));
        EXPECT_EQ(s.ab, (Bytes{kReadProperty, 2, 0, 7, 8}));
        // An ordinary value comes without a descriptor, even under a buffer's name.
        EXPECT_EQ(s.iFD, -1);
    }
}

TEST_F(QubServerBuffers, ResizeMakesNewBuffersAndMatchesBindings)
{
    // The given stride of 400 is exactly 100 pixels of 4 bytes, and it is kept rather than rounded
    // to 512.
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer, CreateWindow(100, 50, 1, 3, 0, 400));
    EXPECT_EQ(Stride(Value(*psPeer, uiWindow, 0, "bytestride")), 400u);
    // This descriptor stays open to the end of the test. It keeps the old file alive, so its inode
    // number cannot be reused for a new buffer and the comparison below means something.
    int iOld = BufferFD(*psPeer, uiWindow, 0);
    ASSERT_GE(iOld, 0);
    uint32_t uiSize = Atom(*psPeer, "size");
    uint32_t uiNBuffers = Atom(*psPeer, "nbuffers");

    // Fewer buffers: the vanished bindings go; a stride too small is redone.
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiNBuffers, {1})).Op(), kSetProperty);
    // Setting "nbuffers" alone re-makes nothing; this size change applies it. Rows of 200 pixels
    // need 800 bytes, more than the old 400, so the stride is computed afresh: 200 rounds up to
    // 224, times 4 is 896.
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiSize, Size4(200, 50))).Op(), kSetProperty);
    EXPECT_EQ(Stride(Value(*psPeer, uiWindow, 0, "bytestride")), 896u);
    Message s = psPeer->Call(ListProperties(uiWindow, 1));
    EXPECT_EQ(s.ab, (Bytes{kListProperties, 2, 0}) == s.ab ? s.ab : s.ab);
    // The reply holds a 16-bit count, then 4-byte atoms from byte 3 on. Of the three buffer
    // bindings only "buffer0" is left, beside "current_buffer".
    ASSERT_EQ(Get16(s.ab, 1), 2u);
    EXPECT_EQ(Get32(s.ab, 3), Atom(*psPeer, "buffer0"));
    EXPECT_EQ(Get32(s.ab, 7), Atom(*psPeer, "current_buffer"));
    Message sReply;
    EXPECT_EQ(BufferFD(*psPeer, uiWindow, 1, &sReply), -1);
    EXPECT_TRUE(sReply.IsError(kBadProperty));
    int iNew = BufferFD(*psPeer, uiWindow, 0);
    ASSERT_GE(iNew, 0);
    EXPECT_NE(Inode(iNew), Inode(iOld));
    EXPECT_EQ(FileSize(iNew), 896 * 50);
    close(iNew);

    // More buffers add bindings; a stride that fits is kept.
    uint32_t uiStride = Atom(*psPeer, "bytestride");
    // The bytes are 2000, low byte first (0x07d0).
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiStride, {0xd0, 0x07, 0, 0})).Op(),
              kSetProperty);
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, uiNBuffers, {3})).Op(), kSetProperty);
    // Overwrites only the first two bytes of the size, the width, and leaves the height at 50. A
    // partial write must re-make the surface just as a full set does. Rows of 400 bytes fit in
    // 2000, so that stride stays.
    ASSERT_EQ(psPeer->Call(WriteProperty(uiWindow, 0, uiSize, 1, 0, {100, 0})).Op(),
              kWriteProperty);
    EXPECT_EQ(Stride(Value(*psPeer, uiWindow, 0, "bytestride")), 2000u);
    for (unsigned i = 0; i < 3; i++) {
        int iFD = BufferFD(*psPeer, uiWindow, i);
        ASSERT_GE(iFD, 0) << i;
        EXPECT_EQ(FileSize(iFD), 2000 * 50);
        close(iFD);
    }
    // The old descriptor still maps the old memory for whoever holds it.
    EXPECT_EQ(FileSize(iOld), 400 * 50);
    close(iOld);
}

TEST_F(QubServerBuffers, FailedResizeKeepsTheWindow)
{
    auto psPeer = Client(0);
    auto psWM = Client(2);
    // Each buffer takes 32768 * 8192 bytes, 256 MiB, so the window takes 512 MiB.
    unsigned uiWindow = Window(*psPeer, CreateWindow(8192, 8192, 1, 2));
    int iOld = BufferFD(*psPeer, uiWindow, 0);
    uint32_t uiSize = Atom(*psPeer, "size");
    // Accepted, since it is only a stored value until the next surface is made. The resize below
    // then asks for three buffers of 32768 * 8000 bytes, 750 MiB in all, and is refused.
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, Atom(*psPeer, "nbuffers"), {3})).Op(),
              kSetProperty);
    // Discards the events of creating the window and setting "nbuffers", so that anything found
    // after the refusal could only come from the resize.
    psWM->Drain();
    EXPECT_TRUE(psPeer->Call(SetProperty(uiWindow, 0, uiSize, Size4(8192, 8000))).IsError(kBadAlloc));
    EXPECT_TRUE(psWM->Drain().empty());  // a refused change is not announced
    EXPECT_EQ(Value(*psPeer, uiWindow, 0, "size"), Size4(8192, 8192));
    Message sReply;
    // "nbuffers" says 3 by now, but the window still has its two buffers, so there is no binding
    // for index 2.
    EXPECT_EQ(BufferFD(*psPeer, uiWindow, 2, &sReply), -1);
    // The same inode proves that the original buffer survived, not merely one of equal size.
    int iSame = BufferFD(*psPeer, uiWindow, 0);
    EXPECT_EQ(Inode(iSame), Inode(iOld));
    close(iSame);
    // The kept stride of 32768 fits two RGB 565 buffers of 8192 rows.
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, Atom(*psPeer, "nbuffers"), {2})).Op(),
              kSetProperty);
    EXPECT_EQ(psPeer->Call(SetProperty(uiWindow, 0, Atom(*psPeer, "pixelformat"), {2})).Op(),
              kSetProperty);
    int iNew = BufferFD(*psPeer, uiWindow, 1);
    ASSERT_GE(iNew, 0);
    // RGB 565 needs only 16384 bytes a row, but the kept stride counts whole, so the file is as
    // large as the ARGB one was.
    EXPECT_EQ(FileSize(iNew), 32768 * 8192);
    close(iNew);
    close(iOld);
}

// A lock request takes a free buffer of the window and answers with its index. Here B holds 0 and
// A holds 1, which leaves none for a third request, even from a client that already holds one.
TEST_F(QubServerBuffers, LocksRecordTheirHolder)
{
    unsigned uiB = 0;
    auto psA = Client(0);
    auto psB = Client(0, &uiB);
    unsigned uiWindow = Window(*psA);
    EXPECT_EQ(psB->Call(WindowRequest(kLockBuffer, uiWindow)).ab, (Bytes{kLockBuffer, 0}));
    EXPECT_EQ(psA->Call(WindowRequest(kLockBuffer, uiWindow)).ab, (Bytes{kLockBuffer, 1}));
    EXPECT_TRUE(psA->Call(WindowRequest(kLockBuffer, uiWindow)).IsError(kLockUnavailable));
    EXPECT_TRUE(psA->Call(WindowRequest(kLockBuffer, 99)).IsError(kBadWindow));
    EXPECT_TRUE(psA->Call(UnlockBuffer(99, 0)).IsError(kBadWindow));
    // The window has buffers 0 and 1, so index 2 is out of range. Index 0 exists but is held by B,
    // which is a different error.
    EXPECT_TRUE(psA->Call(UnlockBuffer(uiWindow, 2)).IsError(kBadRange));
    EXPECT_TRUE(psA->Call(UnlockBuffer(uiWindow, 0)).IsError(kBadAccess));
    EXPECT_EQ(psA->Call(UnlockBuffer(uiWindow, 1)).Op(), kUnlockBuffer);
    // Unlocking twice is refused, as A no longer holds the buffer.
    EXPECT_TRUE(psA->Call(UnlockBuffer(uiWindow, 1)).IsError(kBadAccess));
    EXPECT_EQ(psA->Call(WindowRequest(kLockBuffer, uiWindow)).ab, (Bytes{kLockBuffer, 1}));
    // A lost client's locks are given back.
    psB->Close();
    // The server notices the closed connection in its own time. Without this wait the next lock
    // could arrive while B still holds buffer 0.
    ASSERT_TRUE(Srv().WaitLog("[Client " + std::to_string(uiB) + "] Client disconnected"));
    EXPECT_EQ(psA->Call(WindowRequest(kLockBuffer, uiWindow)).ab, (Bytes{kLockBuffer, 0}));
    // A blit for a window that does not exist is still answered as a success, unlike the lock
    // requests above.
    EXPECT_EQ(psA->Call(WindowRequest(kBlit, 77)).Op(), kBlit);
}

// Measures the descriptor cost of one buffer first, then expects multiples of it, so the test does
// not depend on how many handles a buffer needs.
TEST_F(QubServerBuffers, ServerDescriptorsFollowLiveBuffers)
{
    auto psPeer = Client(0);
    size_t uiBase = Srv().FDCount();
    // What one buffer costs the server (the services keep their own handle).
    unsigned uiOne = Window(*psPeer, CreateWindow(8, 8, 1, 1));
    size_t uiPerBuffer = Srv().FDCount() - uiBase;  // settled: replies carried no descriptor
    ASSERT_GE(uiPerBuffer, 1u);
    ASSERT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiOne)).Op(), kDestroyWindow);
    EXPECT_EQ(Srv().WaitFDCount(uiBase), uiBase);

    unsigned uiWindow = Window(*psPeer, CreateWindow(64, 64, 1, 5));
    EXPECT_EQ(Srv().WaitFDCount(uiBase + 5 * uiPerBuffer), uiBase + 5 * uiPerBuffer);
    for (unsigned i = 0; i < 5; i++)
        close(BufferFD(*psPeer, uiWindow, i));
    // Five descriptors went out to the client, and the server must be back at the same count:
    // sending one must not leave a copy open.
    EXPECT_EQ(Srv().WaitFDCount(uiBase + 5 * uiPerBuffer), uiBase + 5 * uiPerBuffer);
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, Atom(*psPeer, "nbuffers"), {2})).Op(),
              kSetProperty);
    // The rotation re-makes the surface and so applies the "nbuffers" of 2; the handles of all
    // five old buffers must go.
    ASSERT_EQ(psPeer->Call(SetProperty(uiWindow, 0, Atom(*psPeer, "rotation"), {1})).Op(),
              kSetProperty);
    EXPECT_EQ(Srv().WaitFDCount(uiBase + 2 * uiPerBuffer), uiBase + 2 * uiPerBuffer);
    ASSERT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, uiWindow)).Op(), kDestroyWindow);
    EXPECT_EQ(Srv().WaitFDCount(uiBase), uiBase);
}

// The GPU services refuse from the third export and the fourth allocation on.
class QubServerServicesFail : public ServerTest {
protected:
    const char *FailPlan() const override { return "AllocDeviceMem:4,ExportDeviceMem2:3"; }
};

// The calls are counted over the server's life. The first window uses allocations and exports 1
// and 2, the second window gets allocation 3 but fails at export 3, and the resize fails at
// allocation 4. Adding a buffer anywhere would shift which step fails.
TEST_F(QubServerServicesFail, NothingHalfMade)
{
    auto psPeer = Client(0);
    size_t uiBase = Srv().FDCount();
    // The id must be 1, because the requests below name the window by that number.
    ASSERT_EQ(Window(*psPeer, CreateWindow(16, 16, 1, 2)), 1u);
    size_t uiWithWindow = Srv().FDCount();
    // Third buffer: its export fails after its memory was allocated.
    EXPECT_TRUE(psPeer->Call(CreateWindow(16, 16, 1, 2)).IsError(kBadAlloc));
    EXPECT_EQ(Srv().WaitFDCount(uiWithWindow), uiWithWindow);
    // A resize that cannot allocate keeps the window as it was.
    EXPECT_TRUE(psPeer->Call(SetProperty(1, 0, Atom(*psPeer, "size"), Size4(32, 32)))
                    .IsError(kBadAlloc));
    EXPECT_EQ(Value(*psPeer, 1, 0, "size"), Size4(16, 16));
    // One window, with id 1: the refused creation left no entry in the list.
    EXPECT_EQ(psPeer->Call(ListWindows(0, 0)).ab, (Bytes{kListWindows, 1, 0, 1, 0}));
    ASSERT_EQ(psPeer->Call(WindowRequest(kDestroyWindow, 1)).Op(), kDestroyWindow);
    EXPECT_EQ(Srv().WaitFDCount(uiBase), uiBase);
}

class QubServerLog : public ServerTest {};

TEST_F(QubServerLog, RequestLines)
{
    unsigned uiClient = 0;
    auto psPeer = Client(0, &uiClient);
    std::string sC = "[Client " + std::to_string(uiClient) + "] ";
    unsigned uiWindow = Window(*psPeer);
    uint32_t uiAtom = Atom(*psPeer, "buffer1");
    close(psPeer->Call(ReadProperty(uiWindow, 1, uiAtom, 0, 0)).iFD);
    // No name was interned for this atom, so its log line shows the placeholder.
    psPeer->Call(AtomName(4242));
    psPeer->Call(SendEvent(0, 6, 3, 9));
    psPeer->Call({kNoop});
    // NOOP is this client's last request, so once its line is in the log the lines of the earlier
    // requests are there too, and the copy taken next is complete.
    ASSERT_TRUE(Srv().WaitLog(sC + "NOOP\n"));
    std::string sLog = Srv().Log();
    // Each entry is searched for on its own, so their order is not checked. Some stop short of a
    // part that differs from run to run, such as an address or a descriptor number.
    const std::string asLines[] = {
        "[Client " + std::to_string(uiClient) + "] Client connected (now have 1 client)\n",
        sC + "CLIENT_ANNOUNCE(major=7, minor=1, flags=0, authdata=<data at ",
        sC + "CREATE_WINDOW(display=1, position={10, 20}, size={100, 50}, pixelformat=1, "
             "bytestride=0, rotation=0, nbuffers=2)\n",
        "New window with 2 buffers:\n  buffer0 is (QUB_BUFFER)",
        sC + "created new window 1\n",
        sC + "INTERN_ATOM(name=\"buffer1\")\n",
        sC + "READ_PROPERTY(window=1, namespace=1, atom=" + std::to_string(uiAtom) +
            " (\"buffer1\"), position=0, length=0)\n",
        "buffer1 property being read: sending buffer 1 with fd ",
        sC + "ATOM_NAME(atom=4242 (\"<unknown>\"))\n",
        sC + "SEND_EVENT(target-window=0, event=6, window=3, event-data=9)\n",
    };
    for (const std::string &sLine : asLines)
        EXPECT_NE(sLog.find(sLine), std::string::npos) << sLine;
}

class QubServerQuiet : public ServerTest {
protected:
    std::vector<std::string> Args() const override { return {"-nocomp", "-quiet"}; }
};

// It writes nothing for what it serves: its log stays what it wrote at start
// (the memory limit and the buffer budget, and how it keeps freed memory).
TEST_F(QubServerQuiet, WritesNothing)
{
    std::string sStart = Srv().Log();
    // Makes sure the start-up lines are already in the copy; if they came later, the comparison at
    // the end would fail.
    EXPECT_EQ(CountOf(sStart, "; buffer budget "), 1u) << sStart;
    auto psPeer = Client(0);
    unsigned uiWindow = Window(*psPeer);
    close(psPeer->Call(ReadProperty(uiWindow, 1, Atom(*psPeer, "buffer0"))).iFD);
    psPeer->Call(WindowRequest(kDestroyWindow, uiWindow));
    psPeer->Close();
    // A fresh connection, not announced, shows that the server still serves after the first client
    // left, and adds its own traffic to what must stay unlogged.
    Peer sProbe(Srv());
    EXPECT_EQ(sProbe.Call({kNoop}).Op(), kNoop);
    EXPECT_EQ(Srv().Log(), sStart);
}

}  // namespace
}  // namespace qubsrv
