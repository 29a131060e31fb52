// Speed of the aligner's steps on the pcb series (FOCALIS_PCB_SERIES or
// ../shared/data/pcb-series), frames decoded beforehand: a frame's measure, the series' first
// pass on two frames, and a frame laid onto the result's geometry with either kernel, on one
// thread (the readers each lay their own frame) and on all; then as focalis-stack runs them
// (OpenCV on one thread per call): the whole series' first pass with every frame added by a
// reader of its own, the steps' sums shared over the worker pool, the two frames of the last
// step so, and the frame the merge waits for laid over the worker pool.
// Whole runs against the plain run: time_focalis_stack.sh.
#include "FrameAligner.h"
#include "WorkerPool.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QImage>

#include <thread>
#include <vector>

namespace {

std::vector<QImage> readSeries(int most)
{
    std::vector<QImage> out;
    const QByteArray env = qgetenv("FOCALIS_PCB_SERIES");
    const QDir dir(env.isEmpty() ? QStringLiteral(FOCALIS_SOURCE_DIR "/../shared/data/pcb-series")
                                 : QString::fromLocal8Bit(env));
    const QStringList names = dir.entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name);
    for (int k = 0; k < std::min<int>(most, int(names.size())); ++k)
        out.push_back(QImage(dir.filePath(names[k])).convertToFormat(QImage::Format_BGR888));
    return out;
}

const std::vector<QImage> &series()
{
    static const std::vector<QImage> frames = readSeries(1000);
    return frames;
}

const std::vector<QImage> &pair()
{
    static const std::vector<QImage> frames = readSeries(2);
    return frames;
}

// The pcb frames are there (else the benchmark is skipped), the aligner on `threads` threads.
bool ready(benchmark::State &state, int threads)
{
    if (pair().size() < 2) {
        state.SkipWithError("no pcb series");
        return false;
    }
    SetAlignmentThreads(threads);
    return true;
}

void MeasureOneFrame(benchmark::State &state)
{
    if (!ready(state, int(state.range(0))))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(MeasureFrame(pair()[1]));
}

void MeasureTwoFrames(benchmark::State &state)
{
    if (!ready(state, int(state.range(0))))
        return;
    for (auto _ : state) {
        SeriesMeasurer measurer(2);
        measurer.Add(pair()[0], 0);
        measurer.Add(pair()[1], 1);
        benchmark::DoNotOptimize(measurer.Finish());
    }
}

void LayOneFrame(benchmark::State &state)
{
    if (!ready(state, int(state.range(0))))
        return;
    SeriesMeasurer measurer(2);
    measurer.Add(pair()[0], 0);
    measurer.Add(pair()[1], 1);
    AlignSettings settings;
    settings.kernel = state.range(1) ? AlignKernel::Cubic : AlignKernel::Linear;
    const SeriesLayout layout(measurer.Finish(), pair()[0].size(), settings);
    const int other = 1 - layout.Reference();
    for (auto _ : state)
        benchmark::DoNotOptimize(layout.Lay(pair()[std::size_t(other)], other));
}

// The first pass as focalis-stack's readers make it: each frame added on a thread of its own.
void MeasureSeriesAsRead(benchmark::State &state)
{
    if (series().size() < 2) {
        state.SkipWithError("no pcb series");
        return;
    }
    SetAlignmentThreads(1);
    const int count = int(series().size());
    for (auto _ : state) {
        SeriesMeasurer measurer(count, WorkerPool::Shared().ForEach(0));
        std::vector<std::thread> readers;
        for (int k = 0; k < count; ++k)
            readers.emplace_back([&measurer, k] { measurer.Add(series()[std::size_t(k)], k); });
        for (std::thread &reader : readers)
            reader.join();
        benchmark::DoNotOptimize(measurer.Finish());
    }
}

// The step the run waits for after its last frame is read: both frames measured, the step's
// bands shared over the worker pool and the calling thread.
void MeasureTwoFramesOnThePool(benchmark::State &state)
{
    if (!ready(state, 1))
        return;
    for (auto _ : state) {
        SeriesMeasurer measurer(2, WorkerPool::Shared().ForEach(0));
        measurer.Add(pair()[0], 0);
        measurer.Add(pair()[1], 1);
        benchmark::DoNotOptimize(measurer.Finish());
    }
}

// The frame the merge waits for, its bands laid over the worker pool and the calling thread.
void LayOneFrameOnThePool(benchmark::State &state)
{
    if (!ready(state, 1))
        return;
    SeriesMeasurer measurer(2);
    measurer.Add(pair()[0], 0);
    measurer.Add(pair()[1], 1);
    const SeriesLayout layout(measurer.Finish(), pair()[0].size(), AlignSettings());
    const ParallelTasks parallel = WorkerPool::Shared().ForEach(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(layout.Lay(pair()[1], 1, parallel));
}

} // namespace

// Arguments: threads (0 all, 1 one), and for the layout the kernel (0 linear, 1 cubic).
BENCHMARK(MeasureOneFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MeasureTwoFrames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LayOneFrame)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MeasureSeriesAsRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MeasureTwoFramesOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LayOneFrameOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
