// The layer stack's arithmetic written straight from its definition: one cell at a time with the
// full formula, one row's sliding sum at a time, one thread. The engine must agree with it bit for
// bit; the benchmark measures against it.
#pragma once

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

inline int luminance(const QImage &frame, int r, int c)
{
    const std::uint8_t *p = frame.constScanLine(r) + 3 * c;
    // Integer division truncates: bytes 10, 20 and 25 give 55 / 3 = 18.
    return (p[0] + p[1] + p[2]) / 3;
}

// Corners: a top left, b top right, d bottom left, e bottom right.
inline float cellArea(int a, int b, int d, int e)
{
    // The cell is a unit square with luminance as height, cut along the diagonal b-d into two
    // triangles measured by Heron's formula. A flat cell has sides 1, 1 and sqrt(2), so each half
    // is about 0.5 and the area about 1.
    const float t = float(std::sqrt(double((b - a) * (b - a) + 1)));
    const float l = float(std::sqrt(double((d - a) * (d - a) + 1)));
    const float g = float(std::sqrt(double((d - b) * (d - b) + 2)));
    const float s1 = float((double(t) + double(l) + double(g)) * 0.5);
    // The narrowing to float and the order of the products are part of the result: regrouping them
    // can change the last bit.
    const float a1 = float(std::sqrt(((double(s1) - t) * double(s1)) * (double(s1) - l) * (double(s1) - g)));
    const float q = float(std::sqrt(double((b - e) * (b - e) + 1)));
    const float u = float(std::sqrt(double((d - e) * (d - e) + 1)));
    const float s2 = float((double(q) + double(u) + double(g)) * 0.5);
    const float a2 = float(std::sqrt(((double(s2) - q) * double(s2)) * (double(s2) - u) * (double(s2) - g)));
    return a1 + a2;
}

struct Map
{
    int rows = 0;
    int cols = 0;
    std::vector<float> values;

    // A frame of no height would ask for -1 rows, hence the clamp. `values` is sized from the
    // clamped members, so it must stay declared after them.
    Map(int r, int c) : rows(std::max(r, 0)), cols(std::max(c, 0)), values(std::size_t(rows) * cols) {}
    float &at(int r, int c) { return values[std::size_t(r) * cols + c]; }
    float at(int r, int c) const { return values[std::size_t(r) * cols + c]; }
};

inline Map cellAreas(const QImage &frame)
{
    Map areas(frame.height() - 1, frame.width() - 1);
    for (int r = 0; r < areas.rows; ++r)
        for (int c = 0; c < areas.cols; ++c)
            areas.at(r, c) = cellArea(luminance(frame, r, c), luminance(frame, r, c + 1),
                                      luminance(frame, r + 1, c), luminance(frame, r + 1, c + 1));
    return areas;
}

// Mean cell area in a window around each cell, clipped at the borders. `zone` must be at least 1,
// or n is zero.
inline Map sharpness(const QImage &frame, int zone)
{
    const int h = frame.height();
    const int w = frame.width();
    const Map areas = cellAreas(frame);
    Map result(h - 1, w - 1);
    for (int r = 0; r < result.rows; ++r) {
        float sum = 0;
        int addedTo = 0;
        int removedTo = 0;
        for (int c = 0; c < result.cols; ++c) {
            // The upper bounds are exclusive: with w = 10 and zone = 2, c = 5 covers columns 3 to
            // 6, and c = 0 covers only 0 and 1.
            const int x0 = std::max(c - zone, 0);
            const int x1 = std::min(c + zone, w - 1);
            const int y0 = std::max(r - zone, 0);
            const int y1 = std::min(r + zone, h - 1);
            const int n = (x1 - x0) * (y1 - y0);
            // Leaving columns are subtracted before entering ones are added, cell by cell from the
            // top; float sums depend on this order.
            if (x0 > removedTo)
                for (int j = removedTo; j < x0; ++j)
                    for (int i = y0; i < y1; ++i)
                        sum -= areas.at(i, j);
            if (x1 > addedTo)
                for (int j = addedTo; j < x1; ++j)
                    for (int i = y0; i < y1; ++i)
                        sum += areas.at(i, j);
            result.at(r, c) = sum / n;
            addedTo = x1;
            removedTo = x0;
        }
    }
    return result;
}

struct Stack
{
    QImage sharp;
    QImage model;
    Map focus;

    // The first frame starts as the winner everywhere, with code 0 in `model`.
    Stack(const QImage &first, int zone)
        : sharp(first.copy()), model(first.width(), first.height(), QImage::Format_BGR888),
          focus(sharpness(first, zone))
    {
        model.fill(0);
    }

    void add(const QImage &frame, int zone, int index)
    {
        const Map m = sharpness(frame, zone);
        // Cells are one fewer than pixels each way, so the last row and column of `sharp` keep the
        // first frame's pixels.
        const int rows = std::min(sharp.height(), frame.height()) - 1;
        const int cols = std::min(sharp.width(), frame.width()) - 1;
        // Index 3 gives 15; from index 51 on, every frame shares 255.
        const auto code = std::uint8_t(std::min(5 * index, 255));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                if (m.at(r, c) > focus.at(r, c)) {
                    focus.at(r, c) = m.at(r, c);
                    std::memcpy(sharp.scanLine(r) + 3 * c, frame.constScanLine(r) + 3 * c, 3);
                    std::memset(model.scanLine(r) + 3 * c, code, 3);
                }
    }
};

} // namespace reference
