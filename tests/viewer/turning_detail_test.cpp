// The interactive level of detail's choice of a mesh step from what frames cost.
#include "TurningDetail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using relief::ChooseTurningStep;
using relief::FrameCost;
using relief::TurningDetail;

TEST(TurningDetail, StepsHalveTheCellsEach)
{
    const std::vector<int> expected{5, 7, 10, 14, 20, 28, 40, 57, 80, 113};
    for (int i = 0; i < static_cast<int>(expected.size()); ++i)
        EXPECT_EQ(relief::TurningStep(i), expected[static_cast<std::size_t>(i)]) << i;
}

// Costs in milliseconds: the fixed part and the cells' part of a frame at step 5, whose mesh has
// 100000 cells; a budget of 30 ms.
struct ChoiceCase
{
    std::string name;
    double fixedMs;
    double cellsMsAtFive;
    int current;
    int fullStep;
    int maxStep;
    int expected;
};

FrameCost CostOf(double fixedMs, double cellsMsAtFive)
{
    FrameCost cost;
    cost.fixedSeconds = fixedMs * 1e-3;
    cost.secondsPerCell = cellsMsAtFive * 1e-3 / 100000.0;
    cost.area = 100000.0 * 25.0;
    return cost;
}

TEST(TurningDetail, ChoosesTheFinestStepThatFitsWithHysteresis)
{
    const std::vector<ChoiceCase> cases{
        // A first choice takes the finest step that fits.
        {"FastFramesKeepTheFullStep", 0, 20, 0, 5, 80, 5},
        {"TwiceTooSlowFitsAtSeven", 0, 40, 0, 5, 80, 7},
        {"FourTimesTooSlowFitsAtTen", 0, 100, 0, 5, 80, 10},
        {"AFixedPartNeedsACoarserStep", 10, 100, 0, 5, 80, 14},
        {"NothingFitsStopsWhereTheCellsAreAQuarterOfTheFixedPart", 40, 100, 0, 5, 80, 20},
        {"NothingFitsWithoutAFixedPartGoesToTheCoarsest", 0, 10000, 0, 5, 40, 40},
        {"NeverFinerThanTheStillStep", 0, 10, 0, 20, 80, 20},
        // Hysteresis: a step that fits stays until a finer one fits within 85 % of the budget.
        {"AStepThatFitsStays", 0, 100, 10, 5, 80, 10},
        {"AFinerStepJustFittingIsNotTaken", 0, 55, 10, 5, 80, 10},
        {"AFinerStepWellWithinIsTaken", 0, 40, 10, 5, 80, 7},
        {"BackToTheFullStepWhenItFitsWellWithin", 0, 20, 10, 5, 80, 5},
        {"TwoStepsCoarserThanNeededStaysWhileTheNextFinerIsTight", 0, 110, 14, 5, 80, 14},
        {"AStepThatNoLongerFitsCoarsensAtOnce", 0, 100, 7, 5, 80, 10},
        {"ALastStepNoLongerOfferedIsChosenAfresh", 0, 100, 57, 5, 40, 10},
        {"ALastStepBelowTheStillStepIsChosenAfresh", 0, 10, 5, 20, 80, 20},
    };
    for (const ChoiceCase &c : cases)
        EXPECT_EQ(
            ChooseTurningStep(CostOf(c.fixedMs, c.cellsMsAtFive), c.current, c.fullStep, c.maxStep, 0.030),
            c.expected)
            << c.name;
}

TEST(TurningDetail, CostComesFromTheLatestStepsMeasured)
{
    TurningDetail detail(0.030);
    EXPECT_EQ(detail.Step(5, 80), 5) << "nothing measured yet";

    // One step measured: all of it counted per cell.
    detail.Measured(5, 100000, 0.060);
    FrameCost cost = detail.Cost();
    EXPECT_DOUBLE_EQ(cost.fixedSeconds, 0.0);
    EXPECT_DOUBLE_EQ(cost.secondsPerCell, 0.060 / 100000);
    EXPECT_DOUBLE_EQ(cost.area, 100000.0 * 25);
    EXPECT_EQ(detail.Step(5, 80), 10) << "7 would take 30.6 ms";

    // A second step tells the fixed part from the cells' part.
    detail.Measured(10, 25000, 0.030);
    cost = detail.Cost();
    EXPECT_NEAR(cost.secondsPerCell, 0.030 / 75000, 1e-15);
    EXPECT_NEAR(cost.fixedSeconds, 0.020, 1e-12);
    EXPECT_NEAR(cost.area, 25000.0 * 100, 1e-6);
    EXPECT_EQ(detail.Step(5, 80), 10) << "it fits; 7 would take 40 ms";

    // The same step again counts in the running mean of its frames, at a weight of 0.3.
    detail.Measured(10, 25000, 0.010);
    EXPECT_NEAR(detail.Cost().Predicted(10), 0.024, 1e-9);

    detail.Reset();
    EXPECT_EQ(detail.Step(5, 80), 5) << "forgotten";
}

// A renderer taking a fixed time plus a time per cell, each frame 15 % slower or 13 % faster than
// the last: the turning frames settle on one step and keep it; that step fits the budget even
// on the slow frames, and the next finer one would not fit within the margin (so the mesh is no
// coarser than the hysteresis asks). A fast renderer keeps the full step throughout.
TEST(TurningDetail, SettlesOnOneStepAndKeepsIt)
{
    struct Renderer
    {
        std::string name;
        double fixedSeconds;
        double secondsPerCell;
    };
    const double area = 100000.0 * 25;
    const double budget = relief::kTurningFrameSeconds;
    for (const Renderer &r : {Renderer{"fast", 0.002, 1e-8}, Renderer{"per cell", 0.0, 4e-7},
                              Renderer{"with a fixed part", 0.012, 4e-7}, Renderer{"grid lines", 0.004, 3e-6},
                              Renderer{"mostly fixed", 0.020, 1e-7}}) {
        const auto seconds = [&](int step) {
            return r.fixedSeconds + r.secondsPerCell * static_cast<long>(area / (step * step));
        };
        TurningDetail detail(budget);
        // The still frame first, at full detail.
        detail.Measured(5, 100000, seconds(5));
        std::vector<int> steps;
        for (int frame = 0; frame < 40; ++frame) {
            const int step = detail.Step(5, 80);
            steps.push_back(step);
            const double noise = frame % 2 == 0 ? 1.15 : 0.87;
            detail.Measured(step, static_cast<long>(area / (step * step)), noise * seconds(step));
        }
        const int settled = steps.back();
        for (std::size_t frame = 6; frame < steps.size(); ++frame)
            EXPECT_EQ(steps[frame], settled) << r.name << " frame " << frame;
        if (seconds(5) <= budget) {
            EXPECT_EQ(settled, 5) << r.name;
            EXPECT_EQ(steps.front(), 5) << r.name;
            continue;
        }
        EXPECT_LE(1.15 * seconds(settled), budget) << r.name << " at " << settled;
        int finer = 5;
        for (int i = 0; relief::TurningStep(i) < settled; ++i)
            finer = relief::TurningStep(i);
        EXPECT_GT(seconds(finer), relief::kFinerMargin * budget) << r.name << " at " << settled;
    }
}

} // namespace
