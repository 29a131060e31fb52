// The frame pipeline hands frames over in order, within its budget, and a run through it merges
// exactly what reading and merging one frame after the other gives.
#include "EngineTestSupport.h"
#include "FramePipeline.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TestFrames.h"
#include "imgtools.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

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
            if (frame.error.isEmpty())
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
        FramePipeline frames(native(list), {threads, 0});
        for (int k = 0; k < frames.Count(); ++k) {
            const FramePipeline::Frame frame = frames.Next();
            EXPECT_EQ(frame.error.isEmpty(), k != 0 && k != 4) << k;
        }
        FramePipeline::Options options;
        options.threads = threads;
        expectSame(*piped(list, options), *expected, "threads " + std::to_string(threads));
    }
}

// Each frame is handed over once, at its own position and with its own picture, in the order
// given, however many frames are read ahead.
TEST_F(PipelineTest, HandsEachFrameOverInOrderWithItsOwnPicture)
{
    for (const int threads : {1, 2, 0}) {
        FramePipeline frames(native(names), {threads, 0});
        ASSERT_EQ(frames.Count(), names.size());
        for (int k = 0; k < frames.Count(); ++k) {
            const FramePipeline::Frame frame = frames.Next();
            EXPECT_EQ(frame.position, k) << threads;
            ASSERT_TRUE(frame.error.isEmpty()) << k;
            QImage alone;
            ASSERT_TRUE(imgtools::ReadNativeImage(QFile::encodeName(names[k]), alone));
            EXPECT_TRUE(*frame.image == alone) << "frame " << k << ", threads " << threads;
        }
    }
}

// A run that stops early (an error, the user's cancel) ends its pipeline while frames are still
// being read.
TEST_F(PipelineTest, EndsWhileFramesAreInFlight)
{
    for (int repeat = 0; repeat < 20; ++repeat) {
        FramePipeline frames(native(names), {0, 0});
        EXPECT_TRUE(frames.Next().error.isEmpty());
    }
}

} // namespace
