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

using viewtest::DragCase;

class RotateStepTest : public testing::TestWithParam<DragCase>
{
};

TEST_P(RotateStepTest, TurnsByTheTruncatedRealStep)
{
    const DragCase &c = GetParam();
    EXPECT_EQ(relief::RotateStep(c.angle, c.from, c.to, 800, 600, c.aboutHeightAxis), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RotateStepTest, testing::ValuesIn(viewtest::DragCases()),
                         [](const auto &info) { return info.param.name; });

TEST(AutoRotateStep, AddsFiveAndWrapsAbove360Only)
{
    EXPECT_EQ(relief::AutoRotateStep(0), 5);
    EXPECT_EQ(relief::AutoRotateStep(355), 360);
    EXPECT_EQ(relief::AutoRotateStep(360), 5);
}

} // namespace
