#include "PlotAxis.h"

#include "Units.h"

#include <algorithm>
#include <cmath>

namespace relief {
namespace {

// The smallest of 1, 2, 5 times a power of ten that is at least `least`.
double roundStep(double least)
{
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        // A little slack, so that a span that divides evenly keeps its step.
        if (factor * power >= least * (1.0 - 1e-9))
            return factor * power;
    return 10.0 * power;
}

} // namespace

QString PlotAxis::Label(double tick) const
{
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    return Number(tick, decimals);
}

PlotAxis RoundAxis(double low, double high, int most, bool widen)
{
    PlotAxis axis;
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high))
        high = low + 1.0;
    axis.step = roundStep((high - low) / std::max(most, 1));
    // Ticks are whole multiples of the step, so that they print as round numbers.
    const double slack = 1e-9;
    auto first = static_cast<long long>(std::ceil(low / axis.step - slack));
    auto last = static_cast<long long>(std::floor(high / axis.step + slack));
    if (widen) {
        first = static_cast<long long>(std::floor(low / axis.step + slack));
        last = static_cast<long long>(std::ceil(high / axis.step - slack));
    }
    axis.low = widen ? first * axis.step : low;
    axis.high = widen ? last * axis.step : high;
    for (long long k = first; k <= last; ++k)
        axis.ticks.push_back(k * axis.step);
    return axis;
}

} // namespace relief
