// Heights between layers from the engine: accuracy on scenes with known heights, textureless
// areas filled from their surroundings, steps kept steps, and the stack's own bitmaps untouched.
#include "HeightFill.h"
#include "HeightScore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>

using namespace scenes;

namespace {

void report(const char *scene, const char *what, const Score &score)
{
    std::printf("%-20s %-28s rmse %.4f  within one layer %.4f  worst %.2f  (%d px)\n", scene, what,
                score.rmse, score.withinOne, score.worst, score.pixels);
}

// The pixels a score takes.
struct Goal
{
    const char *name;
    Scene (*scene)(int);
    Region region;
    double maxRmse;      // of the finer heights, layers
    double minWithinOne; // share of the finer heights within one layer of the truth
};

class FineHeightsAccuracy : public testing::TestWithParam<Goal>
{
};

} // namespace

TEST_P(FineHeightsAccuracy, MeetsItsGoalAndKeepsTheModelsStrength)
{
    const Goal goal = GetParam();
    const Scene scene = goal.scene(goal.region == Region::Textureless ? 256 : 192);
    const Stacked stacked = StackScene(RenderSeries(scene), true);
    const cv::Mat bands = StepBands(scene, 8);
    const auto take = [&](int x, int y) { return InRegion(goal.region, scene, bands, x, y); };
    const Score fine = ScoreHeights(
        scene, [&](int x, int y) { return stacked.heights.LayerAt(x, y); }, take);
    const Score model = ScoreHeights(
        scene, [&](int x, int y) { return ModelLayer(*stacked.stack, x, y); }, take);
    report(goal.name, "whole layers (the model)", model);
    report(goal.name, "between layers", fine);
    ASSERT_GT(fine.pixels, 1000);
    EXPECT_LE(fine.rmse, goal.maxRmse);
    EXPECT_GE(fine.withinOne, goal.minWithinOne);
    // Where the model is already right, the finer heights stay as right.
    EXPECT_GE(fine.withinOne, model.withinOne - 0.005);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, FineHeightsAccuracy,
    testing::Values(Goal{"tilted plane", TiltedPlane, Region::TexturedAwayFromSteps, 0.06, 1.0},
                    Goal{"plateaus", Plateaus, Region::TexturedAwayFromSteps, 0.06, 1.0},
                    Goal{"textureless squares", TexturelessSquares, Region::Textureless, 0.6, 0.95},
                    Goal{"plateaus' steps", Plateaus, Region::StepBands, 2.0, 0.95},
                    // The plateaus' light spreads over the floor when they are out of focus, and
                    // their sharp rims win the windows beside them when they are in focus.
                    Goal{"bright plateaus' steps", BrightPlateaus, Region::StepBands, 1.0, 0.95},
                    Goal{"ridge and particles", RidgeAndParticles, Region::StepBands, 2.0, 0.95}),
    [](const testing::TestParamInfo<Goal> &info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
        return name;
    });

TEST(FineHeightsTest, ThinRidgeAndSmallParticlesSurvive)
{
    const Scene scene = RidgeAndParticles(192);
    const Stacked stacked = StackScene(RenderSeries(scene), true);
    // The ridge's middle column and each particle's middle stand at 6 over a floor at 2.
    for (int y = 40; y < 150; y += 10)
        EXPECT_NEAR(stacked.heights.LayerAt(192 / 3, y), 6.0, 1.0) << "ridge, row " << y;
    for (int k = 0; k < 4; ++k) {
        const int x = 192 / 2 + 12 + 16 * k + 4, y = 192 / 4 + 30 * k + 4;
        EXPECT_NEAR(stacked.heights.LayerAt(x, y), 6.0, 1.0) << "particle " << k;
    }
}

TEST(FineHeightsTest, AStepStaysAStep)
{
    // The edge of the plateau at 4.4 over the floor at 1.6, row by row across its left side
    // (x = 24): no more pixels between the two levels than the zone's window is wide.
    const Scene scene = Plateaus(192);
    const int zone = 5;
    const Stacked stacked = StackScene(RenderSeries(scene), true, zone);
    for (int y = 40; y < 90; y += 5) {
        int between = 0;
        for (int x = 8; x < 48; ++x) {
            const float h = stacked.heights.LayerAt(x, y);
            between += h > 1.6f + 0.5f && h < 4.4f - 0.5f;
        }
        EXPECT_LE(between, 2 * zone + 1) << "row " << y;
    }
}

TEST(FineHeightsTest, TexturelessSquareIsFilledFromItsSurroundings)
{
    const Scene scene = TexturelessSquares(256);
    const Stacked stacked = StackScene(RenderSeries(scene), true);
    // The middle of the square at (51..101, 51..101): within one layer of the plane there, and
    // marked uncertain.
    int within = 0, uncertain = 0, pixels = 0;
    for (int y = 61; y < 92; ++y)
        for (int x = 61; x < 92; ++x) {
            within += std::abs(stacked.heights.LayerAt(x, y) - scene.DepthAt(x, y)) <= 1.0f;
            uncertain += stacked.heights.ConfidenceAt(x, y) < 0.5f;
            ++pixels;
        }
    EXPECT_EQ(within, pixels);
    EXPECT_GE(uncertain, pixels * 9 / 10);
}

TEST(FineHeightsTest, TheStacksBitmapsAreThoseOfAPlainRun)
{
    const Scene scene = Plateaus(96);
    const std::vector<QImage> frames = RenderSeries(scene);
    const Stacked plain = StackScene(frames, false);
    const Stacked tracked = StackScene(frames, true);
    EXPECT_EQ(plain.stack->SharpBmp, tracked.stack->SharpBmp);
    EXPECT_EQ(plain.stack->ModelBmp, tracked.stack->ModelBmp);
    EXPECT_TRUE(plain.heights.layers.empty());
    EXPECT_EQ(tracked.heights.layers.size(), std::size_t(96 * 96));
}

TEST(FineHeightsTest, AFrameThatCouldNotBeReadLeavesWholeLayersAroundIt)
{
    // Positions 0, 1, 2, 4, 5...: the layer after 2 is missing, so a peak at 2 or 3 has no
    // neighbour to fit; its heights stay whole layers rather than take a wrong offset.
    const Scene scene = MakeScene(64, 64, 8, [](int, int) { return 3.3f; });
    const std::vector<QImage> frames = RenderSeries(scene);
    StackRun run(5, 0);
    run.TrackHeights();
    for (int k = 0; k < 8; ++k)
        if (k != 3)
            run.Merge(frames[std::size_t(k)], k);
    const HeightEstimate heights = run.Heights();
    for (int y = 8; y < 56; y += 8)
        for (int x = 8; x < 56; x += 8) {
            const float h = heights.LayerAt(x, y);
            EXPECT_TRUE(h == 2.0f || h == 4.0f) << h << " at " << x << ", " << y;
        }
}

TEST(FineHeightsTest, AnAlignedRunWithFullCoverageGivesTheSameHeights)
{
    // Aligned frames come with a coverage; where it covers everything the heights are those of
    // a run without one (the merge's choices, pixel by pixel, in both ways of watching it).
    const Scene scene = TiltedPlane(96);
    const std::vector<QImage> frames = RenderSeries(scene);
    QImage full(96, 96, QImage::Format_Grayscale8);
    full.fill(255);
    StackRun covered(5, 0, [&full](const QImage &frame) {
        AlignedFrame aligned;
        aligned.image = frame;
        aligned.coverage = full;
        return aligned;
    });
    covered.TrackHeights();
    for (int k = 0; k < int(frames.size()); ++k)
        covered.Merge(frames[std::size_t(k)], k);
    const Stacked plain = StackScene(frames, true);
    EXPECT_EQ(covered.Heights().layers, plain.heights.layers);
    EXPECT_EQ(covered.Heights().confidence, plain.heights.confidence);
}

TEST(FineHeightsTest, ATakenBackLayerTakesItsHeightsBackToo)
{
    const Scene scene = TiltedPlane(64);
    const std::vector<QImage> frames = RenderSeries(scene);
    StackRun run(5, 0);
    run.TrackHeights();
    run.KeepUndo(true);
    for (int k = 0; k < 6; ++k)
        run.Merge(frames[std::size_t(k)], k);
    const HeightEstimate before = run.Heights();
    run.Merge(frames[6], 6);
    ASSERT_NE(run.Heights().layers, before.layers);
    ASSERT_TRUE(run.Undo());
    EXPECT_EQ(run.Heights().layers, before.layers);
    EXPECT_EQ(run.Heights().confidence, before.confidence);
    // The next layer continues from the layer before the one taken back.
    run.Merge(frames[6], 6);
    StackRun straight(5, 0);
    straight.TrackHeights();
    for (int k = 0; k < 7; ++k)
        straight.Merge(frames[std::size_t(k)], k);
    EXPECT_EQ(run.Heights().layers, straight.Heights().layers);
}

TEST(FineHeightsTest, PositionsBeyondSixteenBitsKeepTheirLayers)
{
    // Layer positions are kept narrow while they fit 16 bits; a run that starts beyond them,
    // or crosses them midway, measures as a run from 0 does, only its layers moved by its start
    // (the heights near 32768 as exact as a float there holds them).
    const Scene scene = TiltedPlane(64);
    const std::vector<QImage> frames = RenderSeries(scene);
    QImage full(64, 64, QImage::Format_Grayscale8);
    full.fill(255);
    const auto heights = [&](int start, bool covered) {
        StackRun run(5, 0, [&full, covered](const QImage &frame) {
            AlignedFrame aligned;
            aligned.image = frame;
            if (covered)
                aligned.coverage = full;
            return aligned;
        });
        run.TrackHeights();
        for (int k = 0; k < int(frames.size()); ++k)
            run.Merge(frames[std::size_t(k)], start + k);
        return run.Heights();
    };
    for (const bool covered : {false, true}) {
        const HeightEstimate fromZero = heights(0, covered);
        for (const int start : {32768 - int(frames.size()) / 2, 40000, -32768 - int(frames.size()) / 2}) {
            const HeightEstimate moved = heights(start, covered);
            ASSERT_EQ(moved.confidence, fromZero.confidence) << start << (covered ? " covered" : "");
            int compared = 0;
            for (std::size_t i = 0; i < moved.layers.size(); ++i)
                if (fromZero.confidence[i] >= kTrustedConfidence) {
                    EXPECT_NEAR(moved.layers[i] - float(start), fromZero.layers[i], 1.0f / 128)
                        << start << " at " << i;
                    ++compared;
                }
            EXPECT_GT(compared, 0);
        }
    }
}

TEST(FineHeightsTest, HeightsTakenAtTheEndAreThoseAskedForMidway)
{
    // A run that merges no more frames may have its heights worked out in the memory of its
    // records: the same bits as the heights asked for while it goes on, for every way of
    // merging (whole frames, a coverage, a smaller frame, layers beyond 16 bits, a stack too
    // narrow to measure), and none are left to ask for afterwards.
    const Scene scene = Plateaus(64);
    const std::vector<QImage> frames = RenderSeries(scene);
    QImage part(64, 64, QImage::Format_Grayscale8);
    part.fill(255);
    for (int y = 40; y < 64; ++y)
        std::memset(part.scanLine(y), 0, 64);
    const struct
    {
        const char *name;
        int start;
        bool covered;
        QSize size;       // of every frame; the stack's
        int smallerFrame; // a frame cut to half its size, -1 for none
    } cases[] = {
        {"whole frames", 0, false, {64, 64}, -1},   {"with a coverage", 0, true, {64, 64}, -1},
        {"a smaller frame", 0, false, {64, 64}, 4}, {"beyond 16 bits", 32768 - 3, false, {64, 64}, -1},
        {"one column", 0, false, {1, 64}, -1},      {"two by two", 0, false, {2, 2}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StackRun run(5, 0, [&](const QImage &frame) {
            AlignedFrame aligned;
            aligned.image = frame;
            if (c.covered)
                aligned.coverage = part;
            return aligned;
        });
        run.TrackHeights();
        for (int k = 0; k < int(frames.size()); ++k) {
            QImage frame = frames[std::size_t(k)].copy(QRect(QPoint(0, 0), c.size));
            if (k == c.smallerFrame)
                frame = frame.copy(0, 0, c.size.width() / 2, c.size.height() / 2);
            run.Merge(frame, c.start + k);
        }
        const HeightEstimate asked = run.Heights();
        const HeightEstimate taken = run.TakeHeights();
        EXPECT_EQ(taken.width, c.size.width());
        EXPECT_EQ(taken.height, c.size.height());
        ASSERT_EQ(asked.layers.size(), std::size_t(c.size.width() * c.size.height()));
        EXPECT_EQ(0,
                  std::memcmp(taken.layers.data(), asked.layers.data(), asked.layers.size() * sizeof(float)));
        ASSERT_EQ(taken.confidence.size(), asked.confidence.size());
        EXPECT_EQ(0, std::memcmp(taken.confidence.data(), asked.confidence.data(),
                                 asked.confidence.size() * sizeof(float)));
        EXPECT_TRUE(run.Heights().layers.empty());
        EXPECT_TRUE(run.TakeHeights().layers.empty());
    }
}

TEST(FineHeightsTest, MemoryMadeReadyForTheFramesChangesNoHeight)
{
    // The records' memory may be made ready ahead for the frames' expected size; the heights
    // are those of a run that made it at its first frame, whether the size was right or not
    // and whether the layers fit 16 bits or not. A slope through every layer, the first and the
    // last too, whose neighbours are not merged.
    const Scene scene = MakeScene(64, 64, 8, [](int x, int) { return float(x) / 8.0f; });
    const std::vector<QImage> frames = RenderSeries(scene);
    const auto heights = [&](std::optional<QSize> expected, int start) {
        StackRun run(5, 0);
        if (expected)
            run.TrackHeights(*expected);
        else
            run.TrackHeights();
        for (int k = 0; k < int(frames.size()); ++k)
            run.Merge(frames[std::size_t(k)], start + k);
        return run.TakeHeights();
    };
    for (const int start : {0, 40000}) {
        const HeightEstimate plain = heights(std::nullopt, start);
        ASSERT_EQ(plain.layers.size(), std::size_t(64 * 64));
        for (const QSize expected : {QSize(64, 64), QSize(48, 64), QSize()}) {
            SCOPED_TRACE(testing::Message()
                         << start << ", " << expected.width() << " x " << expected.height());
            const HeightEstimate ready = heights(expected, start);
            ASSERT_EQ(ready.layers.size(), plain.layers.size());
            EXPECT_EQ(0, std::memcmp(ready.layers.data(), plain.layers.data(),
                                     plain.layers.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(ready.confidence.data(), plain.confidence.data(),
                                     plain.confidence.size() * sizeof(float)));
        }
    }
}
