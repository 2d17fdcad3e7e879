// The single-colour best-match tables, computed at compile time from their
// rule. Internal to the search compressor.
#ifndef RORO_SINGTABMATCH_TABLES_H
#define RORO_SINGTABMATCH_TABLES_H

#include <cstdint>

namespace roro
{
// Per target value t: eight triples (error, A value, B value); triple k blends
// with weight kBlendWeights[k] eighths of B.
struct BestMatchTable
{
    uint8_t entry[256][8][3];
};

constexpr int kBlendWeights[8] = {0, 3, 4, 5, 8, 3, 4, 5};

// Representable levels of one channel: 8-bit value and level index.
struct LevelSet
{
    int value[33];
    int index[33];
    int count;
};

enum class LevelKind
{
    Bits5,       // 5-bit level
    Bits4,       // 4-bit level widened to 5 bits
    Colour3,     // 3-bit colour level widened to 5 bits
    Alpha3,      // 3-bit alpha: 4-bit value a << 1
    Alpha3OrOne, // 3-bit alpha or opaque 255 (index 15)
    Alpha3Odd    // 3-bit alpha with the low bit set: (a << 1) | 1
};

constexpr int widen5(int u)
{
    return (u << 3) | (u >> 2);
}

constexpr LevelSet makeLevels(LevelKind kind)
{
    LevelSet s{};
    s.count = 0;
    auto add = [&s](int value, int index) {
        s.value[s.count] = value;
        s.index[s.count] = index;
        ++s.count;
    };
    switch (kind)
    {
    case LevelKind::Bits5:
        for (int v = 0; v < 32; ++v)
            add(widen5(v), v);
        break;
    case LevelKind::Bits4:
        for (int v = 0; v < 16; ++v)
            add(widen5((v << 1) | (v >> 3)), (v << 1) | (v >> 3));
        break;
    case LevelKind::Colour3:
        for (int v = 0; v < 8; ++v)
            add(widen5((v << 2) | (v >> 1)), (v << 2) | (v >> 1));
        break;
    case LevelKind::Alpha3:
    case LevelKind::Alpha3OrOne:
        for (int a = 0; a < 8; ++a)
            add(((a << 1) << 4) | (a << 1), a << 1);
        if (kind == LevelKind::Alpha3OrOne)
            add(255, 15);
        break;
    case LevelKind::Alpha3Odd:
        for (int a = 0; a < 8; ++a)
            add((((a << 1) | 1) << 4) | ((a << 1) | 1), (a << 1) | 1);
        break;
    }
    return s;
}

// ordered: the pair order requires index(A) <= index(B). opaqueAnyDistance:
// a B of value 255 may pair at any distance in the full blends 1 to 3.
//
// Each triple takes, among the allowed pairs, the least squared error, then
// the smaller |A - B|, then the first pair met with A running upwards and B
// downwards. The error only depends on the decoded value, so the best pair is
// kept per decoded value and each target looks at the nearest decoded values
// on either side.
constexpr BestMatchTable makeBestMatchTable(LevelKind kindA, LevelKind kindB, bool ordered, bool opaqueAnyDistance)
{
    const LevelSet a = makeLevels(kindA);
    const LevelSet b = makeLevels(kindB);
    BestMatchTable table{};
    for (int k = 0; k < 8; ++k)
    {
        const int w = kBlendWeights[k];
        const int maxDistance = (k == 0 || k == 4) ? 1000 : (k < 4 ? 4 : 1);
        bool has[256] = {};
        int spreadOf[256] = {}, orderOf[256] = {}, aOf[256] = {}, bOf[256] = {};
        int order = 0;
        for (int i = 0; i < a.count; ++i)
        {
            for (int j = b.count - 1; j >= 0; --j, ++order)
            {
                if (k != 0 && k != 4)
                {
                    if (ordered && a.index[i] > b.index[j])
                        continue;
                    const int distance = a.index[i] > b.index[j] ? a.index[i] - b.index[j] : b.index[j] - a.index[i];
                    const bool opaqueB = opaqueAnyDistance && b.value[j] == 255 && k < 4;
                    if (distance > maxDistance && !opaqueB)
                        continue;
                }
                const int A = a.value[i], B = b.value[j];
                const int d = ((B - A) * w + 8 * A) >> 3;
                const int spread = A > B ? A - B : B - A;
                if (!has[d] || spread < spreadOf[d])
                {
                    has[d] = true;
                    spreadOf[d] = spread;
                    orderOf[d] = order;
                    aOf[d] = A;
                    bOf[d] = B;
                }
            }
        }
        int below[256] = {}, above[256] = {};
        for (int t = 0, last = -1; t < 256; ++t)
        {
            if (has[t])
                last = t;
            below[t] = last;
        }
        for (int t = 255, next = -1; t >= 0; --t)
        {
            if (has[t])
                next = t;
            above[t] = next;
        }
        for (int t = 0; t < 256; ++t)
        {
            int best = below[t];
            const int up = above[t];
            if (best < 0)
                best = up;
            else if (up >= 0 && up != best)
            {
                const int eDown = (t - best) * (t - best), eUp = (up - t) * (up - t);
                if (eUp < eDown || (eUp == eDown && (spreadOf[up] < spreadOf[best] ||
                                                     (spreadOf[up] == spreadOf[best] && orderOf[up] < orderOf[best]))))
                    best = up;
            }
            const int error = (best - t) * (best - t);
            table.entry[t][k][0] = static_cast<uint8_t>(error > 255 ? 255 : error);
            table.entry[t][k][1] = static_cast<uint8_t>(aOf[best]);
            table.entry[t][k][2] = static_cast<uint8_t>(bOf[best]);
        }
    }
    return table;
}

constexpr BestMatchTable makeFullAlphaBlends()
{
    BestMatchTable table{};
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 8; ++k)
        {
            table.entry[t][k][0] = 0;
            table.entry[t][k][1] = 255;
            table.entry[t][k][2] = 255;
        }
    return table;
}

inline constexpr BestMatchTable BestMatches_RGB_5_5 =
    makeBestMatchTable(LevelKind::Bits5, LevelKind::Bits5, true, false);
inline constexpr BestMatchTable BestMatches_RGB_4_5 =
    makeBestMatchTable(LevelKind::Bits4, LevelKind::Bits5, false, false);
inline constexpr BestMatchTable BestMatches_RGB_4_4 =
    makeBestMatchTable(LevelKind::Bits4, LevelKind::Bits4, true, false);
inline constexpr BestMatchTable BestMatches_RGB_3_4 =
    makeBestMatchTable(LevelKind::Colour3, LevelKind::Bits4, false, false);
inline constexpr BestMatchTable BestMatches_RGB_3_5 =
    makeBestMatchTable(LevelKind::Colour3, LevelKind::Bits5, false, false);
inline constexpr BestMatchTable BestMatches_Alpha_TC1_3_3 =
    makeBestMatchTable(LevelKind::Alpha3, LevelKind::Alpha3OrOne, true, true);
inline constexpr BestMatchTable BestMatches_Alpha_TC2_3_3 =
    makeBestMatchTable(LevelKind::Alpha3, LevelKind::Alpha3Odd, false, false);
inline constexpr BestMatchTable FullAlphaBlends = makeFullAlphaBlends();
} // namespace roro

#endif
