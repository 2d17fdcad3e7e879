// A bounded reader over a span of bytes, shared by the texture file readers.
// Every read is checked against what is left, in 64-bit arithmetic; the first
// read that does not fit fails, reads nothing, and leaves the reader failed
// for good, so a parser can test once after a run of reads.
#ifndef ZELTBYTEREADER_H
#define ZELTBYTEREADER_H

#include <cstdint>
#include <cstring>

#include "ZELTextureDefines.h"

namespace zeltexture
{
class CZELTByteReader
{
public:
    CZELTByteReader(const void* data, uint64_t size)
        : m_pData(static_cast<const uint8_t*>(data)), m_Size(data ? size : 0), m_Offset(0), m_bFailed(!data)
    {
    }

    bool ok() const { return !m_bFailed; }
    uint64_t size() const { return m_Size; }
    uint64_t offset() const { return m_Offset; }
    uint64_t remaining() const { return m_bFailed ? 0 : m_Size - m_Offset; }
    bool has(uint64_t bytes) const { return !m_bFailed && bytes <= remaining(); }

    // The next bytes without moving on; null (and no failure) when fewer are left.
    const uint8_t* peek(uint64_t bytes) const { return has(bytes) ? m_pData + m_Offset : nullptr; }

    // The next bytes, moving past them; null and failed when fewer are left.
    const uint8_t* take(uint64_t bytes)
    {
        const uint8_t* p = peek(bytes);
        if (p)
            m_Offset += bytes;
        else
            m_bFailed = true;
        return p;
    }

    bool read(void* out, uint64_t bytes)
    {
        const uint8_t* p = take(bytes);
        if (p && bytes)
            memcpy(out, p, (size_t)bytes);
        return p != nullptr;
    }

    bool readLE32(uint32_t& value)
    {
        const uint8_t* p = take(4);
        value = p ? ZELTReadLE32(p) : 0;
        return p != nullptr;
    }

    bool skip(uint64_t bytes) { return take(bytes) != nullptr; }

    // Skips up to bytes, stopping at the end without failing: for padding that
    // a file may leave off at its end.
    void skipAtMost(uint64_t bytes) { m_Offset += bytes < remaining() ? bytes : remaining(); }

    // Moves to an absolute offset, which must lie inside the span (or at its end).
    bool seek(uint64_t offset)
    {
        if (m_bFailed || offset > m_Size)
        {
            m_bFailed = true;
            return false;
        }
        m_Offset = offset;
        return true;
    }

private:
    const uint8_t* m_pData;
    uint64_t m_Size;
    uint64_t m_Offset;
    bool m_bFailed;
};
} // namespace zeltexture

#endif
