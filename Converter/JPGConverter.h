// JPEG reading and writing through libjpeg.
#ifndef JPGCONVERTER_H
#define JPGCONVERTER_H

#include <cstdint>
#include <cstdio>

// Progressive pictures with more scans than this are refused.
const unsigned kZELJpegMaxScans = 100;

bool CheckIsJPG(const char* path);
bool LoadJPG(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height);
// Reads from the current position of an open stream (a file or memory).
bool LoadJPG(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height);
bool SaveJPG(const char* path, const uint8_t* data, uint32_t width, uint32_t height, uint32_t quality);
// Why the last LoadJPG on this thread failed, when it has a reason beyond an
// invalid file; null otherwise.
const char* GetLastLoadFailureJPG();
const char* GetModuleNameJPG();

#endif // JPGCONVERTER_H
