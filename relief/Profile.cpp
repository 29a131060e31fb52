/*
 * Samples heights along a straight line between two pixels and writes the samples as CSV, with
 * values already in the given units. ProfileCsv takes only the unit names from `units`, so it
 * needs the same units as SampleProfile.
 */
#include "Profile.h"

#include "Heights.h"

#include <algorithm>
#include <cmath>

namespace relief {

Profile SampleProfile(const HeightMap &heights, QPoint from, QPoint to, const Units &units)
{
    Profile profile;
    profile.from = from;
    profile.to = to;
    const double dx = to.x() - from.x();
    const double dy = to.y() - from.y();
    const double pixels = std::hypot(dx, dy);
    // Steps are at most one pixel long: (0,0) to (3,4) gives 5 steps and 6 samples. The minimum of
    // 1 avoids dividing by zero when both ends coincide, which gives two equal samples.
    const int steps = std::max(1, static_cast<int>(std::ceil(pixels)));
    profile.samples.reserve(static_cast<std::size_t>(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const int column =
            std::clamp(static_cast<int>(std::lround(from.x() + t * dx)), 0, heights.width() - 1);
        const int row = std::clamp(static_cast<int>(std::lround(from.y() + t * dy)), 0, heights.height() - 1);
        const double code = heights.At(row, column);
        profile.samples.push_back({units.Length(t * pixels), units.Height(code)});
    }
    profile.length = units.Length(pixels);
    profile.rise = profile.samples.back().height - profile.samples.front().height;
    return profile;
}

QByteArray ProfileCsv(const Profile &profile, const Units &units)
{
    QByteArray csv =
        QStringLiteral("расстояние (%1),высота (%2)\n").arg(units.LengthUnit(), units.HeightUnit()).toUtf8();
    for (const ProfileSample &sample : profile.samples)
        csv += QByteArray::number(sample.distance, 'g', 10) + ',' +
               QByteArray::number(sample.height, 'g', 10) + '\n';
    return csv;
}

} // namespace relief
