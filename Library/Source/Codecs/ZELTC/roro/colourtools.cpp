/*
 * Tracks how far a set of four-channel colours reaches along four axes, and blends pairs of 8-bit
 * colours in float. A box has to be started by one of the Init functions, since adding a colour
 * only widens ranges that are already there. One shared projection, the dot product of colour and
 * axis, serves adding, offsetting and clamping, so all three measure colours alike.
 */
#include "colourtools.h"

namespace
{
const float kLargest = 3.4028235e38f;

template <typename T>
float project(const ORIENTED_BBOX* box, int axis, const T colour[4])
{
    float p = 0.0f;
    for (int j = 0; j < 4; ++j)
        p += box->Axes[axis][j] * static_cast<float>(colour[j]);
    return p;
}

template <typename T>
void addColour(ORIENTED_BBOX* box, const T colour[4])
{
    for (int i = 0; i < 4; ++i)
    {
        const float p = project(box, i, colour);
        // Both tests must run: on an empty box the first colour has to set Min and Max alike, so
        // the second is no else branch.
        if (box->Min[i] > p)
            box->Min[i] = p;
        if (p > box->Max[i])
            box->Max[i] = p;
    }
}
} // namespace

void InitOrientedBBox(ORIENTED_BBOX* box, const float axes[16])
{
    for (int i = 0; i < 4; ++i)
    {
        for (int j = 0; j < 4; ++j)
            box->Axes[i][j] = axes[4 * i + j];
        // The inverted range stands for empty: the first added colour replaces both ends, and
        // ClampToOrientedBBox recognises the state by Min exceeding Max.
        box->Min[i] = kLargest;
        box->Max[i] = -kLargest;
    }
}

void InitOrientedBBoxToSingleColour(ORIENTED_BBOX* box, const float colour[4])
{
    for (int i = 0; i < 4; ++i)
    {
        for (int j = 0; j < 4; ++j)
            box->Axes[i][j] = i == j ? 1.0f : 0.0f;
        box->Min[i] = colour[i];
        box->Max[i] = colour[i];
    }
}

void AddFColourToOrientedBBox(ORIENTED_BBOX* box, const float colour[4])
{
    addColour(box, colour);
}

void AddIColourToOrientedBBox(ORIENTED_BBOX* box, const uint8_t colour[4])
{
    addColour(box, colour);
}

void OffsetOrientedBBox(ORIENTED_BBOX* box, const uint8_t offset[4])
{
    for (int i = 0; i < 4; ++i)
    {
        const float d = project(box, i, offset);
        box->Min[i] += d;
        box->Max[i] += d;
    }
}

float SizeOfOrientedBBox(const ORIENTED_BBOX* box)
{
    return (((box->Max[0] - box->Min[0]) + (box->Max[1] - box->Min[1])) + (box->Max[2] - box->Min[2])) +
           (box->Max[3] - box->Min[3]);
}

void ClampToOrientedBBox(const ORIENTED_BBOX* box, float colour[4])
{
    // An empty box (no colour added) bounds nothing: the colour stays.
    for (int i = 0; i < 4; ++i)
        if (box->Min[i] > box->Max[i])
            return;
    float p[4];
    bool clamped = false;
    for (int i = 0; i < 4; ++i)
    {
        p[i] = project(box, i, colour);
        if (box->Min[i] > p[i])
        {
            p[i] = box->Min[i];
            clamped = true;
        }
        else if (p[i] > box->Max[i])
        {
            p[i] = box->Max[i];
            clamped = true;
        }
    }
    if (!clamped)
        return;
    // Weighting the axes by the projections undoes the projection only when the axes are
    // orthonormal.
    for (int j = 0; j < 4; ++j)
    {
        float c = 0.0f;
        for (int i = 0; i < 4; ++i)
            c += p[i] * box->Axes[i][j];
        colour[j] = c;
    }
}

void MixPixelF(float out[4], const uint8_t a[4], const uint8_t b[4], float t)
{
    for (int j = 0; j < 4; ++j)
        out[j] = static_cast<float>(a[j]) + static_cast<float>(static_cast<int>(b[j]) - static_cast<int>(a[j])) * t;
    // For t within 0..1 the blend stays between a and b; beyond that, a = 200, b = 250, t = 2
    // gives 300, cut to 255.
    if (t < 0.0f || t > 1.0f)
    {
        for (int j = 0; j < 4; ++j)
            out[j] = out[j] > 0.0f ? (out[j] < 255.0f ? out[j] : 255.0f) : 0.0f;
    }
}
