// The conversion itself, once the options are checked: loading and assembly
// of the inputs, channel swaps, image operations, encoding, and the output
// texture and pictures.
#ifndef CONVERSIONRUN_H
#define CONVERSIONRUN_H

#include "ZELCommandLine.h"
#include "ZELTexture.h"

// Runs the conversion for checked options. Appends every message to
// `messages` and sets `error` on failure. Returns false when the number of
// inputs does not fit -cube or -array: the run then ends at once.
bool RunConversion(const CZELCommandLineParser& parser, const SParameters parameters[eNumCommandLineTokens],
                   CZELTString& messages, bool& error);

// Position of the last '.' of the file name: npos when the name has none (a
// '.' in a directory does not count).
size_t ExtensionDot(const CZELTString& path);

// The path up to the last '.' of its file name, or the whole path when it has none.
CZELTString PathWithoutExtension(const CZELTString& path);

// Name of the picture of one face and array member: ".Out", then ".Face_f"
// and ".Array_a" when there are several, inserted before the extension.
CZELTString DecompressedPictureName(const CZELTString& name, uint32_t face, uint32_t member, uint32_t numFaces,
                                    uint32_t numMembers);

// Resize targets of -pot: the smallest power of two not below the value
// (roundUp) or the largest not above it; 0 gives 1. Values beyond 2^31 give
// 0 when rounding up, a size no resize accepts.
uint32_t PowerOfTwoFor(uint32_t value, bool roundUp);

#endif // CONVERSIONRUN_H
