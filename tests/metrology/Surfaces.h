// Generated surfaces with known parameters, for the metrology tests.
#pragma once

#include "HeightField.h"

#include <cmath>
#include <functional>
#include <numbers>

inline metrology::HeightField makeSurface(int width, int height, const std::function<double(int x, int y)> &z,
                                          double pixel = 1.0, bool calibrated = false)
{
    metrology::HeightField field = metrology::MakeField(width, height, pixel, pixel, calibrated);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            field.at(x, y) = z(x, y);
    return field;
}

// A sine of amplitude `a` and wavelength `period` pixels across, symmetric about the middle
// column, so that a fitted plane takes nothing of it.
inline std::function<double(int, int)> sineAcross(double a, double period, int width)
{
    const double middle = (width - 1) * 0.5;
    return [=](int x, int) { return a * std::cos(2.0 * std::numbers::pi * (x - middle) / period); };
}

// A deterministic, irregular roughness (a sum of incommensurate waves), mean near zero.
inline double roughness(int x, int y)
{
    return 0.30 * std::sin(0.71 * x + 1.3 * std::sin(0.23 * y)) + 0.17 * std::cos(1.93 * y - 0.4 * x) +
           0.08 * std::sin(3.1 * x * 0.37 + 2.9 * y * 0.53) + 0.05 * std::cos(0.05 * x * y);
}
