/*
 * Formats message bytes as a text dump and writes it to stderr, masking the authentication bytes
 * of one request type. QUBHexdump picks the byte range to hide, and Dump builds the rows in one
 * string, which a single fwrite then sends out.
 */
#include "hexdump.h"

#include <cstdio>
#include <string>

#include "protocol.h"

namespace {

// The hidden range is half-open, so 0, 0 hides nothing; hidden bytes are masked in both the hex
// and the character column.
void Dump(const KOR_UINT8 *pbyBytes, KOR_UINT32 ui32Length, char cPrefix,
          KOR_UINT32 ui32HiddenFrom, KOR_UINT32 ui32HiddenTo)
{
    std::string sOut;
    char acField[32];
    char acChars[17];
    unsigned int uiSlot = 0;

    snprintf(acField, sizeof(acField), "%c %08x  ", cPrefix, 0u);
    sOut += acField;
    for (KOR_UINT32 i = 0; i < ui32Length; i++) {
        bool bHidden = i >= ui32HiddenFrom && i < ui32HiddenTo;
        KOR_UINT8 byValue = pbyBytes[i];
        if (bHidden) {
            sOut += "** ";
            acChars[uiSlot] = '*';
        } else {
            snprintf(acField, sizeof(acField), "%02hhx ", byValue);
            sOut += acField;
            acChars[uiSlot] = (byValue >= 32 && byValue <= 126) ? static_cast<char>(byValue) : '.';
        }
        if (uiSlot == 7)
            sOut += ' ';
        uiSlot++;
        if (uiSlot == 16) {
            acChars[16] = '\0';
            sOut += " |";
            sOut += acChars;
            sOut += "|\n";
            // Offset of the next row: after byte index 15 this prints 00000010.
            snprintf(acField, sizeof(acField), "  %08x  ", i + 1);
            sOut += acField;
            uiSlot = 0;
        }
    }
    acChars[uiSlot] = '\0';
    // Pads a short last row so its character column lines up: 5 bytes leave 11 blank slots and the
    // middle gap.
    for (unsigned int uiEmpty = uiSlot; uiEmpty < 16; uiEmpty++) {
        sOut += "   ";
        if (uiEmpty == 7)
            sOut += ' ';
    }
    sOut += " |";
    sOut += acChars;
    sOut += "|\n";
    fwrite(sOut.data(), 1, sOut.size(), stderr);
    fflush(stderr);
}

}  // namespace

extern "C" {

void QUBHexdump(const void *pvBytes, KOR_UINT32 ui32Length, char cPrefix)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(pvBytes);
    // The cookie never appears in clear.
    if (ui32Length == 4 + QUB_AUTH_DATA_LENGTH && pby[0] == QUB_OP_CLIENT_ANNOUNCE)
        Dump(pby, ui32Length, cPrefix, 4, 4 + QUB_AUTH_DATA_LENGTH);
    else
        Dump(pby, ui32Length, cPrefix, 0, 0);
}

}  // extern "C"
