// The search compressor's working picture: a fixed 4096 x 4096 array of
// 8-bit R, G, B, A pixels of which the top-left xDim x yDim are in use.
#ifndef RORO_IMAGE_H
#define RORO_IMAGE_H

#include <cstdint>

enum
{
    IMAGE_MAX_DIM = 4096
};

struct P_PIXEL
{
    uint8_t rgba[4];
};

struct IMAGE
{
    uint32_t xDim;
    uint32_t yDim;
    // Pixel (x, y) is Pixels[y][x]; bytes R, G, B, A.
    P_PIXEL Pixels[IMAGE_MAX_DIM][IMAGE_MAX_DIM];
};

#endif
