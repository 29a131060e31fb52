// The synthetic specimen: reproducible, with a height map that its frames' focus really follows.
#include "SyntheticSeries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using sampleseries::SyntheticSpecimen;

namespace {

// Sum of squared luminance differences to the right and below, over a square patch.
double gradientEnergy(const QImage &frame, int x0, int y0, int size)
{
    // Steps three bytes per pixel, so the frame must be in a 24-bit format. The plain mean of the
    // channels makes their order irrelevant.
    auto lum = [&](int x, int y) {
        const uchar *p = frame.constScanLine(y) + 3 * x;
        return (double(p[0]) + p[1] + p[2]) / 3.0;
    };
    // The differences reach one pixel past the patch, so x0 + size and y0 + size must still lie
    // inside the frame.
    double energy = 0.0;
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x) {
            const double dx = lum(x + 1, y) - lum(x, y);
            const double dy = lum(x, y + 1) - lum(x, y);
            // Squaring makes the sum fall with blur: a step of 10 between two pixels adds 100,
            // while the same step spread over two differences of 5 adds 50.
            energy += dx * dx + dy * dy;
        }
    return energy;
}

TEST(SyntheticSpecimen, SameSeedSamePixelsOtherSeedDiffers)
{
    const SyntheticSpecimen a(160, 120, 6, 42);
    const SyntheticSpecimen b(160, 120, 6, 42);
    const SyntheticSpecimen c(160, 120, 6, 43);
    // The first layer, a point halfway between two layers, and the last of the six.
    for (double focus : {0.0, 2.5, 5.0}) {
        EXPECT_EQ(a.renderFrame(focus), b.renderFrame(focus)) << focus;
        EXPECT_NE(a.renderFrame(focus), c.renderFrame(focus)) << focus;
    }
    EXPECT_EQ(a.trueHeightMap(), b.trueHeightMap());
    EXPECT_NE(a.trueHeightMap(), c.trueHeightMap());
}

TEST(SyntheticSpecimen, FramesHaveTheSpecimensSizeAndFormat)
{
    // At 97 pixels a row takes 291 bytes, which QImage pads to 292, so width times 3 is not the
    // row stride here.
    const SyntheticSpecimen s(97, 31, 4, 1);
    EXPECT_EQ(s.layers(), 4);
    for (const QImage &img : {s.renderFrame(1.0), s.trueHeightMap()}) {
        EXPECT_EQ(img.format(), QImage::Format_BGR888);
        EXPECT_EQ(img.size(), QSize(97, 31));
    }
}

TEST(SyntheticSpecimen, HeightMapHoldsCodesOfNearestLayerAndSpansAllLayers)
{
    // 60 layers: codes saturate at 255 from layer 51 on.
    for (const int layers : {1, 8, 60}) {
        const SyntheticSpecimen s(120, 90, layers, 3);
        const QImage map = s.trueHeightMap();
        std::vector<int> count(std::size_t(layers), 0);
        for (int y = 0; y < s.height(); ++y)
            for (int x = 0; x < s.width(); ++x) {
                const float depth = s.depthAt(x, y);
                ASSERT_GE(depth, 0.0f);
                ASSERT_LE(depth, float(layers - 1));
                const int k = s.trueLayer(x, y);
                // The nearest layer can't be more than half a layer away from the depth.
                ASSERT_LE(std::fabs(depth - float(k)), 0.5f) << x << "," << y;
                ++count[std::size_t(k)];
                const uchar *p = map.constScanLine(y) + 3 * x;
                // Layer 7 is coded 35; layer 59 would be 295 and is held at 255.
                const int code = std::min(5 * k, 255);
                ASSERT_TRUE(p[0] == code && p[1] == code && p[2] == code) << x << "," << y;
            }
        // The relief must touch both its lowest and its highest layer. With a single layer both
        // checks read the same counter.
        EXPECT_GT(count.front(), 0) << layers;
        EXPECT_GT(count.back(), 0) << layers;
    }
}

// Patches lying close to one layer are sharpest in that layer's frame and blur steadily away from it.
TEST(SyntheticSpecimen, PatchSharpnessPeaksAtItsLayerAndFallsOffWithDefocus)
{
    constexpr int kLayers = 6;
    constexpr int kPatch = 12;
    const SyntheticSpecimen s(320, 240, kLayers, 7);
    std::vector<QImage> frames;
    for (int k = 0; k < kLayers; ++k)
        frames.push_back(s.renderFrame(k));

    int checked = 0;
    std::vector<int> checkedPerLayer(kLayers, 0);
    // The extra 1 leaves room for the row and column that gradientEnergy reads past the patch.
    for (int y0 = 0; y0 + kPatch + 1 < s.height(); y0 += kPatch)
        for (int x0 = 0; x0 + kPatch + 1 < s.width(); x0 += kPatch) {
            // The corner pixel names the patch's layer. The patch counts only if its whole area,
            // with the extra row and column, lies within 0.3 of that layer; on a slope, different
            // parts would be sharpest in different frames.
            const int layer = s.trueLayer(x0, y0);
            bool flat = true;
            for (int y = y0; y <= y0 + kPatch && flat; ++y)
                for (int x = x0; x <= x0 + kPatch && flat; ++x)
                    flat = std::fabs(s.depthAt(x, y) - float(layer)) <= 0.3f;
            if (!flat)
                continue;
            ++checked;
            ++checkedPerLayer[std::size_t(layer)];
            std::vector<double> energy;
            for (const QImage &f : frames)
                energy.push_back(gradientEnergy(f, x0, y0, kPatch));
            // Each frame is less sharp than its neighbour towards the patch's own layer.
            for (int k = 0; k < kLayers; ++k) {
                if (k == layer)
                    continue;
                // For layer 3, frame 1 is compared with frame 2 and frame 5 with frame 4. Chained
                // together, the comparisons demand a single peak at the layer itself.
                const int nearer = k < layer ? k + 1 : k - 1;
                EXPECT_LT(energy[std::size_t(k)], energy[std::size_t(nearer)])
                    << x0 << "," << y0 << " k=" << k;
            }
        }
    // Without a minimum, a relief with no flat patches would pass with nothing compared.
    EXPECT_GE(checked, 50);
    for (int k = 0; k < kLayers; ++k)
        EXPECT_GT(checkedPerLayer[std::size_t(k)], 0) << "no patch near layer " << k;
}

// Above the relief every point's defocus grows with the focus until the largest blur is reached;
// the focus is continuous, not rounded to layers.
TEST(SyntheticSpecimen, FocusBeyondTheReliefBlursEverythingMore)
{
    const SyntheticSpecimen s(200, 150, 5, 11);
    // The highest layer of five is 4. Dividing the largest blur by the blur per layer gives the
    // distance above it at which even the highest points are fully blurred.
    const double topPlusFullBlur = 4.0 + SyntheticSpecimen::kMaxBlur / SyntheticSpecimen::kBlurPerLayer;
    double previous = std::numeric_limits<double>::infinity();
    for (double focus : {4.0, 5.0, 6.5, 9.0, topPlusFullBlur - 0.5}) {
        // 148 is the largest patch of this kind that leaves a spare row in a frame 150 high.
        const double e = gradientEnergy(s.renderFrame(focus), 0, 0, 148);
        EXPECT_LT(e, previous) << focus;
        previous = e;
    }
    // Past that focus each point has the largest blur, so moving further changes no pixel.
    EXPECT_EQ(s.renderFrame(topPlusFullBlur + 0.1), s.renderFrame(topPlusFullBlur + 7.0));
    EXPECT_NE(s.renderFrame(2.25), s.renderFrame(2.0));
    EXPECT_NE(s.renderFrame(2.25), s.renderFrame(2.5));
}

TEST(SyntheticSpecimen, AnyFocusValueGivesAFrame)
{
    const SyntheticSpecimen s(64, 48, 4, 5);
    // So far away that the whole frame has the largest blur; the extreme values, NaN included,
    // must give this same picture.
    const QImage farthest = s.renderFrame(1.0e6);
    for (double focus : {1.0e300, -1.0e300, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(s.renderFrame(focus), farthest) << focus;
    // A focus slightly below the relief still counts as a real distance and isn't treated as
    // infinitely far.
    EXPECT_NE(s.renderFrame(-3.0), farthest);
}

TEST(SyntheticSpecimen, RejectsEmptySizesAndNoLayers)
{
    EXPECT_THROW(SyntheticSpecimen(0, 10, 3, 1), std::invalid_argument);
    EXPECT_THROW(SyntheticSpecimen(10, -1, 3, 1), std::invalid_argument);
    EXPECT_THROW(SyntheticSpecimen(10, 10, 0, 1), std::invalid_argument);
    // The smallest specimen that must be accepted, one step above the refused zeros.
    EXPECT_NO_THROW(SyntheticSpecimen(1, 1, 1, 1));
}

} // namespace
