// Speed of CalcSharpness and AddLayer (table areas, vector window sums, worker threads) against
// the plain arithmetic: the full formula per cell and one row's sliding sum at a time on one
// thread. Rates are megapixels per second of wall time, so the ratios can be read directly.
//
//   build/bin/bench_engine                                  everything, a few minutes
//   build/bin/bench_engine --benchmark_filter=Engine        without the slow plain runs
//   bench/engine/time_focalis_stack.sh build                the command-line tool on the real
//                                                           series, one thread and all
#include "Metods3d.h"
#include "ReferenceStack.h"
#include "TestFrames.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <optional>
#include <utility>

namespace {

// Two frames of a series per size: textured, as a microscope sees, one sharper than the other.
const QImage &frame(int width, int height, int layer)
{
    static std::map<std::tuple<int, int, int>, QImage> frames;
    auto &f = frames[{width, height, layer}];
    if (f.isNull())
        f = testframes::texture(width, height, unsigned(layer + 1), layer == 0 ? 0.4 : 0.8);
    return f;
}

// CPU time of all the process's threads: on a loaded machine the wall time of a merge on all
// cores mostly measures the scheduler, while the CPU time it spends still shows what its threads
// cost (stalls on memory, hand-overs).
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void setRate(benchmark::State &state, int width, int height)
{
    state.counters["MP/s"] = benchmark::Counter(double(width) * height * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

// Arguments: width, height, zone, threads (0 = all hardware threads).
void EngineCalcSharpness(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1)), zone = int(state.range(2));
    const QImage &f = frame(w, h, 0);
    for (auto _ : state) {
        const SharpnessMap map(CalcSharpness(f, zone, int(state.range(3))));
        benchmark::DoNotOptimize(map.get());
    }
    setRate(state, w, h);
}

// Merges the sharper frame into a fresh stack of the other, so that most pixels change, as a
// merge that brings a new layer into focus. Building the stack and copying its bitmaps (which
// happens once per run, at the first merge) are left out of the time.
void EngineAddLayer(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1)), zone = int(state.range(2));
    const int threads = int(state.range(3));
    const QImage &next = frame(w, h, 1);
    std::optional<PlastStruct> stack;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stack.reset();
        stack.emplace(frame(w, h, 0), zone, threads);
        stack->SharpBmp.bits();
        state.ResumeTiming();
        const double start = processCpuSeconds();
        AddLayer(next, *stack, zone, 1, threads);
        cpu += processCpuSeconds() - start;
        benchmark::ClobberMemory();
    }
    setRate(state, w, h);
    state.counters["CPU ms"] = 1e3 * cpu / double(state.iterations());
}

void PlainSharpness(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1)), zone = int(state.range(2));
    const QImage &f = frame(w, h, 0);
    for (auto _ : state) {
        const reference::Map map = reference::sharpness(f, zone);
        benchmark::DoNotOptimize(map.values.data());
    }
    setRate(state, w, h);
}

void PlainAddLayer(benchmark::State &state)
{
    const int w = int(state.range(0)), h = int(state.range(1)), zone = int(state.range(2));
    const QImage &next = frame(w, h, 1);
    std::optional<reference::Stack> stack;
    for (auto _ : state) {
        state.PauseTiming();
        stack.reset();
        stack.emplace(frame(w, h, 0), zone);
        state.ResumeTiming();
        stack->add(next, zone, 1);
        benchmark::ClobberMemory();
    }
    setRate(state, w, h);
}

constexpr std::pair<int, int> kSizes[] = {{640, 480}, {2000, 1500}, {4000, 3000}};
constexpr int kZones[] = {1, 5, 30};

void engineArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"w", "h", "zone", "threads"});
    for (const auto &[w, h] : kSizes)
        for (const int zone : kZones)
            for (const int threads : {1, 0})
                b->Args({w, h, zone, threads});
}

void plainArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"w", "h", "zone"});
    for (const auto &[w, h] : kSizes)
        for (const int zone : kZones)
            b->Args({w, h, zone});
}

// A 4000 x 3000 merge takes some 20 ms and the machine is shared: one short run of a few
// iterations can come out at half the speed. Each case runs at least half a second, seven
// times, and the median (with mean, spread and coefficient of variation) is reported.
void stable(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(EngineCalcSharpness)->Apply(engineArgs)->Apply(stable);
BENCHMARK(EngineAddLayer)->Apply(engineArgs)->Apply(stable);
BENCHMARK(PlainSharpness)->Apply(plainArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(PlainAddLayer)->Apply(plainArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
