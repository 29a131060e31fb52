#include "FineHeights.h"

#include "HeightFill.h"
#include "Metods3d.h"
#include "WorkerPool.h"
#include "sharpness.h"

#include <atomic>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <limits>

namespace {

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

// Offset of the peak from the middle of three samples a focus curve takes one layer apart, in
// layers (-0.5 .. 0.5). The measure's rise above a flat surface's (1 per cell) falls off with
// defocus like a Lorentzian, whose reciprocal is a parabola: the vertex of the parabola through
// the three reciprocals; a parabola through the samples themselves where a rise is not positive.
float peakOffset(float before, float best, float after)
{
    constexpr float kFlat = 1.0f;
    float b = before - kFlat, m = best - kFlat, a = after - kFlat;
    if (b > 0.0f && m > 0.0f && a > 0.0f) {
        b = -1.0f / b;
        m = -1.0f / m;
        a = -1.0f / a;
    }
    const float curve = b - 2.0f * m + a;
    const float offset = curve < 0.0f ? 0.5f * (b - a) / curve : 0.0f;
    return std::clamp(offset, -0.5f, 0.5f);
}

// How clearly the best layer stands above the others: the fall of the focus measure to the
// layers beside it (the larger fall where only one is known), against the fall that texture in
// focus gives. Noise and the halo of defocused neighbours move a textureless pixel's measure
// about as much from one layer to the next as anywhere in the series.
float confidenceOf(float best, float before, float after)
{
    constexpr float kClearFall = 1.0f;
    float fall = 0.0f;
    if (!std::isnan(before) && !std::isnan(after))
        fall = best - std::max(before, after);
    else if (!std::isnan(before))
        fall = best - before;
    else if (!std::isnan(after))
        fall = best - after;
    fall = std::max(fall, 0.0f);
    return fall / (fall + kClearFall);
}

} // namespace

FineHeights::FineHeights(const PlastStruct &stack, int position)
    : m_rows(std::max(stack.Height - 1, 0)), m_cols(std::max(stack.Width - 1, 0)), m_lastPosition(position)
{
    const std::size_t n = std::size_t(m_rows) * std::size_t(m_cols);
    m_best.resize(n);
    m_before.resize(n);
    m_after.resize(n);
    m_last.resize(n);
    // The records are filled in bands over the engine's workers: they are as large as the
    // stack's sharpness, and a serial pass would cost a good part of a merge.
    constexpr int kBand = 32;
    const int bands = (m_rows + kBand - 1) / kBand;
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(sharpness::ThreadCount(0), [&](int) {
        for (int band; (band = next.fetch_add(1)) < bands;)
            for (int r = band * kBand; r < std::min(m_rows, (band + 1) * kBand); ++r) {
                const std::size_t p = at(r, 0);
                std::fill_n(m_best.data() + p, m_cols, float(position));
                std::fill_n(m_before.data() + p, m_cols, kUnknown);
                std::fill_n(m_after.data() + p, m_cols, kUnknown);
                std::copy_n(stack.Focus[r], m_cols, m_last.data() + p);
            }
    });
}

void FineHeights::BeginLayer(int position, QSize frameSize)
{
    m_position = position;
    // Pixels outside a smaller frame take no part: their last sharpness is not this layer's.
    if (frameSize.height() - 1 < m_rows || frameSize.width() - 1 < m_cols)
        std::fill(m_last.begin(), m_last.end(), kUnknown);
}

void FineHeights::Observe(int r, int c0, int count, const float *means, const float *focus,
                          const std::uint8_t *covered)
{
    const bool follows = m_position == m_lastPosition + 1;
    const float position = float(m_position), lastPosition = float(m_lastPosition);
    const std::size_t p0 = at(r, c0);
    const float *__restrict s = means;
    const float *__restrict best = focus;
    float *__restrict layer = m_best.data() + p0;
    float *__restrict before = m_before.data() + p0;
    float *__restrict after = m_after.data() + p0;
    float *__restrict last = m_last.data() + p0;
    // Without branches, so that the loops run in vector lanes (a layer in focus wins scattered
    // pixels as often as whole regions): the same choices as the merge's.
    if (covered) {
        for (int i = 0; i < count; ++i) {
            const bool taken = covered[i] != 0;
            const bool wins = taken && s[i] > best[i];
            const bool nextToBest = taken && follows && layer[i] == lastPosition;
            before[i] = wins ? (follows ? last[i] : kUnknown) : before[i];
            after[i] = wins ? kUnknown : (nextToBest ? s[i] : after[i]);
            layer[i] = wins ? position : layer[i];
            last[i] = taken ? s[i] : kUnknown;
        }
    } else if (follows) {
        int i = 0;
#if defined(__SSE2__)
        // The common case, four pixels at a time.
        const __m128 lastLayer = _mm_set1_ps(lastPosition), thisLayer = _mm_set1_ps(position);
        const __m128 unknown = _mm_set1_ps(kUnknown);
        const auto select = [](__m128 mask, __m128 yes, __m128 no) {
            return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
        };
        for (; i + 4 <= count; i += 4) {
            const __m128 sv = _mm_loadu_ps(s + i), layers = _mm_loadu_ps(layer + i);
            const __m128 wins = _mm_cmpgt_ps(sv, _mm_loadu_ps(best + i));
            const __m128 nextToBest = _mm_cmpeq_ps(layers, lastLayer);
            // Most pixels neither win nor follow their best: only their last sharpness changes,
            // and the records are neither read nor written, which bounds the merge's memory.
            if (_mm_movemask_ps(_mm_or_ps(wins, nextToBest)) != 0) {
                _mm_storeu_ps(before + i, select(wins, _mm_loadu_ps(last + i), _mm_loadu_ps(before + i)));
                _mm_storeu_ps(after + i,
                              select(wins, unknown, select(nextToBest, sv, _mm_loadu_ps(after + i))));
                _mm_storeu_ps(layer + i, select(wins, thisLayer, layers));
            }
            _mm_storeu_ps(last + i, sv);
        }
#endif
        for (; i < count; ++i) {
            const bool wins = s[i] > best[i];
            const bool nextToBest = layer[i] == lastPosition;
            before[i] = wins ? last[i] : before[i];
            after[i] = wins ? kUnknown : (nextToBest ? s[i] : after[i]);
            layer[i] = wins ? position : layer[i];
            last[i] = s[i];
        }
    } else {
        for (int i = 0; i < count; ++i) {
            const bool wins = s[i] > best[i];
            before[i] = wins ? kUnknown : before[i];
            after[i] = wins ? kUnknown : after[i];
            layer[i] = wins ? position : layer[i];
            last[i] = s[i];
        }
    }
}

void FineHeights::EndLayer()
{
    m_lastPosition = m_position;
}

HeightEstimate FineHeights::Measured(const PlastStruct &stack) const
{
    HeightEstimate estimate;
    estimate.width = stack.Width;
    estimate.height = stack.Height;
    const std::size_t n = std::size_t(std::max(stack.Width, 0)) * std::size_t(std::max(stack.Height, 0));
    estimate.layers.resize(n);
    estimate.confidence.resize(n);
    if (n == 0)
        return estimate;
    const std::size_t w = std::size_t(stack.Width);
    // Rows in bands over the engine's workers; each pixel depends on its own records only.
    constexpr int kBand = 32;
    const int bands = (m_rows + kBand - 1) / kBand;
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(sharpness::ThreadCount(0), [&](int) {
        for (int band; (band = next.fetch_add(1)) < bands;)
            for (int r = band * kBand; r < std::min(m_rows, (band + 1) * kBand); ++r)
                for (int c = 0; c < m_cols; ++c) {
                    const std::size_t p = at(r, c);
                    const float best = stack.Focus[r][c];
                    float offset = 0.0f;
                    if (!std::isnan(m_before[p]) && !std::isnan(m_after[p]))
                        offset = peakOffset(m_before[p], best, m_after[p]);
                    estimate.layers[r * w + c] = m_best[p] + offset;
                    estimate.confidence[r * w + c] = confidenceOf(best, m_before[p], m_after[p]);
                }
    });
    // The last row and column have no sharpness of their own: their neighbour's height, no
    // confidence.
    const auto edge = [&](int r, int c) {
        const int rr = std::min(r, m_rows - 1), cc = std::min(c, m_cols - 1);
        estimate.layers[r * w + c] =
            rr >= 0 && cc >= 0 ? estimate.layers[rr * w + cc] : float(m_lastPosition);
        estimate.confidence[r * w + c] = 0.0f;
    };
    for (int r = 0; r < stack.Height; ++r)
        for (int c = std::max(m_cols, 0); c < stack.Width; ++c)
            edge(r, c);
    for (int r = std::max(m_rows, 0); r < stack.Height; ++r)
        for (int c = 0; c < stack.Width; ++c)
            edge(r, c);
    return estimate;
}

HeightEstimate FineHeights::Estimate(const PlastStruct &stack) const
{
    HeightEstimate estimate = Measured(stack);
    FillUncertain(estimate);
    return estimate;
}
