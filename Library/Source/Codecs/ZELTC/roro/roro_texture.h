// Texture-level entry of the search compressor and its progress record.
#ifndef RORO_TEXTURE_H
#define RORO_TEXTURE_H

#include <cstdint>
#include <pthread.h>

#include "ZELTExport.h"
#include "roro.h"

struct PROGRESS_STRUCT
{
    uint32_t Spare;
    uint32_t DoneA;
    uint32_t DoneB;
    uint32_t Total;
    float Scale;
    pthread_mutex_t Lock;
};

extern "C" {
// Compresses a picture (and, with a MIP mode, its further levels) into ZELTC
// blocks. Returns 0 on success, 1 on failure.
ZELT_EXPORT int ZELTCCompressTexture(const unsigned char* source, int rgbaOrder, int width, int height, int stride,
                                     uint64_t* output, uint8_t quality, int mipMode, int unused1, int punchThrough,
                                     int numChannels, int numBPP, int version, int unused2, int linear,
                                     int colourCodedLevels, PROGRESS_STRUCT** progress);

// Turns nearly transparent pixels into transparent ones; for ZELTC-I their
// colour is rebuilt from the neighbourhood.
ZELT_EXPORT void PTPreprocess(IMAGE* image, int version);

ZELT_EXPORT void ZELTCInitProgressStruct(PROGRESS_STRUCT** record);
ZELT_EXPORT float ZELTCGetProgress(PROGRESS_STRUCT** record);
ZELT_EXPORT void ZELTCFinaliseProgressStruct(PROGRESS_STRUCT** record);
}

#endif
