#include "RunHeights.h"

#include "Calibration.h"
#include "HeightFiles.h"
#include "Heights.h"
#include "MainWin.h"
#include "MainWinCalibration.h"
#include "Messages.h"
#include "diskfile.h"

#include <QFileInfo>

bool SaveRunHeights(const TMainForm &form, const QString &result, const HeightEstimate &heights)
{
    const QString file = relief::HeightsFileName(result, form.ModelDir);
    const auto calibration = relief::ReadCalibration(DefaultCalibrationFile(form));
    const metrology::HeightField field =
        metrology::FieldFromLayers(heights.width, heights.height, heights.layers, calibration);
    Failure why;
    if (imgtools::WriteFileAtomically(imgtools::NativeName(file),
                                      metrology::GsfBytes(field, QFileInfo(result).completeBaseName()), &why))
        return true;
    appmsg::WarnUnsaved(file, why.russian());
    return false;
}
