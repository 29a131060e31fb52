// focalis-sample: writes a synthetic focus series (and optionally its true height map) to files,
// for trying and testing the stacking without a microscope.
#include "SyntheticSeries.h"

#include "imgtools.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <optional>

namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadArguments = 2;
// Two-digit names keep the file order the layer order; 4096 bounds the memory of the blur pyramid.
constexpr int kMaxFrames = 100;
constexpr int kMaxSide = 4096;

struct Options
{
    QString outputDir;
    int frames = 8;
    int width = 800;
    int height = 600;
    std::uint32_t seed = 1;
    QString truthFile;
};

void printError(const QString &message)
{
    std::fprintf(stderr, "focalis-sample: %s\n", qPrintable(message));
}

std::optional<int> intInRange(const QString &text, int lo, int hi)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// Fills `options` from the command line; false after printing what is wrong.
bool readOptions(const QCommandLineParser &parser, Options &options)
{
    if (!parser.positionalArguments().isEmpty()) {
        printError(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));
        return false;
    }
    if (!parser.isSet("o") || parser.value("o").isEmpty()) {
        printError(QStringLiteral("no output folder given (-o DIR)"));
        return false;
    }
    options.outputDir = parser.value("o");

    struct IntOption
    {
        const char *name;
        int lo, hi;
        int *target;
    };
    const IntOption ints[] = {{"n", 1, kMaxFrames, &options.frames},
                              {"W", 1, kMaxSide, &options.width},
                              {"H", 1, kMaxSide, &options.height}};
    for (const IntOption &o : ints) {
        if (!parser.isSet(o.name))
            continue;
        const auto v = intInRange(parser.value(o.name), o.lo, o.hi);
        if (!v) {
            printError(QStringLiteral("-%1 must be a whole number from %2 to %3, not \"%4\"")
                           .arg(QLatin1String(o.name))
                           .arg(o.lo)
                           .arg(o.hi)
                           .arg(parser.value(o.name)));
            return false;
        }
        *o.target = *v;
    }

    if (parser.isSet("seed")) {
        bool ok = false;
        options.seed = parser.value("seed").toUInt(&ok);
        if (!ok) {
            printError(QStringLiteral("--seed must be a whole number from 0 to 4294967295, not \"%1\"")
                           .arg(parser.value("seed")));
            return false;
        }
    }
    if (parser.isSet("truth")) {
        options.truthFile = parser.value("truth");
        if (QFileInfo(options.truthFile).suffix().compare("bmp", Qt::CaseInsensitive) != 0) {
            printError(
                QStringLiteral("the height map is written as BMP: --truth needs a .bmp file name, not \"%1\"")
                    .arg(options.truthFile));
            return false;
        }
    }
    return true;
}

bool save(const QString &fileName, const QImage &image)
{
    QString error;
    if (SaveImage(fileName, image, &error))
        return true;
    printError(QStringLiteral("cannot write %1: %2").arg(fileName, error));
    return false;
}

int writeSeries(const Options &options)
{
    const QFileInfo dirInfo(options.outputDir);
    if (dirInfo.exists() && !dirInfo.isDir()) {
        printError(QStringLiteral("%1 exists and is not a folder").arg(options.outputDir));
        return kExitWriteFailed;
    }
    QDir dir(options.outputDir);
    if (!dir.mkpath(QStringLiteral("."))) {
        printError(QStringLiteral("cannot create folder %1").arg(options.outputDir));
        return kExitWriteFailed;
    }

    const sampleseries::SyntheticSpecimen specimen(options.width, options.height, options.frames,
                                                   options.seed);
    for (int k = 0; k < options.frames; ++k) {
        const QString name = dir.filePath(QStringLiteral("sample_%1.png").arg(k, 2, 10, QLatin1Char('0')));
        if (!save(name, specimen.renderFrame(k)))
            return kExitWriteFailed;
    }
    if (!options.truthFile.isEmpty() && !save(options.truthFile, specimen.trueHeightMap()))
        return kExitWriteFailed;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("focalis-sample"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a synthetic focus series: frame k (DIR/sample_kk.png) is focused at layer k of a "
        "textured relief whose true height map (code 5*k) can be written as well."));
    parser.addOption({{"h", "help"}, "Shows this help."});
    parser.addOptions({
        {"o", "Folder for the frames (created if missing).", "DIR"},
        {"n", "Number of frames, 1..100 (default 8).", "FRAMES"},
        {"W", "Frame width in pixels, 1..4096 (default 800).", "WIDTH"},
        {"H", "Frame height in pixels, 1..4096 (default 600).", "HEIGHT"},
        {"seed", "Seed of the specimen, 0..4294967295 (default 1).", "S"},
        {"truth", "Also write the true height map to FILE (.bmp).", "FILE"},
    });

    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        std::fprintf(stderr, "Try 'focalis-sample --help'.\n");
        return kExitBadArguments;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    Options options;
    if (!readOptions(parser, options))
        return kExitBadArguments;
    return writeSeries(options);
}
