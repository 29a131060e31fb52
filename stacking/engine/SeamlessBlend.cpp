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
#include <optional>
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
constexpr int kBandRows = 16;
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
// Its power is 2.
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

// A thread's working rows; they grow to the largest band once and are kept.
struct Scratch
{
    std::vector<std::uint8_t> source; // a frame row brought to the first frame's exposure
    std::vector<std::uint16_t> down;  // rows filtered across for the next level
    std::vector<std::int32_t> across; // coarse rows upsampled across
    std::vector<std::int32_t> up;     // one upsampled row
    std::vector<std::int32_t> shares; // one row of shares, and the cell row it comes from
    std::vector<std::int32_t> cellRow;
    std::vector<float> padded;
};

Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

// 64 times the upsampling of the 3-channel `coarse` to rows [r0, r1) of a level `width` pixels
// wide: even pixels take (1 6 1)/8 of their coarse pixel and its neighbours, odd ones (4 4)/8
// of the two beside them, both ways, the edge pixels repeated.
template <class T> class Upsampler
{
public:
    Upsampler(const cv::Mat &coarse, int width, int r0, int r1, std::vector<std::int32_t> &buffer)
        : m_coarse(coarse), m_width(width), m_first(clampIndex(r0 / 2 - 1, coarse.rows)),
          m_last(clampIndex((r1 - 1) / 2 + 1, coarse.rows)), m_rows(buffer)
    {
        m_rows.resize(std::size_t(m_last - m_first + 1) * std::size_t(3 * width));
        for (int i = m_first; i <= m_last; ++i)
            across(coarse.ptr<T>(i), m_rows.data() + std::size_t(i - m_first) * std::size_t(3 * width));
    }

    void row(int r, std::int32_t *out) const
    {
        const int n = 3 * m_width, i = r >> 1;
        const auto at = [&](int k) {
            return m_rows.data() + std::size_t(clampIndex(k, m_coarse.rows) - m_first) * std::size_t(n);
        };
        const std::int32_t *b = at(i), *c = at(i + 1);
        if (r & 1) {
            for (int x = 0; x < n; ++x)
                out[x] = 4 * (b[x] + c[x]);
        } else {
            const std::int32_t *a = at(i - 1);
            for (int x = 0; x < n; ++x)
                out[x] = a[x] + 6 * b[x] + c[x];
        }
    }

private:
    void across(const T *g, std::int32_t *h) const
    {
        const int gw = m_coarse.cols;
        const auto edge = [&](int x) {
            const int j = x >> 1;
            const T *p0 = g + 3 * clampIndex(j - 1, gw), *p1 = g + 3 * j, *p2 = g + 3 * clampIndex(j + 1, gw);
            for (int k = 0; k < 3; ++k)
                h[3 * x + k] =
                    (x & 1) ? 4 * (std::int32_t(p1[k]) + p2[k]) : std::int32_t(p0[k]) + 6 * p1[k] + p2[k];
        };
        for (int x = 0; x < std::min(m_width, 2); ++x)
            edge(x);
        for (int j = 1; j + 1 < gw; ++j) {
            const T *p = g + 3 * (j - 1);
            std::int32_t *e = h + 6 * j;
            for (int k = 0; k < 3; ++k) {
                const std::int32_t a = p[k], b = p[3 + k], c = p[6 + k];
                e[k] = a + 6 * b + c;
                e[3 + k] = 4 * (b + c);
            }
        }
        for (int x = std::max(2, 2 * (gw - 1)); x < m_width; ++x)
            edge(x);
    }

    const cv::Mat &m_coarse;
    const int m_width;
    const int m_first, m_last;
    std::vector<std::int32_t> &m_rows;
};

// Bilinear interpolation of a cell map onto a level `factor` times finer (2 or 4): for each
// fine index, the two coarse ones and their weights, summing to 2 * factor.
struct Interpolation
{
    std::vector<int> low, high, lowWeight, highWeight;

    static void at(int fine, int coarse, int factor, int &low, int &high, int &lowWeight, int &highWeight)
    {
        const int twice = 2 * factor;
        const int position = 2 * fine + 1 - factor; // (fine + 1/2) / factor - 1/2, in 1/(2 factor)
        const int q = floorDiv(position, twice);
        highWeight = position - q * twice;
        lowWeight = twice - highWeight;
        low = clampIndex(q, coarse);
        high = clampIndex(q + 1, coarse);
    }

    Interpolation() = default;
    Interpolation(int fine, int coarse, int factor)
        : low(std::size_t(fine)), high(std::size_t(fine)), lowWeight(std::size_t(fine)),
          highWeight(std::size_t(fine))
    {
        for (int x = 0; x < fine; ++x)
            at(x, coarse, factor, low[std::size_t(x)], high[std::size_t(x)], lowWeight[std::size_t(x)],
               highWeight[std::size_t(x)]);
    }
};

// Row r of a level `factor` times finer than the map of shares (CV_32SC1, 1/2^15), bilinear.
void shareRow(const cv::Mat &shares, int factor, const Interpolation &columns, int r, int width,
              std::int32_t *out, std::vector<std::int32_t> &cellRow)
{
    int low, high, lowWeight, highWeight;
    Interpolation::at(r, shares.rows, factor, low, high, lowWeight, highWeight);
    cellRow.resize(std::size_t(shares.cols));
    const std::int32_t *a = shares.ptr<std::int32_t>(low), *b = shares.ptr<std::int32_t>(high);
    for (int q = 0; q < shares.cols; ++q)
        cellRow[std::size_t(q)] = lowWeight * a[q] + highWeight * b[q];
    const int bits = factor == 4 ? 6 : 4; // log2 of (2 factor)^2
    const std::int32_t half = 1 << (bits - 1);
    for (int x = 0; x < width; ++x)
        out[x] = (columns.lowWeight[std::size_t(x)] * cellRow[std::size_t(columns.low[std::size_t(x)])] +
                  columns.highWeight[std::size_t(x)] * cellRow[std::size_t(columns.high[std::size_t(x)])] +
                  half) >>
                 bits;
}

// mean += (coefficient - mean) * share, per channel; coefficient = 64 g - up, or 64 g at the
// coarsest level (`up` null).
template <bool Coarsest>
void mergeRow(const std::uint8_t *g, const std::int32_t *up, const std::int32_t *shares, std::int16_t *mean,
              int width)
{
    constexpr std::int32_t half = 1 << (kShareBits - 1);
    for (int x = 0; x < width; ++x) {
        const std::int32_t share = shares[x];
        for (int k = 0; k < 3; ++k) {
            const int i = 3 * x + k;
            const std::int32_t coefficient = (std::int32_t(g[i]) << kFixedBits) - (Coarsest ? 0 : up[i]);
            const std::int32_t m = mean[i];
            mean[i] = std::int16_t(m + (((coefficient - m) * share + half) >> kShareBits));
        }
    }
}

// The next Gaussian level's rows [i0, i1) into `to`, (1 4 6 4 1)/16 both ways; row(r) gives the
// finer level's rows, `width` x `height`.
template <class Rows>
void downRows(const Rows &row, int width, int height, cv::Mat &to, int i0, int i1, Scratch &s)
{
    const int ow = to.cols, n = 3 * ow;
    const int s0 = 2 * i0 - 2, s1 = 2 * (i1 - 1) + 2;
    s.down.resize(std::size_t(s1 - s0 + 1) * std::size_t(n));
    for (int sr = s0; sr <= s1; ++sr) {
        const std::uint8_t *p = row(reflectIndex(sr, height));
        std::uint16_t *h = s.down.data() + std::size_t(sr - s0) * std::size_t(n);
        const auto edge = [&](int j) {
            const int c = 2 * j;
            const std::uint8_t *a = p + 3 * reflectIndex(c - 2, width),
                               *b = p + 3 * reflectIndex(c - 1, width), *m = p + 3 * reflectIndex(c, width),
                               *d = p + 3 * reflectIndex(c + 1, width),
                               *e = p + 3 * reflectIndex(c + 2, width);
            for (int k = 0; k < 3; ++k)
                h[3 * j + k] = std::uint16_t(a[k] + 4 * (b[k] + d[k]) + 6 * m[k] + e[k]);
        };
        const int inner = (width - 3) / 2; // the last output pixel whose taps all lie inside
        edge(0);
        for (int j = 1; j <= inner; ++j) {
            const std::uint8_t *q = p + 3 * (2 * j - 2);
            for (int k = 0; k < 3; ++k)
                h[3 * j + k] = std::uint16_t(q[k] + 4 * (q[3 + k] + q[9 + k]) + 6 * q[6 + k] + q[12 + k]);
        }
        for (int j = std::max(inner + 1, 1); j < ow; ++j)
            edge(j);
    }
    for (int i = i0; i < i1; ++i) {
        const std::uint16_t *a = s.down.data() + std::size_t(2 * i - 2 - s0) * std::size_t(n);
        const std::uint16_t *b = a + n, *m = b + n, *d = m + n, *e = d + n;
        std::uint8_t *out = to.ptr<std::uint8_t>(i);
        for (int x = 0; x < n; ++x)
            out[x] = std::uint8_t((a[x] + 4 * (b[x] + d[x]) + 6 * m[x] + e[x] + 128) >> 8);
    }
}

// The same for a weight map, on the calling thread: the coarse levels are small.
void downWeights(const cv::Mat &from, cv::Mat &to)
{
    std::vector<float> across(std::size_t(from.rows) * std::size_t(to.cols));
    for (int r = 0; r < from.rows; ++r) {
        const float *p = from.ptr<float>(r);
        float *h = across.data() + std::size_t(r) * std::size_t(to.cols);
        for (int j = 0; j < to.cols; ++j) {
            const int c = 2 * j;
            const auto at = [&](int x) { return p[reflectIndex(x, from.cols)]; };
            h[j] = (at(c - 2) + 4.0f * (at(c - 1) + at(c + 1)) + 6.0f * at(c) + at(c + 2)) * (1.0f / 16.0f);
        }
    }
    for (int i = 0; i < to.rows; ++i) {
        const auto at = [&](int r) {
            return across.data() + std::size_t(reflectIndex(r, from.rows)) * std::size_t(to.cols);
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
        std::array<std::uint32_t, sharpness::kTileColumns / kCell + 2> local;
        const int q0 = c0 / kCell, count = (c1 - 1) / kCell - q0 + 1;
        for (int k = 0; k < rowCount;) {
            const int q = (r0 + k) / kCell;
            std::fill_n(local.begin(), count, 0u);
            for (; k < rowCount && (r0 + k) / kCell == q; ++k)
                for (int c = c0; c < c1; ++c)
                    local[std::size_t(c / kCell - q0)] +=
                        fixed(tile[std::size_t(c - c0) * std::size_t(stride) + std::size_t(k)]);
            std::atomic<std::uint32_t> *cells = m_sums.data() + std::size_t(q) * std::size_t(m_cols) + q0;
            for (int j = 0; j < count; ++j)
                if (local[std::size_t(j)] != 0)
                    cells[j].fetch_add(local[std::size_t(j)], std::memory_order_relaxed);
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
    static std::uint32_t fixed(float sharpness)
    {
        return std::uint32_t(std::clamp(sharpness - 1.0f, 0.0f, kContrastCap) * kContrastUnit + 0.5f);
    }

    const int m_cols;
    std::vector<std::atomic<std::uint32_t>> m_sums;
};

} // namespace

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
            m_means.emplace_back(height, width, CV_16SC3, cv::Scalar::all(0));
            if (l > 0)
                m_gaussian.emplace_back(height, width, CV_8UC3);
            width = (width + 1) / 2;
            height = (height + 1) / 2;
        }
        // The cells' maps, then one for each level below the third.
        for (int l = 0; l < std::max(levels - 2, 1); ++l) {
            const cv::Size cells =
                l == 0 ? cv::Size(m_cellCols, m_cellRows) : m_means[std::size_t(l) + 2].size();
            m_weight.emplace_back(cells, CV_32FC1);
            m_weightSum.emplace_back(cells, CV_32FC1, cv::Scalar::all(0));
            m_shares.emplace_back(cells, CV_32SC1);
        }
        m_energy = cv::Mat(m_cellRows, m_cellCols, CV_32SC1);
        m_detail = cv::Mat(m_cellRows, m_cellCols, CV_32FC1);
        m_spread = cv::Mat(m_cellRows, m_cellCols, CV_32FC1);
        m_blurred = cv::Mat(m_cellRows, m_cellCols, CV_32FC1);
        m_fineColumns = Interpolation(size.width(), m_cellCols, 4);
        if (levels > 1)
            m_secondColumns = Interpolation(m_means[1].cols, m_cellCols, 2);
    }

    void setZone(int zone)
    {
        // The weights spread over a Gaussian of half the zone in cells, twice the zone in pixels.
        const double sigma = 0.5 * std::max(zone, 1);
        const int side = int(std::lround(sigma * 8 + 1)) | 1;
        const cv::Mat kernel = cv::getGaussianKernel(side, sigma, CV_32F);
        m_kernel.assign(kernel.ptr<float>(), kernel.ptr<float>() + side);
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
        if (overlap.size() == full) {
            m_source = view(frame);
        } else {
            cv::copyMakeBorder(view(frame)(overlap), m_padded, 0, full.height - overlapHeight, 0,
                               full.width - overlapWidth, cv::BORDER_REPLICATE);
            m_source = m_padded;
        }
        equalise(overlap, covered);
        if (sharpness)
            m_contrast.addMap(sharpness, overlapHeight - 1, overlapWidth - 1, m_threads);
        buildPyramid();
        measureDetail();
        markCovered(overlap, covered);
        weigh(overlapHeight - 1, overlapWidth - 1, !covered.empty() || overlap.size() != full);
        for (int l = 0; l < int(m_means.size()); ++l)
            accumulate(l);
        m_source = cv::Mat();
        m_started = true;
    }

    QImage result() const
    {
        if (!m_started)
            return QImage();
        const int levels = int(m_means.size());
        // Each coarser picture, collapsed from the coarsest level up, in 16 bits: beyond them
        // lies no grey level of the picture.
        std::vector<cv::Mat> pictures(static_cast<std::size_t>(levels));
        pictures.back() = m_means.back();
        for (int l = levels - 2; l >= 1; --l) {
            cv::Mat &picture = pictures[std::size_t(l)];
            picture.create(m_means[std::size_t(l)].size(), CV_16SC3);
            collapse(l, pictures[std::size_t(l) + 1], [&](int r, const std::int32_t *values) {
                std::int16_t *out = picture.ptr<std::int16_t>(r);
                for (int x = 0; x < 3 * picture.cols; ++x)
                    out[x] = cv::saturate_cast<std::int16_t>(values[x]);
            });
            if (l + 1 < levels - 1)
                pictures[std::size_t(l) + 1].release();
        }
        QImage out(m_size, QImage::Format_BGR888);
        const auto finish = [&](int r, const std::int32_t *values) {
            std::uint8_t *line = out.scanLine(r);
            constexpr std::int32_t half = 1 << (kFixedBits - 1);
            for (int x = 0; x < 3 * m_size.width(); ++x)
                line[x] = cv::saturate_cast<std::uint8_t>((values[x] + half) >> kFixedBits);
        };
        if (levels == 1) {
            forTasks(bandCount(m_size.height()), m_threads, [&](int task) {
                std::vector<std::int32_t> &values = scratch().up;
                values.resize(std::size_t(3 * m_size.width()));
                for (int r = task * kBandRows; r < std::min(m_size.height(), (task + 1) * kBandRows); ++r) {
                    const std::int16_t *mean = m_means[0].ptr<std::int16_t>(r);
                    std::copy(mean, mean + values.size(), values.begin());
                    finish(r, values.data());
                }
            });
        } else {
            collapse(0, pictures[1], finish);
        }
        return out;
    }

private:
    // Rows of the level-0 picture: the frame's, at the first frame's exposure.
    const std::uint8_t *sourceRow(int r, Scratch &s) const
    {
        const std::uint8_t *row = m_source.ptr<std::uint8_t>(r);
        if (!m_mapped)
            return row;
        const int n = 3 * m_source.cols;
        s.source.resize(std::size_t(n));
        for (int x = 0; x < n; x += 3)
            for (int k = 0; k < 3; ++k)
                s.source[std::size_t(x + k)] = m_lut[std::size_t(k)][row[x + k]];
        return s.source.data();
    }

    // The frame brought to the first frame's mean colour: defocus spreads light but keeps its
    // sum, so a different mean is a different exposure.
    void equalise(const cv::Rect &overlap, const cv::Mat &covered)
    {
        const int tasks = bandCount(overlap.height);
        m_sums.assign(std::size_t(tasks), {});
        forTasks(tasks, m_threads, [&](int task) {
            std::array<std::uint64_t, 4> &sum = m_sums[std::size_t(task)];
            const int rows = overlap.height, cols = overlap.width;
            for (int r = task * kBandRows; r < std::min(rows, (task + 1) * kBandRows); ++r) {
                const std::uint8_t *p = m_source.ptr<std::uint8_t>(r);
                const std::uint8_t *c = covered.empty() ? nullptr : covered.ptr<std::uint8_t>(r);
                std::uint32_t channel[3] = {0, 0, 0}, count = 0;
                for (int x = 0; x < cols; ++x) {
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
        });
        std::array<std::uint64_t, 4> total{};
        for (const auto &sum : m_sums)
            for (int k = 0; k < 4; ++k)
                total[std::size_t(k)] += sum[std::size_t(k)];
        std::array<double, 3> mean{};
        for (int k = 0; k < 3; ++k)
            mean[std::size_t(k)] = total[3] ? double(total[std::size_t(k)]) / double(total[3]) : 0.0;
        m_mapped = false;
        if (!m_started) {
            m_reference = mean;
            return;
        }
        std::array<double, 3> gain{};
        for (int k = 0; k < 3; ++k) {
            gain[std::size_t(k)] =
                mean[std::size_t(k)] >= 1.0
                    ? std::clamp(m_reference[std::size_t(k)] / mean[std::size_t(k)], kMinGain, kMaxGain)
                    : 1.0;
            m_mapped = m_mapped || std::abs(gain[std::size_t(k)] - 1.0) > 0.002;
        }
        if (m_mapped)
            for (int k = 0; k < 3; ++k)
                for (int v = 0; v < 256; ++v)
                    m_lut[std::size_t(k)][std::size_t(v)] =
                        cv::saturate_cast<std::uint8_t>(v * gain[std::size_t(k)]);
    }

    // The frame's Gaussian levels below the first, in 8 bits: each coefficient is the
    // difference of two of them, so the frame's levels still add up to it.
    void buildPyramid()
    {
        for (int l = 1; l < int(m_means.size()); ++l) {
            cv::Mat &to = m_gaussian[std::size_t(l) - 1];
            const cv::Size from = m_means[std::size_t(l) - 1].size();
            forTasks(bandCount(to.rows), m_threads, [&](int task) {
                Scratch &s = scratch();
                const int i0 = task * kBandRows, i1 = std::min(to.rows, i0 + kBandRows);
                if (l == 1)
                    downRows([&](int r) { return sourceRow(r, s); }, from.width, from.height, to, i0, i1, s);
                else
                    downRows([&](int r) { return m_gaussian[std::size_t(l) - 2].ptr<std::uint8_t>(r); },
                             from.width, from.height, to, i0, i1, s);
            });
        }
    }

    // The energy of the finest level per cell, summed over its pixels and channels in grey
    // levels squared: what defocus takes first.
    void measureDetail()
    {
        m_energy.setTo(cv::Scalar::all(0));
        if (m_means.size() < 2)
            return;
        const int width = m_size.width();
        forTasks(bandCount(m_size.height()), m_threads, [&](int task) {
            Scratch &s = scratch();
            const int r0 = task * kBandRows, r1 = std::min(m_size.height(), r0 + kBandRows);
            const Upsampler<std::uint8_t> up(m_gaussian[0], width, r0, r1, s.across);
            s.up.resize(std::size_t(3 * width));
            for (int r = r0; r < r1; ++r) {
                const std::uint8_t *g = sourceRow(r, s);
                up.row(r, s.up.data());
                std::int32_t *cells = m_energy.ptr<std::int32_t>(r / kCell);
                constexpr std::int32_t half = 1 << (kFixedBits - 1);
                for (int x = 0; x < width; ++x) {
                    std::int32_t sum = 0;
                    for (int k = 0; k < 3; ++k) {
                        const int i = 3 * x + k;
                        const std::int32_t d =
                            ((std::int32_t(g[i]) << kFixedBits) - s.up[std::size_t(i)] + half) >> kFixedBits;
                        sum += d * d;
                    }
                    cells[x / kCell] += sum;
                }
            }
        });
    }

    // The cells whose neighbours too are wholly covered: only there may a frame weigh, since the
    // finest levels take a cell's weight interpolated with its neighbours'.
    void markCovered(const cv::Rect &overlap, const cv::Mat &covered)
    {
        const cv::Size full(m_size.width(), m_size.height());
        if (covered.empty() && overlap.size() == full)
            return;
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

    // The frame's weight per cell: its contrast and fine detail over a neighbourhood of twice
    // the zone, raised to their powers; nothing where it does not cover. Then the frame's share
    // of each level's running mean.
    void weigh(int sharpRows, int sharpCols, bool partial)
    {
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                const std::int32_t *energy = m_energy.ptr<std::int32_t>(q);
                float *spread = m_spread.ptr<float>(q), *detail = m_detail.ptr<float>(q);
                for (int p = 0; p < m_cellCols; ++p) {
                    spread[p] = m_contrast.mean(q, p, sharpRows, sharpCols);
                    const int pixels = cellSpan(q, m_size.height()) * cellSpan(p, m_size.width());
                    detail[p] = float(energy[p]) / float(3 * pixels);
                }
            }
        });
        blur(m_spread);
        blur(m_detail);
        cv::Mat &weight = m_weight[0];
        forTasks(bandCount(m_cellRows), m_threads, [&](int task) {
            for (int q = task * kBandRows; q < std::min(m_cellRows, (task + 1) * kBandRows); ++q) {
                const float *spread = m_spread.ptr<float>(q), *detail = m_detail.ptr<float>(q);
                const std::uint8_t *covered = partial ? m_coveredCells.ptr<std::uint8_t>(q) : nullptr;
                float *w = weight.ptr<float>(q);
                for (int p = 0; p < m_cellCols; ++p) {
                    const float c = spread[p] + kContrastFloor, d = detail[p] + kDetailFloor;
                    const float c2 = c * c;
                    w[p] = covered && covered[p] == 0 ? 0.0f : c2 * c2 * (d * d);
                }
            }
        });
        for (std::size_t l = 1; l < m_weight.size(); ++l)
            downWeights(m_weight[l - 1], m_weight[l]);
        for (std::size_t l = 0; l < m_weight.size(); ++l) {
            cv::Mat &w = m_weight[l], &sum = m_weightSum[l], &shares = m_shares[l];
            forTasks(bandCount(w.rows), m_threads, [&](int task) {
                for (int r = task * kBandRows; r < std::min(w.rows, (task + 1) * kBandRows); ++r) {
                    const float *wr = w.ptr<float>(r);
                    float *sr = sum.ptr<float>(r);
                    std::int32_t *out = shares.ptr<std::int32_t>(r);
                    for (int x = 0; x < w.cols; ++x) {
                        sr[x] += wr[x];
                        out[x] =
                            wr[x] > 0.0f
                                ? std::min(std::int32_t(wr[x] / sr[x] * float(kShareOne) + 0.5f), kShareOne)
                                : 0;
                    }
                }
            });
        }
    }

    // A Gaussian of the zone's spread over a map of cells, the edge cells repeated.
    void blur(cv::Mat &map)
    {
        const int radius = int(m_kernel.size()) / 2;
        const float *kernel = m_kernel.data();
        forTasks(bandCount(map.rows), m_threads, [&](int task) {
            Scratch &s = scratch();
            s.padded.resize(std::size_t(map.cols + 2 * radius));
            for (int r = task * kBandRows; r < std::min(map.rows, (task + 1) * kBandRows); ++r) {
                const float *in = map.ptr<float>(r);
                for (int x = 0; x < map.cols + 2 * radius; ++x)
                    s.padded[std::size_t(x)] = in[clampIndex(x - radius, map.cols)];
                float *out = m_blurred.ptr<float>(r);
                std::fill_n(out, map.cols, 0.0f);
                for (int t = 0; t <= 2 * radius; ++t)
                    for (int x = 0; x < map.cols; ++x)
                        out[x] += kernel[t] * s.padded[std::size_t(x + t)];
            }
        });
        forTasks(bandCount(map.rows), m_threads, [&](int task) {
            for (int r = task * kBandRows; r < std::min(map.rows, (task + 1) * kBandRows); ++r) {
                float *out = map.ptr<float>(r);
                std::fill_n(out, map.cols, 0.0f);
                for (int t = 0; t <= 2 * radius; ++t) {
                    const float *in = m_blurred.ptr<float>(clampIndex(r + t - radius, map.rows));
                    for (int x = 0; x < map.cols; ++x)
                        out[x] += kernel[t] * in[x];
                }
            }
        });
    }

    // Merges the frame's level l into its running mean with the level's shares.
    void accumulate(int l)
    {
        cv::Mat &mean = m_means[std::size_t(l)];
        const bool coarsest = l + 1 == int(m_means.size());
        const int width = mean.cols;
        forTasks(bandCount(mean.rows), m_threads, [&](int task) {
            Scratch &s = scratch();
            const int r0 = task * kBandRows, r1 = std::min(mean.rows, r0 + kBandRows);
            std::optional<Upsampler<std::uint8_t>> up;
            if (!coarsest)
                up.emplace(m_gaussian[std::size_t(l)], width, r0, r1, s.across);
            s.up.resize(std::size_t(3 * width));
            s.shares.resize(std::size_t(width));
            for (int r = r0; r < r1; ++r) {
                const std::uint8_t *g =
                    l == 0 ? sourceRow(r, s) : m_gaussian[std::size_t(l) - 1].ptr<std::uint8_t>(r);
                if (up)
                    up->row(r, s.up.data());
                const std::int32_t *shares = s.shares.data();
                if (l == 0)
                    shareRow(m_shares[0], 4, m_fineColumns, r, width, s.shares.data(), s.cellRow);
                else if (l == 1)
                    shareRow(m_shares[0], 2, m_secondColumns, r, width, s.shares.data(), s.cellRow);
                else
                    shares = m_shares[std::size_t(l) - 2].ptr<std::int32_t>(r);
                if (coarsest)
                    mergeRow<true>(g, nullptr, shares, mean.ptr<std::int16_t>(r), width);
                else
                    mergeRow<false>(g, s.up.data(), shares, mean.ptr<std::int16_t>(r), width);
            }
        });
    }

    // Rows of level l's picture: its mean plus the upsampled coarser picture, in 1/64 grey
    // level, handed to `put` row by row.
    template <class Put> void collapse(int l, const cv::Mat &coarser, const Put &put) const
    {
        const cv::Mat &mean = m_means[std::size_t(l)];
        const int width = mean.cols;
        forTasks(bandCount(mean.rows), m_threads, [&](int task) {
            Scratch &s = scratch();
            const int r0 = task * kBandRows, r1 = std::min(mean.rows, r0 + kBandRows);
            const Upsampler<std::int16_t> up(coarser, width, r0, r1, s.across);
            s.up.resize(std::size_t(3 * width));
            constexpr std::int32_t half = 1 << (kFixedBits - 1);
            for (int r = r0; r < r1; ++r) {
                up.row(r, s.up.data());
                const std::int16_t *m = mean.ptr<std::int16_t>(r);
                for (int x = 0; x < 3 * width; ++x)
                    s.up[std::size_t(x)] = m[x] + ((s.up[std::size_t(x)] + half) >> kFixedBits);
                put(r, s.up.data());
            }
        });
    }

    const QSize m_size;
    const int m_threads;
    const int m_cellRows, m_cellCols;
    std::vector<float> m_kernel;
    std::vector<cv::Mat> m_means;    // CV_16SC3 per level: the running mean of its coefficients
    std::vector<cv::Mat> m_gaussian; // CV_8UC3: the frame's levels from the second on
    // Per cell, then per level below the third (CV_32FC1, CV_32FC1, CV_32SC1): the frame's
    // weight, the weights so far, and the frame's share of the running mean in 1/2^15.
    std::vector<cv::Mat> m_weight, m_weightSum, m_shares;
    ContrastCells m_contrast;
    cv::Mat m_energy;                      // CV_32SC1 per cell
    cv::Mat m_spread, m_detail, m_blurred; // CV_32FC1 per cell
    // CV_8UC1 per cell, for frames that do not cover all: wholly covered, and so are the neighbours.
    cv::Mat m_covered, m_coveredCells;
    Interpolation m_fineColumns, m_secondColumns;
    cv::Mat m_source, m_padded;
    std::vector<std::array<std::uint64_t, 4>> m_sums;
    std::array<std::array<std::uint8_t, 256>, 3> m_lut{};
    bool m_mapped = false;
    std::array<double, 3> m_reference{};
    bool m_started = false;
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
    return m_accumulator->result();
}
