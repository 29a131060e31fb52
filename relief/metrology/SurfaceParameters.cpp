#include "SurfaceParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace metrology {
namespace {

double TriangleArea(double ax, double ay, double az, double bx, double by, double bz)
{
    const double cx = ay * bz - az * by;
    const double cy = az * bx - ax * bz;
    const double cz = ax * by - ay * bx;
    return 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
}

} // namespace

double DevelopedArea(const HeightField &field, const QRect &region)
{
    const int x0 = region.left(), x1 = region.right();
    const int y0 = region.top(), y1 = region.bottom();
    auto z = [&](int x, int y) { return field.at(std::clamp(x, x0, x1), std::clamp(y, y0, y1)); };
    // corner(i, j) is the corner at the top-left of pixel (x0 + i, y0 + j).
    const int cornersAcross = region.width() + 1;
    std::vector<double> corners(std::size_t(cornersAcross) * std::size_t(region.height() + 1));
    for (int j = 0; j <= region.height(); ++j)
        for (int i = 0; i < cornersAcross; ++i) {
            const int x = x0 + i, y = y0 + j;
            corners[std::size_t(j) * std::size_t(cornersAcross) + std::size_t(i)] =
                0.25 * (z(x - 1, y - 1) + z(x, y - 1) + z(x - 1, y) + z(x, y));
        }
    auto corner = [&](int i, int j) {
        return corners[std::size_t(j) * std::size_t(cornersAcross) + std::size_t(i)];
    };
    const double hx = 0.5 * field.dx, hy = 0.5 * field.dy;
    double area = 0.0;
    for (int j = 0; j < region.height(); ++j) {
        for (int i = 0; i < region.width(); ++i) {
            const double c = field.at(x0 + i, y0 + j);
            const double tl = corner(i, j) - c, tr = corner(i + 1, j) - c;
            const double bl = corner(i, j + 1) - c, br = corner(i + 1, j + 1) - c;
            // Vectors from the pixel's centre to its corners, around the pixel.
            area += TriangleArea(-hx, -hy, tl, hx, -hy, tr) + TriangleArea(hx, -hy, tr, hx, hy, br) +
                    TriangleArea(hx, hy, br, -hx, hy, bl) + TriangleArea(-hx, hy, bl, -hx, -hy, tl);
        }
    }
    return area;
}

std::optional<SurfaceParameters> MeasureSurface(const HeightField &field, QRect region, QString *why)
{
    if (!ResolveRegion(field, region, why))
        return std::nullopt;
    SurfaceParameters p;
    p.region = region;
    const double n = double(region.width()) * double(region.height());
    double sum = 0.0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            sum += field.at(x, y);
    p.mean = sum / n;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const double d = field.at(x, y) - p.mean;
            const double d2 = d * d;
            s1 += std::abs(d);
            s2 += d2;
            s3 += d2 * d;
            s4 += d2 * d2;
            highest = std::max(highest, d);
            lowest = std::min(lowest, d);
        }
    }
    p.Sa = s1 / n;
    p.Sq = std::sqrt(s2 / n);
    p.Sp = highest;
    p.Sv = -lowest;
    p.Sz = p.Sp + p.Sv;
    // Rounding leaves a levelled plane a few ulps rough; its moments mean nothing.
    const double flat = 1e-9 * std::max(1.0, std::abs(p.mean) + p.Sz);
    if (p.Sq > flat) {
        p.Ssk = s3 / n / (p.Sq * p.Sq * p.Sq);
        p.Sku = s4 / n / (p.Sq * p.Sq * p.Sq * p.Sq);
    } else {
        p.Ssk = p.Sku = std::numeric_limits<double>::quiet_NaN();
    }
    p.projectedArea = n * field.dx * field.dy;
    p.developedArea = DevelopedArea(field, region);
    p.Sdr = (p.developedArea / p.projectedArea - 1.0) * 100.0;
    return p;
}

} // namespace metrology
