#include "FineHeights.h"

#include "HeightFill.h"
#include "Metods3d.h"
#include "WorkerPool.h"
#include "sharpness.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
// Share of a pixel's strongest fine texture below which its window's best layer is taken as won
// by its neighbours.
constexpr float kNeighboursWin = 0.85f;

// body(r0, r1) for bands of rows [r0, r1) covering [0, rows), over the engine's workers.
void forBands(int rows, const std::function<void(int, int)> &body)
{
    WorkerPool::Shared().ForBands(sharpness::ThreadCount(0), rows, 32, body);
}

// The rows of the fine texture, each loop on its own rows so that it runs in vector lanes (the
// widest the processor has: the same integer arithmetic, the same bits). All its values fit 16
// bits: a second difference is at most 510, a block's sum 9 x 510.
[[gnu::target_clones("avx2", "default")]] void luminanceRow(const std::uint8_t *__restrict pixel, int width,
                                                            std::uint8_t *__restrict to)
{
    for (int c = 0; c < width; ++c)
        to[c] = std::uint8_t((unsigned(pixel[3 * c]) + pixel[3 * c + 1] + pixel[3 * c + 2]) / 3u);
}

[[gnu::target_clones("avx2", "default")]] void textureRow(const std::uint8_t *__restrict u,
                                                          const std::uint8_t *__restrict m,
                                                          const std::uint8_t *__restrict d, int cols,
                                                          std::int16_t *__restrict t)
{
    for (int c = 0; c < cols; ++c) {
        const int centre = 2 * int(m[c]);
        const int across = std::abs(centre - m[c - 1] - m[c + 1]);
        const int along = std::abs(centre - u[c] - d[c]);
        const int falling = std::abs(centre - u[c - 1] - d[c + 1]);
        const int rising = std::abs(centre - u[c + 1] - d[c - 1]);
        t[c] = std::int16_t(std::min(std::min(across, along), std::min(falling, rising)));
    }
}

[[gnu::target_clones("avx2", "default")]] void sumOfThree(const std::int16_t *__restrict a,
                                                          const std::int16_t *__restrict b,
                                                          const std::int16_t *__restrict d, int count,
                                                          std::int16_t *__restrict sum)
{
    for (int c = 0; c < count; ++c)
        sum[c] = std::int16_t(a[c] + b[c] + d[c]);
}

// The two least of the four blocks centred a pixel up or down and left or right of each pixel.
[[gnu::target_clones("avx2", "default")]] void leastTwoBlocks(const std::int16_t *__restrict above,
                                                              const std::int16_t *__restrict below, int cols,
                                                              std::int16_t *__restrict out)
{
    for (int c = 0; c < cols; ++c) {
        const std::int16_t q0 = std::min(above[c], above[c + 2]), q1 = std::max(above[c], above[c + 2]);
        const std::int16_t q2 = std::min(below[c], below[c + 2]), q3 = std::max(below[c], below[c + 2]);
        // The lesser of the pairs' least, then the least of the rest.
        out[c] = std::int16_t(std::min(q0, q2) + std::min(std::max(q0, q2), std::min(q1, q3)));
    }
}

// Keeps `fine` where it is stronger than `strongest`, with `position` in `layers`. After the
// first layers few pixels gain: blocks of them without one are only read.
template <class Layer>
[[gnu::always_inline]] inline void keepStrongerLanes(const std::int16_t *__restrict fine, int count,
                                                     Layer position, std::int16_t *__restrict strongest,
                                                     Layer *__restrict layers)
{
    constexpr int kBlock = 32;
    for (int c0 = 0; c0 < count; c0 += kBlock) {
        const int n = std::min(kBlock, count - c0);
        const std::int16_t *f = fine + c0;
        std::int16_t *s = strongest + c0;
        Layer *l = layers + c0;
        int gains = 0;
        for (int c = 0; c < n; ++c)
            gains |= f[c] > s[c];
        if (gains == 0)
            continue;
        for (int c = 0; c < n; ++c) {
            const bool sharper = f[c] > s[c];
            l[c] = sharper ? position : l[c];
            s[c] = sharper ? f[c] : s[c];
        }
    }
}

[[gnu::target_clones("avx2", "default")]] void keepStronger(const std::int16_t *__restrict fine, int count,
                                                            float position,
                                                            std::int16_t *__restrict strongest,
                                                            float *__restrict layers)
{
    keepStrongerLanes(fine, count, position, strongest, layers);
}

[[gnu::target_clones("avx2", "default")]] void keepStronger(const std::int16_t *__restrict fine, int count,
                                                            std::int16_t position,
                                                            std::int16_t *__restrict strongest,
                                                            std::int16_t *__restrict layers)
{
    keepStrongerLanes(fine, count, position, strongest, layers);
}

// A pixel's fine texture: the least two of the four 3 x 3 blocks that have the pixel at a
// corner, each summed over its pixels' smallest luminance second difference of the four
// directions through them (luminance as the focus measure reads it; the frame cut at the edge of
// the `rows` x `cols` pixels measured, as the edge's own pixels repeated). Smooth slopes of
// light leave it at 0, as does a straight edge along itself, and texture on one side of the
// pixel counts only on that side: the rim of a bright feature in focus counts for the feature,
// not for the pixels beside it, and the spread light of a defocused one for nobody.
// Row r goes to out + r x stride. With `strongest` and `layers` (of the same layout) it is kept
// there where it is stronger than strongest's, with `position` in layers.
// `bandDone(r0, r1)`, when given, is called on the worker that measured rows r0 .. r1 - 1, once
// they are written.
template <class Layer = float>
void fineTexture(const QImage &frame, int rows, int cols, std::int16_t *out, std::size_t stride,
                 std::int16_t *strongest = nullptr, Layer *layers = nullptr, Layer position = 0,
                 const std::function<void(int, int)> &bandDone = {})
{
    const int width = frame.width(), height = frame.height();
    // Columns -2 .. cols + 1 of each texture row, the edge's pixels repeated.
    constexpr int kPad = 2;
    const int padded = cols + 2 * kPad;
    forBands(rows, [&](int r0, int r1) {
        // Texture rows r0 - 2 .. r1 + 1 (those beyond the measured ones repeat the edge's),
        // from luminance rows r0 - 3 .. r1 + 2, columns -1 .. width; block sums r0 - 1 .. r1.
        const int t0 = std::max(r0 - 2, 0), t1 = std::min(r1 + 2, rows);
        const std::size_t lumStride = std::size_t(width) + 2;
        std::vector<std::uint8_t> lum(std::size_t(t1 - t0 + 2) * lumStride);
        for (int r = t0 - 1; r <= t1; ++r) {
            std::uint8_t *to = lum.data() + std::size_t(r - t0 + 1) * lumStride;
            luminanceRow(frame.constScanLine(std::clamp(r, 0, height - 1)), width, to + 1);
            to[0] = to[1];
            to[width + 1] = to[width];
        }
        const auto textureAt = [&](std::vector<std::int16_t> &texture, int r) {
            return texture.data() + std::size_t(std::clamp(r, 0, rows - 1) - t0) * std::size_t(padded);
        };
        std::vector<std::int16_t> texture(std::size_t(t1 - t0) * std::size_t(padded));
        for (int r = t0; r < t1; ++r) {
            std::int16_t *t = textureAt(texture, r) + kPad;
            // Pixel c at index c + 1 of the luminance rows: its right neighbour is the frame's
            // own pixel even at the last column measured.
            const std::uint8_t *m = lum.data() + std::size_t(r - t0 + 1) * lumStride + 1;
            textureRow(m - lumStride, m, m + lumStride, cols, t);
            for (int k = 1; k <= kPad; ++k) {
                t[-k] = t[0];
                t[cols - 1 + k] = t[cols - 1];
            }
        }
        // Block sums centred on columns -1 .. cols: three rows, then three columns.
        const int b0 = r0 - 1, b1 = r1 + 1;
        const std::size_t sumStride = std::size_t(cols) + 2;
        std::vector<std::int16_t> columns(static_cast<std::size_t>(padded));
        std::vector<std::int16_t> sums(std::size_t(b1 - b0) * sumStride);
        for (int r = b0; r < b1; ++r) {
            sumOfThree(textureAt(texture, r - 1), textureAt(texture, r), textureAt(texture, r + 1), padded,
                       columns.data());
            // Block i is centred on column i - 1, column j's sum on column j - kPad.
            const std::int16_t *column = columns.data();
            sumOfThree(column, column + 1, column + 2, cols + 2,
                       sums.data() + std::size_t(r - b0) * sumStride);
        }
        for (int r = r0; r < r1; ++r) {
            const std::int16_t *above = sums.data() + std::size_t(r - 1 - b0) * sumStride;
            std::int16_t *row = out + std::size_t(r) * stride;
            leastTwoBlocks(above, above + 2 * sumStride, cols, row);
            if (strongest)
                keepStronger(row, cols, position, strongest + std::size_t(r) * stride,
                             layers + std::size_t(r) * stride);
        }
        if (bandDone)
            bandDone(r0, r1);
    });
}

// Eight pixels in vector lanes (two of four on the baseline processor): the same comparisons
// and choices, so the same bits.
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef std::int16_t S8 __attribute__((vector_size(16)));

// Through memory, not returned: the lanes stay within the function's own vector width.
template <class V> [[gnu::always_inline]] inline void loadLanes(V &v, const void *from)
{
    std::memcpy(&v, from, sizeof v);
}

template <class V> [[gnu::always_inline]] inline void storeLanes(void *to, const V &v)
{
    std::memcpy(to, &v, sizeof v);
}

// The records of a layer that follows the last one merged, where every pixel takes part: a
// pixel that wins takes the last sharpness as the one before its best, one whose best is the
// last layer takes this one's as the one after it.
template <class Layer>
[[gnu::always_inline]] inline void
followLanes(int count, const float *__restrict s, const float *__restrict best, Layer position,
            Layer lastPosition, Layer *__restrict layer, float *__restrict before, float *__restrict after,
            float *__restrict last, const std::int16_t *__restrict fine, std::int16_t *__restrict fineAtBest)
{
    constexpr bool kNarrow = std::is_same_v<Layer, std::int16_t>;
    using L8 = std::conditional_t<kNarrow, S8, F8>;
    constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
    const L8 lastLayer = L8{} + lastPosition, thisLayer = L8{} + position;
    const F8 unknown = F8{} + kNone;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        F8 sv, bestSoFar;
        L8 layers;
        loadLanes(sv, s + i);
        loadLanes(layers, layer + i);
        loadLanes(bestSoFar, best + i);
        const I8 wins = sv > bestSoFar;
        I8 nextToBest;
        if constexpr (kNarrow)
            nextToBest = __builtin_convertvector(layers == lastLayer, I8);
        else
            nextToBest = layers == lastLayer;
        // Most pixels neither win nor follow their best: only their last sharpness changes,
        // and the records are neither read nor written, which bounds the merge's memory.
        const I8 either = wins | nextToBest;
        std::uint64_t any[4];
        std::memcpy(any, &either, sizeof any);
        if ((any[0] | any[1] | any[2] | any[3]) != 0) {
            F8 lastSharpness, beforeBest, afterBest;
            loadLanes(lastSharpness, last + i);
            loadLanes(beforeBest, before + i);
            loadLanes(afterBest, after + i);
            storeLanes(before + i, F8(wins ? lastSharpness : beforeBest));
            storeLanes(after + i, F8(wins ? unknown : (nextToBest ? sv : afterBest)));
            S8 fineHere, fineThen;
            loadLanes(fineHere, fine + i);
            loadLanes(fineThen, fineAtBest + i);
            const S8 won = __builtin_convertvector(wins, S8);
            if constexpr (kNarrow)
                storeLanes(layer + i, L8(won ? thisLayer : layers));
            else
                storeLanes(layer + i, L8(wins ? thisLayer : layers));
            storeLanes(fineAtBest + i, S8(won ? fineHere : fineThen));
        }
        storeLanes(last + i, sv);
    }
    for (; i < count; ++i) {
        const bool wins = s[i] > best[i];
        const bool nextToBest = layer[i] == lastPosition;
        before[i] = wins ? last[i] : before[i];
        after[i] = wins ? kNone : (nextToBest ? s[i] : after[i]);
        layer[i] = wins ? position : layer[i];
        last[i] = s[i];
        fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
    }
}

[[gnu::target_clones("avx2", "default")]] void
followLayer(int count, const float *__restrict s, const float *__restrict best, float position,
            float lastPosition, float *__restrict layer, float *__restrict before, float *__restrict after,
            float *__restrict last, const std::int16_t *__restrict fine, std::int16_t *__restrict fineAtBest)
{
    followLanes(count, s, best, position, lastPosition, layer, before, after, last, fine, fineAtBest);
}

[[gnu::target_clones("avx2", "default")]] void
followLayer(int count, const float *__restrict s, const float *__restrict best, std::int16_t position,
            std::int16_t lastPosition, std::int16_t *__restrict layer, float *__restrict before,
            float *__restrict after, float *__restrict last, const std::int16_t *__restrict fine,
            std::int16_t *__restrict fineAtBest)
{
    followLanes(count, s, best, position, lastPosition, layer, before, after, last, fine, fineAtBest);
}

// A layer position's eight lanes as floats: a 16-bit one converts exactly.
[[gnu::always_inline]] inline void loadLayerLanes(F8 &v, const float *from)
{
    loadLanes(v, from);
}

[[gnu::always_inline]] inline void loadLayerLanes(F8 &v, const std::int16_t *from)
{
    S8 narrow;
    loadLanes(narrow, from);
    v = __builtin_convertvector(narrow, F8);
}

// The sensor's noise in the fine texture's units, added to both sides of a pixel's share of its
// strongest texture.
constexpr float kFineNoise = 9.0f;

// Eight pixels of heights and confidences as measured (FineHeights::Measured), every choice a
// selection between lanes, the float operations one for one those of a pixel alone.
template <class Layer>
[[gnu::always_inline]] inline void
measureLanes(const float *focus, const Layer *bestLayer, const float *beforeBest, const float *afterBest,
             const Layer *fineLayer, const std::int16_t *fineAtBest, const std::int16_t *fineBest,
             float *layers, float *confidences)
{
    constexpr float kFlat = 1.0f, kClearFall = 1.0f;
    const F8 zero{}, one = zero + 1.0f, low = zero - 0.5f, high = zero + 0.5f;
    F8 best, before, after, layer0, own;
    S8 atBest, strongest;
    loadLanes(best, focus);
    loadLanes(before, beforeBest);
    loadLanes(after, afterBest);
    loadLayerLanes(layer0, bestLayer);
    loadLayerLanes(own, fineLayer);
    loadLanes(atBest, fineAtBest);
    loadLanes(strongest, fineBest);
    const I8 knownBefore = before == before, knownAfter = after == after;
    const I8 known = knownBefore & knownAfter;
    // Offset of the peak from the middle of the three samples, where both neighbours are known,
    // in layers (-0.5 .. 0.5). The measure's rise above a flat surface's (1 per cell) falls off
    // with defocus like a Lorentzian, whose reciprocal is a parabola: the vertex of the parabola
    // through the three reciprocals; a parabola through the samples themselves where a rise is
    // not positive.
    F8 b = before - kFlat, m = best - kFlat, a = after - kFlat;
    const I8 rises = (b > 0.0f) & (m > 0.0f) & (a > 0.0f);
    const F8 rb = -1.0f / b, rm = -1.0f / m, ra = -1.0f / a;
    b = rises ? rb : b;
    m = rises ? rm : m;
    a = rises ? ra : a;
    const F8 curve = b - 2.0f * m + a;
    const F8 vertex = 0.5f * (b - a) / curve;
    F8 offset = curve < 0.0f ? vertex : zero;
    offset = offset < -0.5f ? low : (0.5f < offset ? high : offset);
    offset = known ? offset : zero;
    F8 layer = layer0 + offset;
    // How clearly the best layer stands above the others: the fall of the focus measure to the
    // layers beside it (the larger fall where only one is known), against the fall that texture
    // in focus gives. Noise and the halo of defocused neighbours move a textureless pixel's
    // measure about as much from one layer to the next as anywhere in the series.
    const F8 beside = known ? F8(before < after ? after : before) : F8(knownBefore ? before : after);
    F8 fall = (knownBefore | knownAfter) ? F8(best - beside) : zero;
    fall = fall < 0.0f ? zero : fall;
    F8 confidence = fall / (fall + kClearFall);
    // The window's best layer owes its win to the pixel's neighbours: the pixel is where its own
    // texture is sharpest, how surely its share tells: how much of its strongest fine texture
    // the window's best layer shows, well below 1 where the window won that layer by its
    // neighbours' texture.
    const F8 apartBy = own - layer0;
    const I8 apart = (apartBy >= 2.0f) | (apartBy <= -2.0f);
    const F8 share = (__builtin_convertvector(atBest, F8) + kFineNoise) /
                     (__builtin_convertvector(strongest, F8) + kFineNoise);
    const I8 neighbours = share < kNeighboursWin;
    layer = (apart & neighbours) ? own : layer;
    confidence = apart ? F8(confidence * (neighbours ? F8(share * kTrustedConfidence) : one)) : confidence;
    storeLanes(layers, layer);
    storeLanes(confidences, confidence);
}

// A row of heights and confidences as measured, eight pixels at a time (AVX2 where the
// processor has it), the last few through a padded block of eight.
template <class Layer>
[[gnu::always_inline]] inline void
measureLanesRow(int count, const float *focus, const Layer *bestLayer, const float *beforeBest,
                const float *afterBest, const Layer *fineLayer, const std::int16_t *fineAtBest,
                const std::int16_t *fineBest, float *layers, float *confidences)
{
    int c = 0;
    for (; c + 8 <= count; c += 8)
        measureLanes(focus + c, bestLayer + c, beforeBest + c, afterBest + c, fineLayer + c, fineAtBest + c,
                     fineBest + c, layers + c, confidences + c);
    if (c == count)
        return;
    const int n = count - c;
    float in[3][8] = {}, out[2][8];
    Layer at[2][8] = {};
    std::int16_t fine[2][8] = {};
    std::copy_n(focus + c, n, in[0]);
    std::copy_n(bestLayer + c, n, at[0]);
    std::copy_n(beforeBest + c, n, in[1]);
    std::copy_n(afterBest + c, n, in[2]);
    std::copy_n(fineLayer + c, n, at[1]);
    std::copy_n(fineAtBest + c, n, fine[0]);
    std::copy_n(fineBest + c, n, fine[1]);
    measureLanes(in[0], at[0], in[1], in[2], at[1], fine[0], fine[1], out[0], out[1]);
    std::copy_n(out[0], n, layers + c);
    std::copy_n(out[1], n, confidences + c);
}

[[gnu::target_clones("avx2", "default")]] void
measureRow(int count, const float *focus, const float *bestLayer, const float *beforeBest,
           const float *afterBest, const float *fineLayer, const std::int16_t *fineAtBest,
           const std::int16_t *fineBest, float *layers, float *confidences)
{
    measureLanesRow(count, focus, bestLayer, beforeBest, afterBest, fineLayer, fineAtBest, fineBest, layers,
                    confidences);
}

[[gnu::target_clones("avx2", "default")]] void
measureRow(int count, const float *focus, const std::int16_t *bestLayer, const float *beforeBest,
           const float *afterBest, const std::int16_t *fineLayer, const std::int16_t *fineAtBest,
           const std::int16_t *fineBest, float *layers, float *confidences)
{
    measureLanesRow(count, focus, bestLayer, beforeBest, afterBest, fineLayer, fineAtBest, fineBest, layers,
                    confidences);
}

// The records of a layer where some pixels may take no part (covered[i] == 0).
template <class Layer>
void observeCovered(int count, const float *__restrict s, const float *__restrict best,
                    const std::uint8_t *__restrict covered, bool follows, Layer position, Layer lastPosition,
                    Layer *__restrict layer, float *__restrict before, float *__restrict after,
                    float *__restrict last, const std::int16_t *__restrict fine,
                    std::int16_t *__restrict fineAtBest, std::int16_t *__restrict fineBest,
                    Layer *__restrict fineLayer)
{
    for (int i = 0; i < count; ++i) {
        const bool taken = covered[i] != 0;
        const bool wins = taken && s[i] > best[i];
        const bool nextToBest = taken && follows && layer[i] == lastPosition;
        const bool sharper = taken && fine[i] > fineBest[i];
        before[i] = wins ? (follows ? last[i] : kUnknown) : before[i];
        after[i] = wins ? kUnknown : (nextToBest ? s[i] : after[i]);
        layer[i] = wins ? position : layer[i];
        last[i] = taken ? s[i] : kUnknown;
        fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
        fineLayer[i] = sharper ? position : fineLayer[i];
        fineBest[i] = sharper ? fine[i] : fineBest[i];
    }
}

// The records of a layer that does not follow the last one merged, where every pixel takes part.
template <class Layer>
void observeApart(int count, const float *__restrict s, const float *__restrict best, Layer position,
                  Layer *__restrict layer, float *__restrict before, float *__restrict after,
                  float *__restrict last, const std::int16_t *__restrict fine,
                  std::int16_t *__restrict fineAtBest)
{
    for (int i = 0; i < count; ++i) {
        const bool wins = s[i] > best[i];
        before[i] = wins ? kUnknown : before[i];
        after[i] = wins ? kUnknown : after[i];
        layer[i] = wins ? position : layer[i];
        last[i] = s[i];
        fineAtBest[i] = wins ? fine[i] : fineAtBest[i];
    }
}

} // namespace

namespace {

// Sizes of a stack's records: `n` of most, `whole` of those the heights take the place of.
struct RecordSizes
{
    std::size_t n;
    std::size_t whole;
};

RecordSizes recordSizes(int width, int height)
{
    const int rows = std::max(height - 1, 0), cols = std::max(width - 1, 0);
    const std::size_t n = rows > 0 && cols > 0 ? std::size_t(rows) * std::size_t(width) : 0;
    return {n, n > 0 ? std::size_t(width) * std::size_t(height) : 0};
}

} // namespace

// The records of a stack made ahead: taken at once, their pages brought in in pieces by the
// engine's workers, in the background while nobody needs them; the pieces not begun when the
// stack wants them are shared out over the workers then.
struct PreparedRecords
{
    QSize size;
    FineValues best, fine, fineBest, fineLayer, fineAtBest;
    HeightValues before, after, last;
    std::vector<std::pair<char *, std::size_t>> pieces;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;

    // Writes over the pieces nobody has begun until none is left.
    void touch()
    {
        int count = 0;
        // A byte a page brings the page in (the system clears it); the stack writes the rest.
        constexpr std::size_t kPage = 4096;
        for (int k; (k = next.fetch_add(1)) < int(pieces.size()); ++count) {
            const auto &[bytes, size] = pieces[std::size_t(k)];
            for (std::size_t b = 0; b < size; b += kPage)
                static_cast<volatile char *>(bytes)[b] = 0;
            static_cast<volatile char *>(bytes)[size - 1] = 0;
        }
        if (count == 0)
            return;
        const std::lock_guard lock(mutex);
        if ((finished += count) == int(pieces.size()))
            done.notify_all();
    }
    void wait()
    {
        WorkerPool::Shared().Run(sharpness::ThreadCount(0), [this](int) { touch(); });
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return finished == int(pieces.size()); });
    }
};

std::shared_ptr<PreparedRecords> FineHeights::Prepare(QSize size)
{
    auto prepared = std::make_shared<PreparedRecords>();
    prepared->size = size;
    const RecordSizes sizes = recordSizes(size.width(), size.height());
    if (sizes.n == 0)
        return prepared;
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    const auto take = [&](auto &values, std::size_t count) {
        values.resize(count);
        char *bytes = reinterpret_cast<char *>(values.data());
        const std::size_t total = count * sizeof(values[0]);
        for (std::size_t b = 0; b < total; b += kPiece)
            prepared->pieces.push_back({bytes + b, std::min(kPiece, total - b)});
    };
    take(prepared->best, sizes.n);
    take(prepared->fine, sizes.n);
    take(prepared->fineBest, sizes.n);
    take(prepared->fineLayer, sizes.n);
    take(prepared->fineAtBest, sizes.n);
    take(prepared->before, sizes.whole);
    take(prepared->after, sizes.whole);
    take(prepared->last, sizes.n);
    for (int k = 0; k < WorkerPool::Shared().Workers(); ++k)
        WorkerPool::Shared().Post([prepared] { prepared->touch(); });
    return prepared;
}

FineHeights::FineHeights(const PlastStruct &stack, int position, std::shared_ptr<PreparedRecords> prepared)
    : m_rows(std::max(stack.Height - 1, 0)), m_cols(std::max(stack.Width - 1, 0)),
      m_stride(std::max(stack.Width, 0)), m_lastPosition(position), m_narrow(fitsNarrow(position))
{
    const auto [n, whole] = recordSizes(stack.Width, stack.Height);
    if (prepared && prepared->size == QSize(stack.Width, stack.Height) && n > 0) {
        prepared->wait();
        if (m_narrow) {
            m_best = std::move(prepared->best);
            m_fineLayer = std::move(prepared->fineLayer);
        }
        m_fine = std::move(prepared->fine);
        m_fineBest = std::move(prepared->fineBest);
        m_fineAtBest = std::move(prepared->fineAtBest);
        m_before = std::move(prepared->before);
        m_after = std::move(prepared->after);
        m_last = std::move(prepared->last);
    }
    (m_narrow ? m_best.resize(n) : m_wideBest.resize(n));
    // Of the stack's whole size: the heights and confidences are worked out in their place
    // (TakeEstimate).
    m_before.resize(whole);
    m_after.resize(m_before.size());
    m_last.resize(n);
    m_fine.resize(n);
    m_fineBest.resize(n);
    (m_narrow ? m_fineLayer.resize(n) : m_wideFineLayer.resize(n));
    m_fineAtBest.resize(n);
    if (n == 0)
        return;
    // The records are filled in bands over the engine's workers, each band as soon as its fine
    // texture is measured (still in the cache): they are as large as the stack's sharpness, and
    // a serial pass would cost a good part of a merge.
    fineTexture(stack.SharpBmp, m_rows, m_cols, m_fineBest.data(), std::size_t(m_stride),
                static_cast<std::int16_t *>(nullptr), static_cast<std::int16_t *>(nullptr), std::int16_t(0),
                [&](int first, int end) {
                    for (int r = first; r < end; ++r) {
                        const std::size_t p = at(r, 0);
                        if (m_narrow)
                            std::fill_n(m_best.data() + p, m_cols, std::int16_t(position));
                        else
                            std::fill_n(m_wideBest.data() + p, m_cols, float(position));
                        std::fill_n(m_before.data() + p, m_cols, kUnknown);
                        std::fill_n(m_after.data() + p, m_cols, kUnknown);
                        std::copy_n(stack.Focus[r], m_cols, m_last.data() + p);
                        if (m_narrow)
                            std::fill_n(m_fineLayer.data() + p, m_cols, std::int16_t(position));
                        else
                            std::fill_n(m_wideFineLayer.data() + p, m_cols, float(position));
                        std::copy_n(m_fineBest.data() + p, m_cols, m_fineAtBest.data() + p);
                    }
                });
}

void FineHeights::widenLayers()
{
    m_narrow = false;
    m_wideBest.assign(m_best.begin(), m_best.end());
    m_wideFineLayer.assign(m_fineLayer.begin(), m_fineLayer.end());
    FineValues().swap(m_best);
    FineValues().swap(m_fineLayer);
}

void FineHeights::BeginLayer(int position, const QImage &frame, bool covered)
{
    m_position = position;
    if (m_narrow && !fitsNarrow(position))
        widenLayers();
    // Pixels outside a smaller frame take no part: their last sharpness is not this layer's.
    if (frame.height() - 1 < m_rows || frame.width() - 1 < m_cols)
        std::fill(m_last.begin(), m_last.end(), kUnknown);
    // The merge sees only the overlap; the rest of the fine texture is not read. Where every
    // pixel of the overlap takes part, the strongest fine texture is kept here, row by row as it
    // is measured, rather than read back in the merge.
    const int rows = std::min(m_rows, frame.height() - 1), cols = std::min(m_cols, frame.width() - 1);
    if (rows > 0 && cols > 0) {
        if (covered)
            fineTexture(frame, rows, cols, m_fine.data(), std::size_t(m_stride));
        else if (m_narrow)
            fineTexture(frame, rows, cols, m_fine.data(), std::size_t(m_stride), m_fineBest.data(),
                        m_fineLayer.data(), std::int16_t(position));
        else
            fineTexture(frame, rows, cols, m_fine.data(), std::size_t(m_stride), m_fineBest.data(),
                        m_wideFineLayer.data(), float(position));
    }
}

void FineHeights::Observe(int r, int c0, int count, const float *means, const float *focus,
                          const std::uint8_t *covered)
{
    if (m_narrow)
        observe(r, c0, count, means, focus, covered, std::int16_t(m_position), std::int16_t(m_lastPosition),
                m_best.data(), m_fineLayer.data());
    else
        observe(r, c0, count, means, focus, covered, float(m_position), float(m_lastPosition),
                m_wideBest.data(), m_wideFineLayer.data());
}

template <class Layer>
void FineHeights::observe(int r, int c0, int count, const float *means, const float *focus,
                          const std::uint8_t *covered, Layer position, Layer lastPosition, Layer *bestLayers,
                          Layer *fineLayers)
{
    const bool follows = m_position == m_lastPosition + 1;
    const std::size_t p0 = at(r, c0);
    Layer *layer = bestLayers + p0;
    float *before = m_before.data() + p0;
    float *after = m_after.data() + p0;
    float *last = m_last.data() + p0;
    const std::int16_t *fine = m_fine.data() + p0;
    std::int16_t *fineAtBest = m_fineAtBest.data() + p0;
    // The merge hands over a row's pixels a tile at a time, dozens of rows in turn: too many
    // streams for the processor to foresee. The records of this row's next tile are asked for
    // now, while this one's are worked on.
    if (c0 + 2 * count <= m_cols) {
        constexpr int kLine = 64;
        const auto ahead = [count](const void *from, std::size_t size, bool write) {
            const char *next = static_cast<const char *>(from) + std::size_t(count) * size;
            for (std::size_t b = 0; b < std::size_t(count) * size; b += kLine)
                write ? __builtin_prefetch(next + b, 1) : __builtin_prefetch(next + b, 0);
        };
        ahead(layer, sizeof(Layer), true);
        ahead(last, sizeof(float), true);
        ahead(focus, sizeof(float), true);
    }
    // Without branches, so that the loops run in vector lanes (a layer in focus wins scattered
    // pixels as often as whole regions): the same choices as the merge's.
    if (covered)
        // The strongest fine texture is kept here, for the pixels that take part.
        observeCovered(count, means, focus, covered, follows, position, lastPosition, layer, before, after,
                       last, fine, fineAtBest, m_fineBest.data() + p0, fineLayers + p0);
    else if (follows)
        followLayer(count, means, focus, position, lastPosition, layer, before, after, last, fine,
                    fineAtBest);
    else
        observeApart(count, means, focus, position, layer, before, after, last, fine, fineAtBest);
}

void FineHeights::EndLayer()
{
    m_lastPosition = m_position;
}

void FineHeights::measureInto(const PlastStruct &stack, float *layers, float *confidences) const
{
    const std::size_t w = std::size_t(stack.Width);
    // Rows in bands over the engine's workers; each pixel depends on its own records only, so
    // the heights may take the place of the records they come from.
    forBands(m_rows, [&](int first, int end) {
        for (int r = first; r < end; ++r) {
            const std::size_t p = at(r, 0);
            if (m_narrow)
                measureRow(m_cols, stack.Focus[r], m_best.data() + p, m_before.data() + p, m_after.data() + p,
                           m_fineLayer.data() + p, m_fineAtBest.data() + p, m_fineBest.data() + p,
                           layers + std::size_t(r) * w, confidences + std::size_t(r) * w);
            else
                measureRow(m_cols, stack.Focus[r], m_wideBest.data() + p, m_before.data() + p,
                           m_after.data() + p, m_wideFineLayer.data() + p, m_fineAtBest.data() + p,
                           m_fineBest.data() + p, layers + std::size_t(r) * w,
                           confidences + std::size_t(r) * w);
        }
    });
    // The last row and column have no sharpness of their own: their neighbour's height, no
    // confidence.
    const auto edge = [&](int r, int c) {
        const int rr = std::min(r, m_rows - 1), cc = std::min(c, m_cols - 1);
        layers[r * w + c] = rr >= 0 && cc >= 0 ? layers[rr * w + cc] : float(m_lastPosition);
        confidences[r * w + c] = 0.0f;
    };
    for (int r = 0; r < stack.Height; ++r)
        for (int c = std::max(m_cols, 0); c < stack.Width; ++c)
            edge(r, c);
    for (int r = std::max(m_rows, 0); r < stack.Height; ++r)
        for (int c = 0; c < stack.Width; ++c)
            edge(r, c);
}

HeightEstimate FineHeights::Measured(const PlastStruct &stack) const
{
    HeightEstimate estimate;
    estimate.width = stack.Width;
    estimate.height = stack.Height;
    const std::size_t n = std::size_t(std::max(stack.Width, 0)) * std::size_t(std::max(stack.Height, 0));
    estimate.layers.resize(n);
    estimate.confidence.resize(n);
    if (n > 0)
        measureInto(stack, estimate.layers.data(), estimate.confidence.data());
    return estimate;
}

HeightEstimate FineHeights::Estimate(const PlastStruct &stack, int zone) const
{
    HeightEstimate estimate = Measured(stack);
    FillUncertain(estimate, zone);
    return estimate;
}

HeightEstimate FineHeights::TakeEstimate(const PlastStruct &stack, int zone) &&
{
    const std::size_t n = std::size_t(std::max(stack.Width, 0)) * std::size_t(std::max(stack.Height, 0));
    if (n == 0 || m_before.size() != n)
        return Estimate(stack, zone);
    // The heights over the sharpness of the layer before the best, the confidences over that
    // of the layer after it: no new memory to fault in, none more to give back at the end.
    measureInto(stack, m_before.data(), m_after.data());
    HeightEstimate estimate;
    estimate.width = stack.Width;
    estimate.height = stack.Height;
    estimate.layers = std::move(m_before);
    estimate.confidence = std::move(m_after);
    // The other records (some 45 MB for a 3 Mpx stack) are given back on a worker while the
    // gaps are filled: unmapping them page by page here, or at the process's end, would
    // hold up what comes after.
    struct Records
    {
        FineValues best, fine, fineBest, fineLayer, fineAtBest;
        HeightValues wideBest, last, wideFineLayer;
    };
    auto records = std::make_shared<Records>(Records{
        std::move(m_best), std::move(m_fine), std::move(m_fineBest), std::move(m_fineLayer),
        std::move(m_fineAtBest), std::move(m_wideBest), std::move(m_last), std::move(m_wideFineLayer)});
    WorkerPool::Shared().Post([records]() mutable { records.reset(); });
    records.reset();
    FillUncertain(estimate, zone);
    return estimate;
}
