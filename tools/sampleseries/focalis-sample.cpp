// focalis-sample: writes a synthetic focus series (and optionally its true height map) to files,
// for trying and testing the stacking without a microscope.
#include "MovingSeries.h"

#include "diskfile.h"
#include "imgtools.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <new>
#include <optional>

namespace {

constexpr int kExitWriteFailed = 1;
constexpr int kExitBadArguments = 2;
// Two-digit names keep the file order the layer order. Sides up to JPEG's largest, frames up to
// the largest bitmap the image layer reads back.
constexpr int kMaxFrames = 100;
constexpr int kMaxSide = 65500;
// Moves per layer: a few percent of magnification and a few tens of pixels are already far more
// than optics and stands show.
constexpr double kMaxBreathing = 10.0;
// Applies to each axis on its own and in both directions, so "100,-100" is still accepted.
constexpr double kMaxShift = 100.0;

// The member defaults stand for options the user leaves out, because the readers overwrite a field
// when its option is set. The help text in main repeats these defaults as plain words, so a change
// here needs one there.
struct Options
{
    QString outputDir;
    int frames = 8;
    int width = 800;
    int height = 600;
    std::uint32_t seed = 1;
    QString truthFile;
    sampleseries::SeriesMotion motion;
    bool moving = false; // --breathing or --shift given: the true transforms are written too
    QString format = QStringLiteral("png");
};

// The message goes in as an argument, not as the format string, so a percent sign in a file name
// is printed as it stands.
void printError(const QString &message)
{
    std::fprintf(stderr, "focalis-sample: %s\n", qPrintable(message));
}

// Empty text, a fraction such as "8.5" and a number too large for int make toInt clear ok, so they
// come back as nothing, just like a value outside lo..hi. Both ends are accepted.
std::optional<int> intInRange(const QString &text, int lo, int hi)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<double> realInRange(const QString &text, double lo, double hi)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    // Written as a negated "inside" test because NaN fails both comparisons; "v < lo || v > hi"
    // would let it through.
    if (!ok || !(v >= lo && v <= hi))
        return std::nullopt;
    return v;
}

// --breathing PCT (magnification change per layer, percent) and --shift DX,DY (drift per layer).
bool readMotion(const QCommandLineParser &parser, Options &options)
{
    if (parser.isSet("breathing")) {
        const auto pct = realInRange(parser.value("breathing"), -kMaxBreathing, kMaxBreathing);
        if (!pct) {
            printError(QStringLiteral("--breathing must be a number of percent from %1 to %2, not \"%3\"")
                           .arg(-kMaxBreathing)
                           .arg(kMaxBreathing)
                           .arg(parser.value("breathing")));
            return false;
        }
        // Typed as percent, kept as a fraction: 2 becomes 0.02. saveTransforms multiplies by 100
        // again for its header line.
        options.motion.breathing = *pct / 100.0;
        // Set even for a value of 0: the transforms file depends on the option being given, not on
        // there being any motion.
        options.moving = true;
    }
    if (parser.isSet("shift")) {
        // "3,-1.5" gives two parts, each read as a number. "3" or "1,2,3" gives another count,
        // which leaves dx and dy empty and ends in the same message as a bad number.
        const QStringList parts = parser.value("shift").split(QLatin1Char(','));
        const auto dx = parts.size() == 2 ? realInRange(parts[0], -kMaxShift, kMaxShift) : std::nullopt;
        const auto dy = parts.size() == 2 ? realInRange(parts[1], -kMaxShift, kMaxShift) : std::nullopt;
        if (!dx || !dy) {
            printError(QStringLiteral("--shift must be two numbers of pixels DX,DY from %1 to %2, not \"%3\"")
                           .arg(-kMaxShift)
                           .arg(kMaxShift)
                           .arg(parser.value("shift")));
            return false;
        }
        options.motion.dx = *dx;
        options.motion.dy = *dy;
        options.moving = true;
    }
    return true;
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

    // Ties an option to its limits and to the field it fills. The name serves both for the lookup
    // in the parser and for the error message; the target points into the caller's options, so the
    // field is changed in place.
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
            // The user's own text is inserted last, so a "%1" typed in it is not taken for a
            // placeholder of this message.
            printError(QStringLiteral("-%1 must be a whole number from %2 to %3, not \"%4\"")
                           .arg(QLatin1String(o.name))
                           .arg(o.lo)
                           .arg(o.hi)
                           .arg(parser.value(o.name)));
            return false;
        }
        *o.target = *v;
    }

    // Checked after the loop because it needs both sides, typed or default. The product is formed
    // in 64 bits: 65500 x 65500 x 3 is 12,870,750,000, too large for int. A 20000 x 20000 frame
    // takes 1,200,000,000 bytes, reported as 1144 MB.
    const qint64 frameBytes = qint64(options.width) * options.height * 3;
    if (frameBytes > qint64(imgtools::kAllocationLimitMb) << 20) {
        printError(QStringLiteral("a %1 x %2 frame takes %3 MB, more than the %4 MB an image may take")
                       .arg(options.width)
                       .arg(options.height)
                       .arg(frameBytes >> 20)
                       .arg(imgtools::kAllocationLimitMb));
        return false;
    }
    if (parser.isSet("f")) {
        options.format = parser.value("f").toLower();
        if (options.format != "png" && options.format != "jpg" && options.format != "bmp") {
            printError(QStringLiteral("-f must be png, jpg or bmp, not \"%1\"").arg(parser.value("f")));
            return false;
        }
    }
    if (parser.isSet("seed")) {
        bool ok = false;
        // toUInt yields 0 for text it cannot read, and 0 is also a valid seed, so ok has to
        // decide.
        options.seed = parser.value("seed").toUInt(&ok);
        if (!ok) {
            printError(QStringLiteral("--seed must be a whole number from 0 to 4294967295, not \"%1\"")
                           .arg(parser.value("seed")));
            return false;
        }
    }
    if (parser.isSet("truth")) {
        options.truthFile = parser.value("truth");
        // suffix() is the part after the last dot, so "map.v2.BMP" passes, while an empty name or
        // one without a dot is refused here, before any frame is rendered.
        if (QFileInfo(options.truthFile).suffix().compare("bmp", Qt::CaseInsensitive) != 0) {
            printError(
                QStringLiteral("the height map is written as BMP: --truth needs a .bmp file name, not \"%1\"")
                    .arg(options.truthFile));
            return false;
        }
    }
    return readMotion(parser, options);
}

bool save(const QString &fileName, const QImage &image)
{
    Failure error;
    if (SaveImage(fileName, image, &error))
        return true;
    printError(QStringLiteral("cannot write %1: %2").arg(fileName, error.english()));
    return false;
}

// One line per frame: its file name and the six numbers of the map from frame 0's pixels to its own.
bool saveTransforms(const QString &fileName, const QStringList &frames,
                    const sampleseries::MovingSeries &series, const sampleseries::SeriesMotion &motion)
{
    QByteArray text =
        "# Frame k shows the point of the specimen that frame 0 shows at (x, y) at\n"
        "#   x' = a x + b y + c,  y' = d x + e y + f  (pixels, pixel centres at whole numbers)\n";
    // The "%" followed by a space is no placeholder and stays in the text: a breathing of 0.02 is
    // written as "2 %".
    text +=
        QStringLiteral(
            "# breathing %1 % per layer about the centre, drift %2, %3 px per layer\n# frame a b c d e f\n")
            .arg(100.0 * motion.breathing)
            .arg(motion.dx)
            .arg(motion.dy)
            .toUtf8();
    // The index picks both the name and the transform, so frames[k] must be the file of frame k.
    // writeSeries appends the names in that order.
    for (int k = 0; k < frames.size(); ++k) {
        text += QFileInfo(frames[k]).fileName().toUtf8();
        // Seventeen significant digits are enough for a double to be read back exactly.
        for (const double v : series.transform(k))
            text += ' ' + QByteArray::number(v, 'g', 17);
        text += '\n';
    }
    Failure error;
    if (imgtools::WriteFileAtomically(QFile::encodeName(fileName), text, &error))
        return true;
    printError(QStringLiteral("cannot write %1: %2").arg(fileName, error.english()));
    return false;
}

// Returns the exit code of the process. Frames come first, then the height map, then the
// transforms; the first failure ends the run and leaves the files already written in place.
int writeSeries(const Options &options)
{
    const QFileInfo dirInfo(options.outputDir);
    if (dirInfo.exists() && !dirInfo.isDir()) {
        printError(QStringLiteral("%1 exists and is not a folder").arg(options.outputDir));
        return kExitWriteFailed;
    }
    QDir dir(options.outputDir);
    // mkpath(".") creates the folder together with its missing parents and also succeeds when it
    // already exists. The test above gives a plain file of that name its own message.
    if (!dir.mkpath(QStringLiteral("."))) {
        printError(QStringLiteral("cannot create folder %1").arg(options.outputDir));
        return kExitWriteFailed;
    }

    // Without motion the series is the specimen's own. It keeps about 60 bytes a pixel (its
    // blurred copies): large frames may not fit.
    try {
        // Built inside the try, as are the frames below, so that running out of memory in either
        // ends in a message and an exit code instead of an uncaught exception.
        const sampleseries::MovingSeries series(options.width, options.height, options.frames, options.seed,
                                                options.motion);
        QStringList names;
        for (int k = 0; k < options.frames; ++k) {
            // The number is padded to two digits: frame 7 becomes sample_07.png, and a full series
            // of 100 ends at sample_99.png.
            const QString name = dir.filePath(
                QStringLiteral("sample_%1.%2").arg(k, 2, 10, QLatin1Char('0')).arg(options.format));
            if (!save(name, series.renderFrame(k)))
                return kExitWriteFailed;
            names << name;
        }
        // This name is used as typed, so a relative one starts from the current folder, whereas
        // the frames and the transforms go through dir into the output folder.
        if (!options.truthFile.isEmpty() && !save(options.truthFile, series.trueHeightMap()))
            return kExitWriteFailed;
        if (options.moving && !saveTransforms(dir.filePath(QStringLiteral("sample_transforms.txt")), names,
                                              series, options.motion))
            return kExitWriteFailed;
    } catch (const std::bad_alloc &) {
        printError(QStringLiteral("not enough memory for a %1 x %2 specimen")
                       .arg(options.width)
                       .arg(options.height));
        return kExitWriteFailed;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("focalis-sample"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a synthetic focus series: frame k (DIR/sample_kk.png, or .jpg, .bmp) is "
                       "focused at layer k of a "
                       "textured relief whose true height map (code 5*k) can be written as well."));
    parser.addOption({{"h", "help"}, "Shows this help."});
    parser.addOptions({
        {"o", "Folder for the frames (created if missing).", "DIR"},
        {"n", "Number of frames, 1..100 (default 8).", "FRAMES"},
        {"W", "Frame width in pixels, 1..65500 (default 800).", "WIDTH"},
        {"H", "Frame height in pixels, 1..65500 (default 600); at most 1024 MB a frame.", "HEIGHT"},
        {"f", "Format of the frames: png (default), jpg or bmp.", "FORMAT"},
        {"seed", "Seed of the specimen, 0..4294967295 (default 1).", "S"},
        {"truth", "Also write the true height map to FILE (.bmp, in frame 0's geometry).", "FILE"},
        {"breathing", "Magnification change per layer about the centre, percent, -10..10.", "PCT"},
        {"shift",
         "Drift per layer in pixels, DX,DY, each -100..100. With --breathing or --shift the true "
         "transforms are written to DIR/sample_transforms.txt.",
         "DX,DY"},
    });

    // parse() hands a failure back, where process() would print and exit by itself; this way the
    // hint is shown and the exit code is the program's own.
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        std::fprintf(stderr, "Try 'focalis-sample --help'.\n");
        return kExitBadArguments;
    }
    // Tested before readOptions, which would refuse a lone "--help" for lacking -o.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    Options options;
    if (!readOptions(parser, options))
        return kExitBadArguments;
    return writeSeries(options);
}
