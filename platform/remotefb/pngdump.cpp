/*
 * Encodes a four-byte-per-pixel framebuffer as an RGB PNG and puts it at its final path only when
 * it is complete. WriteFramePng owns the temporary file, the stream and the row buffer, and lends
 * them to EncodePng, which does all the libpng work. libpng reports errors by a long jump, so the
 * error text travels back in a plain PngError that WriteFramePng turns into the caller's message.
 */
#include "pngdump.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// A fixed array, so filling it inside the error handler allocates nothing that the jump could
// leak.
struct PngError {
    char szText[256] = {};
};

void OnPngError(png_structp psPng, png_const_charp pszMessage)
{
    auto *psError = static_cast<PngError *>(png_get_error_ptr(psPng));
    if (psError)
        snprintf(psError->szText, sizeof(psError->szText), "%s", pszMessage);
    // libpng requires that an error handler does not return; this jumps to the setjmp in
    // EncodePng.
    png_longjmp(psPng, 1);
}

// Replaces libpng's default handler, which would print to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

// Everything that touches setjmp state lives here, with no C++ objects that
// need unwinding.
bool EncodePng(FILE *psFile, const uint8_t *pbyPixels, uint32_t uiWidth, uint32_t uiHeight,
               uint8_t *pbyRow, PngError *psError)
{
    png_structp psPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, psError, OnPngError,
                                                OnPngWarning);
    if (!psPng) {
        snprintf(psError->szText, sizeof(psError->szText), "cannot create PNG writer");
        return false;
    }
    png_infop psInfo = png_create_info_struct(psPng);
    if (!psInfo) {
        png_destroy_write_struct(&psPng, nullptr);
        snprintf(psError->szText, sizeof(psError->szText), "cannot create PNG info");
        return false;
    }
    // An error in any libpng call below comes back here with a nonzero value.
    if (setjmp(png_jmpbuf(psPng))) {
        png_destroy_write_struct(&psPng, &psInfo);
        return false;
    }
    png_init_io(psPng, psFile);
    // The lowest level that still compresses, trading file size for speed.
    png_set_compression_level(psPng, 1);
    png_set_IHDR(psPng, psInfo, uiWidth, uiHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(psPng, psInfo);
    const size_t uiStride = static_cast<size_t>(uiWidth) * 4;
    for (uint32_t y = 0; y < uiHeight; y++) {
        const uint8_t *pbySrc = pbyPixels + uiStride * y;
        for (uint32_t x = 0; x < uiWidth; x++) {
            // B, G, R, A in memory; alpha is dropped, colours kept as they are.
            pbyRow[3 * x + 0] = pbySrc[4 * x + 2];
            pbyRow[3 * x + 1] = pbySrc[4 * x + 1];
            pbyRow[3 * x + 2] = pbySrc[4 * x + 0];
        }
        png_write_row(psPng, pbyRow);
    }
    png_write_end(psPng, psInfo);
    png_destroy_write_struct(&psPng, &psInfo);
    return true;
}

} // namespace

bool WriteFramePng(const std::string &sPath, const uint8_t *pbyPixels, uint32_t uiWidth,
                   uint32_t uiHeight, std::string &sError)
{
    std::string sTemp = sPath;
    size_t uiSlash = sTemp.rfind('/');
    // "out/a.png" becomes "out/.a.png.XXXXXX". Staying in the same folder keeps the rename within
    // one file system.
    sTemp.insert(uiSlash == std::string::npos ? 0 : uiSlash + 1, ".");
    sTemp += ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> acTemp(sTemp.begin(), sTemp.end());
    acTemp.push_back('\0');
    int iFD = mkstemp(acTemp.data());
    if (iFD < 0) {
        sError = std::string("cannot create ") + acTemp.data() + ": " + strerror(errno);
        return false;
    }
    FILE *psFile = fdopen(iFD, "wb");
    if (!psFile) {
        sError = std::string("cannot open ") + acTemp.data() + ": " + strerror(errno);
        // Without a stream nothing else would close the descriptor; after a successful fdopen,
        // fclose does it.
        close(iFD);
        unlink(acTemp.data());
        return false;
    }
    // Allocated here because a jump inside EncodePng would skip its destructor.
    std::vector<uint8_t> abyRow(static_cast<size_t>(uiWidth) * 3);
    PngError sPngError;
    bool bOk = EncodePng(psFile, pbyPixels, uiWidth, uiHeight, abyRow.data(), &sPngError);
    if (!bOk)
        sError = std::string("PNG encoding failed: ") + sPngError.szText;
    // Pushes out buffered bytes so that a full disk shows up before the rename. An earlier
    // encoding error keeps its message.
    if (fflush(psFile) != 0 || ferror(psFile)) {
        if (bOk)
            sError = std::string("cannot write ") + acTemp.data() + ": " + strerror(errno);
        bOk = false;
    }
    // fclose stands first in the condition so that it runs even after a failure.
    if (fclose(psFile) != 0 && bOk) {
        sError = std::string("cannot close ") + acTemp.data() + ": " + strerror(errno);
        bOk = false;
    }
    if (bOk && rename(acTemp.data(), sPath.c_str()) != 0) {
        sError = "cannot rename to " + sPath + ": " + strerror(errno);
        bOk = false;
    }
    if (!bOk)
        unlink(acTemp.data());
    return bOk;
}
