/*
 * Adds up squared byte differences, widened to int so negative ones survive.
 */
#include "tools.h"

int SQColDist(const unsigned char a[4], const unsigned char b[4])
{
    int sum = 0;
    for (int c = 0; c < 4; ++c)
    {
        const int d = static_cast<int>(a[c]) - static_cast<int>(b[c]);
        sum += d * d;
    }
    return sum;
}
