/* Link to the remote framebuffer server: the compositor display record, the
 * remote display messages and the display thread that copies each finished
 * compositor frame into the server's shared framebuffer. */
#ifndef QUB_WS_REMOTE_H
#define QUB_WS_REMOTE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These numbers travel over the socket in the first word of a message, so both ends must agree on
   them. Each is written out so that adding a code in the middle cannot shift the later ones. */
typedef enum ZELREMMsgTypeCode_TAG {
    ZELREM_MSG_UNDEF = 0,
    ZELREM_MSG_NONE = 1,
    ZELREM_MSG_ERROR = 2,
    ZELREM_MSG_CONNECT_DISPLAY = 101,
    ZELREM_MSG_DISPLAY_CONNECTED = 102,
    ZELREM_MSG_CONNECT_KEYBOARD = 103,
    ZELREM_MSG_KEYBOARD_CONNECTED = 104,
    ZELREM_MSG_CONNECT_MOUSE = 105,
    ZELREM_MSG_MOUSE_CONNECTED = 106,
    ZELREM_MSG_DISCONNECT = 201,
    ZELREM_MSG_DISCONNECTED = 202,
    ZELREM_MSG_GET_MAPPING_INFO = 301,
    ZELREM_MSG_MAPPING_INFO = 302,
    ZELREM_MSG_START_UPDATE = 401,
    ZELREM_MSG_UPDATE_STARTED = 402,
    ZELREM_MSG_SEND_CHANGE = 501,
    ZELREM_MSG_CHANGE_RECEIVED = 502,
    ZELREM_MSG_END_UPDATE = 601,
    ZELREM_MSG_UPDATE_ENDED = 602,
    ZELREM_MSG_MOUSE_EVENT = 701,
    ZELREM_MSG_SEND_MOUSE_EVENT = 702,
    ZELREM_MSG_KEYBOARD_EVENT = 801,
    ZELREM_MSG_PREPARE_SET_CURSOR = 901,
    ZELREM_MSG_SET_CURSOR_READY = 902,
    ZELREM_MSG_SET_CURSOR = 903,
    ZELREM_MSG_CURSOR_SET = 904,
    ZELREM_MSG_SET_DEFAULT_CURSOR = 905,
    ZELREM_MSG_DEFAULT_CURSOR_SET = 906
} ZELREMMsgTypeCode;

/* Goes in the format word of ZELREMMsgDisplayConnected. Both real formats take 4 bytes per pixel,
   matching QUB_WSEGL_REMOTE_DEPTH, but red and blue trade places between them, so depth alone
   cannot tell them apart. */
typedef enum ZELREMPixelFormat_TAG {
    ZELREM_PIXELFORMAT_NONE = 0,
    ZELREM_PIXELFORMAT_ABGR8888 = 1,
    ZELREM_PIXELFORMAT_ARGB8888 = 2
} ZELREMPixelFormat;

/* Goes in the mode word of ZELREMMsgStartUpdate; a zeroed message therefore means a full update. */
typedef enum ZELREMMsgUpdateModeCode_TAG {
    ZELREM_MSG_UPDATE_ALL = 0,
    ZELREM_MSG_UPDATE_PARTIAL = 1
} ZELREMMsgUpdateModeCode;

/* Values for the error word of ZELREMMsgError, not for its type word. The two sets overlap in
   number: 2 is ZELREM_MSG_ERROR as a type but ZELREM_MSG_ERROR_MSG_LEN here. */
typedef enum ZELREMMsgErrorCode_TAG {
    ZELREM_MSG_OK = 0,
    ZELREM_MSG_ERROR_MSG_TYPE = 1,
    ZELREM_MSG_ERROR_MSG_LEN = 2,
    ZELREM_MSG_ERROR_STATE = 3,
    ZELREM_MSG_ERROR_RESOURCE = 4,
    ZELREM_MSG_ERROR_PARAMS = 5,
    ZELREM_MSG_ERROR_EXIST = 101,
    ZELREM_MSG_ERROR_INUSE = 102,
    ZELREM_MSG_ERROR_CONNECT = 201,
    ZELREM_MSG_ERROR_START_UPDATE = 202,
    ZELREM_MSG_ERROR_UPDATE_MODE = 203,
    ZELREM_MSG_ERROR_CHANGE_BOUNDS = 204
} ZELREMMsgErrorCode;

/* Every message is a row of 32-bit words in host order, the type first. */
typedef struct ZELREMMsgGeneric_TAG { uint32_t type; } ZELREMMsgGeneric;
typedef struct ZELREMMsgConnectDisplay_TAG { uint32_t type; uint32_t display; } ZELREMMsgConnectDisplay;
typedef struct ZELREMMsgDisplayConnected_TAG {
    uint32_t type;
    uint32_t display;
    uint32_t width;
    uint32_t height;
    uint32_t depth; /* bytes per pixel */
    uint32_t format; /* ZELREMPixelFormat */
} ZELREMMsgDisplayConnected;
/* Width sits at byte 4 here but at byte 8 in ZELREMMsgDisplayConnected, which has a display word
   before it, so the two layouts cannot be read through each other. */
typedef struct ZELREMMsgMappingInfo_TAG {
    uint32_t type;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
} ZELREMMsgMappingInfo;
typedef struct ZELREMMsgStartUpdate_TAG { uint32_t type; uint32_t mode; } ZELREMMsgStartUpdate;
typedef struct ZELREMMsgError_TAG { uint32_t type; uint32_t error; } ZELREMMsgError;

/* Every structure here starts with the type word, so type can be read first to choose the member
   that fits the rest. */
typedef union ZELREMMsg_TAG {
    uint32_t type;
    ZELREMMsgGeneric generic;
    ZELREMMsgConnectDisplay connectDisplay;
    ZELREMMsgDisplayConnected displayConnected;
    ZELREMMsgMappingInfo mappingInfo;
    ZELREMMsgStartUpdate startUpdate;
    ZELREMMsgError error;
    /* Fixes the union at 32 bytes, above the largest message, ZELREMMsgDisplayConnected, with 6
       words or 24 bytes. A longer message needs this array enlarged too. */
    uint8_t aui8Bytes[32];
} ZELREMMsg;

/* The server's abstract address: "\0ZEL VNC SERVER" padded with zeros to the
 * whole path, given to connect with the full address length. */
#define ZELREM_SERVER_NAME "ZEL VNC SERVER"

typedef struct QUB_WSEGL_COMPOSITOR_DISPLAY_TAG {
    int bConnected;
    int iMappingFD;
    int iSocketFD;
    /* MAP_FAILED is not null, so a plain null test does not detect the unmapped state. */
    void *pvFrameBuffer; /* MAP_FAILED while unmapped */
    void *pvSourceBuffer;
    unsigned int uiWidth;
    unsigned int uiHeight;
    unsigned int uiSize;
    unsigned int uiByteStride;
    /* A plain int gives no ordering between threads by itself, so sharing it needs a lock or
       barrier around the accesses. */
    int bShouldStop;
    pthread_mutex_t sLock;
    /* A wait on a pthread barrier returns only once the full count of threads has arrived, so a
       thread that leaves early can strand its partner. */
    pthread_barrier_t sBarrier;
    /* POSIX defines no invalid pthread_t value, so this field alone cannot show whether a thread
       was started. */
    pthread_t sDisplayThread;
} QUB_WSEGL_COMPOSITOR_DISPLAY;

/* Bytes per pixel the link accepts. */
#define QUB_WSEGL_REMOTE_DEPTH 4u

/* Sets the record to its disconnected, unmapped state. */
void WSEGL_InitCompositorDisplayRecord(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);

int WSEGL_ConnectToServer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_DisconnectFromServer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
/* One buffer is passed along with both the sent and the expected type and length. By the structure
   sizes, a display connection pairs type 101 and 8 bytes with type 102 and 24 bytes. */
int WSEGL_SendAndReceive(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay, ZELREMMsg *psMsg,
                         uint32_t ui32SendType, uint32_t ui32SendLength, uint32_t ui32ExpectType,
                         uint32_t ui32ExpectLength);
void *WSEGL_MapFramebuffer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay, ZELREMMsg *psMsg);
void WSEGL_UnmapFramebuffer(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_Lock(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_Unlock(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_Barrier(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_StartDisplayThread(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
void WSEGL_DestroyDisplayThread(QUB_WSEGL_COMPOSITOR_DISPLAY *psDisplay);
/* Has the signature pthread_create requires, so its argument arrives untyped. */
void *WSEGL_DisplayThreadRun(void *pvArg);
const char *errnumToString(int iErrnum);

#ifdef __cplusplus
}
#endif

#endif
