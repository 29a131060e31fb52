// focalis-stack: merges a focus series of image files into the sharp image and, on request, the
// height map, with the program's layer stack, for batch work, scripts and benchmarks.
//
//   focalis-stack -o SHARP [-m MODEL] [-z ZONE] [-j THREADS] [--memory MB]
//                 [--align [--reference auto|N] [--crop] [--resample cubic|linear]]
//                 [--blend layer|seamless] [--png-level LEVEL] [--um-per-pixel UM --um-per-layer UM]
//                 [--mesh FILE [--mesh-vertices N]] [--heights FILE] [--confidence FILE] FRAME...
//
// Nothing is written unless every frame was read; any error exits non-zero with a message.
#include "AlignerModule.h"
#include "CommandLine.h"
#include "FramePipeline.h"
#include "LaidAhead.h"
#include "Metods3d.h"
#include "OutputFiles.h"
#include "ReliefOutputs.h"
#include "StackRun.h"
#include "WorkerPool.h"
#include "diskfile.h"
#include "imgtools.h"
#include "sharpness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using cli::kRunError;
using cli::kUsageError;
using cli::Say;

struct Options
{
    QString sharp;
    QString model;
    int zone = 5;
    int threads = 0;
    bool align = false;
    AlignSettings alignment;
    BlendMode blend = BlendMode::Layer;
    int memoryMb = 0; // frames read ahead may take this much; 0: the pipeline's own budget
    int pngLevel = imgtools::kDefaultPngLevel;
    QStringList frames;
    ReliefOutputs relief;
};

// The output goes to a folder that exists and takes new files, under a name that is no folder,
// in a format the image layer writes.
bool checkOutput(const QString &path, const char *what, Failure *why)
{
    if (!imgtools::CanSaveFormat(path))
        return Fail(
            why,
            Failure(
                Failure::Cause::UnknownFormat,
                QStringLiteral("%1 %2: unknown image format (use .bmp, .png, .jpg or .tif)").arg(what, path),
                path));
    Failure reason;
    if (!imgtools::CheckWritable(imgtools::NativeName(path), &reason))
        return Fail(why, reason.withDetail(QStringLiteral("%1 %2: %3").arg(what, path, reason.english())));
    return true;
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
        "align", "Align the frames onto one of them (focus breathing, drift) before merging; frames that "
                 "do not fit in memory are read twice.");
    const QCommandLineOption reference(
        "reference",
        "With --align: the frame whose geometry the result takes, auto (default: the one whose field every "
        "other frame covers) or its number from 0 (the first frame).",
        "frame", "auto");
    const QCommandLineOption crop("crop",
                                  "With --align: keep only the field that every frame covers (default: "
                                  "the reference's size, its margins from the frames that reach them).");
    const QCommandLineOption resample(
        "resample",
        "With --align: cubic (default: every frame resampled alike, detail kept) or linear (bilinear, the "
        "reference as it is).",
        "kernel", "cubic");
    const QCommandLineOption pngLevel(
        "png-level",
        "Compression of PNG outputs, 0 (none) to 9 (default 1: runs only, fast); "
        "2 to 9 are zlib's levels, slower. The pixels are the same.",
        "level", QString::number(imgtools::kDefaultPngLevel));
    const QCommandLineOption blend(
        "blend",
        "How the sharp image is made: 'layer' takes each pixel from its sharpest frame (default); "
        "'seamless' blends the frames over several scales, without seams, halos or patchwork (the "
        "height map is the same).",
        "mode", "layer");
    parser.addOptions(
        {sharp, model, zone, threads, memory, align, reference, crop, resample, blend, pngLevel});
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
    if (!options.align && (parser.isSet(reference) || parser.isSet(crop) || parser.isSet(resample)))
        return QStringLiteral("--reference, --crop and --resample need --align");
    if (parser.value(reference) != QLatin1String("auto")) {
        const std::optional<int> index = parseInt(parser.value(reference));
        if (!index || *index < 0)
            return QStringLiteral("reference %1: must be auto or a frame number from 0")
                .arg(parser.value(reference));
        options.alignment.reference = *index;
    }
    options.alignment.crop = parser.isSet(crop);
    if (parser.value(resample) == QLatin1String("linear"))
        options.alignment.kernel = AlignKernel::Linear;
    else if (parser.value(resample) != QLatin1String("cubic"))
        return QStringLiteral("resample %1: must be cubic or linear").arg(parser.value(resample));
    const std::optional<BlendMode> blendValue = BlendModeFromName(parser.value(blend));
    if (!blendValue)
        return QStringLiteral("blend %1: must be layer or seamless").arg(parser.value(blend));
    options.blend = *blendValue;
    if (options.sharp.isEmpty())
        return QStringLiteral("no output file: give -o SHARP");
    Failure refused;
    if (!checkOutput(options.sharp, "output", &refused) ||
        (!options.model.isEmpty() && !checkOutput(options.model, "model", &refused)) ||
        !parseReliefOptions(parser, options.model, options.relief, &refused) ||
        !CheckOutputsApart(options.sharp, options.model, options.relief, options.frames, &refused))
        return refused.english();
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
    const std::optional<int> levelValue = parseInt(parser.value(pngLevel));
    if (!levelValue || *levelValue < 0 || *levelValue > 9)
        return QStringLiteral("png-level %1: must be a whole number from 0 to 9").arg(parser.value(pngLevel));
    options.pngLevel = *levelValue;
    if (options.frames.isEmpty())
        return QStringLiteral("no frames to stack");
    if (options.alignment.reference >= int(options.frames.size()))
        return QStringLiteral("reference %1: the series has %2 frames")
            .arg(options.alignment.reference)
            .arg(options.frames.size());
    return std::nullopt;
}

std::vector<QByteArray> nativeNames(const QStringList &names)
{
    std::vector<QByteArray> files;
    for (const QString &name : names)
        files.push_back(imgtools::NativeName(name));
    return files;
}

// Tells the frames that cannot be read within the memory; false then.
bool fits(const FramePipeline &frames)
{
    if (const auto &shortfall = frames.Shortfall()) {
        Say(QStringLiteral("focalis-stack: not enough memory for this series: it needs about %1 MB, %2 MB "
                           "are available")
                .arg(shortfall->neededBytes >> 20)
                .arg(shortfall->availableBytes >> 20));
        return false;
    }
    return true;
}

// What the alignment's first reading leaves: the layout, and the frames kept for the second.
struct FirstReading
{
    std::shared_ptr<const SeriesLayout> layout; // null after an unreadable frame
    std::vector<QImage> kept;                   // null where a frame is read again
    std::int64_t keptBytes = 0;
    std::int64_t framePixels = 0; // the first frame's
};

// The aligner module and the first pass's measurer, loaded on a thread of its own while the first
// frames are decoded: the module's libraries take about as long to load as a frame to decode.
struct Aligning
{
    std::shared_ptr<LoadedAligner> aligner; // null when the module could not be loaded
    std::shared_ptr<SeriesMeasurer> measurer;
    Failure why;
};

// On one thread (`threads` 1) the module is loaded where it is first needed.
std::shared_future<Aligning> loadAligner(const QString &programDir, int count, int threads)
{
    return std::async(threads == 1 ? std::launch::deferred : std::launch::async,
                      [programDir, count, threads] {
                          Aligning out;
                          out.aligner = LoadedAligner::Load(programDir, &out.why);
                          if (out.aligner) {
                              // The run measures and lays different frames side by side on its
                              // own threads; OpenCV's threads within each call would only contend.
                              // A step's sums go to the pool's workers that the readers leave.
                              out.aligner->SetThreads(1);
                              out.measurer =
                                  out.aligner->Measurer(count, WorkerPool::Shared().ForEach(threads));
                          }
                          return out;
                      })
        .share();
}

// The alignment's first pass: every frame measured as it is read, and each step between
// neighbours as soon as both are in (on the readers' threads). Frames are kept for the second
// pass while they take at most half of what frames read ahead may take, and are no more than the
// run reads at once, so that the series is read only once where it fits.
FirstReading readForLayout(const Options &options, const FramePipeline::Options &reading,
                           const std::shared_future<Aligning> &loading)
{
    const int count = int(options.frames.size());
    std::vector<QSize> sizes{std::size_t(count)};
    FirstReading out;
    out.kept.resize(std::size_t(count));
    std::mutex keeping;
    // No more than the run reads at once: a run on one thread holds one frame at a time.
    const int keepable = reading.threads == 1 ? 0 : WorkerPool::Shared().Workers();
    int keptFrames = 0;
    FramePipeline::Options measuring = reading;
    measuring.stage = [&](QImage &frame, int position, Failure *) {
        const Aligning &aligning = loading.get();
        if (!aligning.aligner)
            return false; // the run ends with the module's reason
        aligning.aligner->Add(*aligning.measurer, frame, position);
        sizes[std::size_t(position)] = frame.size();
        const std::int64_t budget =
            reading.memoryBytes > 0
                ? reading.memoryBytes
                : FramePipeline::DefaultBudget(std::int64_t(frame.width()) * frame.height());
        const std::lock_guard lock(keeping);
        if (keptFrames < keepable && out.keptBytes + frame.sizeInBytes() <= budget / 2) {
            ++keptFrames;
            out.keptBytes += frame.sizeInBytes();
            out.kept[std::size_t(position)] = std::exchange(frame, QImage());
        }
        return true;
    };
    {
        FramePipeline frames(nativeNames(options.frames), measuring);
        if (!fits(frames))
            return out;
        if (!loading.get().aligner) {
            Say(QStringLiteral("focalis-stack: cannot align without the module %1: %2")
                    .arg(QString::fromLatin1(kAlignerModuleFile), loading.get().why.english()));
            return out;
        }
        for (int k = 0; k < count; ++k) {
            const FramePipeline::Frame frame = frames.Next();
            if (frame.error) {
                Say(QStringLiteral("focalis-stack: cannot read %1: %2")
                        .arg(options.frames[k], frame.error->english()));
                return out;
            }
        }
    }
    out.framePixels = std::int64_t(sizes.front().width()) * sizes.front().height();
    const Aligning &aligning = loading.get();
    out.layout = aligning.aligner->Layout(aligning.aligner->Finish(*aligning.measurer), sizes.front(),
                                          options.alignment);
    return out;
}

// The frames of the merge in order: with alignment, those kept from the first reading laid
// ahead on the worker pool, the others read again and laid by their readers.
class MergeFrames
{
    // Frames laid ahead of the merge at once.
    static constexpr std::int64_t kLaidAhead = 2;

public:
    MergeFrames(const Options &options, FramePipeline::Options reading, const LoadedAligner *aligner,
                FirstReading first)
    {
        const int count = int(options.frames.size());
        std::vector<QByteArray> rest;
        for (int k = 0; k < count; ++k) {
            if (first.kept.empty() || first.kept[std::size_t(k)].isNull()) {
                rest.push_back(imgtools::NativeName(options.frames[k]));
                m_restPositions.push_back(k);
            }
        }
        if (aligner) {
            m_laid.resize(std::size_t(count));
            reading.stage = [this, aligner, layout = first.layout](QImage &frame, int index, Failure *) {
                const int position = m_restPositions[std::size_t(index)];
                AlignedFrame &out = m_laid[std::size_t(position)];
                out = aligner->Lay(*layout, frame, position);
                frame = std::exchange(out.image, QImage());
                return true;
            };
            if (reading.memoryBytes > 0 && first.keptBytes > 0)
                reading.memoryBytes = std::max<std::int64_t>(reading.memoryBytes - first.keptBytes, 1);
            // Kept frames are laid at most kLaidAhead at once, within the memory left beside the
            // kept ones (each frame being laid or waiting holds its laid bitmap and coverage beside
            // the kept frame it replaces): the merge of the next frame and the laying of the ones
            // it needs next come first, and the bands of a frame laid ahead take only the workers
            // that the merge leaves.
            const std::int64_t budget = reading.memoryBytes > 0
                                            ? reading.memoryBytes
                                            : FramePipeline::DefaultBudget(first.framePixels);
            const std::int64_t perFrame = std::max<std::int64_t>(first.framePixels * 4, 1);
            const int ahead = int(std::clamp<std::int64_t>((budget / 2) / perFrame, 1, kLaidAhead));
            m_ahead = std::make_unique<LaidAhead>(
                std::move(first.kept),
                [aligner, layout = first.layout, parallel = WorkerPool::Shared().ForEach(reading.threads),
                 behind = WorkerPool::Shared().ForEachBehind(reading.threads)](const QImage &frame,
                                                                               int position, bool waited) {
                    return aligner->Lay(*layout, frame, position, waited ? parallel : behind);
                },
                ahead);
        }
        m_reader = std::make_unique<FramePipeline>(std::move(rest), reading);
    }
    ~MergeFrames()
    {
        // The readers and the frames being laid use what this object holds.
        m_reader.reset();
        m_ahead.reset();
    }

    const FramePipeline &Reader() const { return *m_reader; }

    // The frame at `position` (in order) laid for the merge, or why it could not be read.
    std::optional<Failure> Next(int position, AlignedFrame &frame)
    {
        if (m_ahead && m_ahead->Kept(position)) {
            frame = m_ahead->Take(position);
            return std::nullopt;
        }
        const FramePipeline::Frame read = m_reader->Next();
        if (read.error)
            return read.error;
        if (m_ahead) {
            frame = std::move(m_laid[std::size_t(position)]);
            m_laid[std::size_t(position)] = AlignedFrame();
        } else {
            frame = AlignedFrame();
        }
        frame.image = *read.image;
        return std::nullopt;
    }

private:
    std::vector<int> m_restPositions;
    // What the second pass's readers laid, less the image, which takes the frame's place.
    std::vector<AlignedFrame> m_laid;
    std::unique_ptr<LaidAhead> m_ahead;
    std::unique_ptr<FramePipeline> m_reader;
};

// Merges the frames exactly as the program's file run does; false after an unreadable frame.
bool stackFrames(const Options &options, std::unique_ptr<StackRun> &result)
{
    const bool progress = isatty(STDERR_FILENO);
    const int count = int(options.frames.size());
    FramePipeline::Options reading;
    reading.threads = options.threads;
    reading.memoryBytes = std::int64_t(options.memoryMb) << 20;
    std::shared_ptr<LoadedAligner> aligner;
    FirstReading first;
    if (options.align) {
        const std::shared_future<Aligning> loading =
            loadAligner(QCoreApplication::applicationDirPath(), count, options.threads);
        // The merge starts only after the first reading: the stack's tables are made meanwhile.
        if (options.threads != 1)
            WorkerPool::Shared().Post([] { sharpness::PrepareTables(); });
        first = readForLayout(options, reading, loading);
        if (!first.layout)
            return false;
        aligner = loading.get().aligner;
    }
    MergeFrames frames(options, reading, aligner.get(), std::move(first));
    if (!fits(frames.Reader()))
        return false;
    result = std::make_unique<StackRun>(options.zone, options.threads, StackRun::Alignment(), options.blend);
    StackRun &run = *result;
    // Unaligned, the stack takes the first frame's size: the heights' memory is made ready while
    // it is read.
    if (options.relief.WantsHeights())
        run.TrackHeights(options.align ? QSize() : frames.Reader().HeaderSize(0));
    for (int k = 0; k < count; ++k) {
        const QString &name = options.frames[k];
        if (progress)
            std::fprintf(stderr, "\r[%d/%d] %s\033[K", k + 1, count, imgtools::NativeName(name).constData());
        if (run.PassesLevels(k)) {
            if (progress)
                std::fputc('\n', stderr);
            Say(StackRun::LevelsNotice());
        }
        AlignedFrame merged;
        if (const std::optional<Failure> error = frames.Next(k, merged)) {
            if (progress)
                std::fputc('\n', stderr);
            Say(QStringLiteral("focalis-stack: cannot read %1: %2").arg(name, error->english()));
            return false;
        }
        Failure unaligned;
        const bool aligned = run.Merge(merged, k, &unaligned);
        if (!aligned) {
            if (progress)
                std::fputc('\n', stderr);
            Say(QStringLiteral("focalis-stack: %1 could not be aligned (%2); merged as it is")
                    .arg(name, unaligned.english()));
        }
    }
    if (progress)
        std::fputc('\n', stderr);
    return true;
}

// Both results are written to temporary files first and then put in place together with the
// relief files, so that a failure leaves every path as it was and runs to the same names leave
// the files of one run.
bool saveResults(const Options &options, StackRun &run, ReliefFiles &relief)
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
    // The files are encoded and written at the same time, each on its own thread, and each
    // encoder shares its own work out over the pool as well; the heights between layers are
    // worked out and written beside them.
    imgtools::EncodeOptions encoding;
    encoding.pngLevel = options.pngLevel;
    encoding.parallel = WorkerPool::Shared().ForEach(options.threads);
    std::vector<imgtools::PendingFile> files(results.size());
    std::vector<Failure> errors(results.size());
    std::vector<char> failed(results.size(), 0);
    const bool heights = options.relief.WantsHeights();
    Failure heightsError;
    bool heightsFailed = false;
    const std::size_t jobs = results.size() + (heights ? 1 : 0);
    std::atomic<int> next{0};
    // The heights go first: working them out and writing them takes longest, and a worker that
    // wakes late should find an image to write rather than them.
    WorkerPool::Shared().Run(options.threads == 1 ? 1 : int(jobs), [&](int) {
        for (std::size_t job; (job = std::size_t(next.fetch_add(1))) < jobs;) {
            if (heights && job == 0) {
                // The run merges no more frames: its heights take the memory of its records.
                auto estimate = std::make_shared<HeightEstimate>(run.TakeHeights());
                heightsFailed = !relief.PrepareHeights(options.relief, *estimate, &heightsError);
                // Unmapping the heights' memory page by page would hold up the files' commit.
                WorkerPool::Shared().Post([estimate]() mutable { estimate.reset(); });
                continue;
            }
            const std::size_t k = heights ? job - 1 : job;
            if (!imgtools::WriteImage(imgtools::NativeName(results[k].path), results[k].image, files[k],
                                      &errors[k], encoding))
                failed[k] = 1;
        }
    });
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (failed[k]) {
            Say(QStringLiteral("focalis-stack: cannot write %1: %2")
                    .arg(results[k].path, errors[k].english()));
            return false;
        }
    }
    if (heightsFailed) {
        Say(QStringLiteral("focalis-stack: %1").arg(heightsError.english()));
        return false;
    }
    std::vector<imgtools::PendingFile *> pending;
    for (imgtools::PendingFile &file : files)
        pending.push_back(&file);
    for (imgtools::PendingFile *file : relief.Pending())
        pending.push_back(file);
    Failure why;
    if (!imgtools::PendingFile::CommitAll(pending, &why)) {
        Say(QStringLiteral("focalis-stack: cannot put the results in place: %1").arg(why.english()));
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
    Failure why;
    if (!relief.Prepare(options.relief, options.model, stack->ModelBmp, stack->SharpBmp, &why)) {
        Say(QStringLiteral("focalis-stack: %1").arg(why.english()));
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
    QCommandLineParser parser;
    Options options;
    if (const std::optional<int> done =
            cli::ReadArguments(QStringLiteral("focalis-stack"), argc, argv, parser, options, parseArguments))
        return *done;
    // Memory that runs out anywhere ends the run; what was not yet in place is discarded.
    try {
        return run(options);
    } catch (const std::bad_alloc &) {
        if (isatty(STDERR_FILENO))
            std::fputc('\n', stderr); // after the progress line
        Say(QStringLiteral("focalis-stack: not enough memory: the run was stopped"));
        return kRunError;
    }
}
