// A plot's axis ticked at round steps: 1, 2 or 5 times a power of ten.
#pragma once

#include <QString>

#include <vector>

namespace relief {

struct PlotAxis
{
    double low = 0.0; // the axis' ends
    double high = 1.0;
    double step = 1.0;
    std::vector<double> ticks; // the multiples of `step` from `low` to `high`, ends included

    // A tick's label with as many decimals as the step needs.
    QString Label(double tick) const;
};

// An axis over `low`..`high` cut into at most `most` steps of the smallest round size that
// does. With `widen` the ends move out to the nearest ticks, so that both are labelled.
PlotAxis RoundAxis(double low, double high, int most, bool widen);

} // namespace relief
