#include "CubicWarp.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// OpenCV's fixed point: source points to 1/32 pixel, the map's steps to 1/1024, weights to
// 1/32768, each table entry's weights summing to exactly 1.
constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;
constexpr int kMapBits = 10;
constexpr int kWeightBits = 15;
constexpr int kWeightOne = 1 << kWeightBits;

int roundToInt(double v)
{
    if (!(v > double(std::numeric_limits<int>::min())))
        return std::numeric_limits<int>::min();
    if (!(v < double(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::max();
    return int(std::lrint(v)); // to even, as OpenCV rounds
}

std::int16_t toShort(int v)
{
    return std::int16_t(std::clamp(v, int(std::numeric_limits<std::int16_t>::min()),
                                   int(std::numeric_limits<std::int16_t>::max())));
}

// The cubic's four weights (a = -0.75) at fraction x, in OpenCV's order of float operations.
void cubicWeights(float x, float *c)
{
    const float a = -0.75f;
    c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// Weights of each fraction pair (row fraction * 32 + column fraction): sixteen, tap row by tap
// row, and for the vector sum each tap row's four again in the order of the channel-planar
// pixels (the four for blue, for green, for red, four zeros).
struct CubicTable
{
    std::vector<std::array<std::int16_t, 16>> weights;
    struct alignas(32) Row
    {
        std::int16_t w[16];
    };
    std::vector<std::array<Row, 4>> planar;

    CubicTable() : weights(kFractions * kFractions), planar(kFractions * kFractions)
    {
        float line[kFractions][4];
        for (int i = 0; i < kFractions; ++i)
            cubicWeights(float(i) * (1.f / kFractions), line[i]);
        for (int i = 0; i < kFractions; ++i) {
            for (int j = 0; j < kFractions; ++j) {
                std::int16_t *w = weights[std::size_t(i * kFractions + j)].data();
                int sum = 0;
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        const float v = line[i][r] * line[j][c];
                        w[r * 4 + c] = toShort(int(std::lrintf(v * float(kWeightOne))));
                        sum += w[r * 4 + c];
                    }
                }
                // The rounding's excess goes to the largest (or the shortfall to the smallest)
                // of the taps 2..3 of rows 2..3, as OpenCV puts it.
                if (sum != kWeightOne) {
                    const int excess = sum - kWeightOne;
                    int lo = 2 * 4 + 2, hi = lo;
                    for (int r = 2; r < 4; ++r) {
                        for (int c = 2; c < 4; ++c) {
                            if (w[r * 4 + c] < w[lo])
                                lo = r * 4 + c;
                            else if (w[r * 4 + c] > w[hi])
                                hi = r * 4 + c;
                        }
                    }
                    if (excess < 0)
                        w[hi] = std::int16_t(w[hi] - excess);
                    else
                        w[lo] = std::int16_t(w[lo] - excess);
                }
                auto &rows = planar[std::size_t(i * kFractions + j)];
                for (int r = 0; r < 4; ++r) {
                    for (int k = 0; k < 3; ++k)
                        for (int c = 0; c < 4; ++c)
                            rows[std::size_t(r)].w[k * 4 + c] = w[r * 4 + c];
                    for (int z = 12; z < 16; ++z)
                        rows[std::size_t(r)].w[z] = 0;
                }
            }
        }
    }
};

const CubicTable &table()
{
    static const CubicTable cubic;
    return cubic;
}

std::uint8_t fromSum(int sum)
{
    return std::uint8_t(std::clamp((sum + (1 << (kWeightBits - 1))) >> kWeightBits, 0, 255));
}

// One pixel, the taps clamped to the source (the edge repeated).
void pixelClamped(const cv::Mat &src, int sx, int sy, const std::int16_t *w, std::uint8_t *out)
{
    int xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = std::clamp(sx + i, 0, src.cols - 1) * 3;
        ys[i] = std::clamp(sy + i, 0, src.rows - 1);
    }
    for (int k = 0; k < 3; ++k) {
        int sum = 0;
        for (int r = 0; r < 4; ++r) {
            const std::uint8_t *row = src.ptr<std::uint8_t>(ys[r]) + k;
            for (int c = 0; c < 4; ++c)
                sum += row[xs[c]] * w[r * 4 + c];
        }
        out[k] = fromSum(sum);
    }
}

// Source points of a destination row: whole pixel and fraction pair, as warpAffine computes them.
// `inside`: the pixel's taps lie inside the source, with sixteen bytes readable from each tap
// row's start (the last row's may run past the buffer).
void rowPoints(const cv::Matx23d &m, int y, const std::vector<int> &adelta, const std::vector<int> &bdelta,
               cv::Size source, int *sx, int *sy, int *entry, std::uint8_t *inside, std::size_t from = 0)
{
    const int roundDelta = (1 << kMapBits) / kFractions / 2;
    const int x0 = roundToInt((m(0, 1) * y + m(0, 2)) * (1 << kMapBits)) + roundDelta;
    const int y0 = roundToInt((m(1, 1) * y + m(1, 2)) * (1 << kMapBits)) + roundDelta;
    for (std::size_t x = from; x < adelta.size(); ++x) {
        const int X = (x0 + adelta[x]) >> (kMapBits - kFractionBits);
        const int Y = (y0 + bdelta[x]) >> (kMapBits - kFractionBits);
        sx[x] = toShort(X >> kFractionBits) - 1;
        sy[x] = toShort(Y >> kFractionBits) - 1;
        entry[x] = (Y & (kFractions - 1)) * kFractions + (X & (kFractions - 1));
        inside[x] = unsigned(sx[x]) < unsigned(std::max(source.width - 3, 0)) &&
                    unsigned(sy[x]) < unsigned(std::max(source.height - 3, 0)) &&
                    (sy[x] + 3 < source.height - 1 || sx[x] <= source.width - 6);
    }
}

// The same for eight pixels at a time, from pixel `from` on (the rest left to rowPoints).
[[gnu::target("avx2")]] int rowPointsAvx2(const cv::Matx23d &m, int y, const std::vector<int> &adelta,
                                          const std::vector<int> &bdelta, cv::Size source, int *sx, int *sy,
                                          int *entry, std::uint8_t *inside)
{
    const int roundDelta = (1 << kMapBits) / kFractions / 2;
    const __m256i x0 = _mm256_set1_epi32(roundToInt((m(0, 1) * y + m(0, 2)) * (1 << kMapBits)) + roundDelta);
    const __m256i y0 = _mm256_set1_epi32(roundToInt((m(1, 1) * y + m(1, 2)) * (1 << kMapBits)) + roundDelta);
    const __m256i shortMin = _mm256_set1_epi32(std::numeric_limits<std::int16_t>::min());
    const __m256i shortMax = _mm256_set1_epi32(std::numeric_limits<std::int16_t>::max());
    const __m256i one = _mm256_set1_epi32(1), fraction = _mm256_set1_epi32(kFractions - 1);
    const __m256i minusOne = _mm256_set1_epi32(-1);
    // sx < width - 3 and sy < height - 3 as unsigned numbers: sx > -1 and below the limit.
    const __m256i columns = _mm256_set1_epi32(std::max(source.width - 3, 0));
    const __m256i rows = _mm256_set1_epi32(std::max(source.height - 3, 0));
    const __m256i lastRows = _mm256_set1_epi32(source.height - 1 - 3);
    const __m256i lastColumns = _mm256_set1_epi32(source.width - 6 + 1);
    const __m128i bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const int count = int(adelta.size());
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i X = _mm256_srai_epi32(
            _mm256_add_epi32(x0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(adelta.data() + x))),
            kMapBits - kFractionBits);
        const __m256i Y = _mm256_srai_epi32(
            _mm256_add_epi32(y0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bdelta.data() + x))),
            kMapBits - kFractionBits);
        const __m256i px = _mm256_sub_epi32(
            _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(X, kFractionBits), shortMin), shortMax), one);
        const __m256i py = _mm256_sub_epi32(
            _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(Y, kFractionBits), shortMin), shortMax), one);
        const __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(Y, fraction), kFractionBits),
                                           _mm256_and_si256(X, fraction));
        const __m256i within = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(px, minusOne), _mm256_cmpgt_epi32(columns, px)),
            _mm256_and_si256(_mm256_cmpgt_epi32(py, minusOne), _mm256_cmpgt_epi32(rows, py)));
        const __m256i readable =
            _mm256_or_si256(_mm256_cmpgt_epi32(lastRows, py), _mm256_cmpgt_epi32(lastColumns, px));
        const __m256i in = _mm256_and_si256(_mm256_and_si256(within, readable), one);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(sx + x), px);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(sy + x), py);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(entry + x), e);
        const __m128i low = _mm_shuffle_epi8(_mm256_castsi256_si128(in), bytes);
        const __m128i high = _mm_shuffle_epi8(_mm256_extracti128_si256(in, 1), bytes);
        const std::uint32_t lo = std::uint32_t(_mm_cvtsi128_si32(low)),
                            hi = std::uint32_t(_mm_cvtsi128_si32(high));
        std::memcpy(inside + x, &lo, 4);
        std::memcpy(inside + x + 4, &hi, 4);
    }
    return x;
}

// The taps of pixels [from, to) of a row lie inside the source, sixteen bytes readable at each
// tap row's start: the weighted sum in 32-bit lanes, a row of taps at a time.
[[gnu::target("avx2")]] void interiorAvx2(const cv::Mat &src, const int *sx, const int *sy, const int *entry,
                                          int count, std::uint8_t *out, const CubicTable &cubic)
{
    // A tap row's 4 pixels, blue-green-red, into four blues, four greens, four reds.
    const __m128i planar = _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 4, 4, 4, 4, 4, 4);
    const __m128i half = _mm_set1_epi32(1 << (kWeightBits - 1));
    const std::size_t step = src.step[0];
    const std::uint8_t *base = src.ptr<std::uint8_t>();
    for (int x = 0; x < count; ++x) {
        const std::uint8_t *s = base + std::size_t(sy[x]) * step + std::size_t(sx[x]) * 3;
        const auto &rows = cubic.planar[std::size_t(entry[x])];
        __m256i sum = _mm256_setzero_si256();
        for (int r = 0; r < 4; ++r, s += step) {
            const __m128i bytes =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), planar);
            const __m256i pixels = _mm256_cvtepu8_epi16(bytes);
            const __m256i weights =
                _mm256_load_si256(reinterpret_cast<const __m256i *>(rows[std::size_t(r)].w));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pixels, weights));
        }
        // Lanes: blue's two halves, green's, then red's; summed pairwise, the three sums brought
        // together, rounded and narrowed to bytes.
        const __m256i pairs = _mm256_hadd_epi32(sum, sum);
        const __m128i sums = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(pairs, gather));
        const __m128i scaled = _mm_srai_epi32(_mm_add_epi32(sums, half), kWeightBits);
        const __m128i words = _mm_packs_epi32(scaled, scaled);
        const __m128i bytes = _mm_packus_epi16(words, words);
        // Four bytes written, the fourth overwritten by the next pixel; three for the last.
        const int value = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + 3 * x, &value, x + 1 < count ? 4 : 3);
    }
}

void interiorPlain(const cv::Mat &src, const int *sx, const int *sy, const int *entry, int count,
                   std::uint8_t *out, const CubicTable &cubic)
{
    const std::size_t step = src.step[0];
    const std::uint8_t *base = src.ptr<std::uint8_t>();
    for (int x = 0; x < count; ++x) {
        const std::int16_t *w = cubic.weights[std::size_t(entry[x])].data();
        const std::uint8_t *s = base + std::size_t(sy[x]) * step + std::size_t(sx[x]) * 3;
        for (int k = 0; k < 3; ++k) {
            int sum = 0;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    sum += s[std::size_t(r) * step + std::size_t(c * 3 + k)] * w[r * 4 + c];
            out[3 * x + k] = fromSum(sum);
        }
    }
}

} // namespace

void WarpCubicBgr(const cv::Mat &src, cv::Mat &dst, const cv::Matx23d &map, const ParallelTasks &parallel)
{
    CV_Assert(src.type() == CV_8UC3 && dst.type() == CV_8UC3);
    const CubicTable &cubic = table();
    const int width = dst.cols;
    std::vector<int> adelta(static_cast<std::size_t>(width)), bdelta(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        adelta[std::size_t(x)] = roundToInt(map(0, 0) * x * (1 << kMapBits));
        bdelta[std::size_t(x)] = roundToInt(map(1, 0) * x * (1 << kMapBits));
    }
    const bool avx2 = __builtin_cpu_supports("avx2");
    const auto band = [&](const cv::Range &rows) {
        const std::size_t n = std::size_t(width);
        std::vector<int> sx(n), sy(n), entry(n);
        std::vector<std::uint8_t> inside(n);
        for (int y = rows.start; y < rows.end; ++y) {
            const int done = avx2 ? rowPointsAvx2(map, y, adelta, bdelta, src.size(), sx.data(), sy.data(),
                                                  entry.data(), inside.data())
                                  : 0;
            rowPoints(map, y, adelta, bdelta, src.size(), sx.data(), sy.data(), entry.data(), inside.data(),
                      std::size_t(done));
            std::uint8_t *out = dst.ptr<std::uint8_t>(y);
            for (int x = 0; x < width;) {
                // A run of pixels whose taps lie inside, then one at the edge.
                int end = x;
                while (end < width && inside[std::size_t(end)])
                    ++end;
                if (end > x) {
                    (avx2 ? interiorAvx2 : interiorPlain)(src, sx.data() + x, sy.data() + x, entry.data() + x,
                                                          end - x, out + 3 * x, cubic);
                    x = end;
                    continue;
                }
                pixelClamped(src, sx[std::size_t(x)], sy[std::size_t(x)],
                             cubic.weights[std::size_t(entry[std::size_t(x)])].data(), out + 3 * x);
                ++x;
            }
        }
    };
    if (!parallel) {
        cv::parallel_for_(cv::Range(0, dst.rows), band);
        return;
    }
    constexpr int kBandRows = 32;
    const int bands = (dst.rows + kBandRows - 1) / kBandRows;
    parallel(bands, [&](int b) { band(cv::Range(b * kBandRows, std::min((b + 1) * kBandRows, dst.rows))); });
}
