// Alignment begun ahead of the merge, on a thread of its own: frames begun and then merged in
// that order get what the step would have given them at their merges, bit for bit; a frame
// begun and never merged is passed over; a frame not begun is aligned after those begun; what the
// step throws reaches the merge.
#include "AheadAlignment.h"
#include "FrameAligner.h"
#include "TestFrames.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

bool sameBytes(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    for (int r = 0; r < a.height(); ++r)
        if (std::memcmp(a.constScanLine(r), b.constScanLine(r), std::size_t(a.bytesPerLine())) != 0)
            return false;
    return true;
}

// A frame told apart by its grey level, and a step that notes the levels in the order aligned.
QImage level(int grey)
{
    return testframes::grey(16, 12, std::uint8_t(grey));
}

struct NotingStep
{
    std::mutex mutex;
    std::vector<int> order;
    StackRun::Alignment step()
    {
        return [this](const QImage &frame) {
            const int grey = qGray(frame.pixel(0, 0));
            if (grey == 99)
                throw std::runtime_error("the step failed");
            const std::lock_guard lock(mutex);
            order.push_back(grey);
            AlignedFrame aligned;
            aligned.image = frame;
            aligned.transform.m[2] = double(order.size()); // which call it was
            return aligned;
        };
    }
};

} // namespace

// A breathing, drifting series through FrameAligner: begun ahead, every frame (images, coverage,
// transforms) is what the aligner gives when called at the merges.
TEST(AheadAlignmentTest, FramesBegunAndMergedInOrderGetTheStepsResultsBitForBit)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    const QImage base = testframes::texture(160, 120, 3, 0.8);
    std::vector<QImage> frames;
    for (int k = 0; k < 5; ++k) {
        const double scale = 1.0 + 0.01 * k;
        frames.push_back(
            base.scaled(int(160 * scale), int(120 * scale), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .copy(k, k, 160, 120)
                .convertToFormat(QImage::Format_BGR888));
    }
    StackRun::Alignment plain = SeriesAlignment();
    auto ahead = std::make_shared<AheadAlignment>(SeriesAlignment());
    StackRun::Alignment step = AheadAlignment::Step(ahead);
    std::atomic<int> ready{0};
    // The first frame is merged before the next is begun, as a bracket's first frame is.
    const AlignedFrame first = step(frames[0]);
    EXPECT_TRUE(sameBytes(first.image, plain(frames[0]).image));
    for (std::size_t k = 1; k < frames.size(); ++k)
        ahead->Begin(frames[k].copy(), [&ready] { ++ready; });
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const AlignedFrame got = step(frames[k]);
        const AlignedFrame want = plain(frames[k]);
        EXPECT_TRUE(sameBytes(got.image, want.image)) << k;
        EXPECT_TRUE(sameBytes(got.coverage, want.coverage)) << k;
        EXPECT_EQ(got.transform.m, want.transform.m) << k;
        EXPECT_EQ(got.failure.has_value(), want.failure.has_value()) << k;
    }
    EXPECT_EQ(ready.load(), int(frames.size()) - 1);
}

TEST(AheadAlignmentTest, FramesPassedOverOrNotBegunKeepTheOrderAndFailuresReachTheMerge)
{
    const Watchdog watchdog(std::chrono::seconds(60));
    NotingStep noting;
    AheadAlignment ahead(noting.step());
    ahead.Begin(level(10));
    ahead.Begin(level(20));
    ahead.Begin(level(30));
    // 10 is never merged: passed over, 20 takes its own result.
    EXPECT_EQ(ahead.Align(level(20)).transform.m[2], 2.0);
    // Not begun: aligned after everything begun (30), at its merge.
    EXPECT_EQ(ahead.Align(level(40)).transform.m[2], 4.0);
    EXPECT_EQ(noting.order, (std::vector<int>{10, 20, 30, 40}));
    // 30's result was left behind by the frame merged without being begun.
    EXPECT_EQ(ahead.Align(level(30)).transform.m[2], 5.0);

    ahead.Begin(level(99));
    ahead.Begin(level(50));
    EXPECT_THROW(ahead.Align(level(99)), std::runtime_error);
    EXPECT_EQ(ahead.Align(level(50)).transform.m[2], 6.0);
}
