// Live stacking speed on 1280 x 960 frames of the built-in test camera (ten focus steps): the
// whole frame-captured handler from the delivered frame to the merged sharp image shown and
// both files (sharp image and relief model) written, and each of its steps on its own, so that
// their shares of the whole can be read off one run. The preview is stopped while timing, so
// that the camera's own rendering does not run inside the handler's message pump. Files go to
// a folder under the current directory (a real disk, not a memory file system).
//
//   xvfb-run -a build/bin/capture_bench
#include "ContinuousStack.h"
#include "FrameAligner.h"
#include "FrameCapture.h"
#include "MainWin.h"
#include "Messages.h"
#include "Metods3d.h"
#include "RuntimeFolder.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"
#include "imgtools.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr QSize kFrameSize(1280, 960);

// The program folder and main window the benchmarks share, with the test camera's frames.
struct Bench
{
    QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/capture-bench-XXXXXX")};
    std::unique_ptr<TMainForm> form;
    std::vector<QImage> frames;
};

Bench *g_bench = nullptr;

// Frames of the test camera at the focus of each layer of its specimen.
bool CollectFrames(Bench &bench)
{
    TVideoGrabber *grabber = bench.form->VideoGrabber1;
    const int device = grabber->GetVideoDevices().split('\n').indexOf(
        videograbber::TestCameraName(videograbber::TestProfile::Microscope));
    if (device < 0)
        return false;
    grabber->StopPreview();
    grabber->SetVideoDevice(device);
    grabber->SetVideoSize(grabber->GetVideoSizes().split('\n').indexOf(QStringLiteral("1280x960")));
    if (!grabber->StartPreview())
        return false;
    for (int layer = 0; layer < videograbber::kTestCameraLayers; ++layer) {
        grabber->SetCameraControl(cc_Focus, false, false, layer * videograbber::kTestCameraFocusPerLayer);
        const std::uint32_t seen = grabber->FrameCount();
        // The second frame after the change is surely rendered at the new focus.
        if (!QTest::qWaitFor([&] { return grabber->FrameCount() >= seen + 2; }, 10000))
            return false;
        bench.frames.push_back(grabber->LastFrame());
    }
    grabber->StopPreview();
    return bench.frames.front().size() == kFrameSize;
}

void deliver(TMainForm &form, const QImage &frame)
{
    QImage copy = frame.copy();
    form.VideoGrabber1FrameCaptureCompleted(form.VideoGrabber1, &copy, copy.width(), copy.height(), 1, 0,
                                            fc_TBitmap, QString(), true, 1);
}

// A live run started with the first frame, so that every timed frame is a merge.
void StartRun(TMainForm &form)
{
    if (!form.ToolButtonRest->isChecked())
        form.ToolButtonRest->click();
    deliver(form, g_bench->frames[0]);
}

void StopRun(TMainForm &form)
{
    if (form.ToolButtonRest->isChecked())
        form.ToolButtonRest->click();
}

void LiveFrameWhole(benchmark::State &state)
{
    TMainForm &form = *g_bench->form;
    StartRun(form);
    std::size_t k = 1;
    for (auto _ : state) {
        deliver(form, g_bench->frames[k]);
        k = k + 1 < g_bench->frames.size() ? k + 1 : 1;
    }
    StopRun(form);
}

void StepScaleFrame(benchmark::State &state)
{
    std::size_t k = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScaleFrame(g_bench->frames[k].copy(), g_bench->form->SaveScale));
        k = k + 1 < g_bench->frames.size() ? k + 1 : 1;
    }
}

void StepMerge(benchmark::State &state)
{
    PlastStruct stack(g_bench->frames[0], g_bench->form->ZoneSize);
    std::size_t k = 1;
    for (auto _ : state) {
        AddLayer(g_bench->frames[k], stack, g_bench->form->ZoneSize, StackLayerIndex(int(k)));
        k = k + 1 < g_bench->frames.size() ? k + 1 : 1;
    }
}

// The alignment of a frame onto the one before (and so onto the first), as a live run with
// "Выравнивать кадры" does it before each merge; FOCALIS_TEST_CAMERA_BREATHING etc. give it work.
void StepAlign(benchmark::State &state)
{
    auto align = SeriesAlignment();
    align(g_bench->frames[0]);
    std::size_t k = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(align(g_bench->frames[k]));
        k = k + 1 < g_bench->frames.size() ? k + 1 : 1;
    }
}

// Arguments: 0 the sharp image (under CaptureFile), 1 the relief model.
void StepSave(benchmark::State &state)
{
    TMainForm &form = *g_bench->form;
    PlastStruct stack(g_bench->frames[0], form.ZoneSize);
    for (std::size_t k = 1; k < g_bench->frames.size(); ++k)
        AddLayer(g_bench->frames[k], stack, form.ZoneSize, StackLayerIndex(int(k)));
    const bool model = state.range(0) == 1;
    const QString name = model ? ModelFileName(form.CaptureFile, form.ModelDir) : form.CaptureFile;
    for (auto _ : state) {
        if (!SaveImage(name, model ? stack.ModelBmp : stack.SharpBmp))
            state.SkipWithError("the file cannot be written");
    }
}

void StepShow(benchmark::State &state)
{
    TMainForm &form = *g_bench->form;
    StartRun(form);
    std::size_t k = 0;
    for (auto _ : state) {
        *form.CurrentBmp = g_bench->frames[k];
        form.ShowImage();
        k = k + 1 < g_bench->frames.size() ? k + 1 : 0;
    }
    StopRun(form);
}

// Continuous stacking of a synthetic 1280 x 960 stream at 30 frames per second (the camera's frames, one a
// timer tick on the UI thread, as the grabber delivers them): two seconds of stream per
// iteration. Counters: frames dropped, and how many frames the newest shown result lagged behind
// the frame just offered (largest and mean over the ticks).
void ContinuousStream(benchmark::State &state)
{
    constexpr int kFramesPerSecond = 30, kFrames = 2 * kFramesPerSecond;
    int skipped = 0, lagMax = 0;
    double lagSum = 0;
    int ticks = 0;
    for (auto _ : state) {
        ContinuousStack stream(std::make_unique<StackRun>(g_bench->form->ZoneSize, 0));
        QTimer source;
        source.setTimerType(Qt::PreciseTimer);
        source.setInterval(1000 / kFramesPerSecond);
        int offered = 0, shown = 0;
        QImage sharp;
        QObject::connect(&source, &QTimer::timeout, [&] {
            // Shown at the stream's rate: the newest result when the next frame arrives.
            stream.TakeLatest(sharp, shown);
            if (offered > 0) {
                const int lag = offered - shown;
                lagMax = std::max(lagMax, lag);
                lagSum += lag;
                ++ticks;
            }
            if (offered == kFrames) {
                source.stop();
                return;
            }
            stream.Offer(ScaleFrame(g_bench->frames[std::size_t(offered) % g_bench->frames.size()], 100.0f));
            ++offered;
        });
        source.start();
        QTest::qWaitFor([&] { return !source.isActive(); }, 60000);
        stream.Finish();
        skipped += stream.Skipped();
    }
    state.counters["skipped"] = skipped;
    state.counters["lag_max"] = lagMax;
    state.counters["lag_mean"] = ticks ? lagSum / ticks : 0.0;
}

BENCHMARK(ContinuousStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(LiveFrameWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepScaleFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepMerge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepAlign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StepShow)->Unit(benchmark::kMillisecond)->UseRealTime();

// Message boxes would stop the run; a failed write shows up as a benchmark error instead.
class CountingMessages final : public appmsg::MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon, const QString &, const QString &text,
                                     QMessageBox::StandardButtons) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return QMessageBox::Ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    qputenv("FOCALIS_TEST_CAMERA", "1");
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    CountingMessages messages;
    appmsg::SetMessageProvider(&messages);

    Bench bench;
    if (!bench.dir.isValid())
        return 1;
    bench.form = std::make_unique<TMainForm>(bench.dir.path() + QStringLiteral("/Focalis3D"));
    bench.form->resize(930, 675);
    bench.form->show();
    if (!QTest::qWaitForWindowExposed(bench.form.get()) || !CollectFrames(bench)) {
        std::fprintf(stderr, "capture_bench: no 1280x960 frames from the test camera\n");
        return 1;
    }
    g_bench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bench = nullptr;
    appmsg::SetMessageProvider(nullptr);
    return 0;
}
