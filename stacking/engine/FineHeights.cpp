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
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
// Share of a pixel's strongest fine texture below which its window's best layer is taken as won
// by its neighbours.
constexpr float kNeighboursWin = 0.85f;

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

// body(r0, r1) for bands of rows [r0, r1) covering [0, rows), over the engine's workers.
void forBands(int rows, const std::function<void(int, int)> &body)
{
    constexpr int kBand = 32;
    const int bands = (rows + kBand - 1) / kBand;
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(sharpness::ThreadCount(0), [&](int) {
        for (int band; (band = next.fetch_add(1)) < bands;)
            body(band * kBand, std::min(rows, (band + 1) * kBand));
    });
}

// A pixel's fine texture, nine times over: the sum over its 3 x 3 neighbourhood (cut at the
// edge of the `rows` x `cols` pixels measured, as the edge's own pixels repeated) of the
// smallest luminance second difference of the four directions through each pixel (luminance as
// the focus measure reads it). Smooth slopes of light leave it at 0, as does a straight edge
// along itself: the rim of a bright feature in focus counts for the feature, not for the pixels
// beside it, and the spread light of a defocused one for nobody.
void fineTexture(const QImage &frame, int rows, int cols, float *out)
{
    const int width = frame.width(), height = frame.height();
    forBands(rows, [&](int r0, int r1) {
        // The band's rows of the per-pixel texture, one more above and below.
        const int t0 = std::max(r0 - 3, 0), t1 = std::min(r1 + 3, rows);
        std::vector<int> texture(std::size_t(t1 - t0) * std::size_t(cols));
        std::vector<int> lum(std::size_t(3) * std::size_t(width));
        const auto luminanceRow = [&](int r, int *to) {
            const std::uint8_t *pixel = frame.constScanLine(std::clamp(r, 0, height - 1));
            for (int c = 0; c < width; ++c, pixel += 3)
                to[c] = (int(pixel[0]) + pixel[1] + pixel[2]) / 3;
        };
        for (int r = t0; r < t1; ++r) {
            int *up = lum.data(), *row = up + width, *down = row + width;
            luminanceRow(r - 1, up);
            luminanceRow(r, row);
            luminanceRow(r + 1, down);
            int *t = texture.data() + std::size_t(r - t0) * std::size_t(cols);
            for (int c = 0; c < cols; ++c) {
                const int left = std::max(c - 1, 0), right = std::min(c + 1, width - 1);
                const int centre = 2 * row[c];
                const int across = std::abs(centre - row[left] - row[right]);
                const int along = std::abs(centre - up[c] - down[c]);
                const int falling = std::abs(centre - up[left] - down[right]);
                const int rising = std::abs(centre - up[right] - down[left]);
                t[c] = std::min(std::min(across, along), std::min(falling, rising));
            }
        }
        // Sums over 3 x 3 blocks; a pixel takes the two least of the four blocks that have it
        // at a corner, so that texture on one side of it (a sharp rim beside it, a neighbour's
        // surface in focus) does not count for it.
        const auto t = [&](int r, int c) {
            return texture[std::size_t(std::clamp(r, 0, rows - 1) - t0) * std::size_t(cols) +
                           std::size_t(std::clamp(c, 0, cols - 1))];
        };
        const int b0 = r0 - 1, b1 = r1 + 1; // rows of block sums, centred on them
        std::vector<int> sums(std::size_t(b1 - b0) * std::size_t(cols + 2));
        const auto sum = [&](int r, int c) -> int & {
            return sums[std::size_t(r - b0) * std::size_t(cols + 2) + std::size_t(c + 1)];
        };
        for (int r = b0; r < b1; ++r)
            for (int c = -1; c <= cols; ++c) {
                int total = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    total += t(r + dr, c - 1) + t(r + dr, c) + t(r + dr, c + 1);
                sum(r, c) = total;
            }
        for (int r = r0; r < r1; ++r) {
            float *o = out + std::size_t(r) * std::size_t(cols);
            for (int c = 0; c < cols; ++c) {
                int q[4] = {sum(r - 1, c - 1), sum(r - 1, c + 1), sum(r + 1, c - 1), sum(r + 1, c + 1)};
                if (q[0] > q[1])
                    std::swap(q[0], q[1]);
                if (q[2] > q[3])
                    std::swap(q[2], q[3]);
                // The two least: the lesser of each pair's least, then the next.
                const int least = std::min(q[0], q[2]);
                const int next = q[0] < q[2] ? std::min(q[1], q[2]) : std::min(q[0], q[3]);
                o[c] = float(least + next);
            }
        }
    });
}

// How much of a pixel's strongest fine texture its window's best layer shows: well below 1
// where the window won that layer by its neighbours' texture.
float fineShare(float atBest, float strongest)
{
    constexpr float kNoise = 9.0f; // of the sensor, in the fine texture's units
    return (atBest + kNoise) / (strongest + kNoise);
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
    m_fine.resize(n);
    m_fineBest.resize(n);
    m_fineLayer.resize(n);
    m_fineAtBest.resize(n);
    if (n > 0)
        fineTexture(stack.SharpBmp, m_rows, m_cols, m_fineBest.data());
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
                std::fill_n(m_fineLayer.data() + p, m_cols, float(position));
                std::copy_n(m_fineBest.data() + p, m_cols, m_fineAtBest.data() + p);
            }
    });
}

void FineHeights::BeginLayer(int position, const QImage &frame)
{
    m_position = position;
    // Pixels outside a smaller frame take no part: their last sharpness is not this layer's.
    if (frame.height() - 1 < m_rows || frame.width() - 1 < m_cols)
        std::fill(m_last.begin(), m_last.end(), kUnknown);
    // The merge sees only the overlap; the rest of the fine texture is not read.
    const int rows = std::min(m_rows, frame.height() - 1), cols = std::min(m_cols, frame.width() - 1);
    if (rows > 0 && cols > 0) {
        if (cols == m_cols) {
            fineTexture(frame, rows, cols, m_fine.data());
        } else {
            HeightValues overlap(std::size_t(rows) * std::size_t(cols));
            fineTexture(frame, rows, cols, overlap.data());
            for (int r = 0; r < rows; ++r)
                std::copy_n(overlap.data() + std::size_t(r) * std::size_t(cols), cols,
                            m_fine.data() + at(r, 0));
        }
    }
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
    const float *__restrict fine = m_fine.data() + p0;
    float *__restrict fineBest = m_fineBest.data() + p0;
    float *__restrict fineLayer = m_fineLayer.data() + p0;
    float *__restrict fineAtBest = m_fineAtBest.data() + p0;
    // Without branches, so that the loops run in vector lanes (a layer in focus wins scattered
    // pixels as often as whole regions): the same choices as the merge's.
    if (covered) {
        for (int i = 0; i < count; ++i) {
            const bool taken = covered[i] != 0;
            const bool wins = taken && s[i] > best[i];
            const bool nextToBest = taken && follows && layer[i] == lastPosition;
            const bool sharper = taken && fine[i] > fineBest[i];
            before[i] = wins ? (follows ? last[i] : kUnknown) : before[i];
            after[i] = wins ? kUnknown : (nextToBest ? s[i] : after[i]);
            layer[i] = wins ? position : layer[i];
            last[i] = taken ? s[i] : kUnknown;
            fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
            fineLayer[i] = sharper ? position : fineLayer[i];
            fineBest[i] = sharper ? fine[i] : fineBest[i];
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
            const __m128 fv = _mm_loadu_ps(fine + i), strongest = _mm_loadu_ps(fineBest + i);
            const __m128 sharper = _mm_cmpgt_ps(fv, strongest);
            if (_mm_movemask_ps(_mm_or_ps(wins, nextToBest)) != 0) {
                _mm_storeu_ps(before + i, select(wins, _mm_loadu_ps(last + i), _mm_loadu_ps(before + i)));
                _mm_storeu_ps(after + i,
                              select(wins, unknown, select(nextToBest, sv, _mm_loadu_ps(after + i))));
                _mm_storeu_ps(layer + i, select(wins, thisLayer, layers));
                _mm_storeu_ps(fineAtBest + i, select(wins, fv, _mm_loadu_ps(fineAtBest + i)));
            }
            if (_mm_movemask_ps(sharper) != 0) {
                _mm_storeu_ps(fineBest + i, select(sharper, fv, strongest));
                _mm_storeu_ps(fineLayer + i, select(sharper, thisLayer, _mm_loadu_ps(fineLayer + i)));
            }
            _mm_storeu_ps(last + i, sv);
        }
#endif
        for (; i < count; ++i) {
            const bool wins = s[i] > best[i];
            const bool nextToBest = layer[i] == lastPosition;
            const bool sharper = fine[i] > fineBest[i];
            before[i] = wins ? last[i] : before[i];
            after[i] = wins ? kUnknown : (nextToBest ? s[i] : after[i]);
            layer[i] = wins ? position : layer[i];
            last[i] = s[i];
            fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
            fineLayer[i] = sharper ? position : fineLayer[i];
            fineBest[i] = sharper ? fine[i] : fineBest[i];
        }
    } else {
        for (int i = 0; i < count; ++i) {
            const bool wins = s[i] > best[i];
            const bool sharper = fine[i] > fineBest[i];
            before[i] = wins ? kUnknown : before[i];
            after[i] = wins ? kUnknown : after[i];
            layer[i] = wins ? position : layer[i];
            last[i] = s[i];
            fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
            fineLayer[i] = sharper ? position : fineLayer[i];
            fineBest[i] = sharper ? fine[i] : fineBest[i];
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
                    float layer = m_best[p] + offset;
                    float confidence = confidenceOf(best, m_before[p], m_after[p]);
                    // The window's best layer owes its win to the pixel's neighbours: the pixel
                    // is where its own texture is sharpest, how surely its share tells.
                    const float share = fineShare(m_fineAtBest[p], m_fineBest[p]);
                    if (share < kNeighboursWin && std::abs(m_fineLayer[p] - m_best[p]) >= 2.0f) {
                        layer = m_fineLayer[p];
                        confidence *= share * kTrustedConfidence;
                    }
                    estimate.layers[r * w + c] = layer;
                    estimate.confidence[r * w + c] = confidence;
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

HeightEstimate FineHeights::Estimate(const PlastStruct &stack, int zone) const
{
    HeightEstimate estimate = Measured(stack);
    FillUncertain(estimate, zone);
    return estimate;
}
