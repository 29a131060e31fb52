#include "SeamlessBlend.h"

#include "WorkerPool.h"
#include "sharpness.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The accumulators keep a running mean in 1/64 grey level, as 16-bit integers: the pyramid's
// upsampling weighs by 64ths, so the upsampled 8-bit levels are exact and a frame's levels add
// up to it again.
constexpr int kFixedBits = 6;
// A frame's share of a running mean, in 1/2^15.
constexpr int kShareBits = 15;
constexpr int kShareOne = 1 << kShareBits;
// Weights are kept per cell of kCell x kCell pixels (the third level's pixels).
constexpr int kCell = 4;
// Rows of one task; a multiple of kCell, so that each task owns whole rows of cells.
constexpr int kBandRows = 32;
// Pixels below which a pass runs on the calling thread alone.
constexpr int kSmallPass = 1 << 16;
// A cell's sharpness sum in 1/65536, so that any order of adding gives the same sum.
constexpr float kContrastUnit = 65536.0f;
// A layer's contrast beyond the flat measure of 1 per cell counts up to this much: a very sharp
// edge does not need to outweigh a sharp one by more.
constexpr float kContrastCap = 64.0f;
// Contrast every layer has, so that flat ground, alike in every layer, is averaged.
constexpr float kContrastFloor = 0.05f;
// How steeply more contrast outweighs less: a layer with twice the contrast weighs 2^4 times.
// The same for the energy of the finest detail, in grey levels squared: a layer in focus has
// several times the fine detail of its neighbours, where the contrast above hardly differs.
// Its power is 1: the energy is already a square, and a steeper one lets the noise pick.
constexpr float kDetailFloor = 0.5f;
// Exposure gains beyond these are no exposure difference but another picture.
constexpr double kMinGain = 0.25, kMaxGain = 4.0;

// Levels down to a coarsest one of at least 8 pixels on its shorter side.
int levelCount(QSize size)
{
    const int shorter = std::min(size.width(), size.height());
    int levels = 1;
    while (levels < 10 && (shorter >> levels) >= 8)
        ++levels;
    return levels;
}

int clampIndex(int i, int n)
{
    return std::clamp(i, 0, n - 1);
}

// The pyramid's border: the edge pixel is not repeated (n >= 1).
int reflectIndex(int i, int n)
{
    if (n == 1)
        return 0;
    if (i < 0)
        i = -i;
    if (i >= n)
        i = 2 * n - 2 - i;
    return clampIndex(i, n);
}

int floorDiv(int a, int b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Runs body(task) for every task in [0, count) on the engine's workers and the calling thread.
template <class Body> void forTasks(int count, int threads, const Body &body)
{
    if (count <= 0)
        return;
    const int workers = std::clamp(sharpness::ThreadCount(threads), 1, count);
    std::atomic<int> next{0};
    WorkerPool::Shared().Run(workers, [&](int) {
        for (int t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            body(t);
    });
}

int bandCount(int rows)
{
    return (rows + kBandRows - 1) / kBandRows;
}

// A thread's working rows; they grow to the largest band once and are kept. Rows that row
// kernels write in steps wider than a pixel have room for a few elements more.
struct Scratch
{
    std::vector<std::uint8_t> source, decimated; // rows of the second level; one row reduced
    std::vector<std::uint16_t> down;             // a row filtered downwards for the next level
    std::vector<std::int16_t> across16, even16, odd16, up16;
    std::vector<std::int32_t> across32, even32, odd32, up32;
    std::vector<std::int16_t> picture; // rows of the second level upsampled from the third
    std::vector<std::int32_t> shares, cellRow, pixelShares, energy;
    std::vector<std::uint32_t> tile, sums;
    std::vector<float> padded, blurContrast, blurDetail, weightRows;
};

Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

constexpr int kSlack = 8;

template <class T> T *sized(std::vector<T> &v, std::size_t n)
{
    if (v.size() < n + kSlack)
        v.resize(n + kSlack);
    return v.data();
}

// Row kernels. They are built for AVX2 as well as for the baseline; all but the blur work in
// integers, and the blur adds in the same order in both, so both give the same bits.

// The pyramid's upsampling across, 8 times: a 3-channel row of gw pixels to `width` pixels,
// even pixels (1 6 1) of their coarse pixel and its neighbours, odd ones (4 4) of the two
// beside them, the edge pixels repeated.
template <class In, class Out>
[[gnu::always_inline]] inline void upAcrossBody(const In *__restrict g, int gw, Out *__restrict out,
                                                Out *__restrict even, Out *__restrict odd)
{
    const int n = 3 * gw;
    if (gw == 1) {
        for (int k = 0; k < 3; ++k)
            even[k] = odd[k] = Out(8 * g[k]);
    } else {
        for (int k = 0; k < 3; ++k) {
            even[k] = Out(7 * g[k] + g[3 + k]);
            even[n - 3 + k] = Out(g[n - 6 + k] + 7 * g[n - 3 + k]);
            odd[n - 3 + k] = Out(8 * g[n - 3 + k]);
        }
        for (int e = 3; e < n - 3; ++e)
            even[e] = Out(g[e - 3] + 6 * g[e] + g[e + 3]);
        for (int e = 0; e < n - 3; ++e)
            odd[e] = Out(4 * (g[e] + g[e + 3]));
    }
    // Pixel 2j is even j, 2j + 1 odd j: four elements at a time, the fourth overwritten next.
    for (int j = 0; j < gw; ++j) {
        std::memcpy(out + 6 * j, even + 3 * j, 4 * sizeof(Out));
        std::memcpy(out + 6 * j + 3, odd + 3 * j, 4 * sizeof(Out));
    }
}

[[gnu::target_clones("avx2", "default")]] void upAcross(const std::uint8_t *g, int gw, std::int16_t *out,
                                                        std::int16_t *even, std::int16_t *odd)
{
    upAcrossBody(g, gw, out, even, odd);
}

[[gnu::target_clones("avx2", "default")]] void upAcross(const std::int16_t *g, int gw, std::int32_t *out,
                                                        std::int32_t *even, std::int32_t *odd)
{
    upAcrossBody(g, gw, out, even, odd);
}

// The upsampling downwards: (1 6 1) of rows a, b, c for an even row, (4 4) of b and c for an odd.
template <class T>
[[gnu::always_inline]] inline void upDownwardsBody(const T *__restrict a, const T *__restrict b,
                                                   const T *__restrict c, T *__restrict out, int n, bool odd)
{
    if (odd)
        for (int x = 0; x < n; ++x)
            out[x] = T(4 * (b[x] + c[x]));
    else
        for (int x = 0; x < n; ++x)
            out[x] = T(a[x] + 6 * b[x] + c[x]);
}

[[gnu::target_clones("avx2", "default")]] void upDownwards(const std::int16_t *a, const std::int16_t *b,
                                                           const std::int16_t *c, std::int16_t *out, int n,
                                                           bool odd)
{
    upDownwardsBody(a, b, c, out, n, odd);
}

[[gnu::target_clones("avx2", "default")]] void upDownwards(const std::int32_t *a, const std::int32_t *b,
                                                           const std::int32_t *c, std::int32_t *out, int n,
                                                           bool odd)
{
    upDownwardsBody(a, b, c, out, n, odd);
}

// The pyramid's reduction downwards: (1 4 6 4 1) of five rows.
[[gnu::target_clones("avx2", "default")]] void
downDownwards(const std::uint8_t *__restrict a, const std::uint8_t *__restrict b,
              const std::uint8_t *__restrict m, const std::uint8_t *__restrict d,
              const std::uint8_t *__restrict e, std::uint16_t *__restrict out, int n)
{
    for (int x = 0; x < n; ++x)
        out[x] = std::uint16_t(a[x] + 4 * (b[x] + d[x]) + 6 * m[x] + e[x]);
}

// The reduction across, of a row filtered downwards (`width` pixels), to `ow` pixels: (1 4 6 4 1)
// about every even pixel, /256 rounded; the edges reflected without repeating the edge pixel.
[[gnu::target_clones("avx2", "default")]] void downAcross(const std::uint16_t *__restrict v, int width,
                                                          int ow, std::uint8_t *__restrict out,
                                                          std::uint8_t *__restrict filtered)
{
    const int n = 3 * width;
    for (int e = 6; e < n - 6; ++e)
        filtered[e] = std::uint8_t((std::uint32_t(v[e - 6]) + 4 * (std::uint32_t(v[e - 3]) + v[e + 3]) +
                                    6 * std::uint32_t(v[e]) + v[e + 6] + 128) >>
                                   8);
    const int inner = (width - 3) / 2; // the last pixel whose taps all lie inside
    for (int j = 1; j <= inner; ++j)
        std::memcpy(out + 3 * j, filtered + 6 * j, 4);
    const auto edge = [&](int j) {
        const int c = 2 * j;
        const std::uint16_t *p0 = v + 3 * reflectIndex(c - 2, width),
                            *p1 = v + 3 * reflectIndex(c - 1, width), *p2 = v + 3 * reflectIndex(c, width),
                            *p3 = v + 3 * reflectIndex(c + 1, width),
                            *p4 = v + 3 * reflectIndex(c + 2, width);
        for (int k = 0; k < 3; ++k)
            out[3 * j + k] = std::uint8_t((std::uint32_t(p0[k]) + 4 * (std::uint32_t(p1[k]) + p3[k]) +
                                           6 * std::uint32_t(p2[k]) + p4[k] + 128) >>
                                          8);
    };
    edge(0);
    for (int j = std::max(inner + 1, 1); j < ow; ++j)
        edge(j);
}

// A frame's exposure gain, in 1/2^14.
constexpr int kGainBits = 14;

// mean += (gain * coefficient - mean) * share per element.
[[gnu::always_inline]] inline std::int16_t merged(std::int32_t coefficient, std::int32_t gain,
                                                  std::int32_t share, std::int32_t m)
{
    const std::int32_t gained =
        std::clamp((coefficient * gain + (1 << (kGainBits - 1))) >> kGainBits, -32767, 32767);
    return std::int16_t(m + (((gained - m) * share + (1 << (kShareBits - 1))) >> kShareBits));
}

// coefficient = 64 g - up.
[[gnu::target_clones("avx2", "default")]] void mergeRow(const std::uint8_t *__restrict g,
                                                        const std::int16_t *__restrict up,
                                                        const std::int32_t *__restrict shares,
                                                        const std::int32_t *__restrict gains,
                                                        std::int16_t *__restrict mean, int n)
{
    for (int i = 0; i < n; ++i)
        mean[i] = merged((std::int32_t(g[i]) << kFixedBits) - up[i], gains[i], shares[i], mean[i]);
}

// coefficient = 64 g - up / 64, rounded: the first level with the second, whose upsampling
// (`up`, 4096 times) comes from the third.
[[gnu::target_clones("avx2", "default")]] void mergeTwoLevelsRow(const std::uint8_t *__restrict g,
                                                                 const std::int32_t *__restrict up,
                                                                 const std::int32_t *__restrict shares,
                                                                 const std::int32_t *__restrict gains,
                                                                 std::int16_t *__restrict mean, int n)
{
    constexpr std::int32_t half = 1 << (kFixedBits - 1);
    for (int i = 0; i < n; ++i)
        mean[i] = merged((std::int32_t(g[i]) << kFixedBits) - ((up[i] + half) >> kFixedBits), gains[i],
                         shares[i], mean[i]);
}

// coefficient = 64 g: the coarsest level.
[[gnu::target_clones("avx2", "default")]] void mergeCoarsestRow(const std::uint8_t *__restrict g,
                                                                const std::int32_t *__restrict shares,
                                                                const std::int32_t *__restrict gains,
                                                                std::int16_t *__restrict mean, int n)
{
    for (int i = 0; i < n; ++i)
        mean[i] = merged(std::int32_t(g[i]) << kFixedBits, gains[i], shares[i], mean[i]);
}

// out = up / 64, rounded, in 16 bits.
[[gnu::target_clones("avx2", "default")]] void roundRow(const std::int32_t *__restrict up,
                                                        std::int16_t *__restrict out, int n)
{
    constexpr std::int32_t half = 1 << (kFixedBits - 1);
    for (int i = 0; i < n; ++i)
        out[i] = std::int16_t(std::clamp((up[i] + half) >> kFixedBits, -32768, 32767));
}

// energy += the finest coefficient squared, in grey levels.
[[gnu::target_clones("avx2", "default")]] void energyRow(const std::uint8_t *__restrict g,
                                                         const std::int16_t *__restrict up,
                                                         std::int32_t *__restrict energy, int n)
{
    constexpr std::int32_t half = 1 << (kFixedBits - 1);
    for (int i = 0; i < n; ++i) {
        const std::int32_t d = ((std::int32_t(g[i]) << kFixedBits) - up[i] + half) >> kFixedBits;
        energy[i] += d * d;
    }
}

// out = mean + up / 64, rounded: a row of a level's picture.
[[gnu::target_clones("avx2", "default")]] void collapseRow(const std::int16_t *__restrict mean,
                                                           std::int32_t *__restrict up, int n)
{
    constexpr std::int32_t half = 1 << (kFixedBits - 1);
    for (int i = 0; i < n; ++i)
        up[i] = mean[i] + ((up[i] + half) >> kFixedBits);
}

[[gnu::target_clones("avx2", "default")]] void narrowRow(const std::int32_t *__restrict values,
                                                         std::int16_t *__restrict out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = std::int16_t(std::clamp(values[i], -32768, 32767));
}

[[gnu::target_clones("avx2", "default")]] void finishRow(const std::int32_t *__restrict values,
                                                         std::uint8_t *__restrict out, int n)
{
    constexpr std::int32_t half = 1 << (kFixedBits - 1);
    for (int i = 0; i < n; ++i)
        out[i] = std::uint8_t(std::clamp((values[i] + half) >> kFixedBits, 0, 255));
}

[[gnu::target_clones("avx2", "default")]] void blurAcross(const float *__restrict padded,
                                                          const float *__restrict kernel, int taps,
                                                          float *__restrict out, int n)
{
    std::fill_n(out, n, 0.0f);
    for (int t = 0; t < taps; ++t)
        for (int x = 0; x < n; ++x)
            out[x] += kernel[t] * padded[x + t];
}

[[gnu::target_clones("avx2", "default")]] void blurAdd(const float *__restrict in, float weight,
                                                       float *__restrict out, int n)
{
    for (int x = 0; x < n; ++x)
        out[x] += weight * in[x];
}

// 64 times the upsampling of a 3-channel level to rows [r0, r1) of the level `width` pixels wide
// above it; coarse(i) gives its rows.
template <class In, class Out> class Upsampler
{
public:
    template <class Rows>
    Upsampler(const Rows &coarse, int coarseWidth, int coarseHeight, int width, int r0, int r1,
              std::vector<Out> &rows, std::vector<Out> &even, std::vector<Out> &odd)
        : m_height(coarseHeight), m_n(3 * width), m_stride(std::size_t(3 * width + kSlack)),
          m_first(clampIndex(r0 / 2 - 1, coarseHeight)), m_last(clampIndex((r1 - 1) / 2 + 1, coarseHeight))
    {
        m_rows = sized(rows, std::size_t(m_last - m_first + 1) * m_stride);
        Out *e = sized(even, std::size_t(3 * coarseWidth));
        Out *o = sized(odd, std::size_t(3 * coarseWidth));
        for (int i = m_first; i <= m_last; ++i)
            upAcross(coarse(i), coarseWidth, m_rows + std::size_t(i - m_first) * m_stride, e, o);
    }

    void row(int r, Out *out) const
    {
        const int i = r >> 1;
        upDownwards(at(i - 1), at(i), at(i + 1), out, m_n, (r & 1) != 0);
    }

private:
    const Out *at(int i) const { return m_rows + std::size_t(clampIndex(i, m_height) - m_first) * m_stride; }

    const int m_height, m_n;
    const std::size_t m_stride;
    const int m_first, m_last;
    Out *m_rows;
};

// Each of n values three times over: one for each channel of a pixel.
[[gnu::target_clones("avx2", "default")]] void tripleRow(const std::int32_t *__restrict values,
                                                         std::int32_t *__restrict out, int n)
{
    for (int x = 0; x < n; ++x)
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = values[x];
}

// Where fine index `fine` falls between the indices of a level `factor` times coarser: the
// two coarse ones and their weights, summing to 2 * factor; the edges repeated.
void between(int fine, int coarse, int factor, int &low, int &high, int &lowWeight, int &highWeight)
{
    const int twice = 2 * factor;
    const int position = 2 * fine + 1 - factor; // (fine + 1/2) / factor - 1/2, in 1/(2 factor)
    const int q = floorDiv(position, twice);
    highWeight = position - q * twice;
    lowWeight = twice - highWeight;
    low = clampIndex(q, coarse);
    high = clampIndex(q + 1, coarse);
}

// Row r of a level `factor` (1, 2 or 4) times finer than the map of shares (CV_32SC1, in
// 1/2^15), bilinear: one share for each element of the level's 3-channel row.
void shareRow(const cv::Mat &shares, int factor, int r, int width, std::int32_t *out, Scratch &s)
{
    const int cols = shares.cols;
    const std::int32_t *pixels = shares.ptr<std::int32_t>(r);
    if (factor > 1) {
        int low, high, lowWeight, highWeight;
        between(r, shares.rows, factor, low, high, lowWeight, highWeight);
        std::int32_t *v = sized(s.cellRow, std::size_t(cols));
        const std::int32_t *a = shares.ptr<std::int32_t>(low), *b = shares.ptr<std::int32_t>(high);
        for (int q = 0; q < cols; ++q)
            v[q] = lowWeight * a[q] + highWeight * b[q];
        // Weights across as `between` gives them for the pixels of cell p.
        const int bits = factor == 4 ? 6 : 4; // log2 of (2 factor)^2
        const std::int32_t half = 1 << (bits - 1);
        std::int32_t *px = sized(s.pixelShares, std::size_t(factor * cols));
        if (factor == 4)
            for (int p = 0; p < cols; ++p) {
                const std::int32_t left = v[std::max(p - 1, 0)], centre = v[p],
                                   right = v[std::min(p + 1, cols - 1)];
                std::int32_t *to = px + 4 * p;
                to[0] = (3 * left + 5 * centre + half) >> bits;
                to[1] = (left + 7 * centre + half) >> bits;
                to[2] = (7 * centre + right + half) >> bits;
                to[3] = (5 * centre + 3 * right + half) >> bits;
            }
        else
            for (int p = 0; p < cols; ++p) {
                const std::int32_t left = v[std::max(p - 1, 0)], centre = v[p],
                                   right = v[std::min(p + 1, cols - 1)];
                std::int32_t *to = px + 2 * p;
                to[0] = (left + 3 * centre + half) >> bits;
                to[1] = (3 * centre + right + half) >> bits;
            }
        pixels = px;
    }
    tripleRow(pixels, out, width);
}

// The same for a weight map: rows [i0, i1) of the level below, from the rows of `from` they
// need, reduced across into `across`.
void downWeights(const cv::Mat &from, cv::Mat &to, int i0, int i1, std::vector<float> &across)
{
    int low = from.rows, high = 0;
    for (int r = 2 * i0 - 2; r <= 2 * (i1 - 1) + 2; ++r) {
        low = std::min(low, reflectIndex(r, from.rows));
        high = std::max(high, reflectIndex(r, from.rows));
    }
    float *rows = sized(across, std::size_t(high - low + 1) * std::size_t(to.cols));
    for (int r = low; r <= high; ++r) {
        const float *p = from.ptr<float>(r);
        float *h = rows + std::size_t(r - low) * std::size_t(to.cols);
        for (int j = 0; j < to.cols; ++j) {
            const int c = 2 * j;
            const auto at = [&](int x) { return p[reflectIndex(x, from.cols)]; };
            h[j] = (at(c - 2) + 4.0f * (at(c - 1) + at(c + 1)) + 6.0f * at(c) + at(c + 2)) * (1.0f / 16.0f);
        }
    }
    for (int i = i0; i < i1; ++i) {
        const auto at = [&](int r) {
            return rows + std::size_t(reflectIndex(r, from.rows) - low) * std::size_t(to.cols);
        };
        const float *a = at(2 * i - 2), *b = at(2 * i - 1), *m = at(2 * i), *d = at(2 * i + 1),
                    *e = at(2 * i + 2);
        float *out = to.ptr<float>(i);
        for (int j = 0; j < to.cols; ++j)
            out[j] = (a[j] + 4.0f * (b[j] + d[j]) + 6.0f * m[j] + e[j]) * (1.0f / 16.0f);
    }
}

cv::Mat view(const QImage &image)
{
    return cv::Mat(image.height(), image.width(),
                   image.format() == QImage::Format_Grayscale8 ? CV_8UC1 : CV_8UC3,
                   const_cast<uchar *>(image.constBits()), std::size_t(image.bytesPerLine()));
}

// Pixels of cell q along an axis of n pixels.
int cellSpan(int q, int n)
{
    return std::clamp(n - q * kCell, 0, kCell);
}

// A pixel's contrast beyond the flat measure, in 1/65536.
[[gnu::always_inline]] inline std::uint32_t contrastFixed(float sharpness)
{
    return std::uint32_t(std::clamp(sharpness - 1.0f, 0.0f, kContrastCap) * kContrastUnit + 0.5f);
}

// The same for n pixels. The compiler makes branches of std::clamp, which no vector unit runs:
// eight pixels at a time take its two selects as vector selects, and a signed conversion, since
// the product is at most kContrastCap * kContrastUnit.
[[gnu::target_clones("avx2", "default")]] void toFixed(const float *__restrict sharpness,
                                                       std::uint32_t *__restrict out, int n)
{
    using Floats = float __attribute__((vector_size(32)));
    using Ints = std::int32_t __attribute__((vector_size(32)));
    constexpr int lanes = int(sizeof(Floats) / sizeof(float));
    const Floats zero{}, cap = zero + kContrastCap;
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        Floats value;
        std::memcpy(&value, sharpness + i, sizeof value);
        const Floats beyond = value - 1.0f;
        const Floats above = beyond < zero ? zero : beyond;
        const Floats capped = cap < above ? cap : above;
        const Ints fixed = __builtin_convertvector(capped * kContrastUnit + 0.5f, Ints);
        std::memcpy(out + i, &fixed, sizeof fixed);
    }
    for (; i < n; ++i)
        out[i] = contrastFixed(sharpness[i]);
}

// Per channel, the sum of the elements of rows of `n` elements (3-channel pixels).
[[gnu::target_clones("avx2", "default")]] void addRow(const std::uint8_t *__restrict row,
                                                      std::uint32_t *__restrict sums, int n)
{
    for (int i = 0; i < n; ++i)
        sums[i] += row[i];
}

// A frame's sharpness summed per cell, in integers so that the sum does not depend on the order
// in which the stack's workers hand it over.
class ContrastCells final : public sharpness::TileSink
{
public:
    ContrastCells(int cellRows, int cellCols)
        : m_cols(cellCols), m_sums(std::size_t(cellRows) * std::size_t(cellCols))
    {
    }

    void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) override
    {
        std::vector<std::uint32_t> &values = scratch().tile;
        const std::size_t size = std::size_t(c1 - c0) * std::size_t(stride);
        std::uint32_t *v = sized(values, size);
        if (stride == rowCount)
            toFixed(tile, v, int(size));
        else
            for (int c = 0; c < c1 - c0; ++c)
                toFixed(tile + std::size_t(c) * std::size_t(stride), v + std::size_t(c) * std::size_t(stride),
                        rowCount);
        const int q0 = c0 / kCell;
        for (int k0 = 0; k0 < rowCount;) {
            const int q = (r0 + k0) / kCell;
            const int k1 = std::min(rowCount, (q + 1) * kCell - r0);
            std::array<std::uint32_t, sharpness::kTileColumns / kCell + 2> local{};
            for (int c = c0; c < c1; ++c) {
                const std::uint32_t *column = v + std::size_t(c - c0) * std::size_t(stride);
                std::uint32_t sum = 0;
                for (int k = k0; k < k1; ++k)
                    sum += column[k];
                local[std::size_t(c / kCell - q0)] += sum;
            }
            std::atomic<std::uint32_t> *cells = m_sums.data() + std::size_t(q) * std::size_t(m_cols) + q0;
            for (int j = 0; j <= (c1 - 1) / kCell - q0; ++j)
                if (local[std::size_t(j)] != 0)
                    cells[j].fetch_add(local[std::size_t(j)], std::memory_order_relaxed);
            k0 = k1;
        }
    }

    // The same from a whole map of `rows` x `cols`.
    void addMap(const float *const *map, int rows, int cols, int threads)
    {
        const int cellRows = (rows + kCell - 1) / kCell;
        forTasks(bandCount(rows), threads, [&](int task) {
            std::vector<std::uint32_t> local(static_cast<std::size_t>(m_cols));
            for (int q = task * kBandRows / kCell; q < std::min(cellRows, (task + 1) * kBandRows / kCell);
                 ++q) {
                std::fill(local.begin(), local.end(), 0u);
                for (int r = q * kCell; r < std::min(rows, (q + 1) * kCell); ++r)
                    for (int c = 0; c < cols; ++c)
                        local[std::size_t(c / kCell)] += fixed(map[r][c]);
                for (int p = 0; p < m_cols; ++p)
                    m_sums[std::size_t(q) * std::size_t(m_cols) + std::size_t(p)].fetch_add(
                        local[std::size_t(p)], std::memory_order_relaxed);
            }
        });
    }

    // The mean contrast of cell (q, p) over the `rows` x `cols` pixels that have a sharpness.
    float mean(int q, int p, int rows, int cols) const
    {
        const int pixels = cellSpan(q, rows) * cellSpan(p, cols);
        if (pixels == 0)
            return 0.0f;
        return float(m_sums[std::size_t(q) * std::size_t(m_cols) + std::size_t(p)].load(
                   std::memory_order_relaxed)) /
               (kContrastUnit * float(pixels));
    }

    void clear()
    {
        for (auto &sum : m_sums)
            sum.store(0, std::memory_order_relaxed);
    }

private:
    static std::uint32_t fixed(float sharpness) { return contrastFixed(sharpness); }

    const int m_cols;
    std::vector<std::atomic<std::uint32_t>> m_sums;
};

} // namespace

// The first two levels are merged as one, at the first level's resolution: both take their
// shares interpolated from the same cells, so the second needs no accumulator of its own.
class SeamlessBlend::Accumulator
{
public:
    Accumulator(QSize size, int zone, int threads)
        : m_size(size), m_threads(threads), m_cellRows((size.height() + kCell - 1) / kCell),
          m_cellCols((size.width() + kCell - 1) / kCell), m_contrast(m_cellRows, m_cellCols)
    {
        setZone(zone);
        int width = size.width(), height = size.height();
        const int levels = levelCount(size);
        for (int l = 0; l < levels; ++l) {
            m_sizes.emplace_back(width, height);
            m_means.push_back(l == 1 ? cv::Mat() : cv::Mat(height, width, CV_16SC3));
            m_gaussian.push_back(l < 2 ? cv::Mat() : cv::Mat(height, width, CV_8UC3));
            width = (width + 1) / 2;
            height = (height + 1) / 2;
        }
        // The cells' maps, then one for each level below the third. The cells' weight is worked
        // out in the map of their spread contrast, and blurred through their shares' map.
        const cv::Size cells(m_cellCols, m_cellRows);
        m_spread = cv::Mat(cells, CV_32FC1);
        m_energy = cv::Mat(cells, CV_32SC1);
        m_detail = cv::Mat(cells, CV_32FC1, m_energy.data);
        for (int l = 0; l < std::max(levels - 2, 1); ++l) {
            const cv::Size size = l == 0 ? cells : m_sizes[std::size_t(l) + 2];
            m_weight.push_back(l == 0 ? m_spread : cv::Mat(size, CV_32FC1));
            m_weightSum.emplace_back(size, CV_32FC1, cv::Scalar::all(0));
            m_shares.emplace_back(size, CV_32SC1);
        }
        m_acrossContrast = cv::Mat(cells, CV_32FC1);
        m_acrossDetail = cv::Mat(cells, CV_32FC1);
        if (m_weight.size() > 1) {
            m_fineContrast = cv::Mat(cells, CV_32FC1);
            m_fineDetail = cv::Mat(cells, CV_32FC1);
            m_coarseWeight = cv::Mat(cells, CV_32FC1);
        }
        m_gains.resize(std::size_t(3 * size.width() + kSlack));
        // Clearing the running means' fresh pages takes about as long as measuring the first
        // frame: with threads to spare, a thread of its own does it meanwhile.
        if (sharpness::ThreadCount(threads) > 1) {
            try {
                m_clearing = std::jthread([this] { clearMeans(); });
            } catch (const std::system_error &) {
                clearMeans();
            }
        } else {
            clearMeans();
        }
    }

    void setZone(int zone)
    {
        // Gaussians over the map of cells, cut at three deviations. The levels from the fourth
        // on take the weights spread over the zone in cells, four times the zone in pixels: there
        // lies the glow of a defocused bright detail, and the strong contrast of the detail in
        // focus outweighs it all around. The three finest levels take them spread over 0.15 of
        // the zone in cells, 0.6 of it in pixels: the glow has no fine detail, so there a layer
        // in focus keeps its faint ground and its edges up to the detail's own, yet the weight
        // still changes over a few pixels only, not from pixel to pixel.
        m_kernel = gaussian(1.0 * std::max(zone, 1));
        m_fineKernel = gaussian(0.15 * std::max(zone, 1));
    }

    void clearMeans()
    {
        for (cv::Mat &mean : m_means)
            if (!mean.empty())
                mean.setTo(cv::Scalar::all(0));
    }

    // Waits until the running means are cleared; everything that reads them calls it first.
    void meansCleared() const
    {
        if (m_clearing.joinable())
            m_clearing.join();
    }

    static std::vector<float> gaussian(double sigma)
    {
        const int side = 2 * int(std::ceil(3 * sigma)) + 1;
        const cv::Mat kernel = cv::getGaussianKernel(side, sigma, CV_32F);
        return {kernel.ptr<float>(), kernel.ptr<float>() + side};
    }

    sharpness::TileSink &tap() { return m_contrast; }

    void add(const QImage &frame, const float *const *sharpness, const QImage &coverage)
    {
        struct Clear
        {
            ContrastCells &cells;
            ~Clear() { cells.clear(); }
        } clear{m_contrast};
        const int overlapWidth = std::min(m_size.width(), frame.width());
        const int overlapHeight = std::min(m_size.height(), frame.height());
        if (overlapWidth <= 0 || overlapHeight <= 0)
            return;
        const cv::Rect overlap(0, 0, overlapWidth, overlapHeight);
        const cv::Mat covered = coverage.isNull() ? cv::Mat() : view(coverage)(overlap);
        const cv::Size full(m_size.width(), m_size.height());
        if (overlap.size() == full && covered.empty()) {
            m_source = view(frame);
        } else {
            cv::copyMakeBorder(view(frame)(overlap), m_padded, 0, full.height - overlapHeight, 0,
                               full.width - overlapWidth, cv::BORDER_REPLICATE);
            if (!covered.empty())
                fillUncovered(covered);
            m_source = m_padded;
        }
        measureFrame(overlap, covered);
        if (sharpness)
            m_contrast.addMap(sharpness, overlapHeight - 1, overlapWidth - 1, m_threads);
        buildPyramid();
        const bool partial = !covered.empty() || overlap.size() != full;
        if (partial)
            markCovered(overlap, covered);
        weigh(overlapHeight - 1, overlapWidth - 1, partial);
        accumulate();
        m_source = cv::Mat();
        m_started = true;
    }

    // What lasts from one frame to the next: the running means and weights, the reference
    // colour; everything else is the frame's own.
    struct Kept
    {
        std::vector<cv::Mat> means, weightSum;
        std::array<double, 3> reference{};
        bool started = false;
    };

    Kept keep() const
    {
        meansCleared();
        Kept kept;
        for (const cv::Mat &mean : m_means)
            kept.means.push_back(mean.clone());
        for (const cv::Mat &sum : m_weightSum)
            kept.weightSum.push_back(sum.clone());
        kept.reference = m_reference;
        kept.started = m_started;
        return kept;
    }

    void restore(const Kept &kept)
    {
        meansCleared();
        for (std::size_t l = 0; l < m_means.size(); ++l)
            kept.means[l].copyTo(m_means[l]);
        for (std::size_t l = 0; l < m_weightSum.size(); ++l)
            kept.weightSum[l].copyTo(m_weightSum[l]);
        m_reference = kept.reference;
        m_started = kept.started;
    }

    void result(QImage &image) const
    {
        meansCleared();
        if (!m_started) {
            image = QImage();
            return;
        }
        if (image.size() != m_size || image.format() != QImage::Format_BGR888)
            image = QImage(m_size, QImage::Format_BGR888);
        const int levels = int(m_means.size());
        std::vector<std::uint8_t *> lines(std::size_t(m_size.height()));
        for (int r = 0; r < m_size.height(); ++r)
            lines[std::size_t(r)] = image.scanLine(r); // detaches here, not in the workers
        const int n = 3 * m_size.width();
        if (levels <= 2) {
            forTasks(bandCount(m_size.height()), m_threads, [&](int task) {
                std::int32_t *values = sized(scratch().up32, std::size_t(n));
                for (int r = task * kBandRows; r < std::min(m_size.height(), (task + 1) * kBandRows); ++r) {
                    const std::int16_t *mean = m_means[0].ptr<std::int16_t>(r);
                    std::copy(mean, mean + n, values);
                    finishRow(values, lines[std::size_t(r)], n);
                }
            });
            return;
        }
        // The pictures of the levels from the third on, collapsed from the coarsest up, in 16
        // bits: beyond them lies no grey level of the picture.
        std::vector<cv::Mat> pictures(static_cast<std::size_t>(levels));
        pictures.back() = m_means.back();
        for (int l = levels - 2; l >= 2; --l) {
            cv::Mat &picture = pictures[std::size_t(l)];
            picture.create(m_sizes[std::size_t(l)], CV_16SC3);
            const cv::Mat &coarser = pictures[std::size_t(l) + 1];
            const cv::Mat &mean = m_means[std::size_t(l)];
            forTasks(bandCount(picture.rows), threadsFor(picture.size()), [&](int task) {
                Scratch &s = scratch();
                const int r0 = task * kBandRows, r1 = std::min(picture.rows, r0 + kBandRows);
                const int width = picture.cols, count = 3 * width;
                const Upsampler<std::int16_t, std::int32_t> up(
                    [&](int i) { return coarser.ptr<std::int16_t>(i); }, coarser.cols, coarser.rows, width,
                    r0, r1, s.across32, s.even32, s.odd32);
                std::int32_t *values = sized(s.up32, std::size_t(count));
                for (int r = r0; r < r1; ++r) {
                    up.row(r, values);
                    collapseRow(mean.ptr<std::int16_t>(r), values, count);
                    narrowRow(values, picture.ptr<std::int16_t>(r), count);
                }
            });
        }
        // The first level: the third's picture upsampled twice, band by band.
        const cv::Mat &third = pictures[2];
        forTasks(bandCount(m_size.height()), m_threads, [&](int task) {
            Scratch &s = scratch();
            const int r0 = task * kBandRows, r1 = std::min(m_size.height(), r0 + kBandRows);
            const auto second = upSecond<std::int16_t, std::int32_t>(
                [&](int i) { return third.ptr<std::int16_t>(i); }, r0, r1, s,
                [&](const std::int32_t *up, std::int16_t *out, int count) { roundRow(up, out, count); });
            const Upsampler<std::int16_t, std::int32_t> up(second.rows, m_sizes[1].width, m_sizes[1].height,
                                                           m_size.width(), r0, r1, s.across32, s.even32,
                                                           s.odd32);
            std::int32_t *values = sized(s.up32, std::size_t(n));
            for (int r = r0; r < r1; ++r) {
                up.row(r, values);
                collapseRow(m_means[0].ptr<std::int16_t>(r), values, n);
                finishRow(values, lines[std::size_t(r)], n);
            }
        });
    }

private:
    // Rows of the second level in a band's buffer: rows(i) gives row i.
    struct SecondRows
    {
        std::function<const std::int16_t *(int)> rows;
    };

    // The second level's rows that the first level's rows [r0, r1) need, 64 times the
    // upsampling of the third level (whose rows `third` gives) handed to `put` (into 16 bits),
    // in the band's buffer.
    template <class In, class Out, class Third, class Put>
    SecondRows upSecond(const Third &third, int r0, int r1, Scratch &s, const Put &put) const
    {
        const cv::Size size = m_sizes[1], coarse = m_sizes[2];
        const int first = clampIndex(r0 / 2 - 1, size.height),
                  last = clampIndex((r1 - 1) / 2 + 1, size.height);
        const std::size_t stride = std::size_t(3 * size.width + kSlack);
        std::int16_t *band = sized(s.picture, std::size_t(last - first + 1) * stride);
        {
            const Upsampler<In, Out> up(third, coarse.width, coarse.height, size.width, first, last + 1,
                                        upRows<Out>(s), upEven<Out>(s), upOdd<Out>(s));
            Out *values = sized(upValues<Out>(s), std::size_t(3 * size.width));
            for (int i = first; i <= last; ++i) {
                up.row(i, values);
                put(values, band + std::size_t(i - first) * stride, 3 * size.width);
            }
        }
        return {[band, first, stride](int i) { return band + std::size_t(i - first) * stride; }};
    }

    // The scratch rows of an upsampling to `Out`: the 16-bit or the 32-bit one of a pair.
    template <class Out>
    static std::vector<Out> &ofWidth(std::vector<std::int16_t> &narrow, std::vector<std::int32_t> &wide)
    {
        if constexpr (std::is_same_v<Out, std::int16_t>)
            return narrow;
        else
            return wide;
    }
    template <class Out> static std::vector<Out> &upRows(Scratch &s)
    {
        return ofWidth<Out>(s.across16, s.across32);
    }
    template <class Out> static std::vector<Out> &upEven(Scratch &s)
    {
        return ofWidth<Out>(s.even16, s.even32);
    }
    template <class Out> static std::vector<Out> &upOdd(Scratch &s) { return ofWidth<Out>(s.odd16, s.odd32); }
    template <class Out> static std::vector<Out> &upValues(Scratch &s)
    {
        return ofWidth<Out>(s.up16, s.up32);
    }

    // The threads for a pass over `size`: a small level's pass is done before workers would wake.
    int threadsFor(cv::Size size) const { return size.area() < kSmallPass ? 1 : m_threads; }

    const std::uint8_t *frameRow(int r) const { return m_source.ptr<std::uint8_t>(r); }

    // What fills the pixels that the frame does not reach takes the nearest covered pixel of
    // its row (of the nearest row with one): a coarse level would otherwise carry the step into
    // the covered pixels beside it, and their weight with it.
    void fillUncovered(const cv::Mat &covered)
    {
        m_rowCovered.assign(std::size_t(covered.rows), 0);
        forTasks(bandCount(covered.rows), m_threads, [&](int task) {
            for (int r = task * kBandRows; r < std::min(covered.rows, (task + 1) * kBandRows); ++r) {
                const std::uint8_t *c = covered.ptr<std::uint8_t>(r);
                std::uint8_t *p = m_padded.ptr<std::uint8_t>(r);
                int last = -1; // the last covered pixel so far
                for (int x = 0; x < covered.cols; ++x) {
                    if (c[x] == 0)
                        continue;
                    // The gap before x: its left half from the last covered pixel, the rest from x.
                    const int from = last + 1;
                    for (int g = from; g < x; ++g) {
                        const int source = last >= 0 && g - last <= x - g ? last : x;
                        std::memcpy(p + 3 * g, p + 3 * source, 3);
                    }
                    last = x;
                }
                if (last < 0)
                    continue;
                for (int g = last + 1; g < covered.cols; ++g)
                    std::memcpy(p + 3 * g, p + 3 * last, 3);
                m_rowCovered[std::size_t(r)] = 1;
            }
        });
        std::vector<int> nearest(std::size_t(covered.rows), -1);
        for (int r = 0, last = -1; r < covered.rows; ++r) {
            if (m_rowCovered[std::size_t(r)])
                last = r;
            nearest[std::size_t(r)] = last;
        }
        for (int r = covered.rows - 1, next = -1; r >= 0; --r) {
            if (m_rowCovered[std::size_t(r)])
                next = r;
            const int before = nearest[std::size_t(r)];
            nearest[std::size_t(r)] = before < 0 || (next >= 0 && next - r < r - before) ? next : before;
        }
        for (int r = 0; r < covered.rows; ++r)
            if (!m_rowCovered[std::size_t(r)] && nearest[std::size_t(r)] >= 0)
                std::memcpy(m_padded.ptr<std::uint8_t>(r),
                            m_padded.ptr<std::uint8_t>(nearest[std::size_t(r)]),
                            std::size_t(3 * covered.cols));
    }

    // The frame's exposure against the first frame's, from their mean colours: defocus spreads
    // light but keeps its sum, so a different mean is a different exposure. The frame's
    // coefficients are merged times the gain. Here the sums of the covered colours of rows
    // [r0, r1), in integers: the bands may add up in any order.
    void sumColours(int r0, int r1, const cv::Rect &overlap, const cv::Mat &covered,
                    std::array<std::uint64_t, 4> &sum) const
    {
        if (r0 >= r1)
            return;
        const int n = 3 * overlap.width;
        std::uint32_t *rowSums = sized(scratch().sums, std::size_t(n));
        std::fill_n(rowSums, n, 0u);
        for (int r = r0; r < r1; ++r) {
            const std::uint8_t *p = m_source.ptr<std::uint8_t>(r);
            if (covered.empty()) {
                addRow(p, rowSums, n);
                continue;
            }
            const std::uint8_t *c = covered.ptr<std::uint8_t>(r);
            std::uint32_t channel[3] = {0, 0, 0}, count = 0;
            for (int x = 0; x < overlap.width; ++x) {
                if (c && c[x] == 0)
                    continue;
                channel[0] += p[3 * x];
                channel[1] += p[3 * x + 1];
                channel[2] += p[3 * x + 2];
                ++count;
            }
            for (int k = 0; k < 3; ++k)
                sum[std::size_t(k)] += channel[k];
            sum[3] += count;
        }
        if (covered.empty()) {
            for (int i = 0; i < n; ++i)
                sum[std::size_t(i % 3)] += rowSums[i];
            sum[3] += std::uint64_t(r1 - r0) * std::uint64_t(overlap.width);
        }
    }

    // The gains from the colour sums of the bands (sumColours), against the first frame's.
    void setGains()
    {
        std::array<std::uint64_t, 4> total{};
        for (const auto &sum : m_sums)
            for (int k = 0; k < 4; ++k)
                total[std::size_t(k)] += sum[std::size_t(k)];
        std::array<double, 3> mean{};
        for (int k = 0; k < 3; ++k)
            mean[std::size_t(k)] = total[3] ? double(total[std::size_t(k)]) / double(total[3]) : 0.0;
        std::array<double, 3> gain{1.0, 1.0, 1.0};
        if (!m_started) {
            m_reference = mean;
        } else {
            bool differs = false;
            for (std::size_t k = 0; k < 3; ++k) {
                gain[k] = mean[k] >= 1.0 ? std::clamp(m_reference[k] / mean[k], kMinGain, kMaxGain) : 1.0;
                differs = differs || std::abs(gain[k] - 1.0) > 0.002;
            }
            if (!differs)
                gain = {1.0, 1.0, 1.0};
        }
        std::array<std::int32_t, 3> fixed{};
        for (std::size_t k = 0; k < 3; ++k)
            fixed[k] = std::int32_t(std::lround(gain[k] * (1 << kGainBits)));
        for (std::size_t i = 0; i < m_gains.size(); ++i)
            m_gains[i] = fixed[i % 3];
        const double mid = (gain[0] + gain[1] + gain[2]) / 3.0;
        m_energyGain = float(mid * mid);
    }

    // Rows [first, last] of the level below one whose rows row(r) gives (`from` its size), into
    // `out` with `stride` elements a row.
    template <class Rows>
    static void downRows(const Rows &row, cv::Size from, int width, int first, int last, std::uint8_t *out,
                         std::size_t stride, Scratch &s)
    {
        const int n = 3 * from.width;
        std::uint16_t *down = sized(s.down, std::size_t(n));
        std::uint8_t *filtered = sized(s.decimated, std::size_t(n));
        for (int i = first; i <= last; ++i) {
            const std::uint8_t *p[5];
            for (int t = 0; t < 5; ++t)
                p[t] = row(reflectIndex(2 * i - 2 + t, from.height));
            downDownwards(p[0], p[1], p[2], p[3], p[4], down, n);
            downAcross(down, from.width, width, out + std::size_t(i - first) * stride, filtered);
        }
    }

    // The second level's rows [first, last] (reflected indices: all the rows from the least to
    // the greatest), computed into the band's buffer: the second level is not kept.
    const std::uint8_t *secondRows(int first, int last, Scratch &s, std::size_t &stride) const
    {
        stride = std::size_t(3 * m_sizes[1].width + kSlack);
        std::uint8_t *band = sized(s.source, std::size_t(last - first + 1) * stride);
        downRows([&](int r) { return frameRow(r); }, m_sizes[0], m_sizes[1].width, first, last, band, stride,
                 s);
        return band;
    }

    // The frame's Gaussian levels from the fourth on (measureFrame makes the third), in 8 bits:
    // each coefficient is the difference of two of them, so the frame's levels still add up to it.
    void buildPyramid()
    {
        for (int l = 3; l < int(m_means.size()); ++l) {
            cv::Mat &to = m_gaussian[std::size_t(l)];
            const cv::Size from = m_sizes[std::size_t(l) - 1];
            forTasks(bandCount(to.rows), threadsFor(to.size()), [&](int task) {
                Scratch &s = scratch();
                const int i0 = task * kBandRows, i1 = std::min(to.rows, i0 + kBandRows);
                const cv::Mat &finer = m_gaussian[std::size_t(l) - 1];
                downRows([&](int r) { return finer.ptr<std::uint8_t>(r); }, from, to.cols, i0, i1 - 1,
                         to.ptr<std::uint8_t>(i0), to.step[0], s);
            });
        }
    }

    // The energy of the finest level per cell of rows [r0, r1) (whole cells), summed over its
    // pixels and channels in grey levels squared: what defocus takes first. second(i) gives the
    // second level's rows that the rows need.
    template <class Second> void measureDetail(int r0, int r1, const Second &second, Scratch &s)
    {
        const int width = m_size.width(), n = 3 * width;
        const cv::Size coarse = m_sizes[1];
        const Upsampler<std::uint8_t, std::int16_t> up(second, coarse.width, coarse.height, width, r0, r1,
                                                       s.across16, s.even16, s.odd16);
        std::int16_t *values = sized(s.up16, std::size_t(n));
        std::int32_t *energy = sized(s.energy, std::size_t(n));
        for (int q = r0 / kCell; q * kCell < r1; ++q) {
            std::fill_n(energy, n + kSlack, 0);
            for (int r = q * kCell; r < std::min(r1, (q + 1) * kCell); ++r) {
                up.row(r, values);
                energyRow(frameRow(r), values, energy, n);
            }
            std::int32_t *cells = m_energy.ptr<std::int32_t>(q);
            for (int p = 0; p < m_cellCols; ++p) {
                std::int32_t sum = 0;
                for (int i = 3 * kCell * p; i < std::min(n, 3 * kCell * (p + 1)); ++i)
                    sum += energy[i];
                cells[p] = sum;
            }
        }
    }

    // One pass over the frame, in bands of the rows of a band of the third level: its colour
    // sums, its second level (not kept) and from it the third, and the energy of its finest
    // level. Then the gains.
    void measureFrame(const cv::Rect &overlap, const cv::Mat &covered)
    {
        constexpr int bandRows = kCell * kBandRows;
        const int height = m_size.height(), tasks = (height + bandRows - 1) / bandRows;
        m_sums.assign(std::size_t(tasks), {});
        m_energy.setTo(cv::Scalar::all(0));
        const int levels = int(m_means.size());
        forTasks(tasks, m_threads, [&](int task) {
            Scratch &s = scratch();
            const int r0 = task * bandRows, r1 = std::min(height, r0 + bandRows);
            sumColours(r0, std::min(r1, overlap.height), overlap, covered, m_sums[std::size_t(task)]);
            if (levels < 2)
                return;
            const cv::Size size = m_sizes[1];
            int first = clampIndex(r0 / 2 - 1, size.height), last = clampIndex((r1 - 1) / 2 + 1, size.height);
            const int i0 = task * kBandRows,
                      i1 = levels > 2 ? std::min(m_sizes[2].height, i0 + kBandRows) : 0;
            for (int i = 2 * i0 - 2; i0 < i1 && i <= 2 * (i1 - 1) + 2; ++i) {
                first = std::min(first, reflectIndex(i, size.height));
                last = std::max(last, reflectIndex(i, size.height));
            }
            std::size_t stride = 0;
            const std::uint8_t *band = secondRows(first, last, s, stride);
            const auto second = [&](int i) { return band + std::size_t(i - first) * stride; };
            if (i0 < i1) {
                cv::Mat &third = m_gaussian[2];
                downRows(second, size, third.cols, i0, i1 - 1, third.ptr<std::uint8_t>(i0), third.step[0], s);
            }
            measureDetail(r0, r1, second, s);
        });
        setGains();
    }

    // The cells whose neighbours too are wholly covered: only there may a frame weigh, since the
    // finest levels take a cell's weight interpolated with its neighbours'.
    void markCovered(const cv::Rect &overlap, const cv::Mat &covered)
    {
        const cv::Size full(m_size.width(), m_size.height());
        m_covered.create(m_cellRows, m_cellCols, CV_8UC1);
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                std::uint8_t *out = m_covered.ptr<std::uint8_t>(q);
                for (int p = 0; p < m_cellCols; ++p) {
                    bool whole = true;
                    for (int r = q * kCell; whole && r < std::min(full.height, (q + 1) * kCell); ++r)
                        for (int c = p * kCell; whole && c < std::min(full.width, (p + 1) * kCell); ++c)
                            whole = r < overlap.height && c < overlap.width &&
                                    (covered.empty() || covered.ptr<std::uint8_t>(r)[c] != 0);
                    out[p] = whole ? 255 : 0;
                }
            }
        });
        // Eroded by the cells around; the picture's edge counts as covered.
        m_coveredCells.create(m_cellRows, m_cellCols, CV_8UC1);
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                std::uint8_t *out = m_coveredCells.ptr<std::uint8_t>(q);
                for (int p = 0; p < m_cellCols; ++p) {
                    std::uint8_t all = 255;
                    for (int i = std::max(q - 1, 0); i <= std::min(q + 1, m_cellRows - 1); ++i)
                        for (int j = std::max(p - 1, 0); j <= std::min(p + 1, m_cellCols - 1); ++j)
                            all = std::min(all, m_covered.ptr<std::uint8_t>(i)[j]);
                    out[p] = all;
                }
            }
        });
    }

    // The frame's weights per cell: its contrast and fine detail spread wide for the coarse
    // levels, narrowly for the three finest (setZone). Then the frame's share of each level's
    // running mean. Each cell row is measured and blurred across in one pass, blurred downwards,
    // weighed and shared in a second: two passes over the workers, not one for every step.
    void weigh(int sharpRows, int sharpCols, bool partial)
    {
        // Where the pyramid has levels of its own below the third, the coarse weights go down
        // the levels from their own map, and the cells take the fine weights.
        const bool fine = m_weight.size() > 1;
        cv::Mat &coarse = fine ? m_coarseWeight : m_weight[0];
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            Scratch &s = scratch();
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                const std::int32_t *energy = m_energy.ptr<std::int32_t>(q);
                float *spread = m_spread.ptr<float>(q), *detail = m_detail.ptr<float>(q);
                for (int p = 0; p < m_cellCols; ++p) {
                    spread[p] = m_contrast.mean(q, p, sharpRows, sharpCols);
                    const int pixels = cellSpan(q, m_size.height()) * cellSpan(p, m_size.width());
                    detail[p] = m_energyGain * float(energy[p]) / float(3 * pixels); // in place of its sum
                }
                blurRowAcross(spread, m_kernel, m_acrossContrast.ptr<float>(q), s);
                blurRowAcross(detail, m_kernel, m_acrossDetail.ptr<float>(q), s);
                if (fine) {
                    blurRowAcross(spread, m_fineKernel, m_fineContrast.ptr<float>(q), s);
                    blurRowAcross(detail, m_fineKernel, m_fineDetail.ptr<float>(q), s);
                }
            }
        });
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            Scratch &s = scratch();
            float *contrast = sized(s.blurContrast, std::size_t(m_cellCols));
            float *detail = sized(s.blurDetail, std::size_t(m_cellCols));
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                blurRowDownwards(m_acrossContrast, m_kernel, q, contrast);
                blurRowDownwards(m_acrossDetail, m_kernel, q, detail);
                combineRow(contrast, detail, partial, q, coarse.ptr<float>(q));
                if (fine) {
                    blurRowDownwards(m_fineContrast, m_fineKernel, q, contrast);
                    blurRowDownwards(m_fineDetail, m_fineKernel, q, detail);
                    combineRow(contrast, detail, partial, q, m_weight[0].ptr<float>(q));
                }
                shareRowOf(0, q);
            }
        });
        // Level by level down, each band's weights and shares at once; the fourth level's pass
        // is worth the workers.
        for (std::size_t l = 1; l < m_weight.size(); ++l) {
            const cv::Mat &from = l == 1 ? m_coarseWeight : m_weight[l - 1];
            cv::Mat &w = m_weight[l];
            forTasks(bandCount(w.rows), l == 1 ? m_threads : threadsFor(w.size()), [&](int task) {
                const int i0 = task * kBandRows, i1 = std::min(w.rows, i0 + kBandRows);
                downWeights(from, w, i0, i1, scratch().weightRows);
                for (int r = i0; r < i1; ++r)
                    shareRowOf(l, r);
            });
        }
    }

    // Row r of level l's weights added to the weights so far, and the frame's share of them.
    void shareRowOf(std::size_t l, int r)
    {
        const cv::Mat &w = m_weight[l];
        const float *wr = w.ptr<float>(r);
        float *sr = m_weightSum[l].ptr<float>(r);
        std::int32_t *out = m_shares[l].ptr<std::int32_t>(r);
        for (int x = 0; x < w.cols; ++x) {
            sr[x] += wr[x];
            const float share = wr[x] > 0.0f ? wr[x] / sr[x] : 0.0f;
            out[x] = std::min(std::int32_t(share * float(kShareOne) + 0.5f), kShareOne);
        }
    }

    // A cell row's weight from its spread contrast and fine detail, raised to their powers (4
    // and 1); nothing where the frame does not cover.
    void combineRow(const float *spread, const float *energy, bool partial, int q, float *w) const
    {
        const std::uint8_t *covered = partial ? m_coveredCells.ptr<std::uint8_t>(q) : nullptr;
        for (int p = 0; p < m_cellCols; ++p) {
            const float c = spread[p] + kContrastFloor, d = energy[p] + kDetailFloor;
            const float c2 = c * c;
            w[p] = covered && covered[p] == 0 ? 0.0f : c2 * c2 * d;
        }
    }

    // A Gaussian (`weights`) across a row of cells into `out`, the edge cells repeated.
    void blurRowAcross(const float *in, const std::vector<float> &weights, float *out, Scratch &s) const
    {
        const int taps = int(weights.size()), radius = taps / 2, cols = m_cellCols;
        float *padded = sized(s.padded, std::size_t(cols + 2 * radius));
        for (int x = 0; x < cols + 2 * radius; ++x)
            padded[x] = in[clampIndex(x - radius, cols)];
        blurAcross(padded, weights.data(), taps, out, cols);
    }

    // The same downwards through rows blurred across: row q into `out`.
    void blurRowDownwards(const cv::Mat &across, const std::vector<float> &weights, int q, float *out) const
    {
        const int taps = int(weights.size()), radius = taps / 2;
        std::fill_n(out, across.cols, 0.0f);
        for (int t = 0; t < taps; ++t)
            blurAdd(across.ptr<float>(clampIndex(q + t - radius, across.rows)), weights[std::size_t(t)], out,
                    across.cols);
    }

    // Merges the frame's levels into their running means, all in one pass over the workers: the
    // bands of every level are tasks of their own, the first level's first.
    void accumulate()
    {
        meansCleared();
        std::vector<std::pair<int, int>> &bands = m_accumulateBands;
        bands.clear();
        for (int l = 0; l < int(m_means.size()); ++l)
            if (l != 1)
                for (int r0 = 0; r0 < m_means[std::size_t(l)].rows; r0 += kBandRows)
                    bands.emplace_back(l, r0);
        forTasks(int(bands.size()), m_threads, [&](int task) {
            accumulate(bands[std::size_t(task)].first, bands[std::size_t(task)].second);
        });
    }

    // Merges the band from row r0 of the frame's level l into its running mean with the level's
    // shares; the first level with the second.
    void accumulate(int l, int r0)
    {
        cv::Mat &mean = m_means[std::size_t(l)];
        const int levels = int(m_means.size());
        const bool coarsest = l + 1 >= levels || (l == 0 && levels == 2);
        const int width = mean.cols, n = 3 * width;
        Scratch &s = scratch();
        const int r1 = std::min(mean.rows, r0 + kBandRows);
        std::int32_t *shares = sized(s.shares, std::size_t(n));
        const auto rowShares = [&](int r) {
            if (l == 0)
                shareRow(m_shares[0], 4, r, width, shares, s);
            else
                shareRow(m_shares[std::size_t(l) - 2], 1, r, width, shares, s);
        };
        const auto g = [&](int r) {
            return l == 0 ? frameRow(r) : m_gaussian[std::size_t(l)].ptr<std::uint8_t>(r);
        };
        if (coarsest) {
            for (int r = r0; r < r1; ++r) {
                rowShares(r);
                mergeCoarsestRow(g(r), shares, m_gains.data(), mean.ptr<std::int16_t>(r), n);
            }
        } else if (l == 0) {
            const cv::Mat &third = m_gaussian[2];
            const auto second = upSecond<std::uint8_t, std::int16_t>(
                [&](int i) { return third.ptr<std::uint8_t>(i); }, r0, r1, s,
                [](const std::int16_t *up, std::int16_t *out, int count) { std::copy(up, up + count, out); });
            const Upsampler<std::int16_t, std::int32_t> up(second.rows, m_sizes[1].width, m_sizes[1].height,
                                                           width, r0, r1, s.across32, s.even32, s.odd32);
            std::int32_t *values = sized(s.up32, std::size_t(n));
            for (int r = r0; r < r1; ++r) {
                rowShares(r);
                up.row(r, values);
                mergeTwoLevelsRow(g(r), values, shares, m_gains.data(), mean.ptr<std::int16_t>(r), n);
            }
        } else {
            const cv::Mat &coarse = m_gaussian[std::size_t(l) + 1];
            const Upsampler<std::uint8_t, std::int16_t> up([&](int i) { return coarse.ptr<std::uint8_t>(i); },
                                                           coarse.cols, coarse.rows, width, r0, r1,
                                                           s.across16, s.even16, s.odd16);
            std::int16_t *values = sized(s.up16, std::size_t(n));
            for (int r = r0; r < r1; ++r) {
                rowShares(r);
                up.row(r, values);
                mergeRow(g(r), values, shares, m_gains.data(), mean.ptr<std::int16_t>(r), n);
            }
        }
    }

    const QSize m_size;
    const int m_threads;
    const int m_cellRows, m_cellCols;
    std::vector<float> m_kernel, m_fineKernel; // the weights' spread below and from the fourth level
    std::vector<cv::Size> m_sizes;
    // CV_16SC3 per level: the running mean of its coefficients (none for the second level).
    std::vector<cv::Mat> m_means;
    std::vector<cv::Mat> m_gaussian; // CV_8UC3: the frame's levels from the third on
    // Per cell, then per level below the third (CV_32FC1, CV_32FC1, CV_32SC1): the frame's
    // weight, the weights so far, and the frame's share of the running mean in 1/2^15.
    std::vector<cv::Mat> m_weight, m_weightSum, m_shares;
    ContrastCells m_contrast;
    cv::Mat m_spread;           // CV_32FC1 per cell: the contrast, spread; then the weight
    cv::Mat m_energy, m_detail; // one map per cell: the energy summed (CV_32SC1), then its mean
    // CV_32FC1 per cell: the measures blurred across, wide and for the finest levels; the coarse
    // weight that goes down the levels where the cells take the fine one.
    cv::Mat m_acrossContrast, m_acrossDetail, m_fineContrast, m_fineDetail, m_coarseWeight;
    // CV_8UC1 per cell, for frames that do not cover all: wholly covered, and so are the neighbours.
    cv::Mat m_covered, m_coveredCells;
    cv::Mat m_source, m_padded;
    std::vector<std::uint8_t> m_rowCovered;
    std::vector<std::array<std::uint64_t, 4>> m_sums;
    std::vector<std::pair<int, int>> m_accumulateBands; // level and first row of accumulate's tasks
    std::vector<std::int32_t> m_gains;                  // the frame's gain per element of a row, in 1/2^14
    float m_energyGain = 1.0f;
    std::array<double, 3> m_reference{};
    bool m_started = false;
    mutable std::jthread m_clearing; // clears the running means after construction; last, so joined first
};

SeamlessBlend::SeamlessBlend(QSize size, int zone, int threads)
    : m_accumulator(std::make_unique<Accumulator>(size, zone, threads))
{
}

SeamlessBlend::~SeamlessBlend() = default;

void SeamlessBlend::SetZone(int zone)
{
    m_accumulator->setZone(zone);
}

void SeamlessBlend::Add(const QImage &frame, const float *const *sharpness, const QImage &coverage)
{
    const QImage source = frame.convertToFormat(QImage::Format_BGR888);
    m_accumulator->add(source, sharpness, coverage);
}

sharpness::TileSink &SeamlessBlend::SharpnessTap()
{
    return m_accumulator->tap();
}

void SeamlessBlend::AddTapped(const QImage &frame, const QImage &coverage)
{
    const QImage source = frame.convertToFormat(QImage::Format_BGR888);
    m_accumulator->add(source, nullptr, coverage);
}

QImage SeamlessBlend::Result() const
{
    QImage image;
    m_accumulator->result(image);
    return image;
}

void SeamlessBlend::ResultInto(QImage &image) const
{
    m_accumulator->result(image);
}

struct SeamlessBlend::Snapshot
{
    Accumulator::Kept kept;
};

std::shared_ptr<const SeamlessBlend::Snapshot> SeamlessBlend::Save() const
{
    return std::make_shared<const Snapshot>(Snapshot{m_accumulator->keep()});
}

void SeamlessBlend::Restore(const Snapshot &snapshot)
{
    m_accumulator->restore(snapshot.kept);
}
