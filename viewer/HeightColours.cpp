/*
 * Maps height codes to colours and paints the map and its legend. RangeOf finds the limits,
 * HeightColour turns a code into a fraction of them, and ScaleColour turns the fraction into a
 * colour. HeightLegend paints the bar while LegendRow places the ticks on it, so the two must
 * agree on direction and margin. HeightMapPicture uses one range for map and legend, so that a
 * colour stands for the same height in both.
 */
#include "HeightColours.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace relief {

HeightRange RangeOf(const HeightMap &heights)
{
    const int w = heights.width() > 2 ? heights.width() - 1 : heights.width();
    const int h = heights.height() > 2 ? heights.height() - 1 : heights.height();
    if (w <= 0 || h <= 0)
        return {};
    HeightRange range{heights.At(0, 0), heights.At(0, 0)};
    for (int row = 0; row < h; ++row)
        for (int column = 0; column < w; ++column) {
            const float code = heights.At(row, column);
            range.low = std::min(range.low, code);
            range.high = std::max(range.high, code);
        }
    return range;
}

QColor ScaleColour(double fraction)
{
    // Dark blue, blue, cyan, yellow, red, dark red: evenly spaced, linear between them.
    static constexpr std::array<std::array<int, 3>, 6> kStops{
        {{0, 0, 128}, {0, 64, 255}, {0, 224, 255}, {255, 255, 0}, {255, 48, 0}, {128, 0, 0}}};
    // NaN and infinities become 0, the lowest colour; clamp alone would pass NaN on, and
    // converting that to an index is undefined.
    const double t = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0) * (kStops.size() - 1);
    // Capped at the last stop but one so that i + 1 stays inside the table: fraction 1 gives t =
    // 5, i = 4, f = 1. Fraction 0.5 gives t = 2.5, halfway between cyan and yellow: (128, 240,
    // 128).
    const std::size_t i = std::min(static_cast<std::size_t>(t), kStops.size() - 2);
    const double f = t - static_cast<double>(i);
    const auto mix = [&](int c) {
        return static_cast<int>(std::lround(kStops[i][c] + f * (kStops[i + 1][c] - kStops[i][c])));
    };
    return QColor(mix(0), mix(1), mix(2));
}

QColor HeightColour(float code, const HeightRange &range)
{
    if (!(range.high > range.low))
        return ScaleColour(0.5);
    return ScaleColour((static_cast<double>(code) - range.low) /
                       (static_cast<double>(range.high) - range.low));
}

QImage HeightColourImage(const HeightMap &heights, const HeightRange &range)
{
    QImage image(heights.width(), heights.height(), QImage::Format_BGR888);
    for (int row = 0; row < heights.height(); ++row) {
        // Fetched anew for each row because QImage pads rows to four bytes. Format_BGR888 stores
        // blue first.
        std::uint8_t *line = image.scanLine(row);
        for (int column = 0; column < heights.width(); ++column) {
            const QColor colour = HeightColour(heights.At(row, column), range);
            line[3 * column] = static_cast<std::uint8_t>(colour.blue());
            line[3 * column + 1] = static_cast<std::uint8_t>(colour.green());
            line[3 * column + 2] = static_cast<std::uint8_t>(colour.red());
        }
    }
    return image;
}

// Counted from the top of the legend image, margin included. With a bar of 101 rows and a range of
// 0..100, code 25 lies 0.75 x 100 = 75 rows below the top of the bar, which is row 85.
int LegendRow(float code, const HeightRange &range, int barHeight)
{
    const double span = static_cast<double>(range.high) - range.low;
    const double fraction = span > 0.0 ? (code - range.low) / span : 0.5;
    return kLegendMargin +
           static_cast<int>(std::lround((1.0 - std::clamp(fraction, 0.0, 1.0)) * (barHeight - 1)));
}

QImage HeightLegend(const HeightRange &range, const Units &units, int barHeight)
{
    // At least two rows, since the colour of a row is found by dividing by barHeight - 1.
    barHeight = std::max(barHeight, 2);
    QFont font;
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    constexpr int kTicks = 5;
    const auto label = [&](int k) {
        const float code = range.low + (range.high - range.low) * static_cast<float>(k) / (kTicks - 1);
        return Number(units.Height(code), 2);
    };
    // The widest of the unit and the five labels sets the width of the image, which is fixed
    // before any text is painted.
    int textWidth = metrics.horizontalAdvance(units.HeightUnit());
    for (int k = 0; k < kTicks; ++k)
        textWidth = std::max(textWidth, metrics.horizontalAdvance(label(k)));
    QImage legend(kLegendBarWidth + 12 + textWidth + kLegendMargin,
                  barHeight + 2 * kLegendMargin + metrics.height(), QImage::Format_RGB32);
    legend.fill(Qt::white);
    for (int y = 0; y < barHeight; ++y) {
        const QColor colour = ScaleColour(1.0 - static_cast<double>(y) / (barHeight - 1));
        for (int x = 0; x < kLegendBarWidth; ++x)
            legend.setPixelColor(x, kLegendMargin + y, colour);
    }
    QPainter painter(&legend);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int k = 0; k < kTicks; ++k) {
        const float code = range.low + (range.high - range.low) * static_cast<float>(k) / (kTicks - 1);
        const int row = LegendRow(code, range, barHeight);
        painter.drawLine(kLegendBarWidth, row, kLegendBarWidth + 4, row);
        // drawText takes the baseline, so the text is lowered by about half its ascent to centre
        // it on the tick.
        painter.drawText(kLegendBarWidth + 8, row + metrics.ascent() / 2 - 1, label(k));
    }
    painter.drawText(0, barHeight + 2 * kLegendMargin + metrics.ascent(), units.HeightUnit());
    painter.end();
    return legend.convertToFormat(QImage::Format_BGR888);
}

QImage HeightMapPicture(const HeightMap &heights, const Units &units)
{
    const HeightRange range = RangeOf(heights);
    const QImage map = HeightColourImage(heights, range);
    // The bar fills the map's height less both margins, but is at least 100: a map 600 high gets
    // 580, one 50 high gets 100. The unit's line below can make the legend taller than the map,
    // hence the larger height for the picture.
    const QImage legend = HeightLegend(range, units, std::max(map.height() - 2 * kLegendMargin, 100));
    QImage picture(map.width() + kLegendMargin + legend.width(), std::max(map.height(), legend.height()),
                   QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.drawImage(0, 0, map);
    painter.drawImage(map.width() + kLegendMargin, 0, legend);
    painter.end();
    return picture.convertToFormat(QImage::Format_BGR888);
}

} // namespace relief
