// Writes a framebuffer of ARGB8888 pixels (bytes B, G, R, A) as an RGB PNG.
#ifndef REMOTEFB_PNGDUMP_H
#define REMOTEFB_PNGDUMP_H

#include <cstdint>
#include <string>

// Writes through a temporary file in the same folder and renames it into
// place; on failure nothing is left and the reason is in sError.
bool WriteFramePng(const std::string &sPath, const uint8_t *pbyPixels, uint32_t uiWidth,
                   uint32_t uiHeight, std::string &sError);

#endif
