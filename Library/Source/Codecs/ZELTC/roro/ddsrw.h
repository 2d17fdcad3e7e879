// DDS file headers for ZELTC data ("ZEL1", "ZEL2", "RORO") and for DXT1 to
// DXT5 data: filling, writing and reading.
#ifndef RORO_DDSRW_H
#define RORO_DDSRW_H

#include <cstdint>
#include <cstdio>

#include "ZELTExport.h"

// The 124-byte header that follows the magic "DDS ", as 31 words.
struct DDS_HEADER
{
    uint32_t dwSize;
    uint32_t dwFlags;
    uint32_t dwHeight;
    uint32_t dwWidth;
    uint32_t dwPitchOrLinearSize;
    uint32_t dwDepth;
    uint32_t dwMipMapCount;
    uint32_t dwReserved1[11];
    uint32_t dwPfSize;
    uint32_t dwPfFlags;
    uint32_t dwFourCC;
    uint32_t dwRGBBitCount;
    uint32_t dwRBitMask;
    uint32_t dwGBitMask;
    uint32_t dwBBitMask;
    uint32_t dwABitMask;
    uint32_t dwCaps;
    uint32_t dwCaps2;
    uint32_t dwCaps3;
    uint32_t dwCaps4;
    uint32_t dwReserved2;
};

// ZELTCVersion 1 or 2; RORO marks version-1 data in the search compressor's
// own layout.
ZELT_EXPORT void FillInDDSHeader(DDS_HEADER* header, int width, int height, int mipCount, int twoBpp,
                                 int ZELTCVersion, int roro);
// DXTVersion 1 to 5; anything else ends the process with status 1.
ZELT_EXPORT void FillInDXTnDDSHeader(DDS_HEADER* header, int width, int height, int mipCount, int DXTVersion);
// Ends the process with status 1 for a FourCC other than "DXT1" to "DXT5".
ZELT_EXPORT void InterpretDXTnDDSHeader(const DDS_HEADER* header, int* width, int* height, int* mipCount,
                                        int* DXTVersion);
// Writes "DDS " and the header; returns 0.
ZELT_EXPORT int WriteDDSHeader(FILE* stream, const DDS_HEADER* header);
// 1 for a whole DXTn header, else 0 with a message.
ZELT_EXPORT int ReadDXTnDDSHeader(FILE* stream, DDS_HEADER* header);
// The ZELTC version (1 or 2) of a whole, sound ZELTC header, else 0 with a
// message.
ZELT_EXPORT int ReadDDSHeader(FILE* stream, DDS_HEADER* header, int* roro);

#endif
