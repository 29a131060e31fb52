// The heights between layers of a run's result, saved beside its relief model (relief's
// HeightsFileName) so that the viewer and metrology tools find them: a Gwyddion Simple Field in
// metres with the default calibration, in layers without one.
#pragma once

#include "FineHeights.h"

#include <QString>

class TMainForm;

// Writes `heights` of the result saved as `result`; a failed write is reported. False then.
// A run that kept no heights (empty `heights`) writes none and removes the file an earlier
// result of that name left, which would otherwise be read as the new model's heights.
bool SaveRunHeights(const TMainForm &form, const QString &result, const HeightEstimate &heights);

// A result saved without its model replaces the picture that an earlier model and heights of
// its name described: they go, so that the viewer does not draw them as this result's relief.
// A file that cannot be removed is reported; false then.
bool RemoveStaleModel(const TMainForm &form, const QString &result);
