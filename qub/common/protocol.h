/* Wire protocol: one builder per message, one parser per message kind. All
 * fields are little-endian and unaligned; byte 0 is the opcode. */
#ifndef QUB_PROTOCOL_H
#define QUB_PROTOCOL_H

#include "kor_types.h"
#include "qub_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the messages that client and server exchange, as C functions that turn typed fields
   into bytes and back. The opcode values are made from the rows of protocol_table.def, which
   protocol_table.h also expands into its length rules, so opcodes and framing come from one table.
   A builder returns a QUB_MESSAGE by value; the receiving side picks the parser by byte 0, which
   names the kind but not the direction, since one opcode can have both a request and a reply form.
   A client tells ERROR and EVENT messages apart from the reply it expects before it unpacks that
   reply. */
typedef enum QUB_OPCODE_TAG {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) QUB_OP_##name = opcode,
#include "protocol_table.def"
    /* Never sent: what the transport hands up when the peer has gone. */
    QUB_OP_DISCONNECTED = 127
} QUB_OPCODE;

/* The announce builder and parser hand the auth data over as a bare pointer with no length
   argument, so both ends depend on this constant for its size. */
#define QUB_AUTH_DATA_LENGTH 16

/* Write flags of WRITE_PROPERTY. */
#define QUB_WRITE_FLAG_OVERWRITE 0x01u
/* The write flags are separate bits of the one-byte ui8Flags. With both set the byte reads 0x03,
   so test each with a mask and not by equality. */
#define QUB_WRITE_FLAG_APPEND 0x02u

/* Passed and returned by value, so copies of the struct share the bytes at pvMessage. Free them
   through one copy only: QUBProtoFreeMessage also receives a copy and cannot reset the caller's
   pointer. */
typedef struct QUB_MESSAGE_TAG {
    void *pvMessage;      /* the whole message, opcode first */
    KOR_UINT32 ui32Length;
    /* Zero is a valid descriptor number, so presence is tested as iFD >= 0. A struct that is
       merely zero-filled would claim to carry descriptor 0. */
    int iFD;              /* passed descriptor; -1 when none */
} QUB_MESSAGE;

/* Builders. The result is freed with QUBProtoFreeMessage. */
QUB_MESSAGE QUBProtoNoopRequest(void);
QUB_MESSAGE QUBProtoNoopResponse(void);
QUB_MESSAGE QUBProtoClientAnnounceRequest(KOR_UINT8 ui8Major, KOR_UINT8 ui8Minor,
                                          KOR_UINT8 ui8Flags, const KOR_UINT8 *pbyAuthData);
QUB_MESSAGE QUBProtoClientAnnounceResponse(KOR_UINT8 ui8Major, KOR_UINT8 ui8Minor,
                                           QUB_CLIENT sClient);
/* The stride parameter is 16 bits wide, so a larger value is reduced modulo 65536 at the call
   without an error: 16384 pixels of 4 bytes give 65536, which arrives as 0. Callers have to check
   the range before they call. */
QUB_MESSAGE QUBProtoCreateWindowRequest(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                                        QUB_PIXELFORMAT ePixelFormat, KOR_UINT16 ui16ByteStride,
                                        QUB_ROTATION eRotation, KOR_UINT8 ui8NumBuffers);
QUB_MESSAGE QUBProtoCreateWindowResponse(QUB_WINDOW sWindow);
QUB_MESSAGE QUBProtoInternAtomRequest(const char *pszName);
QUB_MESSAGE QUBProtoInternAtomResponse(QUB_ATOM sAtom);
/* The 16-bit length limits one message to 65535 bytes of data. A caller holding a size_t must
   check it first, since 65536 would be converted to 0. */
QUB_MESSAGE QUBProtoSetPropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                                       KOR_UINT16 ui16Length, const void *pvData);
/* Unlike SET_PROPERTY this carries a position, which is 32 bits wide while the length stays at 16,
   so a position can lie beyond what a single message could hold. */
QUB_MESSAGE QUBProtoWritePropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace,
                                         QUB_ATOM sAtom, KOR_UINT8 ui8Flags,
                                         KOR_UINT32 ui32Position, KOR_UINT16 ui16Length,
                                         const void *pvData);
QUB_MESSAGE QUBProtoReadPropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                                        KOR_UINT32 ui32Position, KOR_UINT16 ui16Length);
QUB_MESSAGE QUBProtoReadPropertyResponse(KOR_UINT16 ui16Length, const void *pvData);
QUB_MESSAGE QUBProtoDestroyWindowRequest(QUB_WINDOW sWindow);
QUB_MESSAGE QUBProtoCloseDisplayRequest(QUB_DISPLAY sDisplay);
QUB_MESSAGE QUBProtoListWindowsRequest(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner);
/* The count is in entries, not bytes, and is narrowed to 16 bits at the call, so a list of 65536
   windows would be announced as empty. */
QUB_MESSAGE QUBProtoListWindowsResponse(KOR_UINT16 ui16Count, const QUB_WINDOW *psWindows);
QUB_MESSAGE QUBProtoPropertyLengthRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace,
                                          QUB_ATOM sAtom);
/* Wider than the 16-bit length of a READ_PROPERTY reply: a property of 100000 bytes can be
   reported here, although reading it takes more than one reply. */
QUB_MESSAGE QUBProtoPropertyLengthResponse(KOR_UINT32 ui32Length);
QUB_MESSAGE QUBProtoBlitRequest(QUB_WINDOW sWindow);
QUB_MESSAGE QUBProtoListPropertiesRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace);
QUB_MESSAGE QUBProtoListPropertiesResponse(KOR_UINT16 ui16Count, const QUB_ATOM *psAtoms);
QUB_MESSAGE QUBProtoAtomNameRequest(QUB_ATOM sAtom);
QUB_MESSAGE QUBProtoAtomNameResponse(const char *pszName);
QUB_MESSAGE QUBProtoLockBufferRequest(QUB_WINDOW sWindow);
QUB_MESSAGE QUBProtoLockBufferResponse(KOR_UINT8 ui8Index);
QUB_MESSAGE QUBProtoUnlockBufferRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Index);
QUB_MESSAGE QUBProtoSendEventRequest(QUB_WINDOW sTarget, QUB_EVENT_TYPE eType,
                                     QUB_WINDOW sEventWindow, KOR_UINT32 ui32EventData);
/* The builders without parameters make replies that carry no values. Their arrival is the whole
   answer, and so they have no parser below. */
QUB_MESSAGE QUBProtoSetPropertyResponse(void);
QUB_MESSAGE QUBProtoWritePropertyResponse(void);
QUB_MESSAGE QUBProtoDestroyWindowResponse(void);
QUB_MESSAGE QUBProtoCloseDisplayResponse(void);
QUB_MESSAGE QUBProtoBlitResponse(void);
QUB_MESSAGE QUBProtoUnlockBufferResponse(void);
QUB_MESSAGE QUBProtoSendEventResponse(void);
QUB_MESSAGE QUBProtoError(KOR_UINT8 ui8ErrorCode);
QUB_MESSAGE QUBProtoEvent(QUB_EVENT sEvent);

/* Parsers. u16 fields come out as unsigned, i16 fields sign-extended. Data
 * they hand out comes from ZELSRVAllocUserModeMem and is the caller's. */
void QUBProtoUnpackClientAnnounceRequest(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Major,
                                         KOR_UINT8 *pui8Minor, KOR_UINT8 *pui8Flags,
                                         KOR_UINT8 **ppbyAuthData);
void QUBProtoUnpackClientAnnounceResponse(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Major,
                                          KOR_UINT8 *pui8Minor, QUB_CLIENT *psClient);
void QUBProtoUnpackCreateWindowRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay,
                                       QUB_COORD *psPosition, QUB_SIZE *psSize,
                                       QUB_PIXELFORMAT *pePixelFormat, unsigned int *puiByteStride,
                                       QUB_ROTATION *peRotation, KOR_UINT8 *pui8NumBuffers);
void QUBProtoUnpackCreateWindowResponse(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow);
void QUBProtoUnpackInternAtomRequest(QUB_MESSAGE sMessage, char **ppszName);
void QUBProtoUnpackInternAtomResponse(QUB_MESSAGE sMessage, QUB_ATOM *psAtom);
/* The length comes out as unsigned int although the builder takes 16 bits, so it never exceeds
   65535. The data is a separate allocation that outlives the message, which can be freed right
   after unpacking. */
void QUBProtoUnpackSetPropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                      KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                      unsigned int *puiLength, KOR_UINT8 **ppbyData);
void QUBProtoUnpackWritePropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                        KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                        KOR_UINT8 *pui8Flags, KOR_UINT32 *pui32Position,
                                        unsigned int *puiLength, KOR_UINT8 **ppbyData);
void QUBProtoUnpackReadPropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                       KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                       KOR_UINT32 *pui32Position, unsigned int *puiLength);
void QUBProtoUnpackReadPropertyResponse(QUB_MESSAGE sMessage, unsigned int *puiLength,
                                        KOR_UINT8 **ppbyData);
void QUBProtoUnpackDestroyWindowRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow);
void QUBProtoUnpackCloseDisplayRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay);
void QUBProtoUnpackListWindowsRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay,
                                      QUB_CLIENT *psOwner);
/* On return the caller owns the array as well as the message. Freeing the message does not release
   the array. */
void QUBProtoUnpackListWindowsResponse(QUB_MESSAGE sMessage, unsigned int *puiCount,
                                       QUB_WINDOW **ppsWindows);
void QUBProtoUnpackPropertyLengthRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                         KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom);
void QUBProtoUnpackPropertyLengthResponse(QUB_MESSAGE sMessage, KOR_UINT32 *pui32Length);
void QUBProtoUnpackBlitRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow);
void QUBProtoUnpackListPropertiesRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                         KOR_UINT8 *pui8Namespace);
void QUBProtoUnpackListPropertiesResponse(QUB_MESSAGE sMessage, unsigned int *puiCount,
                                          QUB_ATOM **ppsAtoms);
void QUBProtoUnpackAtomNameRequest(QUB_MESSAGE sMessage, QUB_ATOM *psAtom);
void QUBProtoUnpackAtomNameResponse(QUB_MESSAGE sMessage, char **ppszName);
void QUBProtoUnpackLockBufferRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow);
void QUBProtoUnpackLockBufferResponse(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Index);
void QUBProtoUnpackUnlockBufferRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                       KOR_UINT8 *pui8Index);
/* The event type comes out as a raw byte, whereas the builder takes a QUB_EVENT_TYPE. The byte may
   hold a number that names no event, so check it before converting it to the enum. */
void QUBProtoUnpackSendEventRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psTarget,
                                    KOR_UINT8 *pui8EventType, QUB_WINDOW *psEventWindow,
                                    KOR_UINT32 *pui32EventData);
void QUBProtoUnpackError(QUB_MESSAGE sMessage, KOR_UINT8 *pui8ErrorCode);
void QUBProtoUnpackEvent(QUB_MESSAGE sMessage, QUB_EVENT *psEvent);

/* Ask this before unpacking a reply with the parser of the expected kind, because the parsers
   return void and give no status to test afterwards. */
KOR_BOOL QUBProtoMessageIsError(QUB_MESSAGE sMessage);
/* True, with its fields, when the message is one whole EVENT of a known
 * type; never fatal. */
KOR_BOOL QUBProtoMessageIsEvent(QUB_MESSAGE sMessage, QUB_EVENT *psEvent);
/* Frees the bytes; never closes the message's descriptor. */
void QUBProtoFreeMessage(QUB_MESSAGE sMessage);

#ifdef __cplusplus
}
#endif

#endif
