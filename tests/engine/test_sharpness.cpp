// Sharpness maps: cell areas, window extents and the exact float arithmetic of the sliding sums.
#include "EngineTestSupport.h"

#include "Metods3d.h"
#include "ReferenceStack.h"
#include "TestFrames.h"
#include "sharpness.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(CellArea, TableMatchesFormulaForEveryDifferencePair)
{
    // Each reachable pair of differences (b - a, d - a), with e = a so that both triangles use it.
    for (int x = -255; x <= 255; ++x)
        for (int y = -255; y <= 255; ++y) {
            // The smallest corner value that keeps a + x and a + y from going negative. For x =
            // -10, y = 20 it is 10, which gives the corners 10, 0, 30 and 10.
            const int a = std::max({0, -x, -y});
            // The left side is the largest of the corners. For x = -200, y = 100, a is 200 and a +
            // y would be 300, which no 8-bit frame can hold, so the pair is skipped.
            if (a + std::max({0, x, y}) > 255)
                continue;
            ASSERT_TRUE(
                sameBits(sharpness::CellArea(a, a + x, a + y, a), reference::cellArea(a, a + x, a + y, a)))
                << "x " << x << " y " << y;
        }
}

// Complements the sweep over differences: here e is drawn on its own, so the two triangles of a
// cell no longer share equal corners a and e.
TEST(CellArea, TableMatchesFormulaOnRandomAndExtremeCorners)
{
    // The fixed seed repeats the same sequence on every run, so a failing set of corners can be
    // reproduced.
    std::mt19937 random(7);
    for (int n = 0; n < 200000; ++n) {
        // The mask keeps the low byte, so each corner lies in 0..255.
        const int a = int(random() & 255), b = int(random() & 255), d = int(random() & 255),
                  e = int(random() & 255);
        ASSERT_TRUE(sameBits(sharpness::CellArea(a, b, d, e), reference::cellArea(a, b, d, e)))
            << a << " " << b << " " << d << " " << e;
    }
    // Each of the 16 patterns sets every corner to black or white, bit k choosing corner k. For
    // bits = 5 the corners a, b, d, e are 255, 0, 255, 0.
    for (int bits = 0; bits < 16; ++bits) {
        const auto corner = [bits](int k) { return (bits >> k & 1) ? 255 : 0; };
        EXPECT_TRUE(sameBits(sharpness::CellArea(corner(0), corner(1), corner(2), corner(3)),
                             reference::cellArea(corner(0), corner(1), corner(2), corner(3))));
    }
}

// A frame whose left and right columns have one grey level each, with the area expected for its
// single cell.
struct StepCase
{
    std::string name;
    int left;
    int right;
    double approx;
    double tolerance;
    // Lets GoogleTest print the case by name instead of dumping the bytes of the struct.
    friend void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }
};

class StepCell : public testing::TestWithParam<StepCase>
{
};

// A 2 x 2 frame has one cell and a window of one cell: its sharpness is the cell's area.
TEST_P(StepCell, MeasuresItsArea)
{
    const StepCase &p = GetParam();
    QImage frame(2, 2, QImage::Format_BGR888);
    // Both rows are alike, so the only step is horizontal. Three equal bytes make one grey pixel,
    // and offset 3 is the second pixel of the row.
    for (int r = 0; r < 2; ++r) {
        std::memset(frame.scanLine(r), p.left, 3);
        std::memset(frame.scanLine(r) + 3, p.right, 3);
    }
    const SharpnessMap map(CalcSharpness(frame, 1));
    // The rounded value checks the scale independently of the reference; the bit comparison that
    // follows is the strict one.
    EXPECT_NEAR(map[0][0], p.approx, p.tolerance);
    EXPECT_TRUE(sameBits(map[0][0], reference::cellArea(p.left, p.right, p.left, p.right)));
}

// The expected areas follow sqrt(1 + step * step): 1 for no step, sqrt(101) = 10.05 for ten levels
// in either direction, and sqrt(65026) = 255.002 for black to white. The last argument makes each
// case's name part of its test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Steps, StepCell,
                         testing::Values(StepCase{"Flat", 90, 90, 1.0, 1e-6},
                                         StepCase{"TenLevels", 100, 110, 10.05, 0.0005},
                                         StepCase{"TenLevelsDown", 110, 100, 10.05, 0.0005},
                                         StepCase{"FullStep", 0, 255, 255.002, 0.0005}),
                         [](const auto &info) { return info.param.name; });

TEST(Sharpness, GreyFrameMeasuresOneEverywhere)
{
    // Zone 30 is larger than the two smaller frames, so clipped windows are covered too: the mean
    // must be taken over the cells actually inside, or a flat frame would not give one.
    for (const int zone : {1, 5, 30})
        for (const QSize size : {QSize(2, 2), QSize(17, 9), QSize(90, 140)}) {
            const QImage frame = testframes::grey(size.width(), size.height(), 128);
            const SharpnessMap map(CalcSharpness(frame, zone));
            for (int r = 0; r < size.height() - 1; ++r)
                for (int c = 0; c < size.width() - 1; ++c)
                    ASSERT_NEAR(map[r][c], 1.0f, 1e-5f) << "zone " << zone << " at " << r << ", " << c;
        }
}

// Kinds of frames for the bit-exact comparison.
enum class Kind
{
    // The order matters: exactName uses the enumerator's value as an index into its table of
    // names.
    Noise,
    BlackWhite,
    Texture
};

struct ExactCase
{
    int width;
    int height;
    int zone;
    Kind kind;
};

void PrintTo(const ExactCase &c, std::ostream *os)
{
    *os << c.width << "x" << c.height << " zone " << c.zone << " kind " << int(c.kind);
}

QImage frameOf(const ExactCase &c, unsigned seed)
{
    switch (c.kind) {
    case Kind::Noise:
        return testframes::noise(c.width, c.height, seed);
    case Kind::BlackWhite:
        return testframes::blackWhite(c.width, c.height, seed);
    case Kind::Texture:
        // Texture leaves the switch for the final return, so every path returns a frame.
        break;
    }
    return testframes::texture(c.width, c.height, seed, 0.7);
}

class ExactSharpness : public testing::TestWithParam<ExactCase>
{
};

TEST_P(ExactSharpness, MatchesTheSlidingSumBitForBit)
{
    const ExactCase &p = GetParam();
    // The seed comes from the size and zone, so each case is repeatable: 7 x 5 with zone 2 gives
    // 917 + 35 + 2 = 954.
    const QImage frame = frameOf(p, unsigned(p.width * 131 + p.height * 7 + p.zone));
    const reference::Map expected = reference::sharpness(frame, p.zone);
    const SharpnessMap map(CalcSharpness(frame, p.zone));
    EXPECT_TRUE(sameBits(map.get(), expected));
    // The baseline vector width runs on every processor and must give the same bits.
    MapCollector baseline(frame);
    // The map has one row and one column fewer than the frame, because a cell needs a pixel below
    // and one to the right.
    sharpness::Compute(frame, p.zone, frame.height() - 1, frame.width() - 1, 1, baseline,
                       sharpness::Lanes::Baseline);
    EXPECT_TRUE(sameBits(baseline.map, expected));
}

std::vector<ExactCase> exactCases()
{
    std::vector<ExactCase> cases;
    // Tiny frames, frames shorter than a block of rows, and frames tall enough for blocks whose
    // rows all have full windows; zones from 1 to past the frame's size.
    const QSize sizes[] = {{2, 2}, {3, 2}, {2, 3}, {7, 5}, {64, 70}, {37, 301}, {130, 200}, {40, 700}};
    // Eight sizes, five zones and three kinds make 120 cases.
    for (const QSize s : sizes)
        for (const int zone : {1, 2, 5, 30, 1000})
            for (const Kind kind : {Kind::Noise, Kind::BlackWhite, Kind::Texture})
                cases.push_back({s.width(), s.height(), zone, kind});
    return cases;
}

std::string exactName(const testing::TestParamInfo<ExactCase> &info)
{
    static const char *const kinds[] = {"Noise", "BlackWhite", "Texture"};
    const ExactCase &c = info.param;
    // Gives names such as 64x70Zone5Noise, distinct for each case because size, zone and kind all
    // enter.
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "Zone" + std::to_string(c.zone) +
           kinds[int(c.kind)];
}

INSTANTIATE_TEST_SUITE_P(Frames, ExactSharpness, testing::ValuesIn(exactCases()), exactName);

// Zone 5 on a 23 x 19 frame: the documented windows, against plain means of their cells.
TEST(Sharpness, ZoneFiveWindows)
{
    const QImage frame = testframes::noise(23, 19, 11);
    const reference::Map areas = reference::cellAreas(frame);
    const SharpnessMap map(CalcSharpness(frame, 5));
    const int h = frame.height(), w = frame.width();

    // Pixel (0, 0) adds columns 0..4, each rows 0..4 from the top, and subtracts nothing: the
    // plain sum in that order is the engine's exactly.
    float first = 0;
    // Column by column, because float addition depends on its order: summing row by row could
    // change the last bits and fail the exact comparison.
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
            first += areas.at(i, j);
    EXPECT_TRUE(sameBits(map[0][0], first / 25));

    struct Window
    {
        int r, c, top, left, rows, cols;
    };
    // A window spans rows r - 5 to r + 4, clipped to the cells, and columns likewise. Pixel (17,
    // 21) is in the last row and column of the map, so it keeps only rows 12..17 and columns
    // 16..21, 6 x 6 cells. Pixel (9, 11) is clear of the borders and has the full 10 x 10.
    const Window windows[] = {{h - 2, w - 2, h - 7, w - 7, 6, 6}, {9, 11, 4, 6, 10, 10}};
    for (const Window &win : windows) {
        // Summed in double and in another order than the engine's float sums, hence a relative
        // tolerance instead of equal bits.
        double sum = 0;
        for (int i = win.top; i < win.top + win.rows; ++i)
            for (int j = win.left; j < win.left + win.cols; ++j)
                sum += areas.at(i, j);
        const double mean = sum / (win.rows * win.cols);
        EXPECT_NEAR(map[win.r][win.c], mean, mean * 2e-6) << "pixel " << win.r << ", " << win.c;
    }
}

// One bright pixel on black lifts exactly the pixels whose window holds one of its four cells.
TEST(Sharpness, WindowReachesExactlyZoneCellsEachWay)
{
    const int w = 31, h = 26;
    for (const int zone : {1, 3, 5})
        for (const QPoint spot : {QPoint(0, 0), QPoint(15, 12), QPoint(w - 1, h - 1), QPoint(w - 1, 4)}) {
            QImage frame = testframes::grey(w, h, 0);
            std::memset(frame.scanLine(spot.y()) + 3 * spot.x(), 255, 3);
            const SharpnessMap map(CalcSharpness(frame, zone));
            for (int r = 0; r < h - 1; ++r)
                for (int c = 0; c < w - 1; ++c) {
                    // Pixel (x, y) is a corner of the cells in rows y - 1 and y and columns x - 1
                    // and x. The clipped loops drop those outside the frame, so a spot at (0, 0)
                    // touches one cell only. The window's upper bound is exclusive: it reaches
                    // zone cells back but zone - 1 ahead.
                    bool reached = false;
                    for (int i = std::max(r - zone, 0); i < std::min(r + zone, h - 1); ++i)
                        for (int j = std::max(c - zone, 0); j < std::min(c + zone, w - 1); ++j)
                            reached |=
                                (i == spot.y() || i == spot.y() - 1) && (j == spot.x() || j == spot.x() - 1);
                    // Black cells have area 1, so anything above that comes from the spot. A
                    // window holds up to 100 cells at zone 5, which dilutes a single raised cell a
                    // hundredfold; the threshold sits just above rounding error.
                    ASSERT_EQ(map[r][c] > 1.001f, reached) << "zone " << zone << " spot " << spot.x() << ","
                                                           << spot.y() << " at " << r << ", " << c;
                }
        }
}

TEST(Sharpness, ZoneCoveringTheFrameGivesOneValue)
{
    // There are 14 x 19 cells, so a zone of 30 clips every window to the whole frame.
    const QImage frame = testframes::noise(20, 15, 3);
    const SharpnessMap map(CalcSharpness(frame, 30));
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 19; ++c)
            ASSERT_TRUE(sameBits(map[r][c], map[0][0])) << r << ", " << c;
}

TEST(Sharpness, ZoneBelowOneCountsAsOne)
{
    const QImage frame = testframes::noise(12, 9, 5);
    const SharpnessMap one(CalcSharpness(frame, 1));
    for (const int zone : {0, -3}) {
        const SharpnessMap map(CalcSharpness(frame, zone));
        // A 12 x 9 frame has 8 rows of 11 cells.
        EXPECT_TRUE(sameMaps(map.get(), one.get(), 8, 11)) << "zone " << zone;
    }
}

TEST(Sharpness, OtherPixelFormatsAreMeasuredAs24Bit)
{
    const QImage frame = testframes::noise(12, 9, 5);
    const SharpnessMap expected(CalcSharpness(frame, 2));
    const SharpnessMap map(CalcSharpness(frame.convertToFormat(QImage::Format_RGB32), 2));
    EXPECT_TRUE(sameMaps(map.get(), expected.get(), 8, 11));
}

TEST(Sharpness, FramesWithoutCellsGiveAnEmptyMap)
{
    // Each of these lacks a second row or a second column, so no cell can be formed.
    const QImage frames[] = {QImage(), testframes::noise(1, 1, 1), testframes::noise(9, 1, 1),
                             testframes::noise(1, 9, 1)};
    for (const QImage &frame : frames) {
        const SharpnessMap map(CalcSharpness(frame, 5));
        // Only the pointer is checked; with no cells there is no element to read.
        EXPECT_NE(map, nullptr);
    }
}

// The rows are split in bands by the worker count, each band in groups of nearly equal size,
// some mixing rows below the zone with rows past it: every split gives the reference's bits.
TEST(Sharpness, EveryRowSplitMatchesTheSlidingSumBitForBit)
{
    const QImage frame = testframes::texture(90, 700, 17, 0.8);
    for (const int zone : {1, 5, 30}) {
        const reference::Map expected = reference::sharpness(frame, zone);
        // The frame has 699 rows of cells, so the counts run from a single band up to as many
        // workers as rows.
        for (const int threads : {1, 2, 3, 7, 15, 16, 40, 699}) {
            // A new collector for each run, so that values left from an earlier split cannot hide
            // a row that was not written.
            MapCollector map(frame);
            sharpness::Compute(frame, zone, frame.height() - 1, frame.width() - 1, threads, map);
            EXPECT_TRUE(sameBits(map.map, expected)) << "zone " << zone << " threads " << threads;
        }
    }
}

TEST(Sharpness, ThreadCountsGiveIdenticalMaps)
{
    const QImage frame = testframes::texture(150, 300, 9, 0.8);
    for (const int zone : {1, 5, 30}) {
        // The single-threaded map is the yardstick here, reached through CalcSharpness rather than
        // by calling Compute directly.
        const SharpnessMap single(CalcSharpness(frame, zone, 1));
        for (const int threads : {2, 3, 7, 0}) {
            const SharpnessMap map(CalcSharpness(frame, zone, threads));
            EXPECT_TRUE(sameMaps(map.get(), single.get(), 299, 149))
                << "zone " << zone << " threads " << threads;
        }
    }
}

} // namespace
