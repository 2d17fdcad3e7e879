// Search compressor internals shared between its source files.
#ifndef RORO_INTERNAL_H
#define RORO_INTERNAL_H

#include <cstdint>

#include "roro.h"

namespace roro
{
// Colour helpers of the candidate and statistics sources.
inline int sqDist4(const uint8_t a[4], const uint8_t b[4])
{
    int s = 0;
    for (int c = 0; c < 4; ++c)
        s += (a[c] - b[c]) * (a[c] - b[c]);
    return s;
}

// The pick among candidates 0-3 by their squared errors: 2 over 1 over 0 on
// equal errors, 3 only when strictly better; a two-colour pixel takes 3
// unless 0 is strictly better.
inline int chooseOfFour(const uint32_t d[4], bool twoColour)
{
    if (twoColour)
        return d[0] < d[3] ? 0 : 3;
    int best = d[1] >= d[2] ? 2 : 1;
    if (d[0] < d[best])
        best = 0;
    if (d[3] < d[best])
        best = 3;
    return best;
}

// The order of candidates by error as CompareCandidates gives it: the
// difference of the errors taken as a signed number.
inline int32_t errorOrder(const CANDIDATE& a, const CANDIDATE& b)
{
    return (int32_t)(a.Error - b.Error);
}

inline void setCandidate(CANDIDATE* c, uint32_t a, uint32_t b)
{
    c->RepA = a;
    c->RepB = b;
    c->Error = RORO_UNEVALUATED_ERROR;
    c->Variation = 0;
}

// Squared errors of one pair: the block's own pixels and the outside ring.
struct EvalResult
{
    uint64_t BlockError;
    uint64_t OutsideError;
};

// What an evaluation reads: the prepared window, its construct information
// and the cache of recent pairs.
struct EvalContext
{
    EVAL_CACHE* Cache;
    const PIXEL_PREP* Prep;
    EVAL_PLANES* Planes;
    const CONSTRUCT_INFO* Table;
    const FORMAT_DESC* Format;
    bool Graphics;
    const uint8_t* RegionLabels;
    const uint8_t* PixelOrder;
};

// Candidate evaluation and refinement (roro_evaluate.cpp), used by the
// optimiser.
// With `st` the update statistics are gathered too; *st points at them until
// the next evaluation.
EvalResult evaluate(const EvalContext& ctx, uint32_t A, uint32_t B, const UPDATE_STATS** st, bool withOutside);

void preparePixels(const CONSTRUCT_INFO* table, const P_PIXEL* window, const FORMAT_DESC* f, const ORC_PARAMS* orc,
                   const uint32_t neighA[9], const uint32_t neighB[9], PIXEL_PREP* prep, EVAL_PLANES* pl);

// Refines each of `count` candidate pairs.
void tryToImproveReps(CANDIDATE* cands, int count, const ORIENTED_BBOX* box, const EvalContext& ctx,
                      const ORC_PARAMS* orc, int punchThrough, int maxIts, int clampToBox);
} // namespace roro

#endif
