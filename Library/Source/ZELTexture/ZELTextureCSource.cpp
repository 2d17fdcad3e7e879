// C source writer: the version-3 file image as a constant byte array.
#include <vector>

#include "ZELTexture.h"

namespace zeltexture
{
namespace
{
const size_t kHeaderBytes = 52;
const int kLibraryVersionMajor = 4;
const int kLibraryVersionMinor = 2;

bool isIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Makes a valid C identifier: anything but letters, digits and '_' becomes
// '_', and a name that is empty or starts with a digit gets a leading '_'.
CZELTString makeIdentifier(const CZELTString& name)
{
    CZELTString id;
    if (name.length() == 0 || (name[0] >= '0' && name[0] <= '9'))
        id += '_';
    for (size_t i = 0; i < name.length(); ++i)
        id += isIdentifierChar(name[i]) ? name[i] : '_';
    return id;
}

// Writes bytes as "0x%02x," with a line end after every perLine-th byte.
bool writeBytes(FILE* file, const uint8_t* bytes, size_t count, size_t perLine)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (fprintf(file, "0x%02x,", bytes[i]) < 0)
            return false;
        if ((i + 1) % perLine == 0 && fputc('\n', file) == EOF)
            return false;
    }
    return true;
}
} // namespace

bool CZELTexture::privateSaveCHeaderFile(FILE* file, CZELTString arrayName) const
{
    if (!file)
        return false;
    std::vector<uint8_t> image;
    if (!buildZELFileImage(image) || image.size() < kHeaderBytes)
        return false;
    const size_t metaDataSize = ZELTReadLE32(image.data() + 48);
    if (image.size() < kHeaderBytes + metaDataSize)
        return false;

    const CZELTString stars(58, '*');
    const CZELTString name = makeIdentifier(arrayName);
    bool ok = fprintf(file, "/%s \n", stars.c_str()) >= 0 &&
              fprintf(file, " * MipforgeLib v %d.%d %s\n", kLibraryVersionMajor, kLibraryVersionMinor, "") >= 0 &&
              fprintf(file, " %s/\n\n", stars.c_str()) >= 0 &&
              fputs("#ifndef A8BIT \n #define A8BIT static const unsigned char\n#endif\n\n", file) >= 0 &&
              fprintf(file, "A8BIT %s[] = {\n", name.c_str()) >= 0;

    ok = ok && fputs("\n/* Header */\n", file) >= 0 && writeBytes(file, image.data(), kHeaderBytes, 4);

    if (ok && metaDataSize)
    {
        ok = fputs("\n/* Meta Data */\n", file) >= 0;
        // Each block: FourCC, key and size (one line each), then its data.
        size_t pos = kHeaderBytes;
        const size_t end = kHeaderBytes + metaDataSize;
        while (ok && pos + 12 <= end)
        {
            const uint32_t blockSize = ZELTReadLE32(image.data() + pos + 8);
            ok = writeBytes(file, image.data() + pos, 12, 4);
            pos += 12;
            if (ok && blockSize > end - pos)
                ok = false;
            ok = ok && writeBytes(file, image.data() + pos, blockSize, 32) && fputc('\n', file) != EOF;
            pos += blockSize;
        }
    }

    const size_t dataStart = kHeaderBytes + metaDataSize;
    ok = ok && fputs("\n/* Data */\n", file) >= 0 &&
         writeBytes(file, image.data() + dataStart, image.size() - dataStart, 32) && fputs("};\n", file) >= 0;
    return ok && !ferror(file);
}
} // namespace zeltexture
