/*
 * Maps an opcode byte to its name through a switch generated from the rows of protocol_table.def,
 * so a new row gains its name here without further edits.
 */
#include "opstring.h"

#include "protocol.h"

namespace {

constexpr unsigned int kauiOpcodes[] = {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) opcode,
#include "protocol_table.def"
};

// Highest opcode in the table, whatever the row order; it separates gaps from numbers past the
// end.
constexpr unsigned int LastOpcode()
{
    unsigned int uiLast = 0;
    for (unsigned int uiOpcode : kauiOpcodes)
        if (uiOpcode > uiLast)
            uiLast = uiOpcode;
    return uiLast;
}

}  // namespace

extern "C" const char *QUBOpcodeString(KOR_UINT8 ui8Opcode)
{
    switch (ui8Opcode) {
#define QUB_OPCODE_ROW(name, opcode, request, reply, served) \
    case opcode:                                             \
        return #name;
#include "protocol_table.def"
    case 5: return "<unused.";  // keeps its historical spelling
    default: return ui8Opcode <= LastOpcode() ? "<unused>" : "<invalid opcode>";
    }
}
