#include "TurningDetail.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace relief {

namespace {

// The weight of a new frame in the running mean of its step's frames.
constexpr double kNewWeight = 0.3;

} // namespace

int TurningStep(int index)
{
    return static_cast<int>(std::lround(5.0 * std::pow(2.0, index / 2.0)));
}

int ChooseTurningStep(const FrameCost &cost, int current, int fullStep, int maxStep, double budget)
{
    std::vector<int> steps{fullStep};
    for (int i = 0; TurningStep(i) <= maxStep; ++i)
        if (TurningStep(i) > fullStep)
            steps.push_back(TurningStep(i));

    const auto fits = [&](double share) {
        return std::find_if(steps.begin(), steps.end(),
                            [&](int step) { return cost.Predicted(step) <= share * budget; });
    };
    int target = steps.back();
    if (const auto fitting = fits(1.0); fitting != steps.end())
        target = *fitting;
    else {
        // Nothing fits: go no coarser than where the cells' part falls below a quarter of the
        // fixed one, which no mesh takes away.
        const auto enough = std::find_if(steps.begin(), steps.end(), [&](int step) {
            return cost.Predicted(step) - cost.fixedSeconds <= 0.25 * cost.fixedSeconds;
        });
        if (enough != steps.end())
            target = *enough;
    }

    if (std::find(steps.begin(), steps.end(), current) == steps.end() || target >= current)
        return target;
    // A finer step fits: taken only with a margin, so that the frame time hovering about the
    // budget does not flip the mesh.
    const auto finer = fits(kFinerMargin);
    return finer != steps.end() && *finer < current ? *finer : current;
}

void TurningDetail::Measured(int step, long cells, double seconds)
{
    Sample &sample = m_samples[step];
    if (sample.order == 0) {
        sample.seconds = seconds;
        sample.cells = static_cast<double>(cells);
    } else {
        // The running mean of the latest frames: one slow frame does not coarsen the mesh.
        sample.seconds += kNewWeight * (seconds - sample.seconds);
        sample.cells += kNewWeight * (static_cast<double>(cells) - sample.cells);
    }
    sample.order = ++m_count;
    m_lastStep = step;
}

void TurningDetail::Reset()
{
    m_samples.clear();
    m_step = 0;
    m_lastStep = 0;
}

FrameCost TurningDetail::Cost() const
{
    const auto latest = m_samples.find(m_lastStep);
    if (latest == m_samples.end())
        return {};
    const Sample &last = latest->second;
    FrameCost cost;
    cost.area = last.cells * double(m_lastStep) * m_lastStep;
    if (last.cells <= 0.0) {
        cost.fixedSeconds = last.seconds;
        return cost;
    }
    cost.secondsPerCell = last.seconds / last.cells;
    // The most recent other step whose cell count differs enough to tell the parts apart.
    const Sample *other = nullptr;
    for (const auto &[step, sample] : m_samples)
        if (step != m_lastStep &&
            std::abs(sample.cells - last.cells) >= 0.3 * std::max(sample.cells, last.cells) &&
            (!other || sample.order > other->order))
            other = &sample;
    if (!other)
        return cost;
    const double perCell = (last.seconds - other->seconds) / (last.cells - other->cells);
    const double fixed = last.seconds - perCell * last.cells;
    if (perCell > 0.0 && fixed >= 0.0) {
        cost.secondsPerCell = perCell;
        cost.fixedSeconds = fixed;
    }
    return cost;
}

int TurningDetail::Step(int fullStep, int maxStep)
{
    if (m_samples.empty())
        return fullStep;
    m_step = ChooseTurningStep(Cost(), m_step, fullStep, std::max(fullStep, maxStep), m_budget);
    return m_step;
}

} // namespace relief
