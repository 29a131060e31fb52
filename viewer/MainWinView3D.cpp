// Opening the relief viewer from the main window.
#include "MainWin.h"

#include "Calibration.h"
#include "FineHeightsFile.h"
#include "Heights.h"
#include "MainWinCalibration.h"
#include "Metods3d.h"
#include "UserSettings.h"
#include "Viewer3D.h"

#include <QApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QListWidget>

void TMainForm::ToolButtonView3DClick()
{
    const int index = ListBoxImage->currentRow();
    if (index < 0 || !ImageFiles || index >= ImageFiles->size() || !CurrentBmp)
        return;

    // The heights belong to this handler; the viewer keeps copies of both bitmaps.
    const QString model = ModelFileName(ImageFiles->at(index), ModelDir);
    auto heights = std::make_unique<QImage>(LoadModel(ImageFiles->at(index), ModelDir, *CurrentBmp));
    // The heights between layers belong to the model: only a model of the image's size has them.
    std::optional<relief::HeightMap> fine;
    if (QFileInfo(model).isFile() && QImageReader(model).size() == CurrentBmp->size()) {
        std::optional<relief::Calibration> calibration =
            relief::ReadCalibration(relief::CalibrationFileName(model));
        if (!calibration)
            calibration = relief::ReadCalibration(DefaultCalibrationFile(*this));
        fine = viewer::ReadFineHeights(relief::HeightsFileName(ImageFiles->at(index), ModelDir),
                                       heights->size(), calibration);
    }
    auto view = std::make_unique<TView3D>(qApp, *heights, *CurrentBmp, std::move(fine));
    view->ModalOver(this);
    view->XPToggle = XPToggle;
    view->ApplyCoarsening(UserSettings(AppDir).CoarseWhileTurning());
    view->ImageName = QFileInfo(ListBoxImage->item(index)->text()).fileName();
    // The series and each one's height map: an OBJ's texture must not land on one of them.
    for (const QString &file : *ImageFiles)
        view->SourceFiles << file << ModelFileName(file, ModelDir) << relief::HeightsFileName(file, ModelDir);
    view->SetCalibrationFiles(relief::CalibrationFileName(model), DefaultCalibrationFile(*this));
    view->exec();
    view.reset();
    heights.reset();
}
