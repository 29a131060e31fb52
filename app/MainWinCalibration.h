// Calibration from the image tab: Shift + drag on the image draws a line of known length (a
// stage micrometer); the dialog "Калибровка" then derives the pixel size of the selected
// image's result from it. The result is stored beside the image's relief model and as the
// default for the next results.
#pragma once

#include <QString>

class TMainForm;

// The default calibration file of the next results: Config/Calibration.cal beside the program.
QString DefaultCalibrationFile(const TMainForm &form);

// A result's relief model was just written to `modelPath`: it takes the remembered default
// calibration beside it, so that the next results are measured as the last one was. Without a
// default nothing is written. A failed write is reported.
void CalibrateNewModel(const TMainForm &form, const QString &modelPath);

// Watches the image control of `form` for the drawn line.
void InstallCalibrationLine(TMainForm &form);
