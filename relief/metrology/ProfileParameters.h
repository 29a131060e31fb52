// Profile parameters along a line across the (levelled) heights, as ISO 21920-2 defines them:
// those of the primary profile (P), and with a Gaussian filter of cut-off λc (ISO 16610-21
// weighting) those of the roughness profile (R).
#pragma once

#include "HeightField.h"

#include <QPointF>
#include <QString>

#include <optional>
#include <vector>

namespace metrology {

struct ProfileLine
{
    std::vector<double> heights; // in the field's height unit
    double spacing = 1.0;        // between two samples, in the field's length unit
    double Length() const { return heights.empty() ? 0.0 : spacing * double(heights.size() - 1); }
};

// The heights at one-pixel steps from `from` to `to` (pixel coordinates, both ends included),
// each interpolated between the four pixels around it.
ProfileLine SampleLine(const HeightField &field, QPointF from, QPointF to);

// The Gaussian mean line of `profile`: each height the weighted mean of those within ±λc, the
// weights exp(-π (x / (α λc))²), α = sqrt(ln 2 / π), normalised over the samples present, so
// that near the ends the line follows the heights there. A wave of length λc keeps half its
// amplitude in it.
std::vector<double> GaussianMeanLine(const ProfileLine &profile, double cutoff);

struct Roughness
{
    double cutoff = 0.0;           // λc, in the length unit
    double evaluationLength = 0.0; // the profile less λc/2 at each end
    int sections = 0;              // sampling lengths of λc within it, for Rz
    double Ra = 0.0;
    double Rq = 0.0;
    double Rz = 0.0; // mean over the sections of their highest peak plus deepest valley
};

struct ProfileParameters
{
    double length = 0.0;
    // Of the primary profile about its mean; Pv as a positive depth.
    double Pa = 0.0, Pq = 0.0, Pp = 0.0, Pv = 0.0, Pt = 0.0;
    std::optional<Roughness> roughness;
};

// With `cutoff` the roughness too; nothing, with the reason, for a profile of fewer than two
// samples, a cut-off that is not above zero, or a profile shorter than twice the cut-off
// (the filter's ends then leave nothing to evaluate).
std::optional<ProfileParameters> MeasureProfile(const ProfileLine &profile, std::optional<double> cutoff,
                                                Failure *why);

} // namespace metrology
