// Heights between layers: accuracy on scenes with known heights, textureless areas, steps.
#include "HeightScore.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace scenes;

namespace {

const auto everywhere = [](int, int) { return true; };

void report(const char *what, const Score &score)
{
    std::printf("%-40s rmse %.4f  within one %.4f  worst %.2f  (%d px)\n", what, score.rmse, score.withinOne,
                score.worst, score.pixels);
}

} // namespace

TEST(FineHeightsTest, Figures)
{
    struct Case
    {
        const char *name;
        Scene scene;
    };
    std::vector<Case> cases{{"tilted plane", TiltedPlane()},
                            {"plateaus", Plateaus()},
                            {"textureless squares", TexturelessSquares()},
                            {"ridge", RidgeAndParticles()}};
    for (const Case &c : cases) {
        const Stacked stacked = StackScene(RenderSeries(c.scene), true);
        const cv::Mat bands = StepBands(c.scene, 8);
        const auto fine = [&](int x, int y) { return stacked.heights.LayerAt(x, y); };
        const auto model = [&](int x, int y) { return ModelLayer(*stacked.stack, x, y); };
        const auto flat = [&](int x, int y) { return c.scene.flat.at<std::uint8_t>(y, x) != 0; };
        const auto textured = [&](int x, int y) { return !flat(x, y) && bands.at<std::uint8_t>(y, x) == 0; };
        const auto band = [&](int x, int y) { return bands.at<std::uint8_t>(y, x) != 0; };
        std::printf("== %s\n", c.name);
        report("model, textured away from steps", ScoreHeights(c.scene, model, textured));
        report("fine, textured away from steps", ScoreHeights(c.scene, fine, textured));
        report("model, textureless", ScoreHeights(c.scene, model, flat));
        report("fine, textureless", ScoreHeights(c.scene, fine, flat));
        report("model, step bands", ScoreHeights(c.scene, model, band));
        report("fine, step bands", ScoreHeights(c.scene, fine, band));
    }
}
