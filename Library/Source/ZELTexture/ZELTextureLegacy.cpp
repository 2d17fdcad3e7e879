// Legacy ZEL files (versions 1 and 2) and legacy pixel-type numbers.
#include "ZELTextureLegacy.h"

#include <cstring>

#include "ZELTexture.h"

namespace
{
// Builds a PixelType value from up to four channel letters and their bits.
constexpr uint64_t PF(const char* letters, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0)
{
    // Channel letters go in the low four bytes, first letter lowest, and their bit counts in the
    // high four in the same order. PF("rgb", 5, 6, 5) gives 0x0005060500626772: 'r' is 0x72 in
    // byte 0, and its 5 bits are in byte 4.
    uint64_t v = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i)
    {
        // Once the terminator is met, ended short-circuits the test, so a short literal such as
        // "a" is not read past its end. A four-letter literal fills the loop exactly, and its
        // terminator is not looked at.
        if (ended || letters[i] == 0)
            ended = true;
        else
            v |= (uint64_t)(uint8_t)letters[i] << (8 * i);
    }
    // The bit counts are widened before shifting, because shifting a promoted int by 32 or more is
    // undefined.
    return v | ((uint64_t)b0 << 32) | ((uint64_t)b1 << 40) | ((uint64_t)b2 << 48) | ((uint64_t)b3 << 56);
}

// APIs that share one set of numbers. The same layout can have a different number in each:
// PF("rgb", 5, 6, 5) is written as 2 for kD3D, 19 for kGL and 147 for kOVG. kNoFamily marks the
// read-only rows and also stands for an API without numbers.
enum Family : uint8_t
{
    kNoFamily = 0,
    kGL = 1,
    kD3D = 2,
    kDXGI = 3,
    kOVG = 4
};

// Bit flags tested with &, so kBoth must stay kRead | kWrite. A number whose two directions differ
// has separate rows: 22 is read as PF("l", 8) but written for PF("i", 8).
enum Use : uint8_t
{
    kRead = 1,
    kWrite = 2,
    kBoth = 3
};

// One legacy number. Reading produces fmt, cs (0 when "any"), ct (0 when
// "any") and pre (true only for 1). Writing matches a format of the row's
// family when fmt is equal and ct (-1 any), cs (-1 any, 0 linear, 1 any
// non-linear) and pre (-1 ignored) fit.
struct LegacyRow
{
    // Not a unique key: number 12 has two rows, for example, so a lookup has to test use as well.
    uint8_t number;
    uint8_t use;
    uint8_t family;
    uint64_t fmt;
    // Signed so that it can hold kAny. A row with 1 is written for every non-linear colour space
    // but is always read back as sRGB, so other non-linear spaces do not survive a round trip.
    int8_t cs;
    // Real values in the table run from 0 to 12 and are cast straight to EZELTVariableType, so
    // they must stay in step with that enum.
    int8_t ct;
    // With kAny, pre-multiplied and plain textures share the number, and reading it reports plain.
    // Rows that keep the two apart come in pairs, such as 145 and 146.
    int8_t pre;
};

// Result for a number without a readable row, 14 for example. It is a value rather than an error
// code, so callers must compare the pixel type to notice it.
constexpr uint64_t kNoFormat = eZELTPF_NumCompressedPFs;
// Must be tested before a field is cast: -1 turned into uint32_t is 0xFFFFFFFF and would match no
// real type.
constexpr int8_t kAny = -1;

// clang-format off
const LegacyRow kLegacyRows[] = {
    // Direct3D and OpenGL families, and numbers no family writes.
    {0,  kRead,  kNoFamily, PF("argb", 4, 4, 4, 4), 0, 4, 0},
    {0,  kWrite, kD3D, PF("argb", 4, 4, 4, 4), kAny, 8, kAny},
    {1,  kRead,  kNoFamily, PF("argb", 1, 5, 5, 5), 0, 4, 0},
    {1,  kWrite, kD3D, PF("argb", 1, 5, 5, 5), kAny, 8, kAny},
    {2,  kRead,  kNoFamily, PF("rgb", 5, 6, 5), 0, 4, 0},
    {2,  kWrite, kD3D, PF("rgb", 5, 6, 5), kAny, 8, kAny},
    {3,  kRead,  kNoFamily, PF("xrgb", 1, 5, 5, 5), 0, 4, 0},
    {3,  kWrite, kD3D, PF("xrgb", 1, 5, 5, 5), kAny, 8, kAny},
    {4,  kBoth,  kD3D, PF("rgb", 8, 8, 8), kAny, 8, kAny},
    {5,  kBoth,  kD3D, PF("argb", 8, 8, 8, 8), kAny, 8, kAny},
    {6,  kRead,  kNoFamily, PF("argb", 8, 3, 3, 2), 0, 4, 0},
    {6,  kWrite, kD3D, PF("argb", 8, 3, 3, 2), kAny, 8, kAny},
    {7,  kRead,  kNoFamily, PF("i", 8), 0, 0, 0},
    {8,  kRead,  kNoFamily, PF("ai", 8, 8), 0, 4, 0},
    {9,  kRead,  kNoFamily, eZELTPF_1BPP, 0, 0, 0},
    {10, kRead,  kNoFamily, eZELTPF_YUY2, 0, 0, 0},
    {11, kRead,  kNoFamily, eZELTPF_UYVY, 0, 0, 0},
    {12, kWrite, kD3D, eZELTPF_ZELTC1_2_RGB, kAny, kAny, kAny},
    {12, kBoth,  kD3D, eZELTPF_ZELTC1_2, kAny, kAny, kAny},
    {13, kWrite, kD3D, eZELTPF_ZELTC1_4_RGB, kAny, kAny, kAny},
    {13, kBoth,  kD3D, eZELTPF_ZELTC1_4, kAny, kAny, kAny},
    {16, kBoth,  kGL, PF("rgba", 4, 4, 4, 4), kAny, 4, kAny},
    {17, kBoth,  kGL, PF("rgba", 5, 5, 5, 1), kAny, 4, kAny},
    {18, kBoth,  kGL, PF("rgba", 8, 8, 8, 8), kAny, 0, kAny},
    {19, kBoth,  kGL, PF("rgb", 5, 6, 5), kAny, 4, kAny},
    {20, kBoth,  kGL, PF("rgbx", 5, 5, 5, 1), kAny, 4, kAny},
    {21, kBoth,  kGL, PF("rgb", 8, 8, 8), kAny, 0, kAny},
    {22, kRead,  kNoFamily, PF("l", 8), 0, 0, 0},
    {22, kWrite, kGL, PF("i", 8), kAny, 0, kAny},
    {23, kRead,  kNoFamily, PF("la", 8, 8), 0, 0, 0},
    {23, kWrite, kGL, PF("ai", 8, 8), kAny, 0, kAny},
    {24, kWrite, kGL, eZELTPF_ZELTC1_2_RGB, kAny, kAny, kAny},
    {24, kBoth,  kGL, eZELTPF_ZELTC1_2, kAny, kAny, kAny},
    {25, kWrite, kGL, eZELTPF_ZELTC1_4_RGB, kAny, kAny, kAny},
    {25, kBoth,  kGL, eZELTPF_ZELTC1_4, kAny, kAny, kAny},
    {26, kBoth,  kGL, PF("bgra", 8, 8, 8, 8), kAny, 0, kAny},
    {27, kBoth,  kGL, PF("a", 8), kAny, 0, kAny},
    {28, kBoth,  kGL, eZELTPF_ZELTC2_4, kAny, kAny, kAny},
    {29, kBoth,  kGL, eZELTPF_ZELTC2_2, kAny, kAny, kAny},
    {32, kWrite, kD3D, eZELTPF_BC1, kAny, kAny, kAny},
    {33, kWrite, kD3D, eZELTPF_DXT2, kAny, kAny, kAny},
    {34, kWrite, kD3D, eZELTPF_BC2, kAny, kAny, kAny},
    {35, kWrite, kD3D, eZELTPF_DXT4, kAny, kAny, kAny},
    {36, kWrite, kD3D, eZELTPF_BC3, kAny, kAny, kAny},
    {37, kBoth,  kD3D, PF("rgb", 3, 3, 2), kAny, 8, kAny},
    {38, kBoth,  kD3D, PF("al", 4, 4), kAny, 8, kAny},
    {39, kBoth,  kD3D, PF("lgr", 6, 5, 5), kAny, 9, kAny},
    {40, kBoth,  kD3D, PF("xlgr", 8, 8, 8, 8), kAny, 9, kAny},
    {41, kBoth,  kD3D, PF("abgr", 8, 8, 8, 8), kAny, 9, kAny},
    {42, kBoth,  kD3D, PF("abgr", 2, 10, 10, 10), kAny, 8, kAny},
    {43, kBoth,  kD3D, PF("argb", 2, 10, 10, 10), kAny, 8, kAny},
    {44, kRead,  kNoFamily, PF("argb", 2, 10, 10, 10), 0, 8, 0},
    {44, kWrite, kD3D, PF("abgr", 2, 10, 10, 10), kAny, 9, kAny},
    {45, kBoth,  kD3D, PF("gr", 16, 16), kAny, 8, kAny},
    {46, kBoth,  kD3D, PF("gr", 16, 16), kAny, 9, kAny},
    {47, kBoth,  kD3D, PF("abgr", 16, 16, 16, 16), kAny, 8, kAny},
    {48, kBoth,  kD3D, PF("r", 16), kAny, 12, kAny},
    {49, kBoth,  kD3D, PF("gr", 16, 16), kAny, 12, kAny},
    {50, kBoth,  kD3D, PF("abgr", 16, 16, 16, 16), kAny, 12, kAny},
    {51, kBoth,  kD3D, PF("r", 32), kAny, 12, kAny},
    {52, kRead,  kNoFamily, PF("gr", 32, 32), 0, 12, 0},
    {52, kWrite, kD3D, PF("rg", 32, 32), kAny, 12, kAny},
    {53, kBoth,  kD3D, PF("abgr", 32, 32, 32, 32), kAny, 12, kAny},
    {54, kBoth,  kGL, eZELTPF_ETC1, kAny, kAny, kAny},
    {64, kBoth,  kD3D, PF("a", 8), kAny, 8, kAny},
    {65, kBoth,  kD3D, PF("gr", 8, 8), kAny, 9, kAny},
    {66, kBoth,  kD3D, PF("l", 16), kAny, 8, kAny},
    {67, kBoth,  kD3D, PF("l", 8), kAny, 8, kAny},
    {68, kBoth,  kD3D, PF("al", 8, 8), kAny, 8, kAny},
    {69, kBoth,  kD3D, eZELTPF_UYVY, kAny, kAny, kAny},
    {70, kBoth,  kD3D, eZELTPF_YUY2, kAny, kAny, kAny},

    // DXGI family.
    {80,  kBoth, kDXGI, PF("rgba", 32, 32, 32, 32), kAny, 12, kAny},
    {81,  kBoth, kDXGI, PF("rgba", 32, 32, 32, 32), kAny, 10, kAny},
    {82,  kBoth, kDXGI, PF("rgba", 32, 32, 32, 32), kAny, 11, kAny},
    {83,  kBoth, kDXGI, PF("rgb", 32, 32, 32), kAny, 12, kAny},
    {84,  kBoth, kDXGI, PF("rgb", 32, 32, 32), kAny, 10, kAny},
    {85,  kBoth, kDXGI, PF("rgb", 32, 32, 32), kAny, 11, kAny},
    {86,  kBoth, kDXGI, PF("rgba", 16, 16, 16, 16), kAny, 12, kAny},
    {87,  kBoth, kDXGI, PF("rgba", 16, 16, 16, 16), kAny, 4, kAny},
    {88,  kBoth, kDXGI, PF("rgba", 16, 16, 16, 16), kAny, 6, kAny},
    {89,  kBoth, kDXGI, PF("rgba", 16, 16, 16, 16), kAny, 5, kAny},
    {90,  kBoth, kDXGI, PF("rgba", 16, 16, 16, 16), kAny, 7, kAny},
    {91,  kBoth, kDXGI, PF("rg", 32, 32), kAny, 12, kAny},
    {92,  kBoth, kDXGI, PF("rg", 32, 32), kAny, 10, kAny},
    {93,  kBoth, kDXGI, PF("rg", 32, 32), kAny, 11, kAny},
    {94,  kBoth, kDXGI, PF("rgba", 10, 10, 10, 2), kAny, 8, kAny},
    {95,  kBoth, kDXGI, PF("rgba", 10, 10, 10, 2), kAny, 10, kAny},
    {96,  kBoth, kDXGI, PF("rgb", 11, 11, 10), kAny, 12, kAny},
    {97,  kBoth, kDXGI, PF("rgba", 8, 8, 8, 8), kAny, 0, kAny},
    {98,  kRead, kNoFamily, PF("rgba", 8, 8, 8, 8), 1, 0, 0},
    {99,  kBoth, kDXGI, PF("rgba", 8, 8, 8, 8), kAny, 2, kAny},
    {100, kBoth, kDXGI, PF("rgba", 8, 8, 8, 8), kAny, 1, kAny},
    {101, kBoth, kDXGI, PF("rgba", 8, 8, 8, 8), kAny, 3, kAny},
    {102, kBoth, kDXGI, PF("rg", 16, 16), kAny, 12, kAny},
    {103, kBoth, kDXGI, PF("rg", 16, 16), kAny, 4, kAny},
    {104, kBoth, kDXGI, PF("rg", 16, 16), kAny, 6, kAny},
    {105, kBoth, kDXGI, PF("rg", 16, 16), kAny, 5, kAny},
    {106, kBoth, kDXGI, PF("rg", 16, 16), kAny, 7, kAny},
    {107, kBoth, kDXGI, PF("r", 32), kAny, 12, kAny},
    {108, kBoth, kDXGI, PF("r", 32), kAny, 10, kAny},
    {109, kBoth, kDXGI, PF("r", 32), kAny, 11, kAny},
    {110, kBoth, kDXGI, PF("rg", 8, 8), kAny, 0, kAny},
    {111, kBoth, kDXGI, PF("rg", 8, 8), kAny, 2, kAny},
    {112, kBoth, kDXGI, PF("rg", 8, 8), kAny, 1, kAny},
    {113, kBoth, kDXGI, PF("rg", 8, 8), kAny, 3, kAny},
    {114, kBoth, kDXGI, PF("r", 16), kAny, 12, kAny},
    {115, kBoth, kDXGI, PF("r", 16), kAny, 4, kAny},
    {116, kBoth, kDXGI, PF("r", 16), kAny, 6, kAny},
    {117, kBoth, kDXGI, PF("r", 16), kAny, 5, kAny},
    {118, kBoth, kDXGI, PF("r", 16), kAny, 7, kAny},
    {119, kBoth, kDXGI, PF("r", 8), kAny, 0, kAny},
    {120, kBoth, kDXGI, PF("r", 8), kAny, 2, kAny},
    {121, kBoth, kDXGI, PF("r", 8), kAny, 1, kAny},
    {122, kBoth, kDXGI, PF("r", 8), kAny, 3, kAny},
    {123, kRead, kNoFamily, PF("r", 8), 0, 0, 0},
    {124, kRead, kNoFamily, eZELTPF_1BPP, 0, 0, 0},
    {125, kRead, kNoFamily, eZELTPF_RGBE9995, 0, 12, 0},
    {126, kBoth, kDXGI, eZELTPF_RGBG8888, kAny, kAny, kAny},
    {127, kBoth, kDXGI, eZELTPF_GRGB8888, kAny, kAny, kAny},
    {128, kWrite, kDXGI, eZELTPF_BC1, 0, 8, kAny},
    {129, kWrite, kDXGI, eZELTPF_BC1, 1, 8, kAny},
    {130, kWrite, kDXGI, eZELTPF_BC2, 0, 8, kAny},
    {131, kWrite, kDXGI, eZELTPF_BC2, 1, 8, kAny},
    {132, kWrite, kDXGI, eZELTPF_BC3, 0, 8, kAny},
    {133, kWrite, kDXGI, eZELTPF_BC3, 1, 8, kAny},
    {134, kWrite, kDXGI, eZELTPF_BC4, kAny, 8, kAny},
    {135, kWrite, kDXGI, eZELTPF_BC4, kAny, 9, kAny},
    {136, kWrite, kDXGI, eZELTPF_BC5, kAny, 8, kAny},
    {137, kWrite, kDXGI, eZELTPF_BC5, kAny, 9, kAny},

    // OpenVG family: 8-bit formats by colour space and pre-multiplication,
    // packed 16-bit formats sRGB only.
    {144, kBoth, kOVG, PF("rgbx", 8, 8, 8, 8), 1, 0, 0},
    {145, kBoth, kOVG, PF("rgba", 8, 8, 8, 8), 1, 0, 0},
    {146, kBoth, kOVG, PF("rgba", 8, 8, 8, 8), 1, 0, 1},
    {147, kBoth, kOVG, PF("rgb", 5, 6, 5), 1, 4, kAny},
    {148, kBoth, kOVG, PF("rgba", 5, 5, 5, 1), 1, 4, kAny},
    {149, kBoth, kOVG, PF("rgba", 4, 4, 4, 4), 1, 4, kAny},
    {150, kBoth, kOVG, PF("l", 8), 1, 0, 0},
    {151, kBoth, kOVG, PF("rgbx", 8, 8, 8, 8), 0, 0, 0},
    {152, kBoth, kOVG, PF("rgba", 8, 8, 8, 8), 0, 0, 0},
    {153, kBoth, kOVG, PF("rgba", 8, 8, 8, 8), 0, 0, 1},
    {154, kBoth, kOVG, PF("l", 8), 0, 0, 0},
    {155, kBoth, kOVG, PF("a", 8), 0, 0, 0},
    {156, kBoth, kOVG, eZELTPF_1BPP, kAny, kAny, kAny},
    {157, kBoth, kOVG, PF("xrgb", 8, 8, 8, 8), 1, 0, 0},
    {158, kBoth, kOVG, PF("argb", 8, 8, 8, 8), 1, 0, 0},
    {159, kBoth, kOVG, PF("argb", 8, 8, 8, 8), 1, 0, 1},
    {160, kBoth, kOVG, PF("argb", 1, 5, 5, 5), 1, 4, kAny},
    {161, kBoth, kOVG, PF("argb", 4, 4, 4, 4), 1, 4, kAny},
    {162, kBoth, kOVG, PF("xrgb", 8, 8, 8, 8), 0, 0, 0},
    {163, kBoth, kOVG, PF("argb", 8, 8, 8, 8), 0, 0, 0},
    {164, kBoth, kOVG, PF("argb", 8, 8, 8, 8), 0, 0, 1},
    {165, kBoth, kOVG, PF("bgrx", 8, 8, 8, 8), 1, 0, 0},
    {166, kBoth, kOVG, PF("bgra", 8, 8, 8, 8), 1, 0, 0},
    {167, kBoth, kOVG, PF("bgra", 8, 8, 8, 8), 1, 0, 1},
    {168, kBoth, kOVG, PF("bgr", 5, 6, 5), 1, 4, kAny},
    {169, kBoth, kOVG, PF("bgra", 5, 5, 5, 1), 1, 4, kAny},
    {170, kRead, kNoFamily, PF("bgrx", 4, 4, 4, 4), 1, 4, 0},
    {170, kWrite, kOVG, PF("bgra", 4, 4, 4, 4), 1, 4, kAny},
    {171, kBoth, kOVG, PF("bgrx", 8, 8, 8, 8), 0, 0, 0},
    {172, kBoth, kOVG, PF("bgra", 8, 8, 8, 8), 0, 0, 0},
    {173, kBoth, kOVG, PF("bgra", 8, 8, 8, 8), 0, 0, 1},
    {174, kBoth, kOVG, PF("xbgr", 8, 8, 8, 8), 1, 0, 0},
    {175, kBoth, kOVG, PF("abgr", 8, 8, 8, 8), 1, 0, 0},
    {176, kBoth, kOVG, PF("abgr", 8, 8, 8, 8), 1, 0, 1},
    {177, kBoth, kOVG, PF("abgr", 1, 5, 5, 5), 1, 4, kAny},
    {178, kRead, kNoFamily, PF("xbgr", 4, 4, 4, 4), 1, 4, 0},
    {178, kWrite, kOVG, PF("abgr", 4, 4, 4, 4), 1, 4, kAny},
    {179, kBoth, kOVG, PF("xbgr", 8, 8, 8, 8), 0, 0, 0},
    {180, kBoth, kOVG, PF("abgr", 8, 8, 8, 8), 0, 0, 0},
    {181, kBoth, kOVG, PF("abgr", 8, 8, 8, 8), 0, 0, 1},
};
// clang-format on

Family familyOf(zeltexture::ELegacyApi api)
{
    // Several APIs fold into one family because the table rows are keyed by family. An API not
    // named here ends in kNoFamily, which MapNewFormatToLegacyEnum turns into
    // ZELTLEGACY_NO_NUMBER.
    switch (api)
    {
    case zeltexture::eLegacyApiOGLES:
    case zeltexture::eLegacyApiOGLES2:
    case zeltexture::eLegacyApiOGL:
        return kGL;
    case zeltexture::eLegacyApiD3DM:
    case zeltexture::eLegacyApiDX9:
        return kD3D;
    case zeltexture::eLegacyApiDX10:
        return kDXGI;
    case zeltexture::eLegacyApiOVG:
        return kOVG;
    default:
        return kNoFamily;
    }
}

bool rowFits(const LegacyRow& row, uint64_t fmt, uint32_t cs, uint32_t ct, bool pre)
{
    // The format must be equal in letters, order and bits, with no nearest match: for kGL, "bgra"
    // 8888 can only give 26 and "rgba" 8888 only 18.
    if (row.fmt != fmt)
        return false;
    // Tells apart numbers that share a layout: "rgba" 8888 in the kDXGI family gives 97 for type
    // 0, 100 for 1, 99 for 2 and 101 for 3.
    if (row.ct != kAny && (uint32_t)row.ct != ct)
        return false;
    // This test and the next let kAny through, since -1 equals neither 0 nor 1. With eZELTPF_BC1
    // and type 8 in kDXGI, a linear texture fits row 128 and any other colour space fits row 129.
    if (row.cs == 0 && cs != 0)
        return false;
    if (row.cs == 1 && cs == 0)
        return false;
    // A 0 here demands a texture that is not pre-multiplied; it does not mean "ignored". That is
    // what separates 145 from 146 for the same format, colour space and type.
    if (row.pre != kAny && (row.pre == 1) != pre)
        return false;
    return true;
}

// Four bytes of little-endian float (0x3F800000), then the channel order with its terminator.
// Spelling out the bytes keeps the block the same on any host byte order.
const uint8_t kBumpMapBlock[8] = {0x00, 0x00, 0x80, 0x3F, 'x', 'y', 'z', 0}; // scale 1.0, "xyz"
// Counterpart of the eZELTAxisY test in ConvertTextureHeader3To2: that one turns an upward Y axis
// into the vertical-flip flag, and this block turns the flag back.
const uint8_t kFlippedOrientationBlock[3] = {eZELTOrientRight, eZELTOrientUp, eZELTOrientIn};

void setLegacyBlock(zeltexture::MetaDataMap& metaData, ZELTextureHeaderV3& header, uint32_t key, const uint8_t* bytes,
                    uint32_t size)
{
    MetaDataBlock& block = metaData[ZELTEX3_IDENT][key];
    // Clears whatever an existing entry under this key held, so no old field survives beside the
    // new ones.
    block = MetaDataBlock();
    block.fourCC = ZELTEX3_IDENT;
    block.key = key;
    block.dataSize = size;
    // The block gets its own heap copy instead of pointing at the constant arrays above.
    block.data = new uint8_t[size];
    memcpy(block.data, bytes, size);
    // Added, not assigned, because one texture can receive both legacy blocks. The size is taken
    // only after the block is filled, and a second call with the same key would count it twice.
    header.metaDataSize += block.SizeInFile();
}

// The steps every legacy conversion shares; mipLevels and arrayMembers are
// worked out by the caller.
void fillFromLegacy(uint32_t flags, uint32_t height, uint32_t width, uint32_t mipLevels, uint32_t arrayMembers,
                    ZELTextureHeaderV3& header, zeltexture::MetaDataMap* metaData)
{
    // These starting values do not survive: the mapping call sets all four, even for an unknown
    // number.
    unsigned long long format = 0;
    EZELTColourSpace cs = eZELTCSpacelRGB;
    EZELTVariableType ct = eZELTVarTypeUnsignedByteNorm;
    bool pre = false;
    // The flags word carries the pixel-type number together with the flag bits, so the mask has to
    // strip those first. An unknown number does not stop the conversion; kNoFormat simply goes on
    // into the header.
    ZELTMapLegacyTextureEnumToNewFormat(flags & ZELTLEGACY_PIXELTYPE_MASK, format, cs, ct, pre);

    // Must agree with the divisor in legacyArrayMembers: 12 surfaces with the cube flag become 2
    // members of 6 faces.
    const uint32_t faces = (flags & ZELTLEGACY_FLAG_CUBEMAP) ? 6 : 1;
    // Depth is fixed at 1, as the legacy records have no depth field. This replaces the whole
    // header, so it has to come before setLegacyBlock adds to metaDataSize.
    header = zeltexture::CZELTextureHeader(format, height, width, 1, mipLevels, arrayMembers, faces, cs, ct, pre)
                 .getFileHeader();
    // Without a map the header is already complete, but the bump-map and vertical-flip flags are
    // dropped, since only metadata can carry them.
    if (!metaData)
        return;
    // A reused map would otherwise keep blocks of an earlier texture that this header does not
    // count.
    metaData->Clear();
    if (flags & ZELTLEGACY_FLAG_BUMPMAP)
        setLegacyBlock(*metaData, header, eZELTMetaDataBumpData, kBumpMapBlock, sizeof(kBumpMapBlock));
    if (flags & ZELTLEGACY_FLAG_VERTICALFLIP)
        setLegacyBlock(*metaData, header, eZELTMetaDataTextureOrientation, kFlippedOrientationBlock,
                       sizeof(kFlippedOrientationBlock));
}

// Array members of a version-2 file; the caller applies its own lower bound.
uint32_t legacyArrayMembers(uint32_t numSurfaces, uint32_t flags)
{
    // Whole division, so a remainder is lost: a cube map with 13 surfaces has 2 members. Fewer
    // than 6 surfaces with the cube flag, or a stored count of 0, gives 0.
    return numSurfaces / ((flags & ZELTLEGACY_FLAG_CUBEMAP) ? 6u : 1u);
}
} // namespace

void ZELTMapLegacyTextureEnumToNewFormat(ZELTPixelType legacyType, unsigned long long& pixelType,
                                         EZELTColourSpace& colourSpace, EZELTVariableType& channelType,
                                         bool& isPreMultiplied)
{
    // All outputs are set before the search, so a number that matches nothing still leaves defined
    // values behind.
    isPreMultiplied = false;
    pixelType = kNoFormat;
    colourSpace = eZELTCSpacelRGB;
    channelType = eZELTVarTypeNumVarTypes;
    for (const LegacyRow& row : kLegacyRows)
    {
        // The first readable row wins, so row order matters. For 12, the eZELTPF_ZELTC1_2_RGB row
        // is passed over as write-only and the next one yields eZELTPF_ZELTC1_2.
        if (row.number != legacyType || !(row.use & kRead))
            continue;
        pixelType = row.fmt;
        colourSpace = row.cs == 1 ? eZELTCSpacesRGB : eZELTCSpacelRGB;
        // Rows with kAny are read as type 0, and the check has to precede the cast because -1 is
        // not a variable type. Number 146, by contrast, gives type 0 from its own row, with sRGB
        // and pre-multiplied set.
        channelType = row.ct == kAny ? eZELTVarTypeUnsignedByteNorm : (EZELTVariableType)row.ct;
        isPreMultiplied = row.pre == 1;
        return;
    }
}

void ZELTConvertOldTextureHeaderToV3(const ZEL_Texture_Header* legacyHeader, ZELTextureHeaderV3& newHeader,
                                     zeltexture::MetaDataMap* metaData)
{
    // A null header leaves both outputs exactly as the caller passed them.
    if (!legacyHeader)
        return;
    // The stored count leaves out the top level, so 3 with the flag means 4 levels. Without the
    // flag the count is ignored here, whereas ConvertTextureHeader1To3 and
    // ConvertTextureHeader2To3 add 1 regardless.
    uint32_t mipLevels = (legacyHeader->flags & ZELTLEGACY_FLAG_MIPMAPS) ? legacyHeader->mipMapCount + 1 : 1;
    // headerSize tells the versions apart. numSurfaces may be used only for version 2, because a
    // version-1 record ends two words earlier.
    uint32_t members = legacyHeader->headerSize == ZELTLEGACY_V2_HEADERSIZE
                           ? legacyArrayMembers(legacyHeader->numSurfaces, legacyHeader->flags)
                           : 1;
    fillFromLegacy(legacyHeader->flags, legacyHeader->height, legacyHeader->width, mipLevels, members, newHeader,
                   metaData);
}

namespace zeltexture
{
// ---- legacy header records -------------------------------------------------

static void readWords(const uint8_t* in, uint32_t* words, size_t count)
{
    // Word i starts at byte 4 * i, so the buffer must hold 4 * count bytes. Decoding byte by byte
    // avoids any demand on alignment or host byte order.
    for (size_t i = 0; i < count; ++i)
        words[i] = ZELTReadLE32(in + 4 * i);
}

ZELTextureHeaderV1 ReadLegacyHeaderV1(const uint8_t in[ZELTLEGACY_V1_HEADERSIZE])
{
    // The record is 11 words, 44 bytes. The braces below fill members in declaration order, so
    // reordering the struct would silently shift the fields.
    uint32_t w[11];
    readWords(in, w, 11);
    return ZELTextureHeaderV1{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
}

ZELTextureHeaderV2 ReadLegacyHeaderV2(const uint8_t in[ZELTLEGACY_V2_HEADERSIZE])
{
    // 13 words, 52 bytes: two more than version 1, and the order again relies on the struct's
    // declaration order.
    uint32_t w[13];
    readWords(in, w, 13);
    return ZELTextureHeaderV2{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]};
}

void WriteLegacyHeaderV2(const ZELTextureHeaderV2& h, uint8_t out[ZELTLEGACY_V2_HEADERSIZE])
{
    // This order is the file layout and has to mirror ReadLegacyHeaderV2; note that height
    // precedes width.
    const uint32_t w[13] = {h.headerSize, h.height,   h.width,     h.mipMapCount, h.flags, h.dataSize,  h.bitCount,
                            h.redMask,    h.greenMask, h.blueMask, h.alphaMask,   h.magic, h.numSurfaces};
    for (size_t i = 0; i < 13; ++i)
        ZELTWriteLE32(out + 4 * i, w[i]);
}

// ---- pixel-type numbers ----------------------------------------------------

uint32_t MapNewFormatToLegacyEnum(PixelType pixelType, EZELTColourSpace colourSpace, EZELTVariableType channelType,
                                  bool isPreMultiplied, ELegacyApi api)
{
    Family family = familyOf(api);
    if (family == kNoFamily)
        return ZELTLEGACY_NO_NUMBER;
    // The first fitting row gives the number. A "gr" 16, 16 texture for kD3D gets 45 with type 8,
    // 46 with type 9 and 49 with type 12. Different formats may share a number, so reading it back
    // need not restore the exact format.
    for (const LegacyRow& row : kLegacyRows)
        if ((row.use & kWrite) && row.family == family &&
            rowFits(row, pixelType.value, colourSpace, channelType, isPreMultiplied))
            return row.number;
    // Failure needs a value of its own because 0 is a valid number, used for "argb" 4444 in the
    // kD3D family.
    return ZELTLEGACY_NO_NUMBER;
}

void MapLegacyEnumToNewFormat(ZELTPixelType legacyType, PixelType& pixelType, EZELTColourSpace& colourSpace,
                              EZELTVariableType& channelType, bool& isPreMultiplied)
{
    // A temporary is needed because the global function writes through an unsigned long long
    // reference, which cannot bind to a PixelType.
    unsigned long long value = 0;
    ZELTMapLegacyTextureEnumToNewFormat(legacyType, value, colourSpace, channelType, isPreMultiplied);
    pixelType = PixelType(value);
}

// ---- header conversions ----------------------------------------------------

ZELTextureHeaderV2 ConvertTextureHeader3To2(CZELTextureHeader header, ELegacyApi api)
{
    // Zeroed first, so the colour masks stay 0 whatever the format; only alphaMask may be set
    // further down.
    ZELTextureHeaderV2 legacy{};
    legacy.headerSize = ZELTLEGACY_V2_HEADERSIZE;
    legacy.height = header.getHeight(0);
    legacy.width = header.getWidth(0);
    // Counts the levels below the top one, so a single level is stored as 0. A header with no
    // levels would wrap around.
    legacy.mipMapCount = header.getNumMIPLevels() - 1;
    // The number is assigned first and the flag bits are ORed in afterwards. ZELTLEGACY_NO_NUMBER
    // must pass through those ORs unchanged, because privateSaveLegacyZELFile compares the whole
    // word with it.
    legacy.flags = MapNewFormatToLegacyEnum(header.getPixelType(), header.getColourSpace(), header.getChannelType(),
                                            header.isPreMultiplied(), api);
    legacy.dataSize = header.getDataSize(-1, true, true);
    legacy.bitCount = header.getBitsPerPixel();
    legacy.magic = ZELTLEGACY_MAGIC;
    // Faces are counted as surfaces: 2 cube members give 12, which legacyArrayMembers divides by 6
    // again.
    legacy.numSurfaces = header.getNumArrayMembers() * header.getNumFaces();
    if (header.getNumMIPLevels() > 1)
        legacy.flags |= ZELTLEGACY_FLAG_MIPMAPS;
    uint64_t format = header.getPixelType().value;
    // These formats share their number with the _RGB variants (12 or 13 for kD3D, 24 or 25 for
    // kGL), so the alpha flag and mask mark the ones with alpha in the record.
    if (format == eZELTPF_ZELTC1_2 || format == eZELTPF_ZELTC1_4)
    {
        legacy.flags |= ZELTLEGACY_FLAG_ALPHA;
        legacy.alphaMask = 1;
    }
    if (header.getNumFaces() > 1)
        legacy.flags |= ZELTLEGACY_FLAG_CUBEMAP;
    if (header.isBumpMap())
        legacy.flags |= ZELTLEGACY_FLAG_BUMPMAP;
    if (header.getOrientation(eZELTAxisY) == eZELTOrientUp)
        legacy.flags |= ZELTLEGACY_FLAG_VERTICALFLIP;
    return legacy;
}

void ConvertTextureHeader1To3(ZELTextureHeaderV1 legacyHeader, ZELTextureHeaderV3& newHeader, MetaDataMap& metaData)
{
    // Version 1 stores no surface count, so there is one array member; the cube flag can still
    // give it six faces.
    fillFromLegacy(legacyHeader.flags, legacyHeader.height, legacyHeader.width, legacyHeader.mipMapCount + 1, 1,
                   newHeader, &metaData);
}

void ConvertTextureHeader2To3(ZELTextureHeaderV2 legacyHeader, ZELTextureHeaderV3& newHeader, MetaDataMap& metaData)
{
    // A count that divides down to 0, such as 0 surfaces or a cube map with 5, is raised to 1
    // below so that the new header describes at least one member.
    uint32_t members = legacyArrayMembers(legacyHeader.numSurfaces, legacyHeader.flags);
    fillFromLegacy(legacyHeader.flags, legacyHeader.height, legacyHeader.width, legacyHeader.mipMapCount + 1,
                   members ? members : 1, newHeader, &metaData);
}

// ---- legacy writer ---------------------------------------------------------

bool CZELTexture::saveFileLegacyZEL(const CZELTString& filePath, ELegacyApi api) const
{
    // The lambda writes only to the FILE it is handed, so a failure part way through leaves its
    // partial output there, and the false result is how it is reported.
    return saveThroughTempFile(filePath, [this, api](FILE* f) { return privateSaveLegacyZELFile(f, api); });
}

bool CZELTexture::privateSaveLegacyZELFile(FILE* file, ELegacyApi api) const
{
    // The legacy record cannot express depth, and reading one back assumes 1, so volume textures
    // are refused.
    if (!file || getDepth(0) >= 2)
        return false;
    ZELTextureHeaderV2 legacy = ConvertTextureHeader3To2(getHeader(), api);
    if (legacy.flags == ZELTLEGACY_NO_NUMBER)
        return false;
    const uint32_t dataSize = getDataSize(-1, true, true);
    // Checked before the first byte goes out: the stored pixel data must cover the size the header
    // announces, or the loops below would read past its end.
    if (dataSize == 0 || !m_pTextureData || m_stDataSize < dataSize)
        return false;

    uint8_t bytes[ZELTLEGACY_V2_HEADERSIZE];
    WriteLegacyHeaderV2(legacy, bytes);
    if (fwrite(bytes, 1, sizeof(bytes), file) != sizeof(bytes))
        return false;
    // Surface by surface in the order the legacy reader expects: each array
    // member's faces, each face's MIP chain from level 0 down.
    for (uint32_t member = 0; member < getNumArrayMembers(); ++member)
        for (uint32_t face = 0; face < getNumFaces(); ++face)
            for (uint32_t mip = 0; mip < getNumMIPLevels(); ++mip)
            {
                // In memory the surfaces lie level by level, but the file wants each face's whole
                // chain together, so the data cannot be written in one piece. With 2 levels, face
                // 0 supplies level 0 and level 1 before face 1 begins.
                const uint8_t* surface = getDataPtr(mip, member, face);
                // The size of a single surface at this level, unlike the whole-texture size taken
                // above with -1, true, true.
                const size_t size = getDataSize((int32_t)mip, false, false);
                if (!surface || fwrite(surface, 1, size, file) != size)
                    return false;
            }
    return true;
}
} // namespace zeltexture
