// A walk through a focus bracket as a user takes it, with the built-in test camera breathing
// (4 % over its focus range) and the live run aligning its frames: the bracket dialog during a
// 20-step series at 1280 x 960, then the stacked relief in the 3D window; screenshots of the X
// screen (ImageMagick's import). Not a test: run it by hand under an X server without a window
// manager.
//
//   focus_tour SCREENSHOT_FOLDER
#include "Application.h"
#include "BracketTour.h"
#include "FocusBracketDialog.h"
#include "FocusTools.h"
#include "MainWin.h"
#include "ScreenShot.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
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
    ShootScreen(g_shots + QStringLiteral("/focus-") + name + QStringLiteral(".png"),
                QStringLiteral("1600x780+0+0"));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    qputenv("FOCALIS_TEST_CAMERA_BREATHING", "4");
    TApplication app(argc, argv);
    g_shots = TourFolder(argc, argv, "focus_tour");
    if (g_shots.isEmpty())
        return 2;

    QTemporaryDir home;
    TMainForm form(home.path() + QStringLiteral("/Focalis3D"));
    MainForm = &form;
    form.AlignFrames = true;
    if (!ShowTourWindow(form))
        return 1;
    ChooseTestMicroscope(form);

    FocusBracketDialog *dialog = TwentyStepBracket(form, 2);
    // Photographed halfway through the series.
    QObject::connect(dialog->Progress, &QProgressBar::valueChanged, dialog, [](int value) {
        if (value == 10)
            shoot(QStringLiteral("01-bracket-running"));
    });
    QElapsedTimer clock;
    clock.start();
    dialog->ButtonStart->click();
    if (!QTest::qWaitFor([&] { return !dialog->running(); }, 120000) || form.LayerCount != 20) {
        std::fprintf(stderr, "the series did not complete (%d layers)\n", form.LayerCount);
        return 1;
    }
    std::printf("20 steps merged in %lld ms\n", static_cast<long long>(clock.elapsed()));
    dialog->ButtonClose->click();

    // The run released (its question answered "Да"), then its relief, photographed and closed
    // from a timer while it is modal.
    QTimer::singleShot(500, &form, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    form.ToolButtonRest->click();
    form.PageControl->setCurrentWidget(form.TabImage);
    QTimer::singleShot(1500, &form, [] {
        shoot(QStringLiteral("02-relief"));
        if (QWidget *view = QApplication::activeModalWidget())
            view->close();
    });
    form.ToolButtonView3D->click();
    MainForm = nullptr;
    return 0;
}
