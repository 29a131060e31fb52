// Encoding a 12 MP picture (4000 x 3000, a frame of the pcb series scaled up, so that it
// compresses as a photograph does) to each format the image layer writes, on one thread and
// on all of the process's pool, and whole saves through the checked writer. Rates are
// megapixels per second of wall time.
//
//   build/bin/encode_bench
//   bench/imgtools/time_png_output.sh build     focalis-stack on the pcb series, -o .bmp
//                                               against -o .png and -o .tif
#include "PcbPicture.h"
#include "WorkerPool.h"
#include "imgtools.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

void setRate(benchmark::State &state, const QByteArray &bytes)
{
    const QImage &image = PcbPicture();
    state.counters["MP/s"] =
        benchmark::Counter(double(image.width()) * image.height() * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["MB"] = double(bytes.size()) / 1e6;
}

// Arguments: threads (0 = all), PNG level.
void Encode(benchmark::State &state, const char *name)
{
    const QImage &image = PcbPicture();
    imgtools::EncodeOptions options;
    options.pngLevel = int(state.range(1));
    if (state.range(0) != 1)
        options.parallel = WorkerPool::Shared().ForEach(int(state.range(0)));
    QByteArray bytes;
    for (auto _ : state) {
        if (!imgtools::EncodeImage(QString::fromLatin1(name), image, bytes, nullptr, options))
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    setRate(state, bytes);
}

void EncodePng(benchmark::State &state)
{
    Encode(state, "a.png");
}
void EncodeTiff(benchmark::State &state)
{
    Encode(state, "a.tif");
}
void EncodeBmp(benchmark::State &state)
{
    Encode(state, "a.bmp");
}
void EncodeJpeg(benchmark::State &state)
{
    Encode(state, "a.jpg");
}

// The whole save, through the checked writer (temporary file, sync, read back, rename), to a
// file in the system's temporary folder.
void Save(benchmark::State &state, const char *suffix)
{
    const QImage &image = PcbPicture();
    imgtools::EncodeOptions options;
    options.parallel = WorkerPool::Shared().ForEach(int(state.range(0)));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("saved.") + QLatin1String(suffix));
    for (auto _ : state) {
        if (!imgtools::SaveImage(path, image, nullptr, options))
            state.SkipWithError("saving failed");
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    setRate(state, file.readAll());
}

void SavePng(benchmark::State &state)
{
    Save(state, "png");
}
void SaveTiff(benchmark::State &state)
{
    Save(state, "tif");
}
void SaveBmp(benchmark::State &state)
{
    Save(state, "bmp");
}

// Qt's PNG writer at its default level, as the image layer wrote PNG before.
void QtPng(benchmark::State &state)
{
    const QImage &image = PcbPicture();
    QByteArray bytes;
    for (auto _ : state) {
        bytes.clear();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "PNG");
        if (!writer.write(image))
            state.SkipWithError("encoding failed");
    }
    setRate(state, bytes);
}

const int kLevel = imgtools::kDefaultPngLevel;

} // namespace

BENCHMARK(EncodePng)->ArgsProduct({{1, 0}, {kLevel}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodePng)->ArgsProduct({{0}, {0, 2, 3, 6, 9}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodeTiff)->ArgsProduct({{1, 0}, {kLevel}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodeBmp)->Args({1, kLevel})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncodeJpeg)->Args({1, kLevel})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SavePng)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveTiff)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveBmp)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(QtPng)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
