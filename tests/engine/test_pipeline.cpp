// The frame pipeline hands frames over in order, within its budget, and a run through it merges
// exactly what reading and merging one frame after the other gives.
#include "EngineTestSupport.h"
#include "FramePipeline.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TestFrames.h"
#include "imageneed.h"
#include "imgtools.h"

#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace {

constexpr int kWidth = 131, kHeight = 77, kZone = 3;

// A focus series in three formats; "missing" names a file that does not exist.
class PipelineTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const char *formats[] = {"png", "bmp", "jpg"};
        for (int k = 0; k < 7; ++k) {
            const QString name = dir.filePath(QStringLiteral("f%1.%2").arg(k).arg(formats[k % 3]));
            ASSERT_TRUE(
                SaveImage(name, testframes::texture(kWidth, kHeight, unsigned(k + 1), 0.3 + 0.1 * k)));
            names << name;
        }
    }

    static std::vector<QByteArray> native(const QStringList &list)
    {
        std::vector<QByteArray> files;
        for (const QString &name : list)
            files.push_back(QFile::encodeName(name));
        return files;
    }

    // The stack of reading each frame and merging it, one after the other on one thread.
    static std::unique_ptr<PlastStruct> sequential(const QStringList &list)
    {
        StackRun run(kZone, 1);
        for (int k = 0; k < list.size(); ++k) {
            QImage frame;
            if (LoadImage(list[k], frame))
                run.Merge(frame, k);
        }
        return run.Take();
    }

    static std::unique_ptr<PlastStruct> piped(const QStringList &list, FramePipeline::Options options,
                                              int *bitmaps = nullptr)
    {
        FramePipeline frames(native(list), options);
        StackRun run(kZone, options.threads);
        for (int k = 0; k < frames.Count(); ++k) {
            const FramePipeline::Frame frame = frames.Next();
            EXPECT_EQ(frame.position, k);
            if (!frame.error)
                run.Merge(*frame.image, k);
        }
        if (bitmaps)
            *bitmaps = frames.Slots();
        return run.Take();
    }

    static void expectSame(const PlastStruct &actual, const PlastStruct &expected, const std::string &what)
    {
        EXPECT_TRUE(actual.SharpBmp == expected.SharpBmp) << what;
        EXPECT_TRUE(actual.ModelBmp == expected.ModelBmp) << what;
        EXPECT_TRUE(sameMaps(actual.Focus, expected.Focus, expected.Height - 1, expected.Width - 1)) << what;
    }

    QTemporaryDir dir;
    QStringList names;
};

TEST_F(PipelineTest, GivesTheSequentialStackForEveryBudgetAndThreadCount)
{
    const std::unique_ptr<PlastStruct> expected = sequential(names);
    ASSERT_TRUE(expected);
    const std::int64_t frameBytes = std::int64_t(kWidth) * kHeight * 3;
    struct Budget
    {
        std::int64_t bytes;
        int bitmaps; // at most
    };
    // One frame (bitmap and file), three frames, all, and the pipeline's own.
    const Budget budgets[] = {{frameBytes + 1, 1}, {3 * frameBytes, 3}, {1 << 30, 7}, {0, 7}};
    for (const int threads : {1, 2, 0}) {
        for (const Budget &budget : budgets) {
            int bitmaps = 0;
            FramePipeline::Options options;
            options.threads = threads;
            options.memoryBytes = budget.bytes;
            const std::unique_ptr<PlastStruct> stack = piped(names, options, &bitmaps);
            const std::string what =
                "threads " + std::to_string(threads) + ", budget " + std::to_string(budget.bytes);
            ASSERT_TRUE(stack) << what;
            expectSame(*stack, *expected, what);
            EXPECT_LE(bitmaps, budget.bitmaps) << what;
            EXPECT_GE(bitmaps, 1) << what;
        }
    }
}

// Frames that cannot be read come out at their own positions; the stack starts at the first
// one read and holds its position's code, as the program's file run merges.
// Plain BMP frames are read in far less time than a merge takes: a few bitmaps ahead serve the
// whole series, the first frame's rows read over the pool, with the stack of reading each alone.
TEST_F(PipelineTest, PlainBmpSeriesReusesAFewBitmaps)
{
    QStringList bmps;
    for (int k = 0; k < 9; ++k) {
        const QString name = dir.filePath(QStringLiteral("plain%1.bmp").arg(k));
        ASSERT_TRUE(SaveImage(name, testframes::texture(kWidth, kHeight, unsigned(k + 11), 0.2 + 0.08 * k)));
        bmps << name;
    }
    const std::unique_ptr<PlastStruct> expected = sequential(bmps);
    for (const int threads : {0, 3}) {
        FramePipeline::Options options;
        options.threads = threads;
        int bitmaps = 0;
        expectSame(*piped(bmps, options, &bitmaps), *expected, "threads " + std::to_string(threads));
        EXPECT_LE(bitmaps, 3) << threads;
    }
}

TEST_F(PipelineTest, UnreadableFramesKeepTheirPositions)
{
    QStringList list = names;
    list[0] = dir.filePath("missing.png");
    list[4] = dir.filePath("missing.bmp");
    const std::unique_ptr<PlastStruct> expected = sequential(list);
    ASSERT_TRUE(expected);
    // The last row takes part in no merge: it keeps the code of the layer that started the stack.
    EXPECT_EQ(expected->ModelBmp.pixelColor(kWidth - 1, kHeight - 1), QColor(5, 5, 5));
    for (const int threads : {1, 0}) {
        FramePipeline frames(native(list), {threads, 0, {}});
        for (int k = 0; k < frames.Count(); ++k) {
            const FramePipeline::Frame frame = frames.Next();
            EXPECT_EQ(!frame.error, k != 0 && k != 4) << k;
        }
        FramePipeline::Options options;
        options.threads = threads;
        expectSame(*piped(list, options), *expected, "threads " + std::to_string(threads));
    }
}

// The stage sees every frame once, with its position, before the merge; its refusal makes the
// frame unreadable.
TEST_F(PipelineTest, StageRunsOnEachFrameBeforeItIsHandedOver)
{
    for (const int threads : {1, 0}) {
        std::mutex mutex;
        std::multiset<int> seen;
        FramePipeline::Options options;
        options.threads = threads;
        options.stage = [&](QImage &frame, int position, Failure *why) {
            const std::lock_guard lock(mutex);
            seen.insert(position);
            frame.setPixelColor(0, 0, QColor(position, 0, 0));
            *why = Failure(Failure::Cause::Other, QStringLiteral("refused"));
            return position != 2;
        };
        FramePipeline frames(native(names), options);
        for (int k = 0; k < frames.Count(); ++k) {
            const FramePipeline::Frame frame = frames.Next();
            if (k == 2) {
                ASSERT_TRUE(frame.error);
                EXPECT_EQ(frame.error->english(), QStringLiteral("refused"));
            } else {
                ASSERT_FALSE(frame.error) << k;
                EXPECT_EQ(frame.image->pixelColor(0, 0), QColor(k, 0, 0)) << k;
            }
        }
        EXPECT_EQ(seen, std::multiset<int>({0, 1, 2, 3, 4, 5, 6})) << threads;
    }
}

// A run that stops early (an error, the user's cancel) ends its pipeline while frames are still
// being read.
TEST_F(PipelineTest, EndsWhileFramesAreInFlight)
{
    for (int repeat = 0; repeat < 20; ++repeat) {
        FramePipeline frames(native(names), {0, 0, {}});
        EXPECT_FALSE(frames.Next().error);
    }
}

// What a run really holds: the stage sees each frame once it is decoded, and the frame is
// held until the merging thread asks for the next. The merging thread is slow, so that the
// pipeline reads ahead as far as it lets itself.
struct HeldFrames
{
    std::mutex mutex;
    std::int64_t bytes = 0, mostBytes = 0;
    int frames = 0, mostFrames = 0, staged = 0;

    FramePipeline::Stage stage()
    {
        return [this](QImage &frame, int, Failure *) {
            const std::lock_guard lock(mutex);
            bytes += frame.sizeInBytes();
            mostBytes = std::max(mostBytes, bytes);
            mostFrames = std::max(mostFrames, ++frames);
            ++staged;
            return true;
        };
    }

    void consume(FramePipeline &pipeline)
    {
        for (int k = 0; k < pipeline.Count(); ++k) {
            const FramePipeline::Frame frame = pipeline.Next();
            ASSERT_FALSE(frame.error) << k << " " << frame.error->english().toStdString();
            // Time for frames read ahead to arrive; fewer arrive when fewer may.
            for (int wait = 0; wait < 50; ++wait) {
                {
                    const std::lock_guard lock(mutex);
                    if (staged >= std::min(pipeline.Count(), k + 5))
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::lock_guard lock(mutex);
            bytes -= frame.image->sizeInBytes();
            --frames;
        }
    }
};

// Each frame counts at its own size, whatever the first frame's: a small first frame no longer
// lets every later, larger one be read at once.
TEST_F(PipelineTest, FramesInFlightStayWithinTheBudgetWhateverTheFirstFrame)
{
    QStringList list{dir.filePath("small.bmp")};
    ASSERT_TRUE(SaveImage(list[0], testframes::texture(16, 16, 1, 0.5)));
    for (int k = 0; k < 12; ++k) {
        list << dir.filePath(QStringLiteral("large%1.%2").arg(k).arg(k % 2 ? "bmp" : "jpg"));
        ASSERT_TRUE(SaveImage(list.back(), testframes::texture(600, 400, unsigned(k + 2), 0.4)));
    }
    constexpr std::int64_t kBudget = 3 << 20;
    HeldFrames held;
    FramePipeline::Options options;
    options.memoryBytes = kBudget;
    options.stage = held.stage();
    FramePipeline frames(native(list), options);
    ASSERT_FALSE(frames.Shortfall());
    held.consume(frames);
    EXPECT_LE(held.mostBytes, kBudget);
}

// A progressive JPEG keeps every coefficient of the picture while it is decoded: twice the
// bitmap's memory of a baseline one, and it counts so.
TEST_F(PipelineTest, ProgressiveJpegFramesCountTheirCoefficients)
{
    QStringList list;
    for (int k = 0; k < 8; ++k) {
        list << dir.filePath(QStringLiteral("progressive%1.jpg").arg(k));
        QImageWriter writer(list.back(), "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(testframes::texture(600, 400, unsigned(k + 1), 0.4)));
    }
    const std::int64_t bitmap = QImage(600, 400, QImage::Format_BGR888).sizeInBytes();
    HeldFrames held;
    FramePipeline::Options options;
    options.memoryBytes = bitmap * 5 / 2; // two bitmaps, not two bitmaps and their coefficients
    options.stage = held.stage();
    FramePipeline frames(native(list), options);
    held.consume(frames);
    EXPECT_EQ(held.mostFrames, 1);
}

// A series whose stack and largest frame exceed the limit is refused before any frame is read;
// one that fits one frame at a time is read one frame at a time.
TEST_F(PipelineTest, SeriesBeyondTheLimitIsRefusedBeforeAnyFrameIsRead)
{
    std::atomic<int> staged{0};
    FramePipeline::Options options;
    options.stage = [&](QImage &, int, Failure *) {
        ++staged;
        return true;
    };
    const std::int64_t pixels = std::int64_t(kWidth) * kHeight;
    const std::int64_t fixed = FramePipeline::kBaseMemory + FramePipeline::kStackBytesPerPixel * pixels;
    options.limitBytes = fixed + 1000; // not even one frame
    {
        FramePipeline frames(native(names), options);
        ASSERT_TRUE(frames.Shortfall());
        EXPECT_GT(frames.Shortfall()->neededBytes, fixed + pixels * 3);
        EXPECT_EQ(frames.Shortfall()->availableBytes, options.limitBytes);
    }
    EXPECT_EQ(staged.load(), 0);

    // Room for the frame that needs most, and not for any two.
    std::int64_t largest = 0, smallest = std::numeric_limits<std::int64_t>::max();
    for (const QString &name : names) {
        imgtools::ImageNeed need;
        ASSERT_TRUE(imgtools::MeasureImage(QFile::encodeName(name), need));
        largest = std::max(largest, need.peakBytes);
        smallest = std::min(smallest, need.peakBytes);
    }
    ASSERT_LT(largest, 2 * smallest);
    options.limitBytes = fixed + 2 * smallest - 1;
    FramePipeline frames(native(names), options);
    ASSERT_FALSE(frames.Shortfall());
    StackRun run(kZone, 0);
    for (int k = 0; k < frames.Count(); ++k) {
        const FramePipeline::Frame frame = frames.Next();
        ASSERT_FALSE(frame.error) << k;
        run.Merge(*frame.image, k);
    }
    EXPECT_EQ(frames.Slots(), 1);
    expectSame(*run.Take(), *sequential(names), "one frame at a time");
}

// Running out of memory while a frame is decoded on a worker reaches the merging thread when
// it asks for that frame; the pipeline then ends as after any early stop.
TEST_F(PipelineTest, OutOfMemoryWhileDecodingReachesTheMergingThread)
{
    for (const int threads : {1, 0}) {
        FramePipeline::Options options;
        options.threads = threads;
        options.stage = [](QImage &, int position, Failure *) {
            if (position == 2)
                throw std::bad_alloc();
            return true;
        };
        FramePipeline frames(native(names), options);
        EXPECT_FALSE(frames.Next().error);
        EXPECT_FALSE(frames.Next().error);
        EXPECT_THROW(frames.Next(), std::bad_alloc) << threads;
    }
}

} // namespace
