/* Client library of the window system: the one header applications include.
 *
 * One connection per process. Every call that talks to the server waits for
 * its reply; events that arrive meanwhile are queued and handed to the
 * registered event handlers, which must not make requests themselves. */
#ifndef QUB_H
#define QUB_H

#include "qub_types.h"
#include "packprop.h"

#if defined(__GNUC__)
#define QUB_EXPORT __attribute__((visibility("default")))
#else
#define QUB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What QUBOpenDisplay returns when it fails. */
#define QUB_INVALID_DISPLAY ((QUB_DISPLAY)0xffff)

/* Client flags of QUBOpenDisplay. */
#define QUB_CLIENT_FLAG_PRIVILEGED 0x01
#define QUB_CLIENT_FLAG_WM_EVENTS 0x02

/* Write flags of QUBWriteProperty: overwrite from the position, append;
 * neither inserts at the position. */
#define QUB_WRITE_OVERWRITE 0x01
#define QUB_WRITE_APPEND 0x02

/* Pixmap attributes: pairs (attribute, value) ended by QUB_PIXMAP_ATTRIB_NONE. */
#define QUB_PIXMAP_ATTRIB_NONE 0u
#define QUB_PIXMAP_ATTRIB_STRIDE 1u
#define QUB_PIXMAP_ATTRIB_YUV_COLORSPACE 2u
#define QUB_PIXMAP_ATTRIB_YUV_CHROMA_U_INTERP 3u
#define QUB_PIXMAP_ATTRIB_YUV_CHROMA_V_INTERP 4u

#define QUB_COLORSPACE_BT601_CONFORMANT_RANGE 1u
#define QUB_COLORSPACE_BT601_FULL_RANGE 2u
#define QUB_COLORSPACE_BT709_CONFORMANT_RANGE 3u
#define QUB_COLORSPACE_BT709_FULL_RANGE 4u

#define QUB_CHROMA_INTERP_ZERO 1u
#define QUB_CHROMA_INTERP_QUARTER 2u
#define QUB_CHROMA_INTERP_HALF 3u
#define QUB_CHROMA_INTERP_THREEQUARTERS 4u

/* A window's buffers as descriptors, in buffer-index order. The caller owns
 * the array (free it with ZELSRVFreeUserModeMem) and the descriptors. */
typedef struct QUB_SURFACE_INFO_TAG {
    unsigned int uiNumBuffers;
    int *phBufferHandles;
} QUB_SURFACE_INFO;

typedef void (*QUB_ERROR_HANDLER)(int iErrorCode);
typedef void (*QUB_EVENT_HANDLER)(QUB_EVENT sEvent);

/* ---- connection ------------------------------------------------------------ */
QUB_EXPORT QUB_DISPLAY QUBOpenDisplay(int iDisplay, int iClientFlags);
QUB_EXPORT QUB_BOOL QUBValidDisplay(QUB_DISPLAY sDisplay);
QUB_EXPORT void QUBNoOp(void);
QUB_EXPORT void QUBCloseDisplay(QUB_DISPLAY sDisplay);
QUB_EXPORT QUB_BOOL QUBServerRunning(void);

/* ---- errors ------------------------------------------------------------------ */
QUB_EXPORT void QUBSetErrorHandler(QUB_ERROR_HANDLER pfnHandler);
QUB_EXPORT void QUBDefaultErrorHandler(int iErrorCode) __attribute__((noreturn));

/* ---- events ------------------------------------------------------------------ */
QUB_EXPORT void QUBNextEvent(QUB_EVENT *psEvent);
QUB_EXPORT QUB_BOOL QUBNextEventIfAvailable(QUB_EVENT *psEvent);
QUB_EXPORT QUB_BOOL QUBNextQueuedEvent(QUB_EVENT *psEvent);
QUB_EXPORT void QUBPeekEvent(QUB_EVENT *psEvent);
QUB_EXPORT QUB_BOOL QUBPeekEventIfAvailable(QUB_EVENT *psEvent);
QUB_EXPORT unsigned long QUBEventsQueued(void);
QUB_EXPORT void QUBClearEventQueue(void);
QUB_EXPORT void QUBSendEvent(QUB_WINDOW sTarget, QUB_EVENT sEvent);
QUB_EXPORT void QUBRegisterEventHandler(QUB_EVENT_HANDLER pfnHandler);
QUB_EXPORT QUB_BOOL QUBUnregisterEventHandler(QUB_EVENT_HANDLER pfnHandler);

/* ---- windows and pixmaps ------------------------------------------------------ */
QUB_EXPORT QUB_WINDOW QUBCreateWindow(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                                      QUB_PIXELFORMAT ePixelFormat, QUB_ROTATION eRotation);
QUB_EXPORT QUB_PIXMAP QUBCreatePixmap(QUB_DISPLAY sDisplay, QUB_SIZE sSize,
                                      QUB_PIXELFORMAT ePixelFormat,
                                      const unsigned int *puiAttribs);
QUB_EXPORT void QUBDestroyWindow(QUB_WINDOW sWindow);
QUB_EXPORT void QUBDestroyPixmap(QUB_PIXMAP sPixmap);
/* The array comes from ZELSRVAllocUserModeMem and is the caller's. */
QUB_EXPORT void QUBListWindows(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner, unsigned int *puiCount,
                               QUB_WINDOW **ppsWindows);
QUB_EXPORT void QUBBlitWindow(QUB_WINDOW sWindow);
QUB_EXPORT void QUBFrameComplete(QUB_WINDOW sWindow);

/* ---- buffers -------------------------------------------------------------------- */
QUB_EXPORT QUB_BOOL QUBGetSurfaceInfo(QUB_WINDOW sWindow, QUB_SURFACE_INFO *psInfo);
QUB_EXPORT QUB_BOOL QUBLockBuffer(QUB_WINDOW sWindow, int *piBufferIndex);
QUB_EXPORT void QUBUnlockBuffer(QUB_WINDOW sWindow, int iBufferIndex);
QUB_EXPORT QUB_BOOL QUBAcquireCPUAddresses(QUB_WINDOW sWindow, const QUB_SURFACE_INFO *psInfo,
                                           void **ppvCPUAddresses);
QUB_EXPORT void QUBReleaseCPUAddresses(QUB_WINDOW sWindow);

/* ---- atoms ------------------------------------------------------------------------ */
QUB_EXPORT QUB_ATOM QUBInternAtom(const char *pszName);
/* The name comes from ZELSRVAllocUserModeMem and is the caller's. */
QUB_EXPORT QUB_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName);

/* ---- properties ------------------------------------------------------------------- */
QUB_EXPORT QUB_BOOL QUBSetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                                     unsigned long ulLength, const void *pvData);
QUB_EXPORT QUB_BOOL QUBSetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength,
                                   const void *pvData);
QUB_EXPORT QUB_BOOL QUBSetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                             unsigned long ulLength, const void *pvData);

/* The value comes from malloc and is the caller's (free). */
QUB_EXPORT QUB_BOOL QUBGetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                                     unsigned long *pulLength, void **ppvData);
QUB_EXPORT QUB_BOOL QUBGetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength,
                                   void **ppvData);
QUB_EXPORT QUB_BOOL QUBGetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                             unsigned long *pulLength, void **ppvData);

QUB_EXPORT QUB_BOOL QUBWritePropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                                       int iWriteFlags, unsigned long ulPosition,
                                       unsigned int uiLength, const void *pvData);
QUB_EXPORT QUB_BOOL QUBWriteProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags,
                                     unsigned long ulPosition, unsigned int uiLength,
                                     const void *pvData);
QUB_EXPORT QUB_BOOL QUBWriteRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                               int iWriteFlags, unsigned long ulPosition,
                                               unsigned int uiLength, const void *pvData);

QUB_EXPORT QUB_BOOL QUBPropertyLengthEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom,
                                        unsigned long *pulLength);
QUB_EXPORT QUB_BOOL QUBPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                      unsigned long *pulLength);
QUB_EXPORT QUB_BOOL QUBRestrictedPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom,
                                                unsigned long *pulLength);

/* The array comes from ZELSRVAllocUserModeMem and is the caller's. */
QUB_EXPORT void QUBListPropertiesEx(QUB_WINDOW sWindow, int iNamespace, unsigned int *puiCount,
                                    QUB_ATOM **ppsAtoms);
QUB_EXPORT void QUBListProperties(QUB_WINDOW sWindow, unsigned int *puiCount,
                                  QUB_ATOM **ppsAtoms);
QUB_EXPORT void QUBListRestrictedProperties(QUB_WINDOW sWindow, unsigned int *puiCount,
                                            QUB_ATOM **ppsAtoms);

#ifdef __cplusplus
}
#endif

#endif
