// A small window-system module for the EGL stand-in's tests: windows with
// buffers in plain memory, pixmaps over caller memory, counters and
// injected failures.
#ifndef FAKE_WSEGL_H
#define FAKE_WSEGL_H

#include <stdint.h>

#include "wsegl.h"

#ifdef __cplusplus
extern "C" {
#endif

// A native pixmap: the caller's pixels, read in place.
typedef struct FakePixmap_TAG {
  uint32_t ui32Width;
  uint32_t ui32Height;
  uint32_t ui32StrideBytes;
  WSEGLPixelFormat ePixelFormat;
  uint8_t *pui8Pixels;
} FakePixmap;

typedef struct FakeStats_TAG {
  int iInitialise;
  int iClose;
  int iCreateWindow;
  int iCreatePixmap;
  int iDelete;
  int iSwap;
  int iParams;
  int iLiveWindows;
  int iLivePixmaps;
} FakeStats;

// Value that fills new window buffers.
#define FAKE_FILL 0xCD

void FakeReset(void);
// Window ids are the native windows; id 0 is the compositor's window.
void FakeAddWindow(uintptr_t uiId, uint32_t ui32Width, uint32_t ui32Height, WSEGLPixelFormat eFormat,
                   uint32_t ui32StrideBytes, uint32_t ui32Buffers);
// New size and buffers; drawables made before report WSEGL_BAD_DRAWABLE.
void FakeResizeWindow(uintptr_t uiId, uint32_t ui32Width, uint32_t ui32Height, uint32_t ui32StrideBytes);
// A buffer of the window's latest size, null when there is none.
uint8_t *FakeWindowBuffer(uintptr_t uiId, uint32_t ui32Index);
// Index of the buffer swapped last, -1 before the first swap.
int FakeWindowLastSwapped(uintptr_t uiId);
void FakeFailInitialise(WSEGLError eError);
void FakeFailCreateWindow(WSEGLError eError, int iCount);
void FakeFailParams(WSEGLError eError, int iCount);
FakeStats FakeGetStats(void);

#ifdef __cplusplus
}
#endif

#endif
