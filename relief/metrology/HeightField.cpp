/*
 * Holds what the measurements share: unit names, heights between pixels, the making of a field and
 * the check of a region. ResolveRegion relies on HeightField::Contains, so a region that passes
 * can be walked pixel by pixel without further bounds checks.
 */
#include "HeightField.h"

#include <algorithm>
#include <cmath>

namespace metrology {

QString UnitSymbol(Unit unit)
{
    // No default case, so a compiler that checks enum switches can point out a unit added without
    // a symbol.
    switch (unit) {
    case Unit::None:
        return QString();
    case Unit::Percent:
        return QStringLiteral("%");
    case Unit::Micrometre:
        return QStringLiteral("µm");
    case Unit::SquareMicrometre:
        return QStringLiteral("µm²");
    case Unit::CubicMicrometre:
        return QStringLiteral("µm³");
    case Unit::Pixel:
        return QStringLiteral("px");
    case Unit::SquarePixel:
        return QStringLiteral("px²");
    case Unit::Layer:
        return QStringLiteral("layer");
    case Unit::Voxel:
        return QStringLiteral("voxel");
    }
    return QString();
}

QString UnitLabel(Unit unit)
{
    // Has to cover the same units as UnitSymbol; a new unit needs an entry in both.
    switch (unit) {
    case Unit::None:
        return QString();
    case Unit::Percent:
        return QStringLiteral("%");
    case Unit::Micrometre:
        return QStringLiteral("мкм");
    case Unit::SquareMicrometre:
        return QStringLiteral("мкм²");
    case Unit::CubicMicrometre:
        return QStringLiteral("мкм³");
    case Unit::Pixel:
        return QStringLiteral("пикс.");
    case Unit::SquarePixel:
        return QStringLiteral("пикс.²");
    case Unit::Layer:
        return QStringLiteral("слоёв");
    case Unit::Voxel:
        return QStringLiteral("вокс.");
    }
    return QString();
}

double HeightField::Interpolated(QPointF point) const
{
    // Must come first: with a width of 0 the clamp below would get an upper bound of -1, under its
    // lower one.
    if (z.empty())
        return 0.0;
    const double x = std::clamp(point.x(), 0.0, double(width - 1));
    const double y = std::clamp(point.y(), 0.0, double(height - 1));
    // At width 4, x = 2.25 gives x0 = 2, x1 = 3 and fx = 0.25, so three quarters of column 2 and
    // one of column 3. x = 7 is clamped to 3, where x0 = x1 = 3 and fx = 0.
    const int x0 = std::min(int(std::floor(x)), width - 1);
    const int y0 = std::min(int(std::floor(y)), height - 1);
    const int x1 = std::min(x0 + 1, width - 1);
    const int y1 = std::min(y0 + 1, height - 1);
    const double fx = x - x0;
    const double fy = y - y0;
    const double top = at(x0, y0) * (1.0 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1.0 - fx) + at(x1, y1) * fx;
    return top * (1.0 - fy) + bottom * fy;
}

bool HeightField::Contains(const QRect &region) const
{
    return !region.isEmpty() && Whole().contains(region);
}

HeightField MakeField(int width, int height, double dx, double dy, bool calibrated)
{
    HeightField field;
    field.width = width;
    field.height = height;
    // Neither size may be negative, as the casts would turn it into a huge count.
    field.z.assign(std::size_t(width) * std::size_t(height), 0.0);
    field.dx = dx;
    field.dy = dy;
    field.calibrated = calibrated;
    return field;
}

bool ResolveRegion(const HeightField &field, QRect &region, Failure *why)
{
    // A null rectangle has width and height 0; one 5 wide and 0 high is not null and fails below.
    // The caller's `region` is changed in place. An empty field fails in either case.
    if (region.isNull())
        region = field.Whole();
    if (field.Contains(region))
        return true;
    Fail(why, Failure(Failure::Cause::Other,
                      QStringLiteral("the region %1,%2,%3,%4 does not lie inside the %5 x %6 heights")
                          .arg(region.x())
                          .arg(region.y())
                          .arg(region.width())
                          .arg(region.height())
                          .arg(field.width)
                          .arg(field.height)));
    return false;
}

} // namespace metrology
