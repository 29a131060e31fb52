#include "FineHeights.h"

#include "HeightFill.h"
#include "Metods3d.h"

#include <algorithm>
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
    constexpr double kFlat = 1.0;
    double b = double(before) - kFlat, m = double(best) - kFlat, a = double(after) - kFlat;
    if (b > 0.0 && m > 0.0 && a > 0.0) {
        b = -1.0 / b;
        m = -1.0 / m;
        a = -1.0 / a;
    }
    const double curve = b - 2.0 * m + a;
    const double offset = curve < 0.0 ? 0.5 * (b - a) / curve : 0.0;
    return float(std::clamp(offset, -0.5, 0.5));
}

// How clearly the best layer stands above the others: the rise of the focus measure from its
// least to its best, against the rise that fine texture in focus gives.
float confidenceOf(float best, float least)
{
    constexpr float kClearRise = 1.0f;
    const float rise = std::max(best - least, 0.0f);
    return rise / (rise + kClearRise);
}

} // namespace

FineHeights::FineHeights(const PlastStruct &stack, int position)
    : m_rows(std::max(stack.Height - 1, 0)), m_cols(std::max(stack.Width - 1, 0)), m_lastPosition(position)
{
    const std::size_t n = std::size_t(m_rows) * std::size_t(m_cols);
    m_best.assign(n, std::int16_t(position));
    m_before.assign(n, kUnknown);
    m_after.assign(n, kUnknown);
    m_last.resize(n);
    m_least.resize(n);
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c)
            m_last[at(r, c)] = m_least[at(r, c)] = stack.Focus[r][c];
}

void FineHeights::BeginLayer(int position, QSize frameSize)
{
    m_position = position;
    // Pixels outside a smaller frame take no part: their last sharpness is not this layer's.
    if (frameSize.height() - 1 < m_rows || frameSize.width() - 1 < m_cols)
        std::fill(m_last.begin(), m_last.end(), kUnknown);
}

void FineHeights::Observe(const float *tile, int stride, int r0, int rowCount, int c0, int c1,
                          const float *const *focus, const std::uint8_t *const *covered)
{
    const bool follows = m_position == m_lastPosition + 1;
    const auto position = std::int16_t(std::min(m_position, int(std::numeric_limits<std::int16_t>::max())));
    for (int k = 0; k < rowCount; ++k) {
        const int r = r0 + k;
        const float *best = focus[r];
        for (int c = c0; c < c1; ++c) {
            const std::size_t p = at(r, c);
            if (covered && covered[r][c] == 0) {
                m_last[p] = kUnknown;
                continue;
            }
            const float s = tile[std::size_t(c - c0) * stride + k];
            if (s > best[c]) {
                m_before[p] = follows ? m_last[p] : kUnknown;
                m_after[p] = kUnknown;
                m_best[p] = position;
            } else if (follows && m_best[p] == m_lastPosition) {
                m_after[p] = s;
            }
            m_last[p] = s;
            m_least[p] = std::min(m_least[p], s);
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
    estimate.layers.assign(n, 0.0f);
    estimate.confidence.assign(n, 0.0f);
    if (n == 0)
        return estimate;
    const std::size_t w = std::size_t(stack.Width);
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c) {
            const std::size_t p = at(r, c);
            const float best = stack.Focus[r][c];
            float offset = 0.0f;
            if (!std::isnan(m_before[p]) && !std::isnan(m_after[p]))
                offset = peakOffset(m_before[p], best, m_after[p]);
            estimate.layers[r * w + c] = float(m_best[p]) + offset;
            estimate.confidence[r * w + c] = confidenceOf(best, m_least[p]);
        }
    // The last row and column have no sharpness of their own: their neighbour's height, no
    // confidence.
    for (int r = 0; r < stack.Height; ++r)
        for (int c = 0; c < stack.Width; ++c)
            if (r >= m_rows || c >= m_cols) {
                const int rr = std::min(r, m_rows - 1), cc = std::min(c, m_cols - 1);
                estimate.layers[r * w + c] =
                    rr >= 0 && cc >= 0 ? estimate.layers[rr * w + cc] : float(m_lastPosition);
            }
    return estimate;
}

HeightEstimate FineHeights::Estimate(const PlastStruct &stack) const
{
    HeightEstimate estimate = Measured(stack);
    FillUncertain(estimate);
    return estimate;
}
