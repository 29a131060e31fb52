#include "HeightFill.h"

#include "WorkerPool.h"
#include "sharpness.h"
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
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

// Rows a band of pixels, and a band of kBlock x kBlock blocks: some hundred bands a frame, so
// that the workers left beside the image encoders of a run's end all find some.
constexpr int kPixelBand = 16;
constexpr int kBlockBand = 2;

// body(y) for every row, in bands of `band` rows over the engine's workers.
// Rows of so few pixels are worked on the calling thread alone: waking the workers for them
// would take longer, and much longer on a busy machine.
void forRows(int rows, int band, const std::function<void(int)> &body, std::size_t pixelsPerRow = 0)
{
    constexpr std::size_t kFewPixels = 1 << 15;
    if (pixelsPerRow > 0 && std::size_t(std::max(rows, 0)) * pixelsPerRow < kFewPixels) {
        for (int y = 0; y < rows; ++y)
            body(y);
        return;
    }
    const int bands = (std::max(rows, 0) + band - 1) / band;
    WorkerPool::Shared().ForBands(std::min(sharpness::ThreadCount(0), std::max(bands, 1)), rows, band,
                                  [&](int first, int end) {
                                      for (int y = first; y < end; ++y)
                                          body(y);
                                  });
}

// Heights apart beyond which confident neighbours stand on two sides of a step.
constexpr float kStep = 2.0f;
// Confident weight (pixels x confidence) that makes a side of a step.
constexpr float kSupport = 4.0f;
// Pixels a side of the blocks whose confident means tell where steps may be near, and the
// confident weight from which a block's mean counts (a lone confident pixel in a textureless
// area, noise, makes no step).
constexpr int kStepBlock = 4;
constexpr float kBlockSupport = 1.0f;
// Lanes of the sums over the blocks around a pixel.
constexpr int kLanes = 8;

typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
static_assert(kLanes == 8, "one vector of eight");

// The uncertain pixels of one block near a step, x0 .. x1 - 1 of rows y0 .. y1 - 1: each weighs
// the blocks around (`around` their means, `backing` their confident weight, `count` a whole
// number of lanes), those within a layer of its own height by their backing, and takes their
// mean where both sides of the step are backed; `filled` marks the pixels so filled. In lanes of
// a fixed count (AVX2 where the processor has it), summed in a fixed order: the same bits on
// every processor.
[[gnu::target_clones("avx2", "default")]] void fillBlockBesideStep(const float *around, const float *backing,
                                                                   std::size_t count, float *heights,
                                                                   const float *confidence,
                                                                   std::uint8_t *filled, std::size_t stride,
                                                                   int x0, int x1, int y0, int y1)
{
    const F8 zero{};
    const I8 magnitude = I8{} + 0x7FFFFFFF;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::size_t p = std::size_t(y) * stride + std::size_t(x);
            if (confidence[p] >= kTrustedConfidence)
                continue;
            const F8 own = zero + heights[p];
            F8 weightLanes = zero, weightedLanes = zero, acrossLanes = zero;
            for (std::size_t k0 = 0; k0 < count; k0 += kLanes) {
                F8 m, b;
                std::memcpy(&m, around + k0, sizeof m);
                std::memcpy(&b, backing + k0, sizeof b);
                const F8 apart = F8(I8(m - own) & magnitude);
                const I8 side = apart <= 1.0f;
                weightLanes += side ? b : zero;
                weightedLanes += side ? F8(b * m) : zero;
                acrossLanes += apart > kStep ? b : zero;
            }
            float weight = 0.0f, weighted = 0.0f, across = 0.0f;
            for (int lane = 0; lane < kLanes; ++lane) {
                weight += weightLanes[lane];
                weighted += weightedLanes[lane];
                across += acrossLanes[lane];
            }
            // Both sides backed by a few confident pixels.
            if (weight >= kSupport && across >= kSupport) {
                heights[p] = weighted / weight;
                filled[p] = 1;
            }
        }
}

// The same for eight pixels at once, one a lane (`own` their heights, `uncertain` where they are
// to be filled): every pixel's sums run over the blocks around in the order the lanes above sum
// them (each lane's four blocks, then the lanes one after the other), so each gets the same
// bits. `heights` takes the means, `filled` is set where they are the pixels' new heights.
[[gnu::target_clones("avx2", "default")]] void fillPixelsBesideStep(const float *around, const float *backing,
                                                                    std::size_t count, const float *own,
                                                                    const std::int32_t *uncertain,
                                                                    float *heights, std::int32_t *filled)
{
    const F8 zero{};
    const I8 magnitude = I8{} + 0x7FFFFFFF;
    F8 height;
    I8 open;
    std::memcpy(&height, own, sizeof height);
    std::memcpy(&open, uncertain, sizeof open);
    height = zero + height; // as a pixel alone takes its own height
    F8 weight = zero, weighted = zero, across = zero;
    for (std::size_t lane = 0; lane < std::size_t(kLanes); ++lane) {
        F8 weightLane = zero, weightedLane = zero, acrossLane = zero;
        for (std::size_t k = lane; k < count; k += kLanes) {
            F8 m, b;
            for (int i = 0; i < kLanes; ++i) {
                m[i] = around[k];
                b[i] = backing[k];
            }
            const F8 apart = F8(I8(m - height) & magnitude);
            const I8 side = apart <= 1.0f;
            weightLane += side ? b : zero;
            weightedLane += side ? F8(b * m) : zero;
            acrossLane += apart > kStep ? b : zero;
        }
        weight += weightLane;
        weighted += weightedLane;
        across += acrossLane;
    }
    const I8 fill = open & (weight >= kSupport) & (across >= kSupport);
    const F8 mean = weighted / weight;
    std::memcpy(heights, &mean, sizeof mean);
    std::memcpy(filled, &fill, sizeof fill);
}

// The uncertain pixels of a block near a step as fillBlockBesideStep fills them, eight at a time
// where more than a few of them are uncertain.
void fillBesideStep(const float *around, const float *backing, std::size_t count, float *heights,
                    const float *confidence, std::uint8_t *filled, std::size_t stride, int x0, int x1, int y0,
                    int y1)
{
    static_assert(kStepBlock * kStepBlock == 2 * kLanes, "a block's pixels in two vectors");
    float own[2 * kLanes] = {}, out[2 * kLanes];
    std::int32_t uncertain[2 * kLanes] = {}, taken[2 * kLanes];
    int open = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::size_t p = std::size_t(y) * stride + std::size_t(x);
            const int i = (y - y0) * kStepBlock + (x - x0);
            own[i] = heights[p];
            uncertain[i] = confidence[p] >= kTrustedConfidence ? 0 : -1;
            open += uncertain[i] != 0;
        }
    // A lone uncertain pixel or two costs less alone.
    if (open <= 4) {
        fillBlockBesideStep(around, backing, count, heights, confidence, filled, stride, x0, x1, y0, y1);
        return;
    }
    for (int half = 0; half < 2; ++half)
        fillPixelsBesideStep(around, backing, count, own + half * kLanes, uncertain + half * kLanes,
                             out + half * kLanes, taken + half * kLanes);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::size_t p = std::size_t(y) * stride + std::size_t(x);
            const int i = (y - y0) * kStepBlock + (x - x0);
            if (taken[i] != 0) {
                heights[p] = out[i];
                filled[p] = 1;
            }
        }
}

// Per block of kBlock x kBlock pixels (cut at the edge), its pixels' confident weight and that
// weight x their heights, added pixel by pixel, row by row, as the pyramid's first level and the
// steps' blocks both take them.
struct BlockSums
{
    int cols = 0;
    int rows = 0;
    std::vector<float> weight, weighted;
    bool anyUncertain = false;
};

// A row's pixels added to the sums of its `blocks` whole blocks, each block adding its pixels in
// their order along the row: four blocks at a time in vector lanes, their pixels turned into
// the lanes by a 4 x 4 transposition.
void addWholeBlocks(const float *heights, const float *confidence, int blocks, float *weight, float *weighted)
{
    static_assert(kBlock == 4, "one vector of four per block");
    int b = 0;
#if defined(__SSE2__)
    const __m128 trusted = _mm_set1_ps(kTrustedConfidence);
    for (; b + 4 <= blocks; b += 4) {
        const float *c = confidence + 4 * b, *h = heights + 4 * b;
        __m128 c0 = _mm_loadu_ps(c), c1 = _mm_loadu_ps(c + 4), c2 = _mm_loadu_ps(c + 8),
               c3 = _mm_loadu_ps(c + 12);
        __m128 h0 = _mm_loadu_ps(h), h1 = _mm_loadu_ps(h + 4), h2 = _mm_loadu_ps(h + 8),
               h3 = _mm_loadu_ps(h + 12);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
        __m128 w = _mm_loadu_ps(weight + b), wh = _mm_loadu_ps(weighted + b);
        const auto add = [&](__m128 cv, __m128 hv) {
            const __m128 keep = _mm_cmpge_ps(cv, trusted);
            w = _mm_add_ps(w, _mm_and_ps(keep, cv));
            wh = _mm_add_ps(wh, _mm_and_ps(keep, _mm_mul_ps(cv, hv)));
        };
        add(c0, h0);
        add(c1, h1);
        add(c2, h2);
        add(c3, h3);
        _mm_storeu_ps(weight + b, w);
        _mm_storeu_ps(weighted + b, wh);
    }
#endif
    for (; b < blocks; ++b)
        for (int i = 0; i < kBlock; ++i) {
            const float c = confidence[b * kBlock + i];
            weight[b] += c >= kTrustedConfidence ? c : 0.0f;
            weighted[b] += c >= kTrustedConfidence ? c * heights[b * kBlock + i] : 0.0f;
        }
}

BlockSums blockSums(const HeightEstimate &estimate)
{
    const int w = estimate.width, h = estimate.height;
    BlockSums sums;
    sums.cols = (w + kBlock - 1) / kBlock;
    sums.rows = (h + kBlock - 1) / kBlock;
    sums.weight.assign(std::size_t(sums.cols) * std::size_t(sums.rows), 0.0f);
    sums.weighted.assign(sums.weight.size(), 0.0f);
    const int whole = w / kBlock; // blocks of a full width
    std::atomic<bool> anyUncertain{false};
    forRows(sums.rows, kBlockBand, [&](int by) {
        float *weight = sums.weight.data() + std::size_t(by) * std::size_t(sums.cols);
        float *weighted = sums.weighted.data() + std::size_t(by) * std::size_t(sums.cols);
        bool uncertain = false;
        for (int y = by * kBlock; y < std::min(h, (by + 1) * kBlock); ++y) {
            const float *heights = estimate.layers.data() + std::size_t(y) * std::size_t(w);
            const float *confidence = estimate.confidence.data() + std::size_t(y) * std::size_t(w);
            uncertain = uncertain || std::any_of(confidence, confidence + w,
                                                 [](float c) { return !(c >= kTrustedConfidence); });
            addWholeBlocks(heights, confidence, whole, weight, weighted);
            for (int x = whole * kBlock; x < w; ++x) {
                const float c = confidence[x];
                weight[whole] += c >= kTrustedConfidence ? c : 0.0f;
                weighted[whole] += c >= kTrustedConfidence ? c * heights[x] : 0.0f;
            }
        }
        if (uncertain)
            anyUncertain = true;
    });
    sums.anyUncertain = anyUncertain;
    return sums;
}

// Gives the uncertain pixels near a step their heights from the confident blocks within `reach`
// on their own side of it (the blocks' means within a layer of the pixel's own height, each by
// its confident weight); 1 for each pixel so filled, 0 for every other. A pixel's new height
// depends on its own measured one and the blocks' confident means only, so it is written in
// place.
std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>
fillBesideSteps(HeightEstimate &estimate, int reach, const BlockSums &sums)
{
    static_assert(kStepBlock == kBlock, "the steps' blocks are the pyramid's");
    const int w = estimate.width, h = estimate.height;
    const std::size_t stride = std::size_t(w);
    float *heights = estimate.layers.data();
    const float *confidence = estimate.confidence.data();
    const int bw = sums.cols, bh = sums.rows;
    const auto block = [bw](int bx, int by) { return std::size_t(by) * std::size_t(bw) + std::size_t(bx); };
    // Blocks where a step may lie within reach of one of their pixels: the confident means of
    // the blocks around span more than a step. The least and the greatest mean along each row's
    // window first, then down the columns: the same extremes as over the whole square.
    const int blocksAround = (reach + kStepBlock - 1) / kStepBlock;
    std::vector<float> rowLow(std::size_t(bw) * std::size_t(bh)), rowHigh(rowLow.size());
    // The blocks' means and backing with a margin of blocksAround blocks about them, those off
    // the frame or without backing at weight 0 (their means at 0 too), so that a block's
    // neighbours are rows of this grid.
    const int side = 2 * blocksAround + 1;
    const int paddedWidth = bw + 2 * blocksAround, paddedHeight = bh + 2 * blocksAround;
    std::vector<float> paddedMeans(std::size_t(paddedWidth) * std::size_t(paddedHeight), 0.0f),
        paddedBacking(paddedMeans.size(), 0.0f);
    // A row of blocks at a time, all that depends on that row alone.
    forRows(bh, kBlockBand, [&](int by) {
        // The confident mean of each block, NaN where too little backs it.
        std::vector<float> means(static_cast<std::size_t>(bw));
        const std::size_t to =
            std::size_t(by + blocksAround) * std::size_t(paddedWidth) + std::size_t(blocksAround);
        for (int bx = 0; bx < bw; ++bx) {
            const float weight = sums.weight[block(bx, by)];
            const float m = weight >= kBlockSupport ? sums.weighted[block(bx, by)] / weight
                                                    : std::numeric_limits<float>::quiet_NaN();
            means[std::size_t(bx)] = m;
            paddedMeans[to + std::size_t(bx)] = std::isnan(m) ? 0.0f : m;
            paddedBacking[to + std::size_t(bx)] = std::isnan(m) ? 0.0f : weight;
        }
        for (int bx = 0; bx < bw; ++bx) {
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (int x = std::max(bx - blocksAround, 0); x <= std::min(bx + blocksAround, bw - 1); ++x) {
                const float m = means[std::size_t(x)];
                lo = std::isnan(m) ? lo : std::min(lo, m);
                hi = std::isnan(m) ? hi : std::max(hi, m);
            }
            rowLow[block(bx, by)] = lo;
            rowHigh[block(bx, by)] = hi;
        }
    });
    const auto nearStep = [&](int bx, int by) {
        const int y0 = std::max(by - blocksAround, 0), y1 = std::min(by + blocksAround, bh - 1);
        float lo = rowLow[block(bx, y0)], hi = rowHigh[block(bx, y0)];
        for (int y = y0 + 1; y <= y1; ++y) {
            lo = std::min(lo, rowLow[block(bx, y)]);
            hi = std::max(hi, rowHigh[block(bx, y)]);
        }
        return hi - lo > kStep;
    };
    // Each block's pixels weigh the blocks around it (those within reach of its middle) against
    // their own heights, the block's neighbours gathered once per block.
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> filled(std::size_t(w) * std::size_t(h));
    forRows(bh, kBlockBand, [&](int by) {
        // Padded to whole lanes with blocks of no backing.
        const std::size_t count = (std::size_t(side) * std::size_t(side) + kLanes - 1) / kLanes * kLanes;
        std::vector<float> around(count, 0.0f), backing(count, 0.0f);
        const int y0 = by * kStepBlock, y1 = std::min(h, y0 + kStepBlock);
        std::fill(filled.begin() + std::ptrdiff_t(std::size_t(y0) * stride),
                  filled.begin() + std::ptrdiff_t(std::size_t(y1) * stride), 0);
        for (int bx = 0; bx < bw; ++bx) {
            if (!nearStep(bx, by))
                continue;
            const int x0 = bx * kStepBlock, x1 = std::min(w, x0 + kStepBlock);
            for (int j = 0; j < side; ++j) {
                const std::size_t from = std::size_t(by + j) * std::size_t(paddedWidth) + std::size_t(bx);
                std::copy_n(paddedMeans.data() + from, side,
                            around.data() + std::size_t(j) * std::size_t(side));
                std::copy_n(paddedBacking.data() + from, side,
                            backing.data() + std::size_t(j) * std::size_t(side));
            }
            fillBesideStep(around.data(), backing.data(), around.size(), heights, confidence, filled.data(),
                           stride, x0, x1, y0, y1);
        }
    });
    return filled;
}

// A row of pixels between the level's rows `top` and `bottom` (`down` of the way from one to
// the other), where it is uncertain and not beside a step. Worked out for every pixel and kept
// where wanted, in vector lanes: confident and uncertain pixels alternate too irregularly for a
// branch.
[[gnu::target_clones("avx2", "default")]] void fillRow(const float *__restrict top,
                                                       const float *__restrict bottom, float down,
                                                       const float *__restrict confidence,
                                                       const std::uint8_t *__restrict besideStep,
                                                       std::size_t count, float *__restrict heights)
{
    typedef std::uint8_t B8 __attribute__((vector_size(8)));
    std::size_t x = 0;
    for (; x + kLanes <= count; x += kLanes) {
        F8 t, b, c, h;
        B8 side;
        std::memcpy(&t, top + x, sizeof t);
        std::memcpy(&b, bottom + x, sizeof b);
        std::memcpy(&c, confidence + x, sizeof c);
        std::memcpy(&h, heights + x, sizeof h);
        std::memcpy(&side, besideStep + x, sizeof side);
        const F8 value = t + (b - t) * down;
        const I8 keep = (c >= kTrustedConfidence) | (__builtin_convertvector(side, I8) != 0);
        h = keep ? h : value;
        std::memcpy(heights + x, &h, sizeof h);
    }
    for (; x < count; ++x) {
        const float value = top[x] + (bottom[x] - top[x]) * down;
        heights[x] = confidence[x] >= kTrustedConfidence || besideStep[x] != 0 ? heights[x] : value;
    }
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
    const BlockSums sums = blockSums(estimate);
    std::vector<Level> levels(1);
    levels[0].weight.create(rows, cols, CV_32F);
    levels[0].weighted.create(rows, cols, CV_32F);
    forRows(rows, kBlockBand, [&](int y) {
        float *w = levels[0].weight.ptr<float>(y), *wh = levels[0].weighted.ptr<float>(y);
        const float *sw = sums.weight.data() + std::size_t(y) * std::size_t(cols);
        const float *swh = sums.weighted.data() + std::size_t(y) * std::size_t(cols);
        const int y0 = y * kBlock, y1 = std::min(y0 + kBlock, heights.rows);
        for (int x = 0; x < cols; ++x) {
            const float area = float((y1 - y0) * (std::min((x + 1) * kBlock, heights.cols) - x * kBlock));
            w[x] = sw[x] / area;
            wh[x] = swh[x] / area;
        }
    });
    const bool anyUncertain = sums.anyUncertain;
    if (!anyUncertain || cv::countNonZero(levels[0].weight) == 0)
        return;
    // Two pixels beyond the window's reach: the band a window's win can spread over a step, and
    // the confident pixels beyond it.
    const auto besideSteps = fillBesideSteps(estimate, std::max(zone, 1) + 2, sums);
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
        forRows(
            coarse.rows, kBlockBand,
            [&](int y) {
                float *out = coarse.ptr<float>(y);
                const float *w = level->weight.ptr<float>(y), *wh = level->weighted.ptr<float>(y);
                for (int x = 0; x < coarse.cols; ++x) {
                    const float share = std::min(w[x] / kFullWeight, 1.0f);
                    const float own = w[x] > 0.0f ? wh[x] / w[x] : 0.0f;
                    out[x] = own * share + out[x] * (1.0f - share);
                }
            },
            std::size_t(coarse.cols));
        filled = coarse;
    }
    // An uncertain pixel takes the first level's estimate at its place, bilinear between that
    // level's four nearest values.
    constexpr float kScale = 1.0f / float(kBlock);
    // The columns' places between the level's values, the same for every row.
    std::vector<int> left(std::size_t(heights.cols)), right(left.size());
    std::vector<float> across(left.size());
    for (int x = 0; x < heights.cols; ++x) {
        const float fx = std::clamp((x + 0.5f) * kScale - 0.5f, 0.0f, float(cols - 1));
        left[std::size_t(x)] = int(fx);
        right[std::size_t(x)] = std::min(int(fx) + 1, cols - 1);
        across[std::size_t(x)] = fx - float(int(fx));
    }
    // Each of the level's rows between its values along the pixels' columns first: every row of
    // pixels then takes two of these rows, the same sums as straight from the level.
    const std::size_t width = std::size_t(heights.cols);
    std::vector<float, UninitialisedAllocator<float>> alongRows(std::size_t(rows) * width);
    forRows(rows, kBlockBand, [&](int y) {
        const float *a = filled.ptr<float>(y);
        float *to = alongRows.data() + std::size_t(y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const int x0 = left[x], x1 = right[x];
            to[x] = a[x0] + (a[x1] - a[x0]) * across[x];
        }
    });
    forRows(heights.rows, kPixelBand, [&](int y) {
        const float fy = std::clamp((y + 0.5f) * kScale - 0.5f, 0.0f, float(rows - 1));
        const int y0 = int(fy), y1 = std::min(y0 + 1, rows - 1);
        fillRow(alongRows.data() + std::size_t(y0) * width, alongRows.data() + std::size_t(y1) * width,
                fy - float(y0), confidence.ptr<float>(y), besideSteps.data() + std::size_t(y) * width, width,
                estimate.layers.data() + std::size_t(y) * width);
    });
}
