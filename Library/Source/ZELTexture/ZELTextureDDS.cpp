// DirectDraw Surface files: Direct3D 9 pixel-format records and the DX10 header.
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
const uint32_t kDDSMagic = ZELTMakeFourCC('D', 'D', 'S', ' ');
const uint32_t kDX10FourCC = ZELTMakeFourCC('D', 'X', '1', '0');
// This size leaves out the four magic bytes before it, so a file starts with 128 bytes, or 148
// when the DX10 header follows.
const size_t kDDSHeaderSize = 124;
const size_t kDX10HeaderSize = 20;

// Header flags.
const uint32_t kFlagsRequired = 0x1007; // caps, height, width, pixel format
const uint32_t kFlagPitch = 0x8;
const uint32_t kFlagMipMapCount = 0x20000;
// With this flag the field at offset 16 holds a total byte count, with kFlagPitch the bytes of one
// row. The loader reads neither and computes sizes from the format.
const uint32_t kFlagLinearSize = 0x80000;
const uint32_t kFlagDepth = 0x800000;

// Pixel-format flags.
const uint32_t kPFAlphaPixels = 0x1;
const uint32_t kPFAlpha = 0x2;
const uint32_t kPFFourCC = 0x4;
const uint32_t kPFRGB = 0x40;
const uint32_t kPFLuminance = 0x20000;
const uint32_t kPFBumpLuminance = 0x40000;
const uint32_t kPFBumpDuDv = 0x80000;

const uint32_t kCapsCubeMap = 0x200;
const uint32_t kCapsAllFaces = 0xFE00;
const uint32_t kCapsVolume = 0x200000;
const uint32_t kMiscTextureCube = 0x4;

// One Direct3D 9 format as described by bit masks. The flags hold one group bit (RGB, luminance,
// alpha or one of the bump kinds), plus kPFAlphaPixels where colour and alpha are both present.
struct MaskedRow
{
    uint32_t d3dFormat;
    uint32_t flags;
    uint32_t bits;
    uint32_t masks[4]; // red, green, blue, alpha
};

// Shared by both directions: the saver looks a row up by format and writes its fields, the loader
// looks for the row that fits the fields. A changed row therefore changes what is written and what
// is recognised.
const MaskedRow kMaskedRows[] = {
    {d3d::R8G8B8, 0x40, 24, {0xFF0000, 0xFF00, 0xFF, 0}},
    {d3d::A8R8G8B8, 0x41, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
    {d3d::R5G6B5, 0x40, 16, {0xF800, 0x7E0, 0x1F, 0}},
    {d3d::X1R5G5B5, 0x40, 16, {0x7C00, 0x3E0, 0x1F, 0}},
    {d3d::A1R5G5B5, 0x41, 16, {0x7C00, 0x3E0, 0x1F, 0x8000}},
    {d3d::A4R4G4B4, 0x41, 16, {0xF00, 0xF0, 0xF, 0xF000}},
    {d3d::R3G3B2, 0x40, 8, {0xE0, 0x1C, 0x3, 0}},
    {d3d::A8, 0x2, 8, {0, 0, 0, 0xFF}},
    {d3d::A8R3G3B2, 0x41, 16, {0xE0, 0x1C, 0x3, 0xFF00}},
    {d3d::A2B10G10R10, 0x41, 32, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}},
    {d3d::G16R16, 0x40, 32, {0xFFFF, 0xFFFF0000, 0, 0}},
    {d3d::A2R10G10B10, 0x41, 32, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}},
    {d3d::L8, 0x20000, 8, {0xFF, 0, 0, 0}},
    {d3d::A8L8, 0x20001, 16, {0xFF, 0, 0, 0xFF00}},
    {d3d::A4L4, 0x20001, 8, {0xF, 0, 0, 0xF0}},
    {d3d::V8U8, 0x80000, 16, {0xFF, 0xFF00, 0, 0}},
    {d3d::L6V5U5, 0x40000, 16, {0x1F, 0x3E0, 0xFC00, 0}},
    {d3d::X8L8V8U8, 0x40000, 32, {0xFF, 0xFF00, 0xFF0000, 0}},
    {d3d::Q8W8V8U8, 0x80000, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}},
    {d3d::V16U16, 0x80000, 32, {0xFFFF, 0xFFFF0000, 0, 0}},
    {d3d::A2W10V10U10, 0x80001, 32, {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000}},
    {d3d::L16, 0x20000, 16, {0xFFFF, 0, 0, 0}},
};

// Formats written as the FourCC field itself.
const uint32_t kFourCCFormats[] = {d3d::A16B16G16R16, d3d::R16F, d3d::G16R16F, d3d::A16B16G16R16F, d3d::R32F,
                                   d3d::G32R32F, d3d::A32B32G32R32F, d3d::DXT1, d3d::DXT2, d3d::DXT3,
                                   d3d::DXT4, d3d::DXT5, d3d::YUY2, d3d::UYVY, d3d::ZLC2, d3d::ZLC4};

const MaskedRow* findMaskedRow(uint32_t d3dFormat)
{
    for (const MaskedRow& row : kMaskedRows)
        if (row.d3dFormat == d3dFormat)
            return &row;
    return nullptr;
}

bool isFourCCFormat(uint32_t d3dFormat)
{
    for (uint32_t f : kFourCCFormats)
        if (f == d3dFormat)
            return true;
    return false;
}

// The Direct3D 9 format a masked pixel-format record describes; 0 for none.
uint32_t matchMaskedFormat(uint32_t flags, uint32_t bits, const uint32_t masks[4])
{
    // The first group bit found in flags decides, in this order. A record with both the RGB and
    // luminance bits is compared with RGB rows only, and if none fits the result is 0 without
    // trying luminance.
    const uint32_t groups[] = {kPFRGB, kPFBumpLuminance, kPFBumpDuDv, kPFLuminance, kPFAlpha};
    for (uint32_t group : groups)
    {
        if (!(flags & group))
            continue;
        for (const MaskedRow& row : kMaskedRows)
        {
            if ((row.flags & ~kPFAlphaPixels) != group || row.bits != bits ||
                (row.flags & kPFAlphaPixels) != (flags & kPFAlphaPixels))
                continue;
            bool same = true;
            // A zero mask in the row means the channel is absent, and the file's mask for it is
            // ignored. For example flags 0x41, 32 bits and masks FF0000, FF00, FF, FF000000 skip
            // the 24-bit R8G8B8 row and match A8R8G8B8.
            for (int c = 0; c < 4; ++c)
                same = same && (row.masks[c] == 0 || row.masks[c] == masks[c]);
            if (same)
                return row.d3dFormat;
        }
        // The V16U16 row already matches records without the alpha bit, so this adds those that
        // set it, unless their alpha mask belongs to one of the two 32-bit bump formats with
        // alpha.
        if (group == kPFBumpDuDv && bits == 32 && masks[3] != 0xFF000000 && masks[3] != 0xC0000000 &&
            masks[0] == 0xFFFF && masks[1] == 0xFFFF0000)
            return d3d::V16U16;
        return 0;
    }
    return 0;
}

// ---- channel order of element layouts -------------------------------------
//
// A layout whose every channel is one whole element of the channel type
// (8-bit channels with byte types, 16 with short types, ...) stores its
// channels in letter order. The Direct3D 9 rows name their channels from the
// most significant bits down, so in memory the order is reversed; these are
// the rows where both views can meet, with their memory order.
struct MemoryOrder
{
    uint32_t d3dFormat;
    const char* letters; // least significant channel first
};

// Formats missing from this table are never reordered. The letters have to match those in
// PixelType's channelName for a permutation to be found.
const MemoryOrder kMemoryOrders[] = {
    {d3d::R8G8B8, "bgr"},       {d3d::A8R8G8B8, "bgra"},       {d3d::A8L8, "la"},
    {d3d::G16R16, "rg"},        {d3d::A16B16G16R16, "rgba"},   {d3d::G16R16F, "rg"},
    {d3d::A16B16G16R16F, "rgba"}, {d3d::G32R32F, "rg"},        {d3d::A32B32G32R32F, "rgba"},
};

// True when every present channel has the same width and that width fits the channel type. Packed
// layouts such as 5-6-5 fail, because their channels cannot be moved as whole bytes. The range
// tests depend on the order of the EZELTVariableType values.
bool isElementLayout(PixelType type, EZELTVariableType channelType)
{
    if (type.isCompressed())
        return false;
    unsigned widths[2] = {0, 0};
    if (channelType <= eZELTVarTypeSignedByte)
        widths[0] = 8;
    else if (channelType <= eZELTVarTypeSignedShort)
        widths[0] = 16;
    else if (channelType <= eZELTVarTypeSignedInteger)
        widths[0] = 32;
    else if (channelType <= eZELTVarTypeUnsignedFloat)
        widths[0] = 16, widths[1] = 32;
    else
        return false;
    for (int c = 0; c < 4; ++c)
    {
        const unsigned bits = type.channelBits[c];
        if (bits != 0 && bits != widths[0] && bits != widths[1])
            return false;
        if (bits != 0 && bits != type.channelBits[0])
            return false;
    }
    return true;
}

// Element permutation taking 'from' order to 'to' order: output element k is
// input element perm[k]. False when no reordering is needed or possible.
bool channelPermutation(const char* from, const char* to, int perm[4], int& count)
{
    // For from "bgra" and to "rgba", 'r' is found at index 2, 'g' at 1, 'b' at 0 and 'a' at 3, so
    // perm is {2, 1, 0, 3}. On a false result perm may be partly written, so callers must go by
    // the return value.
    count = (int)strlen(to);
    if ((int)strlen(from) != count || strcmp(from, to) == 0)
        return false;
    for (int k = 0; k < count; ++k)
    {
        const char* p = strchr(from, to[k]);
        if (!p)
            return false;
        perm[k] = (int)(p - from);
    }
    return true;
}

// A channel shuffle for whole pixels. The other members mean something only when needed is true.
struct Reorder
{
    bool needed = false;
    int perm[4] = {0, 1, 2, 3};
    int count = 0;
    size_t elementBytes = 0;

    void apply(uint8_t* dst, const uint8_t* src, size_t bytes) const
    {
        const size_t pixelBytes = elementBytes * (size_t)count;
        // Each pixel is gathered here before it is written, so dst and src may be the same buffer,
        // as they are when loading. Sixteen bytes cover the largest case, four 32-bit channels.
        uint8_t pixel[16];
        for (size_t p = 0; p + pixelBytes <= bytes; p += pixelBytes)
        {
            for (int k = 0; k < count; ++k)
                memcpy(pixel + k * elementBytes, src + p + (size_t)perm[k] * elementBytes, elementBytes);
            memcpy(dst + p, pixel, pixelBytes);
        }
    }
};

// toFile: library order to the file's memory order; otherwise the reverse.
Reorder elementReorder(PixelType type, EZELTVariableType channelType, uint32_t d3dFormat, bool toFile)
{
    Reorder r;
    if (!isElementLayout(type, channelType))
        return r;
    char letters[5] = {0, 0, 0, 0, 0};
    // Stops at the first zero name, which leaves letters terminated for the string functions.
    for (int c = 0; c < 4 && type.channelName[c]; ++c)
        letters[c] = (char)type.channelName[c];
    for (const MemoryOrder& order : kMemoryOrders)
    {
        if (order.d3dFormat != d3dFormat)
            continue;
        r.needed = toFile ? channelPermutation(letters, order.letters, r.perm, r.count)
                          : channelPermutation(order.letters, letters, r.perm, r.count);
        // Channel 0 can stand for all channels because isElementLayout has already required equal
        // widths.
        r.elementBytes = type.channelBits[0] / 8;
    }
    return r;
}
} // namespace

// Prefers the Direct3D 9 records and turns to the DX10 header when there is more than one array
// member or no such record for the format. It fails when DXGI has no matching format either.
bool CZELTexture::privateSaveDDSFile(FILE* file) const
{
    if (!file || !m_pTextureData)
        return false;
    const uint64_t pixelFormat = m_sHeader.pixelFormat;
    const bool compressed = getPixelType().isCompressed();
    const bool cubeMap = getNumFaces() == 6;
    const uint32_t dataSize = getDataSize(-1, true, true);

    uint8_t pf[32] = {};
    ZELTWriteLE32(pf, 32);
    unsigned int d3dFormat = 0;
    bool useDX10 = true;
    // The plain header has no field for an array count, so arrays always take the DX10 path.
    if (getNumArrayMembers() <= 1 &&
        getDirect3DFormat(pixelFormat, getChannelType(), getColourSpace(), d3dFormat))
    {
        if (const MaskedRow* row = findMaskedRow(d3dFormat))
        {
            ZELTWriteLE32(pf + 4, row->flags);
            ZELTWriteLE32(pf + 8, kDX10FourCC);
            ZELTWriteLE32(pf + 12, getBitsPerPixel());
            for (int c = 0; c < 4; ++c)
                ZELTWriteLE32(pf + 16 + 4 * c, row->masks[c]);
            useDX10 = false;
        }
        else if (isFourCCFormat(d3dFormat))
        {
            ZELTWriteLE32(pf + 4, kPFFourCC);
            ZELTWriteLE32(pf + 8, d3dFormat);
            useDX10 = false;
        }
    }
    uint8_t dx10[kDX10HeaderSize] = {};
    if (useDX10)
    {
        unsigned int dxgiFormat = 0;
        if (!getDirectXGIFormat(pixelFormat, getChannelType(), getColourSpace(), dxgiFormat))
            return false;
        // Clearing the format keeps elementReorder from finding a memory order: pixels under a
        // DX10 header are written in library order.
        d3dFormat = 0;
        ZELTWriteLE32(pf + 4, kPFFourCC);
        ZELTWriteLE32(pf + 8, kDX10FourCC);
        ZELTWriteLE32(dx10, dxgiFormat);
        // The loader reads this back as the shape: 4 keeps height and depth, 3 forces depth to 1,
        // and 2 forces both to 1.
        ZELTWriteLE32(dx10 + 4, getDepth() >= 2 ? 4 : (getHeight() < 2 ? 2 : 3));
        ZELTWriteLE32(dx10 + 8, cubeMap ? kMiscTextureCube : 0);
        ZELTWriteLE32(dx10 + 12, getNumArrayMembers());
    }

    uint8_t header[4 + kDDSHeaderSize] = {};
    uint8_t* h = header + 4;
    ZELTWriteLE32(header, kDDSMagic);
    uint32_t flags = kFlagsRequired | (compressed ? kFlagLinearSize : kFlagPitch);
    if (getNumMIPLevels() > 1)
        flags |= kFlagMipMapCount;
    if (getDepth() > 1)
        flags |= kFlagDepth;
    ZELTWriteLE32(h, (uint32_t)kDDSHeaderSize);
    ZELTWriteLE32(h + 4, flags);
    ZELTWriteLE32(h + 8, getHeight());
    ZELTWriteLE32(h + 12, getWidth());
    // The row size is rounded up to whole bytes: 5 pixels of 24 bits give (120 + 7) / 8 = 15. The
    // 64-bit product keeps a wide row from overflowing.
    ZELTWriteLE32(h + 16, compressed ? dataSize
                                     : (uint32_t)(((uint64_t)getWidth() * getBitsPerPixel() + 7) / 8));
    ZELTWriteLE32(h + 20, getDepth());
    ZELTWriteLE32(h + 24, getNumMIPLevels());
    memcpy(h + 72, pf, sizeof(pf));
    // The value for several mip levels already contains the bits of 0x1008, so cube maps need
    // their own case only with a single level.
    ZELTWriteLE32(h + 104, getNumMIPLevels() > 1 ? 0x401008 : (cubeMap ? 0x1008 : 0x1000));
    // For files without a DX10 header the loader finds cube maps from these bits alone.
    ZELTWriteLE32(h + 108, (cubeMap ? kCapsAllFaces : 0) | (getDepth() >= 2 ? kCapsVolume : 0));

    if (!ZELTWriteExact(file, header, sizeof(header)) || (useDX10 && !ZELTWriteExact(file, dx10, sizeof(dx10))))
        return false;

    const Reorder reorder = elementReorder(getPixelType(), getChannelType(), d3dFormat, true);
    std::vector<uint8_t> scratch;
    uint64_t written = 0;
    // The file keeps all mip levels of one face together, while memory keeps all surfaces of one
    // level together. The surfaces therefore have to be fetched one by one through getDataPtr and
    // cannot be written as one block.
    for (uint32_t member = 0; member < getNumArrayMembers(); ++member)
    {
        for (uint32_t face = 0; face < getNumFaces(); ++face)
        {
            for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
            {
                const uint8_t* surface = getDataPtr(mip, member, face);
                const size_t bytes = getDataSize((int32_t)mip, false, false);
                if (!surface)
                    return false;
                if (reorder.needed)
                {
                    // The texture is const, so the reordered bytes go to a scratch buffer that is
                    // reused between surfaces.
                    scratch.resize(bytes);
                    reorder.apply(scratch.data(), surface, bytes);
                    surface = scratch.data();
                }
                if (!ZELTWriteExact(file, surface, bytes))
                    return false;
                written += bytes;
            }
        }
    }
    // The 64-bit sum must equal the total computed from the header, otherwise the save is reported
    // as failed.
    return written == dataSize;
}

// Returning false may leave the header fields or the block partly filled; loadFromMemory empties
// the texture in that case.
bool CZELTexture::privateLoadDDSImage(CZELTByteReader& reader)
{
    const uint8_t* header = reader.take(4 + kDDSHeaderSize);
    if (!header)
        return false;
    const uint8_t* h = header + 4;
    if (ZELTReadLE32(header) != kDDSMagic || ZELTReadLE32(h) != kDDSHeaderSize)
        return false;

    const uint32_t flags = ZELTReadLE32(h + 4);
    uint32_t height = ZELTReadLE32(h + 8);
    const uint32_t width = ZELTReadLE32(h + 12);
    // Depth and mip count are read only when their flags are set, and a stored 0 counts as 1.
    uint32_t depth = (flags & kFlagDepth) ? ZELTReadLE32(h + 20) : 1;
    uint32_t mipLevels = (flags & kFlagMipMapCount) ? ZELTReadLE32(h + 24) : 1;
    const uint32_t pfFlags = ZELTReadLE32(h + 76);
    const uint32_t fourCC = ZELTReadLE32(h + 80);
    const uint32_t bits = ZELTReadLE32(h + 84);
    const uint32_t masks[4] = {ZELTReadLE32(h + 88), ZELTReadLE32(h + 92), ZELTReadLE32(h + 96),
                               ZELTReadLE32(h + 100)};
    const uint32_t caps2 = ZELTReadLE32(h + 108);
    if (depth == 0)
        depth = 1;
    if (mipLevels == 0)
        mipLevels = 1;

    // A cube map lists its faces in caps2; we hold only complete ones.
    uint32_t faces = 1;
    // The mask includes kCapsCubeMap itself, so a cube map with any face missing fails this test
    // and is refused by the next one.
    if ((caps2 & kCapsAllFaces) == kCapsAllFaces)
        faces = 6;
    else if (caps2 & kCapsCubeMap)
        return false;
    uint32_t members = 1;
    uint32_t d3dFormat = 0;

    if ((pfFlags & kPFFourCC) && fourCC == kDX10FourCC)
    {
        const uint8_t* dx10 = reader.take(kDX10HeaderSize);
        if (!dx10)
            return false;
        switch (ZELTReadLE32(dx10 + 4))
        {
        case 2: height = 1, depth = 1; break;
        case 3: depth = 1; break;
        case 4: break;
        default: return false;
        }
        // This can make the texture a cube map even when caps2 listed no faces.
        if (ZELTReadLE32(dx10 + 8) & kMiscTextureCube)
            faces = 6;
        members = ZELTReadLE32(dx10 + 12);
        if (members == 0)
            members = 1;
        if (!setDXGIFormat(ZELTReadLE32(dx10)))
            return false;
    }
    else
    {
        // Without the FourCC flag the masks decide, so a FourCC value left in such a record has no
        // effect.
        d3dFormat = (pfFlags & kPFFourCC) ? fourCC : matchMaskedFormat(pfFlags, bits, masks);
        if (!setD3DFormat(d3dFormat))
            return false;
    }
    if (width == 0 || height == 0)
        return false;
    setWidth(width);
    setHeight(height);
    setDepth(depth);
    setNumMIPLevels(mipLevels);
    setNumFaces(faces);
    setNumArrayMembers(members);

    // Everything the header promises must be in the file before we allocate.
    const uint32_t dataSize = getDataSize(-1, true, true);
    // A header that claims huge dimensions is turned down here, before any memory is requested for
    // it.
    if (dataSize == 0 || !reader.has(dataSize))
        return false;
    m_pTextureData = new uint8_t[dataSize];
    // Must be set before the loop, because getDataPtr returns null for any offset not below
    // m_stDataSize.
    m_stDataSize = dataSize;

    uint64_t read = 0;
    // Walks the surfaces in the same member, face, mip order as privateSaveDDSFile, while
    // getDataPtr places each one in the block's level-first order.
    for (uint32_t member = 0; member < members; ++member)
    {
        for (uint32_t face = 0; face < faces; ++face)
        {
            for (uint32_t mip = 0; mip < mipLevels; ++mip)
            {
                uint8_t* surface = getDataPtr(mip, member, face);
                const size_t bytes = getDataSize((int32_t)mip, false, false);
                if (!surface || !reader.read(surface, bytes))
                    return false;
                read += bytes;
            }
        }
    }
    // d3dFormat is still 0 after a DX10 header, so only Direct3D 9 files are reordered. The whole
    // block can be done in one in-place pass because the shuffle is the same for each pixel.
    const Reorder reorder = elementReorder(getPixelType(), getChannelType(), d3dFormat, false);
    if (reorder.needed)
        reorder.apply(m_pTextureData, m_pTextureData, dataSize);
    return read == dataSize;
}
} // namespace zeltexture
