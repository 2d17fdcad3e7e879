/*
 * Looks up, for a single colour, the pair of colours A and B and the blend index that come closest
 * to it. A table entry is a row of byte triples: a cost, then the values for A and B. All four
 * channels must use the same triple because they share one index, so choose compares costs summed
 * over the channels. GetSingleColourBestMatchReps picks the tables by alpha and copies out the
 * winning triple.
 */
#include "singtabmatch.h"

#include "singtabmatch_tables.h"

namespace roro
{
namespace
{
// Picks the triple and index from the four channel entries (step 2 of the
// choice); returns the index and the triple in *triple.
uint8_t choose(const uint8_t* const entries[4], int mode1, int second, int* triple)
{
    auto sum = [&entries](int k) {
        return entries[0][3 * k] + entries[1][3 * k] + entries[2][3 * k] + entries[3][3 * k];
    };
    const int s0 = sum(0), s4 = sum(4);
    // A tie goes to index 3. The blends tried below must be strictly cheaper to replace either
    // end.
    uint8_t result = s0 < s4 ? 0 : 3;
    *triple = s0 < s4 ? 0 : 4;
    const int best = s0 < s4 ? s0 : s4;
    if (mode1)
    {
        const int k = second ? 6 : 2;
        if (sum(k) < best)
        {
            *triple = k;
            result = 1;
        }
        return result;
    }
    const int k1 = second ? 5 : 1, k3 = second ? 7 : 3;
    const int s1 = sum(k1), s3 = sum(k3);
    if (s1 >= best && s3 >= best)
        return result;
    if (s1 < s3)
    {
        *triple = k1;
        return 1;
    }
    *triple = k3;
    return 2;
}

void fetch(const BestMatchTable* const tables[4], const uint8_t colour[4], bool singleAlphaEntry,
           const uint8_t* entries[4])
{
    // An opaque colour reads alpha entry 0 whatever its exact value, so alphas 248 and 255 give
    // the same result.
    for (int c = 0; c < 4; ++c)
        entries[c] = &tables[c]->entry[(c == 3 && singleAlphaEntry) ? 0 : colour[c]][0][0];
}
} // namespace
} // namespace roro

uint8_t GetSingleColourBestMatchReps(const uint8_t colour[4], int mode1, int IsZELTCII, int second, uint8_t outA[4],
                                     uint8_t outB[4], int sameRange[4])
{
    using namespace roro;
    const bool opaque = colour[3] > 247;
    const BestMatchTable* tables[4];
    if (opaque)
    {
        tables[0] = tables[1] = &BestMatches_RGB_5_5;
        tables[2] = &BestMatches_RGB_4_5;
        tables[3] = &FullAlphaBlends;
    }
    else
    {
        tables[0] = tables[1] = &BestMatches_RGB_4_4;
        tables[2] = &BestMatches_RGB_3_4;
        tables[3] = IsZELTCII ? &BestMatches_Alpha_TC2_3_3 : &BestMatches_Alpha_TC1_3_3;
    }
    const uint8_t* entries[4];
    fetch(tables, colour, opaque, entries);
    int triple = 0;
    uint8_t result = choose(entries, mode1, second, &triple);
    for (int c = 0; c < 4; ++c)
    {
        outA[c] = entries[c][3 * triple + 1];
        outB[c] = entries[c][3 * triple + 2];
    }
    sameRange[0] = sameRange[1] = 1;
    // Blue differs in precision between A and B in both table sets, 4 and 5 bits or 3 and 4.
    sameRange[2] = 0;
    sameRange[3] = (!opaque && IsZELTCII) ? 0 : 1;

    // ZELTC-I stores an alpha of 255 only in an opaque colour B: choose again
    // with A translucent and B opaque.
    if (!IsZELTCII && !opaque && outB[3] == 255)
    {
        tables[0] = tables[1] = &BestMatches_RGB_4_5;
        tables[2] = &BestMatches_RGB_3_5;
        tables[3] = &BestMatches_Alpha_TC1_3_3;
        fetch(tables, colour, false, entries);
        result = choose(entries, mode1, second, &triple);
        for (int c = 0; c < 4; ++c)
        {
            outA[c] = entries[c][3 * triple + 1];
            outB[c] = entries[c][3 * triple + 2];
        }
        // The newly chosen triple may carry another alpha for B, so the opaque value is forced.
        outB[3] = 255;
        for (int c = 0; c < 4; ++c)
            sameRange[c] = 0;
    }
    return result;
}
