/*
 * Matches EGL configurations to a window's pixel format in two steps. The format's channel sizes
 * are first written into the attribute list used for choosing configurations, then the returned
 * configurations are searched for one with the wanted native visual id. The second step matters
 * because sizes alone cannot separate ARGB_8888 from ABGR_8888, which both give 8, 8, 8, 8.
 */
#include "choosecfg.h"

namespace {

struct ColourSizes {
    EGLint iRed, iGreen, iBlue, iAlpha;
};

ColourSizes SizesOf(QUB_PIXELFORMAT ePixelFormat)
{
    switch (ePixelFormat) {
    case QUB_PIXEL_FORMAT_ARGB_8888:
    case QUB_PIXEL_FORMAT_ABGR_8888:
        return {8, 8, 8, 8};
    case QUB_PIXEL_FORMAT_RGB_565:
        return {5, 6, 5, 0};
    case QUB_PIXEL_FORMAT_ARGB_1555:
        return {5, 5, 5, 1};
    case QUB_PIXEL_FORMAT_ARGB_4444:
        return {4, 4, 4, 4};
    case QUB_PIXEL_FORMAT_XRGB_8888:
    case QUB_PIXEL_FORMAT_XBGR_8888:
        return {8, 8, 8, 0};
    default:
        return {0, 0, 0, 0};
    }
}

} // namespace

void EditAttribList(EGLint *piAttribList, QUB_PIXELFORMAT ePixelFormat)
{
    const ColourSizes sSizes = SizesOf(ePixelFormat);
    // Steps over name and value pairs, so EGL_NONE must stand where a name would. Sizes absent
    // from the list are not added.
    for (EGLint *pi = piAttribList; pi[0] != EGL_NONE; pi += 2) {
        switch (pi[0]) {
        case EGL_RED_SIZE:
            pi[1] = sSizes.iRed;
            break;
        case EGL_GREEN_SIZE:
            pi[1] = sSizes.iGreen;
            break;
        case EGL_BLUE_SIZE:
            pi[1] = sSizes.iBlue;
            break;
        case EGL_ALPHA_SIZE:
            pi[1] = sSizes.iAlpha;
            break;
        default:
            break;
        }
    }
}

int ChooseConfigByNativeVisualID(EGLDisplay sDisplay, const EGLConfig *psConfigs,
                                 EGLConfig *psChosen, EGLint iNumConfigs,
                                 EGLint iNativeVisualID)
{
    for (EGLint i = 0; i < iNumConfigs; i++) {
        EGLint iVisualID = 0;
        // A configuration whose id cannot be read is passed over and the search goes on.
        if (eglGetConfigAttrib(sDisplay, psConfigs[i], EGL_NATIVE_VISUAL_ID, &iVisualID) !=
            EGL_TRUE)
            continue;
        if (iVisualID == iNativeVisualID) {
            *psChosen = psConfigs[i];
            return 1;
        }
    }
    return 0;
}
