/* The framing of every message, made from the opcode table
 * (protocol_table.def): which opcodes exist in each direction, how long a
 * message is from its first bytes, and which requests the server serves. */
#ifndef QUB_PROTOCOL_TABLE_H
#define QUB_PROTOCOL_TABLE_H

#include <cstddef>

#include "protocol.h"

namespace qubproto {

// How the length of a message follows from its first bytes: uiHeader bytes
// are needed; the length is uiBase plus the field at uiFieldOffset (uiFieldWidth
// bytes, 0 for none) times uiMultiplier. uiHeader 0: no such message.
struct LengthRule {
    KOR_UINT8 uiHeader;
    KOR_UINT8 uiBase;
    KOR_UINT8 uiFieldOffset;
    KOR_UINT8 uiFieldWidth;
    KOR_UINT8 uiMultiplier;
};

constexpr LengthRule kNoMessage = {0, 0, 0, 0, 0};

constexpr LengthRule Fixed(KOR_UINT8 uiLength)
{
    return {1, uiLength, 0, 0, 0};
}

constexpr LengthRule Variable(KOR_UINT8 uiHeader, KOR_UINT8 uiFieldOffset, KOR_UINT8 uiFieldWidth,
                              KOR_UINT8 uiMultiplier)
{
    return {uiHeader, uiHeader, uiFieldOffset, uiFieldWidth, uiMultiplier};
}

// The rule of a request (as the server reads it) or of a reply, EVENT or
// ERROR (as the client reads it).
constexpr LengthRule Rule(unsigned int uiOpcode, bool bRequest)
{
    switch (uiOpcode) {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) \
    case opcode:                                             \
        return bRequest ? request : reply;
#define QUB_UNNAMED_ROW(opcode, request, reply) \
    case opcode:                                \
        return bRequest ? request : reply;
#include "protocol_table.def"
    default: return kNoMessage;
    }
}

constexpr LengthRule RequestRule(unsigned int uiOpcode)
{
    return Rule(uiOpcode, true);
}

constexpr LengthRule ReplyRule(unsigned int uiOpcode)
{
    return Rule(uiOpcode, false);
}

// True for the requests the server's dispatcher serves.
constexpr bool ServedByServer(unsigned int uiOpcode)
{
    switch (uiOpcode) {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) \
    case opcode:                                             \
        return served;
#include "protocol_table.def"
    default: return false;
    }
}

// True for the numbers the protocol keeps unused (no message either way).
constexpr bool UnusedOpcode(unsigned int uiOpcode)
{
    switch (uiOpcode) {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served)
#define QUB_UNUSED_ROW(opcode) \
    case opcode:               \
        return true;
#include "protocol_table.def"
    default: return false;
    }
}

// The whole length of a message whose header (rule.uiHeader bytes) is there.
inline size_t MessageLength(const LengthRule &sRule, const KOR_UINT8 *pbyHeader)
{
    size_t uiField = 0;
    if (sRule.uiFieldWidth == 1)
        uiField = pbyHeader[sRule.uiFieldOffset];
    else if (sRule.uiFieldWidth == 2)
        uiField = static_cast<size_t>(pbyHeader[sRule.uiFieldOffset]) |
                  (static_cast<size_t>(pbyHeader[sRule.uiFieldOffset + 1]) << 8);
    return sRule.uiBase + uiField * sRule.uiMultiplier;
}

// The length of a message whose length field holds uiCount (0 for a fixed
// length).
constexpr size_t LengthWithCount(const LengthRule &sRule, size_t uiCount)
{
    return sRule.uiBase + uiCount * sRule.uiMultiplier;
}

// The longest message a rule allows.
constexpr size_t LongestMessage(const LengthRule &sRule)
{
    size_t uiFieldMax = sRule.uiFieldWidth == 1 ? 0xffu : (sRule.uiFieldWidth == 2 ? 0xffffu : 0u);
    return LengthWithCount(sRule, uiFieldMax);
}

// The longest request of all.
constexpr size_t LongestRequest()
{
    size_t uiLongest = 0;
    for (unsigned int uiOpcode = 0; uiOpcode < 256; uiOpcode++) {
        size_t uiLength = LongestMessage(RequestRule(uiOpcode));
        if (uiLength > uiLongest)
            uiLongest = uiLength;
    }
    return uiLongest;
}

}  // namespace qubproto

#endif
