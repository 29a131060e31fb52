/*
 * Keeps the files that accompany a saved result in step with it: a run with heights has them
 * written, one without has the leftovers removed. RemoveStaleModel deletes the model first and
 * then calls SaveRunHeights with an empty estimate, whose removal branch clears the heights file.
 * Failures are shown to the user and returned as false.
 */
#include "RunHeights.h"

#include "Calibration.h"
#include "HeightFiles.h"
#include "Heights.h"
#include "MainWin.h"
#include "MainWinCalibration.h"
#include "Messages.h"
#include "Metods3d.h"
#include "diskfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool SaveRunHeights(const TMainForm &form, const QString &result, const HeightEstimate &heights)
{
    const QString file = relief::HeightsFileName(result, form.ModelDir);
    if (heights.width <= 0 || heights.height <= 0 || heights.layers.empty()) {
        // A missing file counts as removed; the check comes first because QFile::remove returns
        // false for a file that does not exist.
        if (!QFileInfo::exists(file) || QFile::remove(file))
            return true;
        appmsg::Warn(QStringLiteral("Не удалось удалить устаревший файл высот:\n%1")
                         .arg(QDir::toNativeSeparators(file)));
        return false;
    }
    const auto calibration = relief::ReadCalibration(DefaultCalibrationFile(form));
    Failure why;
    if (imgtools::WriteFileAtomically(imgtools::NativeName(file),
                                      metrology::GsfBytes(heights.width, heights.height,
                                                          heights.layers.data(), calibration,
                                                          QFileInfo(result).completeBaseName()),
                                      &why))
        return true;
    appmsg::WarnUnsaved(file, why.russian());
    return false;
}

bool RemoveStaleModel(const TMainForm &form, const QString &result)
{
    const QString model = ModelFileName(result, form.ModelDir);
    // If the model cannot be removed, the heights file is left as well.
    if (QFileInfo::exists(model) && !QFile::remove(model)) {
        appmsg::Warn(QStringLiteral("Не удалось удалить устаревшую модель рельефа:\n%1")
                         .arg(QDir::toNativeSeparators(model)));
        return false;
    }
    return SaveRunHeights(form, result, HeightEstimate());
}
