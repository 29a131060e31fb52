/*
 * Checks from a table how NumberedFileName() puts a number into a path, and with one sample image
 * which size, format and null results ResampleBitmap() gives.
 */
#include "Dllbmp.h"

#include <gtest/gtest.h>

namespace {

struct NumberingCase
{
    friend void PrintTo(const NumberingCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    QString path;
    int number;
    bool append;
    QString expected;
};

class NumberedFileNameTest : public testing::TestWithParam<NumberingCase>
{
};

TEST_P(NumberedFileNameTest, AppendsBeforeTheExtension)
{
    const NumberingCase &c = GetParam();
    EXPECT_EQ(NumberedFileName(c.path, c.number, c.append), c.expected);
}

// The number goes before the last dot of the file name, without padding: "a.b.c.jpg" with 12 gives
// "a.b.c12.jpg". A dot in a folder name does not count, so "/d/v1.2/scan" gets its 3 at the very
// end. Zero and negative numbers are written as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberedFileNameTest,
    testing::Values(NumberingCase{"Scan", "/opt/f/Image/Scan.jpg", 7, true, "/opt/f/Image/Scan7.jpg"},
                    NumberingCase{"NoAppend", "/opt/f/Image/Scan.jpg", 7, false, "/opt/f/Image/Scan.jpg"},
                    NumberingCase{"Zero", "Capture.bmp", 0, true, "Capture0.bmp"},
                    NumberingCase{"SeveralDots", "/d/a.b.c.jpg", 12, true, "/d/a.b.c12.jpg"},
                    NumberingCase{"NoExtension", "/d/scan", 3, true, "/d/scan3"},
                    NumberingCase{"DotInFolderOnly", "/d/v1.2/scan", 3, true, "/d/v1.2/scan3"},
                    NumberingCase{"Cyrillic", "/д/Образец.bmp", 5, true, "/д/Образец5.bmp"},
                    NumberingCase{"Negative", "/d/x.png", -1, true, "/d/x-1.png"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ResampleBitmapTest, ScalesToTheGivenSizeIn24Bits)
{
    QImage source(100, 50, QImage::Format_RGB32);
    source.fill(QColor(10, 200, 30));
    const QImage half = ResampleBitmap(source, 50, 25);
    EXPECT_EQ(half.size(), QSize(50, 25));
    // The result is 24-bit BGR although the source has 32 bits per pixel.
    EXPECT_EQ(half.format(), QImage::Format_BGR888);
    // A single-colour source stays the same under averaging, so an exact comparison holds.
    EXPECT_EQ(half.pixelColor(20, 10), QColor(10, 200, 30));
    // A zero width or a null source gives a null image, which callers have to test for.
    EXPECT_TRUE(ResampleBitmap(source, 0, 25).isNull());
    EXPECT_TRUE(ResampleBitmap(QImage(), 10, 10).isNull());
}

} // namespace
