// A walk through the "Видео" tab as a new user takes it, with the built-in test camera, and a
// screenshot of the X screen (ImageMagick's import) at each stop: the live picture, the zoom, a
// large frame size scrolled to its centre, the device's three dialogs, the colour bar input, the
// camera without focus and standards, and the program without any camera. Not a test: run it by
// hand under an X server without a window manager.
//
//   video_tour SCREENSHOT_FOLDER
#include "Application.h"
#include "DeviceList.h"
#include "MainWin.h"
#include "ScreenShot.h"
#include "TVideoGrabber.h"
#include "VarnikCameraControl.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

QString g_shots;

void shoot(const QString &name)
{
    ShootScreen(g_shots + QStringLiteral("/video-") + name + QStringLiteral(".png"),
                QStringLiteral("1000x780+0+0"));
}

void choose(QComboBox *box, int index)
{
    box->setCurrentIndex(index);
    emit box->activated(index);
    QTest::qWait(300);
}

// Photographs the modal dialog that `open` shows, then closes it.
void shootDialog(const QString &name, const std::function<void()> &open)
{
    QTimer::singleShot(800, [name] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (dialog)
            dialog->move(560, 120);
        shoot(name);
        if (dialog)
            dialog->close();
    });
    open();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    TApplication app(argc, argv);
    g_shots = TourFolder(argc, argv, "video_tour");
    if (g_shots.isEmpty())
        return 2;

    QTemporaryDir home;
    {
        TMainForm form(home.path() + QStringLiteral("/Focalis3D"));
        MainForm = &form;
        if (!ShowTourWindow(form))
            return 1;
        form.PageControl->setCurrentWidget(form.TabVideo);
        shoot(QStringLiteral("01-live"));

        choose(form.ComboView, 1);
        shoot(QStringLiteral("02-zoom-50"));
        choose(form.ComboView, 0);

        choose(form.VideoSizeBox, form.VideoSizeBox->count() - 1);
        shoot(QStringLiteral("03-large-frame-centred"));
        choose(form.VideoSizeBox, 1);

        shootDialog(QStringLiteral("04-device-properties"), [&] { form.MenuDevSetup->trigger(); });
        shootDialog(QStringLiteral("05-stream-format"), [&] { form.MenuStreamSetup->trigger(); });
        shootDialog(QStringLiteral("06-input"), [&] { form.CrossDialog->trigger(); });

        choose(form.CrossBox, 1);
        shoot(QStringLiteral("07-colour-bars"));

        choose(form.DeviceBox, 1);
        shoot(QStringLiteral("08-camera-without-focus"));
        form.VideoGrabber1->StopPreview();
        MainForm = nullptr;
    }

    // No camera at all: the program starts with the image tab only.
    videograbber::SetDeviceProvider([] { return std::vector<videograbber::DeviceEntry>{}; });
    TMainForm bare(home.path() + QStringLiteral("/Focalis3D"));
    if (!ShowTourWindow(bare))
        return 1;
    shoot(QStringLiteral("09-no-camera"));
    videograbber::SetDeviceProvider({});
    return 0;
}
