// Form removal before measuring: a fitted plane or second-order surface, or the plane through
// three picked points, subtracted from every height. The source field is left as it was; the
// levelled copy goes to disk only when the caller saves it (HeightFiles.h).
#pragma once

#include "HeightField.h"

#include <QPoint>
#include <QRect>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace metrology {

enum class LevelKind
{
    None,
    Plane,       // least squares over `region`
    ThreePoints, // the plane through the heights at `points`
    Polynomial2, // least squares z = a + bx + cy + dx² + exy + fy² over `region`
};

struct Levelling
{
    LevelKind kind = LevelKind::Plane;
    QRect region; // the fitted pixels; empty: the whole field
    std::array<QPoint, 3> points{};
};

// "none", "plane", "three points", "polynomial 2".
QString LevelKindName(LevelKind kind);

// The form as coefficients of z(x, y) = c0 + c1 x + c2 y [+ c3 x² + c4 x y + c5 y²], x and y in
// pixels; nothing with the reason when the region lies outside, holds too few pixels for the
// fit, or the three points lie on one line.
std::optional<std::vector<double>> FitForm(const HeightField &field, const Levelling &levelling,
                                           Failure *why);

// `field` less the fitted form.
std::optional<HeightField> Level(const HeightField &field, const Levelling &levelling, Failure *why);

} // namespace metrology
