/*
 * Converts coordinates, sizes, z-orders, pixel formats and rotations between their C types and
 * little-endian bytes, two bytes per number and one per enum value. The pack functions for numbers
 * check the range first and abort before writing anything; the unpack functions read the same
 * layout back. Callers supply the buffers: four bytes for a coordinate or size, two for a z-order,
 * one for an enum.
 */
#include "kor_types.h"
#include "packprop.h"

#include "errhandling.h"

namespace {

// Works byte by byte, so the destination needs no alignment and the host's byte order doesn't
// matter.
void Store16(KOR_UINT8 *pbyDest, unsigned int uiBits)
{
    pbyDest[0] = static_cast<KOR_UINT8>(uiBits & 0xffu);
    pbyDest[1] = static_cast<KOR_UINT8>((uiBits >> 8) & 0xffu);
}

unsigned int Load16(const KOR_UINT8 *pbySrc)
{
    return static_cast<unsigned int>(pbySrc[0]) | (static_cast<unsigned int>(pbySrc[1]) << 8);
}

// Undoes two's complement: 0xfffe is 65534, minus 65536 gives -2.
int LoadSigned16(const KOR_UINT8 *pbySrc)
{
    unsigned int uiBits = Load16(pbySrc);
    return uiBits >= 0x8000u ? static_cast<int>(uiBits) - 0x10000 : static_cast<int>(uiBits);
}

}  // namespace

extern "C" {

// -32768 is refused although 16 bits could hold it, so the range is symmetric. A negative value
// keeps its low 16 bits: -2 is stored as fe ff.
void QUBPackCoord(QUB_COORD sCoord, void *pvDest)
{
    if (sCoord.iX < -32767 || sCoord.iX > 32767 || sCoord.iY < -32767 || sCoord.iY > 32767)
        QUBHandleError("coordinate component out of range");
    KOR_UINT8 *pby = static_cast<KOR_UINT8 *>(pvDest);
    Store16(pby, static_cast<unsigned int>(sCoord.iX));
    Store16(pby + 2, static_cast<unsigned int>(sCoord.iY));
}

void QUBPackSize(QUB_SIZE sSize, void *pvDest)
{
    if (sSize.uiWidth > 0xffffu || sSize.uiHeight > 0xffffu)
        QUBHandleError("size component out of range");
    KOR_UINT8 *pby = static_cast<KOR_UINT8 *>(pvDest);
    Store16(pby, sSize.uiWidth);
    Store16(pby + 2, sSize.uiHeight);
}

void QUBPackZOrder(unsigned int uiZOrder, void *pvDest)
{
    if (uiZOrder > 0xffffu)
        QUBHandleError("zorder out of range");
    Store16(static_cast<KOR_UINT8 *>(pvDest), uiZOrder);
}

// Only the low byte of the value is kept.
void QUBPackPixelFormat(QUB_PIXELFORMAT eFormat, void *pvDest)
{
    *static_cast<KOR_UINT8 *>(pvDest) = static_cast<KOR_UINT8>(eFormat & 0xff);
}

void QUBPackRotation(QUB_ROTATION eRotation, void *pvDest)
{
    *static_cast<KOR_UINT8 *>(pvDest) = static_cast<KOR_UINT8>(eRotation & 0xff);
}

QUB_COORD QUBUnpackCoord(const void *pvSrc)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(pvSrc);
    QUB_COORD sCoord;
    sCoord.iX = LoadSigned16(pby);
    sCoord.iY = LoadSigned16(pby + 2);
    return sCoord;
}

QUB_SIZE QUBUnpackSize(const void *pvSrc)
{
    const KOR_UINT8 *pby = static_cast<const KOR_UINT8 *>(pvSrc);
    QUB_SIZE sSize;
    sSize.uiWidth = Load16(pby);
    sSize.uiHeight = Load16(pby + 2);
    return sSize;
}

QUB_ZORDER QUBUnpackZOrder(const void *pvSrc)
{
    return Load16(static_cast<const KOR_UINT8 *>(pvSrc));
}

QUB_PIXELFORMAT QUBUnpackPixelFormat(const void *pvSrc)
{
    return static_cast<QUB_PIXELFORMAT>(*static_cast<const KOR_UINT8 *>(pvSrc));
}

QUB_ROTATION QUBUnpackRotation(const void *pvSrc)
{
    return static_cast<QUB_ROTATION>(*static_cast<const KOR_UINT8 *>(pvSrc));
}

}  // extern "C"
