// Program entry: the splash, the long-lived windows in their order, then the event loop.
#include "AboutForm3D.h"
#include "Application.h"
#include "MainWin.h"
#include "Prerpintdlg.h"
#include "RuntimeFolder.h"
#include "Setwin.h"
#include "StartWin3D.h"
#include "VarnikCameraControl.h"

#include <QProgressBar>

#include <exception>
#include <memory>

namespace {

// repaint draws the bar at once, without waiting for the event loop; processEvents then handles
// what is queued. Handlers can therefore run between the creation steps, while PrePrint, for one,
// is still null up to step 60.
void stepSplash(TStartForm3D &splash, int position)
{
    splash.Progress->setValue(position);
    splash.Progress->repaint();
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    // Before the application object, which reads it.
    const TRuntimeFolder runtimeFolder;
    // Declared outside the try block, so it outlives the windows and still exists when a handler
    // below shows the exception.
    TApplication app(argc, argv);
    try {
        auto splash = std::make_unique<TStartForm3D>();
        splash->show();
        splash->repaint();
        stepSplash(*splash, 10);
        QApplication::setApplicationName(QStringLiteral("Focalis 3D"));

        // The main window comes first because the later ones take it as parent. As locals they are
        // destroyed in reverse order, each child before its parent, so the parent does not delete
        // them a second time.
        auto mainForm = std::make_unique<TMainForm>();
        MainForm = mainForm.get();
        stepSplash(*splash, 40);
        auto about = std::make_unique<TAboutDlg3D>(mainForm.get());
        AboutDlg3D = about.get();
        stepSplash(*splash, 60);
        auto prePrint = std::make_unique<TPrePrint>(mainForm.get());
        PrePrint = prePrint.get();
        stepSplash(*splash, 70);
        auto formSet = std::make_unique<TFormSet>(mainForm.get());
        FormSet = formSet.get();
        stepSplash(*splash, 90);
        // Needs the finished main form, whose VideoGrabber1 and AppDir it is given.
        auto videoQuality =
            std::make_unique<TfrmVideoQuality>(mainForm->VideoGrabber1, mainForm->AppDir, mainForm.get());
        frmVideoQuality = videoQuality.get();
        stepSplash(*splash, 100);

        splash->hide();
        splash.reset();
        mainForm->showMaximized();
        const int code = app.exec();

        // The global pointers own nothing; they are cleared before the return destroys the
        // windows, so that code run during destruction finds null.
        frmVideoQuality = nullptr;
        FormSet = nullptr;
        PrePrint = nullptr;
        AboutDlg3D = nullptr;
        MainForm = nullptr;
        return code;
    } catch (const std::exception &e) {
        TApplication::ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        TApplication::ShowException(QString());
    }
    return 0;
}
