/*
 * Builds, writes and reads the 128 bytes that open a DDS stream, treating the header struct as an
 * array of 32-bit words so that one loop serves each direction. The fill functions clear the
 * struct and set the fields for one format family; the readers share readHeader for the magic and
 * the words, then judge the FourCC. Readers answer bad input by returning 0, while the fill and
 * interpret functions end the process on a version or FourCC they can't handle.
 */
#include "ddsrw.h"

#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "nonendian.h"
#include "nonendian_internal.h"

namespace
{
const int kHeaderWords = 31;
// words() views the struct as an array, which works only without padding between the fields.
static_assert(sizeof(DDS_HEADER) == kHeaderWords * 4, "DDS header is 31 words");

// The first character goes into the low byte: 'D', 'X', 'T', '1' gives 0x31545844, which leaves
// the digit in the top byte for dxtVersionOf.
constexpr uint32_t fourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
}

const uint32_t kMagic = fourCC('D', 'D', 'S', ' ');
const uint32_t kZEL1 = fourCC('Z', 'E', 'L', '1');
const uint32_t kZEL2 = fourCC('Z', 'E', 'L', '2');
const uint32_t kRORO = fourCC('R', 'O', 'R', 'O');
const uint32_t kDXTBase = fourCC('D', 'X', 'T', '0'); // plus the digit in the top byte

const uint32_t kDXTnFlags = 0xA1007;
const uint32_t kCapsTexture = 4096;

uint32_t* words(DDS_HEADER* header)
{
    return reinterpret_cast<uint32_t*>(header);
}

const uint32_t* words(const DDS_HEADER* header)
{
    return reinterpret_cast<const uint32_t*>(header);
}

// 1 to 5 for "DXT1" to "DXT5", else 0.
int dxtVersionOf(uint32_t code)
{
    const uint32_t digit = code >> 24;
    if ((code & 0x00ffffffu) != (kDXTBase & 0x00ffffffu) || digit < '1' || digit > '5')
        return 0;
    return static_cast<int>(digit - '0');
}

// Reads the magic and the 31 words; false (with a message) when the magic is
// wrong or the header ends early.
bool readHeader(FILE* stream, DDS_HEADER* header)
{
    unsigned char magic[4];
    if (std::fread(magic, 1, 4, stream) != 4 || std::memcmp(magic, "DDS ", 4) != 0)
    {
        std::fprintf(stderr, "Failed to find \"DDS \" string\n");
        return false;
    }
    uint32_t* w = words(header);
    // A short stream stops at the first word that fails, so the header may be partly filled when
    // this returns false.
    for (int i = 0; i < kHeaderWords; ++i)
        if (!ReadU32Checked(stream, &w[i]))
            return false;
    return true;
}
} // namespace

void FillInDDSHeader(DDS_HEADER* header, int width, int height, int mipCount, int twoBpp, int ZELTCVersion, int roro)
{
    RORO_CHECK("Codecs/ZELTC/roro/ddsrw.cpp", (1 <= ZELTCVersion) && (ZELTCVersion <= 2));
    // Fields not set below, dwFlags among them, stay zero.
    std::memset(header, 0, sizeof(*header));
    header->dwSize = 124;
    header->dwHeight = static_cast<uint32_t>(height);
    header->dwWidth = static_cast<uint32_t>(width);
    header->dwPitchOrLinearSize = static_cast<uint32_t>(width);
    header->dwMipMapCount = static_cast<uint32_t>(mipCount);
    header->dwPfSize = 32;
    header->dwPfFlags = 4;
    // The roro flag counts only with version 1; with version 2 the header gets ZEL2 regardless.
    if (roro && ZELTCVersion == 1)
        header->dwFourCC = kRORO;
    else
        header->dwFourCC = ZELTCVersion == 1 ? kZEL1 : kZEL2;
    header->dwRGBBitCount = twoBpp ? 2 : 4;
    header->dwCaps = kCapsTexture;
}

void FillInDXTnDDSHeader(DDS_HEADER* header, int width, int height, int mipCount, int DXTVersion)
{
    char digit;
    // DXT2 and DXT3 share a block layout, as do DXT4 and DXT5, so the even versions are written
    // under the odd code: version 2 reads back as 3.
    switch (DXTVersion)
    {
    case 1: digit = '1'; break;
    case 2:
    case 3: digit = '3'; break;
    case 4:
    case 5: digit = '5'; break;
    default:
        std::fprintf(stderr, "Panic! Invalid DXTn format (%d)\n", DXTVersion);
        std::exit(1);
    }
    std::memset(header, 0, sizeof(*header));
    header->dwSize = 124;
    header->dwFlags = kDXTnFlags;
    header->dwHeight = static_cast<uint32_t>(height);
    header->dwWidth = static_cast<uint32_t>(width);
    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    // DXT1 packs a 4x4 block into 8 bytes, half a byte per pixel, and the others into 16: 256x256
    // takes 32768 or 65536 bytes.
    header->dwPitchOrLinearSize = DXTVersion == 1 ? pixels / 2 : pixels;
    header->dwMipMapCount = static_cast<uint32_t>(mipCount);
    header->dwPfSize = 32;
    header->dwPfFlags = 5;
    header->dwFourCC = fourCC('D', 'X', 'T', digit);
    header->dwCaps = kCapsTexture;
}

void InterpretDXTnDDSHeader(const DDS_HEADER* header, int* width, int* height, int* mipCount, int* DXTVersion)
{
    *width = static_cast<int>(header->dwWidth);
    *height = static_cast<int>(header->dwHeight);
    *mipCount = static_cast<int>(header->dwMipMapCount);
    const int version = dxtVersionOf(header->dwFourCC);
    if (version == 0)
    {
        std::fprintf(stderr, "Panic! DXTn format (%x) not recognised\n", header->dwFourCC);
        std::exit(1);
    }
    *DXTVersion = version;
    const uint32_t pixels = header->dwWidth * header->dwHeight;
    // Same size rule as in FillInDXTnDDSHeader; a mismatch only warns, and the outputs stay as
    // set.
    if (header->dwPitchOrLinearSize != (version == 1 ? pixels / 2 : pixels))
        std::fprintf(stderr, "Warning! Pitch doesn't match the size of first DXTn level data\n");
}

int WriteDDSHeader(FILE* stream, const DDS_HEADER* header)
{
    WriteU32(stream, kMagic);
    const uint32_t* w = words(header);
    for (int i = 0; i < kHeaderWords; ++i)
        WriteU32(stream, w[i]);
    return 0;
}

int ReadDXTnDDSHeader(FILE* stream, DDS_HEADER* header)
{
    if (!readHeader(stream, header))
        return 0;
    // Refusing the FourCC here spares the caller the process exit in InterpretDXTnDDSHeader.
    if (dxtVersionOf(header->dwFourCC) == 0)
    {
        std::fprintf(stderr, "Not a valid DXTn texture\n");
        return 0;
    }
    return 1;
}

int ReadDDSHeader(FILE* stream, DDS_HEADER* header, int* roro)
{
    if (!readHeader(stream, header))
        return 0;
    *roro = 0;
    int version;
    if (header->dwFourCC == kRORO)
    {
        *roro = 1;
        // RORO data counts as version 1; only the roro output tells it from ZEL1.
        version = 1;
    }
    else if (header->dwFourCC == kZEL1)
        version = 1;
    else if (header->dwFourCC == kZEL2)
        version = 2;
    else
    {
        std::fprintf(stderr, "Not a valid ZEL-TC texture\n");
        return 0;
    }
    const uint32_t h = header->dwHeight, w = header->dwWidth;
    // Both sides must be multiples of 4 and at most 4096: 4096 passes, 30 and 4100 don't.
    if ((h % 4) != 0 || h > 4096 || (w % 4) != 0 || w > 4096)
    {
        std::fprintf(stderr, "ZELTC texture sizes are corrupt! (%d %d)\n", static_cast<int>(h), static_cast<int>(w));
        return 0;
    }
    return version;
}
