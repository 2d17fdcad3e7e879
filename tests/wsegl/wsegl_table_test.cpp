// The module table and the operations that behave alike in both modes.

#include <dlfcn.h>

#include "wsegl_test_env.h"

namespace {

using wstest::Table;

TEST(WseglTable, VersionAndModeFreeSlots)
{
    const WSEGL_FunctionTable &sTable = Table();
    EXPECT_EQ(sTable.ui32WSEGLVersion, 4u);

    // Only 0 and 0xffff are accepted among these values. The -1 case matters because its low 16
    // bits are 0xffff, so a check that truncated the value would wrongly let it through.
    struct DisplayCase {
        NativeDisplayType iDisplay;
        WSEGLError eExpected;
    } asDisplays[] = {{0, WSEGL_SUCCESS},
                      {0xffff, WSEGL_SUCCESS},
                      {1, WSEGL_BAD_NATIVE_DISPLAY},
                      {-1, WSEGL_BAD_NATIVE_DISPLAY},
                      {0xfffe, WSEGL_BAD_NATIVE_DISPLAY}};
    for (const DisplayCase &sCase : asDisplays)
        EXPECT_EQ(sTable.pfnWSEGL_IsDisplayValid(sCase.iDisplay), sCase.eExpected) << sCase.iDisplay;

    EXPECT_EQ(sTable.pfnWSEGL_WaitNative(nullptr, 0), WSEGL_SUCCESS);
    // Engine 0 succeeds just above, with the same null drawable, so the engine number alone causes
    // this refusal.
    EXPECT_EQ(sTable.pfnWSEGL_WaitNative(nullptr, 1), WSEGL_BAD_NATIVE_ENGINE);
    EXPECT_EQ(sTable.pfnWSEGL_CopyFromDrawable(nullptr, nullptr), WSEGL_BAD_NATIVE_PIXMAP);
    // Four pixels back a well-formed 2x2 request, yet the copy must still be refused as a bad
    // pixmap.
    uint32_t aui32Pixels[4] = {};
    EXPECT_EQ(sTable.pfnWSEGL_CopyFromPBuffer(aui32Pixels, 2, 2, 2, WSEGL_PIXELFORMAT_ARGB8888,
                                              aui32Pixels),
              WSEGL_BAD_NATIVE_PIXMAP);
    // These calls must succeed with a null drawable, so they cannot depend on any drawable state.
    EXPECT_EQ(sTable.pfnWSEGL_SwapControlInterval(nullptr, 7), WSEGL_SUCCESS);
    EXPECT_EQ(sTable.pfnWSEGL_ConnectDrawable(nullptr), WSEGL_SUCCESS);
    EXPECT_EQ(sTable.pfnWSEGL_DisconnectDrawable(nullptr), WSEGL_SUCCESS);
    EXPECT_EQ(sTable.pfnWSEGL_FlagStartFrame(), WSEGL_SUCCESS);

    // Display 5 goes to the client initialisation, which refuses it.
    WSEGLDisplayHandle hDisplay = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
    EXPECT_EQ(sTable.pfnWSEGL_InitialiseDisplay(5, &hDisplay, &psCaps, &psConfigs),
              WSEGL_BAD_NATIVE_DISPLAY);
}

TEST(WseglTable, OnlyTheTablePointerIsExported)
{
    // RTLD_NOW makes an unresolved symbol fail here, with its name in dlerror, instead of at a
    // later call.
    void *pvModule = dlopen(QUB_WSEGL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvModule, nullptr) << dlerror();
    auto pfnGet = reinterpret_cast<PFNWSEGL_GetFunctionTablePointer>(
        dlsym(pvModule, "WSEGL_GetFunctionTablePointer"));
    ASSERT_NE(pfnGet, nullptr);
    EXPECT_EQ(pfnGet()->ui32WSEGLVersion, 4u);
    const char *apszInternal[] = {"WSEGL_ConnectToServer", "WSEGL_SendAndReceive",
                                  "InitialiseCompositorDisplay", "ConfigMatchesPixelFormat",
                                  "PixelFormatQUBToWSEGL", "bInCompositor", "errnumToString",
                                  "QUBBufferGetParameters"};
    // dlsym on a handle also searches the libraries the module depends on, so a name exported by
    // one of those would fail this check too.
    for (const char *pszName : apszInternal)
        EXPECT_EQ(dlsym(pvModule, pszName), nullptr) << pszName;
    // pfnGet and the table it returns must not be used after this, as the module may be unmapped.
    dlclose(pvModule);
}

}  // namespace
