#include "nonendian.h"

#include <cstring>

#include "nonendian_internal.h"

namespace
{
bool writeWord(FILE* stream, uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return std::fwrite(bytes, 1, 4, stream) == 4;
}
} // namespace

bool ReadU32Checked(FILE* stream, uint32_t* value)
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    const bool ok = std::fread(bytes, 1, 4, stream) == 4;
    if (!ok)
        std::fprintf(stderr, "Warning! File ran out in ReadU32\n");
    *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return ok;
}

void WriteU32(FILE* stream, uint32_t value)
{
    if (!writeWord(stream, value))
        std::fprintf(stderr, "Warning! Write failed  WriteU32\n");
}

void WriteFloat(FILE* stream, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    if (!writeWord(stream, bits))
        std::fprintf(stderr, "Warning! Write failed in WriteFloat\n");
}

uint32_t ReadU32(FILE* stream)
{
    uint32_t value;
    ReadU32Checked(stream, &value);
    return value;
}
