// The legacy pixel-type tables checked row by row in both directions against
// an independent transcription: every number 0-300 read, and every format of
// the tables written for every API value, colour space, channel type and
// pre-multiplied flag.
#include "TextureFileTestUtil.h"
#include "ZELTextureLegacy.h"

#include <set>
#include <vector>

using namespace zeltexture;

namespace
{
// Returns the raw 64-bit value so that channel-layout formats and the plain eZELTPF_ enumerators
// can share one uint64_t column. Channels without a given bit count get 0, so F("rgb", 5, 6, 5)
// passes 5, 6, 5, 0.
uint64_t F(const char* letters, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0)
{
    return texturefiletest::PT(letters, b0, b1, b2, b3).value;
}

// The outputs expected from MapLegacyEnumToNewFormat for one number. Colour space and channel type
// are kept as raw numbers, where colour space 0 is linear and 1 is sRGB, and are compared after a
// cast.
struct Read
{
    uint32_t number;
    uint64_t format;
    uint32_t cs, ct;
    bool pre;
};

// Several API values share one set of write rows, so a row names a family and InFamily decides
// which API values belong to it.
enum Family
{
    kGL,
    kD3D,
    kDXGI,
    kOVG
};
// Negative so that it cannot equal a real channel type. Write::ct is signed for this reason, and
// Fits must test for this value before it casts the field to unsigned.
constexpr int kAnyCt = -1;
// kNonLinear accepts any colour space other than 0, not just sRGB. The write test also passes 2
// and expects it to match these rows.
enum CsRule
{
    kAnyCs,
    kLinear,
    kNonLinear
};
enum PreRule
{
    kAnyPre,
    kNotPre,
    kPre
};

// One write rule: the number is expected when the family, the format and the three conditions all
// match. A number may appear in several rows, as 12 does for two formats, but no two rows may
// match the same input.
struct Write
{
    uint32_t number;
    Family family;
    uint64_t format;
    int ct;
    CsRule cs;
    PreRule pre;
};

// What reading produces for each listed number.
std::vector<Read> ReadRows()
{
    // Numbers left out here and below, such as 14 or 32, are a statement too: EveryNumberReads
    // expects them to read as having no format.
    std::vector<Read> r = {
        {0, F("argb", 4, 4, 4, 4), 0, 4, false},
        {1, F("argb", 1, 5, 5, 5), 0, 4, false},
        {2, F("rgb", 5, 6, 5), 0, 4, false},
        {3, F("xrgb", 1, 5, 5, 5), 0, 4, false},
        {4, F("rgb", 8, 8, 8), 0, 8, false},
        {5, F("argb", 8, 8, 8, 8), 0, 8, false},
        {6, F("argb", 8, 3, 3, 2), 0, 4, false},
        {7, F("i", 8), 0, 0, false},
        {8, F("ai", 8, 8), 0, 4, false},
        {9, eZELTPF_1BPP, 0, 0, false},
        {10, eZELTPF_YUY2, 0, 0, false},
        {11, eZELTPF_UYVY, 0, 0, false},
        {12, eZELTPF_ZELTC1_2, 0, 0, false},
        {13, eZELTPF_ZELTC1_4, 0, 0, false},
        {16, F("rgba", 4, 4, 4, 4), 0, 4, false},
        {17, F("rgba", 5, 5, 5, 1), 0, 4, false},
        {18, F("rgba", 8, 8, 8, 8), 0, 0, false},
        {19, F("rgb", 5, 6, 5), 0, 4, false},
        {20, F("rgbx", 5, 5, 5, 1), 0, 4, false},
        {21, F("rgb", 8, 8, 8), 0, 0, false},
        {22, F("l", 8), 0, 0, false},
        {23, F("la", 8, 8), 0, 0, false},
        {24, eZELTPF_ZELTC1_2, 0, 0, false},
        {25, eZELTPF_ZELTC1_4, 0, 0, false},
        {26, F("bgra", 8, 8, 8, 8), 0, 0, false},
        {27, F("a", 8), 0, 0, false},
        {28, eZELTPF_ZELTC2_4, 0, 0, false},
        {29, eZELTPF_ZELTC2_2, 0, 0, false},
        {37, F("rgb", 3, 3, 2), 0, 8, false},
        {38, F("al", 4, 4), 0, 8, false},
        {39, F("lgr", 6, 5, 5), 0, 9, false},
        {40, F("xlgr", 8, 8, 8, 8), 0, 9, false},
        {41, F("abgr", 8, 8, 8, 8), 0, 9, false},
        {42, F("abgr", 2, 10, 10, 10), 0, 8, false},
        {43, F("argb", 2, 10, 10, 10), 0, 8, false},
        {44, F("argb", 2, 10, 10, 10), 0, 8, false},
        {45, F("gr", 16, 16), 0, 8, false},
        {46, F("gr", 16, 16), 0, 9, false},
        {47, F("abgr", 16, 16, 16, 16), 0, 8, false},
        {48, F("r", 16), 0, 12, false},
        {49, F("gr", 16, 16), 0, 12, false},
        {50, F("abgr", 16, 16, 16, 16), 0, 12, false},
        {51, F("r", 32), 0, 12, false},
        {52, F("gr", 32, 32), 0, 12, false},
        {53, F("abgr", 32, 32, 32, 32), 0, 12, false},
        {54, eZELTPF_ETC1, 0, 0, false},
        {64, F("a", 8), 0, 8, false},
        {65, F("gr", 8, 8), 0, 9, false},
        {66, F("l", 16), 0, 8, false},
        {67, F("l", 8), 0, 8, false},
        {68, F("al", 8, 8), 0, 8, false},
        {69, eZELTPF_UYVY, 0, 0, false},
        {70, eZELTPF_YUY2, 0, 0, false},
        {96, F("rgb", 11, 11, 10), 0, 12, false},
        {97, F("rgba", 8, 8, 8, 8), 0, 0, false},
        {98, F("rgba", 8, 8, 8, 8), 1, 0, false},
        {123, F("r", 8), 0, 0, false},
        {124, eZELTPF_1BPP, 0, 0, false},
        {125, eZELTPF_RGBE9995, 0, 12, false},
        {126, eZELTPF_RGBG8888, 0, 0, false},
        {127, eZELTPF_GRGB8888, 0, 0, false},
        {156, eZELTPF_1BPP, 0, 0, false},
    };
    // DXGI runs of one format with several channel types.
    struct Run
    {
        // The number of the run's first channel type; the others follow consecutively, so the
        // order inside cts matters.
        uint32_t first;
        uint64_t format;
        std::vector<uint32_t> cts;
    };
    // The entry starting at 86 expands to 86 with channel type 12, 87 with 4, 88 with 6, 89 with 5
    // and 90 with 7.
    const Run runs[] = {
        {80, F("rgba", 32, 32, 32, 32), {12, 10, 11}}, {83, F("rgb", 32, 32, 32), {12, 10, 11}},
        {86, F("rgba", 16, 16, 16, 16), {12, 4, 6, 5, 7}}, {91, F("rg", 32, 32), {12, 10, 11}},
        {94, F("rgba", 10, 10, 10, 2), {8, 10}},          {99, F("rgba", 8, 8, 8, 8), {2, 1, 3}},
        {102, F("rg", 16, 16), {12, 4, 6, 5, 7}},          {107, F("r", 32), {12, 10, 11}},
        {110, F("rg", 8, 8), {0, 2, 1, 3}},                {114, F("r", 16), {12, 4, 6, 5, 7}},
        {119, F("r", 8), {0, 2, 1, 3}},
    };
    for (const Run& run : runs)
        for (size_t i = 0; i < run.cts.size(); ++i)
            r.push_back({run.first + (uint32_t)i, run.format, 0, run.cts[i], false});
    // OpenVG 8-bit formats: sRGB, sRGB premultiplied, linear, linear premultiplied (0: none).
    struct Vg8
    {
        uint64_t format;
        uint32_t numbers[4];
    };
    // Zero can stand for "none" because the OpenVG numbers start at 144. The column gives the
    // remaining outputs: columns 0 and 1 are sRGB, and odd columns are premultiplied. For rgba,
    // column 3 therefore yields 153 as linear and premultiplied.
    const Vg8 vg8[] = {
        {F("rgbx", 8, 8, 8, 8), {144, 0, 151, 0}}, {F("rgba", 8, 8, 8, 8), {145, 146, 152, 153}},
        {F("xrgb", 8, 8, 8, 8), {157, 0, 162, 0}}, {F("argb", 8, 8, 8, 8), {158, 159, 163, 164}},
        {F("bgrx", 8, 8, 8, 8), {165, 0, 171, 0}}, {F("bgra", 8, 8, 8, 8), {166, 167, 172, 173}},
        {F("xbgr", 8, 8, 8, 8), {174, 0, 179, 0}}, {F("abgr", 8, 8, 8, 8), {175, 176, 180, 181}},
        {F("l", 8), {150, 0, 154, 0}},             {F("a", 8), {0, 0, 155, 0}},
    };
    for (const Vg8& v : vg8)
        for (int column = 0; column < 4; ++column)
            if (v.numbers[column])
                r.push_back({v.numbers[column], v.format, column < 2 ? 1u : 0u, 0, (column & 1) != 0});
    // OpenVG packed 16-bit formats, sRGB only.
    r.push_back({147, F("rgb", 5, 6, 5), 1, 4, false});
    r.push_back({148, F("rgba", 5, 5, 5, 1), 1, 4, false});
    r.push_back({149, F("rgba", 4, 4, 4, 4), 1, 4, false});
    r.push_back({160, F("argb", 1, 5, 5, 5), 1, 4, false});
    r.push_back({161, F("argb", 4, 4, 4, 4), 1, 4, false});
    r.push_back({168, F("bgr", 5, 6, 5), 1, 4, false});
    r.push_back({169, F("bgra", 5, 5, 5, 1), 1, 4, false});
    r.push_back({170, F("bgrx", 4, 4, 4, 4), 1, 4, false});
    r.push_back({177, F("abgr", 1, 5, 5, 5), 1, 4, false});
    r.push_back({178, F("xbgr", 4, 4, 4, 4), 1, 4, false});
    return r;
}

// Which formats writing maps to each number, with the matching rules of its family.
std::vector<Write> WriteRows()
{
    std::vector<Write> w;
    auto d3d = [&w](uint32_t n, uint64_t f, int ct) { w.push_back({n, kD3D, f, ct, kAnyCs, kAnyPre}); };
    auto gl = [&w](uint32_t n, uint64_t f, int ct) { w.push_back({n, kGL, f, ct, kAnyCs, kAnyPre}); };
    // Colour space is ignored unless a rule is passed. That is why 98 must stay out of the DXGI
    // rows taken from ReadRows: it differs from 97 in colour space alone, so both rows would fit
    // the same input. Number 123 would clash with 119 in the same way.
    auto dxgi = [&w](uint32_t n, uint64_t f, int ct, CsRule cs = kAnyCs) { w.push_back({n, kDXGI, f, ct, cs, kAnyPre}); };

    // Numbers 0 to 3 and 6 are written from channel type 8 although they read as channel type 4,
    // so the channel types here cannot be copied from ReadRows.
    d3d(0, F("argb", 4, 4, 4, 4), 8);
    d3d(1, F("argb", 1, 5, 5, 5), 8);
    d3d(2, F("rgb", 5, 6, 5), 8);
    d3d(3, F("xrgb", 1, 5, 5, 5), 8);
    d3d(4, F("rgb", 8, 8, 8), 8);
    d3d(5, F("argb", 8, 8, 8, 8), 8);
    d3d(6, F("argb", 8, 3, 3, 2), 8);
    // The variants with and without alpha share a number. Reading 12 or 13 yields the plain
    // enumerator, never the _RGB one.
    d3d(12, eZELTPF_ZELTC1_2_RGB, kAnyCt);
    d3d(12, eZELTPF_ZELTC1_2, kAnyCt);
    d3d(13, eZELTPF_ZELTC1_4_RGB, kAnyCt);
    d3d(13, eZELTPF_ZELTC1_4, kAnyCt);
    gl(16, F("rgba", 4, 4, 4, 4), 4);
    gl(17, F("rgba", 5, 5, 5, 1), 4);
    gl(18, F("rgba", 8, 8, 8, 8), 0);
    gl(19, F("rgb", 5, 6, 5), 4);
    gl(20, F("rgbx", 5, 5, 5, 1), 4);
    gl(21, F("rgb", 8, 8, 8), 0);
    // Written from intensity formats, while 22 and 23 read as the luminance formats l and la.
    // Writing l 8 for an OpenGL API therefore gives no number.
    gl(22, F("i", 8), 0);
    gl(23, F("ai", 8, 8), 0);
    gl(24, eZELTPF_ZELTC1_2_RGB, kAnyCt);
    gl(24, eZELTPF_ZELTC1_2, kAnyCt);
    gl(25, eZELTPF_ZELTC1_4_RGB, kAnyCt);
    gl(25, eZELTPF_ZELTC1_4, kAnyCt);
    gl(26, F("bgra", 8, 8, 8, 8), 0);
    gl(27, F("a", 8), 0);
    gl(28, eZELTPF_ZELTC2_4, kAnyCt);
    gl(29, eZELTPF_ZELTC2_2, kAnyCt);
    // Numbers 32 to 36 exist in the write direction only; ReadRows has no rows for them.
    d3d(32, eZELTPF_BC1, kAnyCt);
    d3d(33, eZELTPF_DXT2, kAnyCt);
    d3d(34, eZELTPF_BC2, kAnyCt);
    d3d(35, eZELTPF_DXT4, kAnyCt);
    d3d(36, eZELTPF_BC3, kAnyCt);
    d3d(37, F("rgb", 3, 3, 2), 8);
    d3d(38, F("al", 4, 4), 8);
    d3d(39, F("lgr", 6, 5, 5), 9);
    d3d(40, F("xlgr", 8, 8, 8, 8), 9);
    d3d(41, F("abgr", 8, 8, 8, 8), 9);
    d3d(42, F("abgr", 2, 10, 10, 10), 8);
    d3d(43, F("argb", 2, 10, 10, 10), 8);
    // Selected by the signed counterpart of row 42: the same abgr layout with channel type 9
    // instead of 8. Reading 44 gives argb with channel type 8, which writes back as 43.
    d3d(44, F("abgr", 2, 10, 10, 10), 9);
    d3d(45, F("gr", 16, 16), 8);
    d3d(46, F("gr", 16, 16), 9);
    d3d(47, F("abgr", 16, 16, 16, 16), 8);
    d3d(48, F("r", 16), 12);
    d3d(49, F("gr", 16, 16), 12);
    d3d(50, F("abgr", 16, 16, 16, 16), 12);
    d3d(51, F("r", 32), 12);
    d3d(52, F("rg", 32, 32), 12);
    d3d(53, F("abgr", 32, 32, 32, 32), 12);
    gl(54, eZELTPF_ETC1, kAnyCt);
    d3d(64, F("a", 8), 8);
    d3d(65, F("gr", 8, 8), 9);
    d3d(66, F("l", 16), 8);
    d3d(67, F("l", 8), 8);
    d3d(68, F("al", 8, 8), 8);
    d3d(69, eZELTPF_UYVY, kAnyCt);
    d3d(70, eZELTPF_YUY2, kAnyCt);

    // DXGI: every readable uncompressed number except 98 and 123 is written from what it reads as.
    for (const Read& r : ReadRows())
        if (r.number >= 80 && r.number <= 122 && r.number != 98)
            dxgi(r.number, r.format, (int)r.ct);
    dxgi(126, eZELTPF_RGBG8888, kAnyCt);
    dxgi(127, eZELTPF_GRGB8888, kAnyCt);
    // Write-only numbers again. BC1 to BC3 choose between two numbers by colour space and need
    // channel type 8, whereas BC4 and BC5 ignore colour space and choose by channel type.
    dxgi(128, eZELTPF_BC1, 8, kLinear);
    dxgi(129, eZELTPF_BC1, 8, kNonLinear);
    dxgi(130, eZELTPF_BC2, 8, kLinear);
    dxgi(131, eZELTPF_BC2, 8, kNonLinear);
    dxgi(132, eZELTPF_BC3, 8, kLinear);
    dxgi(133, eZELTPF_BC3, 8, kNonLinear);
    dxgi(134, eZELTPF_BC4, 8);
    dxgi(135, eZELTPF_BC4, 9);
    dxgi(136, eZELTPF_BC5, 8);
    dxgi(137, eZELTPF_BC5, 9);

    // OpenVG: the 8-bit formats by colour space and flag, the packed ones sRGB with any flag.
    for (const Read& r : ReadRows())
    {
        // Leaves the OpenVG numbers apart from 156, which gets its own row below because it
        // matches any channel type, colour space and flag.
        if (r.number < 144 || r.number == 156)
            continue;
        const CsRule cs = r.cs ? kNonLinear : kLinear;
        // Channel type 0 picks out the 8-bit formats, whose read and write directions agree. The
        // packed formats read as channel type 4 and are listed separately, since two of them are
        // written from other channel letters than they read as.
        if (r.ct == 0)
            w.push_back({r.number, kOVG, r.format, 0, cs, r.pre ? kPre : kNotPre});
    }
    const std::pair<uint32_t, uint64_t> packed[] = {
        {147, F("rgb", 5, 6, 5)},        {148, F("rgba", 5, 5, 5, 1)}, {149, F("rgba", 4, 4, 4, 4)},
        {160, F("argb", 1, 5, 5, 5)},    {161, F("argb", 4, 4, 4, 4)}, {168, F("bgr", 5, 6, 5)},
        {169, F("bgra", 5, 5, 5, 1)},    {170, F("bgra", 4, 4, 4, 4)}, {177, F("abgr", 1, 5, 5, 5)},
        {178, F("abgr", 4, 4, 4, 4)},
    };
    for (const auto& p : packed)
        w.push_back({p.first, kOVG, p.second, 4, kNonLinear, kAnyPre});
    w.push_back({156, kOVG, eZELTPF_1BPP, kAnyCt, kAnyCs, kAnyPre});
    return w;
}

// Takes a plain int because the test also passes values outside the known APIs. For -1, 0, 8 and 9
// no family matches, so the expected result stays ZELTLEGACY_NO_NUMBER.
bool InFamily(int api, Family family)
{
    switch (family)
    {
    case kGL:
        return api == 1 || api == 2 || api == 4;
    case kD3D:
        return api == 3 || api == 5;
    case kDXGI:
        return api == 6;
    case kOVG:
        return api == 7;
    }
    return false;
}

bool Fits(const Write& row, uint64_t format, uint32_t cs, uint32_t ct, bool pre)
{
    // The wildcard test comes first; otherwise kAnyCt would be cast to a huge unsigned value and
    // such rows would never match.
    if (row.format != format || (row.ct != kAnyCt && (uint32_t)row.ct != ct))
        return false;
    if ((row.cs == kLinear && cs != 0) || (row.cs == kNonLinear && cs == 0))
        return false;
    return row.pre == kAnyPre || (row.pre == kPre) == pre;
}
} // namespace

TEST(LegacyTableFull, EveryNumberReads)
{
    const std::vector<Read> rows = ReadRows();
    std::set<uint32_t> listed;
    for (const Read& r : rows)
        ASSERT_TRUE(listed.insert(r.number).second) << "number listed twice: " << r.number;
    for (uint32_t n = 0; n <= 300; ++n)
    {
        // The expectation for an unlisted number: the format count as a "no format" marker, linear
        // colour space, the channel-type count and a cleared flag. The loop runs well past 181,
        // the highest listed number.
        Read expected = {n, eZELTPF_NumCompressedPFs, 0, eZELTVarTypeNumVarTypes, false};
        for (const Read& r : rows)
            if (r.number == n)
                expected = r;
        // The outputs start with values no row expects, and the flag starts inverted, so a mapping
        // that leaves one of them unset fails the comparison.
        PixelType format(0x1234);
        EZELTColourSpace cs = (EZELTColourSpace)7;
        EZELTVariableType ct = (EZELTVariableType)99;
        bool pre = !expected.pre;
        MapLegacyEnumToNewFormat(n, format, cs, ct, pre);
        EXPECT_EQ(format.value, expected.format) << n;
        EXPECT_EQ((uint32_t)cs, expected.cs) << n;
        EXPECT_EQ((uint32_t)ct, expected.ct) << n;
        EXPECT_EQ(pre, expected.pre) << n;
    }
}

TEST(LegacyTableFull, EveryFormatWritesForEveryApi)
{
    const std::vector<Write> rows = WriteRows();
    std::set<uint64_t> formats;
    for (const Write& w : rows)
        formats.insert(w.format);
    for (const Read& r : ReadRows())
        formats.insert(r.format);
    // Adds the enumerators no row mentions, the "no format" marker itself and one value beyond it.
    // These must give no number for any API, and the set drops those already present.
    for (uint64_t f = 0; f <= eZELTPF_NumCompressedPFs + 1; ++f)
        formats.insert(f);

    std::set<uint32_t> written;
    for (uint64_t format : formats)
        for (int api = -1; api <= 9; ++api)
            for (uint32_t cs : {0u, 1u, 2u})
                for (uint32_t ct = 0; ct <= 14; ++ct)
                    for (bool pre : {false, true})
                    {
                        uint32_t expected = ZELTLEGACY_NO_NUMBER;
                        for (const Write& w : rows)
                            if (InFamily(api, w.family) && Fits(w, format, cs, ct, pre))
                            {
                                // Guards the transcription itself: if two rows fit one input, the
                                // expected number would depend on row order.
                                ASSERT_EQ(expected, ZELTLEGACY_NO_NUMBER) << "two rows fit " << w.number;
                                expected = w.number;
                            }
                        const uint32_t got = MapNewFormatToLegacyEnum(PixelType(format), (EZELTColourSpace)cs,
                                                                      (EZELTVariableType)ct, pre, (ELegacyApi)api);
                        ASSERT_EQ(got, expected) << std::hex << "format 0x" << format << std::dec << " api " << api
                                                 << " cs " << cs << " ct " << ct << " pre " << pre;
                        // Collected so that the last loop can show that each row's number really
                        // came out for some input. A row whose conditions the loops above cannot
                        // reach would otherwise go unnoticed.
                        written.insert(got);
                    }
    // Every number of the write table is reachable.
    for (const Write& w : rows)
        EXPECT_EQ(written.count(w.number), 1u) << w.number;
}
