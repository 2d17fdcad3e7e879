// ETC2 planar-mode encoders: least-squares fit and per-channel exhaustive search.
#include <cstdlib>
#include <cstring>

#include "ETCCodecETC2Internal.h"

namespace zeltexture
{
using namespace etc2;

namespace
{
// Weights of O, H and V at raster pixel 4y + x.
constexpr double kPlanarBasis[16][3] = {
    {1.0, 0.0, 0.0},     {0.75, 0.25, 0.0},  {0.5, 0.5, 0.0},    {0.25, 0.75, 0.0},
    {0.75, 0.0, 0.25},   {0.5, 0.25, 0.25},  {0.25, 0.5, 0.25},  {0.0, 0.75, 0.25},
    {0.5, 0.0, 0.5},     {0.25, 0.25, 0.5},  {0.0, 0.5, 0.5},    {-0.25, 0.75, 0.5},
    {0.25, 0.0, 0.75},   {0.0, 0.25, 0.75},  {-0.25, 0.5, 0.75}, {-0.5, 0.75, 0.75}};
// Inverse of basis^T * basis.
constexpr double kNormalInverse[3][3] = {
    {0.2875, -0.0125, -0.0125}, {-0.0125, 0.4875, -0.3125}, {-0.0125, -0.3125, 0.4875}};

// left * right into out (sizes already checked, out storage given).
void multiplyInto(const dMatrix& left, const dMatrix& right, dMatrix& out)
{
    // The output takes its shape from the operands, so only its storage has to be ready:
    // left.height * right.width doubles, row-major. That storage must not overlap either operand,
    // because results are written while later elements still read the inputs.
    out.height = left.height;
    out.width = right.width;
    for (int i = 0; i < out.height; ++i)
        for (int j = 0; j < out.width; ++j)
        {
            double sum = 0.0;
            for (int k = 0; k < left.width; ++k)
                sum += left.data[i * left.width + k] * right.data[k * right.width + j];
            out.data[i * out.width + j] = sum;
        }
}

// Clamps a fitted channel value to 0..255 and rounds it to the nearest level. The step is 255/63
// or 255/127, so 128 becomes 31.62 + 0.5, cut to 32, on the 6-bit scale and 63.75 + 0.5, cut to
// 64, on the 7-bit one. Both ends are handled first because the least-squares fit can land outside
// 0..255.
int quantizePlanar(double v, int maxValue, double step)
{
    if (v < 0.0)
        return 0;
    if (v > 255.0)
        return maxValue;
    return static_cast<int>(v / step + 0.5);
}

// Repeating the top bits at the bottom lets the highest level reach 255: 63 gives 252 | 3 = 255,
// and 32 gives 128 | 2 = 130.
int expand6(int v) { return (v << 2) | (v >> 4); }
// Same idea for 7 bits, with one bit repeated: 64 gives 128 | 1 = 129 and 127 gives 254 | 1 = 255.
int expand7(int v) { return (v << 1) | (v >> 6); }

// Channel descriptions for the search functions.
struct Channel
{
    int offset;   // byte within a pixel
    // Selects expand6 or expand7, so it must agree with the field width in packPlanar and with the
    // 64 or 128 levels in ChannelSearch.
    int bits;     // 6 or 7
    // Multiplies each squared difference; 1 gives the plain metric.
    unsigned weight;
};
constexpr Channel kRed{0, 6, 1}, kGreen{1, 7, 1}, kBlue{2, 6, 1};
constexpr Channel kRedP{0, 6, kWeightR}, kGreenP{1, 7, kWeightG}, kBlueP{2, 6, kWeightB};

inline unsigned pixelError(const unsigned char* block, const Channel& ch, int O, int H, int V, int x, int y)
{
    // This equals ((4 - x - y) * O + x * H + y * V + 2) >> 2, the + 2 rounding to nearest. Where x
    // + y exceeds 4 the weight of O is negative and the plane extrapolates, so the clamp is
    // needed: O = 0, H = V = 255 at (3,3) gives 1532 >> 2 = 383, cut to 255.
    int value = clamp255((4 * O + x * (H - O) + y * (V - O) + 2) >> 2);
    // The block is row-major here, 16 bytes per row, as copyBlockRows writes it. A buffer from
    // copyBlockColumnMajor would be read transposed.
    int d = value - block[16 * y + 4 * x + ch.offset];
    return ch.weight * static_cast<unsigned>(d * d);
}

inline int expandChannel(const Channel& ch, int v) { return ch.bits == 6 ? expand6(v) : expand7(v); }

// Error of the top row, the four pixels that depend on O and H alone. V drops out at y = 0, hence
// the 0 passed for it. As the other pixels can only add to it, this is a lower bound for every V
// with the same O and H.
unsigned lowestOH(const unsigned char* block, const Channel& ch, int qO, int qH, unsigned bound)
{
    int O = expandChannel(ch, qO), H = expandChannel(ch, qH);
    unsigned e = pixelError(block, ch, O, H, 0, 0, 0) + pixelError(block, ch, O, H, 0, 1, 0);
    // A partial sum above bound is enough, since the caller only tests whether the result exceeds
    // bound.
    if (e > bound)
        return e;
    return e + pixelError(block, ch, O, H, 0, 2, 0) + pixelError(block, ch, O, H, 0, 3, 0);
}

// Error of the left column below the top row. The pixel (0,0) is left out because lowestOH already
// counts it.
unsigned columnBBB(const unsigned char* block, const Channel& ch, int qO, int qV)
{
    int O = expandChannel(ch, qO), V = expandChannel(ch, qV);
    // H does not matter at x = 0.
    return pixelError(block, ch, O, 0, V, 0, 1) + pixelError(block, ch, O, 0, V, 0, 2) +
           pixelError(block, ch, O, 0, V, 0, 3);
}

// Error of three pixels whose weights are 3H + V, 2H + 2V and H + 3V, all over 4. Depending on two
// colours only, they can be tabulated once per (H, V) pair.
unsigned diagonalCCC(const unsigned char* block, const Channel& ch, int qH, int qV)
{
    int H = expandChannel(ch, qH), V = expandChannel(ch, qV);
    // O drops out where x + y = 4.
    return pixelError(block, ch, 0, H, V, 3, 1) + pixelError(block, ch, 0, H, V, 2, 2) +
           pixelError(block, ch, 0, H, V, 1, 3);
}

// Completes the error of a triple. The three sums passed in cover 4 + 3 + 3 pixels, and the six
// pixels that need O, H and V together are added here. A result at or below bound is the exact
// error; a larger one may be a partial sum.
unsigned totalError(const unsigned char* block, const Channel& ch, int qO, int qH, int qV, unsigned lowest,
                    unsigned bbb, unsigned ccc, unsigned bound)
{
    int O = expandChannel(ch, qO), H = expandChannel(ch, qH), V = expandChannel(ch, qV);
    unsigned e = lowest + bbb + ccc;
    if (e > bound)
        return e;
    e += pixelError(block, ch, O, H, V, 1, 1) + pixelError(block, ch, O, H, V, 1, 2) +
         pixelError(block, ch, O, H, V, 2, 1);
    if (e > bound)
        return e;
    return e + pixelError(block, ch, O, H, V, 3, 2) + pixelError(block, ch, O, H, V, 2, 3) +
           pixelError(block, ch, O, H, V, 3, 3);
}

using LowestFn = unsigned int (*)(unsigned char*, int, int, unsigned int);
using PairFn = unsigned int (*)(unsigned char*, int, int);
using TotalFn = unsigned int (*)(unsigned char*, int, int, int, unsigned int, unsigned int, unsigned int, unsigned int);

// Describes one channel to searchChannel: how many levels to try and which functions supply each
// part of the error.
struct ChannelSearch
{
    int levels;
    LowestFn lowest;
    PairFn bbb;
    PairFn ccc;
    // Red and green have only unweighted bbb and ccc functions, so the perceptual search passes
    // the channel weight here. Blue uses weighted functions with factor 1; weighting in both
    // places would count it twice.
    unsigned factor;  // applied to bbb and ccc
    TotalFn total;
};

// Best (O, H, V) of one channel within bound; the triple stays as given when
// nothing is found. Returns the best value seen.
unsigned searchChannel(unsigned char* block, const ChannelSearch& s, unsigned bound, int* triple, unsigned* columns,
                       unsigned* diagonals)
{
    // Both tables need n * n entries and are indexed first * n + V, with O first for columns and H
    // first for diagonals. Filling them up front spares the inner loop six of the sixteen pixels.
    const int n = s.levels;
    for (int a = 0; a < n; ++a)
        for (int v = 0; v < n; ++v)
        {
            columns[a * n + v] = s.bbb(block, a, v) * s.factor;
            diagonals[a * n + v] = s.ccc(block, a, v) * s.factor;
        }
    unsigned best = kMaxPerceptualBlockError;
    for (int O = 0; O < n; ++O)
        for (int H = 0; H < n; ++H)
        {
            unsigned low = s.lowest(block, O, H, bound);
            // Rejecting an (O, H) pair here skips all n values of V. The full space is 64^3 =
            // 262144 triples for red or blue and 128^3 = 2097152 for green.
            if (low > bound)
                continue;
            for (int V = 0; V < n; ++V)
            {
                unsigned e = s.total(block, O, H, V, low, columns[O * n + V], diagonals[H * n + V], bound);
                // Sums cut short in total lie above bound and exact sums within bound do not, so a
                // triple within bound replaces any recorded from a partial sum. Ties keep the
                // earlier triple.
                if (e < best)
                {
                    best = e;
                    triple[0] = O;
                    triple[1] = H;
                    triple[2] = V;
                }
            }
        }
    return best;
}

// Exact inverse of packPlanar for the 57-bit layout: 32 bits in w1 and the top 25 bits of w2.
void unpackPlanar(unsigned int w1, unsigned int w2, int (*t)[3])
{
    // t[channel] = (O, H, V)
    t[0][0] = (w1 >> 26) & 63;
    t[1][0] = (w1 >> 19) & 127;
    t[2][0] = (w1 >> 13) & 63;
    t[0][1] = (w1 >> 7) & 63;
    t[1][1] = w1 & 127;
    t[2][1] = (w2 >> 26) & 63;
    t[0][2] = (w2 >> 20) & 63;
    t[1][2] = (w2 >> 13) & 127;
    t[2][2] = (w2 >> 7) & 63;
}

void packPlanar(int (*t)[3], unsigned int& w1, unsigned int& w2)
{
    // Nothing is masked, so red and blue must be 0..63 and green 0..127, or a value would spill
    // into its neighbour. Bits 6 to 0 of w2 stay zero.
    w1 = (static_cast<unsigned>(t[0][0]) << 26) | (static_cast<unsigned>(t[1][0]) << 19) |
         (static_cast<unsigned>(t[2][0]) << 13) | (static_cast<unsigned>(t[0][1]) << 7) |
         static_cast<unsigned>(t[1][1]);
    w2 = (static_cast<unsigned>(t[2][1]) << 26) | (static_cast<unsigned>(t[0][2]) << 20) |
         (static_cast<unsigned>(t[1][2]) << 13) | (static_cast<unsigned>(t[2][2]) << 7);
}

// Gathers the block in the row-major layout that pixelError reads. Coordinates are not clamped, so
// the whole 4x4 block must lie inside the image.
void copyBlockRows(const unsigned char* img, int width, int startx, int starty, unsigned char* block)
{
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const unsigned char* p = pixelAt(img, width, startx + x, starty + y);
            unsigned char* e = block + 16 * y + 4 * x;
            e[0] = p[0];
            e[1] = p[1];
            e[2] = p[2];
            e[3] = 0;
        }
}

// Searches the three channels independently, which works because the error is a sum over channels.
// The words are input as well as output: they must already hold a planar encoding in the
// packPlanar layout, since a channel whose (O, H) pairs are all rejected keeps its triple from
// there.
void planarSearch(unsigned char* img, int width, int startx, int starty, unsigned int& w1, unsigned int& w2,
                  unsigned int bound, const unsigned int* channelErrors, bool perceptual)
{
    unsigned char block[64];
    copyBlockRows(img, width, startx, starty, block);
    int triples[3][3];
    unpackPlanar(w1, w2, triples);
    // Sized for the 128 green levels; red and blue use the first 64 * 64 entries. Each channel
    // overwrites both tables.
    unsigned columns[128 * 128];
    unsigned diagonals[128 * 128];
    const ChannelSearch plain[3] = {{64, calcLowestPossibleRedOH, calcBBBred, calcCCCred, 1, calcErrorPlanarOnlyRed},
                                    {128, calcLowestPossibleGreenOH, calcBBBgreen, calcCCCgreen, 1,
                                     calcErrorPlanarOnlyGreen},
                                    {64, calcLowestPossibleBlueOH, calcBBBblue, calcCCCblue, 1,
                                     calcErrorPlanarOnlyBlue}};
    const ChannelSearch percep[3] = {
        {64, calcLowestPossibleRedOHperceptual, calcBBBred, calcCCCred, kWeightR, calcErrorPlanarOnlyRedPerceptual},
        {128, calcLowestPossibleGreenOHperceptual, calcBBBgreen, calcCCCgreen, kWeightG,
         calcErrorPlanarOnlyGreenPerceptual},
        {64, calcLowestPossibleBlueOHperceptual, calcBBBbluePerceptual, calcCCCbluePerceptual, 1,
         calcErrorPlanarOnlyBluePerceptual}};
    unsigned kept = 0;
    for (int c = 0; c < 3; ++c)
    {
        // A channel has to beat both its own known error and the limit for the whole block.
        unsigned channelBound = std::min(bound, channelErrors[c]);
        unsigned best = searchChannel(block, perceptual ? percep[c] : plain[c], channelBound, triples[c], columns,
                                      diagonals);
        if (perceptual && c < 2)
        {
            // Adds the lower of the found and the known error, which no outcome for this channel
            // can undercut. Once red and green together exceed bound, blue cannot bring the total
            // back, so the search stops and hands back zero words.
            kept += std::min(best, channelErrors[c]);
            if (bound < kept)
            {
                w1 = 0;
                w2 = 0;
                return;
            }
        }
    }
    packPlanar(triples, w1, w2);
}
} // namespace

// Returns a new matrix made with malloc, or null for unusable operands or failed allocation. The
// caller owns it and must free data before the struct itself.
dMatrix* multiplyMatrices(dMatrix* left, dMatrix* right)
{
    if (!left || !right || left->width != right->height || left->height <= 0 || right->width <= 0)
        return nullptr;
    dMatrix* product = static_cast<dMatrix*>(std::malloc(sizeof(dMatrix)));
    if (!product)
        return nullptr;
    product->data = static_cast<double*>(
        std::malloc(sizeof(double) * static_cast<size_t>(left->height) * static_cast<size_t>(right->width)));
    if (!product->data)
    {
        // The struct is already allocated at this point and would leak without this.
        std::free(product);
        return nullptr;
    }
    multiplyInto(*left, *right, *product);
    return product;
}

// Transposes in place through a temporary copy. If that copy cannot be allocated, the matrix is
// left as it was and the caller is not told.
void transposeMatrix(dMatrix* mat)
{
    if (!mat || mat->width <= 0 || mat->height <= 0)
        return;
    size_t count = static_cast<size_t>(mat->width) * static_cast<size_t>(mat->height);
    double* copy = static_cast<double*>(std::malloc(sizeof(double) * count));
    if (!copy)
        return;
    std::memcpy(copy, mat->data, sizeof(double) * count);
    int rows = mat->width;  // new row count
    int cols = mat->height; // new column count
    // The old width is still the stride of the copy, so the dimensions may change only after this
    // loop. Two rows 1 2 3 and 4 5 6 become 1 4, 2 5 and 3 6.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            mat->data[i * cols + j] = copy[j * mat->width + i];
    mat->width = cols;
    mat->height = rows;
    std::free(copy);
}

void compressBlockPlanar57(unsigned char* img, int width, int startx, int starty, unsigned int& compressed57_1,
                           unsigned int& compressed57_2)
{
    // Each channel is solved as inverse * (basisT * pixels), the normal equations of the fit. All
    // matrices sit on stack buffers, so nothing here can fail.
    double basisT[3 * 16];
    for (int r = 0; r < 16; ++r)
        for (int k = 0; k < 3; ++k)
            basisT[k * 16 + r] = kPlanarBasis[r][k];
    double inverse[9];
    // A writable copy is needed because dMatrix holds a non-const data pointer.
    std::memcpy(inverse, kNormalInverse, sizeof inverse);
    double rhs[16], xData[3], sData[3];
    dMatrix basisMatrix{16, 3, basisT};
    dMatrix inverseMatrix{3, 3, inverse};
    dMatrix rhsMatrix{1, 16, rhs};
    dMatrix X{1, 3, xData};
    dMatrix S{1, 3, sData};

    int q[3][3];  // [channel][O, H, V]
    for (int c = 0; c < 3; ++c)
    {
        // The order 4y + x must match the rows of kPlanarBasis.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                rhs[4 * y + x] = pixelAt(img, width, startx + x, starty + y)[c];
        multiplyInto(basisMatrix, rhsMatrix, X);
        multiplyInto(inverseMatrix, X, S);
        // O, H and V are rounded separately after the fit. A flat block of 128 solves to 128 for
        // all three, stored as 32 in red and blue and as 64 in green.
        for (int k = 0; k < 3; ++k)
            q[c][k] = c == 1 ? quantizePlanar(sData[k], 127, 2.0078740157480315)
                             : quantizePlanar(sData[k], 63, 4.0476190476190474);
    }
    packPlanar(q, compressed57_1, compressed57_2);
}

// Refines an existing planar encoding under the plain metric. Both words must be filled
// beforehand, for instance by compressBlockPlanar57.
void compressBlockPlanar57Exhaustive(unsigned char* img, int width, int startx, int starty,
                                     unsigned int& compressed57_1, unsigned int& compressed57_2,
                                     unsigned int best_error_so_far, unsigned int best_error_red,
                                     unsigned int best_error_green, unsigned int best_error_blue)
{
    const unsigned errors[3] = {best_error_red, best_error_green, best_error_blue};
    planarSearch(img, width, startx, starty, compressed57_1, compressed57_2, best_error_so_far, errors, false);
}

void compressBlockPlanar57ExhaustivePerceptual(unsigned char* img, int width, int startx, int starty,
                                               unsigned int& compressed57_1, unsigned int& compressed57_2,
                                               unsigned int best_error_so_far, unsigned int best_error_red,
                                               unsigned int best_error_green, unsigned int best_error_blue)
{
    // These limits are compared with weighted sums, so they must be perceptual errors, not plain
    // ones.
    const unsigned errors[3] = {best_error_red, best_error_green, best_error_blue};
    planarSearch(img, width, startx, starty, compressed57_1, compressed57_2, best_error_so_far, errors, true);
}

// ---- channel functions -------------------------------------------------------------------

unsigned int calcLowestPossibleRedOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kRed, colorO, colorH, maxerr);
}

unsigned int calcLowestPossibleGreenOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kGreen, colorO, colorH, maxerr);
}

unsigned int calcLowestPossibleBlueOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kBlue, colorO, colorH, maxerr);
}

unsigned int calcLowestPossibleRedOHperceptual(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kRedP, colorO, colorH, maxerr);
}

unsigned int calcLowestPossibleGreenOHperceptual(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kGreenP, colorO, colorH, maxerr);
}

unsigned int calcLowestPossibleBlueOHperceptual(unsigned char* block, int colorO, int colorH, unsigned int maxerr)
{
    return lowestOH(block, kBlueP, colorO, colorH, maxerr);
}

// Unweighted, and used by both metrics; the perceptual search scales it through
// ChannelSearch::factor.
unsigned int calcBBBred(unsigned char* block, int colorO, int colorV) { return columnBBB(block, kRed, colorO, colorV); }

unsigned int calcBBBgreen(unsigned char* block, int colorO, int colorV)
{
    return columnBBB(block, kGreen, colorO, colorV);
}

unsigned int calcBBBblue(unsigned char* block, int colorO, int colorV)
{
    return columnBBB(block, kBlue, colorO, colorV);
}

// Already carries the blue weight, so it is paired with factor 1.
unsigned int calcBBBbluePerceptual(unsigned char* block, int colorO, int colorV)
{
    return columnBBB(block, kBlueP, colorO, colorV);
}

unsigned int calcCCCred(unsigned char* block, int colorH, int colorV)
{
    return diagonalCCC(block, kRed, colorH, colorV);
}

unsigned int calcCCCgreen(unsigned char* block, int colorH, int colorV)
{
    return diagonalCCC(block, kGreen, colorH, colorV);
}

unsigned int calcCCCblue(unsigned char* block, int colorH, int colorV)
{
    return diagonalCCC(block, kBlue, colorH, colorV);
}

// Weighted like calcBBBbluePerceptual and likewise paired with factor 1.
unsigned int calcCCCbluePerceptual(unsigned char* block, int colorH, int colorV)
{
    return diagonalCCC(block, kBlueP, colorH, colorV);
}

unsigned int calcErrorPlanarOnlyRed(unsigned char* block, int colorO, int colorH, int colorV, unsigned int lowest,
                                    unsigned int bbb, unsigned int ccc, unsigned int bound)
{
    return totalError(block, kRed, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}

unsigned int calcErrorPlanarOnlyGreen(unsigned char* block, int colorO, int colorH, int colorV, unsigned int lowest,
                                      unsigned int bbb, unsigned int ccc, unsigned int bound)
{
    return totalError(block, kGreen, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}

unsigned int calcErrorPlanarOnlyBlue(unsigned char* block, int colorO, int colorH, int colorV, unsigned int lowest,
                                     unsigned int bbb, unsigned int ccc, unsigned int bound)
{
    return totalError(block, kBlue, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}

// lowest, bbb and ccc must already be weighted, because only the six remaining pixels get the
// weight here.
unsigned int calcErrorPlanarOnlyRedPerceptual(unsigned char* block, int colorO, int colorH, int colorV,
                                              unsigned int lowest, unsigned int bbb, unsigned int ccc,
                                              unsigned int bound)
{
    return totalError(block, kRedP, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}

unsigned int calcErrorPlanarOnlyGreenPerceptual(unsigned char* block, int colorO, int colorH, int colorV,
                                                unsigned int lowest, unsigned int bbb, unsigned int ccc,
                                                unsigned int bound)
{
    return totalError(block, kGreenP, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}

unsigned int calcErrorPlanarOnlyBluePerceptual(unsigned char* block, int colorO, int colorH, int colorV,
                                               unsigned int lowest, unsigned int bbb, unsigned int ccc,
                                               unsigned int bound)
{
    return totalError(block, kBlueP, colorO, colorH, colorV, lowest, bbb, ccc, bound);
}
} // namespace zeltexture
