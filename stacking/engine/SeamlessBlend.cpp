#include "SeamlessBlend.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The accumulators keep a running mean in 1/16 grey level, as 16-bit integers.
constexpr float kFixed = 16.0f;
// A layer's contrast beyond the flat measure of 1 per cell counts up to this much: a very sharp
// edge does not need to outweigh a sharp one by more.
constexpr float kContrastCap = 64.0f;
// Contrast every layer has, so that flat ground, alike in every layer, is averaged.
constexpr float kContrastFloor = 0.05f;
// How steeply more contrast outweighs less: a layer with twice the contrast weighs 2^4 times.
constexpr int kContrastPower = 4;
// The same for the energy of the finest detail, in grey levels squared: a layer in focus has
// several times the fine detail of its neighbours, where the contrast above hardly differs.
constexpr float kDetailFloor = 0.5f;
constexpr int kDetailPower = 2;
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

cv::Mat view(const QImage &image)
{
    return cv::Mat(image.height(), image.width(),
                   image.format() == QImage::Format_Grayscale8 ? CV_8UC1 : CV_8UC3,
                   const_cast<uchar *>(image.constBits()), std::size_t(image.bytesPerLine()));
}

} // namespace

struct SeamlessBlend::Level
{
    cv::Mat mean;   // CV_16SC3: the weighted mean of the frames' coefficients, kFixed per grey level
    cv::Mat weight; // CV_32FC1: the frames' weights so far
};

class SeamlessBlend::Accumulator
{
public:
    Accumulator(QSize size, int zone, int threads)
        : m_size(size), m_zone(std::max(zone, 1)), m_threads(threads)
    {
        int width = size.width(), height = size.height();
        const int levels = levelCount(size);
        for (int l = 0; l < levels; ++l) {
            m_levels.push_back({cv::Mat(height, width, CV_16SC3, cv::Scalar::all(0)),
                                cv::Mat(height, width, CV_32FC1, cv::Scalar::all(0))});
            width = (width + 1) / 2;
            height = (height + 1) / 2;
        }
    }

    void setZone(int zone) { m_zone = std::max(zone, 1); }

    void add(const QImage &frame, const float *const *sharpness, const QImage &coverage)
    {
        cv::setNumThreads(m_threads > 0 ? m_threads : -1);
        const int overlapWidth = std::min(m_size.width(), frame.width());
        const int overlapHeight = std::min(m_size.height(), frame.height());
        if (overlapWidth <= 0 || overlapHeight <= 0)
            return;
        const cv::Rect overlap(0, 0, overlapWidth, overlapHeight);
        const cv::Mat covered = coverage.isNull() ? cv::Mat() : view(coverage)(overlap);
        cv::Mat image = equalised(view(frame)(overlap), covered);
        if (image.size() != cv::Size(m_size.width(), m_size.height()))
            cv::copyMakeBorder(image, image, 0, m_size.height() - overlapHeight, 0,
                               m_size.width() - overlapWidth, cv::BORDER_REPLICATE);
        merge(image, sharpness, overlap, covered);
        m_started = true;
    }

    QImage result() const
    {
        if (!m_started)
            return QImage();
        cv::Mat picture = m_levels.back().mean.clone();
        for (int l = int(m_levels.size()) - 2; l >= 0; --l) {
            cv::Mat up;
            cv::pyrUp(picture, up, m_levels[std::size_t(l)].mean.size());
            cv::add(up, m_levels[std::size_t(l)].mean, picture);
        }
        QImage out(m_size, QImage::Format_BGR888);
        cv::Mat target = view(out);
        picture.convertTo(target, CV_8U, 1.0 / kFixed);
        return out;
    }

private:
    // The frame brought to the first frame's mean colour: defocus spreads light but keeps its
    // sum, so a different mean is a different exposure.
    cv::Mat equalised(const cv::Mat &image, const cv::Mat &covered)
    {
        const cv::Scalar mean = cv::mean(image, covered.empty() ? cv::noArray() : cv::InputArray(covered));
        if (!m_started) {
            m_reference = mean;
            return image;
        }
        cv::Scalar gain;
        bool differs = false;
        for (int c = 0; c < 3; ++c) {
            gain[c] = mean[c] >= 1.0 ? std::clamp(m_reference[c] / mean[c], kMinGain, kMaxGain) : 1.0;
            differs = differs || std::abs(gain[c] - 1.0) > 0.002;
        }
        if (!differs)
            return image;
        cv::Mat out;
        cv::multiply(image, gain, out);
        return out;
    }

    // The frame's weight per pixel of the blend: its contrast over a neighbourhood of twice the
    // zone, raised to kContrastPower; nothing outside the overlap or the coverage. The spread is
    // taken at a quarter of the resolution, where it is cheap.
    cv::Mat weights(const float *const *sharpness, const cv::Mat &fine, const cv::Rect &overlap,
                    const cv::Mat &covered) const
    {
        const int rows = overlap.height - 1, cols = overlap.width - 1;
        cv::Mat contrast(overlap.height, overlap.width, CV_32FC1, cv::Scalar::all(0));
        for (int r = 0; r < overlap.height; ++r) {
            const float *from =
                sharpness && rows > 0 && cols > 0 ? sharpness[std::min(r, rows - 1)] : nullptr;
            float *to = contrast.ptr<float>(r);
            if (!from)
                continue;
            for (int c = 0; c < overlap.width; ++c)
                to[c] = std::clamp(from[std::min(c, cols - 1)] - 1.0f, 0.0f, kContrastCap);
        }
        const cv::Size full(m_size.width(), m_size.height());
        const cv::Size quarter((full.width + 3) / 4, (full.height + 3) / 4);
        cv::Mat spread;
        if (contrast.size() != full)
            cv::copyMakeBorder(contrast, contrast, 0, full.height - overlap.height, 0,
                               full.width - overlap.width, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::resize(contrast, spread, quarter, 0, 0, cv::INTER_AREA);
        contrast.release();
        cv::Mat detail;
        cv::resize(fine, detail, quarter, 0, 0, cv::INTER_AREA);
        const double sigma = 0.5 * m_zone;
        cv::GaussianBlur(spread, spread, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        cv::GaussianBlur(detail, detail, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        spread += kContrastFloor;
        detail += kDetailFloor;
        cv::pow(spread, kContrastPower, spread);
        cv::pow(detail, kDetailPower, detail);
        spread = spread.mul(detail);
        cv::Mat weight;
        cv::resize(spread, weight, full, 0, 0, cv::INTER_LINEAR);
        if (!covered.empty() || overlap.size() != full) {
            cv::Mat mask(full, CV_8UC1, cv::Scalar::all(0));
            if (covered.empty())
                mask(overlap).setTo(255);
            else
                covered.copyTo(mask(overlap));
            cv::Mat scale;
            mask.convertTo(scale, CV_32F, 1.0 / 255.0);
            weight = weight.mul(scale);
        }
        return weight;
    }

    // Splits the frame into its Laplacian pyramid level by level, each level merged into its
    // accumulator with the weight at its scale. The Gaussian levels are kept in 8 bits: each
    // coefficient is the difference of two of them, so the frame's levels still add up to it.
    void merge(cv::Mat gaussian, const float *const *sharpness, const cv::Rect &overlap,
               const cv::Mat &covered)
    {
        const int levels = int(m_levels.size());
        cv::Mat weight;
        for (int l = 0; l < levels; ++l) {
            Level &level = m_levels[std::size_t(l)];
            cv::Mat coarser, up, coarserWeight;
            if (l + 1 < levels) {
                cv::pyrDown(gaussian, coarser, m_levels[std::size_t(l) + 1].mean.size());
                cv::pyrUp(coarser, up, gaussian.size());
            }
            if (l == 0)
                weight = weights(sharpness, fineEnergy(gaussian, up), overlap, covered);
            if (l + 1 < levels)
                cv::pyrDown(weight, coarserWeight, coarser.size());
            accumulate(level, gaussian, up, weight);
            gaussian = coarser;
            weight = coarserWeight;
        }
    }

    // The energy of the finest level per pixel, in grey levels squared: what defocus takes first.
    static cv::Mat fineEnergy(const cv::Mat &fine, const cv::Mat &up)
    {
        cv::Mat energy(fine.size(), CV_32FC1, cv::Scalar::all(0));
        if (up.empty())
            return energy;
        cv::parallel_for_(cv::Range(0, fine.rows), [&](const cv::Range &range) {
            for (int r = range.start; r < range.end; ++r) {
                const std::uint8_t *g = fine.ptr<std::uint8_t>(r);
                const std::uint8_t *u = up.ptr<std::uint8_t>(r);
                float *e = energy.ptr<float>(r);
                for (int c = 0; c < fine.cols; ++c) {
                    int sum = 0;
                    for (int k = 0; k < 3; ++k) {
                        const int d = int(g[3 * c + k]) - int(u[3 * c + k]);
                        sum += d * d;
                    }
                    e[c] = float(sum) * (1.0f / 3.0f);
                }
            }
        });
        return energy;
    }

    // mean += (coefficient - mean) * w / (sum of w), per pixel; coefficient = fine - up, or the
    // coarsest level itself when `up` is empty.
    static void accumulate(Level &level, const cv::Mat &fine, const cv::Mat &up, const cv::Mat &weight)
    {
        cv::parallel_for_(cv::Range(0, fine.rows), [&](const cv::Range &range) {
            for (int r = range.start; r < range.end; ++r) {
                const std::uint8_t *g = fine.ptr<std::uint8_t>(r);
                const std::uint8_t *u = up.empty() ? nullptr : up.ptr<std::uint8_t>(r);
                const float *w = weight.ptr<float>(r);
                float *sum = level.weight.ptr<float>(r);
                std::int16_t *mean = level.mean.ptr<std::int16_t>(r);
                for (int c = 0; c < fine.cols; ++c) {
                    if (!(w[c] > 0.0f))
                        continue;
                    sum[c] += w[c];
                    const float share = w[c] / sum[c];
                    for (int k = 0; k < 3; ++k) {
                        const int i = 3 * c + k;
                        const float coefficient = kFixed * float(int(g[i]) - (u ? int(u[i]) : 0));
                        mean[i] = std::int16_t(
                            std::lround(float(mean[i]) + (coefficient - float(mean[i])) * share));
                    }
                }
            }
        });
    }

    const QSize m_size;
    int m_zone;
    const int m_threads;
    std::vector<Level> m_levels;
    cv::Scalar m_reference;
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

QImage SeamlessBlend::Result() const
{
    return m_accumulator->result();
}
