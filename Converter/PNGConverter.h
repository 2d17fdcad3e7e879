// PNG reading and writing through libpng.
#ifndef PNGCONVERTER_H
#define PNGCONVERTER_H

#include <cstdint>
#include <cstdio>
#include <functional>

// Provides the block a picture of width x height RGBA 8.8.8.8 pixels is
// decoded into; the provider keeps it (null refuses the picture).
using ZELPictureBlockProvider = std::function<uint8_t*(uint32_t width, uint32_t height)>;

bool CheckIsPNG(const char* path);
// Decodes into a new[] block handed over in data, or, with a provider, into
// the provider's block (data then points into it and stays the provider's).
bool LoadPNG(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height,
             const ZELPictureBlockProvider* provider = nullptr);
// Reads from the current position of an open stream (a file or memory).
bool LoadPNG(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height,
             const ZELPictureBlockProvider* provider = nullptr);
bool SavePNG(const char* path, const uint8_t* data, uint32_t width, uint32_t height);
const char* GetModuleNamePNG();

#endif // PNGCONVERTER_H
