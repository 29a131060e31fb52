// A walk through live stacking as a new user takes it, with the built-in test camera and a
// screenshot of the X screen (ImageMagick's import) at each stop: the live video, the camera
// dialog, the run switched on, five focus steps set with the dialog's focus bar and captured,
// a wrongly focused frame captured with F5 and taken back, the question before the run's layers
// are discarded, the result on the image tab and its relief in the 3D window. Not a test: run it by hand
// under an X server without a window manager.
//
//   capture_tour SCREENSHOT_FOLDER
#include "Application.h"
#include "MainWin.h"
#include "ScreenShot.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"
#include "VarnikCameraControl.h"

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

namespace {

QString g_shots;

void shoot(const QString &name)
{
    ShootScreen(g_shots + QStringLiteral("/capture-") + name + QStringLiteral(".png"),
                QStringLiteral("1600x780+0+0"));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    TApplication app(argc, argv);
    g_shots = TourFolder(argc, argv, "capture_tour");
    if (g_shots.isEmpty())
        return 2;

    QTemporaryDir home;
    TMainForm form(home.path() + QStringLiteral("/Focalis3D"));
    MainForm = &form;
    TfrmVideoQuality dialog(form.VideoGrabber1, form.AppDir, &form);
    frmVideoQuality = &dialog;
    if (!ShowTourWindow(form))
        return 1;
    form.PageControl->setCurrentWidget(form.TabVideo);
    shoot(QStringLiteral("01-live-video"));

    form.DeviceBtn->click();
    dialog.move(985, 0);
    shoot(QStringLiteral("02-camera-dialog"));

    form.ToolButtonRest->click();
    shoot(QStringLiteral("03-run-on"));

    // Five focus steps through the relief, each captured and merged; the third photographed
    // while it is merged (the timer runs in the merge's message pump).
    QTimer busyShot;
    QObject::connect(&busyShot, &QTimer::timeout, [&] {
        if (form.LayerCount == 2 && !form.LabelWork->isHidden()) {
            busyShot.stop();
            shoot(QStringLiteral("04-merging"));
        }
    });
    busyShot.start(0);
    for (int step = 0; step < 5; ++step) {
        const int focus = 2 * step * videograbber::kTestCameraFocusPerLayer;
        dialog.tbrFocus->setValue(focus);
        QTest::qWait(200);
        form.ToolButtonCup->click();
        if (!QTest::qWaitFor([&] { return form.LayerCount == step + 1; }, 10000)) {
            std::fprintf(stderr, "frame %d was not merged\n", step);
            return 1;
        }
        std::printf("focus %d merged as layer %d\n", focus, step);
        if (step == 2)
            shoot(QStringLiteral("05-three-layers"));
    }
    // A frame focused wrongly, captured with F5 and taken back with the undo button; the count
    // beside the controls follows.
    dialog.tbrFocus->setValue(dialog.tbrFocus->maximum());
    QTest::qWait(200);
    form.activateWindow();
    QApplication::setActiveWindow(&form);
    QTest::keyClick(&form, Qt::Key_F5);
    if (!QTest::qWaitFor([&] { return form.LayerCount == 6; }, 10000)) {
        std::fprintf(stderr, "the wrongly focused frame was not merged\n");
        return 1;
    }
    shoot(QStringLiteral("08-wrong-layer"));
    form.ToolButtonUndo->click();
    QTest::qWait(200);
    shoot(QStringLiteral("09-layer-taken-back"));

    // Releasing the run asks before its layers are discarded: photographed and answered "Да".
    QTimer::singleShot(800, &form, [] {
        shoot(QStringLiteral("10-release-question"));
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    form.ToolButtonRest->click();
    dialog.close();
    form.PageControl->setCurrentWidget(form.TabImage);
    shoot(QStringLiteral("06-result"));

    // The 3D view of the result, photographed and closed from a timer while it is modal.
    QTimer::singleShot(1500, &form, [] {
        shoot(QStringLiteral("07-relief"));
        if (QWidget *view = QApplication::activeModalWidget())
            view->close();
    });
    form.ToolButtonView3D->click();

    frmVideoQuality = nullptr;
    MainForm = nullptr;
    return 0;
}
