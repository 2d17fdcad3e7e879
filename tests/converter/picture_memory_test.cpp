// Pictures read from memory agree with pictures read from files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZELBitmap.h"

namespace
{
// Gives an empty vector for a picture without pixels; the 4ull makes the size product 64-bit from
// its first factor.
std::vector<uint8_t> Pixels(CZELBitmap& picture)
{
    const uint8_t* p = picture.getDataPtr();
    if (!p)
        return {};
    return std::vector<uint8_t>(p, p + 4ull * picture.getWidth() * picture.getHeight());
}
} // namespace

TEST(PictureFromMemory, AgreesWithTheFileAndRefusesEveryTruncation)
{
    mftest::TempDir dir("picture_memory");
    const uint32_t w = 9, h = 5;
    std::vector<uint8_t> rgba(w * h * 4);
    // Alpha stays 255 because JPEG stores none; the other bytes wrap at 256, so i = 9 gives 264,
    // stored as 8.
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = i % 4 == 3 ? 255 : (uint8_t)(i * 29 + 3);
    CZELBitmap source(w, h, rgba.data(), true);
    const struct
    {
        const char* name;
        EZELImageTypes type;
    } cases[] = {{"p.png", eZELImagePNG}, {"p.jpg", eZELImageJPG}, {"p.bmp", eZELImageBMP}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        ASSERT_TRUE(source.saveFile(path.c_str(), c.type));
        const std::vector<uint8_t> bytes = mftest::ReadFileBytes(path);
        CZELBitmap fromFile(path.c_str());
        CZELBitmap fromMemory(bytes.data(), bytes.size());
        ASSERT_NE(fromMemory.getDataPtr(), nullptr);
        EXPECT_EQ(fromMemory.getWidth(), w);
        EXPECT_EQ(fromMemory.getHeight(), h);
        // Both sides decode the same bytes, so even the lossy JPEG must agree exactly; only PNG
        // and BMP can also be held against the source.
        EXPECT_EQ(Pixels(fromMemory), Pixels(fromFile));
        if (c.type != eZELImageJPG)
        {
            EXPECT_EQ(Pixels(fromMemory), rgba);
        }
        // Starts at an empty buffer and stops one byte short of the whole file, which has already
        // loaded above.
        for (size_t length = 0; length < bytes.size(); ++length)
        {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + (long)length);
            CZELBitmap r(cut.data(), cut.size());
            EXPECT_EQ(r.getDataPtr(), nullptr) << length;
        }
    }
    // A null pointer with a non-zero size must be refused without being read.
    CZELBitmap none(nullptr, 10);
    EXPECT_EQ(none.getDataPtr(), nullptr);
}
