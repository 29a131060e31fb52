// Opening the relief viewer from the main window.
#include "MainWin.h"

#include "Calibration.h"
#include "MainWinCalibration.h"
#include "Metods3d.h"
#include "Viewer3D.h"

#include <QApplication>
#include <QFileInfo>
#include <QListWidget>

void TMainForm::ToolButtonView3DClick()
{
    const int index = ListBoxImage->currentRow();
    if (index < 0 || !ImageFiles || index >= ImageFiles->size() || !CurrentBmp)
        return;

    // The heights belong to this handler; the viewer keeps copies of both bitmaps.
    auto heights = std::make_unique<QImage>(LoadModel(ImageFiles->at(index), ModelDir, *CurrentBmp));
    auto view = std::make_unique<TView3D>(qApp, *heights, *CurrentBmp);
    view->ModalOver(this);
    view->XPToggle = XPToggle;
    view->ImageName = QFileInfo(ListBoxImage->item(index)->text()).fileName();
    // The series and each one's height map: an OBJ's texture must not land on one of them.
    for (const QString &file : *ImageFiles)
        view->SourceFiles << file << ModelFileName(file, ModelDir);
    view->SetCalibrationFiles(relief::CalibrationFileName(ModelFileName(ImageFiles->at(index), ModelDir)),
                              DefaultCalibrationFile(*this));
    view->exec();
    view.reset();
    heights.reset();
}
