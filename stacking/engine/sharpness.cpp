#include "sharpness.h"

#include "CpuCount.h"
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

inline std::uint8_t luminance(const std::uint8_t *pixel)
{
    return std::uint8_t((unsigned(pixel[0]) + pixel[1] + pixel[2]) / 3u);
}

// What one call measures.
struct Geometry
{
    int zone = 1;
    int cellRows = 0; // cells of the frame
    int cellCols = 0;
    int rows = 0; // sharpness wanted
    int cols = 0;
    int areaRows = 0; // cells that the wanted windows reach
    int areaCols = 0;
};

constexpr int kMaxLanes = 64;           // rows of the widest group
constexpr int kTileCols = kTileColumns; // columns slid between hand-overs to the sink
constexpr int kAreaGroup = 16;          // cell rows per task when all areas are measured up front
// Per-thread column ring of the streaming plan; larger zones measure all areas up front.
constexpr std::size_t kRingBytes = std::size_t(1) << 20;

// Floats per stored column of `cells` cells: room for the lanes that read past the last cell,
// and an odd number of cache lines, so that neighbouring columns fall into different cache sets.
std::size_t columnStride(int cells, int lanes)
{
    std::size_t stride = (std::size_t(cells) + lanes + 15) / 16 * 16;
    if (stride / 16 % 2 == 0)
        stride += 16;
    return stride;
}

// Where the window sums find the areas of column j: slot j % capacity, `stride` floats a slot,
// float k of a slot holding cell row firstRow + k.
struct Columns
{
    const float *base;
    std::size_t stride;
    int capacity;
    int firstRow;
};

// A group of neighbouring rows slid together, one row per lane: all rows below the zone (their
// windows start at row 0) or all from the zone on.
struct Group
{
    int r0;
    int count;
};

// A group's running sums and window heights, kept from one column chunk to the next.
struct GroupState
{
    alignas(64) float sum[kMaxLanes];
    alignas(64) std::int32_t length[kMaxLanes];
    alignas(64) float lengthF[kMaxLanes];
    int minLength;
    int maxLength;
    bool shared; // every lane reads the same cells
    int offset;  // row of lane 0's first cell, counted from Columns::firstRow
    int r0;
    int count;
};

void startGroup(const Geometry &g, const Group &group, int firstRow, int lanes, GroupState &s)
{
    s.r0 = group.r0;
    s.count = group.count;
    s.shared = group.r0 < g.zone;
    s.offset = (s.shared ? 0 : group.r0 - g.zone) - firstRow;
    s.minLength = INT_MAX;
    s.maxLength = 0;
    // Lanes past `count` repeat the last row, so they never lengthen the masked steps and read
    // only the padding of a column.
    for (int k = 0; k < lanes; ++k) {
        const int r = group.r0 + std::min(k, group.count - 1);
        const int y0 = s.shared ? 0 : r - g.zone;
        const int y1 = std::min(r + g.zone, g.cellRows);
        s.sum[k] = 0.0f;
        s.length[k] = y1 - y0;
        s.lengthF[k] = float(y1 - y0);
        s.minLength = std::min(s.minLength, y1 - y0);
        s.maxLength = std::max(s.maxLength, y1 - y0);
    }
}

// ---- Measuring areas --------------------------------------------------------------------------

// The areas of the cells between the luminance rows `lum` (rows + 1 rows of `pixels`), columns
// from `from` on, into columns[j][0 .. rows - 1]: down each column, so that a cell's bottom
// corners are the next cell's top ones.
[[gnu::always_inline]] inline void columnAreas(const std::uint8_t *lum, int pixels, int rows, int from,
                                               float *const *columns)
{
    const float *tri = triangleCentre();
    for (int j = from; j < pixels - 1; ++j) {
        float *out = columns[j];
        const std::uint8_t *corner = lum + j;
        int a = corner[0], b = corner[1];
        for (int y = 0; y < rows; ++y) {
            corner += pixels;
            const int d = corner[0], e = corner[1];
            out[y] = cellArea(tri, a, b, d, e);
            a = d;
            b = e;
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// columnAreas for blocks of 8 x 8 cells: a row of eight cells' table entries gathered at once,
// the block turned so that each column's eight rows are stored together; the rest one by one.
// The same two table entries are added for each cell.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load8(const std::uint8_t *p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// (x - y) * kSide + (z - y), kSide = 512 - 1: where the triangle of those differences lies.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i triangleIndex(__m256i x, __m256i y, __m256i z)
{
    static_assert(kSide == 511);
    const __m256i across = _mm256_sub_epi32(x, y);
    return _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(across, 9), across), _mm256_sub_epi32(z, y));
}

[[gnu::target("avx2")]] void blockAreasAvx2(const std::uint8_t *lum, int pixels, int rows,
                                            float *const *columns)
{
    const float *tri = triangleCentre();
    const int blockCols = (pixels - 1) / 8 * 8;
    const int blockRows = rows / 8 * 8;
    for (int j = 0; j < blockCols; j += 8) {
        for (int y = 0; y < blockRows; y += 8) {
            __m256 v[8];
            for (int k = 0; k < 8; ++k) {
                const std::uint8_t *top = lum + std::size_t(y + k) * pixels + j;
                const std::uint8_t *bottom = top + pixels;
                const __m256i a = load8(top), b = load8(top + 1), d = load8(bottom), e = load8(bottom + 1);
                v[k] = _mm256_add_ps(_mm256_i32gather_ps(tri, triangleIndex(b, a, d), 4),
                                     _mm256_i32gather_ps(tri, triangleIndex(b, e, d), 4));
            }
            const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
            const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
            const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
            const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
            const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            _mm256_storeu_ps(columns[j] + y, _mm256_permute2f128_ps(s0, s4, 0x20));
            _mm256_storeu_ps(columns[j + 1] + y, _mm256_permute2f128_ps(s1, s5, 0x20));
            _mm256_storeu_ps(columns[j + 2] + y, _mm256_permute2f128_ps(s2, s6, 0x20));
            _mm256_storeu_ps(columns[j + 3] + y, _mm256_permute2f128_ps(s3, s7, 0x20));
            _mm256_storeu_ps(columns[j + 4] + y, _mm256_permute2f128_ps(s0, s4, 0x31));
            _mm256_storeu_ps(columns[j + 5] + y, _mm256_permute2f128_ps(s1, s5, 0x31));
            _mm256_storeu_ps(columns[j + 6] + y, _mm256_permute2f128_ps(s2, s6, 0x31));
            _mm256_storeu_ps(columns[j + 7] + y, _mm256_permute2f128_ps(s3, s7, 0x31));
        }
        // The rows below the last whole block, column by column.
        for (int t = 0; t < 8; ++t) {
            float *out = columns[j + t];
            for (int y = blockRows; y < rows; ++y) {
                const std::uint8_t *top = lum + std::size_t(y) * pixels + j + t;
                out[y] = cellArea(tri, top[0], top[1], top[pixels], top[pixels + 1]);
            }
        }
    }
    columnAreas(lum, pixels, rows, blockCols, columns);
}
#endif

// Streaming plan: areas of columns j0 .. j1 - 1 for band rows firstRow .. firstRow + rows - 1 into
// their ring slots. The band's luminance is read row by row, as the frame lies in memory.
template <void (*measureAreas)(const std::uint8_t *, int, int, int, float *const *)>
[[gnu::always_inline]] inline void measureColumns(const std::uint8_t *const *frameRows, int width,
                                                  int firstRow, int rows, int j0, int j1,
                                                  float *const *columns, std::uint8_t *lum)
{
    const int pixels = j1 - j0 + 1;
    // Each row is read a few cache lines at a time, too short a run for the hardware to fetch
    // ahead: ask for the next chunk's lines now.
    const int aheadFrom = 3 * (j1 + 1);
    const int aheadTo = 3 * std::min(j1 + 1 + kTileCols, width);
    for (int y = 0; y <= rows; ++y) {
        const std::uint8_t *row = frameRows[firstRow + y];
        for (int ahead = aheadFrom; ahead < aheadTo; ahead += 64)
            __builtin_prefetch(row + ahead, 0, 2);
        const std::uint8_t *pixel = row + 3 * j0;
        std::uint8_t *out = lum + std::size_t(y) * pixels;
        for (int j = 0; j < pixels; ++j)
            out[j] = luminance(pixel + 3 * j);
    }
    measureAreas(lum, pixels, rows, 0, columns);
}

// Up-front plan: cell rows i0 .. i0 + kAreaGroup - 1 (cut at areaRows) into the column array.
void measureRows(const Geometry &g, const std::uint8_t *const *frameRows, int i0, float *areas,
                 std::size_t stride, std::uint8_t *luminanceRows)
{
    const int count = std::min(kAreaGroup, g.areaRows - i0);
    const int pixels = g.areaCols + 1;
    const std::uint8_t *lum[kAreaGroup + 1];
    for (int k = 0; k <= count; ++k) {
        std::uint8_t *row = luminanceRows + std::size_t(k) * pixels;
        for (int j = 0; j < pixels; ++j)
            row[j] = luminance(frameRows[i0 + k] + 3 * j);
        lum[k] = row;
    }
    const float *tri = triangleCentre();
    for (int j = 0; j < g.areaCols; ++j) {
        float *column = areas + std::size_t(j) * stride;
        for (int k = 0; k < count; ++k)
            column[i0 + k] = cellArea(tri, lum[k][j], lum[k][j + 1], lum[k + 1][j], lum[k + 1][j + 1]);
        if (i0 + count == g.areaRows)
            std::fill(column + g.areaRows, column + stride, 0.0f);
    }
}

// ---- Window means -----------------------------------------------------------------------------
//
// Each row's window sum is a chain of float additions and subtractions along the row: whole
// columns in order, within a column its rows from the top. Lane k of a group follows the chain of
// row r0 + k. Rows whose window starts at row 0 read the same cells in every lane; the others read
// cell (r0 + k - zone + i) at step i, which for the lanes are neighbours in a stored column. Lanes
// with a shorter column (near the bottom, or near the top) take no part in the steps past their
// own length, so each lane does exactly its own row's operations. The column schedule depends on
// the column alone, so all groups share it.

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

// Slides one group over columns c0 .. c1 - 1, starting from the columns removed and added so far,
// and writes the means to tile[(c - c0) * lanes + k].
template <class F, class I, int NV>
[[gnu::always_inline]] inline void slideGroup(const Geometry &g, const Columns &columns, GroupState &s,
                                              int c0, int c1, int removedTo, int addedTo, float *tile)
{
    constexpr int W = sizeof(F) / sizeof(float);
    constexpr int B = NV * W;
    F sum[NV];
    I length[NV];
    F lengthF[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
        std::memcpy(&sum[v], s.sum + v * W, sizeof(F));
        std::memcpy(&length[v], s.length + v * W, sizeof(I));
        std::memcpy(&lengthF[v], s.lengthF + v * W, sizeof(F));
    }
    const int minLength = s.minLength;
    const int maxLength = s.maxLength;
    const bool uniform = minLength == maxLength;
    const bool shared = s.shared;
    const float *base = columns.base + s.offset;
    int removeSlot = removedTo % columns.capacity;
    int addSlot = addedTo % columns.capacity;

    for (int c = c0; c < c1; ++c) {
        const int x0 = std::max(c - g.zone, 0);
        const int x1 = std::min(c + g.zone, g.cellCols);
        for (; removedTo < x0; ++removedTo) {
            const float *column = base + std::size_t(removeSlot) * columns.stride;
            if (shared)
                slideColumn<true, true>(sum, length, column, minLength, maxLength);
            else
                slideColumn<true, false>(sum, length, column, minLength, maxLength);
            if (++removeSlot == columns.capacity)
                removeSlot = 0;
        }
        for (; addedTo < x1; ++addedTo) {
            const float *column = base + std::size_t(addSlot) * columns.stride;
            if (shared)
                slideColumn<false, true>(sum, length, column, minLength, maxLength);
            else
                slideColumn<false, false>(sum, length, column, minLength, maxLength);
            if (++addSlot == columns.capacity)
                addSlot = 0;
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
    }
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
        std::memcpy(s.sum + v * W, &sum[v], sizeof(F));
}

using SlideFunction = void (*)(const Geometry &, const Columns &, GroupState &, int, int, int, int, float *);
using MeasureFunction = void (*)(const std::uint8_t *const *, int, int, int, int, int, float *const *,
                                 std::uint8_t *);

// The same code compiled for the baseline and, where the processor has it, for AVX2.
struct Kernel
{
    SlideFunction slide;
    MeasureFunction measure;
    int lanes; // rows per group
};

void slideBaseline(const Geometry &g, const Columns &columns, GroupState &s, int c0, int c1, int removedTo,
                   int addedTo, float *tile)
{
    slideGroup<F4, I4, 8>(g, columns, s, c0, c1, removedTo, addedTo, tile);
}

void baselineAreas(const std::uint8_t *lum, int pixels, int rows, int from, float *const *columns)
{
    columnAreas(lum, pixels, rows, from, columns);
}

void measureBaseline(const std::uint8_t *const *frameRows, int width, int firstRow, int rows, int j0, int j1,
                     float *const *columns, std::uint8_t *lum)
{
    measureColumns<baselineAreas>(frameRows, width, firstRow, rows, j0, j1, columns, lum);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void slideAvx2(const Geometry &g, const Columns &columns, GroupState &s, int c0,
                                       int c1, int removedTo, int addedTo, float *tile)
{
    slideGroup<F8, I8, 8>(g, columns, s, c0, c1, removedTo, addedTo, tile);
}

void avx2Areas(const std::uint8_t *lum, int pixels, int rows, int /*from*/, float *const *columns)
{
    blockAreasAvx2(lum, pixels, rows, columns);
}

[[gnu::target("avx2")]] void measureAvx2(const std::uint8_t *const *frameRows, int width, int firstRow,
                                         int rows, int j0, int j1, float *const *columns, std::uint8_t *lum)
{
    measureColumns<avx2Areas>(frameRows, width, firstRow, rows, j0, j1, columns, lum);
}
#endif

Kernel chooseKernel()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return {slideAvx2, measureAvx2, 64};
#endif
    return {slideBaseline, measureBaseline, 32};
}

const Kernel &kernel(Lanes lanes)
{
    static const Kernel widest = chooseKernel();
    static const Kernel baseline{slideBaseline, measureBaseline, 32};
    return lanes == Lanes::Widest ? widest : baseline;
}

// ---- Plans ------------------------------------------------------------------------------------

// Up-front plan: large enough to come from huge pages on Linux, which saves thousands of page
// faults and TLB misses per frame.
class AreaBuffer
{
public:
    explicit AreaBuffer(std::size_t floats) : m_bytes(std::max<std::size_t>(floats, 1) * sizeof(float))
    {
#ifdef __linux__
        constexpr std::size_t kHuge = std::size_t(2) << 20;
        if (m_bytes >= 2 * kHuge) {
            m_bytes = (m_bytes + kHuge - 1) / kHuge * kHuge;
            void *p = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                madvise(p, m_bytes, MADV_HUGEPAGE);
                m_data = static_cast<float *>(p);
                m_mapped = true;
                return;
            }
        }
#endif
        m_data = static_cast<float *>(::operator new (m_bytes, std::align_val_t{64}));
    }
    ~AreaBuffer()
    {
#ifdef __linux__
        if (m_mapped) {
            munmap(m_data, m_bytes);
            return;
        }
#endif
        ::operator delete (m_data, std::align_val_t{64});
    }
    AreaBuffer(const AreaBuffer &) = delete;
    AreaBuffer &operator=(const AreaBuffer &) = delete;
    float *get() const
    {
        return m_data;
    }

private:
    std::size_t m_bytes;
    float *m_data = nullptr;
    bool m_mapped = false;
};

// Rows slid by one task: consecutive groups sharing one band of cell rows.
struct Band
{
    int firstGroup;
    int groups;
};

struct Scratch
{
    std::vector<float> ring;                 // streaming plan: the band's latest columns
    std::vector<std::uint8_t> bandLuminance; // streaming plan: the band's rows, one chunk wide
    std::vector<float *> ringColumns;        // streaming plan: slots of the columns being measured
    std::vector<std::uint8_t> luminanceRows; // up-front plan
    std::vector<float> tile;
    std::vector<GroupState> states;
};

struct Plan
{
    const Geometry &g;
    const Kernel &kernel;
    const std::vector<Group> &groups;
    const std::vector<const std::uint8_t *> &frameRows;
    TileSink &sink;
    bool streaming;
    std::size_t stride; // floats per stored column
    int capacity;       // columns of the ring (streaming) or of the array
    const float *areas; // up-front plan only
};

// First cell row of a band (streaming: the first its windows reach) and how many rows it
// measures down to the last its windows reach.
int bandFirstRow(const Geometry &g, const Group &first, bool streaming)
{
    return streaming ? (first.r0 < g.zone ? 0 : first.r0 - g.zone) : 0;
}

int bandRows(const Geometry &g, const Group &first, const Group &last, bool streaming)
{
    return std::min(last.r0 + last.count - 1 + g.zone, g.cellRows) - bandFirstRow(g, first, streaming);
}

// Rows of the same height to each worker: bands of nearly equal rows, twice as many as the
// workers where the bands stay at least eight zones tall (so that the rows a band measures
// beyond its own add at most a quarter), else as many, and at most four groups tall. A worker
// busy with a frame read ahead, or woken late, then leaves half a band to the others rather
// than a whole one. Whole 64-row groups left most workers idle for the last round: 1500 rows
// in 24 groups over 15 workers took two group heights where 1.6 do. Within a band the rows
// fall in as few groups of nearly equal size as the lanes allow, the rows below the zone
// (whose windows start at row 0) in groups of their own.
void splitRows(const Geometry &g, int lanes, int workers, std::vector<Group> &groups,
               std::vector<Band> &bands)
{
    const int tallest = 4 * lanes;
    const int perWorker = g.rows / (2 * workers) >= 8 * g.zone ? 2 : 1;
    const int count = std::min(std::max(workers * perWorker, (g.rows + tallest - 1) / tallest), g.rows);
    const auto addGroups = [&](int from, int to) {
        if (from >= to)
            return;
        const int n = (to - from + lanes - 1) / lanes;
        for (int i = 0; i < n; ++i) {
            const int r0 = from + int(std::int64_t(to - from) * i / n);
            const int r1 = from + int(std::int64_t(to - from) * (i + 1) / n);
            groups.push_back({r0, r1 - r0});
        }
    };
    for (int b = 0; b < count; ++b) {
        const int r0 = int(std::int64_t(g.rows) * b / count);
        const int r1 = int(std::int64_t(g.rows) * (b + 1) / count);
        const int firstGroup = int(groups.size());
        addGroups(r0, std::min(r1, g.zone));
        addGroups(std::max(r0, g.zone), r1);
        bands.push_back({firstGroup, int(groups.size()) - firstGroup});
    }
}

// Slides the groups of a band over all wanted columns, chunk by chunk; the streaming plan
// measures each column of the band just before the window first reaches it.
void slideBand(const Plan &p, const Band &band, Scratch &s)
{
    const Geometry &g = p.g;
    const Group &first = p.groups[band.firstGroup];
    const Group &last = p.groups[band.firstGroup + band.groups - 1];
    const int firstRow = bandFirstRow(g, first, p.streaming);
    const int rows = bandRows(g, first, last, p.streaming);
    const Columns columns{p.streaming ? s.ring.data() : p.areas, p.stride, p.capacity, firstRow};
    for (int k = 0; k < band.groups; ++k)
        startGroup(g, p.groups[band.firstGroup + k], firstRow, p.kernel.lanes, s.states[k]);

    int measured = 0;
    int removedTo = 0;
    int addedTo = 0;
    for (int c0 = 0; c0 < g.cols; c0 += kTileCols) {
        const int c1 = std::min(c0 + kTileCols, g.cols);
        const int removeEnd = std::max(c1 - 1 - g.zone, 0);
        const int addEnd = std::min(c1 - 1 + g.zone, g.cellCols);
        if (p.streaming && measured < addEnd) {
            for (int j = measured; j < addEnd; ++j)
                s.ringColumns[j - measured] = s.ring.data() + std::size_t(j % p.capacity) * p.stride;
            p.kernel.measure(p.frameRows.data(), g.cellCols + 1, firstRow, rows, measured, addEnd,
                             s.ringColumns.data(), s.bandLuminance.data());
            measured = addEnd;
        }
        for (int k = 0; k < band.groups; ++k) {
            GroupState &state = s.states[k];
            p.kernel.slide(g, columns, state, c0, c1, removedTo, addedTo, s.tile.data());
            p.sink.consume(s.tile.data(), p.kernel.lanes, state.r0, state.count, c0, c1);
        }
        removedTo = removeEnd;
        addedTo = addEnd;
    }
}

} // namespace

float CellArea(int a, int b, int d, int e)
{
    return cellArea(triangleCentre(), a, b, d, e);
}

void PrepareTables()
{
    triangleCentre();
}

int ThreadCount(int requested)
{
    if (requested > 0)
        return requested;
    // Read once: the affinity mask and the cgroup files are not for every merge.
    static const int usable = engine::UsableCpus();
    return usable;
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

    const int workers = std::clamp(ThreadCount(threads), 1, g.rows);
    std::vector<Group> groups;
    std::vector<Band> bands;
    splitRows(g, k.lanes, workers, groups, bands);
    int maxBandRows = 0;
    int maxGroups = 0;
    for (const Band &band : bands) {
        maxBandRows = std::max(maxBandRows, bandRows(g, groups[band.firstGroup],
                                                     groups[band.firstGroup + band.groups - 1], true));
        maxGroups = std::max(maxGroups, band.groups);
    }

    // The streaming plan keeps the last kTileCols + 2 * zone columns of a band; it needs no
    // frame-sized array. Zones too large for its ring measure all areas first.
    const int ringColumns = kTileCols + 2 * g.zone + 1;
    const std::size_t ringStride = columnStride(maxBandRows, k.lanes);
    const bool streaming = std::size_t(ringColumns) * ringStride * sizeof(float) <= kRingBytes;
    const std::size_t stride = streaming ? ringStride : columnStride(g.areaRows, k.lanes);
    const int capacity = streaming ? ringColumns : std::max(g.areaCols, 1);
    std::unique_ptr<AreaBuffer> areas;
    if (!streaming)
        areas = std::make_unique<AreaBuffer>(stride * g.areaCols);

    std::vector<const std::uint8_t *> frameRows(g.areaRows + 1);
    for (int i = 0; i <= g.areaRows; ++i)
        frameRows[i] = frame.constScanLine(i);

    // Each thread keeps its scratch from call to call and sizes it itself, so a merge neither
    // allocates (and faults in) nor clears the buffers of all workers on the calling thread.
    const auto scratch = [&]() -> Scratch & {
        thread_local Scratch s;
        if (streaming) {
            s.ring.assign(std::size_t(ringColumns) * ringStride, 0.0f);
            // The first chunk measures the columns up to kTileCols - 1 + zone, later ones kTileCols.
            s.bandLuminance.resize(std::size_t(maxBandRows + 1) * (kTileCols + g.zone + 1));
            s.ringColumns.resize(kTileCols + g.zone);
        } else {
            s.luminanceRows.resize(std::size_t(kAreaGroup + 1) * (g.areaCols + 1));
        }
        s.tile.resize(std::size_t(kTileCols) * k.lanes);
        s.states.resize(maxGroups);
        return s;
    };
    const Plan plan{
        g, k, groups, frameRows, sink, streaming, stride, capacity, areas ? areas->get() : nullptr};

    const int areaTasks = streaming ? 0 : (g.areaRows + kAreaGroup - 1) / kAreaGroup;
    WorkerPool &pool = WorkerPool::Shared();
    if (areaTasks > 0) {
        std::atomic<int> nextAreaTask{0};
        pool.Run(workers, [&](int) {
            Scratch &mine = scratch();
            for (int t; (t = nextAreaTask.fetch_add(1, std::memory_order_relaxed)) < areaTasks;)
                measureRows(g, frameRows.data(), t * kAreaGroup, areas->get(), stride,
                            mine.luminanceRows.data());
        });
    }
    std::atomic<int> nextBand{0};
    pool.Run(workers, [&](int) {
        Scratch *mine = nullptr; // prepared once this thread has a band to slide
        for (int b; (b = nextBand.fetch_add(1, std::memory_order_relaxed)) < int(bands.size());) {
            if (!mine)
                mine = &scratch();
            slideBand(plan, bands[b], *mine);
        }
    });
}

} // namespace sharpness
