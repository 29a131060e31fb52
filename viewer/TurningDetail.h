// The interactive level of detail of the relief view: while the view turns, the mesh step that
// keeps a frame within its time budget, chosen from what the last frames cost. A fast renderer
// keeps the still picture's step; a slow one (the software renderer on a big result) gets a
// coarser mesh, with enough hysteresis that the mesh does not flip between two steps. No GL and
// no clock here: the view measures its frames and says what they took.
#pragma once

#include <map>

namespace relief {

// The time a turning frame may take: 1/36 s, leaving the widget's own composition of the frame
// within 1/30 s.
constexpr double kTurningFrameSeconds = 1.0 / 36.0;

// The steps a turning view chooses from: the mesh's 5 pixels times powers of the square root of
// two (5, 7, 10, 14, 20, 28, 40, 57, 80, ...), so that each next one has about half the cells.
// The `index`-th one.
int TurningStep(int index);

// What a frame costs at a mesh step: a fixed part (clearing, filling the view's pixels, the
// overlays) and a part per cell drawn. `area` is what the cells drawn cover in image pixels
// (cells x step x step), so that a frame at step s draws area / s^2 cells.
struct FrameCost
{
    double fixedSeconds = 0.0;
    double secondsPerCell = 0.0;
    double area = 0.0;
    double Predicted(int step) const { return fixedSeconds + secondsPerCell * area / (double(step) * step); }
};

// The step of the next turning frame: the finest of `fullStep` (the still picture's) and the
// turning steps above it, up to `maxStep`, whose predicted time fits `budget` seconds; where
// none does, the step beyond which a coarser mesh would save less than a quarter of the fixed
// part. `current` (0: none yet) is the step of the last turning frame: it stays while it fits,
// and a finer step is taken only once it fits with a margin (kFinerMargin of the budget).
constexpr double kFinerMargin = 0.85;
int ChooseTurningStep(const FrameCost &cost, int current, int fullStep, int maxStep, double budget);

// Measurements of the frames of one way of drawing (the grid, a light, ...) and the step they
// call for.
class TurningDetail
{
public:
    explicit TurningDetail(double budget = kTurningFrameSeconds) : m_budget(budget) {}

    void SetBudget(double seconds) { m_budget = seconds; }
    double Budget() const { return m_budget; }

    // A frame drawn at `step` that drew `cells` cells took `seconds` (the frames that built a
    // mesh are not measured).
    void Measured(int step, long cells, double seconds);
    // Forgets every measurement and the last step: frames of another kind follow.
    void Reset();
    // The step of the next turning frame (see ChooseTurningStep); `fullStep` until a frame was
    // measured.
    int Step(int fullStep, int maxStep);
    // The cost model from the measurements: fixed and per-cell parts from the two latest steps
    // measured, or all of it per cell while only one step was.
    FrameCost Cost() const;

private:
    struct Sample
    {
        double seconds = 0.0;
        double cells = 0.0;
        long order = 0; // when it was last measured
    };
    double m_budget;
    int m_step = 0;
    int m_lastStep = 0; // the step of the latest measurement
    long m_count = 0;
    std::map<int, Sample> m_samples; // by step, each the running mean of its latest frames
};

} // namespace relief
