// The search compressor's working picture: a fixed 4096 x 4096 array of
// 8-bit R, G, B, A pixels of which the top-left xDim x yDim are in use.
#ifndef RORO_IMAGE_H
#define RORO_IMAGE_H

enum
{
    IMAGE_MAX_DIM = 4096
};

struct IMAGE
{
    int xDim;
    int yDim;
    // Pixel (x, y) is Pixels[y][x]; bytes R, G, B, A.
    unsigned char Pixels[IMAGE_MAX_DIM][IMAGE_MAX_DIM][4];
};

#endif
