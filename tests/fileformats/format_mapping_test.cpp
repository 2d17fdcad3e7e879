/*
 * Checks the conversions between the library's pixel format, channel type and colour space and the
 * format numbers of OpenGL, Direct3D and DXGI, in both directions. A table row holds the inputs of
 * one conversion and its expected results; a test walks the table, preloads the outputs with
 * marker values, calls the conversion and compares what it wrote or left alone. The last two tests
 * go through CZELTextureHeader, where each setter works on the state left by the calls before it.
 * Reading and writing have separate tables, and one is not the exact inverse of the other.
 */
#include <gtest/gtest.h>

#include "ZELTextureFormat.h"
#include "ZELTextureHeader.h"
#include "fileformats_util.h"

using namespace zeltexture;
using fftest::PF;

namespace
{
// Preloaded into the pixel format before each reading call. No successful row expects this value,
// so finding it afterwards means that the function did not write the output.
const uint64_t kUntouched = 0xDEADBEEFull;
const unsigned CT_UNTOUCHED = 13; // valid enum values only
// Differs from the 0 that most reading rows expect, so in those rows the colour space must really
// be written and can't pass by being left alone.
const unsigned CS_UNTOUCHED = 1;

// Packs four characters with the first in the lowest byte, as Direct3D format codes are laid out:
// "DXT1" becomes 0x31545844. The string must have at least four characters, since the length is
// not checked.
unsigned fourCC(const char* s)
{
    // The cast to uint8_t stops a negative char from spreading sign bits over the other bytes, and
    // the cast to unsigned comes before the shift so that a shift by 24 can't run into the sign
    // bit of an int.
    return (unsigned)(uint8_t)s[0] | ((unsigned)(uint8_t)s[1] << 8) | ((unsigned)(uint8_t)s[2] << 16) |
           ((unsigned)(uint8_t)s[3] << 24);
}

// One call of getZelnarFormatOGL: three inputs, the expected return value, then the expected
// outputs. In a refused row the last three fields are the values the outputs must still hold, or
// be reset to, after the call.
struct OGLReadCase
{
    unsigned internalFormat, format, type;
    bool ok;
    // Either a channel layout packed by PF or a small format number. 7, for example, is the format
    // that the Direct3D tables below pair with DXT1.
    uint64_t pf;
    // Plain numbers that the tests cast to the enums. The header test further down ties some to
    // names: channel type 4 is eZELTVarTypeUnsignedShortNorm, 8 is
    // eZELTVarTypeUnsignedIntegerNorm, and colour space 1 is eZELTCSpacesRGB.
    unsigned ct, cs;
};

// Values are the published OpenGL numbers.
const OGLReadCase kOGLReadCases[] = {
    {0x8051, 0, 0, true, PF("rgb", 8, 8, 8), 0, 0},
    {0x8C41, 0, 0, true, PF("rgb", 8, 8, 8), 0, 1},
    {0x8058, 0, 0, true, PF("rgba", 8, 8, 8, 8), 0, 0},
    {0x8C43, 0, 0, true, PF("rgba", 8, 8, 8, 8), 0, 1},
    {0x8056, 0, 0, true, PF("rgba", 4, 4, 4, 4), 4, 0},
    {0x8057, 0, 0, true, PF("rgba", 5, 5, 5, 1), 4, 0},
    {0x8D62, 0, 0, true, PF("rgb", 5, 6, 5), 4, 0},
    {0x8059, 0, 0, true, PF("rgba", 10, 10, 10, 2), 8, 0},
    {0x906F, 0, 0, true, PF("rgba", 10, 10, 10, 2), 10, 0},
    {0x8C3A, 0, 0, true, PF("rgb", 11, 11, 10), 13, 0},
    {0x8C3D, 0, 0, true, 19, 13, 0},
    {0x8229, 0, 0, true, PF("r", 8), 0, 0},
    {0x8F94, 0, 0, true, PF("r", 8), 1, 0},
    {0x8232, 0, 0, true, PF("r", 8), 2, 0},
    {0x8231, 0, 0, true, PF("r", 8), 3, 0},
    {0x822B, 0, 0, true, PF("rg", 8, 8), 0, 0},
    {0x8F95, 0, 0, true, PF("rg", 8, 8), 1, 0},
    {0x8238, 0, 0, true, PF("rg", 8, 8), 2, 0},
    {0x8237, 0, 0, true, PF("rg", 8, 8), 3, 0},
    {0x8F96, 0, 0, true, PF("rgb", 8, 8, 8), 1, 0},
    {0x8D7D, 0, 0, true, PF("rgb", 8, 8, 8), 2, 0},
    {0x8D8F, 0, 0, true, PF("rgb", 8, 8, 8), 3, 0},
    {0x8F97, 0, 0, true, PF("rgba", 8, 8, 8, 8), 1, 0},
    {0x8D7C, 0, 0, true, PF("rgba", 8, 8, 8, 8), 2, 0},
    {0x8D8E, 0, 0, true, PF("rgba", 8, 8, 8, 8), 3, 0},
    {0x822D, 0, 0, true, PF("r", 16), 12, 0},
    {0x8234, 0, 0, true, PF("r", 16), 6, 0},
    {0x8233, 0, 0, true, PF("r", 16), 7, 0},
    {0x822F, 0, 0, true, PF("rg", 16, 16), 12, 0},
    {0x823A, 0, 0, true, PF("rg", 16, 16), 6, 0},
    {0x8239, 0, 0, true, PF("rg", 16, 16), 7, 0},
    {0x881B, 0, 0, true, PF("rgb", 16, 16, 16), 12, 0},
    {0x8D77, 0, 0, true, PF("rgb", 16, 16, 16), 6, 0},
    {0x8D89, 0, 0, true, PF("rgb", 16, 16, 16), 7, 0},
    {0x881A, 0, 0, true, PF("rgba", 16, 16, 16, 16), 12, 0},
    {0x8D76, 0, 0, true, PF("rgba", 16, 16, 16, 16), 6, 0},
    {0x8D88, 0, 0, true, PF("rgba", 16, 16, 16, 16), 7, 0},
    {0x822E, 0, 0, true, PF("r", 32), 12, 0},
    {0x8236, 0, 0, true, PF("r", 32), 10, 0},
    {0x8235, 0, 0, true, PF("r", 32), 11, 0},
    {0x8230, 0, 0, true, PF("rg", 32, 32), 12, 0},
    {0x823C, 0, 0, true, PF("rg", 32, 32), 10, 0},
    {0x823B, 0, 0, true, PF("rg", 32, 32), 11, 0},
    {0x8815, 0, 0, true, PF("rgb", 32, 32, 32), 12, 0},
    {0x8D71, 0, 0, true, PF("rgb", 32, 32, 32), 10, 0},
    {0x8D83, 0, 0, true, PF("rgb", 32, 32, 32), 11, 0},
    {0x8814, 0, 0, true, PF("rgba", 32, 32, 32, 32), 12, 0},
    {0x8D70, 0, 0, true, PF("rgba", 32, 32, 32, 32), 10, 0},
    {0x8D82, 0, 0, true, PF("rgba", 32, 32, 32, 32), 11, 0},
    {0x8C01, 0, 0, true, 0, 0, 0},
    {0x8C03, 0, 0, true, 1, 0, 0},
    {0x8C00, 0, 0, true, 2, 0, 0},
    {0x8C02, 0, 0, true, 3, 0, 0},
    {0x9137, 0, 0, true, 4, 0, 0},
    {0x9138, 0, 0, true, 5, 0, 0},
    {0x8D64, 0, 0, true, 6, 0, 0},
    {0x83F0, 0, 0, true, 7, 0, 0},
    {0x83F2, 0, 0, true, 9, 0, 0},
    {0x83F3, 0, 0, true, 11, 0, 0},
    {0x9274, 0, 0, true, 22, 0, 0},
    {0x9275, 0, 0, true, 22, 0, 1},
    {0x9278, 0, 0, true, 23, 0, 0},
    {0x9279, 0, 0, true, 23, 0, 1},
    {0x9276, 0, 0, true, 24, 0, 0},
    {0x9277, 0, 0, true, 24, 0, 1},
    // EAC is linear data: read with colour space 0.
    {0x9270, 0, 0, true, 25, 0, 0},
    {0x9271, 0, 0, true, 25, 1, 0},
    {0x9272, 0, 0, true, 26, 0, 0},
    {0x9273, 0, 0, true, 26, 1, 0},
    // Sized formats ignore the type.
    {0x8058, 0x1908, 0x1406, true, PF("rgba", 8, 8, 8, 8), 0, 0},
    // Internal formats our own writer emits read back.
    {0x8040, 0x1909, 0x1401, true, PF("l", 8), 0, 0},
    {0x8045, 0x190A, 0x1401, true, PF("la", 8, 8), 0, 0},
    {0x881C, 0, 0, true, PF("a", 16), 12, 0},
    {0x881E, 0, 0, true, PF("l", 16), 12, 0},
    {0x881F, 0, 0, true, PF("la", 16, 16), 12, 0},
    {0x8816, 0, 0, true, PF("a", 32), 12, 0},
    {0x8818, 0, 0, true, PF("l", 32), 12, 0},
    {0x8819, 0, 0, true, PF("la", 32, 32), 12, 0},
    {0x8052, 0, 0, true, PF("xbgr", 2, 10, 10, 10), 8, 0},
    {0x80E1, 0, 0, true, PF("bgra", 8, 8, 8, 8), 0, 0},
    // Unsized base formats take the type.
    {0x1903, 0, 0x1401, true, PF("r", 8), 0, 0},
    {0x1903, 0, 0x1400, true, PF("r", 8), 1, 0},
    {0x1903, 0, 0x1403, true, PF("r", 16), 4, 0},
    {0x1903, 0, 0x1402, true, PF("r", 16), 5, 0},
    {0x1903, 0, 0x1405, true, PF("r", 32), 8, 0},
    {0x1903, 0, 0x1404, true, PF("r", 32), 9, 0},
    {0x1906, 0, 0x1401, true, PF("a", 8), 0, 0},
    {0x1906, 0, 0x1403, true, PF("a", 16), 4, 0},
    {0x1909, 0, 0x1405, true, PF("l", 32), 8, 0},
    {0x190A, 0, 0x1400, true, PF("la", 8, 8), 1, 0},
    {0x190A, 0, 0x1402, true, PF("la", 16, 16), 5, 0},
    {0x8227, 0, 0x1404, true, PF("rg", 32, 32), 9, 0},
    {0x1907, 0, 0x1401, true, PF("rgb", 8, 8, 8), 0, 0},
    {0x1907, 0, 0x1403, true, PF("rgb", 16, 16, 16), 4, 0},
    {0x1907, 0, 0x8363, true, PF("rgb", 5, 6, 5), 4, 0},
    {0x1907, 0, 0x8032, true, PF("rgb", 3, 3, 2), 0, 0},
    {0x1908, 0, 0x1401, true, PF("rgba", 8, 8, 8, 8), 0, 0},
    {0x1908, 0, 0x1403, true, PF("rgba", 16, 16, 16, 16), 4, 0},
    {0x1908, 0, 0x1405, true, PF("rgba", 32, 32, 32, 32), 8, 0},
    {0x1908, 0, 0x8033, true, PF("rgba", 4, 4, 4, 4), 4, 0},
    {0x1908, 0, 0x8034, true, PF("rgba", 5, 5, 5, 1), 4, 0},
    // Refusals: outputs untouched, except the base formats' colour space.
    {0x1908, 0, 0x1406, false, kUntouched, CT_UNTOUCHED, 0},
    {0x1908, 0, 0x140B, false, kUntouched, CT_UNTOUCHED, 0},
    {0x1907, 0, 0x8033, false, kUntouched, CT_UNTOUCHED, 0},
    {0x1903, 0, 0x8363, false, kUntouched, CT_UNTOUCHED, 0},
    {0x1234, 0, 0x1401, false, kUntouched, CT_UNTOUCHED, CS_UNTOUCHED},
    {0, 0, 0, false, kUntouched, CT_UNTOUCHED, CS_UNTOUCHED},
    {0x83F1, 0, 0, false, kUntouched, CT_UNTOUCHED, CS_UNTOUCHED},
};
} // namespace

// Covers sized, compressed and unsized internal formats with one loop. For a sized format the
// number alone decides: 0x8058 gives 8-bit rgba even when the type is 0x1406. For an unsized one
// such as 0x1908 the type picks the layout: 0x1401 gives four 8-bit channels with channel type 0,
// 0x8033 gives 4, 4, 4, 4 with channel type 4.
TEST(FormatMapping, OpenGLReading)
{
    for (const OGLReadCase& c : kOGLReadCases)
    {
        // Declared as unsigned long long and not as uint64_t, because a non-const reference
        // parameter binds only to its exact type and the two can be different types on a 64-bit
        // platform.
        unsigned long long pf = kUntouched;
        EZELTVariableType ct = (EZELTVariableType)CT_UNTOUCHED;
        EZELTColourSpace cs = (EZELTColourSpace)CS_UNTOUCHED;
        // Names the row in a failure message, since every row goes through the same assertions.
        // Both numbers print in hex to match the table.
        SCOPED_TRACE(::testing::Message() << std::hex << "internal 0x" << c.internalFormat << " type 0x" << c.type);
        // The outputs come first and the OpenGL numbers last. The return value is compared and not
        // asserted, so the checks below run for refused rows too.
        EXPECT_EQ(getZelnarFormatOGL(pf, ct, cs, c.internalFormat, c.format, c.type), c.ok);
        EXPECT_EQ(pf, c.pf);
        EXPECT_EQ((unsigned)ct, c.ct);
        // In a refused row this tells two cases apart. An unknown number such as 0x1234 leaves the
        // colour space at 1, while a known base format with an unusable type, such as 0x1908 with
        // 0x1406, has already set it to 0.
        EXPECT_EQ((unsigned)cs, c.cs);
    }
}

namespace
{
// One call of getOpenGLFormat: a library format as input, then the return value and the five
// outputs. Refused rows also list the outputs, because a refusal writes some or all of them.
struct OGLWriteCase
{
    uint64_t pf;
    unsigned ct, cs;
    bool ok;
    // typeSize is the byte size of the unit that type describes, not of a pixel. Four 8-bit
    // channels give 1, four 16-bit channels give 2, and a packed 5, 6, 5 pixel gives 2 as a whole.
    unsigned internalFormat, base, format, type, typeSize;
};

const unsigned U = 0x5555; // an output the function must leave alone

// Several inputs can share one result, so a round trip may change the format: 8 and 9 both write
// 0x83F2, which reads back as 9. Integer channel types use other base formats than normalised
// ones, so "r" 8 gives 0x1903 for type 0 but 0x8D94 for type 2. Format 25 picks by sign: channel
// types 0 and 8 give 0x9270, 1 and 12 give 0x9271. Colour space is ignored where no separate
// number is listed, as for "rg" 8, 8.
const OGLWriteCase kOGLWriteCases[] = {
    {PF("r", 8), 0, 0, true, 0x8229, 0x1903, 0x1903, 0x1401, 1},
    {PF("r", 8), 1, 0, true, 0x8F94, 0x1903, 0x1903, 0x1400, 1},
    {PF("r", 8), 2, 0, true, 0x8232, 0x8D94, 0x8D94, 0x1401, 1},
    {PF("r", 8), 3, 0, true, 0x8231, 0x8D94, 0x8D94, 0x1400, 1},
    {PF("rg", 8, 8), 0, 1, true, 0x822B, 0x8227, 0x8227, 0x1401, 1},
    {PF("rg", 8, 8), 1, 0, true, 0x8F95, 0x8227, 0x8227, 0x1400, 1},
    {PF("rg", 8, 8), 2, 0, true, 0x8238, 0x8228, 0x8228, 0x1401, 1},
    {PF("rg", 8, 8), 3, 0, true, 0x8237, 0x8228, 0x8228, 0x1400, 1},
    {PF("rgb", 8, 8, 8), 0, 0, true, 0x8051, 0x1907, 0x1907, 0x1401, 1},
    {PF("rgb", 8, 8, 8), 0, 1, true, 0x8C41, 0x1907, 0x1907, 0x1401, 1},
    {PF("rgb", 8, 8, 8), 1, 1, true, 0x8F96, 0x1907, 0x1907, 0x1400, 1},
    {PF("rgb", 8, 8, 8), 2, 0, true, 0x8D7D, 0x8D98, 0x8D98, 0x1401, 1},
    {PF("rgb", 8, 8, 8), 3, 0, true, 0x8D8F, 0x8D98, 0x8D98, 0x1400, 1},
    {PF("rgba", 8, 8, 8, 8), 0, 0, true, 0x8058, 0x1908, 0x1908, 0x1401, 1},
    {PF("rgba", 8, 8, 8, 8), 0, 1, true, 0x8C43, 0x1908, 0x1908, 0x1401, 1},
    {PF("rgba", 8, 8, 8, 8), 0, 0, true, 0x8058, 0x1908, 0x1908, 0x1401, 1},
    {PF("rgba", 8, 8, 8, 8), 1, 0, true, 0x8F97, 0x1908, 0x1908, 0x1400, 1},
    {PF("rgba", 8, 8, 8, 8), 2, 0, true, 0x8D7C, 0x8D99, 0x8D99, 0x1401, 1},
    {PF("rgba", 8, 8, 8, 8), 3, 0, true, 0x8D8E, 0x8D99, 0x8D99, 0x1400, 1},
    {PF("r", 16), 6, 0, true, 0x8234, 0x8D94, 0x8D94, 0x1403, 2},
    {PF("r", 16), 7, 0, true, 0x8233, 0x8D94, 0x8D94, 0x1402, 2},
    {PF("r", 16), 12, 0, true, 0x822D, 0x1903, 0x1903, 0x140B, 2},
    {PF("rg", 16, 16), 6, 0, true, 0x823A, 0x8228, 0x8228, 0x1403, 2},
    {PF("rg", 16, 16), 12, 0, true, 0x822F, 0x8227, 0x8227, 0x140B, 2},
    {PF("rgb", 16, 16, 16), 7, 0, true, 0x8D89, 0x8D98, 0x8D98, 0x1402, 2},
    {PF("rgb", 16, 16, 16), 12, 0, true, 0x881B, 0x1907, 0x1907, 0x140B, 2},
    {PF("rgba", 16, 16, 16, 16), 6, 0, true, 0x8D76, 0x8D99, 0x8D99, 0x1403, 2},
    {PF("rgba", 16, 16, 16, 16), 12, 0, true, 0x881A, 0x1908, 0x1908, 0x140B, 2},
    {PF("r", 32), 10, 0, true, 0x8236, 0x8D94, 0x8D94, 0x1405, 4},
    {PF("r", 32), 11, 0, true, 0x8235, 0x8D94, 0x8D94, 0x1404, 4},
    {PF("r", 32), 12, 0, true, 0x822E, 0x1903, 0x1903, 0x1406, 4},
    {PF("rg", 32, 32), 12, 0, true, 0x8230, 0x8227, 0x8227, 0x1406, 4},
    {PF("rgb", 32, 32, 32), 10, 0, true, 0x8D71, 0x8D98, 0x8D98, 0x1405, 4},
    {PF("rgba", 32, 32, 32, 32), 11, 0, true, 0x8D82, 0x8D99, 0x8D99, 0x1404, 4},
    {PF("rgba", 32, 32, 32, 32), 12, 0, true, 0x8814, 0x1908, 0x1908, 0x1406, 4},
    {PF("a", 16), 12, 0, true, 0x881C, 0x1906, 0x1906, 0x140B, 2},
    {PF("l", 16), 12, 0, true, 0x881E, 0x1909, 0x1909, 0x140B, 2},
    {PF("la", 16, 16), 12, 0, true, 0x881F, 0x190A, 0x190A, 0x140B, 2},
    {PF("a", 32), 12, 0, true, 0x8816, 0x1906, 0x1906, 0x1406, 4},
    {PF("l", 32), 12, 0, true, 0x8818, 0x1909, 0x1909, 0x1406, 4},
    {PF("la", 32, 32), 12, 0, true, 0x8819, 0x190A, 0x190A, 0x1406, 4},
    {PF("l", 8), 0, 0, true, 0x8040, 0x1909, 0x1909, 0x1401, 1},
    {PF("la", 8, 8), 0, 0, true, 0x8045, 0x190A, 0x190A, 0x1401, 1},
    {PF("rgb", 3, 3, 2), 0, 0, true, 0x1907, 0x1907, 0x1907, 0x8032, 1},
    {PF("rgb", 5, 6, 5), 4, 0, true, 0x8D62, 0x1907, 0x1907, 0x8363, 2},
    {PF("rgba", 4, 4, 4, 4), 4, 0, true, 0x8056, 0x1908, 0x1908, 0x8033, 2},
    {PF("rgba", 5, 5, 5, 1), 4, 0, true, 0x8057, 0x1908, 0x1908, 0x8034, 2},
    {PF("rgb", 11, 11, 10), 13, 0, true, 0x8C3A, 0x1907, 0x1907, 0x8C3B, 4},
    {PF("abgr", 2, 10, 10, 10), 8, 0, true, 0x8059, 0x1908, 0x1908, 0x8368, 4},
    {PF("abgr", 2, 10, 10, 10), 10, 0, true, 0x906F, 0x8D99, 0x8D99, 0x8368, 4},
    {PF("xbgr", 2, 10, 10, 10), 8, 0, true, 0x8052, 0x1907, 0x1907, 0x8368, 4},
    {PF("bgra", 8, 8, 8, 8), 0, 0, true, 0x80E1, 0x80E1, 0x80E1, 0x1401, 1},
    // Compressed formats: format 0, type 0, type size 1.
    {0, 5, 1, true, 0x8C01, 0x1907, 0, 0, 1},
    {1, 0, 0, true, 0x8C03, 0x1908, 0, 0, 1},
    {2, 0, 0, true, 0x8C00, 0x1907, 0, 0, 1},
    {3, 0, 0, true, 0x8C02, 0x1908, 0, 0, 1},
    {4, 0, 0, true, 0x9137, 0x1908, 0, 0, 1},
    {5, 0, 0, true, 0x9138, 0x1908, 0, 0, 1},
    {6, 0, 1, true, 0x8D64, 0x1907, 0, 0, 1},
    {7, 0, 0, true, 0x83F0, 0x1907, 0, 0, 1},
    {8, 0, 0, true, 0x83F2, 0x1908, 0, 0, 1},
    {9, 0, 0, true, 0x83F2, 0x1908, 0, 0, 1},
    {10, 0, 0, true, 0x83F3, 0x1908, 0, 0, 1},
    {11, 0, 0, true, 0x83F3, 0x1908, 0, 0, 1},
    {19, 0, 0, true, 0x8C3D, 0x1907, 0x1907, 0x8C3E, 4},
    {22, 0, 0, true, 0x9274, 0x1907, 0, 0, 1},
    {22, 0, 1, true, 0x9275, 0x1907, 0, 0, 1},
    {23, 0, 0, true, 0x9278, 0x1908, 0, 0, 1},
    {23, 0, 1, true, 0x9279, 0x1908, 0, 0, 1},
    {24, 0, 0, true, 0x9276, 0x1908, 0, 0, 1},
    {24, 0, 1, true, 0x9277, 0x1908, 0, 0, 1},
    {25, 0, 1, true, 0x9270, 0x1903, 0, 0, 1},
    {25, 1, 0, true, 0x9271, 0x1903, 0, 0, 1},
    {25, 12, 0, true, 0x9271, 0x1903, 0, 0, 1},
    {25, 8, 0, true, 0x9270, 0x1903, 0, 0, 1},
    {26, 0, 0, true, 0x9272, 0x8227, 0, 0, 1},
    {26, 11, 0, true, 0x9273, 0x8227, 0, 0, 1},
    // Refusals: compressed keep the internal formats, uncompressed zero all.
    {12, 0, 0, false, U, U, 0, 0, 1},
    {15, 0, 0, false, U, U, 0, 0, 1},
    {16, 0, 0, false, U, U, 0, 0, 1},
    {18, 0, 0, false, U, U, 0, 0, 1},
    {21, 0, 0, false, U, U, 0, 0, 1},
    {27, 0, 0, false, U, U, 0, 0, 1},
    {PF("rgba", 8, 8, 8, 8), 8, 0, false, 0, 0, 0, 0, 0},
    {PF("rgba", 10, 10, 10, 2), 8, 0, false, 0, 0, 0, 0, 0},
    {PF("l", 8), 2, 0, false, 0, 0, 0, 0, 0},
    {PF("argb", 8, 8, 8, 8), 0, 0, false, 0, 0, 0, 0, 0},
    // 16-bit normalised channels have no sized internal format in the table.
    {PF("rgba", 16, 16, 16, 16), 4, 0, false, 0, 0, 0, 0, 0},
    {PF("r", 16), 4, 0, false, 0, 0, 0, 0, 0},
    {PF("rgba", 16, 16, 16, 16), 5, 0, false, 0, 0, 0, 0, 0},
};
} // namespace

// Checks the return value and all five outputs for accepted and refused rows alike, so a change in
// what a refusal leaves behind fails here just as a wrong mapping does.
TEST(FormatMapping, OpenGLWriting)
{
    for (const OGLWriteCase& c : kOGLWriteCases)
    {
        // Starting all five at the same marker lets a row state that an output is left alone:
        // format 12 is refused with both internal formats still at U, yet with format and type set
        // to 0 and typeSize set to 1.
        unsigned internalFormat = U, base = U, format = U, type = U, typeSize = U;
        // Switches back to decimal after the pixel format, because the stream stays in hex and the
        // channel type would otherwise not read like the table.
        SCOPED_TRACE(::testing::Message() << std::hex << "pf 0x" << c.pf << std::dec << " ct " << c.ct << " cs "
                                          << c.cs);
        // The base format is the second output, before format and type. All five share one type,
        // so a swapped pair would compile and show up only in the comparisons below.
        EXPECT_EQ(getOpenGLFormat(c.pf, (EZELTVariableType)c.ct, (EZELTColourSpace)c.cs, internalFormat, base,
                                  format, type, typeSize),
                  c.ok);
        EXPECT_EQ(internalFormat, c.internalFormat);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(typeSize, c.typeSize);
    }
}

namespace
{
// One accepted Direct3D number and what it must read as. There is no colour space field because
// the test expects 0 for every row, and no result flag because refused numbers are listed in the
// test itself.
struct D3DReadCase
{
    unsigned d3d;
    uint64_t pf;
    unsigned ct;
    // True only for DXT2 and DXT4, whose colour data is by definition multiplied by alpha.
    bool premultiplied;
};

// Numeric codes read with channel type 8, 9 or 12, while the four-character codes give 0. Codes 26
// and 30 both read as argb 4, 4, 4, 4, and writing that layout gives 26. The channel letters run
// from the highest bits down in the packed layouts, so 32 and 21 differ only in letter order: abgr
// against argb.
const D3DReadCase kD3DReadCases[] = {
    {20, PF("rgb", 8, 8, 8), 8, false},
    {21, PF("argb", 8, 8, 8, 8), 8, false},
    {22, PF("xrgb", 8, 8, 8, 8), 8, false},
    {23, PF("rgb", 5, 6, 5), 8, false},
    {24, PF("xrgb", 1, 5, 5, 5), 8, false},
    {25, PF("argb", 1, 5, 5, 5), 8, false},
    {26, PF("argb", 4, 4, 4, 4), 8, false},
    {27, PF("rgb", 3, 3, 2), 8, false},
    {28, PF("a", 8), 8, false},
    {29, PF("argb", 8, 3, 3, 2), 8, false},
    {30, PF("argb", 4, 4, 4, 4), 8, false},
    {31, PF("abgr", 2, 10, 10, 10), 8, false},
    {32, PF("abgr", 8, 8, 8, 8), 8, false},
    {33, PF("xbgr", 8, 8, 8, 8), 8, false},
    {34, PF("gr", 16, 16), 8, false},
    {35, PF("argb", 2, 10, 10, 10), 8, false},
    {36, PF("abgr", 16, 16, 16, 16), 8, false},
    {50, PF("l", 8), 8, false},
    {51, PF("al", 8, 8), 8, false},
    {52, PF("al", 4, 4), 8, false},
    {60, PF("gr", 8, 8), 9, false},
    {61, PF("lgr", 6, 5, 5), 9, false},
    {62, PF("xlgr", 8, 8, 8, 8), 9, false},
    {63, PF("abgr", 8, 8, 8, 8), 9, false},
    {64, PF("gr", 16, 16), 9, false},
    {67, PF("abgr", 2, 10, 10, 10), 9, false},
    {81, PF("l", 16), 8, false},
    {110, PF("abgr", 16, 16, 16, 16), 9, false},
    {111, PF("r", 16), 12, false},
    {112, PF("gr", 16, 16), 12, false},
    {113, PF("abgr", 16, 16, 16, 16), 12, false},
    {114, PF("r", 32), 12, false},
    {115, PF("gr", 32, 32), 12, false},
    {116, PF("abgr", 32, 32, 32, 32), 12, false},
    {fourCC("DXT1"), 7, 0, false},
    {fourCC("DXT2"), 8, 0, true},
    {fourCC("DXT3"), 9, 0, false},
    {fourCC("DXT4"), 10, 0, true},
    {fourCC("DXT5"), 11, 0, false},
    {fourCC("UYVY"), 16, 0, false},
    {fourCC("YUY2"), 17, 0, false},
    {fourCC("RGBG"), 20, 0, false},
    {fourCC("GRGB"), 21, 0, false},
    {fourCC("ZLC2"), 1, 0, false},
    {fourCC("ZLC4"), 3, 0, false},
};
} // namespace

// Runs the accepted numbers first, then a short list of refused ones that must leave all four
// outputs as they were.
TEST(FormatMapping, Direct3DReading)
{
    for (const D3DReadCase& c : kD3DReadCases)
    {
        unsigned long long pf = kUntouched;
        EZELTVariableType ct = (EZELTVariableType)CT_UNTOUCHED;
        EZELTColourSpace cs = (EZELTColourSpace)CS_UNTOUCHED;
        // Starts as the opposite of the expected value, so the row passes only if the function
        // writes the flag, including when it has to clear it.
        bool premultiplied = !c.premultiplied;
        SCOPED_TRACE(::testing::Message() << "d3d " << c.d3d);
        EXPECT_TRUE(getZelnarFormatD3D(pf, ct, cs, premultiplied, c.d3d));
        EXPECT_EQ(pf, c.pf);
        EXPECT_EQ((unsigned)ct, c.ct);
        // The variable started at 1, so this also shows that a successful read writes the colour
        // space.
        EXPECT_EQ((unsigned)cs, 0u);
        EXPECT_EQ(premultiplied, c.premultiplied);
    }
    // Zero, gaps in the numbering such as 37 and 65, 117 just past the last numeric row, and two
    // four-character codes that this function does not map.
    for (unsigned refused : {0u, 37u, 65u, 117u, fourCC("DX10"), fourCC("ATI2")})
    {
        unsigned long long pf = kUntouched;
        EZELTVariableType ct = (EZELTVariableType)CT_UNTOUCHED;
        EZELTColourSpace cs = (EZELTColourSpace)CS_UNTOUCHED;
        // Kept at true so that a refusal which clears the flag by default is caught. The other
        // three outputs hold the same markers as in the loop above.
        bool premultiplied = true;
        EXPECT_FALSE(getZelnarFormatD3D(pf, ct, cs, premultiplied, refused)) << refused;
        EXPECT_EQ(pf, kUntouched);
        EXPECT_EQ((unsigned)ct, CT_UNTOUCHED);
        EXPECT_EQ((unsigned)cs, CS_UNTOUCHED);
        EXPECT_TRUE(premultiplied);
    }
}

namespace
{
// Shared by the Direct3D and the DXGI writing tables, as both functions take the same inputs and
// give one number back.
struct WriteCase
{
    uint64_t pf;
    unsigned ct, cs;
    // Also gives the expected return value: the tests compare the function's result with value !=
    // 0, so a row needs no separate flag.
    unsigned value; // 0: refused
};

// The channel type decides along with the layout. "rgb" 8, 8, 8 is accepted with types 0 and 8 and
// refused with 4, while "rgb" 5, 6, 5 is accepted with 4 and refused with 0. What can be read
// can't always be written: 32 reads as abgr 8, 8, 8, 8 with type 8, which is refused here, and
// only type 9 maps, to 63. The small format numbers ignore the channel type where they map, so 7
// with type 5 still gives DXT1. 0 and 1 share ZLC2, 2 and 3 share ZLC4.
const WriteCase kD3DWriteCases[] = {
    {PF("rgb", 8, 8, 8), 0, 1, 20},
    {PF("rgb", 8, 8, 8), 8, 0, 20},
    {PF("rgb", 8, 8, 8), 4, 0, 0},
    {PF("argb", 8, 8, 8, 8), 0, 0, 21},
    {PF("argb", 8, 8, 8, 8), 8, 0, 21},
    {PF("xrgb", 8, 8, 8, 8), 0, 0, 22},
    {PF("rgb", 5, 6, 5), 4, 0, 23},
    {PF("rgb", 5, 6, 5), 0, 0, 0},
    {PF("xrgb", 1, 5, 5, 5), 8, 0, 24},
    {PF("argb", 1, 5, 5, 5), 4, 0, 25},
    {PF("argb", 4, 4, 4, 4), 4, 0, 26},
    {PF("rgb", 3, 3, 2), 0, 0, 27},
    {PF("a", 8), 8, 0, 28},
    {PF("argb", 8, 3, 3, 2), 4, 0, 29},
    {PF("abgr", 2, 10, 10, 10), 8, 0, 31},
    {PF("abgr", 2, 10, 10, 10), 4, 0, 0},
    {PF("abgr", 8, 8, 8, 8), 8, 0, 0},
    {PF("abgr", 8, 8, 8, 8), 9, 0, 63},
    {PF("xbgr", 8, 8, 8, 8), 8, 0, 0},
    {PF("gr", 16, 16), 4, 0, 34},
    {PF("argb", 2, 10, 10, 10), 8, 0, 35},
    {PF("abgr", 16, 16, 16, 16), 4, 0, 36},
    {PF("abgr", 16, 16, 16, 16), 9, 0, 0},
    {PF("l", 8), 0, 0, 50},
    {PF("al", 8, 8), 0, 0, 51},
    {PF("al", 4, 4), 8, 0, 52},
    {PF("gr", 8, 8), 9, 0, 60},
    {PF("lgr", 6, 5, 5), 9, 0, 61},
    {PF("xlgr", 8, 8, 8, 8), 9, 0, 62},
    {PF("gr", 16, 16), 9, 0, 64},
    {PF("abgr", 2, 10, 10, 10), 9, 0, 67},
    {PF("l", 16), 4, 0, 81},
    {PF("r", 16), 12, 0, 111},
    {PF("gr", 16, 16), 12, 0, 112},
    {PF("abgr", 16, 16, 16, 16), 12, 0, 113},
    {PF("r", 32), 12, 0, 114},
    {PF("rg", 32, 32), 12, 0, 115},
    {PF("gr", 32, 32), 12, 0, 0},
    {PF("abgr", 32, 32, 32, 32), 12, 0, 116},
    {7, 5, 0, fourCC("DXT1")},
    {8, 0, 0, fourCC("DXT2")},
    {9, 0, 0, fourCC("DXT3")},
    {10, 0, 0, fourCC("DXT4")},
    {11, 0, 0, fourCC("DXT5")},
    {16, 0, 0, fourCC("UYVY")},
    {17, 0, 0, fourCC("YUY2")},
    {20, 0, 0, fourCC("RGBG")},
    {21, 0, 0, fourCC("GRGB")},
    {0, 0, 0, fourCC("ZLC2")},
    {1, 0, 0, fourCC("ZLC2")},
    {2, 0, 0, fourCC("ZLC4")},
    {3, 0, 0, fourCC("ZLC4")},
    {4, 0, 0, 0},
    {6, 0, 0, 0},
    {12, 8, 0, 0},
    {27, 0, 0, 0},
    {PF("rgba", 8, 8, 8, 8), 0, 0, 0},
};

// Channel type and colour space both select the number: "rgba" 8, 8, 8, 8 gives 28 for type 0, 29
// for the same in colour space 1, and 30 to 32 for the other 8-bit types. Where there is no
// variant for colour space 1 it is ignored, as for 13 with type 8, which gives 83. Unlike in the
// Direct3D table, block formats depend on the channel type: 7 maps with type 8 and is refused with
// 0. Formats 14, 15 and 17 are refused although the reading table produces them.
const WriteCase kDXGIWriteCases[] = {
    {PF("rgba", 32, 32, 32, 32), 12, 0, 2},
    {PF("rgba", 32, 32, 32, 32), 10, 0, 3},
    {PF("rgba", 32, 32, 32, 32), 11, 0, 4},
    {PF("rgb", 32, 32, 32), 12, 0, 6},
    {PF("rgb", 32, 32, 32), 10, 0, 7},
    {PF("rgb", 32, 32, 32), 11, 0, 8},
    {PF("rgba", 16, 16, 16, 16), 12, 0, 10},
    {PF("rgba", 16, 16, 16, 16), 4, 0, 11},
    {PF("rgba", 16, 16, 16, 16), 6, 0, 12},
    {PF("rgba", 16, 16, 16, 16), 5, 0, 13},
    {PF("rgba", 16, 16, 16, 16), 7, 0, 14},
    {PF("rg", 32, 32), 12, 0, 16},
    {PF("rg", 32, 32), 10, 0, 17},
    {PF("rg", 32, 32), 11, 0, 18},
    {PF("rgba", 10, 10, 10, 2), 8, 0, 24},
    {PF("rgba", 10, 10, 10, 2), 10, 0, 25},
    {PF("rgb", 11, 11, 10), 12, 0, 26},
    {PF("rgba", 8, 8, 8, 8), 0, 0, 28},
    {PF("rgba", 8, 8, 8, 8), 0, 1, 29},
    
    {PF("rgba", 8, 8, 8, 8), 2, 0, 30},
    {PF("rgba", 8, 8, 8, 8), 1, 0, 31},
    {PF("rgba", 8, 8, 8, 8), 3, 1, 32},
    {PF("rg", 16, 16), 12, 0, 34},
    {PF("rg", 16, 16), 4, 0, 35},
    {PF("rg", 16, 16), 6, 0, 36},
    {PF("rg", 16, 16), 5, 0, 37},
    {PF("rg", 16, 16), 7, 0, 38},
    {PF("r", 32), 12, 0, 41},
    {PF("r", 32), 10, 0, 42},
    {PF("r", 32), 11, 0, 43},
    {PF("rg", 8, 8), 0, 0, 49},
    {PF("rg", 8, 8), 2, 0, 50},
    {PF("rg", 8, 8), 1, 0, 51},
    {PF("rg", 8, 8), 3, 0, 52},
    {PF("r", 16), 12, 0, 54},
    {PF("r", 16), 4, 0, 56},
    {PF("r", 16), 6, 0, 57},
    {PF("r", 16), 5, 0, 58},
    {PF("r", 16), 7, 0, 59},
    {PF("r", 8), 0, 0, 61},
    {PF("r", 8), 2, 0, 62},
    {PF("r", 8), 1, 0, 63},
    {PF("r", 8), 3, 0, 64},
    {PF("a", 8), 0, 0, 65},
    {18, 7, 0, 66},
    {19, 12, 0, 0},
    {20, 3, 0, 68},
    {21, 0, 0, 69},
    {7, 8, 0, 71},
    {7, 8, 1, 72},
    {7, 0, 0, 0},
    {9, 8, 0, 74},
    {9, 8, 1, 75},
    {11, 8, 0, 77},
    {11, 8, 1, 78},
    {12, 8, 0, 80},
    {12, 9, 0, 81},
    {13, 8, 1, 83},
    {13, 9, 0, 84},
    {PF("bgr", 5, 6, 5), 4, 0, 85},
    {PF("bgra", 5, 5, 5, 1), 4, 0, 86},
    {PF("bgra", 8, 8, 8, 8), 0, 0, 87},
    {PF("bgra", 8, 8, 8, 8), 0, 1, 91},
    {PF("bgrx", 8, 8, 8, 8), 0, 0, 88},
    {PF("bgrx", 8, 8, 8, 8), 0, 1, 93},
    {14, 12, 0, 0},
    {15, 8, 0, 0},
    {17, 8, 0, 0},
    {PF("ai", 4, 4), 0, 0, 0},
    {PF("bgra", 4, 4, 4, 4), 4, 0, 0},
    {PF("rgb", 8, 8, 8), 0, 0, 0},
};
} // namespace

// Accepted and refused rows go through the same two checks, with the row's value standing for both
// the output and the result.
TEST(FormatMapping, Direct3DWriting)
{
    for (const WriteCase& c : kD3DWriteCases)
    {
        // Not zero on purpose: a refused row expects 0 afterwards, so the function must clear the
        // output. The reading functions do the reverse and leave the pixel format alone on
        // refusal.
        unsigned value = 0x5555;
        SCOPED_TRACE(::testing::Message() << std::hex << "pf 0x" << c.pf << std::dec << " ct " << c.ct);
        EXPECT_EQ(getDirect3DFormat(c.pf, (EZELTVariableType)c.ct, (EZELTColourSpace)c.cs, value), c.value != 0);
        EXPECT_EQ(value, c.value);
    }
}

// Same scheme as the Direct3D writing test, including the rule that a refusal sets the output to
// 0.
TEST(FormatMapping, DXGIWriting)
{
    for (const WriteCase& c : kDXGIWriteCases)
    {
        unsigned value = 0x5555;
        SCOPED_TRACE(::testing::Message() << std::hex << "pf 0x" << c.pf << std::dec << " ct " << c.ct);
        // Rows for colour spaces 0 and 1 often differ in nothing else, such as 71 and 72, so the
        // colour space has to be passed through here for the table to mean anything.
        EXPECT_EQ(getDirectXGIFormat(c.pf, (EZELTVariableType)c.ct, (EZELTColourSpace)c.cs, value), c.value != 0);
        EXPECT_EQ(value, c.value);
    }
}

namespace
{
// One accepted DXGI number and its three expected outputs. Refused numbers are listed in the test,
// so the row has no result flag.
struct DXGIReadCase
{
    unsigned dxgi;
    uint64_t pf;
    unsigned ct, cs;
};

// Not every row survives a round trip. 65 reads as "r" 8, which writes as 61, while "a" 8 writes
// as 65. 66 reads with channel type 0, and the writing table gets 66 from format 18 with type 7.
// Colour space 1 appears only in the rows 29, 72, 75, 78, 91, 93 and 99; 91 and 93 are the
// counterparts of 87 and 88.
const DXGIReadCase kDXGIReadCases[] = {
    {2, PF("rgba", 32, 32, 32, 32), 12, 0}, {3, PF("rgba", 32, 32, 32, 32), 10, 0},
    {4, PF("rgba", 32, 32, 32, 32), 11, 0}, {6, PF("rgb", 32, 32, 32), 12, 0},
    {7, PF("rgb", 32, 32, 32), 10, 0},      {8, PF("rgb", 32, 32, 32), 11, 0},
    {10, PF("rgba", 16, 16, 16, 16), 12, 0}, {11, PF("rgba", 16, 16, 16, 16), 4, 0},
    {12, PF("rgba", 16, 16, 16, 16), 6, 0}, {13, PF("rgba", 16, 16, 16, 16), 5, 0},
    {14, PF("rgba", 16, 16, 16, 16), 7, 0}, {16, PF("rg", 32, 32), 12, 0},
    {17, PF("rg", 32, 32), 10, 0},          {18, PF("rg", 32, 32), 11, 0},
    {24, PF("rgba", 10, 10, 10, 2), 8, 0},  {25, PF("rgba", 10, 10, 10, 2), 10, 0},
    {26, PF("rgb", 11, 11, 10), 12, 0},     {28, PF("rgba", 8, 8, 8, 8), 0, 0},
    {29, PF("rgba", 8, 8, 8, 8), 0, 1},     {30, PF("rgba", 8, 8, 8, 8), 2, 0},
    {31, PF("rgba", 8, 8, 8, 8), 1, 0},     {32, PF("rgba", 8, 8, 8, 8), 3, 0},
    {34, PF("rg", 16, 16), 12, 0},          {35, PF("rg", 16, 16), 4, 0},
    {36, PF("rg", 16, 16), 6, 0},           {37, PF("rg", 16, 16), 5, 0},
    {38, PF("rg", 16, 16), 7, 0},           {41, PF("r", 32), 12, 0},
    {42, PF("r", 32), 10, 0},               {43, PF("r", 32), 11, 0},
    {49, PF("rg", 8, 8), 0, 0},             {50, PF("rg", 8, 8), 2, 0},
    {51, PF("rg", 8, 8), 1, 0},             {52, PF("rg", 8, 8), 3, 0},
    {54, PF("r", 16), 12, 0},               {56, PF("r", 16), 4, 0},
    {57, PF("r", 16), 6, 0},                {58, PF("r", 16), 5, 0},
    {59, PF("r", 16), 7, 0},                {61, PF("r", 8), 0, 0},
    {62, PF("r", 8), 2, 0},                 {63, PF("r", 8), 1, 0},
    {64, PF("r", 8), 3, 0},                 {65, PF("r", 8), 0, 0},
    {66, 18, 0, 0},                         {67, 19, 12, 0},
    {68, 20, 0, 0},                         {69, 21, 0, 0},
    {71, 7, 8, 0},                          {72, 7, 8, 1},
    {74, 9, 8, 0},                          {75, 9, 8, 1},
    {77, 11, 8, 0},                         {78, 11, 8, 1},
    {80, 12, 8, 0},                         {81, 12, 9, 0},
    {83, 13, 8, 0},                         {84, 13, 9, 0},
    {85, PF("bgr", 5, 6, 5), 4, 0},         {86, PF("bgra", 5, 5, 5, 1), 4, 0},
    {87, PF("bgra", 8, 8, 8, 8), 0, 0},     {91, PF("bgra", 8, 8, 8, 8), 0, 1},
    {88, PF("bgrx", 8, 8, 8, 8), 0, 0},     {93, PF("bgrx", 8, 8, 8, 8), 0, 1},
    {96, 14, 12, 0},                        {98, 15, 8, 0},
    {99, 15, 8, 1},                         {107, 17, 8, 0},
    {111, PF("ai", 4, 4), 0, 0},            {112, PF("ia", 4, 4), 0, 0},
    {115, PF("bgra", 4, 4, 4, 4), 4, 0},
};
} // namespace

// Reads each listed number into freshly marked outputs, then checks that unsupported numbers
// change nothing.
TEST(FormatMapping, DXGIReading)
{
    for (const DXGIReadCase& c : kDXGIReadCases)
    {
        unsigned long long pf = kUntouched;
        EZELTVariableType ct = (EZELTVariableType)CT_UNTOUCHED;
        EZELTColourSpace cs = (EZELTColourSpace)CS_UNTOUCHED;
        SCOPED_TRACE(::testing::Message() << "dxgi " << c.dxgi);
        EXPECT_TRUE(getZelnarFormatDXGI(pf, ct, cs, c.dxgi));
        EXPECT_EQ(pf, c.pf);
        EXPECT_EQ((unsigned)ct, c.ct);
        EXPECT_EQ((unsigned)cs, c.cs);
    }
    // Picked around the accepted numbers: 1 lies just below the first row, 27 and 70 lie in gaps
    // between rows, 95 comes right before 96, and 200 is far past the end.
    for (unsigned refused : {0u, 1u, 27u, 70u, 95u, 200u})
    {
        unsigned long long pf = kUntouched;
        EZELTVariableType ct = (EZELTVariableType)CT_UNTOUCHED;
        EZELTColourSpace cs = (EZELTColourSpace)CS_UNTOUCHED;
        EXPECT_FALSE(getZelnarFormatDXGI(pf, ct, cs, refused)) << refused;
        EXPECT_EQ(pf, kUntouched);
        EXPECT_EQ((unsigned)ct, CT_UNTOUCHED);
        // A refusal keeps the colour space as well, unlike in OpenGL reading, where a known base
        // format resets it before the type is turned down.
        EXPECT_EQ((unsigned)cs, CS_UNTOUCHED);
    }
}

// One header goes through all the setters in turn, so each check depends on the calls before it.
// Moving or removing a step changes what the later "unchanged" checks compare with.
TEST(FormatMapping, HeaderSettersApplyAndKeepOnRefusal)
{
    CZELTextureHeader h(PF("r", 8), 4, 4);
    h.setColourSpace(eZELTCSpacesRGB);
    // 0x1908 is unsized, so the type decides: 0x1403 gives four 16-bit channels, as in the
    // matching row of kOGLReadCases. The header started as a single 8-bit channel, so both fields
    // must change.
    EXPECT_TRUE(h.setOGLFormat(0x1908, 0x1908, 0x1403));
    EXPECT_EQ(h.getPixelType().value, PF("rgba", 16, 16, 16, 16));
    EXPECT_EQ(h.getChannelType(), eZELTVarTypeUnsignedShortNorm);

    // A refused type with GL_RGB keeps format and type, resets colour space.
    h.setColourSpace(eZELTCSpacesRGB);
    EXPECT_FALSE(h.setOGLESFormat(0x1907, 0x1907, 0x1406));
    // Still the values from the accepted call above, which shows that a refused call does not
    // store a half-converted format.
    EXPECT_EQ(h.getPixelType().value, PF("rgba", 16, 16, 16, 16));
    EXPECT_EQ(h.getChannelType(), eZELTVarTypeUnsignedShortNorm);
    EXPECT_EQ(h.getColourSpace(), eZELTCSpacelRGB);

    // DXT2 sets format 8 and turns the premultiplied flag on; DXT3 right after it must turn the
    // flag off again, so the setter has to store the flag in both directions.
    EXPECT_TRUE(h.setD3DFormat(fourCC("DXT2")));
    EXPECT_EQ(h.getPixelType().value, 8u);
    EXPECT_TRUE(h.isPreMultiplied());
    EXPECT_TRUE(h.setD3DFormat(fourCC("DXT3")));
    EXPECT_FALSE(h.isPreMultiplied());
    // Set by hand because DXT3 has just cleared it. With the flag at true, the refused call below
    // would be caught if it wrote false.
    h.setIsPreMultiplied(true);
    EXPECT_FALSE(h.setD3DFormat(0));
    EXPECT_TRUE(h.isPreMultiplied());
    // 9 comes from the DXT3 call, the last one accepted.
    EXPECT_EQ(h.getPixelType().value, 9u);

    // 72 carries all three properties at once: format 7, channel type 8 and colour space 1, as in
    // kDXGIReadCases.
    EXPECT_TRUE(h.setDXGIFormat(72));
    EXPECT_EQ(h.getPixelType().value, 7u);
    EXPECT_EQ(h.getChannelType(), eZELTVarTypeUnsignedIntegerNorm);
    EXPECT_EQ(h.getColourSpace(), eZELTCSpacesRGB);
    // The getter works back from the stored fields, so this is a full round trip: 72 is read as 7,
    // 8, 1, and those values write as 72.
    EXPECT_EQ(h.getDXGIFormat(), 72u);
    // The same header also has a Direct3D code, because format 7 maps to DXT1 whatever the channel
    // type and colour space are.
    EXPECT_EQ(h.getD3DFormat(), fourCC("DXT1"));
    EXPECT_FALSE(h.setDXGIFormat(200));
    EXPECT_EQ(h.getPixelType().value, 7u);
}

// Uses headers built straight from a format number or layout, with channel type and colour space
// left at their defaults, so it also depends on what those defaults are.
TEST(FormatMapping, HeaderGettersOpenGLAndES)
{
    CZELTextureHeader h(3, 8, 8); // ZELTC1_4
    // format and type start at 9 so that the zeros expected for a compressed format must be
    // written by the getter.
    unsigned internalFormat = 0, format = 9, type = 9;
    EXPECT_TRUE(h.getOGLFormat(internalFormat, format, type));
    EXPECT_EQ(internalFormat, 0x8C02u);
    EXPECT_EQ(format, 0u);
    EXPECT_EQ(type, 0u);
    // For the same header the ES getter reports 0x1908, not the 0x8C02 given by the desktop
    // getter. 0x1908 is the base format listed for format 3 in kOGLWriteCases.
    EXPECT_TRUE(h.getOGLESFormat(internalFormat, format, type));
    EXPECT_EQ(internalFormat, 0x1908u);

    CZELTextureHeader bc4(12, 4, 4);
    // A fresh marker, since the variable still holds the result of the header before. The refused
    // call must leave it alone.
    internalFormat = 0x1111;
    EXPECT_FALSE(bc4.getOGLESFormat(internalFormat, format, type));
    EXPECT_EQ(internalFormat, 0x1111u);
    EXPECT_EQ(bc4.getD3DFormat(), 0u);
    // The DXGI writing table maps format 12 with channel types 8 and 9, to 80 and 81. The header
    // has its default channel type, which is neither, so the getter gives 0.
    EXPECT_EQ(bc4.getDXGIFormat(), 0u);

    // The two headers differ only in the channel letter, which is enough to separate 65 from 61.
    // Width alone must never decide the number.
    CZELTextureHeader a8(PF("a", 8), 4, 4);
    CZELTextureHeader r8(PF("r", 8), 4, 4);
    EXPECT_EQ(a8.getDXGIFormat(), 65u);
    EXPECT_EQ(r8.getDXGIFormat(), 61u);
}
