// Taking back a run's last merge: the stack returns bit for bit to what it was before it, and
// only one merge can be taken back; with the layer pick and with the seamless blend.
#include "Metods3d.h"
#include "StackRun.h"
#include "TestFrames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kZone = 3;

// The sharpness rows read straight from the stack.
std::vector<float> focusOf(const PlastStruct &stack)
{
    std::vector<float> values;
    for (int r = 0; r < stack.Height - 1; ++r)
        values.insert(values.end(), stack.Focus[r], stack.Focus[r] + (stack.Width - 1));
    return values;
}

// The stack's whole state, images and sharpness.
struct StackState
{
    QImage sharp, model;
    std::vector<float> focus;
    explicit StackState(const PlastStruct &stack)
        : sharp(stack.SharpBmp.copy()), model(stack.ModelBmp.copy()), focus(focusOf(stack))
    {
    }
};

void expectSame(const PlastStruct &stack, const StackState &state)
{
    EXPECT_EQ(stack.SharpBmp, state.sharp);
    EXPECT_EQ(stack.ModelBmp, state.model);
    // Bit for bit: the floats compared as stored, not within a tolerance.
    const std::vector<float> focus = focusOf(stack);
    ASSERT_EQ(focus.size(), state.focus.size());
    EXPECT_EQ(0, std::memcmp(focus.data(), state.focus.data(), focus.size() * sizeof(float)));
}

} // namespace

class StackRunUndo : public testing::TestWithParam<BlendMode>
{
};

TEST_P(StackRunUndo, TheLastMergeIsTakenBackBitForBitOnce)
{
    const std::vector<QImage> frames{testframes::texture(48, 32, 1, 0.2), testframes::texture(48, 32, 2, 0.9),
                                     testframes::noise(48, 32, 3), testframes::blackWhite(48, 32, 4)};
    StackRun run(kZone, 2, {}, GetParam());
    run.KeepUndo(true);
    EXPECT_FALSE(run.CanUndo());
    run.Merge(frames[0], 0);
    run.Merge(frames[1], 1);
    const StackState beforeThird(*run.Stack());
    run.Merge(frames[2], 2);
    // The third frame changes the stack, so that the test can see it go back.
    ASSERT_NE(run.Stack()->ModelBmp, beforeThird.model);

    ASSERT_TRUE(run.CanUndo());
    EXPECT_TRUE(run.Undo());
    expectSame(*run.Stack(), beforeThird);
    EXPECT_FALSE(run.CanUndo());
    EXPECT_FALSE(run.Undo());
    expectSame(*run.Stack(), beforeThird);

    // After the undo the run goes on as if the frame had never come: the same stack as a run
    // that merged frames 0, 1, 3.
    run.Merge(frames[3], 2);
    StackRun straight(kZone, 1, {}, GetParam());
    for (int k : {0, 1, 3})
        straight.Merge(frames[std::size_t(k)], k == 3 ? 2 : k);
    expectSame(*run.Stack(), StackState(*straight.Stack()));
}

TEST_P(StackRunUndo, TakingBackTheFirstFrameLeavesNoStackAndWithoutUndoNothingIsKept)
{
    StackRun run(kZone, 1, {}, GetParam());
    run.KeepUndo(true);
    run.Merge(testframes::noise(20, 10, 5), 0);
    ASSERT_TRUE(run.Undo());
    EXPECT_EQ(run.Stack(), nullptr);
    // The run starts afresh: its next frame is a first frame again.
    run.Merge(testframes::noise(20, 10, 6), 1);
    StackRun fresh(kZone, 1, {}, GetParam());
    fresh.Merge(testframes::noise(20, 10, 6), 1);
    expectSame(*run.Stack(), StackState(*fresh.Stack()));

    StackRun plain(kZone, 1, {}, GetParam());
    plain.Merge(testframes::noise(20, 10, 5), 0);
    plain.Merge(testframes::noise(20, 10, 6), 1);
    EXPECT_FALSE(plain.CanUndo());
    EXPECT_FALSE(plain.Undo());
    EXPECT_NE(plain.Stack(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Blends, StackRunUndo, testing::Values(BlendMode::Layer, BlendMode::Seamless),
                         [](const testing::TestParamInfo<BlendMode> &info) {
                             return info.param == BlendMode::Seamless ? "Seamless" : "Layer";
                         });
