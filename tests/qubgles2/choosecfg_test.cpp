// The EGL configuration helpers over a fake eglGetConfigAttrib.
#include "choosecfg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the helper that rewrites the colour sizes in an EGL attribute list and the one that picks
// a configuration by its native visual ID. The eglGetConfigAttrib defined here answers the second
// helper: it takes the configuration handle as a pointer to a FakeConfig and logs the attribute
// asked for. The log, g_aiAsked, is shared, so it is cleared before each search and compared after
// it, which checks the number of reads as well as the result.
struct FakeConfig {
    EGLint iVisualID;
    bool bReadFails;
};

std::vector<EGLint> g_aiAsked; // attributes the helper read, in order

} // namespace

extern "C" EGLAPI EGLBoolean EGLAPIENTRY eglGetConfigAttrib(EGLDisplay, EGLConfig sConfig,
                                                            EGLint iAttribute, EGLint *piValue)
{
    g_aiAsked.push_back(iAttribute);
    const auto *psConfig = static_cast<const FakeConfig *>(sConfig);
    // A failing read leaves *piValue alone, and asking for another attribute fails as well, so a
    // match can come only from the visual ID.
    if (psConfig->bReadFails || iAttribute != EGL_NATIVE_VISUAL_ID)
        return EGL_FALSE;
    *piValue = psConfig->iVisualID;
    return EGL_TRUE;
}

namespace {

const EGLint kDepth = 0x3025; // EGL_DEPTH_SIZE
const EGLint kRenderable = 0x3040;

TEST(ChooseCfg, EditAttribListSetsTheFormatsSizes)
{
    struct Case {
        int iFormat;
        EGLint aiRGBA[4];
    };
    // Formats 1 to 7 have sizes of their own, while 8, 0, 10 and 255 expect four zeros. Format 2,
    // for example, turns 8, 8, 8, 8 into 5, 6, 5, 0.
    const Case asCases[] = {
        {1, {8, 8, 8, 8}}, {2, {5, 6, 5, 0}}, {3, {8, 8, 8, 8}}, {4, {5, 5, 5, 1}},
        {5, {4, 4, 4, 4}}, {6, {8, 8, 8, 0}}, {7, {8, 8, 8, 0}}, {8, {0, 0, 0, 0}},
        {0, {0, 0, 0, 0}}, {10, {0, 0, 0, 0}}, {255, {0, 0, 0, 0}},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.iFormat);
        // The client's own request: sizes first, then depth and renderable type.
        std::vector<EGLint> aiList = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                      EGL_ALPHA_SIZE, 8, kDepth, 8, kRenderable, 4, EGL_NONE};
        EditAttribList(aiList.data(), static_cast<QUB_PIXELFORMAT>(sCase.iFormat));
        const std::vector<EGLint> aiWant = {
            EGL_RED_SIZE,   sCase.aiRGBA[0], EGL_GREEN_SIZE, sCase.aiRGBA[1], EGL_BLUE_SIZE,
            sCase.aiRGBA[2], EGL_ALPHA_SIZE, sCase.aiRGBA[3], kDepth, 8, kRenderable, 4, EGL_NONE};
        EXPECT_EQ(aiList, aiWant);
    }
}

TEST(ChooseCfg, EditAttribListKeepsOrderAndAddsNothing)
{
    struct Case {
        const char *pszName;
        std::vector<EGLint> aiList;
        std::vector<EGLint> aiWant;
    };
    // The list is walked in pairs. In the last case the EGL_NONE at index 1 is the value of
    // EGL_RED_SIZE, so it becomes 5 and the walk goes on to set green to 6; only the EGL_NONE at
    // index 4 ends it.
    const Case asCases[] = {
        {"the example request",
         {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, kDepth, 8, EGL_NONE},
         {EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5, EGL_ALPHA_SIZE, 0, kDepth, 8, EGL_NONE}},
        {"missing sizes are not added",
         {kDepth, 16, EGL_BLUE_SIZE, 1, EGL_NONE},
         {kDepth, 16, EGL_BLUE_SIZE, 5, EGL_NONE}},
        {"empty list", {EGL_NONE}, {EGL_NONE}},
        {"nothing after the first EGL_NONE",
         {EGL_ALPHA_SIZE, 8, EGL_NONE, EGL_RED_SIZE, 8, EGL_NONE},
         {EGL_ALPHA_SIZE, 0, EGL_NONE, EGL_RED_SIZE, 8, EGL_NONE}},
        {"EGL_NONE only counts in attribute position",
         {EGL_RED_SIZE, EGL_NONE, EGL_GREEN_SIZE, 1, EGL_NONE},
         {EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_NONE}},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        std::vector<EGLint> aiList = sCase.aiList;
        EditAttribList(aiList.data(), QUB_PIXEL_FORMAT_RGB_565);
        EXPECT_EQ(aiList, sCase.aiWant);
    }
}

TEST(ChooseCfg, ChoosesFirstConfigWithTheVisualID)
{
    // Two entries share ID 1, to tell the first match from a later one. The entry with ID 6 cannot
    // be read, so asking for 6 must not find it.
    FakeConfig asConfigs[] = {{2, false}, {1, false}, {1, false}, {6, true}, {7, false}};
    struct Case {
        const char *pszName;
        std::vector<int> aiIndexes; // configurations offered, in this order
        EGLint iWanted;
        int iChosen;                // index into asConfigs, -1: none
        size_t uiReads;
    };
    // uiReads pins down that the search stops at its first match: among 2, 1, 1 the ID 1 takes two
    // reads, and the absent 6 takes all three.
    const Case asCases[] = {
        {"ids 2, 1, 1: 1 picks the second", {0, 1, 2}, 1, 1, 2},
        {"ids 2, 1, 1: 2 picks the first", {0, 1, 2}, 2, 0, 1},
        {"ids 2, 1, 1: 6 finds none", {0, 1, 2}, 6, -1, 3},
        {"no configurations", {}, 1, -1, 0},
        {"a failing read is skipped", {3, 4}, 7, 4, 2},
        {"a failing read never matches", {3}, 6, -1, 1},
    };
    for (const Case &sCase : asCases) {
        SCOPED_TRACE(sCase.pszName);
        std::vector<EGLConfig> asOffered;
        for (int i : sCase.aiIndexes)
            asOffered.push_back(&asConfigs[i]);
        // A marker that is compared but never dereferenced: when nothing matches, the helper must
        // leave the output as it was.
        EGLConfig sUntouched = reinterpret_cast<EGLConfig>(0x1234);
        EGLConfig sChosen = sUntouched;
        g_aiAsked.clear();
        int iResult = ChooseConfigByNativeVisualID(
            EGL_NO_DISPLAY, asOffered.data(), &sChosen, static_cast<EGLint>(asOffered.size()),
            sCase.iWanted);
        EXPECT_EQ(iResult, sCase.iChosen >= 0 ? 1 : 0);
        EXPECT_EQ(sChosen, sCase.iChosen >= 0 ? &asConfigs[sCase.iChosen] : sUntouched);
        EXPECT_EQ(g_aiAsked, std::vector<EGLint>(sCase.uiReads, EGL_NATIVE_VISUAL_ID));
    }
}

} // namespace
