// The codec table is read by transcodes running on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZELTexture/ZELTCodecEntryPoints.h"
#include "ZELTranscode.h"

using namespace zeltexture;

namespace
{
// Several threads add to this counter at once, so a plain integer would be a data race.
std::atomic<uint32_t> g_OneBPPCalls{0};

// Stands in for a real compressor. It returns the size for one bit per pixel, 16 x 8 / 8 = 16
// bytes here, and with a null pointer it does no more than that. Size queries therefore do not
// count as compressions.
uint32_t CountingOneBPPCompress(const void* source, void* destination, const uint32_t& width,
                                const uint32_t& height)
{
    const uint32_t bytes = width * height / 8;
    if (source && destination)
    {
        // Relaxed order is enough because nothing else is published through the counter, and the
        // total is read after the threads are joined.
        g_OneBPPCalls.fetch_add(1, std::memory_order_relaxed);
        memset(destination, 0xA5, bytes);
    }
    return bytes;
}
} // namespace

TEST(CodecDispatchThreads, ManyThreadsTranscodeThroughOneTable)
{
    SCodecEntryPoints table = GetBuiltInCodecEntryPoints();
    table.oneBPPCompress = CountingOneBPPCompress;
    g_OneBPPCalls = 0;
    // The table must be in place before the first thread starts and stay until the last one is
    // joined, so scope is declared ahead of both.
    CScopedCodecEntryPoints scope(table);

    const int kThreads = 4, kRounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The loop variable t changes while threads run, so it is captured by value, whereas
        // failures is shared by reference. kRounds needs no capture because it is a constant.
        threads.emplace_back([&failures, t]() {
            for (int round = 0; round < kRounds; ++round)
            {
                CZELTextureHeader header(ZELStandard8PixelType.value, 8, 16, 1, 1, 1, 1, eZELTCSpacelRGB,
                                         eZELTVarTypeUnsignedByteNorm);
                CZELTexture texture(header);
                memset(texture.getDataPtr(), (t * 37 + round) & 0xFF, texture.getPixelDataSize());
                // A size of 16 bytes and a first byte of 0xA5 together show that the result came
                // from the replacement function and not from the built-in codec.
                if (!Transcode(texture, PixelType(eZELTPF_1BPP), eZELTVarTypeUnsignedByteNorm, eZELTCSpacelRGB,
                               eZELTCFast, false) ||
                    texture.getPixelDataSize() != 16 || texture.getDataPtr()[0] != 0xA5)
                    failures.fetch_add(1);
                // A plain conversion on the same threads, which reads no codec.
                CZELTexture plain(header);
                if (!Transcode(plain, PixelType('r', 'g', 'b', 0, 5, 6, 5, 0), eZELTVarTypeUnsignedByteNorm,
                               eZELTCSpacelRGB, eZELTCFast, false))
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 25 rounds make 100 compressions. The 5-6-5 conversions must not add to the
    // count.
    EXPECT_EQ(g_OneBPPCalls.load(), (uint32_t)(kThreads * kRounds));
}
