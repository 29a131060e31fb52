// How far a relief's heights lie from a scene's truth, over chosen pixels.
#pragma once

#include "FineHeights.h"
#include "ReliefScenes.h"
#include "StackRun.h"

#include <cmath>
#include <functional>
#include <vector>

namespace scenes {

struct Score
{
    double rmse = 0.0;      // layers
    double withinOne = 0.0; // share of pixels within one layer of the truth
    double worst = 0.0;     // largest error, layers
    int pixels = 0;
};

// Pixels farther than `margin` from the frame's edge, where `take(x, y)` holds.
inline Score ScoreHeights(const Scene &scene, const std::function<float(int, int)> &height,
                          const std::function<bool(int, int)> &take, int margin = 8)
{
    Score score;
    double squares = 0.0;
    int within = 0;
    for (int y = margin; y < scene.height - margin; ++y)
        for (int x = margin; x < scene.width - margin; ++x) {
            if (!take(x, y))
                continue;
            const double error = double(height(x, y)) - scene.DepthAt(x, y);
            squares += error * error;
            within += std::abs(error) <= 1.0;
            score.worst = std::max(score.worst, std::abs(error));
            ++score.pixels;
        }
    if (score.pixels > 0) {
        score.rmse = std::sqrt(squares / score.pixels);
        score.withinOne = double(within) / score.pixels;
    }
    return score;
}

// Pixels within `band` pixels of a step in the scene's depth (a change of more than a layer
// between neighbours).
inline cv::Mat StepBands(const Scene &scene, int band)
{
    cv::Mat steps = cv::Mat::zeros(scene.height, scene.width, CV_8U);
    for (int y = 0; y + 1 < scene.height; ++y)
        for (int x = 0; x + 1 < scene.width; ++x) {
            const float z = scene.DepthAt(x, y);
            if (std::abs(z - scene.DepthAt(x + 1, y)) > 1.0f || std::abs(z - scene.DepthAt(x, y + 1)) > 1.0f)
                steps.at<std::uint8_t>(y, x) = 255;
        }
    cv::Mat bands;
    cv::dilate(steps, bands, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * band + 1, 2 * band + 1)));
    return bands;
}

// The part of a scene a figure is taken over.
enum class Region
{
    TexturedAwayFromSteps,
    Textureless,
    StepBands,
};

// Whether pixel (x, y) of `scene` lies in `region`; `bands` are the scene's StepBands.
inline bool InRegion(Region region, const Scene &scene, const cv::Mat &bands, int x, int y)
{
    const bool flat = scene.flat.at<std::uint8_t>(y, x) != 0, band = bands.at<std::uint8_t>(y, x) != 0;
    switch (region) {
    case Region::TexturedAwayFromSteps:
        return !flat && !band;
    case Region::Textureless:
        return flat;
    case Region::StepBands:
        return band;
    }
    return false;
}

struct Stacked
{
    std::unique_ptr<PlastStruct> stack;
    HeightEstimate heights;
};

inline Stacked StackScene(const std::vector<QImage> &frames, bool heights, int zone = 5)
{
    StackRun run(zone, 0);
    if (heights)
        run.TrackHeights();
    for (int k = 0; k < int(frames.size()); ++k)
        run.Merge(frames[std::size_t(k)], k);
    Stacked result;
    result.heights = run.Heights();
    result.stack = run.Take();
    return result;
}

// The layer of the stack's height map at (x, y).
inline float ModelLayer(const PlastStruct &stack, int x, int y)
{
    return float(stack.ModelBmp.constScanLine(y)[3 * x]) / float(kCodesPerLayer);
}

} // namespace scenes
