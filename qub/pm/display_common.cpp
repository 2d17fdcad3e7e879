// Checked reads of the window values the compositor uses, and the pointer
// and digit pictures.

#include "display_common.h"

#include <cstring>
#include <mutex>

#include "packprop.h"

// Reads window properties for the compositor and builds its two pixel pictures. Each property is
// fetched by atom through Lookup, and its length is compared before a byte of the value is used.
// The pictures are expanded from the small tables below into static RGBA arrays, once per process,
// and their public pointers are set last. The atoms are the lookup keys and start at 0, so they
// must have their values before a window is read.
QUB_ATOM ATOM_POSITION = 0, ATOM_SIZE = 0, ATOM_ZORDER = 0, ATOM_CURRENT_BUFFER = 0, ATOM_FPS = 0,
         ATOM_ROTATION = 0, ATOM_VISIBILITY = 0;

// Null until PMMakePictures has run. The pixels start 12 bytes in, after the header.
const unsigned char *pointer_image = nullptr;
const unsigned char *numbers_image = nullptr;

namespace {

// 'B' black outline, 'W' white, 'S' translucent shadow, '.' clear; the tip
// is the top-left pixel.
const char *const apszPointer[PM_POINTER_SIZE] = {
    "B...............", "BB..............", "BWB.............", "BWWB............",
    "BWWWB...........", "BWWWWB..........", "BWWWWWB.........", "BWWWWWWB........",
    "BWWWWWWWB.......", "BWWWWWWWWB......", "BWWWWWBBBBBS....", "BWWBWWBSSSS.....",
    "BWBSBWWBS.......", "BBS.SBWWBS......", "BS...BWWBS......", ".S....BBSS......",
};

// Glyphs ".", "/", "0" to "9": seven rows of five bits, left bit first.
const unsigned char aaui8Glyphs[12][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}, {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10},
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

// Three 32-bit words. Both arrays reserve this much before the pixels, so it has to change
// together with PutHeader.
const size_t kHeader = 12;
unsigned char abyPointer[kHeader + PM_POINTER_SIZE * PM_POINTER_SIZE * 4];
unsigned char abyDigits[kHeader + PM_DIGITS_WIDTH * PM_DIGITS_HEIGHT * 4];
std::once_flag sPicturesMade;

void PutHeader(unsigned char *pby, KOR_UINT32 ui32Width, KOR_UINT32 ui32Height)
{
    // The words keep the byte order of the machine, so a reader must take them as native 32-bit
    // integers.
    const KOR_UINT32 aui32[3] = {ui32Width, ui32Height, 4};
    memcpy(pby, aui32, sizeof(aui32));
}

void SetPixel(unsigned char *pby, unsigned char r, unsigned char g, unsigned char b, unsigned char a)
{
    pby[0] = r;
    pby[1] = g;
    pby[2] = b;
    pby[3] = a;
}

void MakePictures()
{
    PutHeader(abyPointer, PM_POINTER_SIZE, PM_POINTER_SIZE);
    for (int y = 0; y < PM_POINTER_SIZE; y++) {
        for (int x = 0; x < PM_POINTER_SIZE; x++) {
            // Rows are stored top first without padding: x = 2, y = 1 gives 12 + (1 * 16 + 2) * 4
            // = byte 84.
            unsigned char *pby = abyPointer + kHeader + (y * PM_POINTER_SIZE + x) * 4;
            switch (apszPointer[y][x]) {
            case 'B': SetPixel(pby, 0, 0, 0, 255); break;
            case 'W': SetPixel(pby, 255, 255, 255, 255); break;
            case 'S': SetPixel(pby, 0, 0, 0, 96); break;
            default: SetPixel(pby, 0, 0, 0, 0); break;
            }
        }
    }
    PutHeader(abyDigits, PM_DIGITS_WIDTH, PM_DIGITS_HEIGHT);
    // The loop below writes lit pixels only, so the gaps between glyphs and columns 96 to 127 stay
    // transparent because of this.
    memset(abyDigits + kHeader, 0, PM_DIGITS_WIDTH * PM_DIGITS_HEIGHT * 4);
    for (int iGlyph = 0; iGlyph < 12; iGlyph++) {
        for (int iRow = 0; iRow < 7; iRow++) {
            for (int iBit = 0; iBit < 5; iBit++) {
                // Bit 4 is the leftmost column: 0x11 lights iBit 0 and 4, the two sides of a "0".
                if (!((aaui8Glyphs[iGlyph][iRow] >> (4 - iBit)) & 1))
                    continue;
                // The added 1 keeps a clear column and row before each glyph. The "2" is glyph 4,
                // so it covers x 33 to 37 and y 1 to 7.
                int x = iGlyph * PM_GLYPH_WIDTH + 1 + iBit, y = 1 + iRow;
                SetPixel(abyDigits + kHeader + (y * PM_DIGITS_WIDTH + x) * 4, 255, 255, 255, 255);
            }
        }
    }
    pointer_image = abyPointer;
    numbers_image = abyDigits;
}

bool Lookup(QUB_ASSOC sList, QUB_ATOM sAtom, const KOR_UINT8 **ppby, KOR_UINT32 *pui32Length)
{
    void *pv;
    if (!AssocLookup(sList, sAtom, &pv, pui32Length))
        return false;
    *ppby = static_cast<const KOR_UINT8 *>(pv);
    return true;
}

}  // namespace

extern "C" {

void PMMakePictures(void)
{
    // A concurrent caller waits for the one that is drawing, so both pictures are complete
    // whenever this returns.
    std::call_once(sPicturesMade, MakePictures);
}

KOR_BOOL PMPointerPixelWhite(int iX, int iY)
{
    if (iX < 0 || iY < 0 || iX >= PM_POINTER_SIZE || iY >= PM_POINTER_SIZE)
        return KOR_FALSE;
    // Reads the character table and not the RGBA array, so it works before PMMakePictures has run.
    return apszPointer[iY][iX] == 'W' ? KOR_TRUE : KOR_FALSE;
}

KOR_BOOL PMWindowVisible(QUB_WINDOW_DATA *psData)
{
    const KOR_UINT8 *pby;
    KOR_UINT32 ui32Length;
    // A window that never set the property counts as shown.
    if (!Lookup(psData->sProperties, ATOM_VISIBILITY, &pby, &ui32Length))
        return KOR_TRUE;
    // The length is tested first, so an empty value is never read.
    return ui32Length == 1 && pby[0] != 0 ? KOR_TRUE : KOR_FALSE;
}

KOR_BOOL PMWindowPlace(QUB_WINDOW_DATA *psData, PM_WINDOW_PLACE *psPlace)
{
    const KOR_UINT8 *pbyPosition, *pbySize, *pbyRotation;
    KOR_UINT32 ui32Position, ui32Size, ui32Rotation;
    if (!Lookup(psData->sProperties, ATOM_POSITION, &pbyPosition, &ui32Position) ||
        !Lookup(psData->sProperties, ATOM_SIZE, &pbySize, &ui32Size) ||
        !Lookup(psData->sProperties, ATOM_ROTATION, &pbyRotation, &ui32Rotation))
        return KOR_FALSE;
    // The length test of the rotation must stay ahead of the read of its byte. On failure psPlace
    // is left unwritten.
    if (ui32Position != 4 || ui32Size != 4 || ui32Rotation != 1 || pbyRotation[0] > 3)
        return KOR_FALSE;
    psPlace->sPosition = QUBUnpackCoord(pbyPosition);
    psPlace->sSize = QUBUnpackSize(pbySize);
    psPlace->eRotation = QUBUnpackRotation(pbyRotation);
    // A quarter turn swaps the sides: a 640 x 480 window at 90 degrees takes up 480 x 640 on the
    // screen.
    bool bTurned = psPlace->eRotation == QUB_ROTATE_90 || psPlace->eRotation == QUB_ROTATE_270;
    psPlace->sOnScreen.uiWidth = bTurned ? psPlace->sSize.uiHeight : psPlace->sSize.uiWidth;
    psPlace->sOnScreen.uiHeight = bTurned ? psPlace->sSize.uiWidth : psPlace->sSize.uiHeight;
    return KOR_TRUE;
}

KOR_BOOL PMWindowZOrder(QUB_WINDOW_DATA *psData, unsigned int *puiZOrder)
{
    const KOR_UINT8 *pby;
    KOR_UINT32 ui32Length;
    // Without the property *puiZOrder is not written, so the caller must look at the result first.
    if (!Lookup(psData->sProperties, ATOM_ZORDER, &pby, &ui32Length))
        return KOR_FALSE;
    *puiZOrder = ui32Length == 2 ? QUBUnpackZOrder(pby) : 0;
    return KOR_TRUE;
}

}  // extern "C"
