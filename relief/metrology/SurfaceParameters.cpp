/*
 * Computes areal height parameters and the developed surface area of a rectangular region.
 * MeasureSurface settles the region first, then makes one pass for the mean and a second for the
 * deviations from it, and finally compares the area from DevelopedArea with the projected area.
 * DevelopedArea does no checking of the region itself, so a direct caller must pass one that lies
 * inside the field.
 */
#include "SurfaceParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace metrology {
namespace {

// Half the length of the cross product of two edge vectors that start at the shared corner.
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
    const int w = region.width(), h = region.height();
    // Clamping the indices repeats the region's edge heights outwards and never reads a pixel
    // beyond the region, even where the field goes on.
    auto z = [&](int i, int j) {
        return field.at(region.x() + std::clamp(i, 0, w - 1), region.y() + std::clamp(j, 0, h - 1));
    };
    auto inside = [&](int i, int j) { return i >= 0 && j >= 0 && i < w && j < h; };
    const double hx = 0.5 * field.dx, hy = 0.5 * field.dy;
    double area = 0.0;
    // Every cell between four neighbouring pixel centres, those half beyond the edge included.
    for (int j = -1; j < h; ++j) {
        // Starting at -1 gives w + 1 by h + 1 cells, so that each pixel, at the edge too, has four
        // cells around it.
        for (int i = -1; i < w; ++i) {
            const double za = z(i, j), zb = z(i + 1, j), zc = z(i + 1, j + 1), zd = z(i, j + 1);
            const double zm = 0.25 * (za + zb + zc + zd);
            // Corners a (top left), b, c, d clockwise, seen from the cell's middle point.
            const double ab = TriangleArea(-hx, -hy, za - zm, hx, -hy, zb - zm);
            const double bc = TriangleArea(hx, -hy, zb - zm, hx, hy, zc - zm);
            const double cd = TriangleArea(hx, hy, zc - zm, -hx, hy, zd - zm);
            const double da = TriangleArea(-hx, hy, zd - zm, -hx, -hy, za - zm);
            // A pixel owns the half of each triangle on its side of the triangle's median.
            if (inside(i, j))
                area += 0.5 * (ab + da);
            // On a flat field with unit pixels each triangle measures 0.25, so a pixel gets 0.5 ·
            // (0.25 + 0.25) = 0.25 from each of its four cells, 1 in total.
            if (inside(i + 1, j))
                area += 0.5 * (ab + bc);
            if (inside(i + 1, j + 1))
                area += 0.5 * (bc + cd);
            if (inside(i, j + 1))
                area += 0.5 * (cd + da);
        }
    }
    return area;
}

std::optional<SurfaceParameters> MeasureSurface(const HeightField &field, QRect region, Failure *why)
{
    if (!ResolveRegion(field, region, why))
        return std::nullopt;
    SurfaceParameters p;
    p.region = region;
    // Multiplying as doubles keeps a large region's pixel count from overflowing an int.
    const double n = double(region.width()) * double(region.height());
    double sum = 0.0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            sum += field.at(x, y);
    p.mean = sum / n;
    // The sums need the finished mean, hence the second pass. They hold the deviations' absolute
    // values and their second, third and fourth powers.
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
    // The limit grows with the heights: around a mean of 100 with little relief it is about 1e-7.
    // Below it the divisions by powers of Sq would only magnify rounding noise.
    if (p.Sq > flat) {
        p.Ssk = s3 / n / (p.Sq * p.Sq * p.Sq);
        p.Sku = s4 / n / (p.Sq * p.Sq * p.Sq * p.Sq);
    } else {
        p.Ssk = p.Sku = std::numeric_limits<double>::quiet_NaN();
    }
    p.projectedArea = n * field.dx * field.dy;
    p.developedArea = DevelopedArea(field, region);
    // A developed area 1.02 times the projected one gives 2 per cent.
    p.Sdr = (p.developedArea / p.projectedArea - 1.0) * 100.0;
    return p;
}

} // namespace metrology
