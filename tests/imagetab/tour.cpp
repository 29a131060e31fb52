// A walk through the image tab as a new user takes it, on a real focus series, with a
// screenshot of the X screen (ImageMagick's import) at each stop: the open dialog, three
// frames, zooming, a file run over the whole series with its progress, the result, the print
// options dialog and the printed page, a file that cannot be read, a camera frame at 8x panned
// and printed, a file run stopped half way. Not a test: run it by hand
// under an X server without a window manager.
//
//   imagetab_tour SERIES_FOLDER SCREENSHOT_FOLDER
#include "Application.h"
#include "ImageControl.h"
#include "MainWin.h"
#include "Prerpintdlg.h"
#include "RuntimeFolder.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <deque>
#include <functional>

namespace {

QString g_shots;

void shoot(const QString &name)
{
    QCoreApplication::processEvents();
    QTest::qWait(300);
    const QString path = g_shots + QStringLiteral("/imagetab-") + name + QStringLiteral(".png");
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    std::printf("screenshot %s\n", qPrintable(path));
}

// The printed page as a picture beside the screenshots.
void photographPage(const QString &pdf, const QString &name)
{
    if (QFileInfo::exists(pdf))
        QProcess::execute(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("40"),
                                                       QStringLiteral("-png"), QStringLiteral("-singlefile"),
                                                       pdf, g_shots + QStringLiteral("/imagetab-") + name});
}

// Presses the file-run button; `reached` runs once, between frames, when the progress bar
// first shows at least `percent`.
void fileRun(TMainForm &form, int percent, const std::function<void()> &reached)
{
    bool done = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!done && form.Progress->value() >= percent) {
            done = true;
            form.repaint();
            reached();
        }
    });
    watcher.start(0);
    form.ToolButtonFileRest->click();
}

// Shows Qt's own file dialog long enough to photograph it, then answers from the script.
class TourDialogs final : public imgtools::DialogProvider
{
public:
    QString saveImage(const QString &title, const QString &) override { return next(title, saves); }
    QString openImages(const QString &title, const QString &initialDir) override
    {
        if (photographOpen) {
            QFileDialog dialog(QApplication::activeWindow(), title, initialDir, imgtools::imageNameFilters());
            dialog.setFileMode(QFileDialog::ExistingFiles);
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.resize(760, 460);
            dialog.move(320, 160);
            dialog.show();
            shoot(QStringLiteral("01-open-dialog"));
            dialog.close();
            photographOpen = false;
        }
        return next(title, opens);
    }
    QString printToPdf(const QString &title, const QString &) override { return next(title, pdfs); }

    std::deque<QString> saves, opens, pdfs;
    bool photographOpen = false;

private:
    static QString next(const QString &title, std::deque<QString> &queue)
    {
        std::printf("dialog \"%s\"\n", qPrintable(title));
        if (queue.empty())
            return QString();
        QString answer = queue.front();
        queue.pop_front();
        return answer;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Focalis 3D"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: imagetab_tour SERIES_FOLDER SCREENSHOT_FOLDER\n");
        return 2;
    }
    const QDir series(QString::fromLocal8Bit(argv[1]));
    g_shots = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(g_shots);
    QStringList frames;
    for (const QString &name :
         series.entryList({QStringLiteral("*.jpg"), QStringLiteral("*.JPG"), QStringLiteral("*.png")},
                          QDir::Files, QDir::Name))
        frames << series.filePath(name);
    if (frames.size() < 3) {
        std::fprintf(stderr, "no focus series in %s\n", argv[1]);
        return 2;
    }

    QTemporaryDir home;
    TourDialogs dialogs;
    imgtools::SetDialogProvider(&dialogs);
    TMainForm form(home.path() + QStringLiteral("/Focalis3D"));
    MainForm = &form;
    TPrePrint prePrint(&form);
    PrePrint = &prePrint;
    form.move(0, 0);
    form.resize(1400, 900);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    shoot(QStringLiteral("00-start"));

    // Three frames of the series at once: all listed, the last shown.
    dialogs.photographOpen = true;
    dialogs.opens = {QStringList{frames.first(), frames[frames.size() / 2], frames.last()}.join('\n')};
    QElapsedTimer clock;
    clock.start();
    form.ToolButtonOpen->click();
    std::printf("opened three frames in %lld ms\n", clock.elapsed());
    shoot(QStringLiteral("02-three-frames"));

    form.ToolButtonDioMinus->click();
    form.ToolButtonDioMinus->click();
    shoot(QStringLiteral("03-zoom-quarter"));
    form.ToolButtonDioNorm->click();
    form.ImageMouseDown(QPoint(600, 400));
    form.ImageMouseMove(QPoint(300, 250));
    form.ImageMouseUp();
    shoot(QStringLiteral("04-full-scale-panned"));

    // The file run over the whole series, photographed half way.
    const QString result = form.ImageDir + QStringLiteral("pcb-sharp.jpg");
    dialogs.saves = {result};
    dialogs.opens = {frames.join('\n')};
    clock.restart();
    fileRun(form, 50, [] { shoot(QStringLiteral("05-file-run-progress")); });
    std::printf("file run over %lld frames in %lld ms\n", qlonglong(frames.size()), clock.elapsed());
    form.ToolButtonDioMinus->click();
    form.ToolButtonDioMinus->click();
    shoot(QStringLiteral("06-file-run-result"));

    // Printing: the options dialog, then the page (into a PDF when there is no printer).
    const QString pdf = home.path() + QStringLiteral("/page.pdf");
    dialogs.pdfs = {pdf};
    prePrint.AllW->setChecked(true);
    QTimer::singleShot(0, &prePrint, [&] {
        shoot(QStringLiteral("07-print-dialog"));
        prePrint.accept();
    });
    form.ToolButtonPrint->click();
    photographPage(pdf, QStringLiteral("08-printed-page"));

    // A file that is not a picture: the real message box, photographed and closed.
    const QString notPicture = form.ImageDir + QStringLiteral("notes.jpg");
    {
        QFile file(notPicture);
        file.open(QIODevice::WriteOnly);
        file.write("these are notes, not a picture");
    }
    dialogs.opens = {notPicture};
    QTimer::singleShot(200, &form, [] {
        shoot(QStringLiteral("09-unreadable-file"));
        if (QWidget *box = QApplication::activeModalWidget())
            box->close();
    });
    form.ToolButtonOpen->click();
    std::printf("listed: %s\n", qPrintable(form.ImageFiles->join(QStringLiteral(", "))));

    // A 4000 x 3000 camera frame at 8x: panned to a detail, then printed as the view shows it.
    const QString big = form.ImageDir + QStringLiteral("big-frame.bmp");
    {
        // Real pixels: the stacked result tiled at its own scale.
        QImage sharp;
        LoadImage(result, sharp);
        QImage frame(4000, 3000, QImage::Format_BGR888);
        QPainter painter(&frame);
        for (int y = 0; y < frame.height(); y += sharp.height())
            for (int x = 0; x < frame.width(); x += sharp.width())
                painter.drawImage(x, y, sharp);
        painter.end();
        SaveImage(big, frame);
    }
    form.AddImageFile(big);
    form.ToolButtonDioNorm->click();
    clock.restart();
    for (int i = 0; i < 3; ++i)
        form.ToolButtonDioPlus->click();
    QCoreApplication::processEvents();
    std::printf("4000x3000 at 8x shown in %lld ms\n", clock.elapsed());
    // The switch's lettering in the middle of the view.
    form.ImageBox->horizontalScrollBar()->setValue(8 * 1030 - form.ImageBox->viewport()->width() / 2);
    form.ImageBox->verticalScrollBar()->setValue(8 * 300 - form.ImageBox->viewport()->height() / 2);
    clock.restart();
    for (int step = 0; step < 20; ++step) {
        form.ImageMouseDown(QPoint(0, 0));
        form.ImageMouseMove(QPoint(step < 10 ? 40 : -40, step < 10 ? 25 : -25));
        form.ImageMouseUp();
        QCoreApplication::processEvents();
    }
    std::printf("20 pan steps at 8x in %lld ms\n", clock.elapsed());
    shoot(QStringLiteral("11-big-frame-8x-panned"));
    const QString bigPdf = home.path() + QStringLiteral("/big-8x.pdf");
    dialogs.pdfs = {bigPdf};
    prePrint.AllW->setChecked(true);
    QTimer::singleShot(0, &prePrint, [&] { prePrint.accept(); });
    clock.restart();
    form.ToolButtonPrint->click();
    std::printf("printed 8x view in %lld ms: %s\n", clock.elapsed(),
                QFileInfo::exists(bigPdf) ? "yes" : "no");
    photographPage(bigPdf, QStringLiteral("12-big-frame-8x-printed"));
    form.ToolButtonDioNorm->click();

    // A file run stopped with "Прервать" half way: nothing saved, the list as it was.
    const QStringList listedBefore = *form.ImageFiles;
    dialogs.saves = {form.ImageDir + QStringLiteral("stopped.jpg")};
    dialogs.opens = {frames.join('\n')};
    fileRun(form, 30, [&] {
        shoot(QStringLiteral("13-file-run-abort-button"));
        QTest::mouseClick(form.ButtonAbort, Qt::LeftButton);
    });
    std::printf("run stopped: result %s, list %s\n",
                QFileInfo::exists(form.ImageDir + QStringLiteral("stopped.jpg")) ? "written" : "not written",
                *form.ImageFiles == listedBefore ? "unchanged" : "changed");
    shoot(QStringLiteral("14-file-run-stopped"));

    imgtools::SetDialogProvider(nullptr);
    PrePrint = nullptr;
    MainForm = nullptr;
    return 0;
}
