/*
 * Fits a form to a height field and subtracts it. FitForm chooses between a zero form, a plane
 * through three picked heights and a least-squares fit, and Level evaluates the resulting
 * polynomial at every pixel and takes it off a copy. Both real fits end in the same small equation
 * solver, which refuses a singular system. Coefficients pass between the functions as three or six
 * numbers in pixel coordinates, ordered 1, x, y, x², xy, y². A failing step hands its reason to
 * why, and the caller gets no value.
 */
#include "Levelling.h"

#include <algorithm>
#include <cmath>

namespace metrology {
namespace {

// Solves the n x n system a x = b (row-major) by elimination with partial pivoting; false when
// it is singular relative to its largest coefficient.
bool Solve(std::vector<double> a, std::vector<double> b, std::vector<double> &x)
{
    // The size comes from b, so a must hold n · n coefficients. Both arrive by value because the
    // elimination overwrites them.
    const std::size_t n = b.size();
    double scale = 0.0;
    for (double v : a)
        scale = std::max(scale, std::abs(v));
    if (scale == 0.0)
        return false;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < n; ++row)
            if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col]))
                pivot = row;
        // The pivot is the largest entry left in its column, so no other row could rescue the
        // system. The limit is relative: with a largest coefficient of 1000, a pivot of 1e-9 or
        // less counts as zero.
        if (std::abs(a[pivot * n + col]) <= 1e-12 * scale)
            return false;
        if (pivot != col) {
            for (std::size_t k = 0; k < n; ++k)
                std::swap(a[col * n + k], a[pivot * n + k]);
            // The right-hand side must move with its row, or the equation would be paired with
            // another row's value.
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t row = col + 1; row < n; ++row) {
            const double f = a[row * n + col] / a[col * n + col];
            for (std::size_t k = col; k < n; ++k)
                a[row * n + k] -= f * a[col * n + k];
            b[row] -= f * b[col];
        }
    }
    x.assign(n, 0.0);
    // Back substitution starts at the last unknown because row i needs x[i + 1] onwards. Testing
    // before the decrement ends the loop at zero without the unsigned counter wrapping.
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k)
            s -= a[i * n + k] * x[k];
        x[i] = s / a[i * n + i];
    }
    return true;
}

// The fit runs in coordinates centred on the region and scaled to about -1..1, which keeps the
// normal equations well conditioned; the coefficients are then expressed in pixels again.
std::optional<std::vector<double>> LeastSquares(const HeightField &field, const QRect &region, int terms,
                                                Failure *why)
{
    // A region 11 pixels wide from x = 20 gives cx = 25 and sx = 5, so u runs from -1 to 1.
    const double cx = region.x() + (region.width() - 1) * 0.5;
    const double cy = region.y() + (region.height() - 1) * 0.5;
    // The lower bound of 1 avoids dividing by zero for a region one pixel wide or high. There u or
    // v is zero throughout, which leaves a zero column that Solve rejects.
    const double sx = std::max(1.0, (region.width() - 1) * 0.5);
    const double sy = std::max(1.0, (region.height() - 1) * 0.5);
    const auto n = std::size_t(terms);
    std::vector<double> ata(n * n, 0.0);
    std::vector<double> atz(n, 0.0);
    // Only the first terms entries enter the fit, so terms must not exceed six; the first three
    // alone make a plane.
    double basis[6];
    for (int y = region.top(); y <= region.bottom(); ++y) {
        const double v = (y - cy) / sy;
        for (int x = region.left(); x <= region.right(); ++x) {
            const double u = (x - cx) / sx;
            basis[0] = 1.0;
            basis[1] = u;
            basis[2] = v;
            basis[3] = u * u;
            basis[4] = u * v;
            basis[5] = v * v;
            const double z = field.at(x, y);
            for (std::size_t i = 0; i < n; ++i) {
                atz[i] += basis[i] * z;
                // The matrix is symmetric, so only its upper triangle is summed here and the lower
                // one is mirrored once after the pass.
                for (std::size_t k = i; k < n; ++k)
                    ata[i * n + k] += basis[i] * basis[k];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < i; ++k)
            ata[i * n + k] = ata[k * n + i];
    std::vector<double> c;
    if (!Solve(ata, atz, c)) {
        Fail(why, Failure(Failure::Cause::Other,
                          QStringLiteral("the region of %1 x %2 pixels is too small for the fit")
                              .arg(region.width())
                              .arg(region.height())));
        return std::nullopt;
    }
    // Padding a plane with zeros lets one expansion serve both fits; a3, a4 and a5 then vanish.
    c.resize(6, 0.0);
    // z = c0 + c1 u + c2 v + c3 u² + c4 u v + c5 v², u = (x - cx) / sx, v = (y - cy) / sy.
    const double a1 = c[1] / sx, a2 = c[2] / sy;
    const double a3 = c[3] / (sx * sx), a4 = c[4] / (sx * sy), a5 = c[5] / (sy * sy);
    std::vector<double> out(static_cast<std::size_t>(terms), 0.0);
    // Multiplying out the centred form spreads each term: a3 (x - cx)² becomes a3 x² - 2 a3 cx x +
    // a3 cx², which feeds out[3], out[1] and out[0].
    out[0] = c[0] - a1 * cx - a2 * cy + a3 * cx * cx + a4 * cx * cy + a5 * cy * cy;
    out[1] = a1 - 2.0 * a3 * cx - a4 * cy;
    out[2] = a2 - 2.0 * a5 * cy - a4 * cx;
    if (terms == 6) {
        out[3] = a3;
        out[4] = a4;
        out[5] = a5;
    }
    return out;
}

std::optional<std::vector<double>> PlaneThrough(const HeightField &field, const std::array<QPoint, 3> &points,
                                                Failure *why)
{
    // All three points are checked before any height is read at them.
    for (const QPoint &p : points) {
        if (!field.Whole().contains(p)) {
            Fail(why,
                 Failure(Failure::Cause::Other,
                         QStringLiteral("the point %1,%2 lies outside the heights").arg(p.x()).arg(p.y())));
            return std::nullopt;
        }
    }
    std::vector<double> a, b;
    for (const QPoint &p : points) {
        a.insert(a.end(), {1.0, double(p.x()), double(p.y())});
        b.push_back(field.at(p.x(), p.y()));
    }
    const double ux = points[1].x() - points[0].x(), uy = points[1].y() - points[0].y();
    const double vx = points[2].x() - points[0].x(), vy = points[2].y() - points[0].y();
    std::vector<double> c;
    // The cross product of the two edges is zero for collinear or coinciding points: (0,0), (2,1),
    // (4,2) give 2 · 2 - 1 · 4 = 0. Whole pixel coordinates make this test exact, and Solve may
    // still refuse a nearly degenerate triangle.
    if (ux * vy - uy * vx == 0.0 || !Solve(a, b, c)) {
        Fail(why, Failure(Failure::Cause::Other, QStringLiteral("the three points lie on one line")));
        return std::nullopt;
    }
    return c;
}

} // namespace

QString LevelKindName(LevelKind kind)
{
    switch (kind) {
    case LevelKind::None:
        return QStringLiteral("none");
    case LevelKind::Plane:
        return QStringLiteral("plane");
    case LevelKind::ThreePoints:
        return QStringLiteral("three points");
    case LevelKind::Polynomial2:
        return QStringLiteral("polynomial 2");
    }
    return QString();
}

std::optional<std::vector<double>> FitForm(const HeightField &field, const Levelling &levelling, Failure *why)
{
    // A zero plane lets Level run its ordinary path and subtract nothing.
    if (levelling.kind == LevelKind::None)
        return std::vector<double>{0.0, 0.0, 0.0};
    if (levelling.kind == LevelKind::ThreePoints)
        return PlaneThrough(field, levelling.points, why);
    // ResolveRegion is handed a local copy, since levelling is const, and the fit uses the
    // rectangle that copy holds afterwards.
    QRect region = levelling.region;
    if (!ResolveRegion(field, region, why))
        return std::nullopt;
    return LeastSquares(field, region, levelling.kind == LevelKind::Plane ? 3 : 6, why);
}

std::optional<HeightField> Level(const HeightField &field, const Levelling &levelling, Failure *why)
{
    const std::optional<std::vector<double>> form = FitForm(field, levelling, why);
    if (!form)
        return std::nullopt;
    std::vector<double> c = *form;
    // A plane arrives with three coefficients; the zeros let the loop use the second-order formula
    // for every kind.
    c.resize(6, 0.0);
    HeightField levelled = field;
    for (int y = 0; y < field.height; ++y) {
        for (int x = 0; x < field.width; ++x) {
            // The products run left to right from a double, so x * x is never formed as an int
            // that could overflow.
            const double f = c[0] + c[1] * x + c[2] * y + c[3] * x * x + c[4] * x * y + c[5] * y * y;
            levelled.at(x, y) -= f;
        }
    }
    return levelled;
}

} // namespace metrology
