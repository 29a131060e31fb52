// Speed of a run's merge with the seamless blend against the layer pick, on the pcb series when
// it is there (FOCALIS_PCB_SERIES or ../shared/data/pcb-series), frames decoded beforehand.
// Arguments: blend (0 layer, 1 seamless), threads (0 all, 1 one core).
#include "StackRun.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QImage>

#include <vector>

namespace {

const std::vector<QImage> &series()
{
    static const std::vector<QImage> frames = [] {
        std::vector<QImage> out;
        const QByteArray env = qgetenv("FOCALIS_PCB_SERIES");
        const QDir dir(env.isEmpty() ? QStringLiteral(FOCALIS_SOURCE_DIR "/../shared/data/pcb-series")
                                     : QString::fromLocal8Bit(env));
        for (const QString &name : dir.entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name))
            out.push_back(QImage(dir.filePath(name)).convertToFormat(QImage::Format_BGR888));
        return out;
    }();
    return frames;
}

void RunMerge(benchmark::State &state)
{
    const auto &frames = series();
    if (frames.empty()) {
        state.SkipWithError("no pcb series");
        return;
    }
    const BlendMode mode = state.range(0) ? BlendMode::Seamless : BlendMode::Layer;
    for (auto _ : state) {
        StackRun run(5, int(state.range(1)), {}, mode);
        for (int k = 0; k < int(frames.size()); ++k)
            run.Merge(frames[std::size_t(k)], k);
        benchmark::DoNotOptimize(run.Take());
    }
}

} // namespace

BENCHMARK(RunMerge)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_MAIN();
