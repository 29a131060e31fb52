#include "SyntheticSeries.h"

#include "HeightCodes.h"
#include "Pcg32.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace sampleseries {

namespace {

constexpr int kChannels = 3;

// Blur (gaussian sigma, pixels) of each pyramid level; a pixel's blur is blended from the two
// levels around it. Close at the sharp end, where the eye and the sharpness measure notice most.
constexpr std::array<float, 9> kLevelBlur = {0.0f, 0.75f, 1.5f, 2.5f, 3.5f, 5.0f, 7.0f, 9.5f, 12.0f};
static_assert(kLevelBlur.back() == SyntheticSpecimen::kMaxBlur);

// Frames of fewer rows than this per thread are drawn by fewer threads; at most this many draw.
constexpr int kRowsPerBand = 128;
constexpr int kMaxRenderThreads = 4;

// Resolution of the defocus lookup: steps per layer of distance from the focal depth.
constexpr float kStepsPerLayer = 64.0f;

// An interleaved three-channel image of floats (B, G, R per pixel), 0..255.
struct FloatImage
{
    FloatImage(int w, int h) : width(w), height(h), data(std::size_t(w) * std::size_t(h) * kChannels, 0.0f) {}
    float *pixel(int x, int y)
    {
        return data.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * kChannels;
    }
    int width;
    int height;
    std::vector<float> data;
};

float smoothstep(float t)
{
    return t * t * (3.0f - 2.0f * t);
}

// Lattice noise in [-1, 1] whose features are about `cell` pixels wide (cell 1: white noise).
std::vector<float> valueNoise(int w, int h, int cell, Pcg32 &rng)
{
    const int gw = w / cell + 2;
    const int gh = h / cell + 2;
    std::vector<float> grid(std::size_t(gw) * std::size_t(gh));
    for (float &g : grid)
        g = float(rng.uniform(-1.0, 1.0));

    std::vector<float> out(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        const int iy = y / cell;
        const float ty = smoothstep(float(y % cell) / float(cell));
        const float *g0 = grid.data() + std::size_t(iy) * std::size_t(gw);
        const float *g1 = g0 + gw;
        for (int x = 0; x < w; ++x) {
            const int ix = x / cell;
            const float tx = smoothstep(float(x % cell) / float(cell));
            const float top = g0[ix] + (g0[ix + 1] - g0[ix]) * tx;
            const float bottom = g1[ix] + (g1[ix + 1] - g1[ix]) * tx;
            out[std::size_t(y) * std::size_t(w) + std::size_t(x)] = top + (bottom - top) * ty;
        }
    }
    return out;
}

void plot(FloatImage &img, int x, int y, const std::array<float, 3> &colour)
{
    if (x < 0 || y < 0 || x >= img.width || y >= img.height)
        return;
    std::copy(colour.begin(), colour.end(), img.pixel(x, y));
}

// The specimen's surface pattern: tinted grain at several scales, scattered coloured dots and fine
// dark fibres, so that every region has detail at the pixel scale for a sharpness measure to see.
FloatImage makeTexture(int w, int h, Pcg32 &rng)
{
    FloatImage img(w, h);

    std::array<std::vector<float>, kChannels> tint;
    for (auto &t : tint)
        t = valueNoise(w, h, 97, rng);
    struct Octave
    {
        int cell;
        float weight;
    };
    constexpr std::array<Octave, 4> octaves = {{{1, 0.15f}, {2, 0.40f}, {5, 0.30f}, {11, 0.25f}}};
    std::vector<float> grain(std::size_t(w) * std::size_t(h), 0.0f);
    for (const Octave &o : octaves) {
        const std::vector<float> n = valueNoise(w, h, o.cell, rng);
        for (std::size_t i = 0; i < grain.size(); ++i)
            grain[i] += o.weight * n[i];
    }
    for (std::size_t i = 0; i < grain.size(); ++i)
        for (int c = 0; c < kChannels; ++c)
            img.data[i * kChannels + std::size_t(c)] =
                (128.0f + 60.0f * tint[std::size_t(c)][i]) * (1.0f + 0.8f * grain[i]);

    const long area = long(w) * long(h);
    for (long n = area / 300; n > 0; --n) {
        const double cx = rng.uniform(0.0, w);
        const double cy = rng.uniform(0.0, h);
        const double r = rng.uniform(0.8, 2.5);
        std::array<float, 3> colour;
        for (float &c : colour)
            c = float(rng.uniform(0.0, 160.0));
        colour[rng.below(3)] = float(rng.uniform(200.0, 255.0));
        const int r0 = int(std::ceil(r));
        for (int dy = -r0; dy <= r0; ++dy)
            for (int dx = -r0; dx <= r0; ++dx)
                if (dx * dx + dy * dy <= r * r)
                    plot(img, int(cx) + dx, int(cy) + dy, colour);
    }
    for (long n = area / 2500; n > 0; --n) {
        const double x0 = rng.uniform(0.0, w);
        const double y0 = rng.uniform(0.0, h);
        const double angle = rng.uniform(0.0, 6.283185307179586);
        const double length = rng.uniform(4.0, 20.0);
        const float shade = float(rng.uniform(20.0, 70.0));
        const std::array<float, 3> colour = {shade, shade * 0.9f, shade * 0.8f};
        for (double t = 0.0; t <= length; t += 0.5)
            plot(img, int(x0 + t * std::cos(angle)), int(y0 + t * std::sin(angle)), colour);
    }

    for (float &v : img.data)
        v = std::clamp(v, 0.0f, 255.0f);
    return img;
}

// Maps heights onto 0..1, monotone and continuous, min to 0 and max to 1: a blend of the linear
// scale and the piecewise-linear distribution function of the heights.
class HeightEqualiser
{
public:
    explicit HeightEqualiser(const std::vector<double> &heights)
    {
        const auto [lo, hi] = std::minmax_element(heights.begin(), heights.end());
        m_lo = *lo;
        m_range = *hi - *lo;
        const std::size_t stride = std::max<std::size_t>(1, heights.size() / 65536);
        std::vector<double> sample;
        for (std::size_t i = 0; i < heights.size(); i += stride)
            sample.push_back(heights[i]);
        std::sort(sample.begin(), sample.end());
        for (std::size_t q = 0; q <= kQuantiles; ++q)
            m_quantiles[q] = sample[q * (sample.size() - 1) / kQuantiles];
        m_quantiles.front() = *lo;
        m_quantiles.back() = *hi;
    }

    double operator()(double z) const
    {
        if (!(m_range > 0.0))
            return 0.0;
        const double linear = (z - m_lo) / m_range;
        const auto upper = std::upper_bound(m_quantiles.begin(), m_quantiles.end(), z);
        double rank = 1.0;
        if (upper != m_quantiles.end()) {
            const auto j = std::size_t(upper - m_quantiles.begin()) - 1; // q[j] <= z < q[j+1]
            const double t = (z - m_quantiles[j]) / (m_quantiles[j + 1] - m_quantiles[j]);
            rank = (double(j) + t) / kQuantiles;
        }
        return kLinearShare * linear + (1.0 - kLinearShare) * rank;
    }

private:
    static constexpr std::size_t kQuantiles = 64;
    static constexpr double kLinearShare = 0.35;
    double m_lo = 0.0;
    double m_range = 0.0;
    std::array<double, kQuantiles + 1> m_quantiles{};
};

// A smooth relief: a tilt plus a few hills and hollows, spread over 0 .. layers-1 (both ends reached).
std::vector<float> makeRelief(int w, int h, int layers, Pcg32 &rng)
{
    const double tiltX = rng.uniform(-1.0, 1.0);
    const double tiltY = rng.uniform(-1.0, 1.0);
    struct Hill
    {
        double cx, cy, twoSigmaSq, amplitude;
    };
    std::vector<Hill> hills(3 + rng.below(3));
    const double size = std::max(1, std::min(w, h));
    for (Hill &hill : hills) {
        hill.cx = rng.uniform(0.1, 0.9) * w;
        hill.cy = rng.uniform(0.1, 0.9) * h;
        const double sigma = rng.uniform(0.12, 0.3) * size;
        hill.twoSigmaSq = 2.0 * sigma * sigma;
        hill.amplitude = rng.uniform(0.6, 1.6) * (rng.below(4) == 0 ? -1.0 : 1.0);
    }

    std::vector<double> relief(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double z = tiltX * x / w + tiltY * y / h;
            for (const Hill &hill : hills) {
                const double dx = x - hill.cx;
                const double dy = y - hill.cy;
                z += hill.amplitude * std::exp(-(dx * dx + dy * dy) / hill.twoSigmaSq);
            }
            relief[std::size_t(y) * std::size_t(w) + std::size_t(x)] = z;
        }

    // Hills make a few heights common and the rest rare; a partly equalising, monotone and
    // continuous remapping gives every layer a fair share of the surface, so that each frame of a
    // series has something in focus.
    const HeightEqualiser equalise(relief);
    const float top = float(layers - 1);
    std::vector<float> depth(relief.size());
    for (std::size_t i = 0; i < relief.size(); ++i)
        depth[i] = std::clamp(top * float(equalise(relief[i])), 0.0f, top);
    return depth;
}

// Radii of three box blurs whose succession approximates a gaussian of the given sigma.
std::array<int, 3> boxRadiiForSigma(double sigma)
{
    constexpr int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m =
        (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
    const long smaller = std::clamp(std::lround(m), 0L, long(n));
    std::array<int, 3> radii{};
    for (int i = 0; i < n; ++i)
        radii[std::size_t(i)] = ((i < smaller ? lower : upper) - 1) / 2;
    return radii;
}

// One box blur along rows, edges repeated.
void boxBlurRows(const FloatImage &src, FloatImage &dst, int radius)
{
    const int w = src.width;
    const double norm = 1.0 / (2 * radius + 1);
    for (int y = 0; y < src.height; ++y) {
        const float *in = src.data.data() + std::size_t(y) * std::size_t(w) * kChannels;
        float *out = dst.data.data() + std::size_t(y) * std::size_t(w) * kChannels;
        for (int c = 0; c < kChannels; ++c) {
            auto at = [&](int x) {
                return double(in[std::size_t(std::clamp(x, 0, w - 1)) * kChannels + std::size_t(c)]);
            };
            double sum = 0.0;
            for (int i = -radius; i <= radius; ++i)
                sum += at(i);
            for (int x = 0; x < w; ++x) {
                out[std::size_t(x) * kChannels + std::size_t(c)] = float(sum * norm);
                sum += at(x + radius + 1) - at(x - radius);
            }
        }
    }
}

// One box blur along columns, edges repeated; works a row at a time to stay in cache.
void boxBlurColumns(const FloatImage &src, FloatImage &dst, int radius)
{
    const int h = src.height;
    const std::size_t rowLength = std::size_t(src.width) * kChannels;
    const double norm = 1.0 / (2 * radius + 1);
    auto row = [&](int y) { return src.data.data() + std::size_t(std::clamp(y, 0, h - 1)) * rowLength; };
    std::vector<double> sums(rowLength, 0.0);
    for (int i = -radius; i <= radius; ++i) {
        const float *r = row(i);
        for (std::size_t k = 0; k < rowLength; ++k)
            sums[k] += r[k];
    }
    for (int y = 0; y < h; ++y) {
        float *out = dst.data.data() + std::size_t(y) * rowLength;
        const float *entering = row(y + radius + 1);
        const float *leaving = row(y - radius);
        for (std::size_t k = 0; k < rowLength; ++k) {
            out[k] = float(sums[k] * norm);
            sums[k] += double(entering[k]) - double(leaving[k]);
        }
    }
}

FloatImage gaussianBlur(const FloatImage &src, double sigma)
{
    FloatImage a = src;
    FloatImage b(src.width, src.height);
    for (int radius : boxRadiiForSigma(sigma)) {
        if (radius == 0)
            continue;
        boxBlurRows(a, b, radius);
        boxBlurColumns(b, a, radius);
    }
    return a;
}

std::vector<std::uint8_t> toBytes(const FloatImage &img)
{
    std::vector<std::uint8_t> bytes(img.data.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(std::lround(std::clamp(img.data[i], 0.0f, 255.0f)));
    return bytes;
}

} // namespace

SyntheticSpecimen::SyntheticSpecimen(int width, int height, int layers, std::uint32_t seed)
    : m_width(width), m_height(height), m_layers(layers)
{
    if (width < 1 || height < 1 || layers < 1)
        throw std::invalid_argument("SyntheticSpecimen: width, height and layers must be at least 1");

    Pcg32 rng(seed);
    m_depth = makeRelief(width, height, layers, rng);
    const FloatImage texture = makeTexture(width, height, rng);

    m_levels.reserve(kLevelBlur.size());
    m_levels.push_back(toBytes(texture));
    for (std::size_t i = 1; i < kLevelBlur.size(); ++i)
        m_levels.push_back(toBytes(gaussianBlur(texture, kLevelBlur[i])));

    const std::size_t top = kLevelBlur.size() - 1;
    const auto steps = std::size_t(std::ceil(kMaxBlur / kBlurPerLayer * kStepsPerLayer)) + 1;
    m_blurSteps.resize(steps);
    for (std::size_t s = 0; s < steps; ++s) {
        const float sigma = std::min(float(s) / kStepsPerLayer * kBlurPerLayer, kMaxBlur);
        std::size_t j = 0;
        while (j < top && kLevelBlur[j + 1] <= sigma)
            ++j;
        BlurStep step{std::uint8_t(j), 0};
        if (j < top) {
            const long weight =
                std::lround(256.0f * (sigma - kLevelBlur[j]) / (kLevelBlur[j + 1] - kLevelBlur[j]));
            step.weight = std::uint16_t(std::clamp(weight, 0L, 256L));
        }
        m_blurSteps[s] = step;
    }
}

int SyntheticSpecimen::blurReach()
{
    int reach = 0;
    for (const int radius : boxRadiiForSigma(kMaxBlur))
        reach += radius;
    return reach;
}

QImage SyntheticSpecimen::renderFrame(double focusDepth) const
{
    QImage frame(m_width, m_height, QImage::Format_BGR888);
    // Far beyond the relief every point has the largest blur anyway; bounding the focus first keeps
    // the conversions below defined for any input (NaN stays NaN and also gets the largest blur).
    const auto focus = float(std::clamp(focusDepth, -1.0e6, 1.0e6));
    const std::size_t lastStep = m_blurSteps.size() - 1;
    const std::size_t topLevel = m_levels.size() - 1;
    // Row pointers first: a shared image would detach inside the workers.
    std::uint8_t *const bits = frame.bits();
    const auto stride = std::size_t(frame.bytesPerLine());

    const auto renderRows = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t *out = bits + std::size_t(y) * stride;
            const std::size_t rowStart = index(0, y);
            for (int x = 0; x < m_width; ++x) {
                const std::size_t i = rowStart + std::size_t(x);
                const float q = std::fabs(m_depth[i] - focus) * kStepsPerLayer;
                const std::size_t s = q < float(lastStep) ? std::size_t(q + 0.5f) : lastStep;
                const BlurStep step = m_blurSteps[s];
                const std::uint8_t *sharp = m_levels[step.level].data() + i * kChannels;
                const std::uint8_t *soft =
                    m_levels[std::min<std::size_t>(step.level + 1u, topLevel)].data() + i * kChannels;
                const unsigned w = step.weight;
                for (int c = 0; c < kChannels; ++c)
                    out[x * kChannels + c] = std::uint8_t((sharp[c] * (256u - w) + soft[c] * w + 128u) >> 8);
            }
        }
    };
    // Rows are independent: a camera's frame is drawn by a few threads, each its own band.
    const int bands =
        std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, m_height / kRowsPerBand));
    const int workers = std::min(bands, kMaxRenderThreads);
    std::vector<std::thread> threads;
    for (int b = 1; b < workers; ++b)
        threads.emplace_back(renderRows, m_height * b / workers, m_height * (b + 1) / workers);
    renderRows(0, m_height / workers);
    for (std::thread &t : threads)
        t.join();
    return frame;
}

int SyntheticSpecimen::trueLayer(int x, int y) const
{
    return std::clamp(int(std::lround(depthAt(x, y))), 0, m_layers - 1);
}

QImage SyntheticSpecimen::trueHeightMap() const
{
    QImage map(m_width, m_height, QImage::Format_BGR888);
    for (int y = 0; y < m_height; ++y) {
        std::uint8_t *out = map.scanLine(y);
        for (int x = 0; x < m_width; ++x) {
            const std::uint8_t code = heightcodes::LayerCode(trueLayer(x, y));
            out[x * kChannels] = out[x * kChannels + 1] = out[x * kChannels + 2] = code;
        }
    }
    return map;
}

} // namespace sampleseries
