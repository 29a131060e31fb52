/*
 * Works out the numbers behind the relief view without holding any state between calls, apart from
 * the range and position inside each track bar object. The mesh functions walk or count the same
 * grid of quad corners, and the rotation functions take an angle in whole degrees and return the
 * next one for the caller to store. Track bar setters all finish in one clamping step, which
 * decides whether a change is reported.
 */
#include "ReliefMath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace relief {

long QuadCount(int width, int height, int step)
{
    // With step 5, size 10 gives 1 quad (corner 0) and size 11 gives 2 (corners 0 and 5); a size
    // up to the step gives none.
    const auto quads = [step](int size) { return size > step ? static_cast<long>((size - 1) / step) : 0L; };
    return quads(width) * quads(height);
}

HeightStats SampleHeights(const HeightMap &heights)
{
    HeightStats stats;
    const int w = heights.width();
    const int h = heights.height();
    if (w <= 0 || h <= 0)
        return stats;

    const float step = static_cast<float>(kSampleStep);
    const float weight = static_cast<float>(1.0 / ((w / 5.0 + 1.0) * (h / 5.0 + 1.0)));

    for (float t = 0.0f; t < h - kSampleStep; t = std::trunc(t + step)) {
        const int row = static_cast<int>(t);
        for (float u = 0.0f; u < w - kSampleStep; u = std::trunc(u + step)) {
            const float height = heights.At(row, static_cast<int>(u));
            stats.weightedSum = stats.weightedSum + height * weight;
            if (height > stats.max)
                stats.max = height;
            if (height < stats.min)
                stats.min = height;
        }
    }
    return stats;
}

bool TrackRange::clampPosition(int wanted)
{
    // std::clamp needs m_min <= m_max; the setters keep that order, so the constructor's caller
    // must supply it too.
    const int pos = std::clamp(wanted, m_min, m_max);
    if (pos == m_position)
        return false;
    m_position = pos;
    return true;
}

bool TrackRange::setMin(int min)
{
    if (min > m_max)
        return false;
    m_min = min;
    return clampPosition(m_position);
}

bool TrackRange::setMax(int max)
{
    if (max < m_min)
        return false;
    m_max = max;
    return clampPosition(m_position);
}

bool TrackRange::setPosition(int position)
{
    return clampPosition(position);
}

std::int32_t RotateStep(std::int32_t angle, QPoint from, QPoint to, int viewWidth, int viewHeight,
                        bool aboutHeightAxis)
{
    const int cx = viewWidth / 2;
    const int cy = viewHeight / 2;
    const double a1 = from.x() - cx;
    const double b1 = cy - from.y();
    const double a2 = to.x() - cx;
    const double b2 = cy - to.y();
    const int dx = std::abs(to.x() - from.x());
    const int dy = std::abs(to.y() - from.y());
    const double turn = a1 * b2 - b1 * a2;

    // A drag in line with the centre has turn 0 and takes the minus branch.
    const double delta = aboutHeightAxis ? 180.0 * dx / viewWidth : 180.0 * dy / viewHeight;
    // Truncation comes before wrapping: -45 + 13.5 = -31.5 becomes -31, then 329.
    std::int32_t result = static_cast<std::int32_t>(std::trunc(turn > 0 ? angle + delta : angle - delta));
    if (result < 0)
        result += 360;
    if (result > 360)
        result -= 360;
    return result;
}

std::int32_t AutoRotateStep(std::int32_t angleZ)
{
    angleZ += 5;
    // 355 goes to 360 and stays there; the next tick gives 5.
    if (angleZ > 360)
        angleZ -= 360;
    return angleZ;
}

float TrueHeightScale(const std::optional<Calibration> &calibration)
{
    if (!calibration || !calibration->Valid())
        return 1.0f;
    // With 10 um per layer and 0.5 um per pixel, 10 / (5 * 0.5) = 4.
    return static_cast<float>(calibration->umPerLayer / (kCodesPerLayer * calibration->umPerPixel));
}

} // namespace relief
