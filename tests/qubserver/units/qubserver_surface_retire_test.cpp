// Retired buffers in process: a new surface that fits once the compositor
// has freed them waits for that (QUB_SURFACE_LATER) however far the freeing
// has got, and is never refused while it is under way. What stands in the
// way is the descriptor reserve or the memory budget, and the buffers are
// retired (drawn by the compositor) or handed over (destroyed while it
// draws). The server's state is initialised by the units' environment
// (qubserver_units_test.cpp): the buffer manager, the transport and the
// descriptor probe.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fdlimit.h"
#include "membudget.h"
#include "server.h"
#include "surface.h"

namespace {

enum class Resource { kDescriptors, kMemory };
enum class Path { kRetired, kHandedOver };

struct RetireCase {
    const char *pszName;
    Resource eResource;
    Path ePath;
};

const RetireCase kCases[] = {
    {"DescriptorsOfRetiredBuffers", Resource::kDescriptors, Path::kRetired},
    {"DescriptorsOfHandedOverBuffers", Resource::kDescriptors, Path::kHandedOver},
    {"MemoryOfRetiredBuffers", Resource::kMemory, Path::kRetired},
    {"MemoryOfHandedOverBuffers", Resource::kMemory, Path::kHandedOver},
};

void PrintTo(const RetireCase &sCase, std::ostream *psOut)
{
    *psOut << sCase.pszName;
}

const char kBudgetVariable[] = "QUB_BUFFER_MEMORY_MIB";
const unsigned kVictimBuffers = 4;
// Most surfaces made to reach the reserve or the budget.
const unsigned kMaxFill = 2048;

// The descriptor limit below which uiFree numbers are not open, 0 when
// /proc cannot tell which are.
rlim_t LimitLeavingFree(unsigned uiFree)
{
    DIR *psDir = opendir("/proc/self/fd");
    if (psDir == nullptr)
        return 0;
    std::set<long> setOpen;
    while (struct dirent *psEntry = readdir(psDir)) {
        if (psEntry->d_name[0] != '.')
            setOpen.insert(atol(psEntry->d_name));
    }
    setOpen.erase(dirfd(psDir));
    closedir(psDir);
    long lLimit = 0;
    for (unsigned uiFound = 0; uiFound < uiFree; lLimit++) {
        if (setOpen.count(lLimit) == 0)
            uiFound++;
    }
    return static_cast<rlim_t>(lLimit);
}

// What the release callback, a plain function, sees and records: on each
// buffer it is given, before that buffer is freed, it asks for the surface
// that fits only once all are freed.
struct DuringFree {
    QUB_SIZE sSize;
    unsigned uiBuffers = 0;
    unsigned uiReleased = 0;
    std::vector<QUB_SURFACE_RESULT> aeResults;
    bool bMade = false;
    QUB_SURFACE sMade = {};
};
DuringFree *psDuringFree = nullptr;

void AskWhileFreeing(QUB_COMPOSITOR_BUFFER *psBuffer)
{
    psBuffer->uiTexture = 0;  // what the compositor made for it goes
    psDuringFree->uiReleased++;
    if (psDuringFree->bMade)
        return;
    QUB_SURFACE_RESULT eResult = SurfaceCreate(psDuringFree->sSize, QUB_PIXEL_FORMAT_ARGB_8888, 0,
                                               QUB_ROTATE_0, psDuringFree->uiBuffers,
                                               &psDuringFree->sMade);
    psDuringFree->aeResults.push_back(eResult);
    psDuringFree->bMade = eResult == QUB_SURFACE_MADE;
}

class QubServerSurfaceRetire : public ::testing::TestWithParam<RetireCase> {
protected:
    void SetUp() override
    {
        const char *pszBudget = getenv(kBudgetVariable);
        m_bHadBudget = pszBudget != nullptr;
        m_sOldBudget = m_bHadBudget ? pszBudget : "";
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &m_sOldLimit), 0);
        m_bLimitSaved = true;
        SurfaceCompositorDrawing(KOR_FALSE);

        if (GetParam().eResource == Resource::kDescriptors) {
            // Plenty of memory, and a few hundred descriptors free: the
            // reserve is reached after a few dozen buffers.
            m_sSize = {8, 8};
            setenv(kBudgetVariable, "1048576", 1);
            struct rlimit sLimit = m_sOldLimit;
            sLimit.rlim_cur = LimitLeavingFree(4 * QUB_FD_RESERVE);
            ASSERT_NE(sLimit.rlim_cur, 0u);
            ASSERT_LE(sLimit.rlim_cur, m_sOldLimit.rlim_max);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &sLimit), 0);
        } else {
            // 256 KiB a buffer in a budget of 8 MiB; the descriptors of a
            // few dozen buffers stay well within the limit.
            m_sSize = {256, 256};
            setenv(kBudgetVariable, "8", 1);
        }
        QUBMemBudgetInitialise();
    }
    void TearDown() override
    {
        Destroy(&m_sVictim);
        for (QUB_SURFACE &sSurface : m_asSurfaces)
            Destroy(&sSurface);
        SurfaceCompositorDrawing(KOR_FALSE);
        {
            std::lock_guard<std::mutex> sLock(SurfaceDestroyMutex());
            SurfaceFreeRetiredBuffers(nullptr);
        }
        if (m_bLimitSaved)
            setrlimit(RLIMIT_NOFILE, &m_sOldLimit);
        if (m_bHadBudget)
            setenv(kBudgetVariable, m_sOldBudget.c_str(), 1);
        else
            unsetenv(kBudgetVariable);
        QUBMemBudgetInitialise();
        psDuringFree = nullptr;
    }

    QUB_SURFACE_RESULT Create(unsigned uiBuffers, QUB_SURFACE *psSurface)
    {
        return SurfaceCreate(m_sSize, QUB_PIXEL_FORMAT_ARGB_8888, 0, QUB_ROTATE_0, uiBuffers,
                             psSurface);
    }
    // Made surfaces are destroyed by TearDown.
    QUB_SURFACE_RESULT Keep(unsigned uiBuffers)
    {
        QUB_SURFACE sSurface;
        QUB_SURFACE_RESULT eResult = Create(uiBuffers, &sSurface);
        if (eResult == QUB_SURFACE_MADE)
            m_asSurfaces.push_back(sSurface);
        return eResult;
    }
    // As the main thread does it: under the window-list lock.
    static void Destroy(QUB_SURFACE *psSurface)
    {
        std::lock_guard<std::mutex> sLock(QUBWindowListMutex());
        SurfaceDestroy(psSurface);
    }

    QUB_SIZE m_sSize = {0, 0};
    QUB_SURFACE m_sVictim = {};  // destroyed by TearDown unless it was before
    std::vector<QUB_SURFACE> m_asSurfaces;

private:
    bool m_bHadBudget = false;
    std::string m_sOldBudget;
    bool m_bLimitSaved = false;
    struct rlimit m_sOldLimit = {};
};

TEST_P(QubServerSurfaceRetire, SurfaceThatFitsOnceAllAreFreedWaitsWhileTheyAreFreed)
{
    // The victim first, then one-buffer surfaces until the reserve or the
    // budget refuses one.
    ASSERT_EQ(Create(kVictimBuffers, &m_sVictim), QUB_SURFACE_MADE);
    unsigned uiFill = 0;
    QUB_SURFACE_RESULT eFill = QUB_SURFACE_MADE;
    while (uiFill < kMaxFill && (eFill = Keep(1)) == QUB_SURFACE_MADE)
        uiFill++;
    ASSERT_EQ(eFill, QUB_SURFACE_REFUSED) << uiFill << " surfaces made";
    ASSERT_GT(uiFill, 0u);

    // The compositor has drawn each of the victim's buffers, or draws when
    // it goes: its buffers wait for the compositor.
    if (GetParam().ePath == Path::kRetired) {
        for (unsigned i = 0; i < m_sVictim.uiNumBuffers; i++)
            m_sVictim.psBuffers[i].uiTexture = i + 1;
        Destroy(&m_sVictim);
    } else {
        SurfaceCompositorDrawing(KOR_TRUE);
        Destroy(&m_sVictim);
        SurfaceCompositorDrawing(KOR_FALSE);
    }

    // The most buffers that fit once the victim's are freed, as the surface
    // code answers; each buffer the size of the victim's, so that they fit
    // only once every one of those is.
    unsigned uiLater = 0;
    for (unsigned uiBuffers = 1; uiBuffers <= 255; uiBuffers++) {
        QUB_SURFACE_RESULT eResult = Keep(uiBuffers);
        ASSERT_NE(eResult, QUB_SURFACE_MADE) << uiBuffers << " buffers fit beside the retired ones";
        if (eResult == QUB_SURFACE_REFUSED)
            break;
        uiLater = uiBuffers;
    }
    ASSERT_GE(uiLater, 1u) << "no surface waits for the retired buffers";

    DuringFree sDuringFree;
    sDuringFree.sSize = m_sSize;
    sDuringFree.uiBuffers = uiLater;
    psDuringFree = &sDuringFree;
    {
        std::lock_guard<std::mutex> sLock(SurfaceDestroyMutex());
        SurfaceFreeRetiredBuffers(AskWhileFreeing);
    }
    psDuringFree = nullptr;
    if (sDuringFree.bMade)
        m_asSurfaces.push_back(sDuringFree.sMade);

    EXPECT_EQ(sDuringFree.uiReleased, kVictimBuffers);
    ASSERT_FALSE(sDuringFree.aeResults.empty());
    for (size_t i = 0; i < sDuringFree.aeResults.size(); i++) {
        EXPECT_NE(sDuringFree.aeResults[i], QUB_SURFACE_REFUSED)
            << "refused with " << i << " of " << kVictimBuffers << " buffers freed";
    }
    // Once all are freed it is made, and nothing is left to wait for: one
    // buffer more is refused.
    if (!sDuringFree.bMade) {
        EXPECT_EQ(Keep(uiLater), QUB_SURFACE_MADE) << "not made once all were freed";
    }
    EXPECT_EQ(Keep(1), QUB_SURFACE_REFUSED) << "freed buffers still counted as retired";
}

INSTANTIATE_TEST_SUITE_P(ReserveOrBudget, QubServerSurfaceRetire, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RetireCase> &sInfo) {
                             return std::string(sInfo.param.pszName);
                         });

}  // namespace
