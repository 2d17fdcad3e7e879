// The table of codec entry points the transcode dispatch calls, and a seam
// that replaces it for tests. Internal to the library.
#ifndef ZELTCODECENTRYPOINTS_H
#define ZELTCODECENTRYPOINTS_H

#include "ZELTextureDefines.h"

namespace zeltexture
{
// The codec entry points the dispatch calls. The table in use can be replaced
// for the lifetime of a CScopedCodecEntryPoints.
struct SCodecEntryPoints
{
    uint32_t (*zeltcCompress)(const void*, void*, const uint32_t&, const uint32_t&, bool, bool, uint32_t, uint32_t);
    uint32_t (*zeltcDecompress)(const void*, void*, const uint32_t&, const uint32_t&, bool, const uint32_t&);
    uint32_t (*etcCompress)(const void*, void*, const uint32_t&, const uint32_t&, int, uint32_t, bool, bool);
    uint32_t (*etcDecompress)(const void*, void*, const uint32_t&, const uint32_t&, uint32_t, bool, bool);
    uint32_t (*oneBPPCompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*oneBPPDecompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgb9e5Compress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgb9e5Decompress)(const void*, void*, const uint32_t&, const uint32_t&);
    uint32_t (*rgbgCompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*rgbgDecompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*yuvCompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
    uint32_t (*yuvDecompress)(const void*, void*, const uint32_t&, const uint32_t&, const EZELTPixelFormat&);
};

// The library's own entry points.
const SCodecEntryPoints& GetBuiltInCodecEntryPoints();
// The table the dispatch uses now.
const SCodecEntryPoints& GetCodecEntryPoints();

// Installs a copy of a table for its lifetime and restores the previous one
// on destruction. The table in use may be read from any number of threads;
// install and remove a table only while no other thread transcodes.
class CScopedCodecEntryPoints
{
public:
    explicit CScopedCodecEntryPoints(const SCodecEntryPoints& entryPoints);
    ~CScopedCodecEntryPoints();
    CScopedCodecEntryPoints(const CScopedCodecEntryPoints&) = delete;
    CScopedCodecEntryPoints& operator=(const CScopedCodecEntryPoints&) = delete;

private:
    SCodecEntryPoints m_sEntryPoints;
    const SCodecEntryPoints* m_pPrevious;
};
} // namespace zeltexture

#endif
