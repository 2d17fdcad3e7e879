/* Values of the well-known window properties ("position", "size", "zorder",
 * "pixelformat", "rotation"), little-endian and unaligned. */
#ifndef QUB_PACKPROP_H
#define QUB_PACKPROP_H

#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void QUBPackCoord(QUB_COORD sCoord, void *pvDest);              /* 4 bytes */
void QUBPackSize(QUB_SIZE sSize, void *pvDest);                 /* 4 bytes */
void QUBPackZOrder(unsigned int uiZOrder, void *pvDest);        /* 2 bytes */
void QUBPackPixelFormat(QUB_PIXELFORMAT eFormat, void *pvDest); /* 1 byte */
void QUBPackRotation(QUB_ROTATION eRotation, void *pvDest);     /* 1 byte */

QUB_COORD QUBUnpackCoord(const void *pvSrc);
QUB_SIZE QUBUnpackSize(const void *pvSrc);
QUB_ZORDER QUBUnpackZOrder(const void *pvSrc);
QUB_PIXELFORMAT QUBUnpackPixelFormat(const void *pvSrc);
QUB_ROTATION QUBUnpackRotation(const void *pvSrc);

#ifdef __cplusplus
}
#endif

#endif
