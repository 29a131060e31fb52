#include "HeightFill.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

// A level's own mean counts wholly where this much confident weight backs it.
constexpr float kFullWeight = 0.5f;

struct Level
{
    cv::Mat weight;   // CV_32F, 0..1
    cv::Mat weighted; // CV_32F, weight x height
};

} // namespace

void FillUncertain(HeightEstimate &estimate)
{
    if (estimate.width <= 0 || estimate.height <= 0)
        return;
    const cv::Mat heights(estimate.height, estimate.width, CV_32F, estimate.layers.data());
    const cv::Mat confidence(estimate.height, estimate.width, CV_32F, estimate.confidence.data());
    cv::Mat trusted = confidence >= kTrustedConfidence;
    if (cv::countNonZero(trusted) == 0 || cv::countNonZero(trusted) == int(trusted.total()))
        return;
    std::vector<Level> levels(1);
    levels[0].weight = cv::Mat::zeros(heights.size(), CV_32F);
    confidence.copyTo(levels[0].weight, trusted);
    levels[0].weighted = levels[0].weight.mul(heights);
    // Pull: each level halves the one below, down to a few pixels.
    while (levels.back().weight.cols > 2 && levels.back().weight.rows > 2) {
        Level next;
        cv::pyrDown(levels.back().weight, next.weight);
        cv::pyrDown(levels.back().weighted, next.weighted);
        levels.push_back(std::move(next));
    }
    // Push: from the coarsest level up, a level's own mean where it has weight, the coarser
    // estimate elsewhere.
    cv::Mat estimateBelow;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        cv::Mat own;
        cv::divide(level->weighted, cv::max(level->weight, 1e-12f), own);
        if (estimateBelow.empty()) {
            const double total = cv::sum(level->weight)[0];
            const double mean = total > 0.0 ? cv::sum(level->weighted)[0] / total : 0.0;
            cv::Mat share = cv::min(level->weight / kFullWeight, 1.0f);
            estimateBelow = own.mul(share) + (1.0f - share) * float(mean);
            continue;
        }
        cv::Mat coarse;
        cv::pyrUp(estimateBelow, coarse, level->weight.size());
        const cv::Mat share = cv::min(level->weight / kFullWeight, 1.0f);
        estimateBelow = own.mul(share) + coarse.mul(1.0f - share);
    }
    cv::Mat uncertain = confidence < kTrustedConfidence;
    estimateBelow.copyTo(heights, uncertain);
}
