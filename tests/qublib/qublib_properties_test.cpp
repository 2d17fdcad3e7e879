// Atoms and properties: chunking on the wire, plain negative answers, usage
// errors, and a value that changes while it is read.
#include "qublib_fixture.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace qubtest {
namespace {

// The first bytes (up to 16) of every message this process sent, from the
// QUB_TRANS_DEBUG dump.
std::vector<Bytes> SentMessages(const std::string &sDump)
{
    std::vector<Bytes> aab;
    std::istringstream sLines(sDump);
    std::string sLine;
    while (std::getline(sLines, sLine)) {
        // Keeps only the first dump line of a sent message: the direction mark, offset zero and
        // two spaces, 12 characters in all. Lines with a higher offset or another mark are
        // skipped, which is why at most 16 bytes of a message are seen.
        if (sLine.compare(0, 12, "> 00000000  ") != 0)
            continue;
        std::istringstream sTokens(sLine.substr(12));
        std::string sToken;
        Bytes ab;
        // The hex column ends at the "|". A "**" token still takes up one byte, entered as 0, so
        // that the bytes after it keep their offsets.
        while (sTokens >> sToken && sToken[0] != '|')
            ab.push_back(sToken == "**" ? 0
                                        : static_cast<uint8_t>(std::stoul(sToken, nullptr, 16)));
        aab.push_back(ab);
    }
    return aab;
}

// A sent message summed up: opcode, then position and length where it has them.
std::string Describe(const Bytes &ab)
{
    char ac[64];
    // An empty message must not be indexed; it takes the default branch and reads "op255".
    switch (ab.empty() ? 0xff : ab[0]) {
    case qubsrv::kSetProperty:
        snprintf(ac, sizeof(ac), "SET %u", qubsrv::Get16(ab, 8));
        break;
    case qubsrv::kWriteProperty:
        // Flags are at byte 8, the position at 9 and the length at 13, so the last byte needed is
        // 14 and the 16 dumped bytes are enough. An entry "WRITE f2 p0 482" means flags 2,
        // position 0 and 482 bytes.
        snprintf(ac, sizeof(ac), "WRITE f%u p%u %u", ab[8], qubsrv::Get32(ab, 9),
                 qubsrv::Get16(ab, 13));
        break;
    case qubsrv::kReadProperty:
        snprintf(ac, sizeof(ac), "READ p%u %u", qubsrv::Get32(ab, 8), qubsrv::Get16(ab, 12));
        break;
    case qubsrv::kPropertyLength:
        snprintf(ac, sizeof(ac), "LENGTH");
        break;
    default:
        snprintf(ac, sizeof(ac), "op%u", ab.empty() ? 255u : ab[0]);
    }
    return ac;
}

std::vector<std::string> Describe(const std::vector<Bytes> &aab)
{
    std::vector<std::string> as;
    for (const Bytes &ab : aab)
        as.push_back(Describe(ab));
    return as;
}

// The bytes repeat only after 256 places, and the chunk size 1009 is no multiple of that: offset
// 1009 holds 61 plus the seed where offset 0 holds the seed. A chunk stored or read at the wrong
// place therefore shows up in a comparison.
Bytes Pattern(size_t uiLength, unsigned uiSeed = 0)
{
    Bytes ab(uiLength);
    for (size_t i = 0; i < uiLength; i++)
        ab[i] = static_cast<uint8_t>(i * 13 + uiSeed);
    return ab;
}

using QublibProperties = LibTest;

TEST_F(QublibProperties, ChunksOnTheWire)
{
    // Set only while the display is opened; the dumps captured further down rely on that being
    // enough.
    setenv("QUB_TRANS_DEBUG", "1", 1);
    Open();
    unsetenv("QUB_TRANS_DEBUG");
    QUB_WINDOW sWindow = NewWindow();
    // 2500 bytes split into 1009 + 1009 + 482. When setting, the later chunks carry flags 2 and
    // stay at position 0; when reading, the position rises through 0, 1009 and 2018. Lengths 1009
    // and 1010 lie on both sides of the point where a second chunk is needed.
    const struct {
        unsigned long ulLength;
        std::vector<std::string> asSet, asGet;
    } asCases[] = {
        {2500,
         {"SET 1009", "WRITE f2 p0 1009", "WRITE f2 p0 482"},
         {"LENGTH", "READ p0 1009", "READ p1009 1009", "READ p2018 482"}},
        {1009, {"SET 1009"}, {"LENGTH", "READ p0 1009"}},
        {1010, {"SET 1009", "WRITE f2 p0 1"}, {"LENGTH", "READ p0 1009", "READ p1009 1"}},
        {5, {"SET 5"}, {"LENGTH", "READ p0 5"}},
    };
    unsigned uiCase = 0;
    for (const auto &s : asCases) {
        // Interned before the capture starts, so its own request stays out of the dump. Each case
        // has a new atom and, through uiCase, another seed, so a value left from an earlier case
        // cannot match.
        QUB_ATOM sAtom = QUBInternAtom(("chunked" + std::to_string(uiCase++)).c_str());
        Bytes abValue = Pattern(s.ulLength, uiCase);
        testing::internal::CaptureStderr();
        // The result is kept and checked after the capture has ended, so that the capture holds
        // nothing but what this one call writes.
        bool bSet = QUBSetProperty(sWindow, sAtom, s.ulLength, abValue.data());
        std::string sSetDump = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bSet);
        EXPECT_EQ(Describe(SentMessages(sSetDump)), s.asSet) << s.ulLength;

        unsigned long ulLength = 0;
        void *pvData = nullptr;
        testing::internal::CaptureStderr();
        bool bGot = QUBGetProperty(sWindow, sAtom, &ulLength, &pvData);
        std::string sGetDump = testing::internal::GetCapturedStderr();
        // Has to stop the test, since pvData is read and freed below.
        ASSERT_TRUE(bGot);
        EXPECT_EQ(Describe(SentMessages(sGetDump)), s.asGet) << s.ulLength;
        ASSERT_EQ(ulLength, s.ulLength);
        EXPECT_EQ(Bytes(static_cast<uint8_t *>(pvData), static_cast<uint8_t *>(pvData) + ulLength),
                  abValue);
        // A property value is released with free(), while the atom lists and names in the next
        // test go through ZELSRVFreeUserModeMem.
        free(pvData);
    }

    // Length 0 sends nothing and creates nothing.
    QUB_ATOM sEmpty = QUBInternAtom("never-set");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(QUBSetProperty(sWindow, sEmpty, 0, nullptr));
    EXPECT_TRUE(SentMessages(testing::internal::GetCapturedStderr()).empty());
    unsigned long ulLength = 7;
    void *pvData = nullptr;
    // The failing read shows that the call with length 0 did not create the property.
    EXPECT_FALSE(QUBGetProperty(sWindow, sEmpty, &ulLength, &pvData));

    // A value of length 0 is read by its length alone.
    auto psPeer = RawPeer();
    QUB_ATOM sZero = QUBInternAtom("zero-length");
    // The library sends nothing for length 0, so a raw peer has to create the empty property.
    ASSERT_EQ(psPeer->Call(qubsrv::SetProperty(0, 0, sZero, {})).Op(), qubsrv::kSetProperty);
    testing::internal::CaptureStderr();
    bool bGot = QUBGetProperty(0, sZero, &ulLength, &pvData);
    std::string sDump = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bGot);
    EXPECT_EQ(ulLength, 0u);
    // An empty property differs from a missing one: the call succeeds, gives length 0 and still
    // returns a buffer that the caller frees.
    EXPECT_NE(pvData, nullptr);
    free(pvData);
    EXPECT_EQ(Describe(SentMessages(sDump)), std::vector<std::string>{"LENGTH"});
    EXPECT_TRUE(HandledErrors().empty());
}

TEST_F(QublibProperties, NamespacesWritesAndLists)
{
    Open();
    QUB_WINDOW sWindow = NewWindow();
    QUB_ATOM sAtom = QUBInternAtom("text");
    // The same atom gets a value in the normal and in the restricted namespace; the later checks
    // show that writes to one leave the other alone.
    ASSERT_TRUE(QUBSetProperty(sWindow, sAtom, 5, "hello"));
    ASSERT_TRUE(QUBSetRestrictedProperty(sWindow, sAtom, 3, "abc"));
    const struct {
        int iFlags;
        unsigned long ulPosition;
        const char *pszData;
        // Each row works on the result of the row before, so their order matters. Flags 0 insert
        // at the position, and append goes to the end although its position is 0. The last row
        // starts at 6, on the final ">" of a 7-byte value, so it replaces one byte and adds one.
        const char *pszResult;
    } asWrites[] = {{QUB_WRITE_OVERWRITE, 1, "EY", "hEYlo"},
                    {0, 0, "<", "<hEYlo"},
                    {QUB_WRITE_APPEND, 0, ">", "<hEYlo>"},
                    {QUB_WRITE_OVERWRITE, 6, "!!", "<hEYlo!!"}};
    for (const auto &s : asWrites) {
        ASSERT_TRUE(QUBWriteProperty(sWindow, sAtom, s.iFlags, s.ulPosition,
                                     static_cast<unsigned>(strlen(s.pszData)), s.pszData));
        unsigned long ulLength = 0;
        void *pvData = nullptr;
        ASSERT_TRUE(QUBGetProperty(sWindow, sAtom, &ulLength, &pvData));
        EXPECT_EQ(std::string(static_cast<char *>(pvData), ulLength), s.pszResult);
        free(pvData);
    }
    unsigned long ulLength = 0;
    void *pvData = nullptr;
    ASSERT_TRUE(QUBWriteRestrictedProperty(sWindow, sAtom, QUB_WRITE_APPEND, 0, 1, "d"));
    ASSERT_TRUE(QUBGetRestrictedProperty(sWindow, sAtom, &ulLength, &pvData));
    EXPECT_EQ(std::string(static_cast<char *>(pvData), ulLength), "abcd");
    free(pvData);
    // Namespace 1 passed by number reaches the same value as the restricted calls.
    ASSERT_TRUE(QUBGetPropertyEx(sWindow, 1, sAtom, &ulLength, &pvData));
    EXPECT_EQ(std::string(static_cast<char *>(pvData), ulLength), "abcd");
    free(pvData);
    EXPECT_TRUE(QUBRestrictedPropertyLength(sWindow, sAtom, &ulLength));
    EXPECT_EQ(ulLength, 4u);

    unsigned uiCount = 0;
    QUB_ATOM *psAtoms = nullptr;
    QUBListProperties(sWindow, &uiCount, &psAtoms);
    // Copied first, because the library's array is freed on the next line.
    std::vector<QUB_ATOM> asNormal(psAtoms, psAtoms + uiCount);
    ZELSRVFreeUserModeMem(psAtoms);
    EXPECT_NE(std::find(asNormal.begin(), asNormal.end(), sAtom), asNormal.end());
    // The test did not set "nbuffers" or "buffer0"; they come with the window, the first in the
    // normal list and the second in the restricted one.
    EXPECT_NE(std::find(asNormal.begin(), asNormal.end(), QUBInternAtom("nbuffers")),
              asNormal.end());
    QUBListRestrictedProperties(sWindow, &uiCount, &psAtoms);
    std::vector<QUB_ATOM> asRestricted(psAtoms, psAtoms + uiCount);
    ZELSRVFreeUserModeMem(psAtoms);
    EXPECT_NE(std::find(asRestricted.begin(), asRestricted.end(), QUBInternAtom("buffer0")),
              asRestricted.end());
    EXPECT_EQ(std::find(asRestricted.begin(), asRestricted.end(), QUBInternAtom("nbuffers")),
              asRestricted.end());

    // Atoms: a name of 255 bytes is whole; names come back.
    std::string sLong(255, 'q');
    // 255 bytes is the longest name tested as valid; one of 256 ends the process, as
    // UsageErrorsAreFatal checks.
    QUB_ATOM sLongAtom = QUBInternAtom(sLong.c_str());
    ASSERT_NE(sLongAtom, 0u);
    EXPECT_EQ(QUBInternAtom(sLong.c_str()), sLongAtom);
    char *pszName = nullptr;
    ASSERT_TRUE(QUBAtomName(sLongAtom, &pszName));
    EXPECT_EQ(std::string(pszName), sLong);
    ZELSRVFreeUserModeMem(pszName);
    EXPECT_TRUE(HandledErrors().empty());
}

TEST_F(QublibProperties, PlainNegativeAnswersSkipTheHandler)
{
    Open();
    QUBSetErrorHandler(RecordError);
    QUB_WINDOW sWindow = NewWindow();
    QUB_ATOM sMissing = QUBInternAtom("missing");
    unsigned long ulLength = 0;
    void *pvData = nullptr;
    char *pszName = nullptr;
    // The calls run while this table is being filled, in row order, so all of them are done before
    // the loop looks at the first result.
    const struct {
        const char *pszWhat;
        bool bResult;
    } asCases[] = {
        {"length of a missing property", QUBPropertyLength(sWindow, sMissing, &ulLength) != 0},
        {"length on a missing window", QUBPropertyLength(sWindow + 40, sMissing, &ulLength) != 0},
        {"get of a missing property", QUBGetProperty(sWindow, sMissing, &ulLength, &pvData) != 0},
        {"get on a missing window",
         QUBGetProperty(sWindow + 40, sMissing, &ulLength, &pvData) != 0},
        {"restricted get of a missing property",
         QUBGetRestrictedProperty(sWindow, sMissing, &ulLength, &pvData) != 0},
        {"name of an unknown atom", QUBAtomName(0x7ffffff0u, &pszName) != 0},
    };
    for (const auto &s : asCases)
        EXPECT_FALSE(s.bResult) << s.pszWhat;
    // Must hold before the refusals below, because the last check compares the complete list.
    EXPECT_TRUE(HandledErrors().empty());

    // Other refusals reach the handler and give the failure value.
    auto psPeer = RawPeer();
    Message sCreated = psPeer->Call(qubsrv::CreateWindow(8, 8));
    // The reply carries the new window's 16-bit number after the opcode. The window belongs to the
    // peer, which is why the restricted read from this client is refused.
    unsigned uiOther = qubsrv::Get16(sCreated.ab, 1);
    EXPECT_FALSE(QUBGetRestrictedProperty(uiOther, sMissing, &ulLength, &pvData));  // BAD_ACCESS
    EXPECT_FALSE(QUBSetProperty(sWindow + 40, sMissing, 3, "abc"));                 // BAD_WINDOW
    // A write does not create a property; only a set does.
    EXPECT_FALSE(QUBWriteProperty(sWindow, sMissing, 0, 0, 1, "x"));                // BAD_PROPERTY
    // The odd start value and the null pointer show that a refused list call leaves both outputs
    // as they were.
    unsigned uiCount = 77;
    QUB_ATOM *psAtoms = nullptr;
    QUBListProperties(sWindow + 40, &uiCount, &psAtoms);
    EXPECT_EQ(uiCount, 77u);
    EXPECT_EQ(psAtoms, nullptr);
    // Exactly the four refusals in the order of the calls; the six plain negative answers above
    // added nothing.
    EXPECT_EQ(HandledErrors(), (std::vector<int>{QUB_ERROR_BAD_ACCESS, QUB_ERROR_BAD_WINDOW,
                                                 QUB_ERROR_BAD_PROPERTY, QUB_ERROR_BAD_WINDOW}));
}

// Usage errors end the process before anything is sent (no display is open
// here, so a request would fail differently).
TEST_F(QublibProperties, UsageErrorsAreFatal)
{
    // One byte over the longest name that is accepted.
    std::string sLong(256, 'x');
    char ac[8] = {};
    // The outputs are left unset, since each call below ends its process before it would use them.
    unsigned long ulLength;
    void *pvData;
    unsigned uiCount;
    QUB_ATOM *psAtoms;
    QUB_SIZE sSize = {8, 8};
    // Attribute lists are pairs of name and value, ended by a 0 in the place of a name.
    const unsigned auiChromaU[] = {QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP, 1, 0};
    const unsigned auiChromaV[] = {QUB_PIXMAP_ATTRIB_YUV_CHROMA_V_INTERP, 2, 0};
    const unsigned auiColour[] = {QUB_PIXMAP_ATTRIB_YUV_COLORSPACE, 1, 0};
    const unsigned auiBadValue[] = {QUB_PIXMAP_ATTRIB_YUV_COLORSPACE, 5, 0};
    // The first 0 is the value of the chroma attribute and the second ends the list. The message
    // expected for this list is the same as for a bad colourspace value.
    const unsigned auiBadChroma[] = {QUB_PIXMAP_ATTRIB_YUV_COLORSPACE, 1,
                                     QUB_PIXMAP_ATTRIB_YUV_CHROMA_V_INTERP, 0, 0};
    const unsigned auiBadAttribute[] = {7, 1, 0};
    const unsigned auiNoColour[] = {QUB_PIXMAP_ATTRIB_STRIDE, 64, 0};
    // EXPECT_DEATH runs the call in a child process and matches its stderr, so this process lives
    // on for the next check.
    EXPECT_DEATH(QUBInternAtom(sLong.c_str()), "atom name too long");
    EXPECT_DEATH(QUBSetPropertyEx(1, 256, 1, 1, ac), "namespace value out of range");
    EXPECT_DEATH(QUBGetPropertyEx(1, -1, 1, &ulLength, &pvData), "namespace value out of range");
    EXPECT_DEATH(QUBPropertyLengthEx(1, 300, 1, &ulLength), "namespace value out of range");
    EXPECT_DEATH(QUBListPropertiesEx(1, 256, &uiCount, &psAtoms), "namespace value out of range");
    EXPECT_DEATH(QUBWritePropertyEx(1, 256, 1, 0, 0, 1, ac), "namespace value out of range");
    // 256 is the lowest flag bit that does not fit in one byte, just as 65536 below is the first
    // length that does not fit in 16 bits.
    EXPECT_DEATH(QUBWriteProperty(1, 1, 256, 0, 1, ac), "out-of-range bit set in flags");
    EXPECT_DEATH(QUBWriteProperty(1, 1, 0, 0, 65536, ac), "uiLength too large for 16-bit field");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_ARGB_8888, auiChromaU),
                 "chroma U interpolation attribute is only valid on YUV pixelformats");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_RGB_565, auiChromaV),
                 "chroma V interpolation attribute is only valid on YUV pixelformats");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_ARGB_8888, auiColour),
                 "colorspace attribute is only valid on YUV pixelformats");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_NV12, auiBadValue),
                 "invalid colorspace attribute");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_YUYV, auiBadChroma),
                 "invalid colorspace attribute");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_NV12, auiBadAttribute),
                 "invalid attribute");
    // A list without a colourspace and no list at all must fail in the same way for a YUV format.
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_YV12, auiNoColour),
                 "colorspace attribute must be set for YUV pixelformats");
    EXPECT_DEATH(QUBCreatePixmap(0, sSize, QUB_PIXEL_FORMAT_YV12, nullptr),
                 "colorspace attribute must be set for YUV pixelformats");
    EXPECT_DEATH(QUBFrameComplete(12345), "client data for window was missing");
}

// Another client shrinks and grows the value between the chunks of every
// read: each read ends cleanly with a prefix of the value.
using QublibPropertyThreads = LibTest;

TEST_F(QublibPropertyThreads, ValueChangingWhileRead)
{
    Open();
    QUBSetErrorHandler(RecordError);
    QUB_ATOM sAtom = QUBInternAtom("churn");
    // Neighbouring lengths differ widely, so a read of several chunks can meet both a shorter and
    // a longer value. 0, exactly one chunk (1009) and one byte more than two chunks (2019) are
    // among them.
    const size_t auiLengths[] = {5000, 10, 3000, 0, 1009, 1500, 2019, 700};
    // Every value written is a prefix of this one, so a byte at a given offset is the same in all
    // versions. A read put together from several versions can thus be checked with a single
    // memcmp.
    Bytes abFull = Pattern(5000);
    // The property has to exist before the reads start, as each of them is required to succeed.
    ASSERT_TRUE(QUBSetProperty(0, sAtom, 5000, abFull.data()));

    std::atomic<bool> bStop{false};
    std::atomic<int> iWrites{0};
    std::thread sWriter([&] {
        // The writer has a connection of its own; the library's display is used by the main thread
        // alone.
        Peer sPeer(Srv());
        sPeer.Call(qubsrv::Announce(0));
        for (size_t i = 0; !bStop.load(); i++) {
            size_t uiLength = auiLengths[i % (sizeof(auiLengths) / sizeof(auiLengths[0]))];
            sPeer.Call(qubsrv::SetProperty(
                0, 0, sAtom, Bytes(abFull.begin(), abFull.begin() + static_cast<long>(uiLength))));
            iWrites.fetch_add(1);
        }
    });
    std::set<unsigned long> asLengthsSeen;
    int64_t iEnd = NowMs() + 1500;
    int iReads = 0;
    // Goes on until both 1.5 seconds and 50 reads are reached, so a slow machine still makes
    // enough reads.
    while (NowMs() < iEnd || iReads < 50) {
        unsigned long ulLength = 0;
        void *pvData = nullptr;
        ASSERT_TRUE(QUBGetProperty(0, sAtom, &ulLength, &pvData));
        ASSERT_LE(ulLength, 5000u);
        ASSERT_EQ(memcmp(pvData, abFull.data(), ulLength), 0) << ulLength;
        free(pvData);
        asLengthsSeen.insert(ulLength);
        iReads++;
    }
    bStop.store(true);
    sWriter.join();
    // Whatever the server answered to a chunk that the value no longer reached, none of it may get
    // to the handler.
    EXPECT_TRUE(HandledErrors().empty());
    // These two guard the test itself: the writer must really have run, and the reader must have
    // met more than one length.
    EXPECT_GT(iWrites.load(), 10);
    EXPECT_GT(asLengthsSeen.size(), 1u);
}

}  // namespace
}  // namespace qubtest
