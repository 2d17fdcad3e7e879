#include "ZELTCSearchSeam.h"

#include <atomic>

namespace zeltexture
{
namespace
{
// No search compressor in this build: every request fails.
int searchUnavailable(const unsigned char*, int, int, int, int, unsigned char*, int, int, int, int, int, int, int, int,
                      int, int, void*)
{
    return 1;
}

std::atomic<PFNZELTCCompressTexture> g_Entry{searchUnavailable};
} // namespace

PFNZELTCCompressTexture GetZELTCCompressTextureEntry()
{
    return g_Entry.load();
}

PFNZELTCCompressTexture SetZELTCCompressTextureEntry(PFNZELTCCompressTexture entry)
{
    return g_Entry.exchange(entry ? entry : searchUnavailable);
}
} // namespace zeltexture
