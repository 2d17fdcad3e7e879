// BMP reading and writing for the converter's picture buffer.
#ifndef BMPCONVERTER_H
#define BMPCONVERTER_H

#include <cstdint>
#include <cstdio>

struct BMPFileHeader
{
    uint8_t signature[2];
    uint32_t fileSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t dataOffset;
};

struct BMPCoreHeader1
{
    uint32_t headerSize;
    uint16_t width;
    uint16_t height;
    uint16_t planes;
    uint16_t bitsPerPixel;
};

struct BMPInfoHeaderv5
{
    uint32_t headerSize;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitsPerPixel;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPixelsPerMetre;
    int32_t yPixelsPerMetre;
    uint32_t coloursUsed;
    uint32_t importantColours;
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t alphaMask;
    // Remainder of the 108- and 124-byte headers, kept as read.
    uint8_t extra[124 - 56];
};

bool CheckIsBMP(const char* path);
bool LoadBMP(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height);
// Reads from the start of an open stream (a file or memory).
bool LoadBMP(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height);
bool ReadColoursInfo(FILE* file, uint8_t* data, BMPInfoHeaderv5& header, BMPFileHeader& fileHeader);
bool ReadColoursCorev1(FILE* file, uint8_t* data, const BMPCoreHeader1& header, BMPFileHeader& fileHeader);
bool SaveBMP(const char* path, const uint8_t* data, uint32_t width, uint32_t height);

#endif // BMPCONVERTER_H
