// Cost of the heights between layers: the pcb series (10 JPEG frames, 2048 x 1536) merged on all
// cores as a plain run does it, and with the heights tracked (the neighbouring layers' sharpness,
// each frame's fine texture) and worked out (fit, confidence, the fill beside steps and the
// pyramid's). The frames are decoded once beforehand, so only the merge and the heights count;
// the ratio of the two times is the price of --heights in the engine. On a shared machine take
// the medians of runs that take turns:
//
//   build/bin/bench_heights        series from FOCALIS_PCB_SERIES or ../shared; add
//       --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//   bench/engine/heights_ratio.sh build        the whole tool, with and without --heights, in turns
//   bench/engine/time_focalis_stack.sh build   the same beside its other runs
#include "FineHeights.h"
#include "StackRun.h"
#include "imgtools.h"

#include <QDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

const std::vector<QImage> &series()
{
    static const std::vector<QImage> frames = [] {
        const char *folder = std::getenv("FOCALIS_PCB_SERIES");
        const QDir dir(QString::fromLocal8Bit(folder ? folder : FOCALIS_PCB_SERIES));
        std::vector<QImage> images;
        for (const QString &name : dir.entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name)) {
            QImage image;
            if (imgtools::LoadImage(dir.filePath(name), image))
                images.push_back(image.convertToFormat(QImage::Format_BGR888));
        }
        return images;
    }();
    return frames;
}

void merge(benchmark::State &state, bool heights)
{
    const std::vector<QImage> &frames = series();
    if (frames.empty()) {
        state.SkipWithError("no pcb series: set FOCALIS_PCB_SERIES");
        return;
    }
    for (auto _ : state) {
        StackRun run(5, 0);
        if (heights)
            run.TrackHeights();
        for (int k = 0; k < int(frames.size()); ++k)
            run.Merge(frames[std::size_t(k)], k);
        if (heights) {
            // As focalis-stack takes them at the end of its run.
            HeightEstimate estimate = run.TakeHeights();
            benchmark::DoNotOptimize(estimate.layers.data());
        }
        benchmark::DoNotOptimize(run.Stack()->ModelBmp.constBits());
    }
}

void PcbSeriesPlain(benchmark::State &state)
{
    merge(state, false);
}

void PcbSeriesWithHeights(benchmark::State &state)
{
    merge(state, true);
}

// The heights worked out from a finished run: fit, confidence and fill, alone.
void PcbSeriesHeightsOnly(benchmark::State &state)
{
    const std::vector<QImage> &frames = series();
    if (frames.empty()) {
        state.SkipWithError("no pcb series: set FOCALIS_PCB_SERIES");
        return;
    }
    StackRun run(5, 0);
    run.TrackHeights();
    for (int k = 0; k < int(frames.size()); ++k)
        run.Merge(frames[std::size_t(k)], k);
    for (auto _ : state) {
        HeightEstimate estimate = run.Heights();
        benchmark::DoNotOptimize(estimate.layers.data());
    }
}

} // namespace

BENCHMARK(PcbSeriesHeightsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(PcbSeriesPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PcbSeriesWithHeights)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
