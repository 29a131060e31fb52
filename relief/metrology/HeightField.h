// A relief's heights as numbers, with the sizes that make them lengths: the input of every
// measurement. Calibrated fields hold micrometres (lengths and heights); uncalibrated ones hold
// heights in layers on a grid of pixels.
//
// A caller reads or builds the field (HeightFiles.h), levels a copy (Levelling.h), measures the
// levelled copy (SurfaceParameters.h, ProfileParameters.h, Features.h) with regions in pixel
// coordinates, and collects the results with their units in a Report (Report.h).
#pragma once

#include "Failure.h"

#include <QPointF>
#include <QRect>
#include <QString>

#include <vector>

namespace metrology {

enum class Unit
{
    None, // a ratio: skewness, kurtosis
    Percent,
    Micrometre,
    SquareMicrometre,
    CubicMicrometre,
    Pixel,
    SquarePixel,
    Layer,
    Voxel, // one pixel by one pixel by one layer
};

// The symbol written into reports: "µm", "µm²", "µm³", "px", "px²", "layer", "voxel", "%".
QString UnitSymbol(Unit unit);
// The same as the program's windows name it ("мкм", "пикс.", "слоёв"...).
QString UnitLabel(Unit unit);

struct HeightField
{
    int width = 0;
    int height = 0;
    std::vector<double> z; // row by row from the top, `width` values a row
    // Size of one pixel across and down: micrometres when calibrated, otherwise 1 (a pixel).
    double dx = 1.0;
    double dy = 1.0;
    bool calibrated = false;
    // Micrometres per layer of the series when the heights came from layers (a model file).
    double umPerLayer = 0.0;

    double at(int x, int y) const { return z[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    double &at(int x, int y) { return z[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    // Bilinear between the four pixels around (x, y), pixel centres at whole coordinates; the
    // point is clamped into the field.
    // An empty field gives 0.
    double Interpolated(QPointF point) const;
    QRect Whole() const { return QRect(0, 0, width, height); }
    bool Contains(const QRect &region) const;

    Unit LengthUnit() const { return calibrated ? Unit::Micrometre : Unit::Pixel; }
    Unit HeightUnit() const { return calibrated ? Unit::Micrometre : Unit::Layer; }
    Unit AreaUnit() const { return calibrated ? Unit::SquareMicrometre : Unit::SquarePixel; }
    Unit VolumeUnit() const { return calibrated ? Unit::CubicMicrometre : Unit::Voxel; }
};

// A field of `width` x `height` zeros with the given pixel size.
HeightField MakeField(int width, int height, double dx = 1.0, double dy = 1.0, bool calibrated = false);

// The region a measurement takes: the whole field when `region` is empty. False with the reason
// when it does not lie inside the field.
bool ResolveRegion(const HeightField &field, QRect &region, Failure *why);

} // namespace metrology
