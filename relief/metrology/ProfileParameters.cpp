/*
 * Turns a straight line across a height field into an evenly spaced profile and computes its
 * parameters. SampleLine gathers the interpolated heights, GaussianMeanLine smooths them, and
 * MeasureProfile takes deviations from the plain mean for the P values and from the smoothed line
 * for the R values. The mean line has one entry per sample, so the two are subtracted index by
 * index. Without a cut-off the work ends after the P values.
 */
#include "ProfileParameters.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace metrology {

ProfileLine SampleLine(const HeightField &field, QPointF from, QPointF to)
{
    const double ux = to.x() - from.x(), uy = to.y() - from.y();
    // A length of 5 gives 5 steps and 6 samples; 5.2 gives 6 steps of about 0.87 pixel. The 1e-9
    // keeps rounding just above a whole length from adding a step, and the minimum of one avoids a
    // division by zero when both ends coincide.
    const int steps = std::max(1, int(std::ceil(std::hypot(ux, uy) - 1e-9)));
    ProfileLine line;
    line.heights.reserve(std::size_t(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        line.heights.push_back(field.Interpolated(QPointF(from.x() + t * ux, from.y() + t * uy)));
    }
    // Each axis is scaled by its own pixel size before the length is taken, so slanted lines are
    // right for pixels that are not square.
    line.spacing = std::hypot(ux * field.dx, uy * field.dy) / steps;
    return line;
}

std::vector<double> GaussianMeanLine(const ProfileLine &profile, double cutoff)
{
    const double alpha = std::sqrt(std::numbers::ln2 / std::numbers::pi);
    // Samples further than one cut-off away are left out; their weight would be below about 7e-7
    // of the centre's. The spacing must be above zero here, which MeasureProfile checks before
    // calling.
    const auto reach = std::ptrdiff_t(std::floor(cutoff / profile.spacing));
    std::vector<double> weights(std::size_t(reach) + 1);
    for (std::ptrdiff_t k = 0; k <= reach; ++k) {
        const double x = double(k) * profile.spacing / (alpha * cutoff);
        weights[std::size_t(k)] = std::exp(-std::numbers::pi * x * x);
    }
    const auto n = std::ptrdiff_t(profile.heights.size());
    std::vector<double> mean(profile.heights.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double sum = 0.0, total = 0.0;
        for (std::ptrdiff_t j = std::max<std::ptrdiff_t>(0, i - reach); j <= std::min(n - 1, i + reach);
             ++j) {
            const double w = weights[std::size_t(std::abs(j - i))];
            sum += w * profile.heights[std::size_t(j)];
            total += w;
        }
        // The sample itself has weight 1, so total cannot be zero.
        mean[std::size_t(i)] = sum / total;
    }
    return mean;
}

std::optional<ProfileParameters> MeasureProfile(const ProfileLine &profile, std::optional<double> cutoff,
                                                Failure *why)
{
    auto fail = [why](const QString &reason) {
        Fail(why, Failure(Failure::Cause::Other, reason));
        return std::nullopt;
    };
    const std::size_t n = profile.heights.size();
    // Written as a negated comparison, the test also rejects a NaN spacing.
    if (n < 2 || !(profile.spacing > 0.0))
        return fail(QStringLiteral("the profile needs two points apart"));
    ProfileParameters p;
    p.length = profile.Length();
    double mean = 0.0;
    for (double h : profile.heights)
        mean += h;
    mean /= double(n);
    double sa = 0.0, sq = 0.0, high = -INFINITY, low = INFINITY;
    for (double h : profile.heights) {
        const double d = h - mean;
        sa += std::abs(d);
        sq += d * d;
        high = std::max(high, d);
        low = std::min(low, d);
    }
    p.Pa = sa / double(n);
    p.Pq = std::sqrt(sq / double(n));
    p.Pp = high;
    p.Pv = -low;
    p.Pt = high - low;
    if (!cutoff)
        return p;
    if (!(*cutoff > 0.0) || !std::isfinite(*cutoff))
        return fail(QStringLiteral("the cut-off must be above zero"));
    if (p.length < 2.0 * *cutoff)
        return fail(QStringLiteral("the profile (%1) is shorter than twice the cut-off (%2)")
                        .arg(p.length)
                        .arg(*cutoff));

    const std::vector<double> line = GaussianMeanLine(profile, *cutoff);
    Roughness r;
    r.cutoff = *cutoff;
    // The samples at least λc/2 from either end.
    const auto first = std::size_t(std::ceil(0.5 * *cutoff / profile.spacing - 1e-9));
    // With 101 samples at spacing 1 and a cut-off of 20, first is 10 and last 90, which gives an
    // evaluation length of 80 and four sections.
    const std::size_t last = n - 1 - first;
    r.evaluationLength = double(last - first) * profile.spacing;
    r.sections = std::max(1, int(std::floor(r.evaluationLength / *cutoff + 1e-9)));
    double ra = 0.0, rq = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
        const double d = profile.heights[i] - line[i];
        ra += std::abs(d);
        rq += d * d;
    }
    const double count = double(last - first + 1);
    r.Ra = ra / count;
    r.Rq = std::sqrt(rq / count);
    // Sections of λc from the start of the evaluation length; the part left over is not used.
    const double sectionSamples = *cutoff / profile.spacing;
    double rz = 0.0;
    for (int s = 0; s < r.sections; ++s) {
        // Both limits are computed from s afresh, so rounding does not build up: at 2.5 samples
        // per section they fall at 0, 3, 5 and 8. Neighbouring sections share their boundary
        // sample.
        const auto from = first + std::size_t(std::llround(s * sectionSamples));
        const auto to = std::min(last, first + std::size_t(std::llround((s + 1) * sectionSamples)));
        double peak = -INFINITY, valley = INFINITY;
        for (std::size_t i = from; i <= to; ++i) {
            const double d = profile.heights[i] - line[i];
            peak = std::max(peak, d);
            valley = std::min(valley, d);
        }
        rz += peak - valley;
    }
    r.Rz = rz / r.sections;
    p.roughness = r;
    return p;
}

} // namespace metrology
