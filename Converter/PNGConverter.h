// PNG reading and writing through libpng.
#ifndef PNGCONVERTER_H
#define PNGCONVERTER_H

#include <cstdint>
#include <cstdio>

bool CheckIsPNG(const char* path);
bool LoadPNG(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height);
// Reads from the current position of an open stream (a file or memory).
bool LoadPNG(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height);
bool SavePNG(const char* path, const uint8_t* data, uint32_t width, uint32_t height);
const char* GetModuleNamePNG();

#endif // PNGCONVERTER_H
