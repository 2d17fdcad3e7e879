/* Picks the EGL configuration that suits a window's pixel format. */
#ifndef QUB_CHOOSECFG_H
#define QUB_CHOOSECFG_H

#include <EGL/egl.h>

#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the red, green, blue and alpha sizes of an EGL_NONE-ended attribute
 * list to those of the pixel format (0 for a format it does not know). */
void EditAttribList(EGLint *piAttribList, QUB_PIXELFORMAT ePixelFormat);

/* Stores the first configuration whose native visual id is iNativeVisualID;
 * 1 when one was found, else 0 with *psChosen untouched. */
int ChooseConfigByNativeVisualID(EGLDisplay sDisplay, const EGLConfig *psConfigs,
                                 EGLConfig *psChosen, EGLint iNumConfigs,
                                 EGLint iNativeVisualID);

#ifdef __cplusplus
}
#endif

#endif
