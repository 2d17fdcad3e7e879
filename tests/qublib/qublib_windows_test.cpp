// Windows, pixmaps, surface information, buffer locks and CPU mappings.
#include "qublib_fixture.h"

#include <sys/mman.h>

#include <algorithm>

namespace qubtest {
namespace {

using QublibWindows = LibTest;

// Drives the library from the test process itself, with raw peers as other clients and a child
// process where the library is expected to abort. Tests call Open before they use the library, and
// those that provoke errors install RecordError and then count what HandledErrors holds. Property
// copies a value out and frees the library's memory; a failed read gives five 0xee bytes, which
// differs from an empty value and from the shorter values compared here. Surface information
// carries open descriptors that the test owns, so each successful query is paired with FreeInfo.
Bytes Property(QUB_WINDOW sWindow, int iNamespace, const char *pszName)
{
    unsigned long ulLength = 0;
    void *pvData = nullptr;
    if (!QUBGetPropertyEx(sWindow, iNamespace, QUBInternAtom(pszName), &ulLength, &pvData))
        return Bytes{0xee, 0xee, 0xee, 0xee, 0xee};
    Bytes ab(static_cast<uint8_t *>(pvData), static_cast<uint8_t *>(pvData) + ulLength);
    free(pvData);
    return ab;
}

// The caller owns both the descriptors and the array that holds them. The descriptors are closed
// first, because their numbers are lost once the array is freed. Call it once for each successful
// QUBGetSurfaceInfo.
void FreeInfo(QUB_SURFACE_INFO &sInfo)
{
    for (unsigned i = 0; i < sInfo.uiNumBuffers; i++)
        close(sInfo.phBufferHandles[i]);
    ZELSRVFreeUserModeMem(sInfo.phBufferHandles);
}

TEST_F(QublibWindows, BufferCountFromEnvironment)
{
    Open();
    // 1 and 3 are taken as given. 0, 256, -1 and a word that is no number fall back to 2, the
    // count used when the variable is unset.
    const struct {
        const char *pszValue;
        unsigned uiBuffers;
    } asCases[] = {{nullptr, 2}, {"3", 3}, {"1", 1}, {"0", 2}, {"256", 2}, {"-1", 2},
                   {"three", 2}, {"", 2}};
    for (const auto &s : asCases) {
        // The variable changes between windows of one open connection, so the test passes only if
        // the library reads it anew for each window.
        if (s.pszValue)
            setenv("QUB_WINDOW_BUFFERS", s.pszValue, 1);
        else
            unsetenv("QUB_WINDOW_BUFFERS");
        QUB_WINDOW sWindow = NewWindow();
        ASSERT_NE(sWindow, 0u);
        QUB_SURFACE_INFO sInfo;
        ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sInfo));
        EXPECT_EQ(sInfo.uiNumBuffers, s.uiBuffers) << (s.pszValue ? s.pszValue : "unset");
        FreeInfo(sInfo);
        QUBDestroyWindow(sWindow);
    }
    // The environment belongs to the whole process, so a value left here would change the buffer
    // count in tests that run later.
    unsetenv("QUB_WINDOW_BUFFERS");
    EXPECT_TRUE(HandledErrors().empty());
}

TEST_F(QublibWindows, SurfaceDescriptorsMappingsAndNothingLeftOpen)
{
    Open();
    // Counted after Open, so that the connection's own descriptors are part of the baseline.
    size_t uiBaseline = OwnFDCount();
    QUB_WINDOW sWindow = NewWindow(64, 32);
    ASSERT_NE(sWindow, 0u);

    QUB_SURFACE_INFO sFirst, sSecond;
    ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sFirst));
    ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sSecond));
    ASSERT_EQ(sFirst.uiNumBuffers, 2u);
    ASSERT_EQ(sSecond.uiNumBuffers, 2u);
    for (unsigned i = 0; i < 2; i++) {
        // New descriptors each call, of the same memory.
        EXPECT_NE(sFirst.phBufferHandles[i], sSecond.phBufferHandles[i]);
        // Equal inode numbers show that two different descriptors refer to one memory object. The
        // two buffers of the window, compared below, must differ in inode.
        struct stat sA, sB;
        ASSERT_EQ(fstat(sFirst.phBufferHandles[i], &sA), 0);
        ASSERT_EQ(fstat(sSecond.phBufferHandles[i], &sB), 0);
        EXPECT_EQ(sA.st_ino, sB.st_ino);
    }
    struct stat s0, s1;
    fstat(sFirst.phBufferHandles[0], &s0);
    fstat(sFirst.phBufferHandles[1], &s1);
    EXPECT_NE(s0.st_ino, s1.st_ino);

    void *apvAddresses[2] = {nullptr, nullptr};
    ASSERT_TRUE(QUBAcquireCPUAddresses(sWindow, &sFirst, apvAddresses));
    ASSERT_NE(apvAddresses[0], nullptr);
    ASSERT_NE(apvAddresses[1], nullptr);
    memset(apvAddresses[0], 0x5a, 64);
    memset(apvAddresses[1], 0xc3, 64);
    // The other descriptor sees the same bytes.
    for (unsigned i = 0; i < 2; i++) {
        // Maps through the second set of descriptors what was written through the first. Byte 63
        // is the last one written, so the whole 64-byte fill must have arrived.
        void *pv = mmap(nullptr, 64, PROT_READ, MAP_SHARED, sSecond.phBufferHandles[i], 0);
        ASSERT_NE(pv, MAP_FAILED);
        EXPECT_EQ(static_cast<uint8_t *>(pv)[63], i == 0 ? 0x5a : 0xc3);
        munmap(pv, 64);
    }
    // Mapped buffers stay mapped; nothing is written the second time.
    void *apvAgain[2] = {reinterpret_cast<void *>(1), reinterpret_cast<void *>(1)};
    // The call succeeds yet leaves the marker value 1 in both slots. A caller therefore has to
    // keep the addresses from the first call, as a repeated one does not return them.
    ASSERT_TRUE(QUBAcquireCPUAddresses(sWindow, &sSecond, apvAgain));
    EXPECT_EQ(apvAgain[0], reinterpret_cast<void *>(1));
    EXPECT_EQ(apvAgain[1], reinterpret_cast<void *>(1));

    // No record, no mapping.
    EXPECT_FALSE(QUBAcquireCPUAddresses(sWindow + 100, &sFirst, apvAgain));
    QUBReleaseCPUAddresses(sWindow + 100);

    // After a release the buffers map again.
    QUBReleaseCPUAddresses(sWindow);
    // This time the slots are filled again, through the other set of descriptors. The 0xc3 written
    // before the release is still there, since the contents belong to the buffer and not to the
    // mapping.
    ASSERT_TRUE(QUBAcquireCPUAddresses(sWindow, &sSecond, apvAgain));
    EXPECT_EQ(static_cast<uint8_t *>(apvAgain[1])[0], 0xc3);
    QUBReleaseCPUAddresses(sWindow);

    // A buffer property read as a value hands out no descriptor.
    size_t uiBefore = OwnFDCount();
    Bytes ab = Property(sWindow, QUB_NAMESPACE_RESTRICTED, "buffer1");
    EXPECT_EQ(OwnFDCount(), uiBefore);
    EXPECT_FALSE(ab.empty());

    FreeInfo(sFirst);
    FreeInfo(sSecond);
    QUBDestroyWindow(sWindow);
    // Holds only after both records are freed and the window is gone; a descriptor kept by the
    // library for the window or its mappings would show as a higher count.
    EXPECT_EQ(OwnFDCount(), uiBaseline);
    EXPECT_TRUE(HandledErrors().empty());
}

TEST_F(QublibWindows, FailedMappingIsFatal)
{
    // The mapping failure ends the process with SIGABRT, so it is provoked in a child, through a
    // variable set for that child alone.
    Child sChild(Srv(), {"map"}, {{"ZELSRV_FAIL", "MapDeviceMemory2"}});
    EXPECT_TRUE(KilledBy(sChild.Wait(), SIGABRT)) << sChild.Report();
    EXPECT_NE(sChild.Err().find("QUBlib: CPU Mapping failed"), std::string::npos)
        << sChild.Report();
    // An empty value means the child never printed the key: it died inside the call instead of
    // carrying on without a mapping.
    EXPECT_EQ(sChild.Value("mapped"), "");
}

TEST_F(QublibWindows, DestroyUnmapsAndForgetsTheWindow)
{
    Open();
    QUB_WINDOW sWindow = NewWindow();
    QUB_SURFACE_INFO sInfo;
    ASSERT_TRUE(QUBGetSurfaceInfo(sWindow, &sInfo));
    void *apv[2] = {};
    ASSERT_TRUE(QUBAcquireCPUAddresses(sWindow, &sInfo, apv));
    // Destroyed while still mapped, with no release before it.
    QUBDestroyWindow(sWindow);
    // The record went with the window.
    EXPECT_FALSE(QUBAcquireCPUAddresses(sWindow, &sInfo, apv));
    // The death test runs the call in a process of its own, so this one goes on with its
    // connection. The descriptors in sInfo outlive the window and still have to be closed here.
    EXPECT_DEATH(QUBFrameComplete(sWindow), "client data for window was missing");
    FreeInfo(sInfo);

    // A window of another client: the server refuses, the handler hears it.
    QUBSetErrorHandler(RecordError);
    auto psPeer = RawPeer();
    Message s = psPeer->Call(qubsrv::CreateWindow(8, 8));
    ASSERT_EQ(s.Op(), qubsrv::kCreateWindow);
    QUBDestroyWindow(qubsrv::Get16(s.ab, 1));
    EXPECT_EQ(HandledErrors().size(), 1u);
}

TEST_F(QublibWindows, ListWindowsByOwner)
{
    Open();
    QUB_WINDOW sA = NewWindow(), sB = NewWindow();
    auto psPeer = RawPeer();
    Message s = psPeer->Call(qubsrv::CreateWindow(8, 8));
    unsigned uiPeerWindow = qubsrv::Get16(s.ab, 1);
    // A display other than 0 is refused: the handler hears it and the
    // outputs stay as they were.
    QUBSetErrorHandler(RecordError);
    // 99 and the null pointer are markers: if the refused call wrote either output, the checks
    // below would see it.
    unsigned uiCount = 99;
    QUB_WINDOW *psWindows = nullptr;
    QUBListWindows(1, 0, &uiCount, &psWindows);
    EXPECT_EQ(HandledErrors(), std::vector<int>{QUB_ERROR_BAD_DISPLAY});
    EXPECT_EQ(uiCount, 99u);
    EXPECT_EQ(psWindows, nullptr);
    QUBListWindows(0, 0, &uiCount, &psWindows);
    ASSERT_EQ(uiCount, 3u);
    // The list is copied so that the library's array can be freed at once. Both sides are sorted
    // because the order of the listing is not being tested.
    std::vector<QUB_WINDOW> asAll(psWindows, psWindows + uiCount);
    ZELSRVFreeUserModeMem(psWindows);
    std::sort(asAll.begin(), asAll.end());
    std::vector<QUB_WINDOW> asWant = {sA, sB, uiPeerWindow};
    std::sort(asWant.begin(), asWant.end());
    EXPECT_EQ(asAll, asWant);
    EXPECT_EQ(HandledErrors().size(), 1u);
}

TEST_F(QublibWindows, LockUntilNoneIsLeft)
{
    Open();
    QUBSetErrorHandler(RecordError);
    QUB_WINDOW sWindow = NewWindow();
    int iFirst = -1, iSecond = -1, iThird = -1;
    ASSERT_TRUE(QUBLockBuffer(sWindow, &iFirst));
    ASSERT_TRUE(QUBLockBuffer(sWindow, &iSecond));
    EXPECT_NE(iFirst, iSecond);
    EXPECT_FALSE(QUBLockBuffer(sWindow, &iThird));  // plain answer, no handler
    EXPECT_TRUE(HandledErrors().empty());
    // Both buffers are locked at this point, so giving back the second leaves just one choice, and
    // the next lock must return that index.
    QUBUnlockBuffer(sWindow, iSecond);
    ASSERT_TRUE(QUBLockBuffer(sWindow, &iThird));
    EXPECT_EQ(iThird, iSecond);
    EXPECT_TRUE(HandledErrors().empty());
    EXPECT_FALSE(QUBLockBuffer(sWindow + 50, &iThird));  // no such window: reported
    EXPECT_EQ(HandledErrors().size(), 1u);
    // Cut down to one byte, 256 would become 0, the index of a real buffer. The library has to
    // stop on such an index before it could unlock the wrong one.
    EXPECT_DEATH(QUBUnlockBuffer(sWindow, 256), "buffer index out of range");
    EXPECT_DEATH(QUBUnlockBuffer(sWindow, -1), "buffer index out of range");
}

TEST_F(QublibWindows, PixmapSetsItsFourPropertiesInOrder)
{
    Open();
    QUB_ATOM asAtoms[4] = {QUBInternAtom("visibility"), QUBInternAtom("colorspace"),
                           QUBInternAtom("chromaUinterp"), QUBInternAtom("chromaVinterp")};
    // Drops events queued so far, so that the loop below collects those the pixmap causes.
    QUBClearEventQueue();
    // Pairs of key and value, closed by QUB_PIXMAP_ATTRIB_NONE. The colorspace key appears twice
    // on purpose: the second value must win, and is read back below as 1 in four bytes, lowest
    // first.
    const unsigned auiAttribs[] = {QUB_PIXMAP_ATTRIB_YUV_COLORSPACE, 4,
                                   QUB_PIXMAP_ATTRIB_YUV_COLORSPACE,
                                   QUB_COLORSPACE_BT601_CONFORMANT_RANGE, QUB_PIXMAP_ATTRIB_NONE};
    QUB_SIZE sSize = {32, 16};
    QUB_PIXMAP sPixmap = QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_NV12, auiAttribs);
    ASSERT_NE(sPixmap, 0u);
    // The owner hears of each property, in the order they were set.
    std::vector<QUB_ATOM> asNotified;
    QUB_EVENT sEvent;
    while (QUBNextQueuedEvent(&sEvent))
        if (sEvent.eType == QUB_EVENT_PROPERTY_NOTIFY && sEvent.sWindow == sPixmap)
            asNotified.push_back(sEvent.sPropertyName);
    // Comparing whole vectors also rejects a repeated or additional notification. nbuffers can be
    // read below, yet must not be announced among these.
    EXPECT_EQ(asNotified, std::vector<QUB_ATOM>(asAtoms, asAtoms + 4));

    EXPECT_EQ(Property(sPixmap, 0, "nbuffers"), Bytes{1});
    EXPECT_EQ(Property(sPixmap, 0, "visibility"), Bytes{0});
    EXPECT_EQ(Property(sPixmap, 0, "colorspace"), (Bytes{1, 0, 0, 0}));  // the later pair
    EXPECT_EQ(Property(sPixmap, 0, "chromaUinterp"), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Property(sPixmap, 0, "chromaVinterp"), (Bytes{0, 0, 0, 0}));

    // RGB with no attributes at all; the record has one buffer.
    QUB_PIXMAP sPlain = QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_ARGB_8888, nullptr);
    ASSERT_NE(sPlain, 0u);
    QUB_SURFACE_INFO sInfo;
    ASSERT_TRUE(QUBGetSurfaceInfo(sPlain, &sInfo));
    EXPECT_EQ(sInfo.uiNumBuffers, 1u);
    FreeInfo(sInfo);
    QUBDestroyPixmap(sPlain);
    QUBDestroyPixmap(sPixmap);
    EXPECT_TRUE(HandledErrors().empty());
}

TEST_F(QublibWindows, FrameRateIsPublishedOncePerSecond)
{
    Open();
    QUB_WINDOW sWindow = NewWindow();
    QUB_ATOM sFPS = QUBInternAtom("fps");
    QUBClearEventQueue();
    int64_t iStart = NowMs();
    int iFrames = 0;
    unsigned uiPublished = 0;
    // Frames until the first rate appears, then a few more within the second.
    while (NowMs() - iStart < 1400) {
        QUBFrameComplete(sWindow);
        iFrames++;
        usleep(40000);
    }
    QUB_EVENT sEvent;
    while (QUBNextQueuedEvent(&sEvent))
        if (sEvent.eType == QUB_EVENT_PROPERTY_NOTIFY && sEvent.sPropertyName == sFPS)
            uiPublished++;
    EXPECT_EQ(uiPublished, 1u) << iFrames << " frames";
    Bytes ab = Property(sWindow, 0, "fps");
    ASSERT_EQ(ab.size(), 8u);
    uint64_t ui64Bits = 0;
    for (int i = 7; i >= 0; i--)
        ui64Bits = ui64Bits << 8 | ab[static_cast<size_t>(i)];
    double dFPS;
    memcpy(&dFPS, &ui64Bits, sizeof(dFPS));
    // 40 ms a frame, less under a slow build: a rate, not a count.
    EXPECT_GT(dFPS, 5.0);
    // 1000 ms divided by 40 ms gives at most 25 frames a second, and 26 leaves a small margin. The
    // total of about 35 frames would fail here.
    EXPECT_LT(dFPS, 26.0);
}

}  // namespace
}  // namespace qubtest
