// End to end with a known answer: a synthetic series stacked by the engine gives the specimen's
// own height map nearly everywhere.
#include "Metods3d.h"
#include "SyntheticSeries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace {

struct Agreement
{
    double exact = 0.0;     // share of pixels with the true layer's code
    double withinOne = 0.0; // share within one layer of it
};

// Compares the stacked height map with the true one, leaving out a margin where the zone's window
// is cut by the edge.
Agreement compare(const QImage &model, const QImage &truth, int margin)
{
    long exact = 0, withinOne = 0, total = 0;
    for (int y = margin; y < truth.height() - margin; ++y) {
        const uchar *m = model.constScanLine(y);
        const uchar *t = truth.constScanLine(y);
        for (int x = margin; x < truth.width() - margin; ++x) {
            const int diff = std::abs(int(m[3 * x]) - int(t[3 * x]));
            exact += diff == 0;
            withinOne += diff <= 5;
            ++total;
        }
    }
    return {double(exact) / double(total), double(withinOne) / double(total)};
}

class TrueHeightTest : public testing::TestWithParam<std::uint32_t>
{
};

TEST_P(TrueHeightTest, StackedHeightMapMatchesTheSpecimen)
{
    constexpr int kLayers = 8;
    constexpr int kZone = 5;
    const sampleseries::SyntheticSpecimen specimen(640, 480, kLayers, GetParam());

    PlastStruct stack(specimen.renderFrame(0), kZone);
    for (int k = 1; k < kLayers; ++k)
        AddLayer(specimen.renderFrame(k), stack, kZone, StackLayerIndex(k));

    ASSERT_EQ(stack.ModelBmp.size(), specimen.trueHeightMap().size());
    const Agreement a = compare(stack.ModelBmp.convertToFormat(QImage::Format_BGR888),
                                specimen.trueHeightMap(), 2 * kZone + 2);
    std::cout << "seed " << GetParam() << ": true layer at " << 100.0 * a.exact
              << "% of pixels, within one layer at " << 100.0 * a.withinOne << "%\n";
    RecordProperty("exact_percent", std::to_string(100.0 * a.exact));
    // About 99% is measured; layer boundaries, where two frames are almost equally sharp, take the rest.
    EXPECT_GE(a.exact, 0.95);
    EXPECT_GE(a.withinOne, 0.99);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrueHeightTest, testing::Values(1u, 2u, 3u));

} // namespace
