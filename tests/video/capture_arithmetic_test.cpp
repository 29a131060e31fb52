// The capture's scaled size, the scaled frame and the base name of the capture file.
#include "FrameCapture.h"

#include <gtest/gtest.h>

namespace {

// Checks the capture's arithmetic on plain values, without a window or a camera. Each ScaleCase
// goes through ScaledSize and then ScaleFrame, which holds both to the same expected size, and
// PrintTo makes failures show the case's name.
struct ScaleCase
{
    friend void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    QSize frame;
    float scale;
    QSize expected;
};

class ScaledSizeTest : public testing::TestWithParam<ScaleCase>
{
};

TEST_P(ScaledSizeTest, TruncatesEachSide)
{
    const ScaleCase &c = GetParam();
    // The scale is a percentage and fractions are cut, not rounded: 1283 at 25 is 320.75 and gives
    // 320.
    EXPECT_EQ(ScaledSize(c.frame, c.scale), c.expected);
    const QImage frame(c.frame, QImage::Format_RGB32);
    const QImage scaled = ScaleFrame(frame, c.scale);
    // 7 by 9 at 12.5 comes to 0.875 by 1.125, so 0 by 1. One zero side makes the size empty, and
    // the scaled frame is then null.
    if (c.expected.isEmpty()) {
        EXPECT_TRUE(scaled.isNull());
    } else {
        EXPECT_EQ(scaled.size(), c.expected);
        EXPECT_EQ(scaled.format(), QImage::Format_BGR888);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScaledSizeTest,
                         testing::Values(ScaleCase{"HalfOdd", {641, 481}, 50.0f, {320, 240}},
                                         ScaleCase{"EighthVga", {640, 480}, 12.5f, {80, 60}},
                                         ScaleCase{"QuarterOdd", {1283, 963}, 25.0f, {320, 240}},
                                         ScaleCase{"Full", {641, 481}, 100.0f, {641, 481}},
                                         ScaleCase{"EighthOfTiny", {7, 9}, 12.5f, {0, 1}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScaleFrameTest, FullScaleKeepsEveryPixel)
{
    QImage frame(5, 3, QImage::Format_RGB32);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            frame.setPixel(x, y, qRgb(40 * x, 70 * y, 200 - 10 * x));
    const QImage copy = ScaleFrame(frame, 100.0f);
    ASSERT_EQ(copy.format(), QImage::Format_BGR888);
    // Both formats hold 8 bits per channel, so converting back loses nothing.
    EXPECT_EQ(copy.convertToFormat(QImage::Format_RGB32), frame);
    EXPECT_TRUE(ScaleFrame(QImage(), 50.0f).isNull());
}

TEST(BaseNameTest, DropsFolderAndExtension)
{
    EXPECT_EQ(BaseName(QStringLiteral("/work/Image/Capture.bmp")), QStringLiteral("Capture"));
    // Only the last dot starts the extension; in the next case the dot belongs to the folder and
    // cuts nothing.
    EXPECT_EQ(BaseName(QStringLiteral("/d/a.b.jpg")), QStringLiteral("a.b"));
    EXPECT_EQ(BaseName(QStringLiteral("/d/v1.2/frame")), QStringLiteral("frame"));
    EXPECT_EQ(BaseName(QStringLiteral("Образец.png")), QStringLiteral("Образец"));
}

} // namespace
