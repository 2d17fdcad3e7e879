/* What the compositor reads from a window's properties, checked. */
#ifndef QUB_PM_DISPLAY_COMMON_H
#define QUB_PM_DISPLAY_COMMON_H

#include "window.h"

#ifdef __cplusplus
extern "C" {
#endif

extern QUB_ATOM ATOM_POSITION, ATOM_SIZE, ATOM_ZORDER, ATOM_CURRENT_BUFFER, ATOM_FPS,
    ATOM_ROTATION, ATOM_VISIBILITY;

typedef struct PM_WINDOW_PLACE_TAG {
    QUB_COORD sPosition;
    QUB_SIZE sSize;      /* as the window's "size" gives it */
    QUB_SIZE sOnScreen;  /* width and height swapped for 90 and 270 degrees */
    QUB_ROTATION eRotation;
} PM_WINDOW_PLACE;

/* Under the window-list lock. */
/* False for a window that is hidden ("visibility" 0) or whose "visibility"
 * is not one byte. */
KOR_BOOL PMWindowVisible(QUB_WINDOW_DATA *psData);
/* False when "position", "size" or "rotation" is missing, of the wrong
 * length or value. */
KOR_BOOL PMWindowPlace(QUB_WINDOW_DATA *psData, PM_WINDOW_PLACE *psPlace);
/* The window's "zorder"; a value that is not 2 bytes long counts as 0, a
 * missing one gives false. */
KOR_BOOL PMWindowZOrder(QUB_WINDOW_DATA *psData, unsigned int *puiZOrder);

/* The pixel pictures: width, height, bytes per pixel, then RGBA pixels. */
#define PM_POINTER_SIZE 16
#define PM_DIGITS_WIDTH 128
#define PM_DIGITS_HEIGHT 16
#define PM_GLYPH_WIDTH 8
#define PM_GLYPH_HEIGHT 9
extern const unsigned char *pointer_image;
extern const unsigned char *numbers_image;
/* Makes both pictures; idempotent. */
void PMMakePictures(void);
/* Pixel (x, y) of the pointer picture drawn as opaque white. */
KOR_BOOL PMPointerPixelWhite(int iX, int iY);

#ifdef __cplusplus
}
#endif

#endif
