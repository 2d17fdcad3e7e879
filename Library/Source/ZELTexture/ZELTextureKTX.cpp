// KTX 1.1 files (little-endian only).
#include <cstring>
#include <vector>

#include "ZELTexture.h"
#include "ZELTByteReader.h"
#include "ZELTextureFileIO.h"
#include "ZELTextureFormat.h"

namespace zeltexture
{
namespace
{
const uint8_t kKTXIdentifier[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// Stored little-endian on save; the loader refuses a file where it does not read back as this
// value.
const uint32_t kKTXEndianness = 0x04030201;
// The 12-byte identifier plus thirteen 32-bit fields: 12 + 13 * 4 = 64.
const size_t kKTXHeaderSize = 64;
// The key we write; the KTX standard spells it with a lower-case 'o'.
const char kstrKTXOrientationKey[] = "KTXOrientation";
// The loader accepts this spelling as well as the one above.
const char kstrKTXStandardOrientationKey[] = "KTXorientation";

// How one surface of a MIP level lies in the file. Uncompressed rows are
// stored padded to a multiple of 4 bytes (an unpack alignment of 4).
struct KTXSurfaceLayout
{
    uint64_t rowBytes;     // bytes of one row in memory
    uint64_t rowPadding;   // zero bytes after each row in the file
    uint64_t rows;         // rows in the surface (height x depth)
    uint64_t memoryBytes;  // bytes of the surface in memory
    uint64_t fileBytes;    // bytes of the surface in the file
};

// Describes how a tightly packed surface in memory maps to padded rows in the file. At 24 bits per
// pixel, a 3x2 surface has rows of 9 bytes plus 3 of padding, so it takes 18 bytes in memory and
// 24 in the file.
KTXSurfaceLayout surfaceLayout(const CZELTextureHeader& header, uint32_t mip)
{
    KTXSurfaceLayout s;
    s.memoryBytes = header.getDataSize((int32_t)mip, false, false);
    const uint32_t bpp = header.getBitsPerPixel();
    // Row padding is worked out only when a pixel is a whole number of bytes; other data takes the
    // single-run branch.
    if (!header.getPixelType().isCompressed() && bpp % 8 == 0)
    {
        s.rowBytes = (uint64_t)header.getWidth(mip) * (bpp / 8);
        s.rowPadding = ZELTPad4(s.rowBytes);
        s.rows = (uint64_t)header.getHeight(mip) * header.getDepth(mip);
    }
    else
    {
        // Block-compressed data: the surface is one run of bytes.
        s.rowBytes = s.memoryBytes;
        s.rowPadding = 0;
        s.rows = 1;
    }
    s.fileBytes = (s.rowBytes + s.rowPadding) * s.rows;
    return s;
}

// Sizes of one MIP level in the file.
struct KTXLevelLayout
{
    KTXSurfaceLayout surface;
    // The value of the size field: one face for a cube map that is not an array, all surfaces of
    // the level otherwise.
    uint64_t imageSize;
    // Follows each face, and is used only for a cube map that is not an array.
    uint64_t cubePadding;
    // Follows the whole level.
    uint64_t mipPadding;
    uint64_t fileBytes; // imageSize field, surfaces and padding
};

// Shared by the saver and the loader, so both agree on every byte count. With 24-byte surfaces, a
// plain cube map has imageSize 24 and occupies 4 + 6 * 24 = 148 bytes, while a two-member cube
// array states 2 * 6 * 24 = 288.
KTXLevelLayout levelLayout(const CZELTextureHeader& header, uint32_t mip)
{
    KTXLevelLayout l;
    l.surface = surfaceLayout(header, mip);
    const uint64_t surfaces = (uint64_t)header.getNumFaces() * header.getNumArrayMembers();
    const bool cubeNotArray = header.getNumFaces() == 6 && header.getNumArrayMembers() == 1;
    l.imageSize = cubeNotArray ? l.surface.fileBytes : l.surface.fileBytes * surfaces;
    l.cubePadding = cubeNotArray ? ZELTPad4(l.surface.fileBytes) : 0;
    l.mipPadding = ZELTPad4(l.imageSize);
    l.fileBytes = 4 + surfaces * (l.surface.fileBytes + l.cubePadding) + l.mipPadding;
    return l;
}

// Builds the orientation value in S, T, R order. An axis without its left, up or out flag gets the
// opposite letter, so a texture with no orientation block gives "S=r,T=d,R=i".
CZELTString orientationText(const CZELTextureHeader& header)
{
    CZELTString text("S=");
    text += header.getOrientation(eZELTAxisX) == eZELTOrientLeft ? "l" : "r";
    text += ",T=";
    text += header.getOrientation(eZELTAxisY) == eZELTOrientUp ? "u" : "d";
    text += ",R=";
    text += header.getOrientation(eZELTAxisZ) == eZELTOrientOut ? "o" : "i";
    return text;
}

size_t countChar(const char* text, size_t length, char c)
{
    size_t n = 0;
    for (size_t i = 0; i < length; ++i)
        n += text[i] == c;
    return n;
}

// Works by counting letters in the whole value, not by position. The axes differ in their default:
// up is assumed unless exactly one 'd' appears, whereas left and out need exactly one 'l' or 'o'.
// So "S=r,T=d,R=i" gives 0, and an empty value gives up.
uint32_t parseOrientation(const char* text, size_t length)
{
    uint32_t orientation = 0;
    if (countChar(text, length, 'd') != 1)
        orientation += eZELTOrientUp;
    if (countChar(text, length, 'l') == 1)
        orientation += eZELTOrientLeft;
    if (countChar(text, length, 'o') == 1)
        orientation += eZELTOrientOut;
    return orientation;
}

bool keyIs(const uint8_t* key, size_t keyLength, const char* name)
{
    // Comparing lengths first keeps memcmp inside both strings and rules out prefix matches.
    return keyLength == strlen(name) && memcmp(key, name, keyLength) == 0;
}
} // namespace

// Writes the header, one key/value pair and then the levels, each as a size field followed by its
// surfaces. An unsupported format is refused before anything is written, but a later failure
// leaves a partial file behind. The file stays open for the caller.
bool CZELTexture::privateSaveKTXFile(FILE* file) const
{
    if (!file || !m_pTextureData)
        return false;
    unsigned int internalFormat = 0, baseInternalFormat = 0, format = 0, type = 0, typeSize = 0;
    if (!getOpenGLFormat(m_sHeader.pixelFormat, getChannelType(), getColourSpace(), internalFormat,
                         baseInternalFormat, format, type, typeSize))
        return false;

    uint8_t header[kKTXHeaderSize];
    memcpy(header, kKTXIdentifier, sizeof(kKTXIdentifier));
    ZELTWriteLE32(header + 12, kKTXEndianness);
    ZELTWriteLE32(header + 16, type);
    ZELTWriteLE32(header + 20, typeSize);
    ZELTWriteLE32(header + 24, format);
    ZELTWriteLE32(header + 28, internalFormat);
    ZELTWriteLE32(header + 32, baseInternalFormat);
    ZELTWriteLE32(header + 36, getWidth());
    // A height, depth or member count of 1 is written as 0, the KTX mark for an unused dimension;
    // the loader turns 0 back into 1.
    ZELTWriteLE32(header + 40, getHeight() == 1 ? 0 : getHeight());
    ZELTWriteLE32(header + 44, getDepth() == 1 ? 0 : getDepth());
    ZELTWriteLE32(header + 48, getNumArrayMembers() == 1 ? 0 : getNumArrayMembers());
    ZELTWriteLE32(header + 52, getNumFaces());
    ZELTWriteLE32(header + 56, getNumMIPLevels());

    // One key/value pair: the orientation.
    const CZELTString value = orientationText(*this);
    // sizeof already counts the key's terminator and the + 1 adds the value's: 15 + 11 + 1 = 27.
    // One byte of padding and the 4-byte size field bring the block to 32.
    const uint32_t keyAndValueByteSize = (uint32_t)(sizeof(kstrKTXOrientationKey) + value.length() + 1);
    const uint32_t valuePadding = (uint32_t)ZELTPad4(keyAndValueByteSize);
    std::vector<uint8_t> keyValue(4 + keyAndValueByteSize + valuePadding, 0);
    // The pair's size field leaves out its padding, while the total in the header includes it.
    ZELTWriteLE32(keyValue.data(), keyAndValueByteSize);
    memcpy(keyValue.data() + 4, kstrKTXOrientationKey, sizeof(kstrKTXOrientationKey));
    memcpy(keyValue.data() + 4 + sizeof(kstrKTXOrientationKey), value.c_str(), value.length() + 1);
    // The last header field depends on the finished pair, so the header can be written only after
    // this.
    ZELTWriteLE32(header + 60, (uint32_t)keyValue.size());

    bool ok = ZELTWriteExact(file, header, sizeof(header)) && ZELTWriteExact(file, keyValue.data(), keyValue.size());

    for (uint32_t mip = 0; ok && mip < getNumMIPLevels(); ++mip)
    {
        const KTXLevelLayout level = levelLayout(*this, mip);
        // The size field has 32 bits, so a larger level cannot be represented.
        if (level.imageSize > 0xFFFFFFFFu)
            return false;
        uint8_t imageSize[4];
        ZELTWriteLE32(imageSize, (uint32_t)level.imageSize);
        ok = ZELTWriteExact(file, imageSize, 4);
        for (uint32_t member = 0; ok && member < getNumArrayMembers(); ++member)
        {
            for (uint32_t face = 0; ok && face < getNumFaces(); ++face)
            {
                const uint8_t* surface = getDataPtr(mip, member, face);
                if (!surface)
                    return false;
                for (uint64_t row = 0; ok && row < level.surface.rows; ++row)
                {
                    // Rows lie back to back in memory, so the source advances by rowBytes alone;
                    // the padding exists only in the file.
                    ok = ZELTWriteExact(file, surface + row * level.surface.rowBytes, level.surface.rowBytes) &&
                         ZELTWriteZeros(file, level.surface.rowPadding);
                }
                ok = ok && ZELTWriteZeros(file, level.cubePadding);
            }
        }
        ok = ok && ZELTWriteZeros(file, level.mipPadding);
    }
    return ok;
}

// Reads the header, sets the texture's properties, parses the key/value block, checks that the
// remaining bytes suffice, and only then allocates and copies. The properties must be set first
// because levelLayout and getDataSize compute from them. A false result can come after some of
// them, or the buffer, have already changed.
bool CZELTexture::privateLoadKTXImage(CZELTByteReader& reader)
{
    const uint8_t* header = reader.take(kKTXHeaderSize);
    if (!header)
        return false;
    if (memcmp(header, kKTXIdentifier, sizeof(kKTXIdentifier)) != 0 || ZELTReadLE32(header + 12) != kKTXEndianness)
        return false;

    const uint32_t glType = ZELTReadLE32(header + 16);
    const uint32_t glFormat = ZELTReadLE32(header + 24);
    const uint32_t glInternalFormat = ZELTReadLE32(header + 28);
    const uint32_t pixelWidth = ZELTReadLE32(header + 36);
    const uint32_t pixelHeight = ZELTReadLE32(header + 40);
    const uint32_t pixelDepth = ZELTReadLE32(header + 44);
    const uint32_t numberOfArrayElements = ZELTReadLE32(header + 48);
    const uint32_t numberOfFaces = ZELTReadLE32(header + 52);
    const uint32_t numberOfMipmapLevels = ZELTReadLE32(header + 56);
    const uint32_t bytesOfKeyValueData = ZELTReadLE32(header + 60);

    if (pixelWidth == 0 || (numberOfFaces != 1 && numberOfFaces != 6))
        return false;
    setWidth(pixelWidth);
    setHeight(pixelHeight ? pixelHeight : 1);
    setDepth(pixelDepth ? pixelDepth : 1);
    // KTX 1.1: 0 levels asks the loader to build the chain; the file holds one.
    setNumMIPLevels(numberOfMipmapLevels ? numberOfMipmapLevels : 1);
    setNumFaces(numberOfFaces);
    setNumArrayMembers(numberOfArrayElements ? numberOfArrayElements : 1);
    // Establishes the pixel format, which every size calculation below depends on.
    if (!setOGLFormat(glInternalFormat, glFormat, glType))
        return false;

    // Key/value block: every pair must lie inside it.
    const uint8_t* block = reader.take(bytesOfKeyValueData);
    if (!block)
        return false;
    if (bytesOfKeyValueData)
    {
        const size_t blockSize = bytesOfKeyValueData;
        uint32_t orientation = 0;
        size_t pos = 0;
        while (pos < blockSize)
        {
            // Comparing against the remaining space, rather than adding to pos, avoids overflow
            // from a large stated size.
            if (blockSize - pos < 4)
                return false;
            const uint32_t pairSize = ZELTReadLE32(block + pos);
            pos += 4;
            if (pairSize > blockSize - pos)
                return false;
            const uint8_t* pair = block + pos;
            const uint8_t* keyEnd = static_cast<const uint8_t*>(memchr(pair, 0, pairSize));
            // A pair without a zero byte has no separable key, so it is stepped over without being
            // an error.
            if (keyEnd)
            {
                const size_t keyLength = (size_t)(keyEnd - pair);
                if (keyIs(pair, keyLength, kstrKTXOrientationKey) ||
                    keyIs(pair, keyLength, kstrKTXStandardOrientationKey))
                {
                    const char* value = reinterpret_cast<const char*>(keyEnd + 1);
                    // Room left after the key and its terminator: for the 27-byte pair written by
                    // the saver, 27 - 14 - 1 = 12, of which 11 are text. A value without a
                    // terminator is taken up to the end of the pair.
                    const size_t valueRoom = pairSize - keyLength - 1;
                    const void* valueEnd = memchr(value, 0, valueRoom);
                    const size_t valueLength = valueEnd ? (size_t)(static_cast<const char*>(valueEnd) - value)
                                                        : valueRoom;
                    orientation = parseOrientation(value, valueLength);
                }
            }
            // Runs for each pair with the latest parsed value, so a block without an orientation
            // key still stores orientation 0.
            setOrientation((EZELTOrientation)orientation);
            const uint64_t padded = (uint64_t)pairSize + ZELTPad4(pairSize);
            // The last pair may lack its padding; limiting the step to what remains makes pos land
            // exactly on blockSize and ends the loop.
            pos += (size_t)(padded < blockSize - pos ? padded : blockSize - pos);
        }
    }

    // Everything the header promises must be in the file before we allocate.
    const uint64_t available = reader.remaining();
    // Each level needs at least its 4-byte size field, so 40 remaining bytes allow no more than 10
    // levels. This also bounds the loop below when the header states a huge count.
    if (getNumMIPLevels() > available / 4)
        return false;
    uint64_t needed = 0;
    for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
    {
        const KTXLevelLayout level = levelLayout(*this, mip);
        // A size of 0 means the level is too large for 32 bits or has no usable format.
        if (level.surface.memoryBytes == 0)
            return false;
        needed += level.fileBytes;
        // Checked on every pass, so the sum stops growing as soon as it exceeds the file.
        if (needed > available)
            return false;
    }
    const uint32_t dataSize = getDataSize(-1, true, true);
    if (dataSize == 0)
        return false;

    m_pTextureData = new uint8_t[dataSize];
    m_stDataSize = dataSize;
    // Visits levels, members, faces and rows in the same order as the saver. Surface sizes come
    // from levelLayout, not from the file's size field, which decides only the padding after the
    // level.
    for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
    {
        const KTXLevelLayout level = levelLayout(*this, mip);
        uint32_t imageSize = 0;
        if (!reader.readLE32(imageSize))
            return false;
        for (uint32_t member = 0; member < getNumArrayMembers(); ++member)
        {
            for (uint32_t face = 0; face < getNumFaces(); ++face)
            {
                uint8_t* surface = getDataPtr(mip, member, face);
                if (!surface)
                    return false;
                for (uint64_t row = 0; row < level.surface.rows; ++row)
                {
                    // Packs the rows together in memory; the file's row padding is skipped rather
                    // than stored.
                    if (!reader.read(surface + row * level.surface.rowBytes, level.surface.rowBytes))
                        return false;
                    reader.skipAtMost(level.surface.rowPadding);
                }
                reader.skipAtMost(level.cubePadding);
            }
        }
        // The padding follows the imageSize the file states.
        reader.skipAtMost(ZELTPad4(imageSize));
    }
    return true;
}
} // namespace zeltexture
