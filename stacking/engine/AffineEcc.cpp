#include "AffineEcc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

namespace {

// Template rows a band sums; fixed, so that the sums do not depend on how the bands are shared.
constexpr int kBandRows = 16;

// Variance (grey levels squared) below which a level is flat: what the float sums leave of none.
constexpr double kFlat = 1e-6;

// The step's parameters in findTransformECC's order: the map's columns, x and y coordinates
// interleaved, so that the Jacobian of parameter j is gradient(j % 2) times coordinate(j / 2)
// (x, y, 1).
constexpr int kParameters = 6;

// What the Gauss-Newton step needs of a set of pixels: counts, sums of values and of products,
// the Jacobian's products with itself, with 1, with the image and with the template.
struct EccSums
{
    double count = 0, image = 0, image2 = 0, templ = 0, templ2 = 0, product = 0;
    std::array<double, kParameters * kParameters> hessian{};
    std::array<double, kParameters> jacobian{}, jacobianImage{}, jacobianTemplate{};

    void add(const EccSums &other)
    {
        count += other.count, image += other.image, image2 += other.image2;
        templ += other.templ, templ2 += other.templ2, product += other.product;
        for (std::size_t i = 0; i < hessian.size(); ++i)
            hessian[i] += other.hessian[i];
        for (std::size_t j = 0; j < kParameters; ++j) {
            jacobian[j] += other.jacobian[j];
            jacobianImage[j] += other.jacobianImage[j];
            jacobianTemplate[j] += other.jacobianTemplate[j];
        }
    }
};

// A template row's sums over x, by the power of x they carry (the row's y enters once per row):
// the products of the gradients (gx gx, gx gy, gy gy) times 1, x, x^2; each gradient (gx, gy)
// times 1, the image and the template, each times 1 and x; the count, the image, its square,
// the template, its square, and their product.
enum RowSum
{
    kGradients = 0, // + 3 * pair + power
    kWeighted = 9,  // + 4 * by + 2 * gradient + power
    kCount = 21,
    kImage,
    kImage2,
    kTemplate,
    kTemplate2,
    kProduct,
    kRowSums
};

// Adds the row's sums to the band's.
void addRow(const double *row, EccSums &sums, double y)
{
    // Parameter j: gradient j % 2, coordinate j / 2 (x, y, 1) as a power of x and of y.
    const int gradient[kParameters] = {0, 1, 0, 1, 0, 1};
    const int powerX[kParameters] = {1, 1, 0, 0, 0, 0};
    const int powerY[kParameters] = {0, 0, 1, 1, 0, 0};
    const double ys[3] = {1.0, y, y * y};
    for (int j = 0; j < kParameters; ++j) {
        for (int k = 0; k < kParameters; ++k) {
            const int pair = gradient[j] + gradient[k]; // gx gx, gx gy, gy gy
            sums.hessian[std::size_t(j * kParameters + k)] +=
                ys[powerY[j] + powerY[k]] * row[kGradients + 3 * pair + powerX[j] + powerX[k]];
        }
        const double yj = ys[powerY[j]];
        const int weighted = kWeighted + 2 * gradient[j] + powerX[j];
        sums.jacobian[std::size_t(j)] += yj * row[weighted];
        sums.jacobianImage[std::size_t(j)] += yj * row[weighted + 4];
        sums.jacobianTemplate[std::size_t(j)] += yj * row[weighted + 8];
    }
    sums.count += row[kCount], sums.image += row[kImage], sums.image2 += row[kImage2];
    sums.templ += row[kTemplate], sums.templ2 += row[kTemplate2], sums.product += row[kProduct];
}

// Pixels summed side by side in float lanes, each lane's sum then added in double: a vector
// instruction takes the lanes at once, and a row's few hundred pixels lose no precision that
// counts. The lanes are explicit, so the sums are the same whatever the vector unit.
constexpr int kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// (By reference: a vector wider than the baseline's registers is passed so everywhere alike.)
void load(Lanes &v, const float *p)
{
    std::memcpy(&v, p, sizeof v);
}

double laneSum(const Lanes &v)
{
    double sum = 0.0;
    for (int l = 0; l < kLanes; ++l)
        sum += double(v[l]);
    return sum;
}

// The row's sums of sampled values (value, gradients, template, 1 where the pixel counts; zero
// where it does not), `count` a multiple of kLanes.
void rowSums(const float *image, const float *gx, const float *gy, const float *templ, const float *counted,
             int count, double *row)
{
    Lanes acc[kRowSums] = {};
    Lanes xf = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int x = 0; x < count; x += kLanes, xf += float(kLanes)) {
        Lanes i, a, b, t, c;
        load(i, image + x), load(a, gx + x), load(b, gy + x), load(t, templ + x), load(c, counted + x);
        const Lanes xx = xf * xf;
        const Lanes aa = a * a, ab = a * b, bb = b * b;
        acc[0] += aa, acc[1] += aa * xf, acc[2] += aa * xx;
        acc[3] += ab, acc[4] += ab * xf, acc[5] += ab * xx;
        acc[6] += bb, acc[7] += bb * xf, acc[8] += bb * xx;
        acc[9] += a, acc[10] += a * xf, acc[11] += b, acc[12] += b * xf;
        const Lanes ai = a * i, bi = b * i, at = a * t, bt = b * t;
        acc[13] += ai, acc[14] += ai * xf, acc[15] += bi, acc[16] += bi * xf;
        acc[17] += at, acc[18] += at * xf, acc[19] += bt, acc[20] += bt * xf;
        acc[kCount] += c;
        acc[kImage] += i, acc[kImage2] += i * i;
        acc[kTemplate] += t, acc[kTemplate2] += t * t;
        acc[kProduct] += i * t;
    }
    for (int k = 0; k < kRowSums; ++k)
        row[k] = laneSum(acc[k]);
}

// OpenCV's fixed point, so that the warp samples where warpAffine does: the map's steps to 1/1024
// pixel, source points to 1/32, bilinear weights of float fractions.
constexpr int kMapBits = 10;
constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;

int roundToInt(double v)
{
    return int(std::lrint(v)); // to even, as OpenCV rounds
}

// Where warpAffine takes the pixels of a destination row from: OpenCV's fixed point, per row.
class MapPoints
{
public:
    MapPoints(const cv::Matx23d &map, int cols)
        : m_map(map), m_adelta(std::size_t(cols)), m_bdelta(std::size_t(cols))
    {
        for (int x = 0; x < cols; ++x) {
            m_adelta[std::size_t(x)] = roundToInt(map(0, 0) * x * (1 << kMapBits));
            m_bdelta[std::size_t(x)] = roundToInt(map(1, 0) * x * (1 << kMapBits));
        }
    }

    void startRow(int y)
    {
        m_x0 = roundToInt((m_map(0, 1) * y + m_map(0, 2)) * (1 << kMapBits));
        m_y0 = roundToInt((m_map(1, 1) * y + m_map(1, 2)) * (1 << kMapBits));
    }
    // Pixel x's source point in 1/1024 pixel.
    int u(int x) const { return m_x0 + m_adelta[std::size_t(x)]; }
    int v(int x) const { return m_y0 + m_bdelta[std::size_t(x)]; }
    // The same as a point of the bilinear interpolation (1/32 pixel) and as the nearest pixel.
    static int linear(int at)
    {
        return (at + (1 << kMapBits) / kFractions / 2) >> (kMapBits - kFractionBits);
    }
    static int nearest(int at) { return (at + (1 << kMapBits) / 2) >> kMapBits; }

private:
    cv::Matx23d m_map;
    std::vector<int> m_adelta, m_bdelta;
    int m_x0 = 0, m_y0 = 0;
};

// A level's samples (value, gradients) as the inner loops read them.
struct SampleGrid
{
    explicit SampleGrid(const cv::Mat &samples)
        : base(samples.ptr<float>()), step(samples.step1()), width(samples.cols), height(samples.rows)
    {
    }
    const float *base;
    std::size_t step; // floats a row
    int width, height;
};

// The value and the gradients at source point (X, Y) in 1/32 pixel, bilinear, black beyond the
// edges.
void sampleAtEdge(const SampleGrid &grid, int X, int Y, float out[3])
{
    const int x0 = X >> kFractionBits, y0 = Y >> kFractionBits;
    const float fx = float(X & (kFractions - 1)) * (1.f / kFractions);
    const float fy = float(Y & (kFractions - 1)) * (1.f / kFractions);
    const float weights[4] = {(1.f - fy) * (1.f - fx), (1.f - fy) * fx, fy * (1.f - fx), fy * fx};
    const float zero[3] = {0.f, 0.f, 0.f};
    const float *taps[4];
    for (int r = 0; r < 2; ++r) {
        const int y = y0 + r;
        for (int c = 0; c < 2; ++c) {
            const int x = x0 + c;
            taps[r * 2 + c] = y >= 0 && y < grid.height && x >= 0 && x < grid.width
                                  ? grid.base + std::size_t(y) * grid.step + std::size_t(3 * x)
                                  : zero;
        }
    }
    for (int k = 0; k < 3; ++k)
        out[k] = taps[0][k] * weights[0] + taps[1][k] * weights[1] + taps[2][k] * weights[2] +
                 taps[3][k] * weights[3];
}

// A point whose four pixels lie inside (fourInside): the pixels' rows and their weights.
struct InsidePoint
{
    const float *p, *q; // the upper and the lower pair
    float w00, w01, w10, w11;
};

inline InsidePoint insidePoint(const SampleGrid &grid, int X, int Y)
{
    const float fx = float(X & (kFractions - 1)) * (1.f / kFractions);
    const float fy = float(Y & (kFractions - 1)) * (1.f / kFractions);
    const float *p =
        grid.base + std::size_t(Y >> kFractionBits) * grid.step + std::size_t(3 * (X >> kFractionBits));
    return InsidePoint{p, p + grid.step, (1.f - fy) * (1.f - fx), (1.f - fy) * fx, fy * (1.f - fx), fy * fx};
}

// The same where the point's four pixels lie inside (fourInside).
inline void sampleInside(const SampleGrid &grid, int X, int Y, float out[3])
{
    const auto [p, q, w00, w01, w10, w11] = insidePoint(grid, X, Y);
#if defined(__SSE2__)
    // The three channels side by side in the lanes of one vector (the fourth lane reads the next
    // pixel, or EccImage's spare row, and is dropped): the same operations in the same order.
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w00)),
                                                        _mm_mul_ps(_mm_loadu_ps(p + 3), _mm_set1_ps(w01))),
                                             _mm_mul_ps(_mm_loadu_ps(q), _mm_set1_ps(w10))),
                                  _mm_mul_ps(_mm_loadu_ps(q + 3), _mm_set1_ps(w11)));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, sum);
    out[0] = lanes[0], out[1] = lanes[1], out[2] = lanes[2];
#else
    for (int k = 0; k < 3; ++k)
        out[k] = p[k] * w00 + p[k + 3] * w01 + q[k] * w10 + q[k + 3] * w11;
#endif
}

// Only the value at such a point (the correlations need no gradients): the same bits as
// sampleInside's first.
inline float valueInside(const SampleGrid &grid, int X, int Y)
{
    const auto [p, q, w00, w01, w10, w11] = insidePoint(grid, X, Y);
    return p[0] * w00 + p[3] * w01 + q[0] * w10 + q[3] * w11;
}

inline bool fourInside(int X, int Y, const SampleGrid &grid)
{
    return unsigned(X >> kFractionBits) < unsigned(grid.width - 1) &&
           unsigned(Y >> kFractionBits) < unsigned(grid.height - 1);
}

inline void sampleAt(const SampleGrid &grid, int X, int Y, float out[3])
{
    if (fourInside(X, Y, grid))
        sampleInside(grid, X, Y, out);
    else
        sampleAtEdge(grid, X, Y, out);
}

// Row buffers of a band, their length a multiple of kLanes, zero beyond the row.
struct RowBuffers
{
    explicit RowBuffers(int cols, int count)
        : padded((cols + kLanes - 1) / kLanes * kLanes), data(std::size_t(padded) * std::size_t(count), 0.0f)
    {
    }
    float *operator[](int k) { return data.data() + std::size_t(k) * std::size_t(padded); }
    int padded;
    std::vector<float> data;
};

// The sums of template rows [first, end) with the image laid on them by `warp`.
EccSums bandSums(const cv::Mat &templ, const cv::Mat &samples, const cv::Matx23d &warp, int first, int end)
{
    EccSums sums;
    // The map as the float matrix that findTransformECC hands to warpAffine.
    MapPoints points(cv::Matx23d(cv::Matx23f(warp)), templ.cols);
    const unsigned width = unsigned(samples.cols), height = unsigned(samples.rows);
    const SampleGrid grid(samples);
    RowBuffers buffers(templ.cols, 5);
    float *image = buffers[0], *gx = buffers[1], *gy = buffers[2], *tp = buffers[3], *counted = buffers[4];
    for (int y = first; y < end; ++y) {
        const float *t = templ.ptr<float>(y);
        points.startRow(y);
        for (int x = 0; x < templ.cols; ++x) {
            const int u = points.u(x), v = points.v(x);
            // Only pixels whose nearest image pixel lies inside count: findTransformECC's coverage.
            if (unsigned(MapPoints::nearest(u)) >= width || unsigned(MapPoints::nearest(v)) >= height) {
                image[x] = gx[x] = gy[x] = tp[x] = counted[x] = 0.0f;
                continue;
            }
            const int X = MapPoints::linear(u), Y = MapPoints::linear(v);
            float s[3];
            sampleAt(grid, X, Y, s);
            image[x] = s[0], gx[x] = s[1], gy[x] = s[2], tp[x] = t[x], counted[x] = 1.0f;
        }
        double row[kRowSums];
        rowSums(image, gx, gy, tp, counted, buffers.padded, row);
        addRow(row, sums, double(y));
    }
    return sums;
}

// Sums of a correlation: count, image, its square, template, its square, their product.
using CorrelationSums = std::array<double, 6>;

// The row's correlation sums (zero where a pixel does not count), `count` a multiple of kLanes.
void correlationRow(const float *image, const float *templ, const float *counted, int count,
                    CorrelationSums &sums)
{
    Lanes acc[6] = {};
    for (int x = 0; x < count; x += kLanes) {
        Lanes i, t, c;
        load(i, image + x), load(t, templ + x), load(c, counted + x);
        acc[0] += c;
        acc[1] += i, acc[2] += i * i;
        acc[3] += t, acc[4] += t * t;
        acc[5] += i * t;
    }
    for (int k = 0; k < 6; ++k)
        sums[std::size_t(k)] += laneSum(acc[k]);
}

// Correlation sums of template rows [first, end) with the image laid on them by `map` as
// cv::warpAffine lays it (black beyond the edges), over the pixels that the same warp of an
// all-white 8-bit image keeps at 255: those whose four pixels lie inside, but for weights of
// outside pixels that the 8-bit rounding loses (at most 2/1024).
CorrelationSums correlationBand(const cv::Mat &templ, const cv::Mat &samples, const cv::Matx23d &map,
                                int first, int end)
{
    CorrelationSums sums{};
    MapPoints points(map, templ.cols);
    RowBuffers buffers(templ.cols, 3);
    float *image = buffers[0], *tp = buffers[1], *counted = buffers[2];
    const SampleGrid grid(samples);
    for (int y = first; y < end; ++y) {
        const float *t = templ.ptr<float>(y);
        points.startRow(y);
        for (int x = 0; x < templ.cols; ++x) {
            const int X = MapPoints::linear(points.u(x)), Y = MapPoints::linear(points.v(x));
            const bool inside = fourInside(X, Y, grid);
            bool covered = inside;
            if (!covered) {
                const int x0 = X >> kFractionBits, y0 = Y >> kFractionBits;
                const int fx = X & (kFractions - 1), fy = Y & (kFractions - 1);
                const int wx[2] = {kFractions - fx, fx}, wy[2] = {kFractions - fy, fy};
                int outside = 0;
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < 2; ++c)
                        if (unsigned(x0 + c) >= unsigned(grid.width) ||
                            unsigned(y0 + r) >= unsigned(grid.height))
                            outside += wy[r] * wx[c];
                covered = outside <= 2;
            }
            if (!covered) {
                image[x] = tp[x] = counted[x] = 0.0f;
                continue;
            }
            if (inside) {
                image[x] = valueInside(grid, X, Y);
            } else {
                float edge[3];
                sampleAtEdge(grid, X, Y, edge);
                image[x] = edge[0];
            }
            tp[x] = t[x], counted[x] = 1.0f;
        }
        correlationRow(image, tp, counted, buffers.padded, sums);
    }
    return sums;
}

// Shares tasks 0 ... count - 1 out by `parallel`, or over OpenCV's threads without it.
void forTasks(const ParallelTasks &parallel, int count, const std::function<void(int)> &task)
{
    if (parallel) {
        parallel(count, task);
        return;
    }
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range &range) {
        for (int k = range.start; k < range.end; ++k)
            task(k);
    });
}

EccSums sumsOf(const cv::Mat &templ, const cv::Mat &samples, const cv::Matx23d &warp,
               const ParallelTasks &parallel)
{
    const int bands = (templ.rows + kBandRows - 1) / kBandRows;
    std::vector<EccSums> parts(std::size_t(std::max(bands, 0)));
    const auto band = [&](int b) {
        parts[std::size_t(b)] =
            bandSums(templ, samples, warp, b * kBandRows, std::min(templ.rows, (b + 1) * kBandRows));
    };
    forTasks(parallel, bands, band);
    EccSums total;
    for (const EccSums &part : parts)
        total.add(part);
    return total;
}

} // namespace

EccImage::EccImage(const cv::Mat &grey, const ParallelTasks &parallel)
{
    CV_Assert(grey.type() == CV_32F);
    const int w = grey.cols, h = grey.rows;
    // A spare row below, so that a sample's vector reads past the last pixel stay in the buffer.
    cv::Mat storage(h + 1, w, CV_32FC3);
    storage.row(h).setTo(cv::Scalar::all(0));
    m_samples = storage.rowRange(0, h);
    const auto rows = [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const float *row = grey.ptr<float>(y);
            const float *above = y > 0 ? grey.ptr<float>(y - 1) : nullptr;
            const float *below = y + 1 < h ? grey.ptr<float>(y + 1) : nullptr;
            float *out = m_samples.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                out[3 * x] = row[x];
                // Mirrored beyond the edges, so the central difference there is zero.
                out[3 * x + 1] = x > 0 && x + 1 < w ? 0.5f * (row[x + 1] - row[x - 1]) : 0.0f;
                out[3 * x + 2] = above && below ? 0.5f * (below[x] - above[x]) : 0.0f;
            }
        }
    };
    if (!parallel) {
        rows(0, h);
        return;
    }
    constexpr int kRows = 32;
    parallel((h + kRows - 1) / kRows, [&](int b) { rows(b * kRows, std::min(h, (b + 1) * kRows)); });
}

std::vector<double> WarpedCorrelations(const cv::Mat &templ, const EccImage &image,
                                       const std::vector<cv::Matx23d> &maps, const ParallelTasks &parallel)
{
    CV_Assert(templ.type() == CV_32F);
    const int bands = (templ.rows + kBandRows - 1) / kBandRows;
    const int count = int(maps.size());
    std::vector<CorrelationSums> parts(std::size_t(bands * count));
    forTasks(parallel, bands * count, [&](int task) {
        const int m = task / bands, b = task % bands;
        parts[std::size_t(task)] = correlationBand(templ, image.samples(), maps[std::size_t(m)],
                                                   b * kBandRows, std::min(templ.rows, (b + 1) * kBandRows));
    });
    std::vector<double> out(std::size_t(count), 0.0);
    for (int m = 0; m < count; ++m) {
        CorrelationSums s{};
        for (int b = 0; b < bands; ++b)
            for (std::size_t k = 0; k < s.size(); ++k)
                s[k] += parts[std::size_t(m * bands + b)][k];
        const double n = s[0];
        if (n < double(templ.total()) / 4.0)
            continue; // too little in common to tell
        const double meanImage = s[1] / n, meanTemplate = s[3] / n;
        const double imageNorm2 = s[2] - n * meanImage * meanImage;
        const double templateNorm2 = s[4] - n * meanTemplate * meanTemplate;
        if (!(imageNorm2 > kFlat * n && templateNorm2 > kFlat * n))
            continue; // a flat level correlates with nothing
        out[std::size_t(m)] =
            (s[5] - n * meanImage * meanTemplate) / (std::sqrt(imageNorm2) * std::sqrt(templateNorm2));
    }
    return out;
}

std::optional<double> RefineAffineEcc(const cv::Mat &templ, const EccImage &image, cv::Matx23d &warp,
                                      const cv::TermCriteria &criteria, const ParallelTasks &parallel)
{
    CV_Assert(templ.type() == CV_32F);
    const int iterations = criteria.type & cv::TermCriteria::COUNT ? criteria.maxCount : 200;
    const double eps = criteria.type & cv::TermCriteria::EPS ? criteria.epsilon : -1.0;
    double rho = -1.0, lastRho = -eps;
    for (int i = 1; i <= iterations && std::abs(rho - lastRho) >= eps; ++i) {
        const EccSums s = sumsOf(templ, image.samples(), warp, parallel);
        if (s.count < 1.0)
            return std::nullopt;
        const double meanImage = s.image / s.count, meanTemplate = s.templ / s.count;
        const double imageNorm2 = s.image2 - s.count * meanImage * meanImage;
        const double templateNorm2 = s.templ2 - s.count * meanTemplate * meanTemplate;
        if (!(imageNorm2 > kFlat * s.count && templateNorm2 > kFlat * s.count))
            return std::nullopt; // a flat level: nothing to measure by
        const double correlation = s.product - s.count * meanImage * meanTemplate;
        lastRho = rho;
        rho = correlation / (std::sqrt(imageNorm2) * std::sqrt(templateNorm2));
        cv::Matx66d hessian;
        std::copy(s.hessian.begin(), s.hessian.end(), hessian.val);
        bool invertible = false;
        const cv::Matx66d inverse = hessian.inv(cv::DECOMP_LU, &invertible);
        if (!invertible)
            return std::nullopt;
        cv::Vec6d imageProjection, templateProjection;
        for (int j = 0; j < kParameters; ++j) {
            imageProjection[j] = s.jacobianImage[std::size_t(j)] - meanImage * s.jacobian[std::size_t(j)];
            templateProjection[j] =
                s.jacobianTemplate[std::size_t(j)] - meanTemplate * s.jacobian[std::size_t(j)];
        }
        const cv::Vec6d imageProjectionHessian = inverse * imageProjection;
        const double lambdaN = imageNorm2 - imageProjection.dot(imageProjectionHessian);
        const double lambdaD = correlation - templateProjection.dot(imageProjectionHessian);
        if (!(lambdaD > 0.0))
            return std::nullopt; // the correlation would be minimised: nothing in common
        const double lambda = lambdaN / lambdaD;
        const cv::Vec6d delta = inverse * (lambda * templateProjection - imageProjection);
        warp(0, 0) += delta[0], warp(1, 0) += delta[1];
        warp(0, 1) += delta[2], warp(1, 1) += delta[3];
        warp(0, 2) += delta[4], warp(1, 2) += delta[5];
    }
    return rho;
}
