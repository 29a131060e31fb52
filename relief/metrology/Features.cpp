/*
 * Measures levels, steps, volumes, distances and polygon areas on a height field. Positions are in
 * pixels, and dx and dy scale them to real lengths. The region functions pass their rectangle
 * through ResolveRegion before reading heights and return nothing if it fails.
 */
#include "Features.h"

#include <algorithm>
#include <cmath>

namespace metrology {

std::optional<RegionLevel> MeasureLevel(const HeightField &field, QRect region, Failure *why)
{
    if (!ResolveRegion(field, region, why))
        return std::nullopt;
    const double n = double(region.width()) * double(region.height());
    double sum = 0.0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            sum += field.at(x, y);
    RegionLevel level;
    level.region = region;
    level.mean = sum / n;
    // A second pass, since the deviation needs the finished mean. It divides by n, not n - 1:
    // heights 1 and 3 give mean 2 and deviation 1.
    double squares = 0.0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const double d = field.at(x, y) - level.mean;
            squares += d * d;
        }
    level.deviation = std::sqrt(squares / n);
    return level;
}

std::optional<StepHeight> MeasureStep(const HeightField &field, QRect first, QRect second, Failure *why)
{
    const std::optional<RegionLevel> lower = MeasureLevel(field, first, why);
    if (!lower)
        return std::nullopt;
    const std::optional<RegionLevel> upper = MeasureLevel(field, second, why);
    if (!upper)
        return std::nullopt;
    // The names follow the argument order, not the heights: the step is negative when the second
    // region lies lower.
    return StepHeight{*lower, *upper, upper->mean - lower->mean};
}

std::optional<Volume> MeasureVolume(const HeightField &field, QRect region, double reference, Failure *why)
{
    if (!ResolveRegion(field, region, why))
        return std::nullopt;
    Volume volume;
    volume.reference = reference;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            // Both sums are positive magnitudes: with reference 5, heights 7 and 4 add 2 to above
            // and 1 to below.
            const double d = field.at(x, y) - reference;
            (d > 0.0 ? volume.above : volume.below) += std::abs(d);
        }
    const double pixelArea = field.dx * field.dy;
    volume.above *= pixelArea;
    volume.below *= pixelArea;
    return volume;
}

Distance MeasureDistance(const HeightField &field, QPointF from, QPointF to)
{
    Distance d;
    const double ex = (to.x() - from.x()) * field.dx;
    const double ey = (to.y() - from.y()) * field.dy;
    d.across = std::hypot(ex, ey);
    d.rise = field.Interpolated(to) - field.Interpolated(from);
    d.spatial = std::hypot(d.across, d.rise);
    return d;
}

// The shoelace formula; the absolute value makes the direction of the vertices irrelevant. An
// empty polygon skips the loop and gives 0.
double PolygonArea(const HeightField &field, const QPolygonF &polygon)
{
    double twice = 0.0;
    for (qsizetype i = 0; i < polygon.size(); ++i) {
        const QPointF &a = polygon[i];
        const QPointF &b = polygon[(i + 1) % polygon.size()];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return 0.5 * std::abs(twice) * field.dx * field.dy;
}

} // namespace metrology
