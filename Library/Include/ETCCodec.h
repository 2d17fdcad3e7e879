// ETC1, ETC2 and EAC image codec and its block functions.
//
// Colour blocks are two 32-bit words, the first holding block bits 63-32;
// a stream stores each word most significant byte first. RGB images are
// 3 bytes a pixel (red, green, blue), rows of width pixels without gaps;
// a block function addresses the 4 x 4 block whose top-left pixel is (x, y).
#ifndef ETCCODEC_H
#define ETCCODEC_H

#include <array>
#include <cstdint>

#include "ZELTExport.h"
#include "ZELTextureDefines.h"

namespace zeltexture
{
// ---- image codec -------------------------------------------------------------

// Encodes one surface given in the intermediate layout of its format (6, 22-26):
// RGB 8.8.8 for ETC1, RGBA 8.8.8.8 for ETC2, one or two 16-bit values for EAC.
// quality 0-3: fast, fast perceptual, exhaustive, exhaustive perceptual (4, 5
// act as 2, 3). Block rows are encoded on worker threads. Returns the bytes
// written; with a null pointer or a zero side, the bytes a call would write;
// 0 when refused. The last argument is not read.
ZELT_EXPORT uint32_t ETCCompress(const void* source, void* destination, const uint32_t& width,
                                 const uint32_t& height, int quality, uint32_t format, bool signedEAC, bool);
// Decodes one surface into width x height pixels of the intermediate layout.
// Returns the bytes written (or needed, with a null pointer); 0 when refused.
// The last argument is not read.
ZELT_EXPORT uint32_t ETCDecompress(const void* source, void* destination, const uint32_t& width,
                                   const uint32_t& height, uint32_t format, bool signedEAC, bool);
// Widens a malloc'ed image of 3 x bitrate / 8 bytes a pixel to a multiple of
// 4 pixels by repeating each row's last pixel. False when nothing changed.
ZELT_EXPORT bool expandToWidthDivByFour(uint8_t*& image, int width, int height, int& expandedWidth,
                                        int& expandedHeight, int bitrate);

// ---- ETC1 block format, decoder and error metrics ----------------------------

// Lookup tables indexed by a signed argument d at d + 255.

ZELT_EXPORT extern const int compressParamsFast[8][4];
// Sixteen rows serve eight table codes: the modifier searches take a row of 2 x table code, so
// code 5 is row 10.
ZELT_EXPORT extern const int compressParams[16][4];
// The format's 2-bit pixel codes do not follow the size of the modifier: 0 is the small positive
// one, 1 the large positive, 2 the small negative and 3 the large negative. This table and
// scramble translate between those codes and positions in ascending order, so each must remain the
// inverse of the other.
ZELT_EXPORT extern const int unscramble[4];
ZELT_EXPORT extern const int scramble[4];
// Covers the differences of two 8-bit values: -255 is entry 0, 0 is entry 255 and 255 is entry
// 510.
ZELT_EXPORT extern const std::array<int, 511> square_table;
// The perceptual metric weighs the channels differently, hence one table for each of them.
ZELT_EXPORT extern const std::array<int, 511> square_table_percep_red;
ZELT_EXPORT extern const std::array<int, 511> square_table_percep_green;
ZELT_EXPORT extern const std::array<int, 511> square_table_percep_blue;
// Reaches from -255 to 512, which is ample for an 8-bit base plus an ETC1 modifier of at most 183
// either way, so the sum can be looked up without a range test.
ZELT_EXPORT extern const std::array<int, 768> clamp_table;
// The added 255 saves a step: subtracting the source value gives the index for the square tables
// directly. A decoded 200 against a source of 210 is 455 - 210 = 245, the entry for -10.
ZELT_EXPORT extern const std::array<int, 768> clamp_table_plus_255;

// Handles both ETC1 modes. The diff bit chooses between two separate 4-bit base colours and a
// 5-bit colour with a signed 3-bit offset; the flip bit chooses between halves side by side and
// halves stacked. The image must have room for the whole block, up to (x + 3, y + 3).
ZELT_EXPORT void decompressBlockDiffFlip(unsigned int word1, unsigned int word2, uint8_t* image, int width, int x,
                                         int y);
ZELT_EXPORT double calcBlockErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x, int y);
// Weighted errors are on another scale than those of calcBlockErrorRGB, so compare candidates with
// one metric throughout.
ZELT_EXPORT double calcBlockPerceptualErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x,
                                               int y);
// Converts between a word in host order and its stream order; needed on little-endian hosts before
// a word is stored or after it is loaded.
ZELT_EXPORT unsigned int big_endian(unsigned int word);

// ---- ETC1 fast block encoders -------------------------------------------------

ZELT_EXPORT void computeAverageColor2x4noQuantFloat(const uint8_t* image, int width, int x, int y, float* average);
// 4x2 is four pixels wide and two high, a half of a flipped block whose second half starts at y +
// 2; the 2x4 halves start at x and x + 2. The averages stay unrounded so that the quantisers can
// choose the rounding of the three channels together.
ZELT_EXPORT void computeAverageColor4x2noQuantFloat(const uint8_t* image, int width, int x, int y, float* average);

// Modifier search for one sub-block and one modifier row (2 x table code).
ZELT_EXPORT int compressBlockWithTable2x4(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                          unsigned int* msb, unsigned int* lsb);
// Returns an integer error, where the version without 1000 returns a float; do not compare a
// result of one with a result of the other.
ZELT_EXPORT int compressBlockWithTable2x4percep1000(const uint8_t* image, int width, int x, int y,
                                                    const uint8_t* base, int row, unsigned int* msb,
                                                    unsigned int* lsb);
ZELT_EXPORT float compressBlockWithTable2x4percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                                  int row, unsigned int* msb, unsigned int* lsb);
// The two bits of a pixel index come back separately, because the second block word keeps the high
// bits of the 16 pixels in its upper half and the low bits in its lower half.
ZELT_EXPORT int compressBlockWithTable4x2(const uint8_t* image, int width, int x, int y, const uint8_t* base, int row,
                                          unsigned int* msb, unsigned int* lsb);
ZELT_EXPORT int compressBlockWithTable4x2percep1000(const uint8_t* image, int width, int x, int y,
                                                    const uint8_t* base, int row, unsigned int* msb,
                                                    unsigned int* lsb);
ZELT_EXPORT float compressBlockWithTable4x2percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                                  int row, unsigned int* msb, unsigned int* lsb);

// Modifier search over the eight tables; returns the best error.
ZELT_EXPORT int tryalltables_3bittable2x4(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                          unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb);
// bestTable is the 3-bit code that goes into the block, 0 to 7, and not the row number the
// single-table searches take.
ZELT_EXPORT int tryalltables_3bittable2x4percep1000(const uint8_t* image, int width, int x, int y,
                                                    const uint8_t* base, unsigned int& bestTable,
                                                    unsigned int& bestMsb, unsigned int& bestLsb);
ZELT_EXPORT int tryalltables_3bittable2x4percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                                unsigned int& bestTable, unsigned int& bestMsb,
                                                unsigned int& bestLsb);
ZELT_EXPORT int tryalltables_3bittable4x2(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                          unsigned int& bestTable, unsigned int& bestMsb, unsigned int& bestLsb);
ZELT_EXPORT int tryalltables_3bittable4x2percep1000(const uint8_t* image, int width, int x, int y,
                                                    const uint8_t* base, unsigned int& bestTable,
                                                    unsigned int& bestMsb, unsigned int& bestLsb);
ZELT_EXPORT int tryalltables_3bittable4x2percep(const uint8_t* image, int width, int x, int y, const uint8_t* base,
                                                unsigned int& bestTable, unsigned int& bestMsb,
                                                unsigned int& bestLsb);

// Joint colour quantisers: 5-bit codes (and their 8-bit expansion) or 4-bit codes.
ZELT_EXPORT void quantize555ColorCombined(const float* average, int* codes, uint8_t* expanded);
// A modifier shifts red, green and blue by the same amount, so it can repair an error common to
// the three but not one that differs between them. Rounding them jointly favours the first kind. A
// 5-bit code expands by repeating its top bits: 17 becomes 136 + 4 = 140.
ZELT_EXPORT void quantize555ColorCombinedPerceptual(const float* average, int* codes, uint8_t* expanded);
// Gives no 8-bit colour, so the caller has to expand the codes; the format repeats the four bits,
// which turns 9 into 153.
ZELT_EXPORT void quantize444ColorCombined(const float* average, int* codes);
ZELT_EXPORT void quantize444ColorCombinedPerceptual(const float* average, int* codes);

// Differential mode is open to a pair of 5-bit colours when the second minus the first lies in -4
// to 3 for each channel: 10 and 13 fit, 10 and 14 do not. Other pairs need the individual mode
// with its 4-bit colours.
ZELT_EXPORT void compressBlockDiffFlipAverage(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                              unsigned int& word2);
ZELT_EXPORT void compressBlockDiffFlipAveragePerceptual(const uint8_t* image, int width, int x, int y,
                                                        unsigned int& word1, unsigned int& word2);
ZELT_EXPORT void compressBlockDiffFlipCombined(const uint8_t* image, int width, int x, int y, unsigned int& word1,
                                               unsigned int& word2);
ZELT_EXPORT void compressBlockDiffFlipCombinedPerceptual(const uint8_t* image, int width, int x, int y,
                                                         unsigned int& word1, unsigned int& word2);

// Average-colour starting points of the exhaustive searches.
ZELT_EXPORT unsigned int compressBlockOnlyDiffFlipAverage(const uint8_t* image, int width, int x, int y,
                                                          unsigned int& word1, unsigned int& word2, int* colour1,
                                                          int* colour2, int& flip);
// Unlike the plain version, this one hands back no colours or flip bit, just the words and the
// error.
ZELT_EXPORT unsigned int compressBlockOnlyDiffFlipAveragePerceptual1000(const uint8_t* image, int width, int x,
                                                                        int y, unsigned int& word1,
                                                                        unsigned int& word2);
// The halves of an individual block share no colour, so their errors are independent: top plus
// bottom rates the flipped block and left plus right the other. Having all four apart lets a
// search bound each half by itself.
ZELT_EXPORT unsigned int compressBlockOnlyIndividualAverage(
    const uint8_t* image, int width, int x, int y, unsigned int& word1, unsigned int& word2, int* colour1,
    int* colour2, int& flip, unsigned int& errorTop, unsigned int& errorBottom, unsigned int& errorLeft,
    unsigned int& errorRight, int* colourTop, int* colourBottom, int* colourLeft, int* colourRight);
ZELT_EXPORT unsigned int compressBlockOnlyIndividualAveragePerceptual1000(
    const uint8_t* image, int width, int x, int y, unsigned int& word1, unsigned int& word2, int* colour1,
    int* colour2, int& flip, unsigned int& errorTop, unsigned int& errorBottom, unsigned int& errorLeft,
    unsigned int& errorRight, int* colourTop, int* colourBottom, int* colourLeft, int* colourRight);

// Best of the average and the combined encoder; `decoded` is scratch of the
// same width. The first returns the chosen block's error.
ZELT_EXPORT double compressBlockDiffFlipFast(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                             unsigned int& word1, unsigned int& word2);
// Returns no error, unlike the plain version; a caller that needs one has to decode the words and
// measure the block.
ZELT_EXPORT void compressBlockDiffFlipFastPerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                                     unsigned int& word1, unsigned int& word2);

// ---- ETC1 exhaustive block encoders -------------------------------------------

ZELT_EXPORT unsigned int compressBlockETC1Exhaustive(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                                     unsigned int& word1, unsigned int& word2);
ZELT_EXPORT unsigned int compressBlockETC1ExhaustivePerceptual(const uint8_t* image, uint8_t* decoded, int width,
                                                               int x, int y, unsigned int& word1,
                                                               unsigned int& word2);
// Searches bounded by `bound`; return the error of the block written.
ZELT_EXPORT unsigned int compressBlockIndividualExhaustive(const uint8_t* image, int width, int x, int y,
                                                           unsigned int& word1, unsigned int& word2,
                                                           unsigned int bound);
// `bound` must be a perceptual error on the same scale as the result, not one from the plain
// search.
ZELT_EXPORT unsigned int compressBlockIndividualExhaustivePerceptual(const uint8_t* image, int width, int x, int y,
                                                                     unsigned int& word1, unsigned int& word2,
                                                                     unsigned int bound);
// The second colour is tied to within -4 to 3 steps of the first, so the halves cannot be searched
// independently as in individual mode. That makes this the larger search, and a tight bound from
// an average-colour start is worth the more.
ZELT_EXPORT unsigned int compressBlockDifferentialExhaustive(const uint8_t* image, int width, int x, int y,
                                                             unsigned int& word1, unsigned int& word2,
                                                             unsigned int bound);
ZELT_EXPORT unsigned int compressBlockDifferentialExhaustivePerceptual(const uint8_t* image, int width, int x,
                                                                       int y, unsigned int& word1,
                                                                       unsigned int& word2, unsigned int bound);
// Rates one base colour (only its blue is read) against every table for the
// four half-blocks of a block copy, from precomputed red-green errors.
ZELT_EXPORT void tryalltables_3bittable_all_subblocks_using_precalc(
    const uint8_t* block, const uint8_t* colour, const unsigned int* errorTL, const unsigned int* errorTR,
    const unsigned int* errorBL, const unsigned int* errorBR, unsigned int& top, unsigned int& bottom,
    unsigned int& left, unsigned int& right, unsigned int bound);
// The four error arrays belong to the 2 x 2 quadrants. Each quadrant lies in two half-blocks, so
// its error is worked out once and used twice: top is TL + TR, bottom BL + BR, left TL + BL and
// right TR + BR.
ZELT_EXPORT void tryalltables_3bittable_all_subblocks_using_precalc_perceptual1000(
    const uint8_t* block, const uint8_t* colour, const unsigned int* errorTL, const unsigned int* errorTR,
    const unsigned int* errorBL, const unsigned int* errorBR, unsigned int& top, unsigned int& bottom,
    unsigned int& left, unsigned int& right, unsigned int bound);

// ---- EAC alpha and 11-bit R/RG codecs ----------------------------------------

ZELT_EXPORT extern const int alphaBase[16][4];

// Must run before the 8-bit alpha functions, which take the filled table as an argument. alphaBase
// holds four of the eight modifiers of a row; the format pairs each modifier m with -m - 1, so -3
// goes with 2.
ZELT_EXPORT void setupAlphaTable(bool, int (*table)[8]);
// A block is 8 bytes: the base value, a byte shared by multiplier and table code, and 48 bits for
// sixteen 3-bit indices. `alpha` is a plane of its own with one byte a pixel.
ZELT_EXPORT void decompressBlockAlpha(const uint8_t* block, uint8_t* alpha, int width, int height, int x, int y,
                                      const int (*table)[8]);
// The position comes before the size here, the reverse of the decoder's order. The four are plain
// ints, so the compiler does not notice when they are exchanged.
ZELT_EXPORT void compressBlockAlphaFast(const uint8_t* alpha, int x, int y, int width, int height, uint8_t* block,
                                        const int (*table)[8]);
ZELT_EXPORT void compressBlockAlphaSlow(const uint8_t* alpha, int x, int y, int width, int height, uint8_t* block,
                                        const int (*table)[8]);
// In the unsigned format the base is scaled to 11 bits as base x 8 + 4, and the modifier is
// multiplied by multiplier x 8. Base 100, multiplier 2 and modifier 5 give 804 + 80 = 884, which
// widens to 28288 + 13 = 28301. Multiplier 0 adds the bare modifier.
ZELT_EXPORT int get16bits11bits(int base, int tableCode, int multiplier, int index, bool isSigned);
// The signed format has no + 4, reads the base as a signed byte with -128 treated as -127, and
// limits the 11-bit value to -1023 to 1023.
ZELT_EXPORT int get16bits11signed(int base, int tableCode, int multiplier, int index);
// The plane is declared unsigned for both kinds; with isSigned the same 16 bits hold a signed
// value. A two-channel block is two such 8-byte blocks, red first.
ZELT_EXPORT void decompressBlockAlpha16bit(const uint8_t* block, uint16_t* plane, int width, int height, int x,
                                           int y, bool isSigned);
// Null when the 2 MiB table cannot be allocated.
ZELT_EXPORT int* setupValtableAlpha(bool isSigned);
// Releases a table from setupValtableAlpha; call it after the last block that uses the table is
// done.
ZELT_EXPORT void clearUpValtableAlpha(int* table);
// The index spans 256 bases, 16 table codes, 16 multipliers and 8 pixel indices, which makes
// 524288 entries; at 4 bytes each that is the 2 MiB of the value table. Filling and reading the
// table must use the same index.
ZELT_EXPORT int getPremulIndex(int base, int tableCode, int multiplier, int index);
// A result at or above `bound` tells no more than that the candidate is not better than the best
// one so far.
ZELT_EXPORT double calcError(const uint16_t* plane, int x, int y, int width, int height, int base, int tableCode,
                             int multiplier, double bound, const int* valueTable);
// valueTable must have been built with the same isSigned, or the candidates are rated by values
// the decoder will not produce.
ZELT_EXPORT void compressBlockAlpha16(const uint16_t* plane, int x, int y, int width, int height, uint8_t* block,
                                      bool isSigned, const int* valueTable);
ZELT_EXPORT uint8_t getbit(uint8_t input, int from, int to);
ZELT_EXPORT int clamp(int value);

// ---- ETC2 block layouts and decoders -----------------------------------------

ZELT_EXPORT extern const uint8_t table59T[8];
// The index has three bits, but an H block stores just two of them; the lowest is carried by the
// order of its two colours. That is why it needs 58 bits where a T block needs 59.
ZELT_EXPORT extern const uint8_t table58H[8];

// The payload is 27 bits, two 4-bit-per-channel colours and a 3-bit distance index, next to 32
// index bits. The five bits left over in the block must make red overflow in differential mode,
// which is how a decoder recognises a T block.
ZELT_EXPORT void stuff59bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2);
// For the format with 1-bit alpha, where the diff bit's place says whether the block is opaque;
// cleared, it allows transparent pixels.
ZELT_EXPORT void stuff59bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1,
                                      unsigned int& word2);
// Here green must overflow while red must not, which takes one spare bit more than in a T block.
ZELT_EXPORT void stuff58bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2);
ZELT_EXPORT void stuff58bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1,
                                      unsigned int& word2);
// A planar block has no pixel indices: three colours of 6 + 7 + 6 bits fill the 57 bits, split
// over two words. Blue must overflow while red and green stay in range.
ZELT_EXPORT void stuff57bits(unsigned int payload1, unsigned int payload2, unsigned int& word1, unsigned int& word2);
// Undoes stuff59bits by dropping the mode bits; the result is what the T block decoders take.
ZELT_EXPORT void unstuff59bits(unsigned int word1, unsigned int word2, unsigned int& payload, unsigned int& indices);
ZELT_EXPORT void unstuff58bits(unsigned int word1, unsigned int word2, unsigned int& payload, unsigned int& indices);
ZELT_EXPORT void unstuff57bits(unsigned int word1, unsigned int word2, unsigned int& payload1,
                               unsigned int& payload2);

ZELT_EXPORT void compressColor(int redBits, int greenBits, int blueBits, const uint8_t (*source)[3],
                               uint8_t (*destination)[3]);
// Widens by repeating the top bits, so 4 bits reach the full range: 0 stays 0, 9 becomes 153 and
// 15 becomes 255.
ZELT_EXPORT void decompressColor(int redBits, int greenBits, int blueBits, const uint8_t (*source)[3],
                                 uint8_t (*destination)[3]);
// Exchanging the colours is not neutral. In an H block the pixel indices 0 and 1 must trade places
// with 2 and 3, and the order also carries a distance bit; in a T block the two colours have
// different roles.
ZELT_EXPORT void swapColors(uint8_t (*colours)[3]);
ZELT_EXPORT void copyColors(const uint8_t (*source)[3], uint8_t (*destination)[3]);
ZELT_EXPORT void sortColorsRGB444(uint8_t (*colours)[3]);
ZELT_EXPORT void packBlock59T(const uint8_t (*colours)[3], uint8_t distance, unsigned int rasterIndices,
                              unsigned int& payload, unsigned int& indices);
// Raster order runs along rows, while the format counts down columns and keeps high and low index
// bits apart. The pixel right of the first one is number 1 in raster order but number 4 in the
// block.
ZELT_EXPORT unsigned int indexConversion(int rasterIndices);
// A T block paints with the first colour alone and with the second one raised by the distance,
// unchanged and lowered by it.
ZELT_EXPORT void calculatePaintColors59T(uint8_t distance, uint8_t pattern, const uint8_t (*colours)[3],
                                         uint8_t (*paint)[3]);
// An H block uses both colours alike, each raised and lowered by the distance.
ZELT_EXPORT void calculatePaintColors58H(uint8_t distance, uint8_t pattern, const uint8_t (*colours)[3],
                                         uint8_t (*paint)[3]);

// With the diff bit clear the block is individual. Otherwise the 5-bit sums are tested in the
// order red, green, blue, and the first one outside 0 to 31 selects T, H or planar. A red base of
// 30 with offset 3 gives 33, hence a T block. The order matters because a later channel may
// overflow too.
ZELT_EXPORT void decompressBlockETC2(unsigned int word1, unsigned int word2, uint8_t* image, int width, int x, int y);
// This format has no individual mode, since the diff bit is used as the opaque flag, so a word
// pair must not be passed to the plain ETC2 decoder instead.
ZELT_EXPORT void decompressBlockETC21BitAlpha(unsigned int word1, unsigned int word2, uint8_t* image, uint8_t* alpha,
                                              int width, int x, int y);
// Takes the payload from unstuff59bits, not the raw block words.
ZELT_EXPORT void decompressBlockTHUMB59T(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x,
                                         int y);
ZELT_EXPORT void decompressBlockTHUMB58H(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x,
                                         int y);
// In a block that is not opaque, pixel index 2 means a transparent pixel instead of its paint
// colour.
ZELT_EXPORT void decompressBlockTHUMB59TAlpha(unsigned int payload, unsigned int indices, uint8_t* image,
                                              uint8_t* alpha, int width, int x, int y);
ZELT_EXPORT void decompressBlockTHUMB58HAlpha(unsigned int payload, unsigned int indices, uint8_t* image,
                                              uint8_t* alpha, int width, int x, int y);
// Interpolates from the colour at the block's origin and those four pixels to the right and four
// below. With 100 at the origin and below and 140 to the right, the pixel at column 2 gets (2 x 40
// + 400 + 2) / 4, which is 120.
ZELT_EXPORT void decompressBlockPlanar57(unsigned int payload1, unsigned int payload2, uint8_t* image, int width,
                                         int x, int y);
// The channels of a planar block do not affect each other, so separate errors let an encoder
// choose the best red, green and blue independently.
ZELT_EXPORT void decompressBlockPlanar57errorPerComponent(unsigned int payload1, unsigned int payload2,
                                                          uint8_t* image, int width, int x, int y,
                                                          const uint8_t* source, unsigned int& errorRed,
                                                          unsigned int& errorGreen, unsigned int& errorBlue);
// In a block that is not opaque, index 2 is transparent and index 0 takes the base colour
// unmodified, so the usual small modifiers do not apply.
ZELT_EXPORT void decompressBlockDifferentialWithAlpha(unsigned int word1, unsigned int word2, uint8_t* image,
                                                      uint8_t* alpha, int width, int x, int y);
} // namespace zeltexture

#endif
