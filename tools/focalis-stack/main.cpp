// focalis-stack: merges a focus series of image files into the sharp image and, on request, the
// height map, with the program's layer stack, for batch work, scripts and benchmarks.
//
//   focalis-stack -o SHARP [-m MODEL] [-z ZONE] [-j THREADS] [--memory MB] [--align]
//                 [--um-per-pixel UM --um-per-layer UM] [--mesh FILE [--mesh-vertices N]]
//                 [--heights FILE] [--confidence FILE] FRAME...
//
// Nothing is written unless every frame was read; any error exits non-zero with a message.
#include "AlignerModule.h"
#include "FramePipeline.h"
#include "Metods3d.h"
#include "OutputFiles.h"
#include "ReliefOutputs.h"
#include "StackRun.h"
#include "WorkerPool.h"
#include "diskfile.h"
#include "imgtools.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kRunError = 1;

struct Options
{
    QString sharp;
    QString model;
    int zone = 5;
    int threads = 0;
    bool align = false;
    int memoryMb = 0; // frames read ahead may take this much; 0: the pipeline's own budget
    QStringList frames;
    ReliefOutputs relief;
};

void say(const QString &text)
{
    std::fputs((imgtools::NativeName(text) + '\n').constData(), stderr);
}

// The output goes to a folder that exists and takes new files, under a name that is no folder,
// in a format the image layer writes.
std::optional<QString> checkOutput(const QString &path, const char *what)
{
    if (!imgtools::CanSaveFormat(path))
        return QStringLiteral("%1 %2: unknown image format (use .bmp, .png, .jpg or .tif)").arg(what, path);
    Failure why;
    if (!imgtools::CheckWritable(imgtools::NativeName(path), &why))
        return QStringLiteral("%1 %2: %3").arg(what, path, why.english());
    return std::nullopt;
}

std::optional<int> parseInt(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Reads the command line into `options`; on a bad argument returns its message.
std::optional<QString> parseArguments(const QStringList &arguments, QCommandLineParser &parser,
                                      Options &options)
{
    const QCommandLineOption sharp({"o", "output"}, "Write the sharp image to <file>.", "file");
    const QCommandLineOption model({"m", "model"}, "Write the height map to <file>.", "file");
    const QCommandLineOption zone({"z", "zone"}, "Processing zone, 1..30 (default 5).", "zone", "5");
    const QCommandLineOption threads({"j", "threads"}, "Worker threads (default 0: all).", "count", "0");
    const QCommandLineOption memory("memory",
                                    "Memory for frames read ahead, in megabytes (default: what the stack "
                                    "leaves of about 440 MB, at least two frames). The whole run keeps "
                                    "within the memory available.",
                                    "MB", "0");
    parser.setApplicationDescription("Merges a focus series, frames in the order given, into one sharp image "
                                     "and a height map.");
    const QCommandLineOption align(
        "align", "Align each frame onto the first (focus breathing, drift) before merging.");
    parser.addOptions({sharp, model, zone, threads, memory, align});
    parser.addOptions(reliefOptions());
    parser.addHelpOption();
    parser.addPositionalArgument("frames", "Image files of the series, in the order taken.", "FRAME...");
    if (!parser.parse(arguments))
        return parser.errorText();
    if (parser.isSet("help"))
        return std::nullopt;

    options.sharp = parser.value(sharp);
    options.model = parser.value(model);
    options.frames = parser.positionalArguments();
    options.align = parser.isSet(align);
    if (options.sharp.isEmpty())
        return QStringLiteral("no output file: give -o SHARP");
    if (auto error = checkOutput(options.sharp, "output"))
        return error;
    if (!options.model.isEmpty()) {
        if (auto error = checkOutput(options.model, "model"))
            return error;
    }
    if (auto error = parseReliefOptions(parser, options.model, options.relief))
        return error;
    if (auto error = CheckOutputsApart(options.sharp, options.model, options.relief, options.frames))
        return error;
    const std::optional<int> zoneValue = parseInt(parser.value(zone));
    if (!zoneValue || *zoneValue < 1 || *zoneValue > 30)
        return QStringLiteral("zone %1: must be a whole number from 1 to 30").arg(parser.value(zone));
    options.zone = *zoneValue;
    const std::optional<int> threadValue = parseInt(parser.value(threads));
    if (!threadValue || *threadValue < 0)
        return QStringLiteral("threads %1: must be a whole number, 0 for all").arg(parser.value(threads));
    options.threads = *threadValue;
    const std::optional<int> memoryValue = parseInt(parser.value(memory));
    if (!memoryValue || *memoryValue < 0)
        return QStringLiteral("memory %1: must be a whole number of megabytes, 0 for the default")
            .arg(parser.value(memory));
    options.memoryMb = *memoryValue;
    if (options.frames.isEmpty())
        return QStringLiteral("no frames to stack");
    return std::nullopt;
}

// Merges the frames exactly as the program's file run does; false after an unreadable frame.
bool stackFrames(const Options &options, std::unique_ptr<StackRun> &result)
{
    const bool progress = isatty(STDERR_FILENO);
    const int count = int(options.frames.size());
    std::vector<QByteArray> files;
    for (const QString &name : options.frames)
        files.push_back(imgtools::NativeName(name));
    FramePipeline::Options reading;
    reading.threads = options.threads;
    reading.memoryBytes = std::int64_t(options.memoryMb) << 20;
    FramePipeline frames(std::move(files), reading);
    if (const auto &shortfall = frames.Shortfall()) {
        say(QStringLiteral("focalis-stack: not enough memory for this series: it needs about %1 MB, %2 MB "
                           "are available")
                .arg(shortfall->neededBytes >> 20)
                .arg(shortfall->availableBytes >> 20));
        return false;
    }
    StackRun::Alignment alignment;
    if (options.align) {
        QString why;
        std::shared_ptr<LoadedAligner> aligner =
            LoadedAligner::Load(QCoreApplication::applicationDirPath(), &why);
        if (!aligner) {
            say(QStringLiteral("focalis-stack: cannot align without the module %1: %2")
                    .arg(QString::fromLatin1(kAlignerModuleFile), why));
            return false;
        }
        aligner->SetThreads(options.threads);
        alignment = [aligner](const QImage &frame) { return aligner->Align(frame); };
    }
    result = std::make_unique<StackRun>(options.zone, options.threads, std::move(alignment));
    StackRun &run = *result;
    if (options.relief.WantsHeights())
        run.TrackHeights();
    for (int k = 0; k < count; ++k) {
        const QString &name = options.frames[k];
        if (progress)
            std::fprintf(stderr, "\r[%d/%d] %s\033[K", k + 1, count, imgtools::NativeName(name).constData());
        if (run.PassesLevels(k)) {
            if (progress)
                std::fputc('\n', stderr);
            say(StackRun::LevelsNotice());
        }
        const FramePipeline::Frame frame = frames.Next();
        if (!frame.error.isEmpty()) {
            if (progress)
                std::fputc('\n', stderr);
            say(QStringLiteral("focalis-stack: cannot read %1: %2").arg(name, frame.error));
            return false;
        }
        const AlignProblem problem = run.Merge(*frame.image, k);
        if (problem != AlignProblem::None) {
            if (progress)
                std::fputc('\n', stderr);
            say(QStringLiteral("focalis-stack: %1 could not be aligned (%2); merged as it is")
                    .arg(name, problem == AlignProblem::TooLittleTexture
                                   ? QStringLiteral("too little texture")
                                   : QStringLiteral("it does not match the frame before")));
        }
    }
    if (progress)
        std::fputc('\n', stderr);
    return true;
}

// Both results are written to temporary files first and then put in place together with the
// relief files, so that a failure leaves every path as it was and runs to the same names leave
// the files of one run.
bool saveResults(const Options &options, const StackRun &run, ReliefFiles &relief)
{
    const PlastStruct &stack = *run.Stack();
    struct Result
    {
        const QString &path;
        const QImage &image;
    };
    std::vector<Result> results{{options.sharp, stack.SharpBmp}};
    if (!options.model.isEmpty())
        results.push_back({options.model, stack.ModelBmp});
    // The files are encoded and written at the same time, each on its own thread; the heights
    // between layers are worked out and written beside them.
    std::vector<imgtools::PendingFile> files(results.size());
    std::vector<Failure> errors(results.size());
    std::vector<char> failed(results.size(), 0);
    const bool heights = options.relief.WantsHeights();
    QString heightsError;
    bool heightsFailed = false;
    const std::size_t jobs = results.size() + (heights ? 1 : 0);
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(options.threads == 1 ? 1 : int(jobs), [&](int) {
        for (std::size_t k; (k = std::size_t(next.fetch_add(1))) < jobs;) {
            if (k == results.size()) {
                heightsFailed = !relief.PrepareHeights(options.relief, run.Heights(), &heightsError);
                continue;
            }
            QByteArray bytes;
            if (!imgtools::EncodeImage(results[k].path, results[k].image, bytes, &errors[k]) ||
                !files[k].Write(imgtools::NativeName(results[k].path), bytes, &errors[k]))
                failed[k] = 1;
        }
    });
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (failed[k]) {
            say(QStringLiteral("focalis-stack: cannot write %1: %2")
                    .arg(results[k].path, errors[k].english()));
            return false;
        }
    }
    if (heightsFailed) {
        say(QStringLiteral("focalis-stack: %1").arg(heightsError));
        return false;
    }
    std::vector<imgtools::PendingFile *> pending;
    for (imgtools::PendingFile &file : files)
        pending.push_back(&file);
    for (imgtools::PendingFile *file : relief.Pending())
        pending.push_back(file);
    Failure why;
    if (!imgtools::PendingFile::CommitAll(pending, &why)) {
        say(QStringLiteral("focalis-stack: cannot put the results in place: %1").arg(why.english()));
        return false;
    }
    return true;
}

int run(const Options &options)
{
    std::unique_ptr<StackRun> stacked;
    if (!stackFrames(options, stacked))
        return kRunError;
    const PlastStruct *stack = stacked->Stack();
    // The mesh and the calibration are ready before the results go in place, and go with them.
    ReliefFiles relief;
    QString why;
    if (!relief.Prepare(options.relief, options.model, stack->ModelBmp, stack->SharpBmp, &why)) {
        say(QStringLiteral("focalis-stack: %1").arg(why));
        return kRunError;
    }
    if (!saveResults(options, *stacked, relief))
        return kRunError;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("focalis-stack");
    QStringList arguments;
    for (int k = 0; k < argc; ++k)
        arguments << imgtools::DecodeNativeName(argv[k]);
    QCommandLineParser parser;
    Options options;
    if (const auto error = parseArguments(arguments, parser, options)) {
        say(QStringLiteral("focalis-stack: %1").arg(*error));
        say(QStringLiteral("Try 'focalis-stack --help'."));
        return kUsageError;
    }
    if (parser.isSet("help")) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    // Memory that runs out anywhere ends the run; what was not yet in place is discarded.
    try {
        return run(options);
    } catch (const std::bad_alloc &) {
        if (isatty(STDERR_FILENO))
            std::fputc('\n', stderr); // after the progress line
        say(QStringLiteral("focalis-stack: not enough memory: the run was stopped"));
        return kRunError;
    }
}
