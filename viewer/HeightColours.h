// The relief in false colours: each height a colour of one scale from the lowest height of the
// map (dark blue) to the highest (dark red), with a legend that names the heights in the
// result's units. The 3D view colours its mesh so on request; the picture of the map with its
// legend is saved as an image.
#pragma once

#include "Heights.h"
#include "Units.h"

#include <QColor>
#include <QImage>

namespace relief {

// The lowest and highest code of the map, its last row and column left out (the stack gives
// them no height) unless it is that small; low == high for a flat map.
struct HeightRange
{
    float low = 0.0f;
    float high = 0.0f;
};
HeightRange RangeOf(const HeightMap &heights);

// The colour at `fraction` (0 lowest .. 1 highest, clamped) of the scale.
QColor ScaleColour(double fraction);
// The colour of `code` in `range` (the middle of the scale for a flat map).
QColor HeightColour(float code, const HeightRange &range);

// The map in its false colours, Format_BGR888 of the map's size.
QImage HeightColourImage(const HeightMap &heights, const HeightRange &range);

// The legend: a bar of the scale `barHeight` high, the highest at the top, with the heights of
// its ends and between them written beside it in `units` (code -> height) and their unit.
QImage HeightLegend(const HeightRange &range, const Units &units, int barHeight);

// The bar's geometry in the legend: the row of `code`.
constexpr int kLegendMargin = 10; // above and below the bar
constexpr int kLegendBarWidth = 24;
int LegendRow(float code, const HeightRange &range, int barHeight);

// The map in false colours with its legend to the right, on white.
QImage HeightMapPicture(const HeightMap &heights, const Units &units);

} // namespace relief
