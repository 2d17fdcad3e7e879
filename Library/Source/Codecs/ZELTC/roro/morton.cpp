#include "morton.h"

#include <cassert>

int ValIsPOW2(int n)
{
    const uint32_t u = static_cast<uint32_t>(n);
    return (u != 0 && (u & (u - 1)) == 0) ? 1 : 0;
}

uint32_t TwiddleUV(uint32_t YSize, uint32_t XSize, uint32_t YPos, uint32_t XPos, int linear)
{
    assert(YPos < YSize && XPos < XSize);
    if (linear)
        return XPos + XSize * YPos;
    assert(ValIsPOW2(static_cast<int>(YSize)) && ValIsPOW2(static_cast<int>(XSize)));

    const uint32_t smaller = XSize < YSize ? XSize : YSize;
    uint32_t n = 0;
    while ((1u << n) < smaller)
        ++n;
    uint32_t result = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        result |= ((YPos >> i) & 1u) << (2 * i);
        result |= ((XPos >> i) & 1u) << (2 * i + 1);
    }
    const uint32_t longer = XSize > YSize ? XPos : YPos;
    return result | ((longer >> n) << (2 * n));
}
