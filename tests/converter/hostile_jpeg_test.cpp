// A progressive JPEG whose last scan repeats thousands of times is refused
// quickly instead of being decoded scan after scan.
#include "convrun_helpers.h"

#include "JPGConverter.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <jpeglib.h>

using namespace convrun_test;

namespace
{
// A progressive JPEG of a flat grey picture, its last scan repeated `repeats`
// extra times (the decoder only warns about a repeated refinement scan).
std::string ScanBomb(uint32_t side, int repeats)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = side;
    cinfo.image_height = side;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(3 * side, 128);
    while (cinfo.next_scanline < side)
    {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string file(reinterpret_cast<const char*>(buffer), size);
    free(buffer);
    jpeg_destroy_compress(&cinfo);

    // The last scan runs from the last SOS marker to the EOI marker.
    const size_t lastScan = file.rfind(std::string("\xFF\xDA", 2));
    const size_t end = file.rfind(std::string("\xFF\xD9", 2));
    if (lastScan == std::string::npos || end == std::string::npos || end < lastScan)
        return std::string();
    const std::string scan = file.substr(lastScan, end - lastScan);
    std::string bomb = file.substr(0, end);
    for (int i = 0; i < repeats; ++i)
        bomb += scan;
    return bomb + file.substr(end);
}

// Scans in the file: SOS markers outside entropy-coded data (where 0xFF is
// always followed by 0x00 or a restart marker).
int CountScans(const std::string& file)
{
    int scans = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i)
        if ((uint8_t)file[i] == 0xFF && (uint8_t)file[i + 1] == 0xDA)
            ++scans;
    return scans;
}
} // namespace

TEST(HostileJpeg, ScanLimitRefusesRepeatedScansButNotOrdinaryOnes)
{
    ScratchDir dir;
    // An ordinary progressive picture loads.
    const std::string plain = ScanBomb(64, 0);
    ASSERT_FALSE(plain.empty());
    WriteFile(dir / "plain.jpg", plain);
    uint8_t* data = nullptr;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(LoadJPG((dir / "plain.jpg").c_str(), data, width, height));
    delete[] data;
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(GetLastLoadFailureJPG(), nullptr);

    // Exactly the limit still loads; one more scan is refused with the reason.
    const int plainScans = CountScans(plain);
    WriteFile(dir / "limit.jpg", ScanBomb(64, (int)kZELJpegMaxScans - plainScans));
    data = nullptr;
    EXPECT_TRUE(LoadJPG((dir / "limit.jpg").c_str(), data, width, height));
    delete[] data;
    WriteFile(dir / "over.jpg", ScanBomb(64, (int)kZELJpegMaxScans - plainScans + 1));
    data = nullptr;
    EXPECT_FALSE(LoadJPG((dir / "over.jpg").c_str(), data, width, height));
    EXPECT_EQ(data, nullptr);
    ASSERT_NE(GetLastLoadFailureJPG(), nullptr);
    EXPECT_NE(std::string(GetLastLoadFailureJPG()).find("more than"), std::string::npos);
}

#ifdef MIPFORGECL_PATH
TEST(HostileJpeg, ConverterRefusesAScanBombQuickly)
{
    ScratchDir dir;
    // 2048x2048 with 5000 repeats of its last scan: minutes of decoding
    // without the limit.
    const std::string bomb = ScanBomb(2048, 5000);
    ASSERT_GT(CountScans(bomb), 5000);
    WriteFile(dir / "bomb.jpg", bomb);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        if (chdir(dir.path().c_str()) != 0 || !freopen(".log", "w", stderr))
            _exit(126);
        execl(MIPFORGECL_PATH, MIPFORGECL_PATH, "-i", "bomb.jpg", "-f", "r8g8b8a8", "-o", "out.zel", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the converter was still decoding after a minute";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string log = ReadFile(dir / ".log");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << log;
    EXPECT_NE(log.find("Error: Unable to load file bomb.jpg - invalid file.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("The JPEG picture has more than 100 scans; it is not decoded.\n"), std::string::npos) << log;
    EXPECT_FALSE(FileExists(dir / "out.zel"));
}
#endif
