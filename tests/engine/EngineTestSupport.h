// Bit-exact comparisons of sharpness values and maps for the engine's tests.
#pragma once

#include "ReferenceStack.h"
#include "sharpness.h"

#include <QImage>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iomanip>

// Equality is of bit patterns, so 0.0f and -0.0f differ while two NaNs with the same bits match.
// Nine significant digits are enough to tell any two unequal floats apart in the message.
inline testing::AssertionResult sameBits(float actual, float expected)
{
    if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << std::setprecision(9) << actual << " instead of " << expected;
}

// `actual` is called as actual(r, c) over the bounds of `expected` and stops at the first mismatch
// in row order.
template <class Actual>
testing::AssertionResult sameBitsAt(const Actual &actual, const reference::Map &expected)
{
    for (int r = 0; r < expected.rows; ++r)
        for (int c = 0; c < expected.cols; ++c)
            if (auto result = sameBits(actual(r, c), expected.at(r, c)); !result)
                return result << " at row " << r << ", column " << c;
    return testing::AssertionSuccess();
}

// Row pointers carry no size: `map` must have at least expected.rows rows of expected.cols values.
inline testing::AssertionResult sameBits(float *const *map, const reference::Map &expected)
{
    return sameBitsAt([map](int r, int c) { return map[r][c]; }, expected);
}

inline testing::AssertionResult sameBits(const reference::Map &map, const reference::Map &expected)
{
    // Checked first because sameBitsAt walks the bounds of `expected` alone and would miss extra
    // cells or read past a smaller map.
    if (map.rows != expected.rows || map.cols != expected.cols)
        return testing::AssertionFailure() << "size differs";
    return sameBitsAt([&map](int r, int c) { return map.at(r, c); }, expected);
}

inline testing::AssertionResult sameMaps(float *const *map, float *const *expected, int rows, int cols)
{
    reference::Map copy(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            copy.at(r, c) = expected[r][c];
    return sameBits(map, copy);
}

// Collects the engine's tiles into a map of the frame's size.
class MapCollector final : public sharpness::TileSink
{
public:
    explicit MapCollector(const QImage &frame) : map(frame.height() - 1, frame.width() - 1) {}
    void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) override
    {
        // Tiles lie column by column, `stride` floats apart, with c1 exclusive: for c0 = 4 and
        // stride 8, column 6 at k = 3 is tile[2 * 8 + 3] = tile[19].
        for (int k = 0; k < rowCount; ++k)
            for (int c = c0; c < c1; ++c)
                map.at(r0 + k, c) = tile[std::size_t(c - c0) * stride + k];
    }
    reference::Map map;
};
