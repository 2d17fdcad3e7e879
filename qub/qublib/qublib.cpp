// Placeholder bodies.
#include "qub.h"
#include <cstdlib>

extern "C" {
QUB_DISPLAY QUBOpenDisplay(int iDisplay, int iClientFlags)
{
    (void)iDisplay;
    (void)iClientFlags;
    return 0;
}

QUB_BOOL QUBValidDisplay(QUB_DISPLAY sDisplay)
{
    (void)sDisplay;
    return 0;
}

void QUBNoOp(void)
{
}

void QUBCloseDisplay(QUB_DISPLAY sDisplay)
{
    (void)sDisplay;
}

QUB_BOOL QUBServerRunning(void)
{
    return 0;
}

void QUBSetErrorHandler(QUB_ERROR_HANDLER pfnHandler)
{
    (void)pfnHandler;
}

void QUBDefaultErrorHandler(int iErrorCode)
{
    (void)iErrorCode;
    abort();
}

void QUBNextEvent(QUB_EVENT *psEvent)
{
    (void)psEvent;
}

QUB_BOOL QUBNextEventIfAvailable(QUB_EVENT *psEvent)
{
    (void)psEvent;
    return 0;
}

QUB_BOOL QUBNextQueuedEvent(QUB_EVENT *psEvent)
{
    (void)psEvent;
    return 0;
}

void QUBPeekEvent(QUB_EVENT *psEvent)
{
    (void)psEvent;
}

QUB_BOOL QUBPeekEventIfAvailable(QUB_EVENT *psEvent)
{
    (void)psEvent;
    return 0;
}

unsigned long QUBEventsQueued(void)
{
    return 0;
}

void QUBClearEventQueue(void)
{
}

void QUBSendEvent(QUB_WINDOW sTarget, QUB_EVENT sEvent)
{
    (void)sTarget;
    (void)sEvent;
}

void QUBRegisterEventHandler(QUB_EVENT_HANDLER pfnHandler)
{
    (void)pfnHandler;
}

QUB_BOOL QUBUnregisterEventHandler(QUB_EVENT_HANDLER pfnHandler)
{
    (void)pfnHandler;
    return 0;
}

QUB_WINDOW QUBCreateWindow(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, QUB_ROTATION eRotation)
{
    (void)sDisplay;
    (void)sPosition;
    (void)sSize;
    (void)ePixelFormat;
    (void)eRotation;
    return 0;
}

QUB_PIXMAP QUBCreatePixmap(QUB_DISPLAY sDisplay, QUB_SIZE sSize, QUB_PIXELFORMAT ePixelFormat, const unsigned int *puiAttribs)
{
    (void)sDisplay;
    (void)sSize;
    (void)ePixelFormat;
    (void)puiAttribs;
    return 0;
}

void QUBDestroyWindow(QUB_WINDOW sWindow)
{
    (void)sWindow;
}

void QUBDestroyPixmap(QUB_PIXMAP sPixmap)
{
    (void)sPixmap;
}

void QUBListWindows(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner, unsigned int *puiCount, QUB_WINDOW **ppsWindows)
{
    (void)sDisplay;
    (void)sOwner;
    (void)puiCount;
    (void)ppsWindows;
}

void QUBBlitWindow(QUB_WINDOW sWindow)
{
    (void)sWindow;
}

void QUBFrameComplete(QUB_WINDOW sWindow)
{
    (void)sWindow;
}

QUB_BOOL QUBGetSurfaceInfo(QUB_WINDOW sWindow, QUB_SURFACE_INFO *psInfo)
{
    (void)sWindow;
    (void)psInfo;
    return 0;
}

QUB_BOOL QUBLockBuffer(QUB_WINDOW sWindow, int *piBufferIndex)
{
    (void)sWindow;
    (void)piBufferIndex;
    return 0;
}

void QUBUnlockBuffer(QUB_WINDOW sWindow, int iBufferIndex)
{
    (void)sWindow;
    (void)iBufferIndex;
}

QUB_BOOL QUBAcquireCPUAddresses(QUB_WINDOW sWindow, const QUB_SURFACE_INFO *psInfo, void **ppvCPUAddresses)
{
    (void)sWindow;
    (void)psInfo;
    (void)ppvCPUAddresses;
    return 0;
}

void QUBReleaseCPUAddresses(QUB_WINDOW sWindow)
{
    (void)sWindow;
}

QUB_ATOM QUBInternAtom(const char *pszName)
{
    (void)pszName;
    return 0;
}

QUB_BOOL QUBAtomName(QUB_ATOM sAtom, char **ppszName)
{
    (void)sAtom;
    (void)ppszName;
    return 0;
}

QUB_BOOL QUBSetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, unsigned long ulLength, const void *pvData)
{
    (void)sWindow;
    (void)iNamespace;
    (void)sAtom;
    (void)ulLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBSetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength, const void *pvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)ulLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBSetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long ulLength, const void *pvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)ulLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBGetPropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, unsigned long *pulLength, void **ppvData)
{
    (void)sWindow;
    (void)iNamespace;
    (void)sAtom;
    (void)pulLength;
    (void)ppvData;
    return 0;
}

QUB_BOOL QUBGetProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength, void **ppvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)pulLength;
    (void)ppvData;
    return 0;
}

QUB_BOOL QUBGetRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength, void **ppvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)pulLength;
    (void)ppvData;
    return 0;
}

QUB_BOOL QUBWritePropertyEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, int iWriteFlags, unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    (void)sWindow;
    (void)iNamespace;
    (void)sAtom;
    (void)iWriteFlags;
    (void)ulPosition;
    (void)uiLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBWriteProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags, unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)iWriteFlags;
    (void)ulPosition;
    (void)uiLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBWriteRestrictedProperty(QUB_WINDOW sWindow, QUB_ATOM sAtom, int iWriteFlags, unsigned long ulPosition, unsigned int uiLength, const void *pvData)
{
    (void)sWindow;
    (void)sAtom;
    (void)iWriteFlags;
    (void)ulPosition;
    (void)uiLength;
    (void)pvData;
    return 0;
}

QUB_BOOL QUBPropertyLengthEx(QUB_WINDOW sWindow, int iNamespace, QUB_ATOM sAtom, unsigned long *pulLength)
{
    (void)sWindow;
    (void)iNamespace;
    (void)sAtom;
    (void)pulLength;
    return 0;
}

QUB_BOOL QUBPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    (void)sWindow;
    (void)sAtom;
    (void)pulLength;
    return 0;
}

QUB_BOOL QUBRestrictedPropertyLength(QUB_WINDOW sWindow, QUB_ATOM sAtom, unsigned long *pulLength)
{
    (void)sWindow;
    (void)sAtom;
    (void)pulLength;
    return 0;
}

void QUBListPropertiesEx(QUB_WINDOW sWindow, int iNamespace, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    (void)sWindow;
    (void)iNamespace;
    (void)puiCount;
    (void)ppsAtoms;
}

void QUBListProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    (void)sWindow;
    (void)puiCount;
    (void)ppsAtoms;
}

void QUBListRestrictedProperties(QUB_WINDOW sWindow, unsigned int *puiCount, QUB_ATOM **ppsAtoms)
{
    (void)sWindow;
    (void)puiCount;
    (void)ppsAtoms;
}

}
