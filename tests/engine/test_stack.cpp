// The layer stack: starting from the first frame, merging later frames, height codes.
#include "EngineTestSupport.h"

#include "Metods3d.h"
#include "ReferenceStack.h"
#include "TestFrames.h"

#include <gtest/gtest.h>

#include <QColorSpace>

#include <memory>
#include <string>

namespace {

// Pixel bytes of two 24-bit bitmaps, row by row.
testing::AssertionResult samePixels(const QImage &actual, const QImage &expected)
{
    // Size and format come first because the loops index both bitmaps with the expected one's
    // bounds. Two null images agree in both and have no rows, so they count as equal.
    if (actual.size() != expected.size() || actual.format() != expected.format())
        return testing::AssertionFailure() << "size or format differs";
    // Only the 3 * width pixel bytes of a row are compared. QImage pads rows to a multiple of four
    // bytes, so a 21 pixel row has 63 bytes that count and one whose content means nothing.
    for (int r = 0; r < expected.height(); ++r)
        for (int c = 0; c < 3 * expected.width(); ++c)
            if (actual.constScanLine(r)[c] != expected.constScanLine(r)[c])
                return testing::AssertionFailure()
                       << "byte " << c << " of row " << r << " is " << int(actual.constScanLine(r)[c])
                       << " instead of " << int(expected.constScanLine(r)[c]);
    return testing::AssertionSuccess();
}

// Copies the sharpness rows out of the stack. They are one shorter and one fewer than the
// bitmap's, so 21 x 13 pixels give 12 rows of 20 values. The stack must be at least one pixel each
// way: an empty one would ask for a map of -1 rows.
reference::Map focusOf(const PlastStruct &stack)
{
    reference::Map map(stack.Height - 1, stack.Width - 1);
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.cols; ++c)
            map.at(r, c) = stack.Focus[r][c];
    return map;
}

// Compares the two bitmaps and then the sharpness, and stops at the first difference, naming the
// part where it lies. Sharpness has to agree bit for bit, since a tiny deviation can decide a
// later merge differently.
testing::AssertionResult sameStack(const PlastStruct &stack, const reference::Stack &expected)
{
    if (auto r = samePixels(stack.SharpBmp, expected.sharp); !r)
        return r << " (sharp image)";
    if (auto r = samePixels(stack.ModelBmp, expected.model); !r)
        return r << " (height map)";
    if (auto r = sameBits(focusOf(stack), expected.focus); !r)
        return r << " (focus)";
    return testing::AssertionSuccess();
}

// What a stack holds, to see whether a merge changed anything.
struct Snapshot
{
    // QImage::copy() duplicates the pixels. A plain assignment would share them with the stack,
    // and the snapshot would then depend on the merge detaching before it writes.
    explicit Snapshot(const PlastStruct &stack)
        : sharp(stack.SharpBmp.copy()), model(stack.ModelBmp.copy()), focus(focusOf(stack))
    {
    }
    testing::AssertionResult unchangedIn(const PlastStruct &stack) const
    {
        if (auto r = samePixels(stack.SharpBmp, sharp); !r)
            return r << " (sharp image)";
        if (auto r = samePixels(stack.ModelBmp, model); !r)
            return r << " (height map)";
        return sameBits(focusOf(stack), focus);
    }
    QImage sharp;
    QImage model;
    reference::Map focus;
};

// Reads one channel of the height map after checking that all three agree. The check is an EXPECT
// because an ASSERT can't be used in a function that returns a value.
std::uint8_t modelAt(const PlastStruct &stack, int r, int c)
{
    const std::uint8_t *p = stack.ModelBmp.constScanLine(r) + 3 * c;
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "grey expected at " << r << ", " << c;
    return p[0];
}

// The two positions are independent, so a single pixel of a tiny image can stand for a whole
// uniform background. Both must lie inside 24-bit images; nothing here checks it.
bool samePixel(const QImage &a, int ra, int ca, const QImage &b, int rb, int cb)
{
    return std::memcmp(a.constScanLine(ra) + 3 * ca, b.constScanLine(rb) + 3 * cb, 3) == 0;
}

TEST(LayerStack, StartsFromTheFirstFrame)
{
    const QImage first = testframes::noise(21, 13, 1);
    const PlastStruct stack(first, 5);
    EXPECT_EQ(stack.Height, 13);
    EXPECT_EQ(stack.Width, 21);
    EXPECT_TRUE(samePixels(stack.SharpBmp, first));
    EXPECT_TRUE(samePixels(stack.ModelBmp, testframes::grey(21, 13, 0)));
    // The first frame's sharpness must be in place from the start, as it is what the first merge
    // is measured against.
    EXPECT_TRUE(sameBits(stack.Focus, reference::sharpness(first, 5)));
}

TEST(LayerStack, MergingMatchesTheReferenceOverASeries)
{
    // Frames of changing size and sharpness, so that some pixels change at each layer.
    const QImage frames[] = {testframes::texture(90, 80, 1, 0.3), testframes::texture(90, 80, 2, 0.6),
                             testframes::texture(70, 95, 3, 0.5), testframes::noise(100, 60, 4),
                             testframes::texture(90, 80, 5, 0.9)};
    // Each zone starts a new stack and a new reference, both from frame 0, so the merges begin at
    // layer 1.
    for (const int zone : {1, 5, 30}) {
        PlastStruct stack(frames[0], zone);
        reference::Stack expected(frames[0], zone);
        for (int k = 1; k < 5; ++k) {
            AddLayer(frames[k], stack, zone, StackLayerIndex(k));
            expected.add(frames[k], zone, k);
            // An ASSERT, because once a layer differs, the later ones build on different sharpness
            // and their failures would say nothing new.
            ASSERT_TRUE(sameStack(stack, expected)) << "zone " << zone << " after layer " << k;
        }
    }
}

TEST(LayerStack, IdenticalFrameChangesNothing)
{
    const QImage first = testframes::noise(30, 20, 2);
    PlastStruct stack(first, 5);
    AddLayer(testframes::texture(30, 20, 3, 0.5), stack, 5, 1);
    const Snapshot before(stack);
    // After the texture merge, every pixel's sharpness is at least that of the first frame, so
    // merging that frame again can at best tie. A tie must keep the old pixel: if it replaced it,
    // pixels still at height 0 would take the code of the new index, such as 5 for index 1.
    for (const int index : {0, 1, 2, 51, 200}) {
        AddLayer(first, stack, 5, std::uint8_t(index));
        EXPECT_TRUE(before.unchangedIn(stack)) << "index " << index;
    }
}

TEST(LayerStack, SharperFrameReplacesAllButLastRowAndColumn)
{
    const int w = 25, h = 18;
    const QImage first = testframes::grey(w, h, 100);
    const QImage second = testframes::noise(w, h, 5);
    PlastStruct stack(first, 5);
    AddLayer(second, stack, 5, 1);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Sharpness exists only for pixels with a neighbour to the right and below. Of the 18
            // rows and 25 columns, 17 and 24 can change; the rest keep the first frame's grey and
            // height 0.
            const bool inner = r < h - 1 && c < w - 1;
            ASSERT_EQ(modelAt(stack, r, c), inner ? 5 : 0) << r << ", " << c;
            ASSERT_TRUE(samePixel(stack.SharpBmp, r, c, inner ? second : first, r, c)) << r << ", " << c;
        }
}

struct OverlapCase
{
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    std::string name;
    QSize frame;
    // GoogleTest finds this by argument lookup and prints the name for a failing case instead of
    // the object's raw bytes.
    friend void PrintTo(const OverlapCase &c, std::ostream *os) { *os << c.name; }
};

class Overlap : public testing::TestWithParam<OverlapCase>
{
};

// A sharp frame of another size changes exactly the overlap without its last row and column,
// with the frame's own sharpness (measured over the whole frame).
TEST_P(Overlap, ChangesOnlyTheOverlap)
{
    const int w = 20, h = 16;
    const QSize size = GetParam().frame;
    const QImage frame = testframes::noise(size.width(), size.height(), 8);
    PlastStruct stack(testframes::grey(w, h, 60), 5);
    AddLayer(frame, stack, 5, 3);
    // The smaller extent counts in each direction, less one. The 12 x 10 frame on the 20 x 16
    // stack gives 9 rows and 11 columns; the 30 x 10 one gives 9 and 19.
    const int rows = std::min(h, size.height()) - 1;
    const int cols = std::min(w, size.width()) - 1;
    // Taken from the uncropped frame: near the overlap's border the zone also reaches frame pixels
    // outside the stack, and cropping first would give other values.
    const reference::Map own = reference::sharpness(frame, 5);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const bool changed = r < rows && c < cols;
            ASSERT_EQ(modelAt(stack, r, c), changed ? 15 : 0) << r << ", " << c;
            if (changed) {
                ASSERT_TRUE(samePixel(stack.SharpBmp, r, c, frame, r, c)) << r << ", " << c;
                ASSERT_TRUE(sameBits(stack.Focus[r][c], own.at(r, c))) << r << ", " << c;
            } else {
                ASSERT_TRUE(samePixel(stack.SharpBmp, r, c, testframes::grey(1, 1, 60), 0, 0))
                    << r << ", " << c;
            }
        }
}

// QSize takes the width first, so "Narrower" is 12 wide and 25 high: smaller than the stack one
// way and larger the other.
INSTANTIATE_TEST_SUITE_P(Sizes, Overlap,
                         testing::Values(OverlapCase{"Smaller", {12, 10}}, OverlapCase{"Larger", {30, 25}},
                                         OverlapCase{"Narrower", {12, 25}}, OverlapCase{"Shorter", {30, 10}}),
                         [](const auto &info) { return info.param.name; });

TEST(LayerStack, ZoneCoveringTheFrameReplacesAllOrNothing)
{
    const int w = 20, h = 15;
    PlastStruct stack(testframes::texture(w, h, 1, 0.5), 30);
    AddLayer(testframes::texture(w, h, 2, 0.1), stack, 30, 1); // blurrier: nothing changes
    AddLayer(testframes::noise(w, h, 3), stack, 30, 2);        // sharper: every inner pixel
    // The second merge writes 2 * 5 = 10 into every inner pixel; the last row and column stay at
    // 0.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            ASSERT_EQ(modelAt(stack, r, c), r < h - 1 && c < w - 1 ? 10 : 0) << r << ", " << c;
}

TEST(HeightCodes, FivePerLayerSaturatingAt255)
{
    // 51 * 5 = 255 is the last product that fits a byte. Layer 52 would give 260, which wraps to 4
    // without the saturation.
    const std::pair<int, int> codes[] = {{0, 0},    {1, 5},    {2, 10},   {50, 250},
                                         {51, 255}, {52, 255}, {255, 255}};
    for (const auto &[index, code] : codes)
        EXPECT_EQ(HeightCode(std::uint8_t(index)), code) << "layer " << index;
    // Positions are limited before they are narrowed to a byte. Plain narrowing would turn 256
    // into 0, the index of the first frame.
    const std::pair<int, int> indices[] = {{-1, 0},  {0, 0},    {1, 1},      {51, 51},
                                           {52, 51}, {256, 51}, {100000, 51}};
    for (const auto &[position, index] : indices)
        EXPECT_EQ(StackLayerIndex(position), index) << "position " << position;
}

TEST(HeightCodes, LayerFiftyOneAndLaterWrite255)
{
    const int w = 12, h = 10;
    PlastStruct stack(testframes::grey(w, h, 80), 2);
    AddLayer(testframes::texture(w, h, 1, 0.4), stack, 2, StackLayerIndex(51));
    EXPECT_EQ(modelAt(stack, 3, 4), 255);
    // Whether a later frame replaces a pixel or leaves it, the height must read 255. If position
    // 256 wrapped to index 0, the replaced pixels would fall back to 0.
    for (const int position : {52, 60, 256}) {
        AddLayer(testframes::noise(w, h, unsigned(position)), stack, 2, StackLayerIndex(position));
        for (int r = 0; r < h - 1; ++r)
            for (int c = 0; c < w - 1; ++c)
                ASSERT_EQ(modelAt(stack, r, c), 255) << "position " << position << " at " << r << ", " << c;
    }
}

TEST(LayerStack, FramesWithoutCellsChangeNothing)
{
    PlastStruct stack(testframes::texture(16, 12, 1, 0.2), 3);
    const Snapshot before(stack);
    // Each of these lacks a second row or column, so it yields no sharpness value and has nothing
    // to compare with the stack's.
    const QImage degenerate[] = {QImage(), testframes::noise(16, 1, 2), testframes::noise(1, 12, 3),
                                 testframes::noise(1, 1, 4)};
    for (const QImage &frame : degenerate) {
        AddLayer(frame, stack, 3, 1);
        EXPECT_TRUE(before.unchangedIn(stack)) << frame.width() << " x " << frame.height();
    }
}

TEST(LayerStack, StackWithoutCellsNeverChanges)
{
    const QImage starts[] = {QImage(), testframes::noise(16, 1, 2), testframes::noise(1, 12, 3)};
    for (const QImage &first : starts) {
        PlastStruct stack(first, 3);
        EXPECT_EQ(stack.Height, first.height());
        EXPECT_EQ(stack.Width, first.width());
        EXPECT_EQ(stack.ModelBmp.size(), first.size());
        // This frame has cells of its own; it is the stack that has none, so the overlap less one
        // row and column is empty.
        AddLayer(testframes::noise(16, 12, 5), stack, 3, 1);
        EXPECT_TRUE(samePixels(stack.SharpBmp, first));
        EXPECT_TRUE(samePixels(stack.ModelBmp, testframes::grey(first.width(), first.height(), 0)));
    }
}

TEST(LayerStack, ThreadCountsGiveIdenticalStacks)
{
    // Each merge covers 289 rows, which 2, 3 or 7 threads can't share evenly. All results are held
    // against one reference per zone, so they also equal each other.
    const QImage frames[] = {testframes::texture(140, 290, 1, 0.4), testframes::texture(140, 290, 2, 0.7),
                             testframes::noise(120, 300, 3)};
    for (const int zone : {1, 5, 30}) {
        reference::Stack expected(frames[0], zone);
        expected.add(frames[1], zone, 1);
        expected.add(frames[2], zone, 2);
        for (const int threads : {1, 2, 3, 7, 0}) {
            PlastStruct stack(frames[0], zone, threads);
            AddLayer(frames[1], stack, zone, 1, threads);
            AddLayer(frames[2], stack, zone, 2, threads);
            EXPECT_TRUE(sameStack(stack, expected)) << "zone " << zone << " threads " << threads;
        }
    }
}

// A copy taken of the stack's bitmaps (to show them) keeps its pixels when the stack merges on.
TEST(LayerStack, CopiesOfTheBitmapsAreNotWrittenThrough)
{
    const QImage first = testframes::grey(40, 30, 50);
    PlastStruct stack(first, 2);
    // These assignments share the stack's pixels rather than copy them, so the merge must detach
    // its bitmaps before its workers write to any row.
    const QImage shownSharp = stack.SharpBmp;
    const QImage shownModel = stack.ModelBmp;
    AddLayer(testframes::noise(40, 30, 1), stack, 2, 4, 3);
    EXPECT_TRUE(samePixels(shownSharp, first));
    EXPECT_TRUE(samePixels(shownModel, testframes::grey(40, 30, 0)));
    // Layer 4 writes 4 * 5 = 20. This shows that the merge did write, without which the two checks
    // above would prove nothing.
    EXPECT_EQ(modelAt(stack, 0, 0), 20);
}

// The stack's sharp image is a copy of its own, made over the workers: every row and what the
// frame says of itself come along, and merging leaves the frame as it was.
TEST(LayerStack, SharpImageStartsAsAWholeCopyOfTheFirstFrame)
{
    QImage first = testframes::noise(41, 101, 3);
    // The two resolutions differ, so that swapping them would be noticed.
    first.setDotsPerMeterX(3937);
    first.setDotsPerMeterY(7874);
    first.setText(QStringLiteral("Description"), QStringLiteral("pcb"));
    first.setColorSpace(QColorSpace::SRgb);
    const QImage untouched = first.copy();
    for (const int threads : {1, 0}) {
        PlastStruct stack(first, 2, threads);
        EXPECT_TRUE(samePixels(stack.SharpBmp, untouched));
        EXPECT_TRUE(samePixels(stack.ModelBmp, testframes::grey(41, 101, 0)));
        EXPECT_EQ(stack.SharpBmp.dotsPerMeterX(), 3937);
        EXPECT_EQ(stack.SharpBmp.dotsPerMeterY(), 7874);
        EXPECT_EQ(stack.SharpBmp.text(QStringLiteral("Description")), QStringLiteral("pcb"));
        EXPECT_EQ(stack.SharpBmp.colorSpace(), QColorSpace(QColorSpace::SRgb));
        AddLayer(testframes::noise(41, 101, 4), stack, 2, 1, threads);
        // The merge has to change the stack's image, or the next check on the frame would pass
        // without testing anything.
        EXPECT_FALSE(samePixels(stack.SharpBmp, untouched));
        EXPECT_TRUE(samePixels(first, untouched));
    }
}

TEST(LayerStack, ScanRowsGivesEveryRowInOrder)
{
    QImage bitmap = testframes::noise(7, 5, 1);
    int width = 0, height = 0;
    // The caller owns the array of row pointers, but the rows themselves belong to the bitmap,
    // which must outlive their use.
    const std::unique_ptr<std::uint8_t *[]> rows(ScanRows(bitmap, width, height));
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 5);
    // Compares addresses, not pixels: each pointer must lead into the bitmap's own memory.
    // constScanLine never detaches, so asking for the row does not move it.
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(rows[r], bitmap.constScanLine(r));
}

} // namespace
