// Heights and lengths of a result in the units its calibration gives: micrometres when it is
// calibrated, otherwise layers (height code / 5) and pixels.
#pragma once

#include "Calibration.h"

#include <QString>

#include <optional>

namespace relief {

class Units
{
public:
    // With `invert` the series was taken from the top down: heights are mirrored about the
    // middle of the map's range, `mirrorCode` being the sum of its lowest and highest code.
    explicit Units(std::optional<Calibration> calibration = std::nullopt, bool invert = false,
                   double mirrorCode = 0.0);

    bool Calibrated() const { return m_calibration.has_value(); }
    const std::optional<Calibration> &Calibr() const { return m_calibration; }
    // A height code (0..255) as a height.
    double Height(double code) const;
    // A distance in pixels as a length.
    double Length(double pixels) const;
    QString HeightUnit() const;
    QString LengthUnit() const;

private:
    std::optional<Calibration> m_calibration;
    bool m_invert;
    double m_mirrorCode;
};

// "12.5" with up to `decimals` decimals and no trailing zeros, in the C locale.
QString Number(double value, int decimals = 2);

} // namespace relief
