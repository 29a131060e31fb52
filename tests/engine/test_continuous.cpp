// The continuous merge of a stream: frames merged in the order offered into the same stack as a
// StackRun of them, none dropped while the merge keeps up, and every frame that arrives while the
// merge is behind dropped and counted.
#include "ContinuousStack.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TestFrames.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::vector<QImage> streamFrames(int count)
{
    std::vector<QImage> frames;
    for (int k = 0; k < count; ++k)
        frames.push_back(testframes::texture(64, 48, unsigned(k + 1), 0.1 + 0.9 * ((k * 7) % count) / count));
    return frames;
}

bool sameBytes(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    for (int r = 0; r < a.height(); ++r)
        if (std::memcmp(a.constScanLine(r), b.constScanLine(r), std::size_t(a.width()) * 3) != 0)
            return false;
    return true;
}

void expectSameStack(PlastStruct &got, PlastStruct &want)
{
    EXPECT_TRUE(sameBytes(got.SharpBmp, want.SharpBmp));
    EXPECT_TRUE(sameBytes(got.ModelBmp, want.ModelBmp));
    for (int r = 0; r < want.Height - 1; ++r)
        ASSERT_EQ(std::memcmp(got.Focus[r], want.Focus[r], sizeof(float) * std::size_t(want.Width - 1)), 0);
}

// A merge that waits until the test lets it go, so that the stream can be faster than it.
class Gate
{
public:
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_wake.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = false;
};

} // namespace

// A source no faster than the merge (each frame offered once the one before is merged): no frame
// is dropped, the positions follow the arrival order, and the stack is StackRun's bit for bit.
TEST(ContinuousStackTest, AStreamTheMergeKeepsUpWithIsMergedWholeInArrivalOrder)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    const std::vector<QImage> frames = streamFrames(12);
    std::vector<int> positions;
    ContinuousStack stream(std::make_unique<StackRun>(5, 0), ContinuousStack::kDefaultDepth,
                           [&positions](StackRun &run, const QImage &frame, int position) {
                               positions.push_back(position);
                               return run.Merge(frame, position);
                           });
    for (std::size_t k = 0; k < frames.size(); ++k) {
        ASSERT_TRUE(stream.Offer(frames[k]));
        while (stream.Merged() < int(k) + 1)
            std::this_thread::yield();
        QImage shown;
        int merged = 0;
        ASSERT_TRUE(stream.TakeLatest(shown, merged));
        EXPECT_EQ(merged, int(k) + 1);
        EXPECT_FALSE(stream.TakeLatest(shown, merged)) << "nothing new is merged before the next frame";
    }
    stream.Finish();
    EXPECT_EQ(stream.Skipped(), 0);
    EXPECT_EQ(stream.Merged(), int(frames.size()));
    std::vector<int> inOrder(frames.size());
    for (std::size_t k = 0; k < inOrder.size(); ++k)
        inOrder[k] = int(k);
    EXPECT_EQ(positions, inOrder);

    StackRun reference(5, 0);
    for (std::size_t k = 0; k < frames.size(); ++k)
        reference.Merge(frames[k], int(k));
    expectSameStack(*stream.Run().Stack(), *reference.Stack());
}

// A source faster than the merge: while the first frame is being merged, the depth's frames wait
// and every further one is dropped and counted; the frames merged are the ones kept, in order.
TEST(ContinuousStackTest, FramesArrivingWhileTheMergeIsBehindAreDroppedAndCounted)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    const std::vector<QImage> frames = streamFrames(10);
    Gate gate;
    std::vector<const uchar *> mergedFrames;
    ContinuousStack stream(std::make_unique<StackRun>(5, 0), 3,
                           [&](StackRun &run, const QImage &frame, int position) {
                               gate.pass();
                               mergedFrames.push_back(frame.constBits());
                               return run.Merge(frame, position);
                           });
    std::vector<bool> accepted;
    for (const QImage &frame : frames)
        accepted.push_back(stream.Offer(frame));
    gate.open();
    stream.Finish();
    EXPECT_EQ(accepted,
              std::vector<bool>({true, true, true, false, false, false, false, false, false, false}));
    EXPECT_EQ(stream.Offered(), 10);
    EXPECT_EQ(stream.Merged(), 3);
    EXPECT_EQ(stream.Skipped(), 7);
    EXPECT_EQ(mergedFrames, std::vector<const uchar *>(
                                {frames[0].constBits(), frames[1].constBits(), frames[2].constBits()}));
    EXPECT_FALSE(stream.Offer(frames[0])) << "a finished stream takes no frame";

    StackRun reference(5, 0);
    for (int k = 0; k < 3; ++k)
        reference.Merge(frames[std::size_t(k)], k);
    expectSameStack(*stream.Run().Stack(), *reference.Stack());
}

// A frame of another size than the first would be merged only where it overlaps: it is left out
// and counted apart from the frames dropped for time.
TEST(ContinuousStackTest, FramesOfAnotherSizeAreRefusedAndCounted)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    ContinuousStack stream(std::make_unique<StackRun>(5, 0));
    EXPECT_TRUE(stream.Offer(testframes::texture(64, 48, 1, 0.5)));
    while (stream.Merged() < 1)
        std::this_thread::yield();
    EXPECT_FALSE(stream.Offer(testframes::texture(32, 48, 2, 0.5)));
    stream.Finish();
    EXPECT_EQ(stream.Refused(), 1);
    EXPECT_EQ(stream.Skipped(), 0);
    EXPECT_EQ(stream.Merged(), 1);
}

// A focus control's positions take the layers of their place on its grid; a grid finer than the
// relief's levels is made coarser only as far as its range needs, so that the layers keep the
// focus order and never pass the top level.
TEST(ContinuousStackTest, FocusPositionsTakeTheLayersOfTheirPlaceOnTheGrid)
{
    struct Case
    {
        int min, max, step;
        std::vector<std::pair<int, int>> positionLayer;
    };
    const std::vector<Case> cases{
        {0, 40, 1, {{0, 0}, {1, 1}, {4, 4}, {40, 40}}},
        {0, 255, 5, {{0, 0}, {5, 1}, {250, 50}, {255, 51}}}, // 52 positions: one layer each
        {0, 999, 1, {{0, 0}, {19, 0}, {20, 1}, {999, 49}}},  // 1000 positions: 20 to a layer
        {-50, 50, 2, {{-50, 0}, {-48, 1}, {50, 50}}},
        {0, 10, 1, {{-3, 0}, {25, 10}}}, // outside the range: at its edges
    };
    for (const Case &c : cases) {
        const FocusLayers layers(c.min, c.max, c.step);
        for (const auto &[position, layer] : c.positionLayer)
            EXPECT_EQ(layers.LayerOf(position), layer)
                << c.min << ".." << c.max << " step " << c.step << " at " << position;
        int before = -1;
        for (int p = c.min; p <= c.max; p += c.step) {
            EXPECT_GE(layers.LayerOf(p), before);
            before = layers.LayerOf(p);
        }
        EXPECT_LE(before, kTopLayerIndex);
    }
}

// Frames given a layer merge into it, as StackRun merges them at that position, and the layers
// are counted once each; without one the frames take a layer each until the relief's levels are
// used up, and the frames after are left out and counted, not piled onto the top level.
TEST(ContinuousStackTest, FramesTakeTheLayerGivenOrOneEachUntilTheLevelsAreUsedUp)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    const std::vector<QImage> frames = streamFrames(6);
    const std::vector<int> layers{1, 2, 3, 2, 3, 4};
    const auto offerOneByOne = [](ContinuousStack &stream, const QImage &frame, std::optional<int> layer) {
        const int before = stream.Merged();
        const bool taken = stream.Offer(frame, layer);
        while (taken && stream.Merged() == before)
            std::this_thread::yield();
        return taken;
    };
    ContinuousStack focused(std::make_unique<StackRun>(5, 0));
    for (std::size_t k = 0; k < frames.size(); ++k)
        ASSERT_TRUE(offerOneByOne(focused, frames[k], layers[k]));
    focused.Finish();
    EXPECT_EQ(focused.Merged(), 6);
    EXPECT_EQ(focused.Layers(), 4);
    StackRun reference(5, 0);
    for (std::size_t k = 0; k < frames.size(); ++k)
        reference.Merge(frames[k], layers[k]);
    expectSameStack(*focused.Run().Stack(), *reference.Stack());

    ContinuousStack own(std::make_unique<StackRun>(5, 0));
    const QImage small = testframes::texture(16, 12, 7, 0.5);
    for (int k = 0; k < kDistinctLevels; ++k)
        ASSERT_TRUE(offerOneByOne(own, small, std::nullopt)) << k;
    for (int k = 0; k < 3; ++k)
        EXPECT_FALSE(own.Offer(small));
    own.Finish();
    EXPECT_EQ(own.Merged(), kDistinctLevels);
    EXPECT_EQ(own.Layers(), kDistinctLevels);
    EXPECT_EQ(own.BeyondLevels(), 3);
    EXPECT_EQ(own.Skipped(), 0);
    EXPECT_FALSE(own.Run().LevelsExceeded());
}
