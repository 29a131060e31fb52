// Height files: the Gwyddion Simple Field (.gsf: a "Gwyddion Simple Field 1.0" line, "Key =
// Value" lines, NUL padding to a multiple of four bytes, then little-endian float32 rows from
// the top; lengths and heights in metres when calibrated) and the program's relief model (a
// height map of code 5 x layer per pixel, with its calibration file beside it).
#pragma once

#include "HeightField.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

#include "Calibration.h"
#include "Heights.h"
#include "diskfile.h"

namespace metrology {

// The heights of a model's height map (Format_BGR888) in layers, or micrometres with a valid
// calibration. The map's last row and column carry no height (the stack gives them none) and
// are left out; nothing for a map smaller than 2 x 2.
std::optional<HeightField> FieldFromModel(const QImage &heights,
                                          const std::optional<relief::Calibration> &calibration);
// The same from the heights a relief view draws: the map's whole codes or the finer heights
// between layers, laid out as the map (its last row and column left out).
std::optional<HeightField> FieldFromHeights(const relief::HeightMap &heights,
                                            const std::optional<relief::Calibration> &calibration);

// A field of `width` x `height` heights given in layers (row by row from the top): micrometres
// on a grid of micrometres with a valid calibration, layers on a grid of pixels without one.
HeightField FieldFromLayers(int width, int height, const float *layers,
                            const std::optional<relief::Calibration> &calibration);

// The model file `path` with the calibration file beside it. A missing calibration file means
// uncalibrated; one that exists but cannot be read is that too, and `warning` then says so.
std::optional<HeightField> ReadModel(const QString &path, Failure *why, QString *warning = nullptr);

// The heights of a Gwyddion Simple Field's bytes. Calibrated when XYUnits and ZUnits are both
// "m"; without units (or empty ones) the grid is pixels and the heights layers. Any other unit,
// a missing or bad XRes/YRes, a size that does not match the data, or a height that is not a
// finite number gives nothing and the reason.
std::optional<HeightField> ParseGsf(const QByteArray &bytes, Failure *why);
std::optional<HeightField> ReadGsf(const QString &path, Failure *why);

// The file's bytes for `field`, with `title` as its Title.
QByteArray GsfBytes(const HeightField &field, const QString &title = QString());
// The bytes of FieldFromLayers(width, height, layers, calibration), written straight from the
// layers (a large field is not copied first).
QByteArray GsfBytes(int width, int height, const float *layers,
                    const std::optional<relief::Calibration> &calibration, const QString &title = QString());
// The same bytes appended to `file` (begun, PendingFile::Begin) a piece at a time, without
// holding them whole; false with the reason.
bool AppendGsf(imgtools::PendingFile &file, int width, int height, const float *layers,
               const std::optional<relief::Calibration> &calibration, const QString &title, Failure *why);
// Writes them through a temporary file renamed over `path`; false with the reason.
bool WriteGsf(const QString &path, const HeightField &field, Failure *why);

// A Gwyddion Simple Field when the file starts with its magic line, a height field when it is a
// 32-bit float TIFF (FloatTiff.h), otherwise a model.
std::optional<HeightField> ReadHeights(const QString &path, Failure *why, QString *warning = nullptr);

} // namespace metrology
