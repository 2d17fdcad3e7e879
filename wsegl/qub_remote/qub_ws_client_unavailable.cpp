// Client mode without the client library: every client operation refuses.

#include "qub_ws.h"

// Answers the client-side window system calls with fixed status codes: setting up a display,
// creating, swapping or querying a drawable fails, while closing and deleting report success, and
// none of the functions touches its output pointers.
WSEGLError InitialiseClientDisplay(NativeDisplayType nativeDisplay, WSEGLDisplayHandle *,
                                   const WSEGLCaps **, WSEGLConfig **)
{
    // A non-zero native display gets its own error code; zero goes on to the general failure
    // below.
    if (nativeDisplay != 0)
        return WSEGL_BAD_NATIVE_DISPLAY;
    return WSEGL_CANNOT_INITIALISE;
}
// Nothing was allocated, so there is nothing to release.
WSEGLError CloseClientDisplay(WSEGLDisplayHandle) { return WSEGL_SUCCESS; }
WSEGLError CreateClientWindowDrawable(WSEGLDisplayHandle, WSEGLConfig *, WSEGLDrawableHandle *,
                                      NativeWindowType, WSEGLRotationAngle *)
{
    return WSEGL_BAD_NATIVE_WINDOW;
}
WSEGLError CreateClientPixmapDrawable(WSEGLDisplayHandle, WSEGLConfig *, WSEGLDrawableHandle *,
                                      NativePixmapType, WSEGLRotationAngle *)
{
    return WSEGL_BAD_NATIVE_WINDOW;
}
WSEGLError DeleteClientDrawable(WSEGLDrawableHandle) { return WSEGL_SUCCESS; }
WSEGLError SwapClientDrawable(WSEGLDrawableHandle) { return WSEGL_BAD_DRAWABLE; }
WSEGLError GetClientDrawableParameters(WSEGLDrawableHandle, WSEGLDrawableParams *,
                                       WSEGLDrawableParams *)
{
    return WSEGL_BAD_DRAWABLE;
}
