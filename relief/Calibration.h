// The calibration of a result: micrometres per image pixel and per focus step (the distance
// between two layers of the series). Kept beside the relief model as a small text file of its
// own; a missing or damaged file means "not calibrated", and heights are then given in layers.
#pragma once

#include "Failure.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace relief {

struct Calibration
{
    double umPerPixel = 0.0;
    double umPerLayer = 0.0;
    // Both sizes finite and above zero.
    bool Valid() const;
    friend bool operator==(const Calibration &, const Calibration &) = default;
};

// A height code is 5 x the layer index (the height map's grey level).
constexpr double kCodesPerLayer = 5.0;

// The calibration file of the relief model `modelPath`: the model's name with ".cal" for its
// extension, in the model's folder (Model3D/probe_model.bmp -> Model3D/probe_model.cal).
QString CalibrationFileName(const QString &modelPath);

// The calibration stored in `path`; nothing when the file is missing, unreadable or damaged.
std::optional<Calibration> ReadCalibration(const QString &path);

// The file's text for a valid `calibration`.
QByteArray CalibrationText(const Calibration &calibration);

// Writes `calibration` (which must be valid) to `path` through a temporary file renamed over
// it. On failure returns false with the reason in `why` and leaves an older file as it was.
bool WriteCalibration(const QString &path, const Calibration &calibration, Failure *why = nullptr);

// The length of the line between two pixels, computed as the measurement library's
// _GetPixelLine computes it: float differences, their squares summed in double, the square
// root rounded to float.
float PixelLine(int x1, int y1, int x2, int y2);

// The real size of one pixel from a line of `pixelLength` pixels that is `realLength` long, as
// the measurement library's _CalibrPixel gives it: realLength / pixelLength.
float CalibrPixel(float pixelLength, float realLength);

} // namespace relief
