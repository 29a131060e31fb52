// The image view with a big camera frame: the program's memory at each zoom above its memory
// at 1x, and the time of one scroll step and one window resize step at each zoom.
// Needs a display: xvfb-run -a -s "-screen 0 1600x1200x24" view_bench [WIDTH HEIGHT [ZOOM_MAX]]
#include "MainWin.h"

#include "ImageControl.h"
#include "RuntimeFolder.h"
#include "imgtools.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Resident and peak resident memory of this process in megabytes (/proc/self/status).
double statusMegabytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(key.size())) / 1024.0;
    }
    return -1.0;
}

// Starts a new peak: the kernel sets VmHWM back to the present resident size.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// A frame with detail everywhere, as a camera gives.
QImage cameraFrame(int width, int height)
{
    QImage frame(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y) {
        uchar *p = frame.scanLine(y);
        for (int x = 0; x < width; ++x, p += 3) {
            p[0] = uchar(x * 7 + y);
            p[1] = uchar((x ^ y) * 3);
            p[2] = uchar(y * 5 + x / 3);
        }
    }
    return frame;
}

struct Timing
{
    double median = 0, worst = 0;
};

template <typename Step> Timing timeSteps(int count, Step step)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        step(i);
        settle();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    QApplication app(argc, argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 4000;
    const int height = argc > 2 ? std::atoi(argv[2]) : 3000;
    const float zoomMax = argc > 3 ? std::stof(argv[3]) : 8.0f;

    QTemporaryDir dir;
    TMainForm form(dir.path() + QStringLiteral("/Focalis3D"));
    form.resize(1600, 1150);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    const QString path = form.ImageDir + QStringLiteral("frame.bmp");
    if (!SaveImage(path, cameraFrame(width, height)))
        return 1;
    form.AddImageFile(path);
    settle();
    const double atOne = statusMegabytes("VmRSS");
    std::printf("%dx%d frame, view %dx%d; resident at 1x: %.0f MB\n", width, height,
                form.ImageBox->viewport()->width(), form.ImageBox->viewport()->height(), atOne);
    std::printf("%6s %14s %16s %16s %16s\n", "zoom", "peak-1x MB", "scroll ms (max)", "page ms (max)",
                "resize ms (max)");

    bool met = true;
    // Up to the largest zoom, then back to 1 and down to the smallest.
    std::vector<QToolButton *> presses;
    for (float zoom = 2.0f; zoom <= zoomMax; zoom *= 2.0f)
        presses.push_back(form.ToolButtonDioPlus);
    presses.push_back(form.ToolButtonDioNorm);
    for (int i = 0; i < 3; ++i)
        presses.push_back(form.ToolButtonDioMinus);
    for (QToolButton *button : presses) {
        resetPeak();
        button->click();
        settle();
        if (form.Zoom == 1.0f)
            continue;
        QScrollBar *across = form.ImageBox->horizontalScrollBar();
        QScrollBar *down = form.ImageBox->verticalScrollBar();
        // A drag of the picture by 40 pixels, and a jump by a whole page.
        const Timing scroll = timeSteps(40, [&](int i) {
            across->setValue(across->value() + (i < 20 ? 40 : -40));
            down->setValue(down->value() + (i < 20 ? 30 : -30));
        });
        const Timing page = timeSteps(
            10, [&](int i) { across->setValue(across->value() + (i % 2 ? -1 : 1) * across->pageStep()); });
        const Timing resize =
            timeSteps(10, [&](int i) { form.resize(1600 - (i % 2) * 120, 1150 - (i % 2) * 90); });
        const double peak = statusMegabytes("VmHWM") - atOne;
        std::printf("%6.3g %14.0f %8.1f (%5.1f) %8.1f (%5.1f) %8.1f (%5.1f)\n", double(form.Zoom), peak,
                    scroll.median, scroll.worst, page.median, page.worst, resize.median, resize.worst);
        if (form.Zoom == 8.0f)
            met = peak <= 150.0 && scroll.worst < 50.0 && page.worst < 50.0 && resize.worst < 50.0;
    }
    if (zoomMax >= 8.0f)
        std::printf("goal at 8x (peak at most 150 MB above 1x, every step under 50 ms): %s\n",
                    met ? "met" : "missed");
    return 0;
}
