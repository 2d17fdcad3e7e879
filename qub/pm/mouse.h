/* Pointer, touch and keyboard input of the compositor. */
#ifndef QUB_PM_MOUSE_H
#define QUB_PM_MOUSE_H

#include "kor_types.h"
#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*QUB_KEY_CALLBACK)(KOR_UINT32 ui32Code);

/* Opens the devices that QUB_INPUT_DEVICES names, or those found under
 * "/dev/input" when it is unset; true when at least one is in use. */
KOR_BOOL InputInitialise(void);
/* Reads pending input of every ready device, a bounded number of events
 * from each, and returns the pointer position, clamped to the screen. */
void InputPoll(KOR_UINT16 *pui16X, KOR_UINT16 *pui16Y, int iScreenWidth, int iScreenHeight,
               QUB_KEY_CALLBACK pfnKey);
KOR_BOOL MouseButtonDown(void);
void InputCloseDevices(void);

/* (v - min) x size / (max - min), clamped to 0..size; false for an axis
 * whose max is not above its min. */
KOR_BOOL InputScaleAxis(KOR_INT32 i32Value, KOR_INT32 i32Min, KOR_INT32 i32Max, KOR_INT32 i32Size,
                        KOR_INT32 *pi32Scaled);

#ifdef __cplusplus
}
#endif

#endif
