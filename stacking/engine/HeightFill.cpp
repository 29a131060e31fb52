#include "HeightFill.h"

#include "WorkerPool.h"
#include "sharpness.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace {

// A level's own mean counts wholly where this much confident weight backs it.
constexpr float kFullWeight = 0.5f;
// Pixels a side of the blocks that make the pyramid's first level.
constexpr int kBlock = 4;

struct Level
{
    cv::Mat weight;   // CV_32F, 0..1
    cv::Mat weighted; // CV_32F, weight x height
};

// body(y) for every row, in bands over the engine's workers.
void forRows(int rows, const std::function<void(int)> &body)
{
    constexpr int kBand = 32;
    const int bands = (rows + kBand - 1) / kBand;
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(sharpness::ThreadCount(0), [&](int) {
        for (int band; (band = next.fetch_add(1)) < bands;)
            for (int y = band * kBand; y < std::min(rows, (band + 1) * kBand); ++y)
                body(y);
    });
}

// Heights apart beyond which confident neighbours stand on two sides of a step.
constexpr float kStep = 2.0f;
// Confident weight (pixels x confidence) that makes a side of a step.
constexpr float kSupport = 4.0f;
// Pixels a side of the blocks whose confident heights' range tells where steps may be near.
constexpr int kRangeBlock = 8;

// The heights of the uncertain pixels near a step, from the confident pixels within `reach` on
// their own side of it; NaN for every other pixel.
HeightValues fillBesideSteps(const HeightEstimate &estimate, int reach)
{
    const int w = estimate.width, h = estimate.height;
    const float *heights = estimate.layers.data(), *confidence = estimate.confidence.data();
    const auto index = [w](int x, int y) { return std::size_t(y) * std::size_t(w) + std::size_t(x); };
    // The lowest and highest confident height per block, first.
    const int bw = (w + kRangeBlock - 1) / kRangeBlock, bh = (h + kRangeBlock - 1) / kRangeBlock;
    std::vector<float> low(std::size_t(bw) * std::size_t(bh)), high(low.size());
    forRows(bh, [&](int by) {
        for (int bx = 0; bx < bw; ++bx) {
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (int y = by * kRangeBlock; y < std::min(h, (by + 1) * kRangeBlock); ++y)
                for (int x = bx * kRangeBlock; x < std::min(w, (bx + 1) * kRangeBlock); ++x)
                    if (confidence[index(x, y)] >= kTrustedConfidence) {
                        lo = std::min(lo, heights[index(x, y)]);
                        hi = std::max(hi, heights[index(x, y)]);
                    }
            low[std::size_t(by) * std::size_t(bw) + std::size_t(bx)] = lo;
            high[std::size_t(by) * std::size_t(bw) + std::size_t(bx)] = hi;
        }
    });
    HeightValues filled(std::size_t(w) * std::size_t(h));
    forRows(h, [&](int y) {
        float *out = filled.data() + index(0, y);
        std::fill_n(out, w, std::numeric_limits<float>::quiet_NaN());
        const int y0 = std::max(y - reach, 0), y1 = std::min(y + reach, h - 1);
        for (int x = 0; x < w; ++x) {
            if (confidence[index(x, y)] >= kTrustedConfidence)
                continue;
            const int x0 = std::max(x - reach, 0), x1 = std::min(x + reach, w - 1);
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (int by = y0 / kRangeBlock; by <= y1 / kRangeBlock; ++by)
                for (int bx = x0 / kRangeBlock; bx <= x1 / kRangeBlock; ++bx) {
                    lo = std::min(lo, low[std::size_t(by) * std::size_t(bw) + std::size_t(bx)]);
                    hi = std::max(hi, high[std::size_t(by) * std::size_t(bw) + std::size_t(bx)]);
                }
            if (!(hi - lo > kStep))
                continue;
            const float own = heights[index(x, y)];
            float weight = 0.0f, weighted = 0.0f, across = 0.0f;
            for (int yy = y0; yy <= y1; ++yy) {
                const float *hr = heights + index(0, yy), *cr = confidence + index(0, yy);
                for (int xx = x0; xx <= x1; ++xx) {
                    const float c = cr[xx] >= kTrustedConfidence ? cr[xx] : 0.0f;
                    const float apart = std::abs(hr[xx] - own);
                    weight += apart <= 1.0f ? c : 0.0f;
                    weighted += apart <= 1.0f ? c * hr[xx] : 0.0f;
                    across += apart > kStep ? c : 0.0f;
                }
            }
            // Both sides backed by a few confident pixels: a lone confident pixel in a
            // textureless area (noise) makes no step.
            if (weight >= kSupport && across >= kSupport)
                out[x] = weighted / weight;
        }
    });
    return filled;
}

} // namespace

void FillUncertain(HeightEstimate &estimate, int zone)
{
    if (estimate.width <= 1 || estimate.height <= 1)
        return;
    const cv::Mat heights(estimate.height, estimate.width, CV_32F, estimate.layers.data());
    const cv::Mat confidence(estimate.height, estimate.width, CV_32F, estimate.confidence.data());
    // The first level straight from the pixels, each the mean of a block of kBlock x kBlock
    // (cut at the edge): textureless areas are wide, and the pyramid's levels below the first
    // would cost more than the whole fill.
    const int rows = (heights.rows + kBlock - 1) / kBlock, cols = (heights.cols + kBlock - 1) / kBlock;
    std::vector<Level> levels(1);
    levels[0].weight.create(rows, cols, CV_32F);
    levels[0].weighted.create(rows, cols, CV_32F);
    std::atomic<bool> anyUncertain{false};
    forRows(rows, [&](int y) {
        float *w = levels[0].weight.ptr<float>(y), *wh = levels[0].weighted.ptr<float>(y);
        std::fill_n(w, cols, 0.0f);
        std::fill_n(wh, cols, 0.0f);
        bool uncertain = false;
        const int y0 = y * kBlock, y1 = std::min(y0 + kBlock, heights.rows);
        for (int yy = y0; yy < y1; ++yy) {
            const float *h = heights.ptr<float>(yy), *c = confidence.ptr<float>(yy);
            for (int x = 0; x < heights.cols; ++x) {
                const bool trusted = c[x] >= kTrustedConfidence;
                uncertain = uncertain || !trusted;
                w[x / kBlock] += trusted ? c[x] : 0.0f;
                wh[x / kBlock] += trusted ? c[x] * h[x] : 0.0f;
            }
        }
        for (int x = 0; x < cols; ++x) {
            const float area = float((y1 - y0) * (std::min((x + 1) * kBlock, heights.cols) - x * kBlock));
            w[x] /= area;
            wh[x] /= area;
        }
        if (uncertain)
            anyUncertain = true;
    });
    if (!anyUncertain || cv::countNonZero(levels[0].weight) == 0)
        return;
    // Two pixels beyond the window's reach: the band a window's win can spread over a step, and
    // the confident pixels beyond it.
    const HeightValues besideSteps = fillBesideSteps(estimate, std::max(zone, 1) + 2);
    // Pull: each level halves the one below, down to a few pixels.
    while (levels.back().weight.cols > 2 && levels.back().weight.rows > 2) {
        Level next;
        cv::pyrDown(levels.back().weight, next.weight);
        cv::pyrDown(levels.back().weighted, next.weighted);
        levels.push_back(std::move(next));
    }
    // Push: from the coarsest level down to the first, a level's own mean where it has weight,
    // the coarser estimate elsewhere.
    cv::Mat filled;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        cv::Mat coarse;
        if (filled.empty()) {
            const double total = cv::sum(level->weight)[0];
            coarse = cv::Mat(level->weight.size(), CV_32F,
                             cv::Scalar(total > 0.0 ? cv::sum(level->weighted)[0] / total : 0.0));
        } else {
            cv::pyrUp(filled, coarse, level->weight.size());
        }
        for (int y = 0; y < coarse.rows; ++y) {
            float *out = coarse.ptr<float>(y);
            const float *w = level->weight.ptr<float>(y), *wh = level->weighted.ptr<float>(y);
            for (int x = 0; x < coarse.cols; ++x) {
                const float share = std::min(w[x] / kFullWeight, 1.0f);
                const float own = w[x] > 0.0f ? wh[x] / w[x] : 0.0f;
                out[x] = own * share + out[x] * (1.0f - share);
            }
        }
        filled = coarse;
    }
    // An uncertain pixel takes the first level's estimate at its place, bilinear between that
    // level's four nearest values.
    constexpr float kScale = 1.0f / float(kBlock);
    forRows(heights.rows, [&](int y) {
        float *h = estimate.layers.data() + std::size_t(y) * std::size_t(estimate.width);
        const float *c = confidence.ptr<float>(y);
        const float *side = besideSteps.data() + std::size_t(y) * std::size_t(estimate.width);
        const float fy = std::clamp((y + 0.5f) * kScale - 0.5f, 0.0f, float(rows - 1));
        const int y0 = int(fy), y1 = std::min(y0 + 1, rows - 1);
        const float ty = fy - float(y0);
        const float *a0 = filled.ptr<float>(y0), *a1 = filled.ptr<float>(y1);
        for (int x = 0; x < heights.cols; ++x) {
            if (c[x] >= kTrustedConfidence)
                continue;
            if (!std::isnan(side[x])) {
                h[x] = side[x];
                continue;
            }
            const float fx = std::clamp((x + 0.5f) * kScale - 0.5f, 0.0f, float(cols - 1));
            const int x0 = int(fx), x1 = std::min(x0 + 1, cols - 1);
            const float tx = fx - float(x0);
            const float top = a0[x0] + (a0[x1] - a0[x0]) * tx, bottom = a1[x0] + (a1[x1] - a1[x0]) * tx;
            h[x] = top + (bottom - top) * ty;
        }
    });
}
