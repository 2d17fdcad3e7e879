#include "opstring.h"

namespace {

// Entry 5 keeps its historical spelling.
const char *const kapszOpcodeNames[] = {
    "NOOP",          "CLIENT_ANNOUNCE", "CREATE_WINDOW",   "INTERN_ATOM",   "SET_PROPERTY",
    "<unused.",      "WRITE_PROPERTY",  "<unused>",        "READ_PROPERTY", "<unused>",
    "<unused>",      "<unused>",        "DESTROY_WINDOW",  "CLOSE_DISPLAY", "EVENT",
    "LIST_WINDOWS",  "ERROR",           "PROPERTY_LENGTH", "<unused>",      "<unused>",
    "BLIT",          "LIST_PROPERTIES", "<unused>",        "ATOM_NAME",     "<unused>",
    "<unused>",      "LOCK_BUFFER",     "UNLOCK_BUFFER",   "<unused>",      "<unused>",
    "SEND_EVENT",
};

const unsigned kNumOpcodeNames = sizeof(kapszOpcodeNames) / sizeof(kapszOpcodeNames[0]);

}  // namespace

extern "C" const char *QUBOpcodeString(KOR_UINT8 ui8Opcode)
{
    return ui8Opcode < kNumOpcodeNames ? kapszOpcodeNames[ui8Opcode] : "<invalid opcode>";
}
