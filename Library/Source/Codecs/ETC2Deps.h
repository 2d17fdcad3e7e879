// Block functions of the ETC core used by the ETC2 encoders.
#ifndef ETC2DEPS_H
#define ETC2DEPS_H

#include <cstdint>

#include "ZELTExport.h"

namespace zeltexture
{
ZELT_EXPORT void decompressBlockDiffFlip(unsigned int word1, unsigned int word2, uint8_t* image, int width, int x,
                                         int y);
// One width and one x, y serve both images, so source and decoded need the same row length and
// hold the block at the same place.
ZELT_EXPORT double calcBlockErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x, int y);
ZELT_EXPORT double calcBlockPerceptualErrorRGB(const uint8_t* source, const uint8_t* decoded, int width, int x,
                                               int y);
// Results come back three ways: the return value, the block in word1 and word2, and the writable
// decoded image.
ZELT_EXPORT double compressBlockDiffFlipFast(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                             unsigned int& word1, unsigned int& word2);
// Unlike compressBlockDiffFlipFast this returns nothing, so a caller that compares modes must
// measure the decoded block itself, for example with calcBlockPerceptualErrorRGB.
ZELT_EXPORT void compressBlockDiffFlipFastPerceptual(const uint8_t* image, uint8_t* decoded, int width, int x, int y,
                                                     unsigned int& word1, unsigned int& word2);
// bound is passed by value, so a caller that tries several encoders must lower its own best
// between the calls.
ZELT_EXPORT unsigned int compressBlockDifferentialExhaustive(const uint8_t* image, int width, int x, int y,
                                                             unsigned int& word1, unsigned int& word2,
                                                             unsigned int bound);
ZELT_EXPORT unsigned int compressBlockDifferentialExhaustivePerceptual(const uint8_t* image, int width, int x,
                                                                       int y, unsigned int& word1,
                                                                       unsigned int& word2, unsigned int bound);
ZELT_EXPORT unsigned int compressBlockIndividualExhaustive(const uint8_t* image, int width, int x, int y,
                                                           unsigned int& word1, unsigned int& word2,
                                                           unsigned int bound);
ZELT_EXPORT unsigned int compressBlockIndividualExhaustivePerceptual(const uint8_t* image, int width, int x, int y,
                                                                     unsigned int& word1, unsigned int& word2,
                                                                     unsigned int bound);
// Works with five bits per channel. ETC widens such a code by repeating its top bits: 31 becomes
// 255 and 16 becomes 132.
ZELT_EXPORT void quantize555ColorCombined(const float* average, int* codes, uint8_t* expanded);
// T mode needs 59 bits: two RGB444 colours (24), a distance index (3) and 16 two-bit pixel indices
// (32). The payload is thus 27 bits wide and must be spread around the bits by which a decoder
// recognises the mode.
ZELT_EXPORT void stuff59bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2);
// In the RGB A1 format of ETC2 the differential bit serves as the opaque flag, and a block with
// transparent pixels has it clear.
ZELT_EXPORT void stuff59bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1,
                                      unsigned int& word2);
// H mode stores 24 + 2 + 32 bits, one fewer than T, because the lowest bit of the distance index
// follows from the order of the two colours. Swapping them in the payload changes the distance.
ZELT_EXPORT void stuff58bits(unsigned int payload, unsigned int indices, unsigned int& word1, unsigned int& word2);
ZELT_EXPORT void stuff58bitsDiffFalse(unsigned int payload, unsigned int indices, unsigned int& word1,
                                      unsigned int& word2);
// Planar blocks have no pixel indices. Three colours of 6 + 7 + 6 bits make 57, too many for one
// word, hence two payload parts.
ZELT_EXPORT void stuff57bits(unsigned int payload1, unsigned int payload2, unsigned int& word1, unsigned int& word2);
ZELT_EXPORT void decompressBlockTHUMB59T(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x,
                                         int y);
ZELT_EXPORT void decompressBlockTHUMB58H(unsigned int payload, unsigned int indices, uint8_t* image, int width, int x,
                                         int y);
ZELT_EXPORT void decompressBlockTHUMB59TAlpha(unsigned int payload, unsigned int indices, uint8_t* image,
                                              uint8_t* alpha, int width, int x, int y);
ZELT_EXPORT void decompressBlockTHUMB58HAlpha(unsigned int payload, unsigned int indices, uint8_t* image,
                                              uint8_t* alpha, int width, int x, int y);
ZELT_EXPORT void decompressBlockPlanar57(unsigned int payload1, unsigned int payload2, uint8_t* image, int width,
                                         int x, int y);
// Reports red, green and blue errors apart, the form in which the exhaustive planar encoders take
// their channel bounds.
ZELT_EXPORT void decompressBlockPlanar57errorPerComponent(unsigned int payload1, unsigned int payload2,
                                                          uint8_t* image, int width, int x, int y,
                                                          const uint8_t* source, unsigned int& errorRed,
                                                          unsigned int& errorGreen, unsigned int& errorBlue);
ZELT_EXPORT void decompressBlockDifferentialWithAlpha(unsigned int word1, unsigned int word2, uint8_t* image,
                                                      uint8_t* alpha, int width, int x, int y);
} // namespace zeltexture

#endif
