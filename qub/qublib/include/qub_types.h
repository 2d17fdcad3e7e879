/* Identifiers and values of the window system, shared by the server and the
 * client library. */
#ifndef QUB_TYPES_H
#define QUB_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the plain values that the server and the client library exchange: 32-bit identifiers,
   coordinates, sizes, formats, events and error codes. The enumerators have fixed numbers because
   both sides must agree on them, so existing ones cannot be renumbered on one side alone. Zero
   serves as "none" for windows, pixmaps and atoms in the client library, while display 0 is the
   valid one. */
typedef uint32_t QUB_WINDOW;
typedef uint32_t QUB_PIXMAP;
typedef uint32_t QUB_CLIENT;
typedef uint32_t QUB_DISPLAY;
typedef uint32_t QUB_ATOM;
typedef unsigned int QUB_ZORDER;

typedef int QUB_BOOL;
#define QUB_FALSE 0
#define QUB_TRUE 1

typedef struct QUB_COORD_TAG {
    /* Signed, as a window may lie partly left of or above the screen. */
    int iX;
    int iY;
} QUB_COORD;

typedef struct QUB_SIZE_TAG {
    unsigned int uiWidth;
    unsigned int uiHeight;
} QUB_SIZE;

typedef enum QUB_PIXELFORMAT_TAG {
    QUB_PIXEL_FORMAT_ARGB_8888 = 1,
    QUB_PIXEL_FORMAT_RGB_565 = 2,
    QUB_PIXEL_FORMAT_ABGR_8888 = 3,
    QUB_PIXEL_FORMAT_ARGB_1555 = 4,
    QUB_PIXEL_FORMAT_ARGB_4444 = 5,
    QUB_PIXEL_FORMAT_XRGB_8888 = 6,
    QUB_PIXEL_FORMAT_XBGR_8888 = 7,
    QUB_PIXEL_FORMAT_YUYV = 8,
    QUB_PIXEL_FORMAT_NV12 = 9,
    QUB_PIXEL_FORMAT_YV12 = 10,
    /* Any byte travels; keeps every value 0-255 valid for the type. */
    QUB_PIXEL_FORMAT_FORCE_SIZE = 0x7fffffff
} QUB_PIXELFORMAT;

typedef enum QUB_ROTATION_TAG {
    QUB_ROTATE_0 = 0,
    QUB_ROTATE_90 = 1,
    QUB_ROTATE_180 = 2,
    QUB_ROTATE_270 = 3,
    QUB_ROTATE_FORCE_SIZE = 0x7fffffff
} QUB_ROTATION;

typedef enum QUB_EVENT_TYPE_TAG {
    QUB_EVENT_CREATE_NOTIFY = 1,
    QUB_EVENT_DESTROY_NOTIFY = 2,
    QUB_EVENT_PROPERTY_NOTIFY = 3,
    QUB_EVENT_RPROPERTY_NOTIFY = 4,
    QUB_EVENT_KEYPRESS = 5,
    QUB_EVENT_CLIENT_MESSAGE = 6,
    QUB_EVENT_FORCE_SIZE = 0x7fffffff
} QUB_EVENT_TYPE;

typedef struct QUB_EVENT_TAG {
    QUB_CLIENT sClient; /* sender; 0 is the server */
    QUB_WINDOW sWindow;
    QUB_EVENT_TYPE eType;
    /* The members share the same 32 bits and eType tells which one applies. QUBSendEvent relies on
       this when it passes uiEventData whatever the type. */
    union {
        uint32_t uiEventData;
        QUB_ATOM sPropertyName;
        uint32_t uiKeyCode;
        QUB_ATOM sMessage;
    };
} QUB_EVENT;

typedef enum QUB_NAMESPACE_TAG {
    QUB_NAMESPACE_NORMAL = 0,
    QUB_NAMESPACE_RESTRICTED = 1
} QUB_NAMESPACE;

typedef enum QUB_ERROR_TAG {
    QUB_ERROR_BAD_REQUEST = 1,
    QUB_ERROR_BAD_WINDOW = 2,
    QUB_ERROR_BAD_COORD = 3,
    QUB_ERROR_BAD_SIZE = 4,
    QUB_ERROR_BAD_FLAGS = 5,
    QUB_ERROR_BAD_DISPLAY = 6,
    QUB_ERROR_BAD_ATOM = 7,
    QUB_ERROR_BAD_ACCESS = 8,
    QUB_ERROR_BAD_RANGE = 9,
    QUB_ERROR_BAD_PROPERTY = 10,
    QUB_ERROR_BAD_VERSION = 11,
    QUB_ERROR_BAD_AUTH = 12,
    QUB_ERROR_BAD_ALLOC = 13,
    QUB_ERROR_BAD_OPERATION = 14,
    QUB_ERROR_BAD_NAMESPACE = 15,
    /* An ordinary answer to a lock request: QUBLockBuffer returns false for it without calling the
       error handler. */
    QUB_ERROR_LOCK_UNAVAILABLE = 16
} QUB_ERROR;

#ifdef __cplusplus
}
#endif

#endif
