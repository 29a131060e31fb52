// heights_quality: the table of how far the heights between layers lie from the truth on the
// scenes they are judged on, and the whole-layer model's figures beside them.
//
//   build/bin/heights_quality [FOLDER]   with FOLDER, each scene's error maps as PNG there
#include "HeightScore.h"

#include <QImage>
#include <QString>

#include <cstdio>
#include <string>

using namespace scenes;

namespace {

// One line of the table: a scene, the size to build it at, and the region whose pixels are scored.
// The size is spelled out because a call through a function pointer cannot use the scene
// function's default argument. The name also becomes the stem of the picture files.
struct Row
{
    const char *name;
    Scene (*scene)(int);
    int size;
    Region region;
};

// |error| x 64 grey levels per layer, saturated at 4 layers.
void saveMap(const std::string &file, const Scene &scene, const std::function<double(int, int)> &grey)
{
    QImage image(scene.width, scene.height, QImage::Format_Grayscale8);
    for (int y = 0; y < scene.height; ++y)
        for (int x = 0; x < scene.width; ++x)
            image.scanLine(y)[x] = cv::saturate_cast<std::uint8_t>(grey(x, y));
    image.save(QString::fromStdString(file));
}

void saveErrors(const std::string &file, const Scene &scene, const std::function<float(int, int)> &height)
{
    // An error of half a layer gives grey 32, one layer gives 64, and 4 layers would give 256,
    // which is clamped to 255.
    saveMap(file, scene, [&](int x, int y) { return 64.0 * std::abs(height(x, y) - scene.DepthAt(x, y)); });
}

} // namespace

int main(int argc, char **argv)
{
    const std::string folder = argc > 1 ? argv[1] : "";
    // The plateaus appear twice, scored once away from their steps and once only in the bands
    // along them, so that errors at the edges do not hide in the figure for the open surfaces.
    const Row rows[] = {
        {"tilted plane", TiltedPlane, 192, Region::TexturedAwayFromSteps},
        {"plateaus", Plateaus, 192, Region::TexturedAwayFromSteps},
        {"textureless squares", TexturelessSquares, 256, Region::Textureless},
        {"plateaus' steps", Plateaus, 192, Region::StepBands},
        {"bright plateaus' steps", BrightPlateaus, 192, Region::StepBands},
        {"ridge and particles", RidgeAndParticles, 192, Region::StepBands},
    };
    std::printf("%-24s %-14s %10s %10s %10s %10s\n", "scene (pixels)", "", "model rmse", "model 1L",
                "fine rmse", "fine 1L");
    for (const Row &row : rows) {
        const Scene scene = row.scene(row.size);
        const Stacked stacked = StackScene(RenderSeries(scene), true);
        const cv::Mat bands = StepBands(scene, 8);
        // Both scores use this same choice of pixels and the same stacked run, so the model's and
        // the finer heights' columns can be compared directly.
        const auto take = [&](int x, int y) { return InRegion(row.region, scene, bands, x, y); };
        const auto fineAt = [&](int x, int y) { return stacked.heights.LayerAt(x, y); };
        const auto modelAt = [&](int x, int y) { return ModelLayer(*stacked.stack, x, y); };
        const Score fine = ScoreHeights(scene, fineAt, take);
        const Score model = ScoreHeights(scene, modelAt, take);
        const char *region = row.region == Region::StepBands     ? "8-px bands"
                             : row.region == Region::Textureless ? "textureless"
                                                                 : "away from steps";
        // Shares are turned into percentages: 0.9531 prints as 95.31%. Nine characters and the
        // percent sign fill the ten of the heading above.
        std::printf("%-24s %-14s %10.4f %9.2f%% %10.4f %9.2f%%\n", row.name, region, model.rmse,
                    100.0 * model.withinOne, fine.rmse, 100.0 * fine.withinOne);
        if (!folder.empty()) {
            std::string base = folder + "/" + row.name;
            // Replacement starts after the folder and its slash, so spaces in the folder's own
            // path survive: "my maps/tilted plane" becomes "my maps/tilted_plane".
            std::replace(base.begin() + long(folder.size()) + 1, base.end(), ' ', '_');
            saveErrors(base + "_fine.png", scene, fineAt);
            saveErrors(base + "_model.png", scene, modelAt);
            // Confidence 0 shows black and 1 shows white, so unlike in the error maps, bright is
            // good here.
            saveMap(base + "_confidence.png", scene,
                    [&](int x, int y) { return 255.0 * stacked.heights.ConfidenceAt(x, y); });
            stacked.stack->SharpBmp.save(QString::fromStdString(base + "_sharp.png"));
        }
    }
    // The figures do not affect the exit code; the limits they must meet are asserted in
    // heights_test.cpp.
    return 0;
}
