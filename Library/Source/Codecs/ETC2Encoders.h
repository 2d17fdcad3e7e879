// ETC2 block encoders: mode choice, planar, T and H modes, two-colour
// clustering and the punch-through (RGB A1) encoders.
#ifndef ETC2ENCODERS_H
#define ETC2ENCODERS_H

#include <cstdint>
#include <memory>
#include <new>

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// Working tables of the exhaustive T and H searches. Allocated once (per
// surface or worker) and refilled for every block; valid() is false when the
// memory could not be had.
struct ETC2SearchTables
{
    // Sizes are colour codes x distances x pixels. Search colour 0 depends on the distance, so its
    // red table has 16 x 8 x 16 = 2048 words, red-green 256 x 8 x 16 = 32768 and full colour 4096
    // x 8 x 16 = 524288. Search colour 1 has a single paint colour and no distance factor: 16 x 16
    // = 256, 256 x 16 = 4096 and 4096 x 16 = 65536.
    static constexpr size_t kTWords = 2048 + 32768 + 524288 + 256 + 4096 + 65536;  // 2,515,968 bytes
    // In H mode both base colours are shifted by the distance, so one set of tables serves both.
    // The full-colour table comes first here, the reverse of the T order.
    static constexpr size_t kHWords = 524288 + 32768 + 2048;                       // 2,236,416 bytes
    // A failed allocation gives a null pointer here instead of an exception. The words are not
    // initialised, so a table means nothing until its builder has run for the current block. The
    // unique_ptr members release the memory and make the struct movable but not copyable.
    std::unique_ptr<uint32_t[]> tMemory{new (std::nothrow) uint32_t[kTWords]};
    std::unique_ptr<uint32_t[]> hMemory{new (std::nothrow) uint32_t[kHWords]};
    // Test this before using an accessor, since those add offsets to the pointer without checking
    // it. One failed allocation is enough for false, even when the other succeeded.
    bool valid() const { return tMemory && hMemory; }
    // T tables: search colour 0 (three paint colours) and search colour 1.
    uint32_t* tCol0R() const { return tMemory.get(); }
    // The offsets repeat the terms of kTWords in order, so changing one size means changing the
    // offsets of the tables behind it. The accessors are const yet return writable words: a const
    // ETC2SearchTables* can still be filled, and two threads must not work with the same object.
    uint32_t* tCol0RG() const { return tMemory.get() + 2048; }
    uint32_t* tCol0RGB() const { return tMemory.get() + 2048 + 32768; }
    uint32_t* tCol1R() const { return tMemory.get() + 2048 + 32768 + 524288; }
    uint32_t* tCol1RG() const { return tMemory.get() + 2048 + 32768 + 524288 + 256; }
    // This table starts at word 563456, and its 65536 words end exactly at kTWords, 628992.
    uint32_t* tCol1RGB() const { return tMemory.get() + 2048 + 32768 + 524288 + 256 + 4096; }
    // H tables.
    uint32_t* hRGB() const { return hMemory.get(); }
    uint32_t* hRG() const { return hMemory.get() + 524288; }
    // Starts at word 557056 and ends with its 2048 words exactly at kHWords, 559104.
    uint32_t* hR() const { return hMemory.get() + 524288 + 32768; }
};

// ---- mode choice ------------------------------------------------------------
// scratchAlpha: width x height bytes for the RGB A1 path; null allocates one per call.
ZELT_EXPORT void compressBlockETC2Fast(unsigned char* img, unsigned char* alphaimg, unsigned char* imgdec, int width,
                                       int height, int startx, int starty, unsigned int& compressed1,
                                       unsigned int& compressed2, EZELTPixelFormat format,
                                       unsigned char* scratchAlpha = nullptr);
// Takes neither an alpha plane nor a pixel format, so blocks with punch-through alpha have to go
// through compressBlockETC2Fast. The 64 bits of the block come back in the two reference
// parameters.
ZELT_EXPORT void compressBlockETC2FastPerceptual(unsigned char* img, unsigned char* imgdec, int width, int startx,
                                                 int starty, unsigned int& compressed1, unsigned int& compressed2);
// tables: null allocates them for this call.
ZELT_EXPORT void compressBlockETC2Exhaustive(unsigned char* img, unsigned char* imgdec, int width, int startx,
                                             int starty, unsigned int& compressed1, unsigned int& compressed2,
                                             const ETC2SearchTables* tables = nullptr);
// A loop over an image should pass tables, because both allocations together come to 4,752,384
// bytes and would otherwise recur with each block. The contents belong to the block in hand, so
// parallel workers need one object each.
ZELT_EXPORT void compressBlockETC2ExhaustivePerceptual(unsigned char* img, unsigned char* imgdec, int width,
                                                       int startx, int starty, unsigned int& compressed1,
                                                       unsigned int& compressed2,
                                                       const ETC2SearchTables* tables = nullptr);

// ---- planar -------------------------------------------------------------------
struct dMatrix
{
    // A product needs the left width to equal the right height: 16 columns x 3 rows times 3
    // columns x 16 rows gives a 3 x 3 matrix.
    int width;   // columns
    int height;  // rows
    // Holds width x height elements. In a record from multiplyMatrices this is a separate malloc
    // block, so free it before the record itself, or the pointer to it is lost.
    double* data;
};
// Product of two matrices (malloc'ed record and elements, caller frees);
// null when the sizes do not agree or memory is short.
ZELT_EXPORT dMatrix* multiplyMatrices(dMatrix* left, dMatrix* right);
// Returns nothing, so the transposed matrix replaces the one passed in: 3 columns and 16 rows
// become 16 columns and 3 rows. Copy the matrix first if the old form is still needed.
ZELT_EXPORT void transposeMatrix(dMatrix* mat);

// Planar mode describes a block by three colours: O at the origin, H four pixels to the right and
// V four pixels down. The pixel at x, y is O + x(H - O)/4 + y(V - O)/4, rounded and clamped. The
// two output words carry the 57-bit payload, not a finished block; stuff57bits is the step that
// yields block words.
ZELT_EXPORT void compressBlockPlanar57(unsigned char* img, int width, int startx, int starty,
                                       unsigned int& compressed57_1, unsigned int& compressed57_2);
// The function is void and takes its bounds by value, so the error reached has to be measured
// afterwards, for instance with decompressBlockPlanar57errorPerComponent. Channels are independent
// in planar mode, which is why a bound per channel is useful: red has 64 x 64 x 64 = 262144
// combinations of O, H and V, and green with its 7 bits has 2097152.
ZELT_EXPORT void compressBlockPlanar57Exhaustive(unsigned char* img, int width, int startx, int starty,
                                                 unsigned int& compressed57_1, unsigned int& compressed57_2,
                                                 unsigned int best_error_so_far, unsigned int best_error_red,
                                                 unsigned int best_error_green, unsigned int best_error_blue);
// The four bounds must be perceptual errors here. Weighted and plain errors lie on different
// scales, and a bound from the wrong family would reject good candidates or let poor ones through.
ZELT_EXPORT void compressBlockPlanar57ExhaustivePerceptual(unsigned char* img, int width, int startx, int starty,
                                                           unsigned int& compressed57_1,
                                                           unsigned int& compressed57_2,
                                                           unsigned int best_error_so_far,
                                                           unsigned int best_error_red,
                                                           unsigned int best_error_green,
                                                           unsigned int best_error_blue);

// For y = 0 the planar formula contains no V, so O and H alone fix the top four pixels. The error
// of that row is a floor whatever V is, and a pair whose floor exceeds the best known error needs
// no loop over V.
ZELT_EXPORT unsigned int calcLowestPossibleRedOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr);
ZELT_EXPORT unsigned int calcLowestPossibleGreenOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr);
ZELT_EXPORT unsigned int calcLowestPossibleBlueOH(unsigned char* block, int colorO, int colorH, unsigned int maxerr);
// The floor must belong to the same family as the bound it is compared with, so the perceptual
// search needs its own version for each channel.
ZELT_EXPORT unsigned int calcLowestPossibleRedOHperceptual(unsigned char* block, int colorO, int colorH,
                                                           unsigned int maxerr);
ZELT_EXPORT unsigned int calcLowestPossibleGreenOHperceptual(unsigned char* block, int colorO, int colorH,
                                                             unsigned int maxerr);
ZELT_EXPORT unsigned int calcLowestPossibleBlueOHperceptual(unsigned char* block, int colorO, int colorH,
                                                            unsigned int maxerr);
// Depends on O and V but not on H. A search can therefore work it out once for a pair and pass it
// as BBBvalue to calcErrorPlanarOnlyRed while H varies.
ZELT_EXPORT unsigned int calcBBBred(unsigned char* block, int colorO, int colorV);
ZELT_EXPORT unsigned int calcBBBgreen(unsigned char* block, int colorO, int colorV);
ZELT_EXPORT unsigned int calcBBBblue(unsigned char* block, int colorO, int colorV);
// Blue is the one channel with a separate perceptual form of this term. Its value belongs with
// calcErrorPlanarOnlyBluePerceptual, not with the plain blue function.
ZELT_EXPORT unsigned int calcBBBbluePerceptual(unsigned char* block, int colorO, int colorV);
// The counterpart for H and V, passed on as CCCvalue. As O plays no part, the values can be
// prepared before the loop over O: red with its 6-bit codes has 64 x 64 = 4096 pairs.
ZELT_EXPORT unsigned int calcCCCred(unsigned char* block, int colorH, int colorV);
ZELT_EXPORT unsigned int calcCCCgreen(unsigned char* block, int colorH, int colorV);
ZELT_EXPORT unsigned int calcCCCblue(unsigned char* block, int colorH, int colorV);
ZELT_EXPORT unsigned int calcCCCbluePerceptual(unsigned char* block, int colorH, int colorV);
// Combines parts worked out beforehand: the floor for O and H, the term for O and V and the term
// for H and V. They must belong to the same block, channel and colours as the other arguments, or
// the sum describes no real candidate.
ZELT_EXPORT unsigned int calcErrorPlanarOnlyRed(unsigned char* block, int colorO, int colorH, int colorV,
                                                unsigned int lowest_possible_error, unsigned int BBBvalue,
                                                unsigned int CCCvalue, unsigned int best_error_sofar);
ZELT_EXPORT unsigned int calcErrorPlanarOnlyGreen(unsigned char* block, int colorO, int colorH, int colorV,
                                                  unsigned int lowest_possible_error, unsigned int BBBvalue,
                                                  unsigned int CCCvalue, unsigned int best_error_sofar);
ZELT_EXPORT unsigned int calcErrorPlanarOnlyBlue(unsigned char* block, int colorO, int colorH, int colorV,
                                                 unsigned int lowest_possible_error, unsigned int BBBvalue,
                                                 unsigned int CCCvalue, unsigned int best_error_sofar);
// Here lowest_possible_error and best_error_sofar have to be perceptual values, because they are
// weighed against a perceptual error.
ZELT_EXPORT unsigned int calcErrorPlanarOnlyRedPerceptual(unsigned char* block, int colorO, int colorH, int colorV,
                                                          unsigned int lowest_possible_error, unsigned int BBBvalue,
                                                          unsigned int CCCvalue, unsigned int best_error_sofar);
ZELT_EXPORT unsigned int calcErrorPlanarOnlyGreenPerceptual(unsigned char* block, int colorO, int colorH,
                                                            int colorV, unsigned int lowest_possible_error,
                                                            unsigned int BBBvalue, unsigned int CCCvalue,
                                                            unsigned int best_error_sofar);
ZELT_EXPORT unsigned int calcErrorPlanarOnlyBluePerceptual(unsigned char* block, int colorO, int colorH, int colorV,
                                                           unsigned int lowest_possible_error, unsigned int BBBvalue,
                                                           unsigned int CCCvalue, unsigned int best_error_sofar);

// ---- T mode ---------------------------------------------------------------------
ZELT_EXPORT double calculateError59T(unsigned char* srcimg, int width, int startx, int starty,
                                     unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                     unsigned int& pixel_indices);
// T mode is not symmetric: one base colour gives a single paint colour, while the other gives
// three, itself and itself shifted up and down by the distance. Exchanging the two colours
// therefore produces a different block, and a caller that wants both orders tested must use
// calculateError59T or call this twice.
ZELT_EXPORT double calculateError59TnoSwap(unsigned char* srcimg, int width, int startx, int starty,
                                           unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                           unsigned int& pixel_indices);
// Returns an unsigned integer where calculateError59T returns a double, and the channels are
// weighted differently. Compare the result with other perceptual errors, not with plain ones.
ZELT_EXPORT unsigned int calculateError59Tperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                                         unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                                         unsigned int& pixel_indices);
ZELT_EXPORT unsigned int calculateError59TnoSwapPerceptual1000(unsigned char* srcimg, int width, int startx,
                                                               int starty, unsigned char (*colorsRGB444)[3],
                                                               unsigned char& distance, unsigned int& pixel_indices);
// The two output words are the 59-bit payload, 27 bits of colours and distance and 32 bits of
// pixel indices. They still have to pass through stuff59bits. The returned error lets the caller
// compare the mode with others before packing.
ZELT_EXPORT double compressBlockTHUMB59TFastest(unsigned char* img, int width, int startx, int starty,
                                                unsigned int& compressed1, unsigned int& compressed2);
// A double holds each 32-bit integer exactly, so this result can be compared with the unsigned
// errors of the other perceptual functions without loss.
ZELT_EXPORT double compressBlockTHUMB59TFastestPerceptual1000(unsigned char* img, int width, int startx, int starty,
                                                              unsigned int& compressed1, unsigned int& compressed2);
ZELT_EXPORT double compressBlockTHUMB59TFast(unsigned char* img, int width, int startx, int starty,
                                             unsigned int& compressed1, unsigned int& compressed2);
// Gives back the colours and the error but neither distance nor pixel indices. The result is a
// starting point for a further search, not something that can be packed into a block.
ZELT_EXPORT double compressBlockTHUMB59TFastestOnlyColor(unsigned char* img, int width, int startx, int starty,
                                                         int* colors);
ZELT_EXPORT unsigned int compressBlockTHUMB59TFastestOnlyColorPerceptual1000(unsigned char* img, int width,
                                                                             int startx, int starty, int* colors);
// tables: null allocates them for this call (the seed is kept when that fails).
ZELT_EXPORT unsigned int compressBlockTHUMB59TExhaustive(unsigned char* img, int width, int startx, int starty,
                                                         unsigned int& compressed1, unsigned int& compressed2,
                                                         unsigned int best_error_so_far,
                                                         const ETC2SearchTables* tables = nullptr);
// T mode has 4096 x 4096 = 16777216 ordered colour pairs, each with 8 distances, so the search
// depends on early rejection. Run a fast perceptual variant first and pass its error as
// best_error_so_far: the tighter the bound, the fewer pairs need full evaluation.
ZELT_EXPORT unsigned int compressBlockTHUMB59TExhaustivePerceptual(unsigned char* img, int width, int startx,
                                                                   int starty, unsigned int& compressed1,
                                                                   unsigned int& compressed2,
                                                                   unsigned int best_error_so_far,
                                                                   const ETC2SearchTables* tables = nullptr);

// T tables: block is 16 pixels of R, G, B, 0, entry 4x + y.
ZELT_EXPORT void precalcError59T_col0_R(unsigned char* block, int colorRGB444_packed, unsigned int* precalc_err_col0_R);
// A call handles one colour and so covers 8 distances x 16 pixels = 128 of the table's 32768
// words. Blue plays no part, which is why 256 colours complete the table instead of 4096.
ZELT_EXPORT void precalcError59T_col0_RG(unsigned char* block, int colorRGB444_packed,
                                         unsigned int* precalc_err_col0_RG);
ZELT_EXPORT void precalcError59T_col0_RGB(unsigned char* block, int colorRGB444_packed,
                                          unsigned int* precalc_err_col0_RGB);
// No distance shifts search colour 1, so a call covers 16 words, one for each pixel, and the 16
// red codes complete the table of 256.
ZELT_EXPORT void precalcError59T_col1_R(unsigned char* block, int colorRGB444_packed, unsigned int* precalc_err_col1_R);
ZELT_EXPORT void precalcError59T_col1_RG(unsigned char* block, int colorRGB444_packed,
                                         unsigned int* precalc_err_col1_RG);
ZELT_EXPORT void precalcError59T_col1_RGB(unsigned char* block, int colorRGB444_packed,
                                          unsigned int* precalc_err_col1_RGB);
// The perceptual builders fill tables of the same size as the plain ones and can use the same
// ETC2SearchTables memory, but not for both at once: going from one family to the other requires a
// refill.
ZELT_EXPORT void precalcError59T_col0_Rpercep1000(unsigned char* block, int colorRGB444_packed,
                                                  unsigned int* precalc_err_col0_R);
ZELT_EXPORT void precalcError59T_col0_RGpercep1000(unsigned char* block, int colorRGB444_packed,
                                                   unsigned int* precalc_err_col0_RG);
ZELT_EXPORT void precalcError59T_col0_RGBpercep1000(unsigned char* block, int colorRGB444_packed,
                                                    unsigned int* precalc_err_col0_RGB);
ZELT_EXPORT void precalcError59T_col1_Rpercep1000(unsigned char* block, int colorRGB444_packed,
                                                  unsigned int* precalc_err_col1_R);
ZELT_EXPORT void precalcError59T_col1_RGpercep1000(unsigned char* block, int colorRGB444_packed,
                                                   unsigned int* precalc_err_col1_RG);
ZELT_EXPORT void precalcError59T_col1_RGBpercep1000(unsigned char* block, int colorRGB444_packed,
                                                    unsigned int* precalc_err_col1_RGB);
// Squared channel errors add up and are not negative, so the red error alone is a lower bound of
// the full one. With a best error of 900, a pair that reaches 1000 in red can be dropped whatever
// its green and blue. There are just 16 x 16 = 256 red pairs to test, and each one dropped removes
// 65536 full pairs.
ZELT_EXPORT unsigned int calculateError59TusingPrecalcR(int* colorsRGB444_packed, unsigned int* precalc_err_col0_R,
                                                        unsigned int* precalc_err_col1_R, unsigned int best_error_so_far);
// The second filter, for red pairs that survived the first. Each red-green pair rejected here
// saves the 16 x 16 = 256 combinations of blue.
ZELT_EXPORT unsigned int calculateError59TusingPrecalcRG(int* colorsRGB444_packed, unsigned int* precalc_err_col0_RG,
                                                         unsigned int* precalc_err_col1_RG,
                                                         unsigned int best_error_so_far);
// The tables are enough to find the least error of a pair: at a given distance take the smaller of
// the two entries for each pixel, add up the 16 values, and keep the lowest of the 8 sums. The
// tables must have been built for both colours of the pair.
ZELT_EXPORT unsigned int calculateError59TusingPrecalcRGB(int* colorsRGB444_packed,
                                                          unsigned int* precalc_err_col0_RGB,
                                                          unsigned int* precalc_err_col1_RGB,
                                                          unsigned int best_error_so_far);
// Needs tables from the percep1000 builders and a perceptual bound; plain tables have the same
// type and size, so the compiler cannot notice a mix-up.
ZELT_EXPORT unsigned int calculateError59TusingPrecalcRperceptual1000(int* colorsRGB444_packed,
                                                                      unsigned int* precalc_err_col0_R,
                                                                      unsigned int* precalc_err_col1_R,
                                                                      unsigned int best_error_so_far);
ZELT_EXPORT unsigned int calculateError59TusingPrecalcRGperceptual1000(int* colorsRGB444_packed,
                                                                       unsigned int* precalc_err_col0_RG,
                                                                       unsigned int* precalc_err_col1_RG,
                                                                       unsigned int best_error_so_far);
ZELT_EXPORT unsigned int calculateError59TusingPrecalcRGBperceptual1000(int* colorsRGB444_packed,
                                                                        unsigned int* precalc_err_col0_RGB,
                                                                        unsigned int* precalc_err_col1_RGB,
                                                                        unsigned int best_error_so_far);

// ---- H mode ---------------------------------------------------------------------
ZELT_EXPORT double calculateErrorAndCompress58H(unsigned char* srcimg, int width, int startx, int starty,
                                                unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                                unsigned int& pixel_indices);
// In H mode the lowest bit of the distance index is expressed by the order of the two colours and
// the other two bits are stored. Colours, distance and pixel indices therefore belong together:
// reordering the colours afterwards changes the distance and the meaning of the indices.
ZELT_EXPORT unsigned int calculateErrorAndCompress58Hperceptual1000(unsigned char* srcimg, int width, int startx,
                                                                    int starty, unsigned char (*colorsRGB444)[3],
                                                                    unsigned char& distance,
                                                                    unsigned int& pixel_indices);
// The output is the 58-bit payload, 26 bits of colours and distance and 32 bits of pixel indices,
// to be packed with stuff58bits. The T packer would put the bits in the wrong places.
ZELT_EXPORT double compressBlockTHUMB58HFastest(unsigned char* img, int width, int startx, int starty,
                                                unsigned int& compressed1, unsigned int& compressed2);
ZELT_EXPORT unsigned int compressBlockTHUMB58HFastestPerceptual1000(unsigned char* img, int width, int startx,
                                                                    int starty, unsigned int& compressed1,
                                                                    unsigned int& compressed2);
ZELT_EXPORT double compressBlockTHUMB58HFast(unsigned char* img, int width, int startx, int starty,
                                             unsigned int& compressed1, unsigned int& compressed2);
// Exchanging the two colours gives the same four paint colours, so unordered pairs suffice: 4096 x
// 4097 / 2 = 8390656, about half as many as in T mode.
ZELT_EXPORT unsigned int compressBlockTHUMB58HExhaustive(unsigned char* img, int width, int startx, int starty,
                                                         unsigned int& compressed1, unsigned int& compressed2,
                                                         unsigned int best_error_so_far,
                                                         const ETC2SearchTables* tables = nullptr);
ZELT_EXPORT unsigned int compressBlockTHUMB58HExhaustivePerceptual(unsigned char* img, int width, int startx,
                                                                   int starty, unsigned int& compressed1,
                                                                   unsigned int& compressed2,
                                                                   unsigned int best_error_so_far,
                                                                   const ETC2SearchTables* tables = nullptr);

// H tables: the full builders read a block of 16 pixels of R, G, B, 0; the
// red-green and red builders read the image.
ZELT_EXPORT void precalcError58H(unsigned char* block, unsigned char* color, int colorRGB444_packed,
                                 unsigned int* precalc_errors);
// color and colorRGB444_packed describe the same colour in two forms, so they must agree;
// otherwise errors would be filed under another colour.
ZELT_EXPORT void precalcError58Hperceptual1000(unsigned char* block, unsigned char* color, int colorRGB444_packed,
                                               unsigned int* precalc_errors);
// This builder reads the image, while the full-colour one reads a copied block. Position and width
// must therefore point at the block from which that copy was taken, or the filter would judge
// other pixels than the final evaluation.
ZELT_EXPORT void precalcErrorRG_58H(unsigned char* srcimg, int width, int startx, int starty,
                                    unsigned char (*colorsRGB444)[3], int colorRGB444_packed,
                                    unsigned int* precalc_errors);
ZELT_EXPORT void precalcErrorRG_58Hperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                                  unsigned char (*colorsRGB444)[3], int colorRGB444_packed,
                                                  unsigned int* precalc_errors);
// Red alone has 16 codes, so 16 x 8 x 16 = 2048 words cover it and the table is quickly refilled
// for each block.
ZELT_EXPORT void precalcErrorR_58H(unsigned char* srcimg, int width, int startx, int starty,
                                   unsigned char (*colorsRGB444)[3], int colorRGB444_packed,
                                   unsigned int* precalc_errors);
ZELT_EXPORT void precalcErrorR_58Hperceptual1000(unsigned char* srcimg, int width, int startx, int starty,
                                                 unsigned char (*colorsRGB444)[3], int colorRGB444_packed,
                                                 unsigned int* precalc_errors);
// A single table is enough for the pair, because both H colours are shifted by the distance in the
// same way. The entries of both colours must be built before the call.
ZELT_EXPORT unsigned int calculateErrorFromPrecalc58H(int* colorsRGB444_packed, unsigned int* precalc_errors,
                                                      unsigned int best_error_so_far);
ZELT_EXPORT unsigned int calculateErrorFromPrecalc58Hperceptual1000(int* colorsRGB444_packed,
                                                                    unsigned int* precalc_errors,
                                                                    unsigned int best_error_so_far);
// A lower bound on the full error, as blue can only add to it. Use it between the red test and
// calculateErrorFromPrecalc58H, with the same bound.
ZELT_EXPORT unsigned int calculateErrorFromPrecalcRG58H(int* colorsRGB444_packed, unsigned int* precalc_errors,
                                                        unsigned int best_error_so_far);
ZELT_EXPORT unsigned int calculateErrorFromPrecalcRG58Hperceptual1000(int* colorsRGB444_packed,
                                                                      unsigned int* precalc_errors,
                                                                      unsigned int best_error_so_far);
// The cheapest of the three H tests and the one to run first: a red pair that fails rules out its
// combinations of green and blue in one step.
ZELT_EXPORT unsigned int calculateErrorFromPrecalcR58H(int* colorsRGB444_packed, unsigned int* precalc_errors,
                                                       unsigned int best_error_so_far);
ZELT_EXPORT unsigned int calculateErrorFromPrecalcR58Hperceptual1000(int* colorsRGB444_packed,
                                                                     unsigned int* precalc_errors,
                                                                     unsigned int best_error_so_far);

// ---- two-colour clustering -------------------------------------------------------------
ZELT_EXPORT void computeColorLBG(unsigned char* img, int width, int startx, int starty, unsigned char (*LBG_colors)[3]);
// The five clustering functions share one signature, so a caller can try several and keep the
// colours that give the lowest error. LBG_colors must point to room for two colours of three
// bytes.
ZELT_EXPORT void computeColorLBGfast(unsigned char* img, int width, int startx, int starty,
                                     unsigned char (*LBG_colors)[3]);
// T and H modes shift a base colour by the same amount in red, green and blue, so the resulting
// paint colours differ mainly in brightness. Clustering that disregards brightness leaves that
// difference to the distance and separates the pixels by hue instead.
ZELT_EXPORT void computeColorLBGNotIntensity(unsigned char* img, int width, int startx, int starty,
                                             unsigned char (*LBG_colors)[3]);
ZELT_EXPORT void computeColorLBGNotIntensityFast(unsigned char* img, int width, int startx, int starty,
                                                 unsigned char (*LBG_colors)[3]);
ZELT_EXPORT void computeColorLBGHalfIntensityFast(unsigned char* img, int width, int startx, int starty,
                                                  unsigned char (*LBG_colors)[3]);

// ---- punch-through ------------------------------------------------------------------
ZELT_EXPORT int compressBlockDifferentialWithAlpha(bool isTransparent, unsigned char* img, unsigned char* alphaimg,
                                                   int width, int startx, int starty, unsigned int& compressed1,
                                                   unsigned int& compressed2);
// When the opaque flag of an RGB A1 block is clear, pixel index 2 means transparent, so T mode has
// three paint colours left. The payload belongs with stuff59bitsDiffFalse and
// decompressBlockTHUMB59TAlpha, not with the opaque versions.
ZELT_EXPORT double compressBlockTHUMB59TAlpha(unsigned char* img, unsigned char* alpha, int width, int startx,
                                              int starty, unsigned int& compressed1, unsigned int& compressed2);
// H mode gives up pixel index 2 in the same way. Its payload goes with stuff58bitsDiffFalse and
// decompressBlockTHUMB58HAlpha.
ZELT_EXPORT double compressBlockTHUMB58HAlpha(unsigned char* img, unsigned char* alpha, int width, int startx,
                                              int starty, unsigned int& compressed1, unsigned int& compressed2);
// Takes alpha as a separate plane, because the colours in srcimg do not tell which pixels need the
// transparent index.
ZELT_EXPORT double calculateError59TAlpha(unsigned char* srcimg, unsigned char* alpha, int width, int startx,
                                          int starty, unsigned char (*colorsRGB444)[3], unsigned char& distance,
                                          unsigned int& pixel_indices);
ZELT_EXPORT double calculateErrorAndCompress58HAlpha(unsigned char* srcimg, unsigned char* alphaimg, int width,
                                                     int startx, int starty, unsigned char (*colorsRGB444)[3],
                                                     unsigned char& distance, unsigned int& pixel_indices);
// One width and one position serve three buffers, so the image, its decoded form and the alpha
// plane must have the same dimensions.
ZELT_EXPORT double calcBlockErrorRGBA(unsigned char* img, unsigned char* imgdec, unsigned char* alpha, int width,
                                      int startx, int starty);
// The width comes last here, after the position, whereas the block functions above take it before
// startx and starty. All three are int, so the compiler does not notice swapped arguments.
ZELT_EXPORT bool hasAlpha(unsigned char* alphaimg, int ix, int iy, int width);
} // namespace zeltexture

#endif
