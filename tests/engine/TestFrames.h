// Synthetic 24-bit frames for the engine's tests and benchmark.
#pragma once

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <random>

namespace testframes {

inline QImage grey(int width, int height, std::uint8_t level)
{
    QImage frame(width, height, QImage::Format_BGR888);
    frame.fill(QColor(level, level, level));
    return frame;
}

// Every byte independent and uniform: luminance steps of any size, up to 0 next to 255.
inline QImage noise(int width, int height, unsigned seed)
{
    QImage frame(width, height, QImage::Format_BGR888);
    std::mt19937 random(seed);
    for (int r = 0; r < height; ++r) {
        std::uint8_t *row = frame.scanLine(r);
        for (int c = 0; c < 3 * width; ++c)
            row[c] = std::uint8_t(random());
    }
    return frame;
}

// Whole pixels black or white: only the extreme luminance differences 0 and +-255.
inline QImage blackWhite(int width, int height, unsigned seed)
{
    QImage frame(width, height, QImage::Format_BGR888);
    std::mt19937 random(seed);
    for (int r = 0; r < height; ++r) {
        std::uint8_t *row = frame.scanLine(r);
        for (int c = 0; c < width; ++c) {
            const std::uint8_t v = (random() & 1) ? 255 : 0;
            row[3 * c] = row[3 * c + 1] = row[3 * c + 2] = v;
        }
    }
    return frame;
}

// A microscope-like picture: smooth shading with texture whose contrast is `detail` (0..1),
// as a frame more or less in focus.
inline QImage texture(int width, int height, unsigned seed, double detail)
{
    QImage frame(width, height, QImage::Format_BGR888);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitter(-40, 40);
    for (int r = 0; r < height; ++r) {
        std::uint8_t *row = frame.scanLine(r);
        for (int c = 0; c < width; ++c) {
            const int shade = 60 + (r * 97 / std::max(height, 1) + c * 61 / std::max(width, 1));
            for (int k = 0; k < 3; ++k)
                row[3 * c + k] =
                    std::uint8_t(std::clamp(shade + k * 10 + int(detail * jitter(random)), 0, 255));
        }
    }
    return frame;
}

} // namespace testframes
