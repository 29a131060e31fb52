#include "sharpness.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace sharpness {
namespace {

// ---- Cell areas -------------------------------------------------------------------------------

constexpr int kMaxDiff = 255;
constexpr int kSide = 2 * kMaxDiff + 1;

// Heron's formula as the stack measures it: sides and half-perimeter rounded to float, the sum and
// the product formed left to right in double.
float triangle(float p, float q, float g)
{
    const float s = float((double(p) + double(q) + double(g)) * 0.5);
    return float(std::sqrt(((double(s) - p) * double(s)) * (double(s) - q) * (double(s) - g)));
}

float edge(int diff, int base)
{
    return float(std::sqrt(double(diff * diff + base)));
}

// A cell's two triangles have the same shape in their own differences: the top-left one in
// (b - a, d - a), the bottom-right one in (b - e, d - e), the shared diagonal following from the
// pair. So one table of triangle areas over both differences gives every cell area.
class TriangleTable
{
public:
    TriangleTable() : m_area(std::size_t(kSide) * kSide)
    {
        std::vector<float> side(kSide), diagonal(2 * kSide - 1);
        for (int x = -kMaxDiff; x <= kMaxDiff; ++x)
            side[x + kMaxDiff] = edge(x, 1);
        for (int x = -2 * kMaxDiff; x <= 2 * kMaxDiff; ++x)
            diagonal[x + 2 * kMaxDiff] = edge(x, 2);
        for (int x = -kMaxDiff; x <= kMaxDiff; ++x)
            for (int y = -kMaxDiff; y <= kMaxDiff; ++y)
                m_area[std::size_t(x + kMaxDiff) * kSide + (y + kMaxDiff)] =
                    triangle(side[x + kMaxDiff], side[y + kMaxDiff], diagonal[y - x + 2 * kMaxDiff]);
    }
    // centre()[x * kSide + y] is the triangle with differences x across and y down.
    const float *centre() const { return m_area.data() + kMaxDiff * kSide + kMaxDiff; }

private:
    std::vector<float> m_area;
};

const float *triangleCentre()
{
    static const TriangleTable table;
    return table.centre();
}

inline float cellArea(const float *tri, int a, int b, int d, int e)
{
    return tri[(b - a) * kSide + (d - a)] + tri[(b - e) * kSide + (d - e)];
}

// What one call measures, and where. Cell areas are stored column by column (`stride` floats a
// column, zero padded below the last row) so that the window sums of neighbouring rows, which
// walk the same columns, read neighbouring floats.
struct Geometry
{
    int zone = 1;
    int cellRows = 0; // cells of the frame
    int cellCols = 0;
    int rows = 0; // sharpness wanted
    int cols = 0;
    int areaRows = 0; // cells that the wanted windows reach
    int areaCols = 0;
    std::size_t stride = 0;
};

constexpr int kAreaGroup = 16;  // cell rows per task: one cache line per column
constexpr int kAreaChunk = 256; // columns per transposed tile
constexpr int kTileCols = 64;   // window means handed to the sink at a time

struct Scratch
{
    std::vector<std::uint8_t> luminance; // kAreaGroup + 1 rows of the frame
    std::vector<float> areaTile;         // kAreaGroup rows of kAreaChunk cells
    std::vector<float> meanTile;         // kTileCols columns of one block of rows
};

void luminanceRow(const std::uint8_t *pixel, int count, std::uint8_t *out)
{
    for (int j = 0; j < count; ++j)
        out[j] = std::uint8_t((unsigned(pixel[3 * j]) + pixel[3 * j + 1] + pixel[3 * j + 2]) / 3u);
}

// Measures cell rows i0 .. i0 + kAreaGroup - 1 (cut at areaRows) into the column-major array.
void measureCells(const Geometry &g, const std::uint8_t *const *frameRows, int i0, float *areas, Scratch &s)
{
    const int count = std::min(kAreaGroup, g.areaRows - i0);
    const int pixels = g.areaCols + 1;
    std::uint8_t *lum = s.luminance.data();
    for (int k = 0; k <= count; ++k)
        luminanceRow(frameRows[i0 + k], pixels, lum + std::size_t(k) * pixels);
    const float *tri = triangleCentre();
    const bool lastGroup = i0 + count == g.areaRows;
    for (int j0 = 0; j0 < g.areaCols; j0 += kAreaChunk) {
        const int j1 = std::min(j0 + kAreaChunk, g.areaCols);
        for (int k = 0; k < count; ++k) {
            const std::uint8_t *up = lum + std::size_t(k) * pixels;
            const std::uint8_t *down = up + pixels;
            float *out = s.areaTile.data() + k * kAreaChunk - j0;
            for (int j = j0; j < j1; ++j)
                out[j] = cellArea(tri, up[j], up[j + 1], down[j], down[j + 1]);
        }
        for (int j = j0; j < j1; ++j) {
            float *column = areas + std::size_t(j) * g.stride;
            const float *in = s.areaTile.data() + (j - j0);
            for (int k = 0; k < count; ++k)
                column[i0 + k] = in[k * kAreaChunk];
            if (lastGroup)
                std::fill(column + g.areaRows, column + g.stride, 0.0f);
        }
    }
}

// ---- Window means -----------------------------------------------------------------------------
//
// Each row's window sum is a chain of float additions and subtractions along the row: whole
// columns in order, within a column its rows from the top. Lane k of a block follows the chain of
// row r0 + k. Rows whose window starts at row 0 (r < zone) read the same cells in every lane;
// the others read cell (r0 + k - zone + i) at step i, which for the lanes are neighbours in the
// column-major array. Lanes with a shorter column (near the bottom, or near the top) take no part
// in the steps past their own length, so each lane does exactly its own row's operations.

typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
#endif

template <bool Subtract, bool Shared, class F, class I, int NV>
[[gnu::always_inline]] inline void slideColumn(F (&sum)[NV], const I (&length)[NV], const float *column,
                                               int minLength, int maxLength)
{
    constexpr int W = sizeof(F) / sizeof(float);
    int i = 0;
    for (; i < minLength; ++i) {
        if constexpr (Shared) {
            const float a = column[i];
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v)
                sum[v] = Subtract ? sum[v] - a : sum[v] + a;
        } else {
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) {
                F a;
                std::memcpy(&a, column + i + v * W, sizeof a);
                sum[v] = Subtract ? sum[v] - a : sum[v] + a;
            }
        }
    }
    for (; i < maxLength; ++i) {
        const I step = I{} + i;
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
            F a;
            if constexpr (Shared)
                a = F{} + column[i]; // adding to +0 keeps every positive area exactly
            else
                std::memcpy(&a, column + i + v * W, sizeof a);
            const F next = Subtract ? sum[v] - a : sum[v] + a;
            sum[v] = length[v] > step ? next : sum[v];
        }
    }
}

// Window means of rows r0 .. r0 + count - 1, all below or all from `zone` on, for every wanted
// column, handed to the sink kTileCols columns at a time.
template <class F, class I, int NV>
[[gnu::always_inline]] inline void slideBlock(const Geometry &g, const float *areas, int r0, int count,
                                              float *tile, TileSink &sink)
{
    constexpr int W = sizeof(F) / sizeof(float);
    constexpr int B = NV * W;
    const bool shared = r0 < g.zone;
    // Lanes past `count` repeat the last row, so they never lengthen the masked steps and read
    // only cells within the padded column.
    I length[NV];
    F lengthF[NV];
    int minLength = INT_MAX;
    int maxLength = 0;
    for (int k = 0; k < B; ++k) {
        const int r = r0 + std::min(k, count - 1);
        const int y0 = shared ? 0 : r - g.zone;
        const int y1 = std::min(r + g.zone, g.cellRows);
        length[k / W][k % W] = y1 - y0;
        lengthF[k / W][k % W] = float(y1 - y0);
        minLength = std::min(minLength, y1 - y0);
        maxLength = std::max(maxLength, y1 - y0);
    }
    const bool uniform = minLength == maxLength;
    const float *base = areas + (shared ? 0 : r0 - g.zone);

    F sum[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
        sum[v] = F{};
    int addedTo = 0;
    int removedTo = 0;
    for (int c0 = 0; c0 < g.cols; c0 += kTileCols) {
        const int c1 = std::min(c0 + kTileCols, g.cols);
        for (int c = c0; c < c1; ++c) {
            const int x0 = std::max(c - g.zone, 0);
            const int x1 = std::min(c + g.zone, g.cellCols);
            for (int j = removedTo; j < x0; ++j) {
                const float *column = base + std::size_t(j) * g.stride;
                if (shared)
                    slideColumn<true, true>(sum, length, column, minLength, maxLength);
                else
                    slideColumn<true, false>(sum, length, column, minLength, maxLength);
            }
            for (int j = addedTo; j < x1; ++j) {
                const float *column = base + std::size_t(j) * g.stride;
                if (shared)
                    slideColumn<false, true>(sum, length, column, minLength, maxLength);
                else
                    slideColumn<false, false>(sum, length, column, minLength, maxLength);
            }
            float *out = tile + std::size_t(c - c0) * B;
            if (uniform) {
                const float n = float((x1 - x0) * minLength);
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v) {
                    const F mean = sum[v] / n;
                    std::memcpy(out + v * W, &mean, sizeof mean);
                }
            } else {
                // float(width) * float(height) rounds the exact cell count just as float(count).
                const float width = float(x1 - x0);
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v) {
                    const F mean = sum[v] / (lengthF[v] * width);
                    std::memcpy(out + v * W, &mean, sizeof mean);
                }
            }
            addedTo = x1;
            removedTo = x0;
        }
        sink.consume(tile, B, r0, count, c0, c1);
    }
}

using SlideFunction = void (*)(const Geometry &, const float *, int, int, float *, TileSink &);

struct Kernel
{
    SlideFunction slide;
    int rows; // rows per block: the lanes of all vectors
};

void slideBaseline(const Geometry &g, const float *areas, int r0, int count, float *tile, TileSink &sink)
{
    slideBlock<F4, I4, 8>(g, areas, r0, count, tile, sink);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void slideAvx2(const Geometry &g, const float *areas, int r0, int count, float *tile,
                                       TileSink &sink)
{
    slideBlock<F8, I8, 8>(g, areas, r0, count, tile, sink);
}
#endif

Kernel chooseKernel()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return {slideAvx2, 64};
#endif
    return {slideBaseline, 32};
}

const Kernel &kernel(Lanes lanes)
{
    static const Kernel widest = chooseKernel();
    static const Kernel baseline{slideBaseline, 32};
    return lanes == Lanes::Widest ? widest : baseline;
}

struct Block
{
    int r0;
    int count;
};

} // namespace

float CellArea(int a, int b, int d, int e)
{
    return cellArea(triangleCentre(), a, b, d, e);
}

int ThreadCount(int requested)
{
    if (requested > 0)
        return requested;
    return std::max(1, int(std::thread::hardware_concurrency()));
}

void Compute(const QImage &frame, int zone, int rows, int cols, int threads, TileSink &sink, Lanes lanes)
{
    Geometry g;
    g.cellRows = frame.height() - 1;
    g.cellCols = frame.width() - 1;
    g.rows = std::min(rows, g.cellRows);
    g.cols = std::min(cols, g.cellCols);
    if (g.rows <= 0 || g.cols <= 0)
        return;
    // Any zone as large as the frame already covers all of it; the bound keeps c + zone in range.
    g.zone = std::clamp(zone, 1, std::max(g.cellRows, g.cellCols) + 1);
    g.areaRows = std::min(g.rows - 1 + g.zone, g.cellRows);
    g.areaCols = std::min(g.cols - 1 + g.zone, g.cellCols);
    const Kernel &k = kernel(lanes);
    // Lanes read up to k.rows - 1 floats past a column's last cell: they land in its padding.
    g.stride = (std::size_t(g.areaRows) + k.rows + 15) / 16 * 16;

    const auto areas = std::make_unique_for_overwrite<float[]>(g.stride * g.areaCols);
    std::vector<const std::uint8_t *> frameRows(g.areaRows + 1);
    for (int i = 0; i <= g.areaRows; ++i)
        frameRows[i] = frame.constScanLine(i);

    std::vector<Block> blocks;
    const auto addBlocks = [&](int from, int to) {
        for (int r = from; r < to; r += k.rows)
            blocks.push_back({r, std::min(k.rows, to - r)});
    };
    addBlocks(0, std::min(g.zone, g.rows));
    addBlocks(g.zone, g.rows);

    const int groups = (g.areaRows + kAreaGroup - 1) / kAreaGroup;
    const int workers = std::clamp(ThreadCount(threads), 1, int(blocks.size()));
    std::vector<Scratch> scratch(workers);
    for (Scratch &s : scratch) {
        s.luminance.resize(std::size_t(kAreaGroup + 1) * (g.areaCols + 1));
        s.areaTile.resize(std::size_t(kAreaGroup) * kAreaChunk);
        s.meanTile.resize(std::size_t(kTileCols) * k.rows);
    }

    std::atomic<int> nextGroup{0};
    std::atomic<int> nextBlock{0};
    std::barrier areasDone(workers);
    const auto work = [&](Scratch &s) {
        for (int t; (t = nextGroup.fetch_add(1, std::memory_order_relaxed)) < groups;)
            measureCells(g, frameRows.data(), t * kAreaGroup, areas.get(), s);
        areasDone.arrive_and_wait();
        for (int b; (b = nextBlock.fetch_add(1, std::memory_order_relaxed)) < int(blocks.size());)
            k.slide(g, areas.get(), blocks[b].r0, blocks[b].count, s.meanTile.data(), sink);
    };

    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (int w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(work, std::ref(scratch[w]));
        } catch (const std::system_error &) {
            // Fewer threads share the same tasks; the missing ones leave the barrier.
            for (int missing = w; missing < workers; ++missing)
                areasDone.arrive_and_drop();
            break;
        }
    }
    work(scratch[0]);
}

} // namespace sharpness
