// GPU services stand-in: devices and heaps, device memory shared between two
// processes, the user-mode heap and failure injection.

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelsrv.h"
#include "../common/fd_socket.h"

namespace {

// Connection, the QRN device and the general heap, as a caller sets them up.
struct Services {
    // Null means not acquired. Close releases only the handles that are non-null, so it also works
    // after an Open that stopped part way.
    ZELSRV_CONNECTION *psConnection = nullptr;
    ZELSRV_DEV_DATA sDevData = {};
    KOR_HANDLE hContext = nullptr;
    KOR_HANDLE hGeneralHeap = nullptr;

    // Each step feeds the next: the connection gives the device list, the device index gives
    // sDevData, and sDevData gives the context with its heaps. On false, whatever was already
    // obtained stays in the fields.
    bool Open()
    {
        if (ZELSRVConnect(&psConnection, ZELSRV_CONNECT_CLIENT) != ZELSRV_OK)
            return false;
        ZELSRV_DEVICE_IDENTIFIER asDevices[ZELSRV_MAX_DEVICES];
        KOR_UINT32 uiCount = 0;
        if (ZELSRVEnumerateDevices(psConnection, &uiCount, asDevices) != ZELSRV_OK)
            return false;
        bool bFound = false;
        // The loop ends at the first QRN device, so sDevData is acquired at most once.
        for (KOR_UINT32 i = 0; i < uiCount && !bFound; i++) {
            if (asDevices[i].eDeviceType == ZELSRV_DEVICE_TYPE_QRN) {
                if (ZELSRVAcquireDeviceData(psConnection, asDevices[i].ui32DeviceIndex, &sDevData,
                                            ZELSRV_DEVICE_TYPE_QRN) != ZELSRV_OK)
                    return false;
                bFound = true;
            }
        }
        if (!bFound)
            return false;
        ZELSRV_HEAP_INFO asHeaps[ZELSRV_MAX_CLIENT_HEAPS];
        KOR_UINT32 uiHeaps = 0;
        if (ZELSRVCreateDeviceMemContext(&sDevData, &hContext, &uiHeaps, asHeaps) != ZELSRV_OK)
            return false;
        // The general heap is recognised by zero index bits in its ID, not by its place in the
        // array. The first match is kept.
        for (KOR_UINT32 i = 0; i < uiHeaps; i++)
            if ((asHeaps[i].ui32HeapID & ZELSRV_HEAP_INDEX_MASK) == 0 && !hGeneralHeap)
                hGeneralHeap = asHeaps[i].hDevMemHeap;
        return hGeneralHeap != nullptr;
    }
    // Releases in reverse order of Open: the context goes first because sDevData, which came from
    // the connection, is needed to destroy it. The handles are then cleared, so a second call does
    // nothing.
    void Close()
    {
        if (hContext)
            ZELSRVDestroyDeviceMemContext(&sDevData, hContext);
        if (psConnection)
            ZELSRVDisconnect(psConnection);
        hContext = nullptr;
        psConnection = nullptr;
    }
};

// Pins down what Services::Open relies on: a QRN device in the list, and a general heap that can
// be told apart by its index bits.
TEST(QubGpuServices, OneQrnDeviceAndOneGeneralHeap)
{
    ZELSRV_CONNECTION *psConnection = nullptr;
    ASSERT_EQ(ZELSRVConnect(&psConnection, ZELSRV_CONNECT_SERVER), ZELSRV_OK);
    ZELSRV_DEVICE_IDENTIFIER asDevices[ZELSRV_MAX_DEVICES];
    KOR_UINT32 uiCount = 0;
    ASSERT_EQ(ZELSRVEnumerateDevices(psConnection, &uiCount, asDevices), ZELSRV_OK);
    ASSERT_EQ(uiCount, 1u);
    EXPECT_EQ(asDevices[0].eDeviceType, ZELSRV_DEVICE_TYPE_QRN);
    // Checks the number behind the enumerator too, so renumbering the enum is noticed even though
    // the comparison by name would still pass.
    EXPECT_EQ(static_cast<int>(asDevices[0].eDeviceType), 7);
    EXPECT_EQ(asDevices[0].eDeviceClass, ZELSRV_DEVICE_CLASS_3D);
    EXPECT_EQ(asDevices[0].ui32DeviceIndex, 0u);

    ZELSRV_DEV_DATA sDevData;
    // Device 0 exists but is not of type 3, so a type that does not match must be refused.
    EXPECT_NE(ZELSRVAcquireDeviceData(psConnection, 0, &sDevData,
                                      static_cast<ZELSRV_DEVICE_TYPE>(3)),
              ZELSRV_OK);
    // With one device the only index is 0, so 1 is just past the end.
    EXPECT_NE(ZELSRVAcquireDeviceData(psConnection, 1, &sDevData, ZELSRV_DEVICE_TYPE_QRN),
              ZELSRV_OK);
    // UNKNOWN acts as a wildcard: it is accepted for device 0, where the mismatched type above is
    // not.
    EXPECT_EQ(ZELSRVAcquireDeviceData(psConnection, 0, &sDevData, ZELSRV_DEVICE_TYPE_UNKNOWN),
              ZELSRV_OK);
    ASSERT_EQ(ZELSRVAcquireDeviceData(psConnection, 0, &sDevData, ZELSRV_DEVICE_TYPE_QRN),
              ZELSRV_OK);

    KOR_HANDLE hContext = nullptr;
    ZELSRV_HEAP_INFO asHeaps[ZELSRV_MAX_CLIENT_HEAPS];
    KOR_UINT32 uiHeaps = 0;
    ASSERT_EQ(ZELSRVCreateDeviceMemContext(&sDevData, &hContext, &uiHeaps, asHeaps), ZELSRV_OK);
    ASSERT_GE(uiHeaps, 2u);
    // The first heap must not be the general one, so a caller that takes asHeaps[0] without
    // looking at the index bits gets the wrong heap.
    EXPECT_NE(asHeaps[0].ui32HeapID & ZELSRV_HEAP_INDEX_MASK, 0u);
    int iGeneral = 0;
    KOR_HANDLE hFirst = nullptr, hLast = nullptr;
    // Keeps both the first and the last match, so that callers which stop at the first hit and
    // callers which let the last one win end up with the same heap.
    for (KOR_UINT32 i = 0; i < uiHeaps; i++) {
        if ((asHeaps[i].ui32HeapID & ZELSRV_HEAP_INDEX_MASK) == 0) {
            iGeneral++;
            if (!hFirst)
                hFirst = asHeaps[i].hDevMemHeap;
            hLast = asHeaps[i].hDevMemHeap;
        }
    }
    EXPECT_EQ(iGeneral, 1);
    EXPECT_EQ(hFirst, hLast);
    EXPECT_EQ(ZELSRVDestroyDeviceMemContext(&sDevData, hContext), ZELSRV_OK);
    EXPECT_EQ(ZELSRVDisconnect(psConnection), ZELSRV_OK);
}

// Sends one descriptor over a socket, raw.
void SendFD(int iSocket, int iFD)
{
    // A stream socket needs at least one byte of ordinary data to carry a descriptor along.
    // ReceiveFD checks that one byte arrives but not its value.
    char cByte = 'm';
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(mftest::SendWithFD(iSocket, &cByte, 1, iFD, 0), 1);
}

// Returns the first descriptor received, which the caller must then close, or -1 when the read did
// not give exactly one byte or no descriptor came with it.
int ReceiveFD(int iSocket)
{
    char cByte;
    std::vector<int> aiFDs;
    if (mftest::ReceiveWithFDs(iSocket, &cByte, 1, aiFDs, 0) != 1 || aiFDs.empty())
        return -1;
    // Extra descriptors are already open in this process, so they are closed here rather than
    // leaked.
    for (size_t i = 1; i < aiFDs.size(); i++)
        close(aiFDs[i]);
    return aiFDs[0];
}

// Child side: map the received memory, check the parent's bytes, write its
// own, and try to change the size. Exit status 0 when all went as expected.
int ChildMapsAndWrites(int iSocket)
{
    // The child opens its own connection, context and heap instead of using the parent's handles.
    // Each failure below has its own exit status, so the status the parent prints names the step.
    Services sServices;
    if (!sServices.Open())
        return 10;
    int iFD = ReceiveFD(iSocket);
    if (iFD < 0)
        return 11;
    ZELSRV_CLIENT_MEM_INFO *psMem = nullptr;
    if (ZELSRVMapDeviceMemory2(&sServices.sDevData, iFD, sServices.hGeneralHeap, &psMem) !=
        ZELSRV_OK)
        return 12;
    // The child passed no size to the map call, so 8192 has to come from the memory behind the
    // descriptor.
    if (psMem->uiAllocSize != 8192)
        return 13;
    unsigned char *pby = static_cast<unsigned char *>(psMem->pvLinAddr);
    // The cast keeps the value modulo 256: at i = 100 the expected byte is 300 - 256 = 44. The
    // parent filled the memory with the same formula.
    for (size_t i = 0; i < 8192; i++)
        if (pby[i] != static_cast<unsigned char>(i * 3))
            return 14;
    // The new pattern differs from the old one at every byte: (5i + 1) - 3i = 2i + 1 is odd, so it
    // is never 0 modulo 256. A byte the child failed to change can't pass the parent's check.
    for (size_t i = 0; i < 8192; i++)
        pby[i] = static_cast<unsigned char>(i * 5 + 1);
    // Shrinking must be refused with EPERM, the error a size seal gives. If it worked, the other
    // process would get SIGBUS on touching pages past the new end. errno is read only when the
    // call has failed.
    if (ftruncate(iFD, 4096) == 0 || errno != EPERM)
        return 15;
    // Growing is refused as well, so the size is fixed in both directions.
    if (ftruncate(iFD, 16384) == 0 || errno != EPERM)
        return 16;
    if (ZELSRVUnmapDeviceMemory(&sServices.sDevData, psMem) != ZELSRV_OK)
        return 17;
    close(iFD);
    sServices.Close();
    return 0;
}

TEST(QubGpuServices, TwoProcessesShareDeviceMemory)
{
    Services sServices;
    ASSERT_TRUE(sServices.Open());
    ZELSRV_CLIENT_MEM_INFO *psMem = nullptr;
    ASSERT_EQ(ZELSRVAllocDeviceMem(&sServices.sDevData, sServices.hGeneralHeap, 0x10000003u, 8192,
                                   0, &psMem),
              ZELSRV_OK);
    ASSERT_NE(psMem, nullptr);
    EXPECT_EQ(psMem->uiAllocSize, 8192u);
    EXPECT_NE(psMem->sDevVAddr.uiAddr, 0u);
    unsigned char *pby = static_cast<unsigned char *>(psMem->pvLinAddr);
    // Filled before the export and the fork, so the bytes are in place whenever the child maps the
    // memory.
    for (size_t i = 0; i < 8192; i++)
        pby[i] = static_cast<unsigned char>(i * 3);

    int iExported = -1;
    ASSERT_EQ(ZELSRVExportDeviceMem2(&sServices.sDevData, psMem, &iExported), ZELSRV_OK);
    ASSERT_GE(iExported, 0);
    EXPECT_TRUE(fcntl(iExported, F_GETFD) & FD_CLOEXEC);
    // Every export gives a descriptor of its own. Closing the second must leave the first usable,
    // as it is sent to the child below.
    int iSecond = -1;
    ASSERT_EQ(ZELSRVExportDeviceMem2(&sServices.sDevData, psMem, &iSecond), ZELSRV_OK);
    EXPECT_NE(iSecond, iExported);
    close(iSecond);

    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair), 0);
    // Empties the stdio buffers so that the child does not inherit pending output that could be
    // printed twice.
    fflush(nullptr);
    pid_t iChild = fork();
    ASSERT_GE(iChild, 0);
    if (iChild == 0) {
        // If the child kept the parent's end open, its read would never see end of file should the
        // parent go away.
        close(aiPair[0]);
        // _exit keeps the child from returning into the test runner and from running the parent's
        // exit handlers.
        _exit(ChildMapsAndWrites(aiPair[1]));
    }
    close(aiPair[1]);
    // A descriptor in flight holds its own reference to the memory, so the parent can close its
    // copy at once, even if the child has not read the message yet.
    SendFD(aiPair[0], iExported);
    close(iExported);
    int iStatus = 0;
    // Waiting for the child to end also orders the memory accesses: all of its writes are done
    // before the parent reads the bytes back.
    ASSERT_EQ(waitpid(iChild, &iStatus, 0), iChild);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    close(aiPair[0]);

    // Folds 8192 comparisons into one flag, so a mismatch gives one failure instead of thousands.
    bool bSeen = true;
    for (size_t i = 0; i < 8192; i++)
        bSeen = bSeen && pby[i] == static_cast<unsigned char>(i * 5 + 1);
    EXPECT_TRUE(bSeen);
    EXPECT_EQ(ZELSRVFreeDeviceMem(&sServices.sDevData, psMem), ZELSRV_OK);
    sServices.Close();
}

TEST(QubGpuServices, MapRefusesWhatIsNotDeviceMemory)
{
    Services sServices;
    ASSERT_TRUE(sServices.Open());
    ZELSRV_CLIENT_MEM_INFO *psMem = nullptr;
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    // A pipe is a valid descriptor but has no memory behind it. The refusal must also leave the
    // output pointer null.
    EXPECT_NE(ZELSRVMapDeviceMemory2(&sServices.sDevData, aiPipe[0], sServices.hGeneralHeap, &psMem),
              ZELSRV_OK);
    EXPECT_EQ(psMem, nullptr);
    close(aiPipe[0]);
    close(aiPipe[1]);

    // A file its owner could still shrink.
    int iLoose = memfd_create("loose", MFD_CLOEXEC);
    ASSERT_GE(iLoose, 0);
    // Gives the file a real length, so emptiness can't be the reason it is refused.
    ASSERT_EQ(ftruncate(iLoose, 4096), 0);
    EXPECT_NE(ZELSRVMapDeviceMemory2(&sServices.sDevData, iLoose, sServices.hGeneralHeap, &psMem),
              ZELSRV_OK);
    close(iLoose);
    EXPECT_NE(ZELSRVMapDeviceMemory2(&sServices.sDevData, -1, sServices.hGeneralHeap, &psMem),
              ZELSRV_OK);
    sServices.Close();
}

TEST(QubGpuServices, UserModeHeap)
{
    unsigned char *pby = static_cast<unsigned char *>(ZELSRVAllocUserModeMem(4096));
    ASSERT_NE(pby, nullptr);
    // Writes the whole block, so that one smaller than requested has a chance to show up under a
    // memory checker or in the free.
    memset(pby, 0xcd, 4096);
    ZELSRVFreeUserModeMem(pby);

    unsigned char *pbyZero = static_cast<unsigned char *>(ZELSRVCallocUserModeMem(4096));
    ASSERT_NE(pbyZero, nullptr);
    bool bZero = true;
    for (size_t i = 0; i < 4096; i++)
        bZero = bZero && pbyZero[i] == 0;
    EXPECT_TRUE(bZero);

    for (size_t i = 0; i < 4096; i++)
        pbyZero[i] = static_cast<unsigned char>(i);
    // Growing from 4096 bytes to 1 << 20 = 1048576 makes a move to a new address likely, which
    // tests the copying of the old contents. pbyZero must not be used after this succeeds.
    unsigned char *pbyBig = static_cast<unsigned char *>(ZELSRVReallocUserModeMem(pbyZero, 1 << 20));
    ASSERT_NE(pbyBig, nullptr);
    bool bKept = true;
    for (size_t i = 0; i < 4096; i++)
        bKept = bKept && pbyBig[i] == static_cast<unsigned char>(i);
    EXPECT_TRUE(bKept);
    ZELSRVFreeUserModeMem(pbyBig);
    // Freeing null must be accepted, as with free().
    ZELSRVFreeUserModeMem(nullptr);
}

TEST(QubGpuServices, DebugOutput)
{
    // The statement runs in a child process whose stderr is matched against the pattern. The
    // _exit(0) is needed because EXPECT_EXIT fails if the statement returns.
    EXPECT_EXIT(
        {
            ZELSRVDebugPrintf(2, "dir/qub_ws.c", 12, "%s: failed %d", "Op", 5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "qub_ws.c:12: Op: failed 5\n");
    EXPECT_DEATH(ZELSRVDebugAssertFail("x/y.c", 3), "assertion failed at y.c:3");
}

// ---- failure injection -------------------------------------------------------------

struct FailCase {
    // Value for ZELSRV_FAIL: function names separated by commas, each with an optional ":n" that
    // makes calls fail from the nth on. The test name is built from it too.
    const char *pszSpec;
    std::function<bool()> fnFails;  // true when the injected failure showed
};

// False when Open itself fails, so a failure at an earlier step does not count. The output pointer
// must also still be null after the refused allocation.
bool AllocFails()
{
    Services s;
    if (!s.Open())
        return false;
    ZELSRV_CLIENT_MEM_INFO *psMem = nullptr;
    return ZELSRVAllocDeviceMem(&s.sDevData, s.hGeneralHeap, 0, 4096, 0, &psMem) != ZELSRV_OK &&
           psMem == nullptr;
}

// Runs an allocation through export, map, unmap and free; returns the name of
// the first step that failed ("" when none did).
std::string MemoryRoundTrip()
{
    Services s;
    if (!s.Open())
        return "open";
    ZELSRV_CLIENT_MEM_INFO *psMem = nullptr;
    if (ZELSRVAllocDeviceMem(&s.sDevData, s.hGeneralHeap, 0, 4096, 0, &psMem) != ZELSRV_OK)
        return "alloc";
    int iFD = -1;
    if (ZELSRVExportDeviceMem2(&s.sDevData, psMem, &iFD) != ZELSRV_OK)
        return "export";
    ZELSRV_CLIENT_MEM_INFO *psMapped = nullptr;
    if (ZELSRVMapDeviceMemory2(&s.sDevData, iFD, s.hGeneralHeap, &psMapped) != ZELSRV_OK)
        return "map";
    if (ZELSRVUnmapDeviceMemory(&s.sDevData, psMapped) != ZELSRV_OK)
        return "unmap";
    if (ZELSRVFreeDeviceMem(&s.sDevData, psMem) != ZELSRV_OK)
        return "free";
    // Destroys and disconnects by hand instead of through Close, which drops the results that are
    // needed here to name the failing step.
    if (ZELSRVDestroyDeviceMemContext(&s.sDevData, s.hContext) != ZELSRV_OK)
        return "destroy";
    s.hContext = nullptr;
    if (ZELSRVDisconnect(s.psConnection) != ZELSRV_OK)
        return "disconnect";
    return "";
}

// Walks the same road as Services::Open but names the step that failed, which Open's bool cannot
// do.
std::string OpenStep()
{
    ZELSRV_CONNECTION *psConnection = nullptr;
    // A failed connect that still hands out a pointer gets a name that matches no case in
    // FailCases, so it makes the Connect case fail.
    if (ZELSRVConnect(&psConnection, 0) != ZELSRV_OK)
        return psConnection == nullptr ? "connect" : "connect-with-handle";
    ZELSRV_DEVICE_IDENTIFIER asDevices[ZELSRV_MAX_DEVICES];
    KOR_UINT32 uiCount;
    if (ZELSRVEnumerateDevices(psConnection, &uiCount, asDevices) != ZELSRV_OK)
        return "enumerate";
    ZELSRV_DEV_DATA sDevData;
    if (ZELSRVAcquireDeviceData(psConnection, 0, &sDevData, ZELSRV_DEVICE_TYPE_QRN) != ZELSRV_OK)
        return "acquire";
    KOR_HANDLE hContext;
    ZELSRV_HEAP_INFO asHeaps[ZELSRV_MAX_CLIENT_HEAPS];
    KOR_UINT32 uiHeaps;
    if (ZELSRVCreateDeviceMemContext(&sDevData, &hContext, &uiHeaps, asHeaps) != ZELSRV_OK)
        return "context";
    ZELSRVDestroyDeviceMemContext(&sDevData, hContext);
    ZELSRVDisconnect(psConnection);
    return "";
}

// Each case expects the name of its own step, so a failure showing up anywhere else counts as a
// miss. In the last case both map and disconnect are set to fail, and "map" is expected because it
// comes first. Building the table calls no service; the lambdas run later, in the death test's
// child.
std::vector<FailCase> FailCases()
{
    return {
        {"Connect", [] { return OpenStep() == "connect"; }},
        {"EnumerateDevices", [] { return OpenStep() == "enumerate"; }},
        {"AcquireDeviceData", [] { return OpenStep() == "acquire"; }},
        {"CreateDeviceMemContext", [] { return OpenStep() == "context"; }},
        {"AllocDeviceMem", [] { return AllocFails(); }},
        {"ExportDeviceMem2", [] { return MemoryRoundTrip() == "export"; }},
        {"MapDeviceMemory2", [] { return MemoryRoundTrip() == "map"; }},
        {"UnmapDeviceMemory", [] { return MemoryRoundTrip() == "unmap"; }},
        {"FreeDeviceMem", [] { return MemoryRoundTrip() == "free"; }},
        {"DestroyDeviceMemContext", [] { return MemoryRoundTrip() == "destroy"; }},
        {"Disconnect", [] { return MemoryRoundTrip() == "disconnect"; }},
        {"AllocUserModeMem", [] { return ZELSRVAllocUserModeMem(16) == nullptr; }},
        {"CallocUserModeMem", [] { return ZELSRVCallocUserModeMem(16) == nullptr; }},
        {"ReallocUserModeMem",
         [] {
             // Only the realloc is named in the spec, so this allocation succeeds. A failed
             // realloc leaves the old block with its owner, hence the free of pv.
             void *pv = ZELSRVAllocUserModeMem(16);
             bool bFailed = ZELSRVReallocUserModeMem(pv, 32) == nullptr;
             ZELSRVFreeUserModeMem(pv);
             return bFailed;
         }},
        // The third call and every later one fail; the first two succeed.
        {"AllocUserModeMem:3",
         [] {
             void *pv1 = ZELSRVAllocUserModeMem(8);
             void *pv2 = ZELSRVAllocUserModeMem(8);
             void *pv3 = ZELSRVAllocUserModeMem(8);
             void *pv4 = ZELSRVAllocUserModeMem(8);
             return pv1 && pv2 && !pv3 && !pv4;
         }},
        // Several names at once; other functions stay untouched.
        {"Disconnect,MapDeviceMemory2:1",
         [] { return MemoryRoundTrip() == "map" && ZELSRVAllocUserModeMem(8) != nullptr; }},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in FailCase's namespace.
// Without it, failure messages would show the parameter as raw bytes.
void PrintTo(const FailCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszSpec;
}

class QubGpuServicesFail : public ::testing::TestWithParam<FailCase> {};

// The control for the cases below: with nothing injected both roads run to the end, so a failure
// seen there comes from the injection.
TEST(QubGpuServices, RoadSucceedsWithoutInjection)
{
    EXPECT_EQ(OpenStep(), "");
    EXPECT_EQ(MemoryRoundTrip(), "");
}

// Nothing here may call the services before the death test: its child counts
// calls from its own start.
TEST_P(QubGpuServicesFail, InjectedFailureShows)
{
    // Set before the death test starts, so that its child process inherits the variable.
    setenv("ZELSRV_FAIL", GetParam().pszSpec, 1);
    // The child turns the bool into its exit status: 0 when the failure showed, 1 when it did not.
    EXPECT_EXIT(_exit(GetParam().fnFails() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    // Later tests in this process must run without injection.
    unsetenv("ZELSRV_FAIL");
}

INSTANTIATE_TEST_SUITE_P(EachFunction, QubGpuServicesFail, ::testing::ValuesIn(FailCases()),
                         [](const ::testing::TestParamInfo<FailCase> &sInfo) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique: "AllocUserModeMem:3" becomes "AllocUserModeMem_3",
                             // distinct from the plain "AllocUserModeMem".
                             std::string sName;
                             for (const char *p = sInfo.param.pszSpec; *p; p++)
                                 sName += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return sName;
                         });

}  // namespace
