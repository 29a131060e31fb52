// Reading a 12 MP PNG (4000 x 3000, a frame of the pcb series scaled up, so that it compresses
// as a photograph does) into a reused bitmap, on one thread and shared out over the process's
// pool: the file this image layer writes (every row Paeth-filtered, its image data in blocks
// of rows) and the one Qt's writer makes of the same picture (one stream, filters chosen per
// row). Rates are megapixels per second of wall time.
//
//   build/bin/decode_bench
#include "PcbPicture.h"
#include "WorkerPool.h"
#include "imgtools.h"

#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

// The picture's file as this image layer writes it, or as Qt's writer does.
QByteArray pngFile(bool ours)
{
    const QString path = folder().filePath(ours ? QStringLiteral("ours.png") : QStringLiteral("qt.png"));
    if (!QFile::exists(path)) {
        const bool written =
            ours ? imgtools::SaveImage(path, PcbPicture())
                 : QImageWriter(path, "PNG").write(PcbPicture().convertToFormat(QImage::Format_RGB888));
        if (!written) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
    }
    return QFile::encodeName(path);
}

// Arguments: threads (0 = all), the file (1: this layer's, 0: Qt's).
void DecodePng(benchmark::State &state)
{
    const QByteArray name = pngFile(state.range(1) != 0);
    const imgtools::ParallelFor parallel =
        state.range(0) != 1 ? WorkerPool::Shared().ForEach(int(state.range(0))) : imgtools::ParallelFor();
    QImage bitmap;
    QByteArray file;
    for (auto _ : state) {
        if (!imgtools::ReadNativeImage(name, bitmap, nullptr, imgtools::Decoders::Direct, &file, parallel))
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(bitmap.constBits());
    }
    state.counters["MP/s"] =
        benchmark::Counter(double(bitmap.width()) * bitmap.height() * double(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(DecodePng)->ArgsProduct({{1, 2, 4, 8, 0}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
