// Measurements of features on the (levelled) heights: a step between two regions, the volume
// above and below a reference plane, the distance between two surface points, a polygon's area.
#pragma once

#include "HeightField.h"

#include <QPointF>
#include <QPolygonF>
#include <QRect>
#include <QString>

#include <optional>

namespace metrology {

struct RegionLevel
{
    QRect region;
    double mean = 0.0;
    double deviation = 0.0; // standard deviation of the heights about the mean
};

struct StepHeight
{
    RegionLevel lower;   // the first region given
    RegionLevel upper;   // the second
    double height = 0.0; // upper.mean - lower.mean
};

// The mean height of `region` and its spread; nothing with the reason outside the field.
std::optional<RegionLevel> MeasureLevel(const HeightField &field, QRect region, Failure *why);
std::optional<StepHeight> MeasureStep(const HeightField &field, QRect first, QRect second, Failure *why);

struct Volume
{
    double reference = 0.0; // the plane's height
    double above = 0.0;     // material above the plane, in the field's volume unit
    double below = 0.0;     // the space between the plane and the heights below it
};

// Each pixel is a column of the pixel's area over (or under) the reference height.
std::optional<Volume> MeasureVolume(const HeightField &field, QRect region, double reference, Failure *why);

struct Distance
{
    double across = 0.0; // in the plane of the image, in the length unit
    double rise = 0.0;   // height at `to` less height at `from`, in the height unit
    // The straight line through space; uncalibrated, a layer counts as one pixel.
    double spatial = 0.0;
};

// Between the surface points over two pixel positions (heights interpolated).
Distance MeasureDistance(const HeightField &field, QPointF from, QPointF to);

// Of the polygon with corners in pixel coordinates, in the field's area unit.
double PolygonArea(const HeightField &field, const QPolygonF &polygon);

} // namespace metrology
