/*
 * Builds and parses the messages of a binary protocol: byte 0 is the opcode, followed by packed
 * little-endian fields. A builder gets a zeroed buffer from NewRequest or NewReply, sized by the
 * opcode table, and writes fields at fixed offsets; the matching parser runs CheckRequest or
 * CheckReply against the same table before it reads those offsets back. Builder and parser of a
 * message must therefore change together. An opcode mismatch, a short message or a failed
 * allocation ends the process through QUBHandleError instead of returning an error. Buffers come
 * from ZELSRVAllocUserModeMem and pass to the caller.
 */
#include "protocol.h"

#include <cstring>

#include "errhandling.h"
#include "protocol_table.h"
#include "zelsrv.h"

namespace {

// Field writers and readers. Every field is little-endian and unaligned.

void Packui8(KOR_UINT8 *pbyDest, unsigned int uiValue)
{
    // Keeps the low 8 bits without complaint, unlike the 16-bit writers below, which abort on a
    // value that doesn't fit.
    pbyDest[0] = static_cast<KOR_UINT8>(uiValue & 0xffu);
}

// Window, client and display numbers pass through here, so one above 65535 aborts rather than
// being cut down to a different number.
void Packui16(KOR_UINT8 *pbyDest, unsigned int uiValue)
{
    if (uiValue > 0xffffu)
        QUBHandleError("unsigned 16-bit value too large");
    pbyDest[0] = static_cast<KOR_UINT8>(uiValue & 0xffu);
    pbyDest[1] = static_cast<KOR_UINT8>(uiValue >> 8);
}

// Accepts -32767 to 32767; -32768 is refused even though Unpacki16 can return it.
void Packi16(KOR_UINT8 *pbyDest, int iValue)
{
    if (iValue > 32767)
        QUBHandleError("value too large for signed 16-bit field");
    if (iValue < -32767)
        QUBHandleError("value too small for signed 16-bit field");
    // The conversion to unsigned gives two's complement: -2 becomes 0xfffe and goes out as fe ff.
    unsigned int uiBits = static_cast<unsigned int>(iValue) & 0xffffu;
    pbyDest[0] = static_cast<KOR_UINT8>(uiBits & 0xffu);
    pbyDest[1] = static_cast<KOR_UINT8>(uiBits >> 8);
}

// Lowest byte first: 0x12345678 is written as 78 56 34 12. Any 32-bit value fits, so there is no
// check.
void Packui32(KOR_UINT8 *pbyDest, KOR_UINT32 ui32Value)
{
    pbyDest[0] = static_cast<KOR_UINT8>(ui32Value & 0xffu);
    pbyDest[1] = static_cast<KOR_UINT8>((ui32Value >> 8) & 0xffu);
    pbyDest[2] = static_cast<KOR_UINT8>((ui32Value >> 16) & 0xffu);
    pbyDest[3] = static_cast<KOR_UINT8>(ui32Value >> 24);
}

unsigned int Unpackui16(const KOR_UINT8 *pbySrc)
{
    return static_cast<unsigned int>(pbySrc[0]) | (static_cast<unsigned int>(pbySrc[1]) << 8);
}

int Unpacki16(const KOR_UINT8 *pbySrc)
{
    unsigned int uiBits = Unpackui16(pbySrc);
    return uiBits >= 0x8000u ? static_cast<int>(uiBits) - 0x10000 : static_cast<int>(uiBits);
}

// The widening before each shift matters for the top byte: a plain byte promotes to int, and 0x80
// or more shifted by 24 wouldn't fit there.
KOR_UINT32 Unpackui32(const KOR_UINT8 *pbySrc)
{
    return static_cast<KOR_UINT32>(pbySrc[0]) | (static_cast<KOR_UINT32>(pbySrc[1]) << 8) |
           (static_cast<KOR_UINT32>(pbySrc[2]) << 16) | (static_cast<KOR_UINT32>(pbySrc[3]) << 24);
}

// Callers needn't test for null: on failure QUBHandleError ends the process. The memory has to go
// back through ZELSRVFreeUserModeMem, as QUBProtoFreeMessage does.
void *AllocOrDie(size_t uiSize)
{
    void *pv = ZELSRVAllocUserModeMem(uiSize);
    if (pv == nullptr)
        QUBHandleError("out of memory");
    return pv;
}

// A new message of the given length with its opcode byte set.
QUB_MESSAGE NewMessage(KOR_UINT8 ui8Opcode, size_t uiLength)
{
    QUB_MESSAGE sMessage;
    KOR_UINT8 *pbyBytes = static_cast<KOR_UINT8 *>(AllocOrDie(uiLength));
    // Zeroing lets a builder leave out a field and still send defined bytes;
    // QUBProtoClientAnnounceRequest relies on this when it gets no authentication data.
    memset(pbyBytes, 0, uiLength);
    pbyBytes[0] = ui8Opcode;
    sMessage.pvMessage = pbyBytes;
    sMessage.ui32Length = static_cast<KOR_UINT32>(uiLength);
    sMessage.iFD = -1;
    return sMessage;
}

KOR_UINT8 *Bytes(const QUB_MESSAGE &sMessage)
{
    return static_cast<KOR_UINT8 *>(sMessage.pvMessage);
}

// A new request or reply as long as the opcode table says; uiCount is the
// value of its length field (0 for a message of fixed length).
QUB_MESSAGE NewRequest(KOR_UINT8 ui8Opcode, size_t uiCount = 0)
{
    // The count is in elements, not bytes; the rule for the opcode turns it into a length. It must
    // equal the value the builder later writes in the length field, or CheckFramed will work out
    // another size than was allocated.
    return NewMessage(ui8Opcode,
                      qubproto::LengthWithCount(qubproto::RequestRule(ui8Opcode), uiCount));
}

QUB_MESSAGE NewReply(KOR_UINT8 ui8Opcode, size_t uiCount = 0)
{
    // Request and reply of one call share an opcode but have separate rules, so the opcode doesn't
    // tell them apart; the receiver has to know which one it expects.
    return NewMessage(ui8Opcode,
                      qubproto::LengthWithCount(qubproto::ReplyRule(ui8Opcode), uiCount));
}

// Checks the opcode of a message about to be parsed and that it holds at
// least uiLength bytes; returns its bytes.
const KOR_UINT8 *CheckMessage(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Opcode, size_t uiLength)
{
    const KOR_UINT8 *pbyBytes = Bytes(sMessage);
    // Null and empty messages have no byte 0 to look at, so they are caught before the opcode is
    // read and reported as a mismatch.
    if (pbyBytes == nullptr || sMessage.ui32Length == 0)
        QUBHandleError("protocol: unpacking function/message opcode mismatch");
    if (pbyBytes[0] != ui8Opcode) {
        // QUB_OP_DISCONNECTED in place of the expected opcode gets its own report, so a lost
        // connection isn't mistaken for a protocol error.
        if (pbyBytes[0] == QUB_OP_DISCONNECTED)
            QUBHandleError("transport disconnected");
        QUBHandleError("protocol: unpacking function/message opcode mismatch");
    }
    // Only too few bytes are an error; extra bytes at the end are accepted and ignored.
    if (sMessage.ui32Length < uiLength)
        QUBHandleError("protocol: message shorter than its fields");
    return pbyBytes;
}

// The same against the length the opcode table gives: first the bytes that
// hold the length field, then the whole message.
const KOR_UINT8 *CheckFramed(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Opcode,
                             const qubproto::LengthRule &sRule)
{
    // The length field may only be read once its bytes are known to be there, hence two passes.
    // For a SET_PROPERTY request with 5 data bytes, the first pass covers the field at bytes 8 and
    // 9 and the second demands 10 + 5 = 15 bytes.
    const KOR_UINT8 *pbyBytes = CheckMessage(sMessage, ui8Opcode, sRule.uiHeader);
    return CheckMessage(sMessage, ui8Opcode, qubproto::MessageLength(sRule, pbyBytes));
}

// Once this returns, the message is at least as long as its table rule demands, which is why the
// request parsers index their fields without further checks.
const KOR_UINT8 *CheckRequest(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Opcode)
{
    return CheckFramed(sMessage, ui8Opcode, qubproto::RequestRule(ui8Opcode));
}

const KOR_UINT8 *CheckReply(const QUB_MESSAGE &sMessage, KOR_UINT8 ui8Opcode)
{
    return CheckFramed(sMessage, ui8Opcode, qubproto::ReplyRule(ui8Opcode));
}

// A copy of n bytes of a message, from the user-mode heap.
KOR_UINT8 *CopyData(const KOR_UINT8 *pbySrc, size_t uiLength)
{
    // The copy is independent of the message, so the message can be freed while the caller keeps
    // the data; the caller owns the copy and must free it.
    KOR_UINT8 *pbyCopy = static_cast<KOR_UINT8 *>(AllocOrDie(uiLength));
    if (uiLength)
        memcpy(pbyCopy, pbySrc, uiLength);
    return pbyCopy;
}

char *CopyName(const KOR_UINT8 *pbySrc, size_t uiLength)
{
    // Names travel with a length and no terminator, so one extra byte is allocated for the zero
    // added below. A name of 255 bytes, the longest a length byte can state, takes 256.
    char *pszName = static_cast<char *>(AllocOrDie(uiLength + 1));
    if (uiLength)
        memcpy(pszName, pbySrc, uiLength);
    pszName[uiLength] = '\0';
    return pszName;
}

// Nine bytes: type at 0, client at 1, window at 3, data at 5. UnpackEvent reads the same layout.
void PackEvent(KOR_UINT8 *pbyDest, const QUB_EVENT &sEvent)
{
    unsigned int uiType = static_cast<unsigned int>(sEvent.eType);
    if (uiType < QUB_EVENT_CREATE_NOTIFY || uiType > QUB_EVENT_CLIENT_MESSAGE)
        QUBHandleError("unexpected event type");
    Packui8(pbyDest, uiType);
    Packui16(pbyDest + 1, sEvent.sClient);
    Packui16(pbyDest + 3, sEvent.sWindow);
    // Create and destroy events carry no data, so 0 is sent for them and whatever uiEventData
    // holds stays behind.
    if (uiType == QUB_EVENT_CREATE_NOTIFY || uiType == QUB_EVENT_DESTROY_NOTIFY)
        Packui32(pbyDest + 5, 0);
    else
        Packui32(pbyDest + 5, sEvent.uiEventData);
}

void UnpackEvent(const KOR_UINT8 *pbySrc, QUB_EVENT *psEvent)
{
    unsigned int uiType = pbySrc[0];
    // An unknown type aborts here, so QUBProtoMessageIsEvent tests the type itself before calling.
    if (uiType < QUB_EVENT_CREATE_NOTIFY || uiType > QUB_EVENT_CLIENT_MESSAGE)
        QUBHandleError("unexpected event type");
    psEvent->eType = static_cast<QUB_EVENT_TYPE>(uiType);
    psEvent->sClient = Unpackui16(pbySrc + 1);
    psEvent->sWindow = Unpackui16(pbySrc + 3);
    if (uiType == QUB_EVENT_CREATE_NOTIFY || uiType == QUB_EVENT_DESTROY_NOTIFY)
        psEvent->uiEventData = 0;
    else
        psEvent->uiEventData = Unpackui32(pbySrc + 5);
}

}  // namespace

extern "C" {

// ---- builders -------------------------------------------------------------

QUB_MESSAGE QUBProtoNoopRequest(void)
{
    return NewRequest(QUB_OP_NOOP);
}

QUB_MESSAGE QUBProtoNoopResponse(void)
{
    return NewReply(QUB_OP_NOOP);
}

// The builder copies QUB_AUTH_DATA_LENGTH bytes to offset 4, so a shorter table entry would let it
// write past the buffer. QUBHexdump also recognises this request by exactly this length when it
// masks the data.
static_assert(qubproto::RequestRule(QUB_OP_CLIENT_ANNOUNCE).uiBase == 4 + QUB_AUTH_DATA_LENGTH,
              "CLIENT_ANNOUNCE carries the authentication data");

QUB_MESSAGE QUBProtoClientAnnounceRequest(KOR_UINT8 ui8Major, KOR_UINT8 ui8Minor,
                                          KOR_UINT8 ui8Flags, const KOR_UINT8 *pbyAuthData)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_CLIENT_ANNOUNCE);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui8(pby + 1, ui8Major);
    Packui8(pby + 2, ui8Minor);
    Packui8(pby + 3, ui8Flags);
    // Null is allowed: the field then keeps the zeros from NewMessage. Otherwise the pointer must
    // give QUB_AUTH_DATA_LENGTH readable bytes, as no length is passed in.
    if (pbyAuthData)
        memcpy(pby + 4, pbyAuthData, QUB_AUTH_DATA_LENGTH);
    return sMessage;
}

QUB_MESSAGE QUBProtoClientAnnounceResponse(KOR_UINT8 ui8Major, KOR_UINT8 ui8Minor,
                                           QUB_CLIENT sClient)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_CLIENT_ANNOUNCE);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui8(pby + 1, ui8Major);
    Packui8(pby + 2, ui8Minor);
    Packui16(pby + 3, sClient);
    return sMessage;
}

// Sixteen bytes without padding: the one-byte pixel format at 11 puts the stride at 12 and the
// rotation at 14.
QUB_MESSAGE QUBProtoCreateWindowRequest(QUB_DISPLAY sDisplay, QUB_COORD sPosition, QUB_SIZE sSize,
                                        QUB_PIXELFORMAT ePixelFormat, KOR_UINT16 ui16ByteStride,
                                        QUB_ROTATION eRotation, KOR_UINT8 ui8NumBuffers)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_CREATE_WINDOW);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sDisplay);
    // The position is signed and may go down to -32767; width and height are unsigned and reach
    // 65535.
    Packi16(pby + 3, sPosition.iX);
    Packi16(pby + 5, sPosition.iY);
    Packui16(pby + 7, sSize.uiWidth);
    Packui16(pby + 9, sSize.uiHeight);
    Packui8(pby + 11, static_cast<unsigned int>(ePixelFormat));
    Packui16(pby + 12, ui16ByteStride);
    Packui8(pby + 14, static_cast<unsigned int>(eRotation));
    Packui8(pby + 15, ui8NumBuffers);
    return sMessage;
}

QUB_MESSAGE QUBProtoCreateWindowResponse(QUB_WINDOW sWindow)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_CREATE_WINDOW);
    Packui16(Bytes(sMessage) + 1, sWindow);
    return sMessage;
}

QUB_MESSAGE QUBProtoInternAtomRequest(const char *pszName)
{
    // The length byte holds the low 8 bits of the name's length.
    size_t uiLength = strlen(pszName) & 0xffu;
    // The same masked length sizes the message, fills the length byte and bounds the copy, so the
    // three agree. For the name abc, byte 1 is 3 and the letters take bytes 2 to 4, with no
    // terminator.
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_INTERN_ATOM, uiLength);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui8(pby + 1, static_cast<unsigned int>(uiLength));
    memcpy(pby + 2, pszName, uiLength);
    return sMessage;
}

QUB_MESSAGE QUBProtoInternAtomResponse(QUB_ATOM sAtom)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_INTERN_ATOM);
    Packui32(Bytes(sMessage) + 1, sAtom);
    return sMessage;
}

QUB_MESSAGE QUBProtoSetPropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                                       KOR_UINT16 ui16Length, const void *pvData)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_SET_PROPERTY, ui16Length);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Namespace);
    Packui32(pby + 4, sAtom);
    Packui16(pby + 8, ui16Length);
    // With a length of 0, pvData isn't touched and may be null.
    if (ui16Length)
        memcpy(pby + 10, pvData, ui16Length);
    return sMessage;
}

QUB_MESSAGE QUBProtoWritePropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace,
                                         QUB_ATOM sAtom, KOR_UINT8 ui8Flags,
                                         KOR_UINT32 ui32Position, KOR_UINT16 ui16Length,
                                         const void *pvData)
{
    // Flags (1 byte) and position (4 bytes) come between atom and length, which moves the length
    // to 13 and the data to 15, against 8 and 10 in SET_PROPERTY.
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_WRITE_PROPERTY, ui16Length);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Namespace);
    Packui32(pby + 4, sAtom);
    Packui8(pby + 8, ui8Flags);
    Packui32(pby + 9, ui32Position);
    Packui16(pby + 13, ui16Length);
    if (ui16Length)
        memcpy(pby + 15, pvData, ui16Length);
    return sMessage;
}

QUB_MESSAGE QUBProtoReadPropertyRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace, QUB_ATOM sAtom,
                                        KOR_UINT32 ui32Position, KOR_UINT16 ui16Length)
{
    // ui16Length is sent as an ordinary field: the request itself carries no data, so NewRequest
    // gets no count.
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_READ_PROPERTY);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Namespace);
    Packui32(pby + 4, sAtom);
    Packui32(pby + 8, ui32Position);
    Packui16(pby + 12, ui16Length);
    return sMessage;
}

QUB_MESSAGE QUBProtoReadPropertyResponse(KOR_UINT16 ui16Length, const void *pvData)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_READ_PROPERTY, ui16Length);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, ui16Length);
    if (ui16Length)
        memcpy(pby + 3, pvData, ui16Length);
    return sMessage;
}

QUB_MESSAGE QUBProtoDestroyWindowRequest(QUB_WINDOW sWindow)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_DESTROY_WINDOW);
    Packui16(Bytes(sMessage) + 1, sWindow);
    return sMessage;
}

QUB_MESSAGE QUBProtoCloseDisplayRequest(QUB_DISPLAY sDisplay)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_CLOSE_DISPLAY);
    Packui16(Bytes(sMessage) + 1, sDisplay);
    return sMessage;
}

QUB_MESSAGE QUBProtoListWindowsRequest(QUB_DISPLAY sDisplay, QUB_CLIENT sOwner)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_LIST_WINDOWS);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sDisplay);
    Packui16(pby + 3, sOwner);
    return sMessage;
}

QUB_MESSAGE QUBProtoListWindowsResponse(KOR_UINT16 ui16Count, const QUB_WINDOW *psWindows)
{
    // The window numbers together must fit in 65535 bytes: 32767 windows make 65534 and pass,
    // 32768 make 65536 and abort.
    if (2u * ui16Count > 0xffffu)
        QUBHandleError("too many windows to return in one ListWindows response");
    QUB_MESSAGE sMessage = NewReply(QUB_OP_LIST_WINDOWS, ui16Count);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, ui16Count);
    for (unsigned int i = 0; i < ui16Count; i++)
        Packui16(pby + 3 + 2 * i, psWindows[i]);
    return sMessage;
}

QUB_MESSAGE QUBProtoPropertyLengthRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace,
                                          QUB_ATOM sAtom)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_PROPERTY_LENGTH);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Namespace);
    Packui32(pby + 4, sAtom);
    return sMessage;
}

// This length is sent as 32 bits, while one property read or write carries at most 65535 bytes,
// since their length fields have 16.
QUB_MESSAGE QUBProtoPropertyLengthResponse(KOR_UINT32 ui32Length)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_PROPERTY_LENGTH);
    Packui32(Bytes(sMessage) + 1, ui32Length);
    return sMessage;
}

QUB_MESSAGE QUBProtoBlitRequest(QUB_WINDOW sWindow)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_BLIT);
    Packui16(Bytes(sMessage) + 1, sWindow);
    return sMessage;
}

QUB_MESSAGE QUBProtoListPropertiesRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Namespace)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_LIST_PROPERTIES);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Namespace);
    return sMessage;
}

QUB_MESSAGE QUBProtoListPropertiesResponse(KOR_UINT16 ui16Count, const QUB_ATOM *psAtoms)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_LIST_PROPERTIES, ui16Count);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, ui16Count);
    // Four bytes each, as atoms are 32 bits: entry 2 goes to 3 + 8 = 11. The index is wider than
    // 16 bits, so the offset doesn't wrap for a large count.
    for (unsigned int i = 0; i < ui16Count; i++)
        Packui32(pby + 3 + 4 * i, psAtoms[i]);
    return sMessage;
}

QUB_MESSAGE QUBProtoAtomNameRequest(QUB_ATOM sAtom)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_ATOM_NAME);
    Packui32(Bytes(sMessage) + 1, sAtom);
    return sMessage;
}

QUB_MESSAGE QUBProtoAtomNameResponse(const char *pszName)
{
    // Same form as the INTERN_ATOM request: the low 8 bits of the length, then the bytes without a
    // terminator. pszName must not be null, as strlen reads it at once.
    size_t uiLength = strlen(pszName) & 0xffu;
    QUB_MESSAGE sMessage = NewReply(QUB_OP_ATOM_NAME, uiLength);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui8(pby + 1, static_cast<unsigned int>(uiLength));
    memcpy(pby + 2, pszName, uiLength);
    return sMessage;
}

QUB_MESSAGE QUBProtoLockBufferRequest(QUB_WINDOW sWindow)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_LOCK_BUFFER);
    Packui16(Bytes(sMessage) + 1, sWindow);
    return sMessage;
}

QUB_MESSAGE QUBProtoLockBufferResponse(KOR_UINT8 ui8Index)
{
    QUB_MESSAGE sMessage = NewReply(QUB_OP_LOCK_BUFFER);
    Packui8(Bytes(sMessage) + 1, ui8Index);
    return sMessage;
}

QUB_MESSAGE QUBProtoUnlockBufferRequest(QUB_WINDOW sWindow, KOR_UINT8 ui8Index)
{
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_UNLOCK_BUFFER);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sWindow);
    Packui8(pby + 3, ui8Index);
    return sMessage;
}

QUB_MESSAGE QUBProtoSendEventRequest(QUB_WINDOW sTarget, QUB_EVENT_TYPE eType,
                                     QUB_WINDOW sEventWindow, KOR_UINT32 ui32EventData)
{
    // Unlike QUBProtoEvent, this doesn't go through PackEvent: the layout starts with a target and
    // has no client, and the event data is sent for every type.
    QUB_MESSAGE sMessage = NewRequest(QUB_OP_SEND_EVENT);
    KOR_UINT8 *pby = Bytes(sMessage);
    Packui16(pby + 1, sTarget);
    Packui8(pby + 3, static_cast<unsigned int>(eType));
    Packui16(pby + 4, sEventWindow);
    Packui32(pby + 6, ui32EventData);
    return sMessage;
}

QUB_MESSAGE QUBProtoSetPropertyResponse(void)
{
    return NewReply(QUB_OP_SET_PROPERTY);
}

QUB_MESSAGE QUBProtoWritePropertyResponse(void)
{
    return NewReply(QUB_OP_WRITE_PROPERTY);
}

QUB_MESSAGE QUBProtoDestroyWindowResponse(void)
{
    return NewReply(QUB_OP_DESTROY_WINDOW);
}

QUB_MESSAGE QUBProtoCloseDisplayResponse(void)
{
    return NewReply(QUB_OP_CLOSE_DISPLAY);
}

QUB_MESSAGE QUBProtoBlitResponse(void)
{
    return NewReply(QUB_OP_BLIT);
}

QUB_MESSAGE QUBProtoUnlockBufferResponse(void)
{
    return NewReply(QUB_OP_UNLOCK_BUFFER);
}

QUB_MESSAGE QUBProtoSendEventResponse(void)
{
    return NewReply(QUB_OP_SEND_EVENT);
}

QUB_MESSAGE QUBProtoError(KOR_UINT8 ui8ErrorCode)
{
    // The error has its own opcode and doesn't carry that of the failed request, so the receiver
    // must match it to the request it sent.
    QUB_MESSAGE sMessage = NewReply(QUB_OP_ERROR);
    Packui8(Bytes(sMessage) + 1, ui8ErrorCode);
    return sMessage;
}

QUB_MESSAGE QUBProtoEvent(QUB_EVENT sEvent)
{
    // Packed into a local array first, so a bad event type aborts before a message is allocated.
    // The nine bytes then follow the opcode.
    KOR_UINT8 abyEvent[9];
    PackEvent(abyEvent, sEvent);
    QUB_MESSAGE sMessage = NewReply(QUB_OP_EVENT);
    memcpy(Bytes(sMessage) + 1, abyEvent, sizeof(abyEvent));
    return sMessage;
}

// ---- parsers --------------------------------------------------------------

void QUBProtoUnpackClientAnnounceRequest(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Major,
                                         KOR_UINT8 *pui8Minor, KOR_UINT8 *pui8Flags,
                                         KOR_UINT8 **ppbyAuthData)
{
    // The check comes before the first read, here and in the other Unpack functions below; no
    // output is written for a message that fails it.
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_CLIENT_ANNOUNCE);
    *pui8Major = pby[1];
    *pui8Minor = pby[2];
    *pui8Flags = pby[3];
    *ppbyAuthData = CopyData(pby + 4, QUB_AUTH_DATA_LENGTH);
}

void QUBProtoUnpackClientAnnounceResponse(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Major,
                                          KOR_UINT8 *pui8Minor, QUB_CLIENT *psClient)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_CLIENT_ANNOUNCE);
    *pui8Major = pby[1];
    *pui8Minor = pby[2];
    *psClient = Unpackui16(pby + 3);
}

void QUBProtoUnpackCreateWindowRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay,
                                       QUB_COORD *psPosition, QUB_SIZE *psSize,
                                       QUB_PIXELFORMAT *pePixelFormat, unsigned int *puiByteStride,
                                       QUB_ROTATION *peRotation, KOR_UINT8 *pui8NumBuffers)
{
    // Format and rotation come back as whatever byte was sent; checking that it is a known value
    // is left to the caller.
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_CREATE_WINDOW);
    *psDisplay = Unpackui16(pby + 1);
    // The position uses the signed reader: bytes fe ff give -2, where the size fields would give
    // 65534.
    psPosition->iX = Unpacki16(pby + 3);
    psPosition->iY = Unpacki16(pby + 5);
    psSize->uiWidth = Unpackui16(pby + 7);
    psSize->uiHeight = Unpackui16(pby + 9);
    *pePixelFormat = static_cast<QUB_PIXELFORMAT>(pby[11]);
    *puiByteStride = Unpackui16(pby + 12);
    *peRotation = static_cast<QUB_ROTATION>(pby[14]);
    *pui8NumBuffers = pby[15];
}

void QUBProtoUnpackCreateWindowResponse(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_CREATE_WINDOW);
    *psWindow = Unpackui16(pby + 1);
}

void QUBProtoUnpackInternAtomRequest(QUB_MESSAGE sMessage, char **ppszName)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_INTERN_ATOM);
    // CheckRequest has already confirmed that this many bytes follow, so the copy stays inside the
    // message. The caller gets a terminated string it must free.
    size_t uiLength = pby[1];
    *ppszName = CopyName(pby + 2, uiLength);
}

void QUBProtoUnpackInternAtomResponse(QUB_MESSAGE sMessage, QUB_ATOM *psAtom)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_INTERN_ATOM);
    *psAtom = Unpackui32(pby + 1);
}

void QUBProtoUnpackSetPropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                      KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                      unsigned int *puiLength, KOR_UINT8 **ppbyData)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_SET_PROPERTY);
    // Read into a local since it is needed twice: as output and as the size of the copy. The data
    // copy is the caller's to free.
    unsigned int uiLength = Unpackui16(pby + 8);
    *psWindow = Unpackui16(pby + 1);
    *pui8Namespace = pby[3];
    *psAtom = Unpackui32(pby + 4);
    *puiLength = uiLength;
    *ppbyData = CopyData(pby + 10, uiLength);
}

void QUBProtoUnpackWritePropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                        KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                        KOR_UINT8 *pui8Flags, KOR_UINT32 *pui32Position,
                                        unsigned int *puiLength, KOR_UINT8 **ppbyData)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_WRITE_PROPERTY);
    unsigned int uiLength = Unpackui16(pby + 13);
    *psWindow = Unpackui16(pby + 1);
    *pui8Namespace = pby[3];
    *psAtom = Unpackui32(pby + 4);
    *pui8Flags = pby[8];
    *pui32Position = Unpackui32(pby + 9);
    *puiLength = uiLength;
    *ppbyData = CopyData(pby + 15, uiLength);
}

void QUBProtoUnpackReadPropertyRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                       KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom,
                                       KOR_UINT32 *pui32Position, unsigned int *puiLength)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_READ_PROPERTY);
    *psWindow = Unpackui16(pby + 1);
    *pui8Namespace = pby[3];
    *psAtom = Unpackui32(pby + 4);
    *pui32Position = Unpackui32(pby + 8);
    *puiLength = Unpackui16(pby + 12);
}

void QUBProtoUnpackReadPropertyResponse(QUB_MESSAGE sMessage, unsigned int *puiLength,
                                        KOR_UINT8 **ppbyData)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_READ_PROPERTY);
    unsigned int uiLength = Unpackui16(pby + 1);
    *puiLength = uiLength;
    *ppbyData = CopyData(pby + 3, uiLength);
}

void QUBProtoUnpackDestroyWindowRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_DESTROY_WINDOW);
    *psWindow = Unpackui16(pby + 1);
}

void QUBProtoUnpackCloseDisplayRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_CLOSE_DISPLAY);
    *psDisplay = Unpackui16(pby + 1);
}

void QUBProtoUnpackListWindowsRequest(QUB_MESSAGE sMessage, QUB_DISPLAY *psDisplay,
                                      QUB_CLIENT *psOwner)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_LIST_WINDOWS);
    *psDisplay = Unpackui16(pby + 1);
    *psOwner = Unpackui16(pby + 3);
}

void QUBProtoUnpackListWindowsResponse(QUB_MESSAGE sMessage, unsigned int *puiCount,
                                       QUB_WINDOW **ppsWindows)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_LIST_WINDOWS);
    unsigned int uiCount = Unpackui16(pby + 1);
    // At least one element is requested, so an empty list doesn't ask for 0 bytes and the caller
    // gets a non-null array to free either way.
    QUB_WINDOW *psWindows =
        static_cast<QUB_WINDOW *>(AllocOrDie(sizeof(QUB_WINDOW) * (uiCount ? uiCount : 1)));
    for (unsigned int i = 0; i < uiCount; i++)
        psWindows[i] = Unpackui16(pby + 3 + 2 * i);
    *puiCount = uiCount;
    *ppsWindows = psWindows;
}

void QUBProtoUnpackPropertyLengthRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                         KOR_UINT8 *pui8Namespace, QUB_ATOM *psAtom)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_PROPERTY_LENGTH);
    *psWindow = Unpackui16(pby + 1);
    *pui8Namespace = pby[3];
    *psAtom = Unpackui32(pby + 4);
}

void QUBProtoUnpackPropertyLengthResponse(QUB_MESSAGE sMessage, KOR_UINT32 *pui32Length)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_PROPERTY_LENGTH);
    *pui32Length = Unpackui32(pby + 1);
}

void QUBProtoUnpackBlitRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_BLIT);
    *psWindow = Unpackui16(pby + 1);
}

void QUBProtoUnpackListPropertiesRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                         KOR_UINT8 *pui8Namespace)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_LIST_PROPERTIES);
    *psWindow = Unpackui16(pby + 1);
    *pui8Namespace = pby[3];
}

void QUBProtoUnpackListPropertiesResponse(QUB_MESSAGE sMessage, unsigned int *puiCount,
                                          QUB_ATOM **ppsAtoms)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_LIST_PROPERTIES);
    unsigned int uiCount = Unpackui16(pby + 1);
    QUB_ATOM *psAtoms =
        static_cast<QUB_ATOM *>(AllocOrDie(sizeof(QUB_ATOM) * (uiCount ? uiCount : 1)));
    // Converted one at a time, as the wire form is four little-endian bytes per atom whatever the
    // host's byte order.
    for (unsigned int i = 0; i < uiCount; i++)
        psAtoms[i] = Unpackui32(pby + 3 + 4 * i);
    *puiCount = uiCount;
    *ppsAtoms = psAtoms;
}

void QUBProtoUnpackAtomNameRequest(QUB_MESSAGE sMessage, QUB_ATOM *psAtom)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_ATOM_NAME);
    *psAtom = Unpackui32(pby + 1);
}

void QUBProtoUnpackAtomNameResponse(QUB_MESSAGE sMessage, char **ppszName)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_ATOM_NAME);
    size_t uiLength = pby[1];
    *ppszName = CopyName(pby + 2, uiLength);
}

void QUBProtoUnpackLockBufferRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_LOCK_BUFFER);
    *psWindow = Unpackui16(pby + 1);
}

void QUBProtoUnpackLockBufferResponse(QUB_MESSAGE sMessage, KOR_UINT8 *pui8Index)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_LOCK_BUFFER);
    *pui8Index = pby[1];
}

void QUBProtoUnpackUnlockBufferRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psWindow,
                                       KOR_UINT8 *pui8Index)
{
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_UNLOCK_BUFFER);
    *psWindow = Unpackui16(pby + 1);
    *pui8Index = pby[3];
}

void QUBProtoUnpackSendEventRequest(QUB_MESSAGE sMessage, QUB_WINDOW *psTarget,
                                    KOR_UINT8 *pui8EventType, QUB_WINDOW *psEventWindow,
                                    KOR_UINT32 *pui32EventData)
{
    // The type is handed over as a raw byte and, unlike in UnpackEvent, an unknown one doesn't
    // abort; the caller decides what to do with it.
    const KOR_UINT8 *pby = CheckRequest(sMessage, QUB_OP_SEND_EVENT);
    *psTarget = Unpackui16(pby + 1);
    *pui8EventType = pby[3];
    *psEventWindow = Unpackui16(pby + 4);
    *pui32EventData = Unpackui32(pby + 6);
}

void QUBProtoUnpackError(QUB_MESSAGE sMessage, KOR_UINT8 *pui8ErrorCode)
{
    // Pass only a message for which QUBProtoMessageIsError is true; another opcode aborts in
    // CheckReply. The code can be named with QUBErrorString.
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_ERROR);
    *pui8ErrorCode = pby[1];
}

void QUBProtoUnpackEvent(QUB_MESSAGE sMessage, QUB_EVENT *psEvent)
{
    const KOR_UINT8 *pby = CheckReply(sMessage, QUB_OP_EVENT);
    UnpackEvent(pby + 1, psEvent);
}

// Test a reply with this before parsing it: an error handed to another response parser has the
// wrong opcode and would end the process. Null and empty messages give KOR_FALSE.
KOR_BOOL QUBProtoMessageIsError(QUB_MESSAGE sMessage)
{
    const KOR_UINT8 *pby = Bytes(sMessage);
    return (pby != nullptr && sMessage.ui32Length > 0 && pby[0] == QUB_OP_ERROR) ? KOR_TRUE
                                                                                 : KOR_FALSE;
}

KOR_BOOL QUBProtoMessageIsEvent(QUB_MESSAGE sMessage, QUB_EVENT *psEvent)
{
    const KOR_UINT8 *pby = Bytes(sMessage);
    // Null and length are tested first so the reads of bytes 0 and 1 stay inside the message. The
    // length must match exactly, where CheckMessage accepts a longer message.
    if (pby == nullptr || sMessage.ui32Length != qubproto::ReplyRule(QUB_OP_EVENT).uiBase ||
        pby[0] != QUB_OP_EVENT || pby[1] < QUB_EVENT_CREATE_NOTIFY ||
        pby[1] > QUB_EVENT_CLIENT_MESSAGE)
        return KOR_FALSE;
    // The type was checked above, so this can't abort. When the answer is KOR_FALSE, the caller's
    // event is left untouched.
    UnpackEvent(pby + 1, psEvent);
    return KOR_TRUE;
}

// Frees the bytes only: iFD isn't closed, and copies made by the parsers stay valid. The struct is
// passed by value, so the caller's pvMessage still holds the old address and must not be used
// again.
void QUBProtoFreeMessage(QUB_MESSAGE sMessage)
{
    ZELSRVFreeUserModeMem(sMessage.pvMessage);
}

}  // extern "C"
