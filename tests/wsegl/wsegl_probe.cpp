// Runs the compositor display initialisation (and optionally one window
// drawable) in a process of its own, so that the environment switches of the
// stand-ins apply from the first call. Prints what it got and what was left.

#include <cstdio>
#include <cstring>

#include "wsegl.h"
#include "wsegl_remote_peer.h"
#include "zel2d.h"

int main(int argc, char **argv)
{
    bool bWindow = argc > 1 && strcmp(argv[1], "window") == 0;
    const WSEGL_FunctionTable *psTable = WSEGL_GetFunctionTablePointer();
    size_t uiFDsBefore = wstest::CountOpenFDs();
    size_t uiMapsBefore = wstest::CountMappingsOf(wstest::RemotePeer::kMemName);

    WSEGLDisplayHandle hDisplay = nullptr;
    const WSEGLCaps *psCaps = nullptr;
    WSEGLConfig *psConfigs = nullptr;
    WSEGLError eInit = psTable->pfnWSEGL_InitialiseDisplay(0xffff, &hDisplay, &psCaps, &psConfigs);
    printf("init=%d\n", static_cast<int>(eInit));
    if (eInit == WSEGL_SUCCESS && bWindow) {
        WSEGLDrawableHandle hDrawable = nullptr;
        WSEGLRotationAngle eAngle = WSEGL_ROTATE_90;
        WSEGLError eWindow = psTable->pfnWSEGL_CreateWindowDrawable(hDisplay, psConfigs, &hDrawable,
                                                                    nullptr, &eAngle);
        printf("window=%d\n", static_cast<int>(eWindow));
        if (eWindow == WSEGL_SUCCESS)
            psTable->pfnWSEGL_DeleteDrawable(hDrawable);
    }
    if (eInit == WSEGL_SUCCESS)
        psTable->pfnWSEGL_CloseDisplay(hDisplay);
    uint64_t ui64Bytes = 0;
    printf("left: fds=%d maps=%d contexts=%d mem=%d\n",
           static_cast<int>(wstest::CountOpenFDs() - uiFDsBefore),
           static_cast<int>(wstest::CountMappingsOf(wstest::RemotePeer::kMemName) - uiMapsBefore),
           ZEL2DGetLiveContextCount(), ZEL2DGetLiveMemCount(&ui64Bytes));
    fflush(stdout);
    return 0;
}
