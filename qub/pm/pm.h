/* The compositor thread: frames, raising and dragging windows, key presses. */
#ifndef QUB_PM_H
#define QUB_PM_H

#include "kor_types.h"
#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The thread body; never returns. */
void *pm_thread_main(void *pvArgument);

/* The pointer position drawing and key presses use. */
extern KOR_UINT16 ui16MouseX, ui16MouseY;
extern KOR_UINT32 ui32CompositorFrames, ui32CompositorFramesThisSec;
extern long lPrimarySurfaceWidth, lPrimarySurfaceHeight;

/* Interns the atoms the compositor uses. */
void PMInitialiseAtoms(void);

/* The visible window with the highest z order that contains (x, y), both
 * edges included; windows whose values are unusable are passed over. */
KOR_BOOL GetWindowAtPoint(int iX, int iY, QUB_WINDOW *psWindow, QUB_COORD *psPosition);
/* Largest "zorder" of all windows; under the window-list lock. */
unsigned int GetHighestZOrder(void);
/* Gives the window the highest z order plus 1 (renumbering the z orders
 * first when that would pass 65535), restacks it and announces the change;
 * false when the window no longer exists. */
KOR_BOOL RaiseWindow(QUB_WINDOW sWindow);
/* Moves the window's "position"; announces it when it changed. */
void MoveWindowForDrag(QUB_WINDOW sWindow, int iX, int iY);
/* KEYPRESS to the window under the pointer. */
void keypressCallback(KOR_UINT32 ui32Code);

#ifdef __cplusplus
}
#endif

#endif
