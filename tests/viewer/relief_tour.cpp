// A walk through measuring a relief as a new user takes it, on a stacked series with its heights
// between layers, with a screenshot of the X screen (ImageMagick's import) at each stop: the
// relief opened as the main window's 3D button opens it, calibrated, the measurements levelled
// on the switch's top and the relief shown levelled, a profile across the switch with its
// parameters. Not a test: run it by hand under an X server without a window manager.
//
//   relief_tour IMAGE MODEL HEIGHTS SCREENSHOT_FOLDER
#include "Calibration.h"
#include "FineHeightsFile.h"
#include "MeasureWin.h"
#include "ProfileWin.h"
#include "Viewer3D.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>

namespace {

QString g_shots;

void shoot(const QString &name)
{
    QCoreApplication::processEvents();
    QTest::qWait(500);
    const QString png = g_shots + QStringLiteral("/relief-") + name + QStringLiteral(".png");
    const QString jpg = g_shots + QStringLiteral("/relief-") + name + QStringLiteral(".jpg");
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), png});
    QProcess::execute(QStringLiteral("convert"),
                      {png, QStringLiteral("-quality"), QStringLiteral("80"), QStringLiteral("-define"),
                       QStringLiteral("jpeg:extent=190kb"), jpg});
    QFile::remove(png);
    std::printf("screenshot %s\n", qPrintable(jpg));
}

// Where image pixel (column, row) lies in the top view at `zoom`.
QPoint TopViewPoint(const TView3D &view, int column, int row)
{
    const int w = view.HeightBmp->width();
    const int h = view.HeightBmp->height();
    return {int(view.GLView->width() / 2 + (column - w / 2) * view.ViewZoom),
            int(view.GLView->height() / 2 - (h / 2 + 4 - row) * view.ViewZoom)};
}

void printTable(const viewer::TMeasureWin &window)
{
    for (int i = 0; i < window.Table->rowCount(); ++i)
        std::printf("  %s: %s %s\n", qPrintable(window.Table->item(i, 0)->text()),
                    qPrintable(window.Table->item(i, 1)->text()),
                    qPrintable(window.Table->item(i, 2)->text()));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Focalis 3D"));
    if (argc < 5) {
        std::fprintf(stderr, "usage: relief_tour IMAGE MODEL HEIGHTS SCREENSHOT_FOLDER\n");
        return 2;
    }
    const QString imageFile = QString::fromLocal8Bit(argv[1]);
    const QString model = QString::fromLocal8Bit(argv[2]);
    const QString heightsFile = QString::fromLocal8Bit(argv[3]);
    g_shots = QString::fromLocal8Bit(argv[4]);
    QDir().mkpath(g_shots);
    const QImage image(imageFile);
    const QImage map(model);
    if (image.isNull() || map.size() != image.size()) {
        std::fprintf(stderr, "no image and model of one size\n");
        return 2;
    }

    // Calibrated as the calibration dialog stores it beside the model.
    const QString calibrationFile = relief::CalibrationFileName(model);
    relief::WriteCalibration(calibrationFile, relief::Calibration{5.0, 50.0});
    const std::optional<relief::Calibration> calibration = relief::ReadCalibration(calibrationFile);
    // As the main window's 3D button opens the result.
    TView3D view(&app, map, image, viewer::ReadFineHeights(heightsFile, map.size(), calibration));
    std::printf("finer heights: %s\n", view.FineHeights ? "yes" : "no");
    view.ImageName = QFileInfo(imageFile).fileName();
    view.SourceFiles << imageFile << model << heightsFile;
    view.SetCalibrationFiles(calibrationFile, QString());
    view.move(0, 0);
    view.resize(1120, 860);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return 1;

    viewer::TMeasureWin *measure = view.MeasureBtnClick();
    if (!measure)
        return 1;
    measure->move(470, 300);
    measure->resize(1120, 760);
    // The switch's body top left of its button (region 1) and the button's top (region 2).
    measure->Marked().first = QRect(600, 700, 160, 160);
    measure->Marked().second = QRect(1010, 690, 140, 140);
    measure->SurfaceClick();
    measure->StepClick();
    measure->LevelBox->setCurrentIndex(0);
    measure->FitRegionBox->setCurrentIndex(1);
    measure->LevelClick();
    measure->ShowLevelledBox->setChecked(true);
    measure->SurfaceClick();
    measure->StepClick();
    measure->Map->update();
    printTable(*measure);
    view.AngleX = -50;
    view.AngleZ = 20;
    view.ViewZoom = 0.45f;
    view.Redraw();
    view.ShowLevelAndAngles();
    shoot(QStringLiteral("09-measure-levelled"));

    // The levelled relief alone, in false colours with the scale and legend.
    measure->move(1600, 0);
    view.HeightColourBtn->click();
    view.ScaleLegendBtn->click();
    view.Redraw();
    shoot(QStringLiteral("10-levelled-relief"));

    // A profile across the switch through its button, drawn in the top view.
    view.HeightColourBtn->click();
    view.AngleX = 0;
    view.AngleZ = 0;
    view.ViewZoom = 0.45f;
    view.Redraw();
    view.ShowLevelAndAngles();
    TProfileWin *profile = view.ShowProfile(TopViewPoint(view, 300, 770), TopViewPoint(view, 1850, 770));
    if (!profile)
        return 1;
    profile->CutoffBox->setValue(500.0);
    profile->move(380, 380);
    profile->resize(1000, 560);
    std::printf("%s\n%s\n", qPrintable(profile->Summary()), qPrintable(profile->LabelParameters->text()));
    shoot(QStringLiteral("11-profile-parameters"));
    return 0;
}
