// Speed of the aligner's steps on one pcb frame pair (FOCALIS_PCB_SERIES or
// ../shared/data/pcb-series), frames decoded beforehand: a frame's measure, the series' first
// pass on two frames, and a frame laid onto the result's geometry with either kernel, on one
// thread (the readers each lay their own frame) and on all.
#include "FrameAligner.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QImage>

#include <vector>

namespace {

const std::vector<QImage> &pair()
{
    static const std::vector<QImage> frames = [] {
        std::vector<QImage> out;
        const QByteArray env = qgetenv("FOCALIS_PCB_SERIES");
        const QDir dir(env.isEmpty() ? QStringLiteral(FOCALIS_SOURCE_DIR "/../shared/data/pcb-series")
                                     : QString::fromLocal8Bit(env));
        const QStringList names = dir.entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name);
        for (int k = 0; k < std::min<int>(2, int(names.size())); ++k)
            out.push_back(QImage(dir.filePath(names[k])).convertToFormat(QImage::Format_BGR888));
        return out;
    }();
    return frames;
}

bool ready(benchmark::State &state)
{
    if (pair().size() < 2) {
        state.SkipWithError("no pcb series");
        return false;
    }
    SetAlignmentThreads(int(state.range(0)));
    return true;
}

void MeasureOneFrame(benchmark::State &state)
{
    if (!ready(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(MeasureFrame(pair()[1]));
}

void MeasureTwoFrames(benchmark::State &state)
{
    if (!ready(state))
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
    if (!ready(state))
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

} // namespace

// Arguments: threads (0 all, 1 one), and for the layout the kernel (0 linear, 1 cubic).
BENCHMARK(MeasureOneFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MeasureTwoFrames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LayOneFrame)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
