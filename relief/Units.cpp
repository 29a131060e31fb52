/*
 * Converts height codes and pixel distances into micrometres, or into layers and pixels without a
 * calibration, and formats numbers for display.
 */
#include "Units.h"

namespace relief {

// An invalid calibration is dropped here, so the other methods need only test whether one is
// present.
Units::Units(std::optional<Calibration> calibration, bool invert, double mirrorCode)
    : m_calibration(calibration && calibration->Valid() ? calibration : std::nullopt), m_invert(invert),
      m_mirrorCode(mirrorCode)
{
}

double Units::Height(double code) const
{
    // With codes from 10 to 60 mirrorCode is 70, so inverted code 10 becomes 60, or 12 layers.
    const double layers = (m_invert ? m_mirrorCode - code : code) / kCodesPerLayer;
    return m_calibration ? layers * m_calibration->umPerLayer : layers;
}

double Units::Length(double pixels) const
{
    return m_calibration ? pixels * m_calibration->umPerPixel : pixels;
}

QString Units::HeightUnit() const
{
    return m_calibration ? QStringLiteral("мкм") : QStringLiteral("слоёв");
}

QString Units::LengthUnit() const
{
    return m_calibration ? QStringLiteral("мкм") : QStringLiteral("пикс.");
}

QString Number(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    // Without a point the zeros are significant: "100" must stay.
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

} // namespace relief
