// A height field as a 32-bit float TIFF (one sample a pixel, IEEE floats, rows from the top):
// the heights as the field holds them (layers, or micrometres when calibrated) with its pixel
// size as the resolution when calibrated.
#pragma once

#include "HeightField.h"

#include <QByteArray>
#include <QString>

namespace metrology {

// The file's bytes; empty with the reason in `why` when libtiff fails.
QByteArray FloatTiffBytes(const HeightField &field, QString *why);

// The heights of a float TIFF's bytes (the first page, one float sample a pixel); calibrated
// when the file gives a resolution in centimetres, as FloatTiffBytes writes one.
std::optional<HeightField> ParseFloatTiff(const QByteArray &bytes, QString *why);

} // namespace metrology
