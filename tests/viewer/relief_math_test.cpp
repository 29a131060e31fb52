// The viewer's arithmetic: height statistics, the track bar's range rules and rotation steps.
#include "ReliefMath.h"
#include "ViewerTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using relief::HeightStats;
using relief::SampleHeights;

TEST(SampleHeights, ReadsTheMeanOfThreeBytesAtTheQuadsFirstCornersOnly)
{
    // (10 + 20 + 40) / 3 = 23 everywhere that is sampled.
    QImage map = viewtest::Filled(640, 480, QColor(40, 20, 10));
    // Row 475 and column 635 are corners of the last quads, not first corners: not sampled.
    for (int x = 0; x < 640; ++x)
        for (int y = 475; y < 480; ++y)
            map.setPixelColor(x, y, QColor(250, 250, 250));
    for (int y = 0; y < 480; ++y)
        for (int x = 635; x < 640; ++x)
            map.setPixelColor(x, y, QColor(0, 0, 0));
    // Between samples: not sampled either.
    map.setPixelColor(3, 3, QColor(255, 255, 255));

    const HeightStats stats = SampleHeights(map);
    EXPECT_EQ(stats.min, 23.0f);
    EXPECT_EQ(stats.max, 23.0f);
    // 127 x 95 samples weighted by 1 / (129 * 97).
    EXPECT_NEAR(stats.weightedSum, 23.0 * 12065.0 / 12513.0, 1e-3);
}

TEST(SampleHeights, ImageNarrowerOrLowerThanSixPixelsHasNoSamples)
{
    for (const QSize size : {QSize(5, 100), QSize(100, 5), QSize(6, 6), QSize(1, 1)}) {
        const HeightStats stats = SampleHeights(viewtest::Flat(size.width(), size.height(), 77));
        const bool sampled = size == QSize(6, 6);
        EXPECT_EQ(stats.min, sampled ? 77.0f : 255.0f) << size.width() << "x" << size.height();
        EXPECT_EQ(stats.max, sampled ? 77.0f : 0.0f);
        EXPECT_EQ(stats.weightedSum > 0.0f, sampled);
    }
}

TEST(TrackRange, KeepsTheClassLibraryRules)
{
    relief::TrackRange range(-1, 260, 0);
    EXPECT_TRUE(range.setPosition(96));
    EXPECT_FALSE(range.setPosition(96));
    // A new minimum pulls the position up.
    EXPECT_TRUE(range.setMin(99));
    EXPECT_EQ(range.position(), 99);
    // A new maximum below the minimum is ignored.
    EXPECT_FALSE(range.setMax(10));
    EXPECT_EQ(range.max(), 260);
    // A new maximum below the position pulls it down.
    EXPECT_TRUE(range.setPosition(200));
    EXPECT_TRUE(range.setMax(150));
    EXPECT_EQ(range.position(), 150);
    // A new minimum above the maximum is ignored; equal to it is taken.
    EXPECT_FALSE(range.setMin(151));
    EXPECT_EQ(range.min(), 99);
    EXPECT_FALSE(range.setMin(150));
    EXPECT_EQ(range.min(), 150);
    // A position outside the range is pulled into it.
    EXPECT_FALSE(range.setPosition(400));
    EXPECT_EQ(range.position(), 150);
}

struct DragCase
{
    std::string name;
    std::int32_t angle;
    QPoint from;
    QPoint to;
    bool aboutHeightAxis;
    std::int32_t expected;
    friend void PrintTo(const DragCase &c, std::ostream *os) { *os << c.name; }
};

class RotateStepTest : public testing::TestWithParam<DragCase>
{
};

// An 800 x 600 view: centre (400, 300); 180 degrees per 800 pixels across, per 600 up.
TEST_P(RotateStepTest, TurnsByTheTruncatedRealStep)
{
    const DragCase &c = GetParam();
    EXPECT_EQ(relief::RotateStep(c.angle, c.from, c.to, 800, 600, c.aboutHeightAxis), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RotateStepTest,
    testing::Values(
        // One pixel is 0.225 degrees; right of the centre going up is counter-clockwise.
        DragCase{"SubDegreeUpKeepsAngle", 10, {500, 300}, {501, 299}, true, 10},
        DragCase{"SubDegreeDownLowersByOne", 10, {500, 300}, {501, 301}, true, 9},
        DragCase{"SubDegreeDownAtZeroStaysZero", 0, {500, 300}, {501, 301}, true, 0},
        DragCase{"SubDegreeUpAtZeroStaysZero", 0, {500, 300}, {501, 299}, true, 0},
        DragCase{"LeftButtonVerticalMoveUp", 30, {500, 300}, {500, 200}, true, 30},
        DragCase{"LeftButtonVerticalMoveDown", 30, {500, 300}, {500, 400}, true, 30},
        // Collinear with the centre: turn = 0 counts as clockwise; 200 pixels are 45 degrees.
        DragCase{"ThroughTheCentreLowers", 100, {300, 200}, {500, 400}, true, 55},
        // Across the width uses the width: 300 pixels are 67.5 degrees, truncated toward zero.
        DragCase{"HorizontalStepUsesWidth", 10, {600, 200}, {300, 200}, true, 77},
        DragCase{"NegativeTruncatesTowardZeroThenWraps", 10, {300, 200}, {600, 200}, true, 303},
        DragCase{"WrapAbove360", 350, {600, 200}, {400, 200}, true, 35},
        DragCase{"ExactlyThreeSixtyStays", 315, {600, 200}, {400, 200}, true, 360},
        // Other buttons: the vertical distance over the height, 150 pixels are 45 degrees.
        DragCase{"RightButtonUpTiltsFromMinus45ToZero", -45, {600, 300}, {600, 150}, false, 0},
        DragCase{"RightButtonDownWraps", -45, {600, 300}, {600, 450}, false, 270},
        DragCase{"RightButtonHorizontalMove", 20, {600, 300}, {100, 300}, false, 20},
        // The wrap subtracts 360 once only.
        DragCase{"FarAboveOneTurn", 700, {600, 300}, {600, 150}, false, 385}),
    [](const auto &info) { return info.param.name; });

TEST(AutoRotateStep, AddsFiveAndWrapsAbove360Only)
{
    EXPECT_EQ(relief::AutoRotateStep(0), 5);
    EXPECT_EQ(relief::AutoRotateStep(355), 360);
    EXPECT_EQ(relief::AutoRotateStep(360), 5);
}

} // namespace
