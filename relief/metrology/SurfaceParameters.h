// Areal field parameters of a region of (levelled) heights, as ISO 25178-2 defines them. The
// heights are taken from the region's mean plane: after a plane levelled over the same region
// that mean is zero, and Sp, Sv, Sz are the highest peak, the deepest pit (as a positive depth)
// and their sum.
#pragma once

#include "HeightField.h"

#include <QRect>
#include <QString>

#include <optional>

namespace metrology {

struct SurfaceParameters
{
    QRect region;
    double mean = 0.0; // of the heights the others are taken from
    double Sa = 0.0;   // arithmetic mean height
    double Sq = 0.0;   // root mean square height
    double Sp = 0.0;   // maximum peak height
    double Sv = 0.0;   // maximum pit height
    double Sz = 0.0;   // maximum height, Sp + Sv
    // Skewness and kurtosis (Sku 3 for a normal distribution); NaN on a flat region, which has
    // neither.
    double Ssk = 0.0;
    double Sku = 0.0;
    double projectedArea = 0.0; // Spar: pixels x pixel area
    // Sdar: the cell between four neighbouring pixel centres is four triangles meeting at its
    // middle point, whose height is their mean; each pixel owns the halves of the triangles on
    // its side. Beyond the region's edge the edge's heights repeat, so that a flat region's
    // area is its projected area. Uncalibrated, a layer counts as one pixel high.
    double developedArea = 0.0;
    double Sdr = 0.0; // developed interfacial area ratio, Sdar / Spar - 1, in per cent
};

// Nothing, with the reason, when `region` does not lie inside the field; an empty region is the
// whole field.
std::optional<SurfaceParameters> MeasureSurface(const HeightField &field, QRect region, Failure *why);

// The developed area of `region` alone (see SurfaceParameters::developedArea).
double DevelopedArea(const HeightField &field, const QRect &region);

} // namespace metrology
