// A walk through acquisition at the microscope as a new user takes it, with the built-in test
// camera breathing (4 % over its focus range): a 20-step focus bracket at 1280 x 960 with the
// frames aligned, then its relief in the 3D window; then "Стекинг в реальном времени" while
// "Фокус" is moved in the camera settings, so that the frames go to the layers of their focus.
// Screenshots of the X screen (ImageMagick's import). Not a test: run it by hand under an X
// server without a window manager.
//
//   acquisition_tour SCREENSHOT_FOLDER
#include "Application.h"
#include "BracketTour.h"
#include "FocusBracketDialog.h"
#include "FocusTools.h"
#include "MainWin.h"
#include "ScreenShot.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"
#include "VarnikCameraControl.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

namespace {

QString g_shots;

void shoot(const QString &name, const QString &crop = QStringLiteral("1600x780+0+0"))
{
    ShootScreen(g_shots + QStringLiteral("/") + name + QStringLiteral(".png"), crop);
}

// Answers the next question box with `button`, from a timer while it is modal.
void answerSoon(QMessageBox::StandardButton button, int delay = 300)
{
    QTimer::singleShot(delay, [button] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(button)->click();
    });
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    qputenv("FOCALIS_TEST_CAMERA_BREATHING", "4");
    TApplication app(argc, argv);
    g_shots = TourFolder(argc, argv, "acquisition_tour");
    if (g_shots.isEmpty())
        return 2;

    QTemporaryDir home;
    TMainForm form(home.path() + QStringLiteral("/Focalis3D"));
    MainForm = &form;
    TfrmVideoQuality camera(form.VideoGrabber1, form.AppDir, &form);
    frmVideoQuality = &camera;
    form.AlignFrames = true;
    if (!ShowTourWindow(form))
        return 1;
    ChooseTestMicroscope(form);

    // A 20-step bracket, aligned, settle 1.
    FocusBracketDialog *dialog = TwentyStepBracket(form, 1);
    QElapsedTimer clock;
    clock.start();
    dialog->ButtonStart->click();
    if (!QTest::qWaitFor([&] { return !dialog->running(); }, 120000) || form.LayerCount != 20) {
        std::fprintf(stderr, "the series did not complete (%d layers)\n", form.LayerCount);
        return 1;
    }
    std::printf("20 aligned steps merged in %lld ms\n", static_cast<long long>(clock.elapsed()));
    dialog->ButtonClose->click();

    // The run released ("Да"), then its relief, photographed and closed while it is modal.
    answerSoon(QMessageBox::Yes, 500);
    form.ToolButtonRest->click();
    form.PageControl->setCurrentWidget(form.TabImage);
    QTimer::singleShot(1500, &form, [] {
        shoot(QStringLiteral("capture-13-aligned-bracket-relief"));
        if (QWidget *view = QApplication::activeModalWidget())
            view->close();
    });
    form.ToolButtonView3D->click();

    // Continuous stacking while "Фокус" is turned up through the specimen and back a little.
    form.PageControl->setCurrentWidget(form.TabVideo);
    form.DeviceBtn->click();
    camera.move(985, 0);
    camera.tbrFocus->setValue(0);
    answerSoon(QMessageBox::No); // the bracket's result stays; the stream's goes to Capture1.bmp
    form.ToolButtonStream->click();
    if (!form.ToolButtonStream->isChecked()) {
        std::fprintf(stderr, "continuous stacking did not start\n");
        return 1;
    }
    const int top = camera.tbrFocus->maximum();
    const int stride = std::max(1, top / 12);
    for (int focus = 0; focus <= top; focus += stride) {
        camera.tbrFocus->setValue(focus);
        QTest::qWait(250);
    }
    for (int focus = top; focus >= top - 3 * stride; focus -= stride) {
        camera.tbrFocus->setValue(focus);
        QTest::qWait(250);
    }
    std::printf("streaming: %s\n", qPrintable(form.LabelLayers->text()));
    shoot(QStringLiteral("capture-14-continuous-focus-layers"));
    form.ToolButtonStream->click();
    camera.hide();
    frmVideoQuality = nullptr;
    MainForm = nullptr;
    return 0;
}
