/* One composed frame drawn with OpenGL ES 1.x. */
#ifndef QUB_PM_DISPLAY_H
#define QUB_PM_DISPLAY_H

#include <EGL/egl.h>

#include "window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GL state, the pictures' textures, the text scale and the EGL image
 * functions; the context is current. */
void DisplayInitialise(EGLDisplay sDisplay);
/* Chooses the windows of the frame and the buffer of each (locked by the
 * compositor when it could be), with what is drawn of them; under the
 * window-list and the surface-destroy locks. */
void DisplayChoose(void);
/* Clear, the chosen windows, indicator, cursor; under the surface-destroy
 * lock held since DisplayChoose, which keeps the chosen buffers (surface.h). */
void Display(void);
/* Gives back every buffer lock the frame took (under the window-list lock)
 * and frees the buffers that were waiting for the compositor. */
void ReleaseLocks(void);
/* Destroys the image and the texture the compositor made for a buffer. */
void DisplayReleaseBufferObjects(QUB_COMPOSITOR_BUFFER *psBuffer);

/* The buffer of a window to draw, locked by the compositor when it could be;
 * null for a surface without buffers. Under the window-list lock. */
QUB_COMPOSITOR_BUFFER *ChooseBuffer(QUB_SURFACE *psSurface, int iCurrent);

void TranslateCoordinates(float fX, float fY, float *pfX, float *pfY);
void TranslateScaling(float fWidth, float fHeight, QUB_ROTATION eRotation, float *pfX, float *pfY);
/* Formats at most 30 characters and draws those from "." to "9". */
void TextPrintf(float fSize, float fX, float fY, float fRed, float fGreen, float fBlue,
                const char *pszFormat, ...) __attribute__((format(printf, 7, 8)));

#ifdef __cplusplus
}
#endif

#endif
