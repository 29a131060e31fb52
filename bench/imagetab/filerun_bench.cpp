// Time of the main window's file run against focalis-stack on the same frames, measured
// alternately in one process so that the machine's load affects both alike. focalis-stack's time
// includes its start; the file run's includes loading the result into the image list. The sharp
// image is written in each format the program offers (PNG, BMP, JPEG, TIFF; writing a PNG costs
// more than merging a frame), the height map as the file run writes it, BMP.
//
//   xvfb-run -a build/bin/filerun_bench [FRAME...]      (default: the real pcb series)
#include "MainWin.h"
#include "Messages.h"
#include "RuntimeFolder.h"
#include "imgdialogs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Answers the run's two dialogs: the result's name, then the frames.
class Answers : public imgtools::DialogProvider
{
public:
    Answers(QString result, QString sources) : m_result(std::move(result)), m_sources(std::move(sources)) {}
    QString saveImage(const QString &, const QString &) override { return m_result; }
    QString openImages(const QString &, const QString &) override { return m_sources; }
    QString printToPdf(const QString &, const QString &) override { return QString(); }

private:
    QString m_result, m_sources;
};

class Silent : public appmsg::MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons) override
    {
        std::fprintf(stderr, "message: %s: %s\n", qPrintable(caption), qPrintable(text));
        return QMessageBox::Ok;
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    QApplication app(argc, argv);
    QStringList frames = app.arguments().mid(1);
    if (frames.isEmpty()) {
        const QDir series(QStringLiteral(FOCALIS_PCB_SERIES));
        for (const QString &name : series.entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name))
            frames << series.filePath(name);
    }
    if (frames.isEmpty()) {
        std::fprintf(stderr, "filerun_bench: no frames\n");
        return 2;
    }
    QTemporaryDir dir;
    TMainForm form(dir.path() + QStringLiteral("/Focalis3D"));
    form.SaveModel = true;
    Silent silent;
    appmsg::SetMessageProvider(&silent);

    constexpr int kRuns = 7;
    for (const char *format : {"png", "bmp", "jpg", "tif"}) {
        const QString suffix = QString::fromLatin1(format);
        Answers answers(dir.path() + QStringLiteral("/run.") + suffix, frames.join(QLatin1Char('\n')));
        imgtools::SetDialogProvider(&answers);
        std::vector<double> run, tool;
        for (int k = 0; k < kRuns; ++k) {
            QElapsedTimer timer;
            timer.start();
            form.ToolButtonFileRest->click();
            run.push_back(timer.nsecsElapsed() / 1e6);

            QProcess process;
            timer.restart();
            process.start(QStringLiteral(FOCALIS_STACK),
                          QStringList{"-o", dir.path() + "/tool." + suffix, "-m",
                                      dir.path() + "/tool_model.bmp", "-z", QString::number(form.ZoneSize)} +
                              frames);
            if (!process.waitForFinished(600000) || process.exitCode() != 0) {
                std::fprintf(stderr, "filerun_bench: focalis-stack failed\n");
                return 1;
            }
            tool.push_back(timer.nsecsElapsed() / 1e6);
        }
        imgtools::SetDialogProvider(nullptr);
        const double runMs = median(run), toolMs = median(tool);
        std::printf("%lld frames to %s, median of %d: file run %.1f ms (%.1f to %.1f), focalis-stack %.1f ms "
                    "(%.1f to %.1f), ratio %.2f\n",
                    static_cast<long long>(frames.size()), format, kRuns, runMs,
                    *std::min_element(run.begin(), run.end()), *std::max_element(run.begin(), run.end()),
                    toolMs, *std::min_element(tool.begin(), tool.end()),
                    *std::max_element(tool.begin(), tool.end()), runMs / toolMs);
        std::fflush(stdout);
    }
    appmsg::SetMessageProvider(nullptr);
    return 0;
}
