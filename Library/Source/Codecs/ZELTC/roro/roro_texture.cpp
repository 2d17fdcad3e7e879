// Texture-level entry of the search compressor: working image, punch-through
// preprocess, MIP levels and the progress record.
#include "roro_texture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "morton.h"
#include "threadsupport.h"

namespace
{
const char kSourceName[] = "Codecs/ZELTC/roro/wrapper";

void mutexCall(int rc, const char* what, int line)
{
    // pthread calls return the error code instead of setting errno, so rc goes straight to
    // strerror. line is a fixed label passed by the caller.
    if (rc != 0)
    {
        fprintf_flush(stderr, "%s at \"%s\":%d: %s\n", what, kSourceName, line, strerror(rc));
        abort();
    }
}

void debugMessage(const char* text)
{
    if (GlobDebugOutput)
        fprintf_flush(GlobDebugOutput, "%s", text);
}

int wrap(int v, int n)
{
    // The remainder keeps the sign of v: -1 % 8 is -1, which becomes 7.
    const int r = v % n;
    return r < 0 ? r + n : r;
}
} // namespace

// Works in place, row by row. With version 1 a pixel of alpha 6 or less becomes four zero bytes,
// the pattern getWindowStats looks for in ZELTC-II. Otherwise its colour is blended from the 7 x 7
// neighbourhood while alpha stays 0; neighbours already rebuilt take part with their new colour.
void PTPreprocess(IMAGE* image, int version)
{
    static const uint32_t WeightWindow[7] = {1, 2, 3, 4, 3, 2, 1};
    const int xDim = (int)image->xDim, yDim = (int)image->yDim;
    for (int y = 0; y < yDim; ++y)
        for (int x = 0; x < xDim; ++x)
        {
            uint8_t* p = image->Pixels[y][x].rgba;
            if (p[3] > 6)
                continue;
            p[0] = p[1] = p[2] = p[3] = 0;
            if (version == 1)
                continue;
            uint32_t sums[3] = {0, 0, 0}, total = 0;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx)
                {
                    if (dx == 0 && dy == 0)
                        continue;
                    const uint8_t* q = image->Pixels[wrap(y + dy, yDim)][wrap(x + dx, xDim)].rgba;
                    // The added 1 gives transparent neighbours a small weight, 1 against 256 for
                    // an opaque one, and keeps total above 0. The sums fit 32 bits: the window
                    // weights add up to 240 without the centre, and 240 * 256 * 255 is about 15.7
                    // million.
                    const uint32_t w = WeightWindow[dx + 3] * WeightWindow[dy + 3] * (q[3] + 1u);
                    for (int c = 0; c < 3; ++c)
                        sums[c] += w * q[c];
                    total += w;
                }
            for (int c = 0; c < 3; ++c)
                p[c] = (uint8_t)(int)((float)sums[c] * (1.0f / (float)total) + 0.5f);
        }
}

int ZELTCCompressTexture(const unsigned char* source, int rgbaOrder, int width, int height, int stride,
                         uint64_t* output, uint8_t quality, int mipMode, int unused1, int punchThrough,
                         int numChannels, int numBPP, int version, int unused2, int linear, int colourCodedLevels,
                         PROGRESS_STRUCT** progress)
{
    (void)unused1;
    (void)unused2;
    if (!source || !output || width < 1 || height < 1 || width > RORO_MAX_SIDE || height > RORO_MAX_SIDE)
        return 1;
    PROGRESS_STRUCT* record = progress ? *progress : nullptr;
    if (record)
    {
        mutexCall(pthread_mutex_lock(&record->Lock), "lock mutex", 771);
        record->Spare = record->DoneA = record->DoneB = record->Total = 0;
        // A full MIP chain adds 1/4 + 1/16 + ... of the top level's work, which brings the total
        // to about 4/3.
        record->Scale = mipMode ? 4.0f / 3.0f : 1.0f;
        mutexCall(pthread_mutex_unlock(&record->Lock), "unlock mutex", 787);
    }
    IMAGE* image = static_cast<IMAGE*>(std::malloc(sizeof(IMAGE)));
    if (!image)
    {
        fprintf_flush(stderr, "PANIC. Out of memory!? (L:%d) Compression failed\n\n", __LINE__);
        return 1;
    }
    image->xDim = (uint32_t)width;
    image->yDim = (uint32_t)height;
    const unsigned char* src = source;
    const size_t rowBytes = (size_t)width * 4;
    for (int y = 0; y < height; ++y)
    {
        if (rgbaOrder)
            memcpy(image->Pixels[y], src, rowBytes);
        else
            for (int x = 0; x < width; ++x)
            {
                const unsigned char* b = src + (size_t)x * 4;
                uint8_t* p = image->Pixels[y][x].rgba;
                p[0] = b[1];
                p[1] = b[2];
                p[2] = b[3];
                p[3] = b[0];
            }
        // A stride of 0 means tightly packed rows. After the loop src points just behind the top
        // level, where the further levels are read from when mipMode is neither 0 nor 1.
        src += stride ? (size_t)stride : rowBytes;
    }
    debugMessage("\nCompressing data. Please wait...\n\n");
    int maxLevels = 0;
    if (mipMode)
    {
        if (ValIsPOW2((int)image->xDim) && ValIsPOW2((int)image->yDim))
        {
            const uint32_t side = image->xDim > image->yDim ? image->xDim : image->yDim;
            // Counts the halvings of the longer side down to 1: 64 x 16 gives 6 levels below the
            // top map.
            while ((1u << maxLevels) < side)
                ++maxLevels;
        }
        else
        {
            debugMessage("Warning: Size is not compatible with MIP mapping. Ignoring -m\n");
            mipMode = 0;
        }
    }
    if (punchThrough)
    {
        debugMessage("Doing \"Punch-Through\" preprocess of top map.....\n");
        PTPreprocess(image, version);
    }
    if (GlobDebugOutput)
        fprintf_flush(GlobDebugOutput, "Compressing top map (%d * %d).....\n", (int)image->xDim, (int)image->yDim);
    const int q = quality > 4 ? 4 : quality;
    uint8_t* out = reinterpret_cast<uint8_t*>(output);
    if (RORONewMethod(image, numChannels, numBPP, version, linear, q, 0, out, record) != 0)
    {
        std::free(image);
        return 1;
    }
    debugMessage("\n");
    for (int level = 1; level <= maxLevels; ++level)
    {
        // Must come before the halving below, as it skips the blocks of the level just written:
        // 256 * 256 * 4 / 8 = 32768 bytes, for example.
        out += (size_t)image->xDim * image->yDim * (size_t)numBPP / 8;
        const uint32_t minW = numBPP == 4 ? 8 : 16, minH = numBPP == 1 ? 16 : 8;
        // A side at its minimum is doubled by repeating the picture, so the halving below brings
        // it back to the minimum instead of under it. Width goes first because the row copy for
        // the height then takes the doubled width along.
        if (image->xDim == minW)
        {
            for (uint32_t y = 0; y < image->yDim; ++y)
                memcpy(&image->Pixels[y][minW], &image->Pixels[y][0], minW * sizeof(P_PIXEL));
            image->xDim = 2 * minW;
        }
        if (image->yDim == minH)
        {
            for (uint32_t y = 0; y < minH; ++y)
                memcpy(image->Pixels[minH + y], image->Pixels[y], image->xDim * sizeof(P_PIXEL));
            image->yDim = 2 * minH;
        }
        image->xDim /= 2;
        image->yDim /= 2;
        for (uint32_t y = 0; y < image->yDim; ++y)
            for (uint32_t x = 0; x < image->xDim; ++x)
            {
                uint8_t* p = image->Pixels[y][x].rgba;
                if (colourCodedLevels)
                {
                    // Cycles through 1 to 7 with one bit per channel: level 1 is red, level 2
                    // green, level 3 yellow, and level 8 red again.
                    const int k = (level - 1) % 7 + 1;
                    p[0] = (k & 1) ? 255 : 0;
                    p[1] = (k & 2) ? 255 : 0;
                    p[2] = (k & 4) ? 255 : 0;
                    p[3] = 255;
                }
                else if (mipMode == 1)
                {
                    // The average can be stored in place, since in this scan order a pixel is
                    // overwritten only after its old value has had its last use. Adding 2 rounds
                    // to nearest: 1, 2, 2, 2 sum to 7, and 9 >> 2 is 2.
                    for (int c = 0; c < 4; ++c)
                        p[c] = (uint8_t)((image->Pixels[2 * y][2 * x].rgba[c] + image->Pixels[2 * y][2 * x + 1].rgba[c] +
                                          image->Pixels[2 * y + 1][2 * x].rgba[c] +
                                          image->Pixels[2 * y + 1][2 * x + 1].rgba[c] + 2) >>
                                         2);
                }
                else
                {
                    // Levels read from the source follow the top level's
                    // channel order.
                    if (rgbaOrder)
                        memcpy(p, src, 4);
                    else
                    {
                        p[0] = src[1];
                        p[1] = src[2];
                        p[2] = src[3];
                        p[3] = src[0];
                    }
                    // Further levels are packed without stride, and a side held at its minimum
                    // still takes its full size from the source.
                    src += 4;
                }
            }
        if (GlobDebugOutput)
            fprintf_flush(GlobDebugOutput, "\nDoing Level %d (%d x %d).....\n", level, (int)image->xDim,
                          (int)image->yDim);
        if (RORONewMethod(image, numChannels, numBPP, version, linear, q, 0, out, record) != 0)
        {
            std::free(image);
            return 1;
        }
    }
    std::free(image);
    return 0;
}

// If the allocation fails, *record becomes null, which the other progress calls accept.
void ZELTCInitProgressStruct(PROGRESS_STRUCT** record)
{
    PROGRESS_STRUCT* p = static_cast<PROGRESS_STRUCT*>(std::malloc(sizeof(PROGRESS_STRUCT)));
    if (p)
    {
        mutexCall(pthread_mutex_init(&p->Lock, nullptr), "init mutex", 546);
        p->Spare = p->DoneA = p->DoneB = p->Total = 0;
        p->Scale = 0.0f;
    }
    *record = p;
}

float ZELTCGetProgress(PROGRESS_STRUCT** record)
{
    PROGRESS_STRUCT* p = record ? *record : nullptr;
    if (!p)
        return 0.0f;
    mutexCall(pthread_mutex_lock(&p->Lock), "lock mutex", 594);
    // The counters and Total are read under one lock so that they match. While Total is 0 the
    // result is 0, which avoids a division by 0.
    const uint32_t done = p->DoneA + p->DoneB;
    const float value = p->Total ? (float)done / (float)p->Total : 0.0f;
    mutexCall(pthread_mutex_unlock(&p->Lock), "unlock mutex", 635);
    sched_yield();
    if (!(value > 0.0f))
        return 0.0f;
    return value > 1.0f ? 1.0f : value;
}

// No other thread may still use the record, as its lock is destroyed and its memory freed.
// Clearing the pointer makes a second call do nothing.
void ZELTCFinaliseProgressStruct(PROGRESS_STRUCT** record)
{
    if (!record || !*record)
        return;
    mutexCall(pthread_mutex_destroy(&(*record)->Lock), "destroy mutex", 686);
    std::free(*record);
    *record = nullptr;
}
