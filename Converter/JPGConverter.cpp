/*
 * Reads and writes JPEG pictures through libjpeg, with four bytes per pixel in memory: alpha is
 * set to 255 on load and dropped on save. Load and save each allocate a state block, install the
 * error manager, run DecodeJpeg or EncodeJpeg, then release everything in one place whether or not
 * that worked. A fatal libjpeg error travels by longjmp to the setjmp at the start of those two
 * functions, which then return false.
 */
#include "JPGConverter.h"

#include "ZELBitmap.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace
{
// Error manager whose fatal errors jump back to the caller instead of ending
// the process; messages are not printed.
struct JpegErrorManager
{
    // Must stay the first member: JpegErrorExit casts the library's jpeg_error_mgr pointer back to
    // the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo)
{
    JpegErrorManager* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    longjmp(err->jump, 1);
}

// Warnings are silent, except that image data that ends before the picture
// is complete (a truncated or damaged file) counts as an error.
void JpegEmitMessage(j_common_ptr cinfo, int level)
{
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER))
        JpegErrorExit(cinfo);
}

void JpegOutputMessage(j_common_ptr) {}

// Null, or the text buffer of the same thread; its static storage keeps the message readable after
// the longjmp has left the callback.
thread_local const char* g_LoadFailure = nullptr;
thread_local char g_LoadFailureText[96];

// Stops a progressive picture whose scans repeat without end: each scan can
// take as long as a whole picture.
void JpegProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // The count includes the scan being read, so 100 scans pass and the start of scan 101 stops
    // the load.
    if (d->input_scan_number > (int)kZELJpegMaxScans)
    {
        snprintf(g_LoadFailureText, sizeof(g_LoadFailureText),
                 "The JPEG picture has more than %u scans; it is not decoded.", kZELJpegMaxScans);
        g_LoadFailure = g_LoadFailureText;
        JpegErrorExit(cinfo);
    }
}

void InstallErrorManager(JpegErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = JpegErrorExit;
    err.pub.emit_message = JpegEmitMessage;
    err.pub.output_message = JpegOutputMessage;
}

// The state of one load, kept outside the frame that calls setjmp.
struct JpegLoad
{
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    jpeg_progress_mgr progress;
    FILE* file;
    uint8_t* pixels;
    uint8_t* row;
};

bool DecodeJpeg(JpegLoad& s, uint32_t& width, uint32_t& height)
{
    // Has to run before the first library call that can fail. After a jump only the state in s is
    // used, since locals changed after setjmp would be indeterminate.
    if (setjmp(s.err.jump))
        return false;
    jpeg_create_decompress(&s.cinfo);
    // Set after jpeg_create_decompress, which creates mem and clears the other fields, progress
    // included.
    s.cinfo.mem->max_memory_to_use = 1024L * 1024L * 1024L;
    s.progress.progress_monitor = JpegProgress;
    s.cinfo.progress = &s.progress;
    jpeg_stdio_src(&s.cinfo, s.file);
    if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    uint64_t bytes = ZELPictureBufferSize(s.cinfo.image_width, s.cinfo.image_height);
    if (bytes == 0)
        return false;
    // Belongs between reading the header, which picks a default colour space, and the start of
    // decompression.
    s.cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&s.cinfo);
    // The copy loop relies on three bytes per pixel and on the same size that the buffer was
    // computed from.
    if (s.cinfo.output_components != 3 || s.cinfo.output_width != s.cinfo.image_width ||
        s.cinfo.output_height != s.cinfo.image_height)
        return false;
    const uint32_t w = s.cinfo.output_width;
    s.pixels = new (std::nothrow) uint8_t[bytes];
    s.row = new (std::nothrow) uint8_t[3ull * w];
    if (!s.pixels || !s.row)
        return false;
    while (s.cinfo.output_scanline < s.cinfo.output_height)
    {
        // Computed before the read, because jpeg_read_scanlines advances output_scanline. With w =
        // 5, row 2 starts at byte 4 * 5 * 2 = 40.
        uint8_t* dst = s.pixels + 4ull * w * s.cinfo.output_scanline;
        JSAMPROW rows[1] = {s.row};
        if (jpeg_read_scanlines(&s.cinfo, rows, 1) != 1)
            return false;
        for (uint32_t x = 0; x < w; ++x)
        {
            dst[4 * x] = s.row[3 * x];
            dst[4 * x + 1] = s.row[3 * x + 1];
            dst[4 * x + 2] = s.row[3 * x + 2];
            dst[4 * x + 3] = 255;
        }
    }
    // This call can still fail and jump back, so width and height are assigned only after it.
    jpeg_finish_decompress(&s.cinfo);
    width = w;
    height = s.cinfo.output_height;
    return true;
}

struct JpegSave
{
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    FILE* file;
    uint8_t* row;
};

bool EncodeJpeg(JpegSave& s, const uint8_t* data, uint32_t width, uint32_t height, uint32_t quality)
{
    if (setjmp(s.err.jump))
        return false;
    jpeg_create_compress(&s.cinfo);
    jpeg_stdio_dest(&s.cinfo, s.file);
    s.cinfo.image_width = width;
    s.cinfo.image_height = height;
    s.cinfo.input_components = 3;
    s.cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and include quantisation tables, so this goes after
    // the colour space and before jpeg_set_quality.
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, (int)quality, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    s.row = new (std::nothrow) uint8_t[3ull * width];
    if (!s.row)
        return false;
    for (uint32_t y = 0; y < height; ++y)
    {
        const uint8_t* src = data + 4ull * width * y;
        for (uint32_t x = 0; x < width; ++x)
        {
            s.row[3 * x] = src[4 * x];
            s.row[3 * x + 1] = src[4 * x + 1];
            s.row[3 * x + 2] = src[4 * x + 2];
        }
        JSAMPROW rows[1] = {s.row};
        if (jpeg_write_scanlines(&s.cinfo, rows, 1) != 1)
            return false;
    }
    jpeg_finish_compress(&s.cinfo);
    return true;
}

#define ZEL_JPEG_STR2(x) #x
#define ZEL_JPEG_STR(x) ZEL_JPEG_STR2(x)
} // namespace

bool CheckIsJPG(const char* path)
{
    uint8_t sig[4];
    return ZELReadFileStart(path, sig, 4) && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF &&
           (sig[3] == 0xE0 || sig[3] == 0xE1);
}

bool LoadJPG(const char* path, uint8_t*& data, uint32_t& width, uint32_t& height)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    const bool ok = LoadJPG(file, data, width, height);
    fclose(file);
    return ok;
}

// On success data receives a new[] array that the caller must free with delete[]; on failure it is
// left unchanged. The stream stays open.
bool LoadJPG(FILE* file, uint8_t*& data, uint32_t& width, uint32_t& height)
{
    g_LoadFailure = nullptr;
    // The parentheses zero the block, so pixels and row are null and can be deleted however early
    // decoding stops.
    JpegLoad* s = new JpegLoad();
    InstallErrorManager(s->err);
    s->cinfo.err = &s->err.pub;
    s->file = file;
    bool ok = false;
    if (s->file)
    {
        ok = DecodeJpeg(*s, width, height);
    }
    else
    {
        jpeg_create_decompress(&s->cinfo);
    }
    jpeg_destroy_decompress(&s->cinfo);
    if (ok)
        data = s->pixels;
    else
        delete[] s->pixels;
    delete[] s->row;
    delete s;
    return ok;
}

bool SaveJPG(const char* path, const uint8_t* data, uint32_t width, uint32_t height, uint32_t quality)
{
    // Checked before fopen, since opening with "wb" would empty an existing file.
    if (!data || width == 0 || height == 0 || quality < 1 || quality > 100 || width > JPEG_MAX_DIMENSION ||
        height > JPEG_MAX_DIMENSION)
        return false;
    FILE* file = fopen(path, "wb");
    if (!file)
        return false;
    JpegSave* s = new JpegSave();
    InstallErrorManager(s->err);
    s->cinfo.err = &s->err.pub;
    s->file = file;
    bool ok = EncodeJpeg(*s, data, width, height, quality);
    jpeg_destroy_compress(&s->cinfo);
    delete[] s->row;
    delete s;
    return ZELFinishPictureFile(file, path, ok);
}

const char* GetLastLoadFailureJPG()
{
    return g_LoadFailure;
}

const char* GetModuleNameJPG()
{
    static char name[64];
    if (name[0] == '\0')
    {
        // The tens of JPEG_LIB_VERSION are the number and the last digit is the letter: 62 gives
        // 6b, 80 gives 8.
        char version[8];
        if (JPEG_LIB_VERSION % 10)
            snprintf(version, sizeof(version), "%d%c", JPEG_LIB_VERSION / 10, 'a' + JPEG_LIB_VERSION % 10 - 1);
        else
            snprintf(version, sizeof(version), "%d", JPEG_LIB_VERSION / 10);
#ifdef LIBJPEG_TURBO_VERSION
        snprintf(name, sizeof(name), "JpegLib version %s (libjpeg-turbo %s)", version,
                 ZEL_JPEG_STR(LIBJPEG_TURBO_VERSION));
#else
        snprintf(name, sizeof(name), "JpegLib version %s", version);
#endif
    }
    return name;
}
