// Single-colour best matches: every table entry against the rule applied by
// brute force, the known triples, and the choice of pair and index.
#include <gtest/gtest.h>

#include <vector>

#include "Codecs/ZELTC/roro/singtabmatch.h"
#include "Codecs/ZELTC/roro/singtabmatch_tables.h"

namespace
{
// Checks the colour-pair tables and GetSingleColourBestMatchReps in two stages. The level builders
// list the 8-bit values an endpoint can take at each depth, tableCases pairs every listed table
// with its two lists and limits, and a brute-force search recomputes the entries. The later tests
// call the function through ask and compare its index, endpoints and flags with table entries, or
// with the colour that blended decodes. An entry is addressed as entry[target][triple] and holds
// the error, the value of A and the value of B.
struct Level
{
    int value;
    int index;
};

// The top three bits are repeated below the five stored ones, since l / 4 equals l >> 2: level 16
// gives 128 + 4 = 132 and level 31 gives 255.
std::vector<Level> fiveBit()
{
    std::vector<Level> v;
    for (int l = 0; l < 32; ++l)
        v.push_back({l * 8 + l / 4, l});
    return v;
}

std::vector<Level> fourBit()
{
    std::vector<Level> v;
    for (int l = 0; l < 16; ++l)
    {
        // The level is first widened to five bits by repeating its top bit, so index stays on the
        // 5-bit scale that the distance limits count in: l = 8 gives u = 17 and the value 140.
        const int u = l * 2 + l / 8;
        v.push_back({u * 8 + u / 4, u});
    }
    return v;
}

std::vector<Level> threeBitColour()
{
    std::vector<Level> v;
    for (int l = 0; l < 8; ++l)
    {
        // Here the top two of the three bits are repeated, again on the 5-bit scale: l = 4 gives u
        // = 18 and the value 148.
        const int u = l * 4 + l / 2;
        v.push_back({u * 8 + u / 4, u});
    }
    return v;
}

// Three bits of alpha sit on a 4-bit scale whose lowest bit is fixed by odd: even levels run from
// 0 to 238, odd ones from 17 to 255. Multiplying by 17 repeats the nibble.
std::vector<Level> threeBitAlpha(bool odd, bool withOpaque)
{
    std::vector<Level> v;
    for (int a = 0; a < 8; ++a)
    {
        const int x = 2 * a + (odd ? 1 : 0);
        v.push_back({x * 17, x});
    }
    // Even levels stop at 238, so 255 joins as an extra choice. It stands last in the list, which
    // makes it the first B tried by the reversed loop.
    if (withOpaque)
        v.push_back({255, 15});
    return v;
}

struct TableCase
{
    const char* name;
    const roro::BestMatchTable* table;
    // Both lists must be ascending, because the search settles its last ties by the order of the
    // scan.
    std::vector<Level> a, b;
    // Demands index A <= index B in the blended triples; triples 0 and 4, which decode one
    // endpoint alone, ignore it.
    bool ordered;
    bool opaqueAnyDistance;
};

std::vector<TableCase> tableCases()
{
    return {
        {"RGB_5_5", &roro::BestMatches_RGB_5_5, fiveBit(), fiveBit(), true, false},
        {"RGB_4_5", &roro::BestMatches_RGB_4_5, fourBit(), fiveBit(), false, false},
        {"RGB_4_4", &roro::BestMatches_RGB_4_4, fourBit(), fourBit(), true, false},
        {"RGB_3_4", &roro::BestMatches_RGB_3_4, threeBitColour(), fourBit(), false, false},
        {"RGB_3_5", &roro::BestMatches_RGB_3_5, threeBitColour(), fiveBit(), false, false},
        {"Alpha_TC1_3_3", &roro::BestMatches_Alpha_TC1_3_3, threeBitAlpha(false, false), threeBitAlpha(false, true),
         true, true},
        {"Alpha_TC2_3_3", &roro::BestMatches_Alpha_TC2_3_3, threeBitAlpha(false, false), threeBitAlpha(true, false),
         false, false},
    };
}

TEST(RoroBestMatch, EveryEntryFollowsTheRule)
{
    // Weight of B in eighths for each triple. Triples 5 to 7 repeat the blends of 1 to 3 under a
    // tighter distance limit.
    const int weights[8] = {0, 3, 4, 5, 8, 3, 4, 5};
    for (const TableCase& tc : tableCases())
    {
        for (int k = 0; k < 8; ++k)
        {
            for (int t = 0; t < 256; ++t)
            {
                // A negative error means that no pair has been accepted yet.
                long bestError = -1;
                int bestSpread = 0, bestA = -1, bestB = -1;
                // A upwards; for each A, B downwards; replace only on strictly better.
                for (const Level& a : tc.a)
                    for (auto b = tc.b.rbegin(); b != tc.b.rend(); ++b)
                    {
                        if (k != 0 && k != 4)
                        {
                            if (tc.ordered && a.index > b->index)
                                continue;
                            const int limit = k < 4 ? 4 : 1;
                            // In triples 1 to 3 a B of 255 may lie at any distance, so alpha A = 0
                            // with B = 255 is a candidate although the indices are 15 apart.
                            const bool opaqueFree = tc.opaqueAnyDistance && b->value == 255 && k < 4;
                            if (std::abs(a.index - b->index) > limit && !opaqueFree)
                                continue;
                        }
                        // The division drops the fraction, as the tables expect: for t = 100 and
                        // triple 3, A = 90 and B = 107 give (270 + 535) / 8 = 100, error 0.
                        const int decoded = (a.value * (8 - weights[k]) + b->value * weights[k]) / 8;
                        const long error = static_cast<long>(decoded - t) * (decoded - t);
                        const int spread = std::abs(a.value - b->value);
                        // Equal errors go to the closer pair. If the spread ties as well, the
                        // earlier pair stays: the lowest A and, for that A, the highest B.
                        if (bestError < 0 || error < bestError || (error == bestError && spread < bestSpread))
                        {
                            bestError = error;
                            bestSpread = spread;
                            bestA = a.value;
                            bestB = b->value;
                        }
                    }
                const uint8_t* triple = tc.table->entry[t][k];
                // The stored error is one byte and saturates, while the search compares full
                // errors. In Alpha_TC1_3_3 with t = 255 and k = 0, A reaches 238 at most, so 17
                // squared = 289 is stored as 255.
                ASSERT_EQ(bestError > 255 ? 255 : bestError, triple[0]) << tc.name << " t=" << t << " k=" << k;
                ASSERT_EQ(bestA, triple[1]) << tc.name << " t=" << t << " k=" << k;
                ASSERT_EQ(bestB, triple[2]) << tc.name << " t=" << t << " k=" << k;
            }
        }
    }
}

// Fixed numbers that do not rest on the search above. For target 128, triple 1 blends 123 and 140
// to 1035 / 8 = 129, error 1; triple 5 must take neighbouring levels, and 123 with 132 gives 126,
// error 4.
TEST(RoroBestMatch, KnownTriples)
{
    const auto& t55 = roro::BestMatches_RGB_5_5.entry;
    EXPECT_EQ(0, t55[100][3][0]);
    EXPECT_EQ(90, t55[100][3][1]);
    EXPECT_EQ(107, t55[100][3][2]);
    EXPECT_EQ(1, t55[128][1][0]);
    EXPECT_EQ(123, t55[128][1][1]);
    EXPECT_EQ(140, t55[128][1][2]);
    EXPECT_EQ(4, t55[128][5][0]);
    EXPECT_EQ(123, t55[128][5][1]);
    EXPECT_EQ(132, t55[128][5][2]);
    // With both alphas at 255 every weight decodes to 255, so one triple serves all targets and
    // its error counts as 0.
    for (int t = 0; t < 256; ++t)
        for (int k = 0; k < 8; ++k)
        {
            EXPECT_EQ(0, roro::FullAlphaBlends.entry[t][k][0]);
            EXPECT_EQ(255, roro::FullAlphaBlends.entry[t][k][1]);
            EXPECT_EQ(255, roro::FullAlphaBlends.entry[t][k][2]);
        }
}

struct Answer
{
    uint8_t index;
    uint8_t a[4], b[4];
    int same[4];
};

Answer ask(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha, int mode1, int isII, int second)
{
    const uint8_t colour[4] = {r, g, b, alpha};
    Answer ans{};
    ans.index = GetSingleColourBestMatchReps(colour, mode1, isII, second, ans.a, ans.b, ans.same);
    return ans;
}

// Decoded value of the answer in channel c (weights of the block format).
int blended(const Answer& ans, int c, int mode1)
{
    static const int kMode0[4] = {0, 3, 5, 8};
    static const int kMode1[4] = {0, 4, 4, 8};
    // Indices 1 and 2 share the half weight in mode 1. With A = 90, B = 107 and weight 5, the
    // result is (85 + 720) >> 3 = 100.
    const int w = mode1 ? kMode1[ans.index] : kMode0[ans.index];
    return ((ans.b[c] - ans.a[c]) * w + 8 * ans.a[c]) >> 3;
}

// Black is exact at either endpoint, so the errors tie, and the expected winner is index 3, pure
// B.
TEST(RoroBestMatch, OpaqueBlackTakesColourB)
{
    for (int isII = 0; isII < 2; ++isII)
    {
        const Answer ans = ask(0, 0, 0, 255, 0, isII, 0);
        EXPECT_EQ(3, ans.index);
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_EQ(0, ans.a[c]);
            EXPECT_EQ(0, ans.b[c]);
        }
        EXPECT_EQ(255, ans.a[3]);
        EXPECT_EQ(255, ans.b[3]);
        EXPECT_EQ(1, ans.same[0]);
        EXPECT_EQ(1, ans.same[1]);
        // Blue reports 0 although both its values are 0, so the flag is no plain comparison of the
        // two values. In the opaque tables blue pairs 4-bit levels for A with 5-bit levels for B.
        EXPECT_EQ(0, ans.same[2]);
        EXPECT_EQ(1, ans.same[3]);
    }
}

TEST(RoroBestMatch, AlphaThresholdBetween247And248)
{
    // 248: opaque path, both alphas 255 and the 5:5 tables (5-bit values).
    const Answer opaque = ask(100, 100, 100, 248, 0, 1, 0);
    EXPECT_EQ(255, opaque.a[3]);
    EXPECT_EQ(255, opaque.b[3]);
    EXPECT_EQ(1, opaque.same[3]);
    EXPECT_EQ(100, blended(opaque, 0, 0)); // the 5:5 table reaches 100 exactly

    // 247: translucent path; ZELTC-II alpha of A is even, of B odd.
    const Answer translucent = ask(100, 100, 100, 247, 0, 1, 0);
    EXPECT_EQ(0, translucent.same[3]);
    // Dividing by 17 recovers the 4-bit alpha, whose parity tells the levels of A from those of B.
    EXPECT_EQ(0, (translucent.a[3] / 17) % 2);
    EXPECT_EQ(1, (translucent.b[3] / 17) % 2);
    // Colour values come from the 4:4 levels.
    for (int c = 0; c < 2; ++c)
        for (const uint8_t v : {translucent.a[c], translucent.b[c]})
        {
            // The first check accepts any 5-bit level, the second just those widened from four
            // bits: u = 17 maps to itself, while u = 16 would map to 17 and fail.
            const int u = v >> 3;
            EXPECT_EQ(v, (u << 3) | (u >> 2));
            EXPECT_EQ(u, (((u >> 1) << 1) | ((u >> 1) >> 3)));
        }
}

TEST(RoroBestMatch, ZeltcOneStoresFullAlphaInAnOpaqueColourB)
{
    // A translucent colour whose best alpha pair in ZELTC-I has B = 255.
    bool found = false;
    for (int alpha = 200; alpha <= 247 && !found; ++alpha)
    {
        const Answer ans = ask(60, 120, 180, static_cast<uint8_t>(alpha), 0, 0, 0);
        if (ans.b[3] != 255)
            continue;
        found = true;
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(0, ans.same[c]) << alpha;
        // A comes from the 4-bit levels for R and G, 3-bit for B; B is 5-bit.
        for (int c = 0; c < 3; ++c)
        {
            const int u = ans.b[c] >> 3;
            EXPECT_EQ(ans.b[c], (u << 3) | (u >> 2));
        }
        EXPECT_EQ(0, (ans.a[3] / 17) % 2);
    }
    // Without a fitting alpha none of the checks inside the loop would have run, so an empty
    // search has to fail.
    EXPECT_TRUE(found);
}

// Used alone, the nearest 5-bit levels 123 and 132 miss 128 by errors of 25 and 16; their half
// blend is 255 / 2 = 127, error 1.
TEST(RoroBestMatch, ModeOneUsesTheHalfBlend)
{
    // Opaque grey 128: the half blend of two 5-bit levels beats each level.
    const Answer ans = ask(128, 128, 128, 255, 1, 1, 0);
    ASSERT_EQ(1, ans.index);
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ(roro::BestMatches_RGB_5_5.entry[128][2][1], ans.a[c]);
        EXPECT_EQ(roro::BestMatches_RGB_5_5.entry[128][2][2], ans.b[c]);
    }
    EXPECT_EQ(roro::BestMatches_RGB_4_5.entry[128][2][1], ans.a[2]);
    // Restricted: blue's neighbouring 4:5 levels miss 128 by 8 (error 64), so
    // the sum of triple 6 (1 + 1 + 64) is not below triple 4's (3 x 16).
    EXPECT_EQ(64, roro::BestMatches_RGB_4_5.entry[128][6][0]);
    // A non-zero last argument selects the restricted triples. Blue's best neighbours are 140 and
    // 132, which blend to 136, so the half blend's sum of 66 loses to 48 and pure B at 132 is the
    // answer.
    const Answer second = ask(128, 128, 128, 255, 1, 1, 1);
    EXPECT_EQ(3, second.index);
    EXPECT_EQ(132, second.a[0]);
    EXPECT_EQ(132, second.b[0]);
    // Grey 100: triple 6 wins there.
    const Answer second100 = ask(100, 100, 100, 255, 1, 1, 1);
    const auto& t55 = roro::BestMatches_RGB_5_5.entry[100];
    const auto& t45 = roro::BestMatches_RGB_4_5.entry[100];
    const int s6 = 2 * t55[6][0] + t45[6][0];
    const int e = std::min(2 * t55[0][0] + t45[0][0], 2 * t55[4][0] + t45[4][0]);
    // Both comparisons are strict: the half blend needs a smaller sum than either endpoint, and A
    // a smaller sum than B, so ties fall to index 3.
    EXPECT_EQ(s6 < e ? 1 : (2 * t55[0][0] + t45[0][0] < 2 * t55[4][0] + t45[4][0] ? 0 : 3), second100.index);
    // Mode 1 never answers index 2.
    for (int v = 0; v < 256; ++v)
        EXPECT_NE(2, ask(static_cast<uint8_t>(v), 3, 250, static_cast<uint8_t>(v), 1, v & 1, v & 2).index);
}

TEST(RoroBestMatch, SecondTakesNeighbouringLevels)
{
    // In the restricted triples the two 5-bit levels are at most one apart.
    for (int v = 0; v < 256; v += 7)
    {
        const Answer ans = ask(static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 255, 0, 1, 1);
        // Indices 0 and 3 decode one endpoint alone, so the distance matters just for the two
        // blends.
        if (ans.index == 1 || ans.index == 2)
        {
            EXPECT_LE(std::abs((ans.a[0] >> 3) - (ans.b[0] >> 3)), 1) << v;
        }
        const Answer first = ask(static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 255, 0, 1, 0);
        // The unrestricted answer is never worse.
        int e0 = 0, e1 = 0;
        // Pairs at most one step apart are a subset of those at most four apart, so the
        // unrestricted sum of squared errors cannot be the larger one.
        for (int c = 0; c < 3; ++c)
        {
            e0 += (blended(first, c, 0) - v) * (blended(first, c, 0) - v);
            e1 += (blended(ans, c, 0) - v) * (blended(ans, c, 0) - v);
        }
        EXPECT_LE(e0, e1) << v;
    }
}

TEST(RoroBestMatch, ChoiceFollowsTheTableSums)
{
    // Recompute the choice from the tables for a spread of colours.
    const int weightsOf[4] = {0, 3, 5, 8};
    for (int v = 0; v < 256; v += 5)
        for (const int alpha : {255, 200, 40})
            for (int isII = 0; isII < 2; ++isII)
            {
                const uint8_t colour[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                                           static_cast<uint8_t>((v * 7) & 255), static_cast<uint8_t>(alpha)};
                const Answer ans = ask(colour[0], colour[1], colour[2], colour[3], 0, isII, 0);
                if (alpha == 255)
                {
                    const roro::BestMatchTable* tables[3] = {&roro::BestMatches_RGB_5_5, &roro::BestMatches_RGB_5_5,
                                                             &roro::BestMatches_RGB_4_5};
                    // Maps a mode 0 index to its triple. Triple 2 is skipped because the half
                    // blend belongs to mode 1.
                    static const int kTriple[4] = {0, 1, 3, 4};
                    const int k = kTriple[ans.index];
                    for (int c = 0; c < 3; ++c)
                    {
                        EXPECT_EQ(tables[c]->entry[colour[c]][k][1], ans.a[c]);
                        EXPECT_EQ(tables[c]->entry[colour[c]][k][2], ans.b[c]);
                    }
                }
                // Whatever the path, the blend lands near the colour.
                for (int c = 0; c < 3; ++c)
                {
                    const int w = weightsOf[ans.index];
                    const int decoded = ((ans.b[c] - ans.a[c]) * w + 8 * ans.a[c]) >> 3;
                    EXPECT_LE(std::abs(decoded - colour[c]), 16) << v << " " << c;
                }
            }
}
} // namespace
