// The heights between layers that a run leaves beside the relief model (HeightsFileName), as
// the height codes the viewer draws, samples and exports: 5 x layer, no longer whole numbers.
#pragma once

#include "Calibration.h"
#include "HeightField.h"
#include "Heights.h"

#include <QSize>
#include <QString>

#include <optional>

namespace viewer {

// The codes of `field` for a height map of `mapSize`: layers x 5 when uncalibrated, micrometres
// / micrometres per layer x 5 when calibrated, per layer the field's own focus step where it names
// one, else `calibration`'s. Nothing when the sizes differ or a calibrated field has neither.
std::optional<relief::HeightMap> FineCodes(const metrology::HeightField &field, QSize mapSize,
                                           const std::optional<relief::Calibration> &calibration);

// The same from the file `path`; nothing (and no message: the height map serves) when it is
// missing or unreadable.
std::optional<relief::HeightMap> ReadFineHeights(const QString &path, QSize mapSize,
                                                 const std::optional<relief::Calibration> &calibration);

// The codes of `source` (the heights a measurement's `original` field was taken from, laid out
// as FieldFromHeights lays it) with the form that levelling took away from `original` to give
// `levelled` taken away too; on the map's last row and column, which the field leaves out, the
// form is carried on from the field's edge. `source` when the fields do not fit it.
relief::HeightMap LevelledCodes(const relief::HeightMap &source, const metrology::HeightField &original,
                                const metrology::HeightField &levelled);

} // namespace viewer
