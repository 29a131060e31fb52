// The focus tools on the built-in test camera at 1280 x 960 and 25 frames a second, through the
// main window as the user runs them: a focus bracket of 20 steps from the bottom of the focus
// range to its top, merged into a fresh live run, its frames aligned or not (arguments: the
// settle time in frames, alignment; goal: the whole series within 20 x the settle time + 1 s;
// FOCALIS_TEST_CAMERA_BREATHING etc. give the alignment its work), and autofocus on the centre
// third from focus 0 (argument: the settle time; goal: within one focus step of the sharpest
// position in 2 s).
//
//   xvfb-run -a build/bin/focus_bench
#include "FocusBracketDialog.h"
#include "FocusMeasure.h"
#include "FocusSeries.h"
#include "FocusTools.h"
#include "MainWin.h"
#include "Messages.h"
#include "RuntimeFolder.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSteps = 20;

struct Bench
{
    QTemporaryDir dir{QDir::currentPath() + QStringLiteral("/focus-bench-XXXXXX")};
    std::unique_ptr<TMainForm> form;
    std::vector<double> measure; // the autofocus region's sharpness at every focus position
};

Bench *g_bench = nullptr;

bool UseMicroscope(TMainForm &form)
{
    TVideoGrabber *grabber = form.VideoGrabber1;
    const int device = grabber->GetVideoDevices().split('\n').indexOf(
        videograbber::TestCameraName(videograbber::TestProfile::Microscope));
    if (device < 0)
        return false;
    grabber->StopPreview();
    grabber->SetVideoDevice(device);
    grabber->SetVideoSize(grabber->GetVideoSizes().split('\n').indexOf(QStringLiteral("1280x960")));
    return grabber->StartPreview() &&
           QTest::qWaitFor([&] { return grabber->FrameSize() == QSize(1280, 960); });
}

void EndRun(TMainForm &form)
{
    if (form.ToolButtonRest->isChecked())
        form.ToolButtonRest->click();
}

void Bracket(benchmark::State &state)
{
    TMainForm &form = *g_bench->form;
    const int settle = int(state.range(0));
    form.AlignFrames = state.range(1) != 0;
    const double rate = form.VideoGrabber1->FrameRate();
    double worst = 0.0;
    for (auto _ : state) {
        EndRun(form);
        FocusBracketButton(form)->click();
        FocusBracketDialog *dialog = FocusBracketDialogOf(form);
        dialog->EditStart->setValue(dialog->EditStart->minimum());
        dialog->EditEnd->setValue(dialog->EditEnd->maximum());
        dialog->ByCount->setChecked(true);
        dialog->EditSteps->setValue(kSteps);
        dialog->EditSettle->setValue(settle);
        QElapsedTimer clock;
        clock.start();
        dialog->ButtonStart->click();
        if (!QTest::qWaitFor([&] { return !dialog->running(); }, 120000) || form.LayerCount != kSteps) {
            state.SkipWithError("the series did not complete");
            break;
        }
        const double seconds = double(clock.nsecsElapsed()) * 1e-9;
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        dialog->ButtonClose->click();
    }
    EndRun(form);
    form.AlignFrames = false;
    const double budget = kSteps * settle / rate + 1.0;
    state.counters["budget_s"] = budget;
    state.counters["worst_s"] = worst;
    state.counters["within_budget"] = worst <= budget ? 1.0 : 0.0;
}

void AutoFocusCentre(benchmark::State &state)
{
    TMainForm &form = *g_bench->form;
    TVideoGrabber *grabber = form.VideoGrabber1;
    if (g_bench->measure.empty()) {
        const auto render = videograbber::TestCameraFrames(grabber->FrameSize());
        const QRect region = RegionInFrame(CentreThird(), grabber->FrameSize());
        for (int f = grabber->CameraControlMin(cc_Focus); f <= grabber->CameraControlMax(cc_Focus); ++f)
            g_bench->measure.push_back(MeanSharpness(render(f), region, form.ZoneSize));
    }
    const std::vector<double> &measure = g_bench->measure;
    const double peak = *std::max_element(measure.begin(), measure.end());
    // The autofocus settle time is the bracket dialog's.
    BracketSettings settings;
    settings.settle = int(state.range(0));
    settings.save(BracketSettings::FileIn(form.AppDir));
    QToolButton *button = AutoFocusButton(form);
    double worst = 0.0, farthest = 0.0;
    for (auto _ : state) {
        grabber->SetCameraControl(cc_Focus, false, false, 0);
        QElapsedTimer clock;
        clock.start();
        button->click();
        if (!QTest::qWaitFor([&] { return !button->isChecked(); }, 60000)) {
            state.SkipWithError("autofocus did not end");
            break;
        }
        const double seconds = double(clock.nsecsElapsed()) * 1e-9;
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        // Steps from the found position to the nearest sharpest one.
        const int found = grabber->CameraControlValue(cc_Focus);
        int distance = int(measure.size());
        for (std::size_t f = 0; f < measure.size(); ++f)
            if (measure[f] == peak)
                distance = std::min(distance, std::abs(int(f) - found));
        farthest = std::max(farthest, double(distance));
    }
    state.counters["worst_s"] = worst;
    state.counters["steps_from_sharpest"] = farthest;
    state.counters["within_goal"] = worst <= 2.0 && farthest <= 1.0 ? 1.0 : 0.0;
}

// Arguments: the settle time in frames, and 1 for frames aligned ("Выравнивать кадры").
BENCHMARK(Bracket)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AutoFocusCentre)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The live run's questions are answered "Да"; anything else is printed.
class AnsweringMessages final : public appmsg::MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        if (icon != QMessageBox::Question)
            std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return buttons & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    qputenv("FOCALIS_TEST_CAMERA", "1");
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    AnsweringMessages messages;
    appmsg::SetMessageProvider(&messages);

    Bench bench;
    if (!bench.dir.isValid())
        return 1;
    bench.form = std::make_unique<TMainForm>(bench.dir.path() + QStringLiteral("/Focalis3D"));
    bench.form->resize(930, 675);
    bench.form->show();
    if (!QTest::qWaitForWindowExposed(bench.form.get()) || !UseMicroscope(*bench.form)) {
        std::fprintf(stderr, "focus_bench: no 1280x960 frames from the test camera\n");
        return 1;
    }
    g_bench = &bench;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bench = nullptr;
    bench.form.reset();
    appmsg::SetMessageProvider(nullptr);
    return 0;
}
