// Frame alignment: transforms recovered from series with known motion, the merge of resampled
// frames, frames that cannot be aligned, and the same bits for every thread count.
#include "CubicWarp.h"
#include "FrameAligner.h"
#include "Metods3d.h"
#include "MovingSeries.h"
#include "StackRun.h"
#include "TestFrames.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using sampleseries::MovingSeries;
using sampleseries::SeriesMotion;

constexpr int kZone = 5;

// Largest distance between where `estimated` and `truth` put a corner of a width x height frame.
double cornerError(const FrameTransform &estimated, const sampleseries::Transform &truth, QSize size)
{
    double worst = 0.0;
    for (const double x : {0.0, double(size.width() - 1)})
        for (const double y : {0.0, double(size.height() - 1)}) {
            const QPointF p = estimated.map(QPointF(x, y));
            worst = std::max(worst, std::hypot(p.x() - (truth[0] * x + truth[1] * y + truth[2]),
                                               p.y() - (truth[3] * x + truth[4] * y + truth[5])));
        }
    return worst;
}

// A stack of `frames` as the runs build it, with or without alignment.
struct Stacked
{
    std::vector<AlignedFrame> aligned; // frames 1.. as the aligner gave them
    QImage sharp, model;
};

// `kernel`: the aligner's, Cubic as the runs lay the frames, Linear as they did before.
Stacked stackFrames(const std::vector<QImage> &frames, bool align, int threads = 0,
                    AlignKernel kernel = AlignKernel::Cubic)
{
    Stacked out;
    FrameAligner aligner(kernel);
    std::unique_ptr<PlastStruct> stack;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (!stack) {
            stack = std::make_unique<PlastStruct>(align ? aligner.align(frames[k]).image : frames[k], kZone,
                                                  threads);
        } else if (align) {
            out.aligned.push_back(aligner.align(frames[k]));
            const AlignedFrame &f = out.aligned.back();
            AddLayer(f.image, f.coverage, *stack, kZone, StackLayerIndex(int(k)), threads);
        } else {
            AddLayer(frames[k], *stack, kZone, StackLayerIndex(int(k)), threads);
        }
    }
    out.sharp = stack->SharpBmp;
    out.model = stack->ModelBmp;
    return out;
}

cv::Mat matOf(const QImage &image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                   std::size_t(image.bytesPerLine()));
}

std::vector<QImage> render(const MovingSeries &series, int count)
{
    std::vector<QImage> frames;
    for (int k = 0; k < count; ++k)
        frames.push_back(series.renderFrame(k));
    return frames;
}

// Share of the pixels within `area` whose height is within one layer (code 5) of the truth.
double withinOneLayer(const QImage &model, const QImage &truth, const QImage &area)
{
    long good = 0, total = 0;
    for (int y = 0; y < truth.height(); ++y)
        for (int x = 0; x < truth.width(); ++x) {
            if (area.constScanLine(y)[x] == 0)
                continue;
            good += std::abs(int(model.constScanLine(y)[3 * x]) - int(truth.constScanLine(y)[3 * x])) <= 5;
            ++total;
        }
    return double(good) / double(std::max(total, 1L));
}

// Mean absolute difference of the colour bytes within `area`.
double meanDifference(const QImage &image, const QImage &ideal, const QImage &area)
{
    double sum = 0.0;
    long count = 0;
    for (int y = 0; y < ideal.height(); ++y)
        for (int x = 0; x < ideal.width(); ++x)
            if (area.constScanLine(y)[x] != 0) {
                for (int c = 0; c < 3; ++c)
                    sum += std::abs(int(image.constScanLine(y)[3 * x + c]) -
                                    int(ideal.constScanLine(y)[3 * x + c]));
                count += 3;
            }
    return sum / double(std::max(count, 1L));
}

// The pixels that every aligned frame covers, away from the edges by the zone's window: there
// the true layer's frame is present.
QImage commonField(const Stacked &stacked, QSize size)
{
    QImage field(size, QImage::Format_Grayscale8);
    field.fill(0);
    for (int y = kZone; y < size.height() - kZone; ++y)
        for (int x = kZone; x < size.width() - kZone; ++x) {
            bool all = true;
            for (const AlignedFrame &f : stacked.aligned)
                for (int dy = -kZone; all && dy <= kZone; dy += kZone)
                    for (int dx = -kZone; all && dx <= kZone; dx += kZone)
                        all = f.coverage.isNull() || f.coverage.constScanLine(y + dy)[x + dx] != 0;
            field.scanLine(y)[x] = all ? 255 : 0;
        }
    return field;
}

int pixelsDiffering(const QImage &a, const QImage &b)
{
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += std::memcmp(a.constScanLine(y) + 3 * x, b.constScanLine(y) + 3 * x, 3) != 0;
    return count;
}

class BreathingSeries : public testing::TestWithParam<std::uint32_t>
{
};

// 10 frames, 0.5 % more magnification per layer, 1.5 px drift per layer.
TEST_P(BreathingSeries, TransformsAndHeightsRecovered)
{
    constexpr int kLayers = 10;
    const QSize size(800, 600);
    const MovingSeries series(size.width(), size.height(), kLayers, GetParam(),
                              SeriesMotion{0.005, 1.2, 0.9});
    const std::vector<QImage> frames = render(series, kLayers);
    const Stacked aligned = stackFrames(frames, true);

    double worst = 0.0;
    for (int k = 1; k < kLayers; ++k) {
        const AlignedFrame &f = aligned.aligned[std::size_t(k - 1)];
        EXPECT_FALSE(f.failure) << "frame " << k;
        EXPECT_EQ(f.image.size(), size);
        worst = std::max(worst, cornerError(f.transform, series.transform(k), size));
    }
    const Stacked plain = stackFrames(frames, false);
    const QImage truth = series.trueHeightMap();
    const QImage field = commonField(aligned, size);
    QImage everywhere(size, QImage::Format_Grayscale8);
    everywhere.fill(255);
    const double alignedShare = withinOneLayer(aligned.model, truth, field);
    const QImage ideal = series.focusedEverywhere();
    const double alignedColour = meanDifference(aligned.sharp, ideal, field);
    const double plainColour = meanDifference(plain.sharp, ideal, field);
    std::cout << "seed " << GetParam() << ": corners within " << worst << " px; heights within one layer "
              << 100.0 * alignedShare << "% aligned, " << 100.0 * withinOneLayer(plain.model, truth, field)
              << "% unaligned (whole frame: " << 100.0 * withinOneLayer(aligned.model, truth, everywhere)
              << "%, " << 100.0 * withinOneLayer(plain.model, truth, everywhere)
              << "%); sharp image off the ideal by " << alignedColour << " aligned, " << plainColour
              << " unaligned (grey levels)\n";
    EXPECT_LT(worst, 0.1);
    EXPECT_GE(alignedShare, 0.97);
    // Unaligned, every detail is drawn from several places: far off the ideal picture.
    EXPECT_LT(alignedColour, 0.5 * plainColour);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BreathingSeries, testing::Values(1u, 3u, 7u));

// The same motion with every frame at one focus: what remains is the aligner's own error. The
// frames' edges lie at different points of the object in neighbours of different scale; had they
// been compared, the scale would drift by a few hundred-thousandths per step.
TEST_P(BreathingSeries, FramesAtOneFocusAreLaidWithinAFewHundredthsOfAPixel)
{
    constexpr int kLayers = 10;
    const QSize size(800, 600);
    const MovingSeries series(size.width(), size.height(), kLayers, GetParam(),
                              SeriesMotion{0.005, 1.2, 0.9});
    FrameAligner aligner;
    double worst = 0.0;
    for (int k = 0; k < kLayers; ++k) {
        const AlignedFrame f = aligner.align(series.renderFrame(k, 4.5));
        ASSERT_FALSE(f.failure) << "frame " << k;
        worst = std::max(worst, cornerError(f.transform, series.transform(k), size));
    }
    std::cout << "seed " << GetParam() << " at one focus: corners within " << worst << " px\n";
    EXPECT_LT(worst, 0.03);
}

TEST(FrameAligner, SeriesWithoutMotionGivesIdentityAndTheUnalignedResult)
{
    const MovingSeries series(640, 480, 6, 2, SeriesMotion{});
    const std::vector<QImage> frames = render(series, 6);
    const Stacked aligned = stackFrames(frames, true, 0, AlignKernel::Linear);
    for (const AlignedFrame &f : aligned.aligned) {
        EXPECT_FALSE(f.failure);
        EXPECT_LT(cornerError(f.transform, {1, 0, 0, 0, 1, 0}, frames[0].size()), 0.01);
    }
    const Stacked plain = stackFrames(frames, false);
    // Resampling by a few thousandths of a pixel may change a pixel here and there.
    const int pixels = frames[0].width() * frames[0].height();
    EXPECT_LE(pixelsDiffering(aligned.sharp, plain.sharp), pixels / 1000);
    EXPECT_LE(pixelsDiffering(aligned.model, plain.model), pixels / 1000);
}

struct UnalignableCase
{
    const char *name;
    QImage (*frame)(const MovingSeries &);
    Failure::Cause cause;
    const char *english; // what focalis-stack says of it
};

class UnalignableFrame : public testing::TestWithParam<UnalignableCase>
{
};

// Frame 2 of a drifting series is replaced: it is reported and merged where frame 0 is (the
// bilinear laying: as given, the cubic one: on the quarter-pixel grid as frame 0), and frame 3
// is still aligned, against frame 1.
TEST_P(UnalignableFrame, IsReportedMergedAsGivenAndSkippedAsNeighbour)
{
    const MovingSeries series(480, 360, 4, 5, SeriesMotion{0.004, 2.0, -1.0});
    std::vector<QImage> frames = render(series, 4);
    frames[2] = GetParam().frame(series);
    for (const AlignKernel kernel : {AlignKernel::Linear, AlignKernel::Cubic}) {
        SCOPED_TRACE(kernel == AlignKernel::Linear ? "bilinear" : "bicubic");
        const Stacked stacked = stackFrames(frames, true, 0, kernel);

        const AlignedFrame &odd = stacked.aligned[1];
        ASSERT_TRUE(odd.failure);
        EXPECT_EQ(odd.failure->cause(), GetParam().cause);
        EXPECT_EQ(odd.failure->english(), QString::fromLatin1(GetParam().english));
        QImage where = frames[2];
        if (kernel == AlignKernel::Cubic) {
            where = QImage(frames[2].size(), QImage::Format_BGR888);
            cv::Mat laid(where.height(), where.width(), CV_8UC3, where.bits(),
                         std::size_t(where.bytesPerLine()));
            WarpCubicBgr(matOf(frames[2]), laid, cv::Matx23d(1, 0, 0.25, 0, 1, 0.25));
        }
        EXPECT_EQ(odd.image, where);
        EXPECT_TRUE(odd.coverage.isNull());
        EXPECT_LT(cornerError(odd.transform, {1, 0, 0, 0, 1, 0}, frames[2].size()), 1e-12);
        for (const std::size_t k : {std::size_t(1), std::size_t(3)}) {
            EXPECT_FALSE(stacked.aligned[k - 1].failure) << "frame " << k;
            EXPECT_LT(
                cornerError(stacked.aligned[k - 1].transform, series.transform(int(k)), frames[0].size()),
                0.5)
                << "frame " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnalignableFrame,
    testing::Values(UnalignableCase{"AnotherScene",
                                    [](const MovingSeries &) {
                                        return MovingSeries(480, 360, 4, 99, SeriesMotion{}).renderFrame(1);
                                    },
                                    Failure::Cause::NoMatch, "it does not match the frame before"},
                    UnalignableCase{"FlatGrey",
                                    [](const MovingSeries &) { return testframes::grey(480, 360, 128); },
                                    Failure::Cause::NoTexture, "too little texture"}),
    [](const testing::TestParamInfo<UnalignableCase> &info) { return std::string(info.param.name); });

// A stack whose first layer is nearly flat, and a second frame of noise (sharper everywhere)
// that covers only its left part.
TEST(AddLayerWithCoverage, PixelsWhoseWindowLeavesTheCoverageNeverWin)
{
    const int width = 60, height = 40, firstUncovered = 30;
    PlastStruct stack(testframes::texture(width, height, 1, 0.05), kZone, 1);
    QImage coverage(width, height, QImage::Format_Grayscale8);
    coverage.fill(0);
    for (int y = 0; y < height; ++y)
        std::memset(coverage.scanLine(y), 255, firstUncovered);
    AddLayer(testframes::noise(width, height, 2), coverage, stack, kZone, 1, 1);

    for (int y = 0; y < height - 1; ++y)
        for (int x = 0; x < width - 1; ++x) {
            // The window's last column is x + zone; the frame's edges above and below count as covered.
            const int expected = x + kZone < firstUncovered ? 5 : 0;
            ASSERT_EQ(stack.ModelBmp.constScanLine(y)[3 * x], expected) << "row " << y << ", column " << x;
        }
}

TEST(AddLayerWithCoverage, FullOrNoCoverageMergesBitForBitAsThePlainMerge)
{
    const int width = 97, height = 53;
    QImage full(width, height, QImage::Format_Grayscale8);
    full.fill(255);
    for (const QImage &coverage : {full, QImage()}) {
        PlastStruct plain(testframes::texture(width, height, 3, 0.4), kZone);
        PlastStruct covered(testframes::texture(width, height, 3, 0.4), kZone);
        const QImage frame = testframes::texture(width, height, 4, 0.6);
        AddLayer(frame, plain, kZone, 1);
        AddLayer(frame, coverage, covered, kZone, 1);
        EXPECT_EQ(covered.SharpBmp, plain.SharpBmp);
        EXPECT_EQ(covered.ModelBmp, plain.ModelBmp);
        for (int r = 0; r < height - 1; ++r)
            ASSERT_EQ(std::memcmp(covered.Focus[r], plain.Focus[r], sizeof(float) * (width - 1)), 0)
                << "row " << r;
    }
}

// Covered pixels are those that bilinear resampling makes of the frame's own pixels alone.
TEST(FrameAligner, CoverageMarksThePixelsMadeOfTheFramesOwnPixels)
{
    const MovingSeries series(300, 200, 3, 4, SeriesMotion{-0.01, 2.5, -1.75});
    const std::vector<QImage> frames = render(series, 3);
    const Stacked stacked = stackFrames(frames, true, 0, AlignKernel::Linear);
    for (const AlignedFrame &f : stacked.aligned) {
        ASSERT_FALSE(f.failure);
        const auto &m = f.transform.m;
        cv::Mat white(frames[0].height(), frames[0].width(), CV_8UC1, cv::Scalar(255)), laid;
        cv::warpAffine(white, laid, cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]), white.size(),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
        int covered = 0, whole = 0;
        for (int y = 0; y < laid.rows; ++y)
            for (int x = 0; x < laid.cols; ++x) {
                const bool isCovered = f.coverage.constScanLine(y)[x] == 255;
                ASSERT_TRUE(!isCovered || laid.at<uchar>(y, x) == 255) << "row " << y << ", column " << x;
                covered += isCovered;
                whole += laid.at<uchar>(y, x) == 255;
            }
        // Drift and shrinking leave uncovered borders; at most a row and a column of whole
        // pixels (points a hair outside that the resampler rounds onto the edge) are left out.
        EXPECT_LT(covered, laid.rows * laid.cols);
        EXPECT_GE(covered, whole - (laid.rows + laid.cols));
    }
}

TEST(FrameAligner, SameBitsForEveryThreadCount)
{
    const MovingSeries series(400, 300, 4, 11, SeriesMotion{0.006, -1.5, 1.0});
    const std::vector<QImage> frames = render(series, 4);
    const int saved = cv::getNumThreads();
    for (const AlignKernel kernel : {AlignKernel::Linear, AlignKernel::Cubic}) {
        SCOPED_TRACE(kernel == AlignKernel::Linear ? "bilinear" : "bicubic");
        std::vector<Stacked> runs;
        for (const int threads : {1, 3, 8}) {
            cv::setNumThreads(threads);
            runs.push_back(stackFrames(frames, true, threads, kernel));
        }
        cv::setNumThreads(saved);
        for (std::size_t i = 1; i < runs.size(); ++i) {
            for (std::size_t k = 0; k < runs[0].aligned.size(); ++k) {
                EXPECT_EQ(runs[i].aligned[k].transform.m, runs[0].aligned[k].transform.m)
                    << "frame " << k + 1;
                EXPECT_EQ(runs[i].aligned[k].image, runs[0].aligned[k].image) << "frame " << k + 1;
                EXPECT_EQ(runs[i].aligned[k].coverage, runs[0].aligned[k].coverage) << "frame " << k + 1;
            }
            EXPECT_EQ(runs[i].sharp, runs[0].sharp);
            EXPECT_EQ(runs[i].model, runs[0].model);
        }
    }
}

// The first pass as focalis-stack runs it, its steps' sums shared over a pool of workers or
// taken in any order, frames added in any order: MeasureSeries's transforms, bit for bit.
TEST(SeriesMeasurer, StepsSharedOverAPoolGiveMeasureSeriesBits)
{
    const MovingSeries series(400, 300, 5, 11, SeriesMotion{0.006, -1.5, 1.0});
    const std::vector<QImage> frames = render(series, 5);
    std::vector<FrameMeasure> measures;
    for (const QImage &frame : frames)
        measures.push_back(MeasureFrame(frame));
    const SeriesMotionMeasured expected = MeasureSeries(measures);
    WorkerPool pool(3);
    const ParallelTasks backwards = [](int count, const std::function<void(int)> &task) {
        for (int k = count - 1; k >= 0; --k)
            task(k);
    };
    const ParallelTasks sharings[] = {pool.ForEach(0), pool.ForEach(2), backwards};
    for (std::size_t i = 0; i < std::size(sharings); ++i) {
        SeriesMeasurer measurer(int(frames.size()), sharings[i]);
        for (const int k : {3, 0, 4, 1, 2})
            measurer.Add(frames[std::size_t(k)], k);
        const SeriesMotionMeasured got = measurer.Finish();
        ASSERT_EQ(got.transforms.size(), expected.transforms.size());
        for (std::size_t k = 0; k < got.transforms.size(); ++k) {
            EXPECT_EQ(got.transforms[k].m, expected.transforms[k].m) << "sharing " << i << ", frame " << k;
            EXPECT_EQ(got.aligned[k], expected.aligned[k]) << "sharing " << i << ", frame " << k;
        }
    }
}

// The series laid out in two passes (MeasureFrame, MeasureSeries, SeriesLayout) and stacked.
struct LaidOut
{
    std::unique_ptr<SeriesLayout> layout;
    std::vector<AlignedFrame> laid; // every frame, as laid
    QImage sharp, model;
};

LaidOut stackLaidOut(const std::vector<QImage> &frames, const AlignSettings &settings)
{
    std::vector<FrameMeasure> measures;
    for (const QImage &frame : frames)
        measures.push_back(MeasureFrame(frame));
    LaidOut out;
    out.layout = std::make_unique<SeriesLayout>(MeasureSeries(measures), frames[0].size(), settings);
    std::unique_ptr<PlastStruct> stack;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        out.laid.push_back(out.layout->Lay(frames[k], int(k)));
        const AlignedFrame &f = out.laid.back();
        if (!stack)
            stack = std::make_unique<PlastStruct>(f.image, kZone);
        else
            AddLayer(f.image, f.coverage, *stack, kZone, StackLayerIndex(int(k)));
    }
    out.sharp = stack->SharpBmp;
    out.model = stack->ModelBmp;
    return out;
}

// Peak signal to noise ratio of `image` against `ideal` within `area` (dB).
double psnr(const QImage &image, const QImage &ideal, QRect area)
{
    double sum = 0.0;
    long count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            for (int c = 0; c < 3; ++c) {
                const double d =
                    int(image.constScanLine(y)[3 * x + c]) - int(ideal.constScanLine(y)[3 * x + c]);
                sum += d * d;
                ++count;
            }
    return 10.0 * std::log10(255.0 * 255.0 / std::max(sum / double(count), 1e-12));
}

// The same over the pixels of `area` where `mask` (in the image's geometry) is not 0.
double psnr(const QImage &image, const QImage &ideal, QRect area, const QImage &mask)
{
    double sum = 0.0;
    long count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            for (int c = 0; c < 3 && mask.constScanLine(y)[x] != 0; ++c) {
                const double d =
                    int(image.constScanLine(y)[3 * x + c]) - int(ideal.constScanLine(y)[3 * x + c]);
                sum += d * d;
                ++count;
            }
    return 10.0 * std::log10(255.0 * 255.0 / std::max(sum / double(std::max(count, 1L)), 1e-12));
}

// `image` resampled through `map` (result's pixels to the image's) with a kernel finer than the
// aligner's, so that the ideal picture moved into the result's geometry keeps its detail.
QImage resampledFinely(const QImage &image, const FrameTransform &map, QSize size)
{
    QImage out(size, QImage::Format_BGR888);
    const cv::Mat from(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                       std::size_t(image.bytesPerLine()));
    cv::Mat to(size.height(), size.width(), CV_8UC3, out.bits(), std::size_t(out.bytesPerLine()));
    const auto &m = map.m;
    cv::warpAffine(from, to, cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]), to.size(),
                   cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    return out;
}

// A smooth series (detail blurred to what a lens resolves, so that any resampler could keep
// it), moved as `motion` moves it and rendered with a fine kernel from a larger unmoved series:
// what is lost is the aligner's. With `motion` zero the frames are the unmoved series.
struct SmoothSeries
{
    std::vector<QImage> frames;
    QImage ideal; // all in focus, frame 0's geometry

    SmoothSeries(QSize size, int layers, std::uint32_t seed, const SeriesMotion &motion, double noise = 0.0)
    {
        constexpr int kMargin = 48;
        constexpr double kSmooth = 1.2;
        const MovingSeries big(size.width() + 2 * kMargin, size.height() + 2 * kMargin, layers, seed, {});
        const auto smooth = [&](const QImage &image) {
            QImage out(image.size(), QImage::Format_BGR888);
            cv::Mat to(out.height(), out.width(), CV_8UC3, out.bits(), std::size_t(out.bytesPerLine()));
            cv::GaussianBlur(matOf(image), to, cv::Size(0, 0), kSmooth);
            return out;
        };
        ideal = smooth(big.focusedEverywhere()).copy(kMargin, kMargin, size.width(), size.height());
        cv::RNG rng(seed);
        for (int k = 0; k < layers; ++k) {
            const auto t = sampleseries::FrameTransformOf(motion, k, size.width(), size.height());
            const FrameTransform back = FrameTransform{{t[0], t[1], t[2], t[3], t[4], t[5]}}.inverted();
            const auto &b = back.m;
            QImage frame = resampledFinely(
                smooth(big.renderFrame(k)),
                FrameTransform{{b[0], b[1], b[2] + kMargin, b[3], b[4], b[5] + kMargin}}, size);
            if (noise > 0.0) {
                cv::Mat m(frame.height(), frame.width(), CV_8UC3, frame.bits(),
                          std::size_t(frame.bytesPerLine()));
                cv::Mat n(m.size(), CV_16SC3);
                rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
                cv::Mat sum;
                m.convertTo(sum, CV_16SC3);
                sum += n;
                sum.convertTo(m, CV_8UC3);
            }
            frames.push_back(frame);
        }
    }
};

AlignSettings settingsOf(AlignKernel kernel, int reference, bool crop = false)
{
    AlignSettings settings;
    settings.kernel = kernel;
    settings.reference = reference;
    settings.crop = crop;
    return settings;
}

// The moved series against its ideal picture laid the same way: bicubic keeps clearly more of
// the detail than today's bilinear, whichever the reference.
TEST(SeriesLayout, CubicLayoutKeepsTheDetailThatBilinearLoses)
{
    const QSize size(640, 480);
    const SmoothSeries moved(size, 10, 3, SeriesMotion{0.005, 1.2, 0.9});
    const QRect inner = QRect(QPoint(0, 0), size).adjusted(40, 40, -40, -40);
    const double today =
        psnr(stackFrames(moved.frames, true, 0, AlignKernel::Linear).sharp, moved.ideal, inner);
    for (const int reference : {0, AlignSettings::kAutoReference}) {
        const LaidOut laid = stackLaidOut(moved.frames, settingsOf(AlignKernel::Cubic, reference));
        const double cubic =
            psnr(laid.sharp, resampledFinely(moved.ideal, laid.laid[0].transform, size), inner);
        std::cout << "reference " << laid.layout->Reference() << ": bicubic " << cubic << " dB, bilinear "
                  << today << " dB\n";
        EXPECT_GT(cubic, today + 1.5) << "reference " << reference;
    }
}

// A flat noisy half: resampled frames have less noise than a frame left as it is, which then
// wins nearly all of it; laid alike, the first layer takes about its unaligned share. The live
// run's one pass lays frame 0 too, so it no longer wins more than its share (laid on the
// quarter-pixel grid everywhere, as the reference, it takes somewhat less).
TEST(SeriesLayout, FirstLayerTakesItsUnalignedShareOfAFlatArea)
{
    const SmoothSeries noisy(QSize(480, 360), 8, 5, SeriesMotion{0.004, 1.1, -0.7});
    std::vector<QImage> frames = noisy.frames;
    cv::RNG rng(17);
    for (QImage &f : frames)
        for (int y = 0; y < f.height(); ++y)
            for (int x = f.width() / 2; x < f.width(); ++x) {
                uchar *p = f.scanLine(y) + 3 * x;
                p[0] = p[1] = p[2] = uchar(std::clamp(int(std::lround(128 + rng.gaussian(3.0))), 0, 255));
            }
    const auto firstLayerShare = [](const QImage &model) {
        long first = 0, total = 0;
        for (int y = 60; y < model.height() - 60; ++y)
            for (int x = model.width() / 2 + 60; x < model.width() - 60; ++x, ++total)
                first += model.constScanLine(y)[3 * x] == HeightCode(StackLayerIndex(0));
        return double(first) / double(total);
    };
    const double unaligned = firstLayerShare(stackFrames(frames, false).model);
    const double live = firstLayerShare(stackFrames(frames, true).model);
    const double laid = firstLayerShare(
        stackLaidOut(frames, settingsOf(AlignKernel::Cubic, AlignSettings::kAutoReference)).model);
    std::cout << "first layer's share: unaligned " << 100 * unaligned << "%, live (one pass) onto frame 0 "
              << 100 * live << "%, laid alike " << 100 * laid << "%\n";
    EXPECT_NEAR(laid, unaligned, 0.05);
    EXPECT_LT(live, unaligned + 0.05);
}

// A series whose defocus spreads light as a lens does: each point of the specimen spreads over a
// disc-like gaussian of its own defocus (a bright point out of focus lights its neighbours at
// other depths), over detail blurred to what the lens resolves. Frames are moved as `motion`
// moves them with a fine kernel from a larger unmoved series, then given a sensor's noise: shot
// noise of a well of 4000 electrons at white, and one grey level of read noise.
struct PhysicalSeries
{
    std::vector<QImage> frames;
    QImage ideal; // all in focus, frame 0's geometry
    // 255 where the relief keeps one height over a few pixels around (in frame 0's geometry):
    // there a perfect stack shows the truth, while near a step light spread from the other side
    // lies in every frame.
    QImage level;

    PhysicalSeries(QSize size, int layers, std::uint32_t seed, const SeriesMotion &motion)
    {
        constexpr int kMargin = 48;
        constexpr double kSmooth = 1.2;
        constexpr double kElectronsAtWhite = 4000.0;
        constexpr double kReadNoise = 1.0;
        const MovingSeries big(size.width() + 2 * kMargin, size.height() + 2 * kMargin, layers, seed, {});
        cv::Mat sharp;
        matOf(big.focusedEverywhere()).convertTo(sharp, CV_32FC3);
        cv::GaussianBlur(sharp, sharp, cv::Size(0, 0), kSmooth);
        QImage whole(big.focusedEverywhere().size(), QImage::Format_BGR888);
        cv::Mat wholeMat(whole.height(), whole.width(), CV_8UC3, whole.bits(),
                         std::size_t(whole.bytesPerLine()));
        sharp.convertTo(wholeMat, CV_8UC3);
        ideal = whole.copy(kMargin, kMargin, size.width(), size.height());
        // Each layer's share of the specimen, by its true height.
        const QImage heights = big.trueHeightMap();
        {
            cv::Mat code(heights.height(), heights.width(), CV_8UC3, const_cast<uchar *>(heights.constBits()),
                         std::size_t(heights.bytesPerLine()));
            cv::Mat grey, low, high;
            cv::extractChannel(code, grey, 0);
            const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(13, 13));
            cv::erode(grey, low, disc);
            cv::dilate(grey, high, disc);
            QImage flat(heights.size(), QImage::Format_Grayscale8);
            cv::Mat flatMat(flat.height(), flat.width(), CV_8U, flat.bits(),
                            std::size_t(flat.bytesPerLine()));
            cv::compare(low, high, flatMat, cv::CMP_EQ);
            level = flat.copy(kMargin, kMargin, size.width(), size.height());
        }
        std::vector<cv::Mat> parts;
        for (int d = 0; d < layers; ++d) {
            cv::Mat mask(heights.height(), heights.width(), CV_32FC3, cv::Scalar::all(0));
            const std::uint8_t code = HeightCode(StackLayerIndex(d));
            for (int y = 0; y < heights.height(); ++y)
                for (int x = 0; x < heights.width(); ++x)
                    if (heights.constScanLine(y)[3 * x] == code)
                        mask.at<cv::Vec3f>(y, x) = cv::Vec3f(1, 1, 1);
            parts.push_back(sharp.mul(mask));
        }
        cv::RNG rng(seed);
        for (int k = 0; k < layers; ++k) {
            cv::Mat light(sharp.size(), CV_32FC3, cv::Scalar::all(0));
            for (int d = 0; d < layers; ++d) {
                const double sigma = sampleseries::SyntheticSpecimen::kBlurPerLayer * std::abs(k - d);
                cv::Mat spread;
                if (sigma > 0.0)
                    cv::GaussianBlur(parts[std::size_t(d)], spread, cv::Size(0, 0), sigma, sigma,
                                     cv::BORDER_REFLECT);
                else
                    spread = parts[std::size_t(d)];
                light += spread;
            }
            QImage unmoved(whole.size(), QImage::Format_BGR888);
            cv::Mat to(unmoved.height(), unmoved.width(), CV_8UC3, unmoved.bits(),
                       std::size_t(unmoved.bytesPerLine()));
            light.convertTo(to, CV_8UC3);
            const auto t = sampleseries::FrameTransformOf(motion, k, size.width(), size.height());
            const FrameTransform back = FrameTransform{{t[0], t[1], t[2], t[3], t[4], t[5]}}.inverted();
            const auto &b = back.m;
            QImage frame = resampledFinely(
                unmoved, FrameTransform{{b[0], b[1], b[2] + kMargin, b[3], b[4], b[5] + kMargin}}, size);
            for (int y = 0; y < frame.height(); ++y) {
                std::uint8_t *row = frame.scanLine(y);
                for (int x = 0; x < 3 * frame.width(); ++x) {
                    const double electrons = row[x] * (kElectronsAtWhite / 255.0);
                    const double noisy = electrons + rng.gaussian(std::sqrt(electrons)) +
                                         rng.gaussian(kReadNoise * kElectronsAtWhite / 255.0);
                    row[x] =
                        std::uint8_t(std::clamp(std::lround(noisy * (255.0 / kElectronsAtWhite)), 0L, 255L));
                }
            }
            frames.push_back(frame);
        }
    }
};

// The sharp image against the all-in-focus truth, on a noisy series with physical defocus:
// aligned, a breathing and drifting series comes within 0.6 dB of the same series unmoved, stacked
// plainly or aligned; its frames are laid within a few tenths of a pixel of the true motion,
// although the light spread out of focus pulls each step's fit toward a small turn.
TEST(SeriesLayout, MovedSeriesAlignedComesCloseToTheUnmovedOne)
{
    const QSize size(480, 360);
    constexpr int kLayers = 8;
    const SeriesMotion motion{0.005, 1.2, -0.9};
    const QRect inner = QRect(QPoint(0, 0), size).adjusted(40, 40, -40, -40);
    const PhysicalSeries unmoved(size, kLayers, 11, SeriesMotion{});
    const PhysicalSeries moved(size, kLayers, 11, motion);
    // Whole and away from the relief's steps; a laid result against the truth laid alike.
    struct Figures
    {
        double whole = 0.0, level = 0.0;
    };
    const auto measured = [&](const QImage &sharp, const QImage &ideal, const QImage &level) {
        return Figures{psnr(sharp, ideal, inner), psnr(sharp, ideal, inner, level)};
    };
    const auto laidFigures = [&](const LaidOut &laid, const PhysicalSeries &series) {
        const auto &m = laid.laid[0].transform.m;
        QImage level(size, QImage::Format_Grayscale8);
        cv::Mat to(size.height(), size.width(), CV_8U, level.bits(), std::size_t(level.bytesPerLine()));
        cv::warpAffine(cv::Mat(size.height(), size.width(), CV_8U,
                               const_cast<uchar *>(series.level.constBits()),
                               std::size_t(series.level.bytesPerLine())),
                       to, cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]), to.size(),
                       cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        return measured(laid.sharp, resampledFinely(series.ideal, laid.laid[0].transform, size), level);
    };
    const AlignSettings settings = settingsOf(AlignKernel::Cubic, AlignSettings::kAutoReference);
    const LaidOut movedLaid = stackLaidOut(moved.frames, settings);
    const Figures plain = measured(stackFrames(unmoved.frames, false).sharp, unmoved.ideal, unmoved.level);
    const Figures unmovedAligned = laidFigures(stackLaidOut(unmoved.frames, settings), unmoved);
    const Figures movedAligned = laidFigures(movedLaid, moved);
    for (const auto &[name, f] :
         {std::pair{"unmoved, plain", plain}, std::pair{"unmoved, aligned", unmovedAligned},
          std::pair{"moved, aligned", movedAligned}})
        std::cout << name << ": " << f.whole << " dB, " << f.level << " dB away from steps\n";
    EXPECT_GT(movedAligned.whole, plain.whole - 0.6);
    EXPECT_GT(movedAligned.level, plain.level - 0.6);
    EXPECT_GT(movedAligned.level, unmovedAligned.level - 0.6);

    const int reference = movedLaid.layout->Reference();
    const auto &r = sampleseries::FrameTransformOf(motion, reference, size.width(), size.height());
    for (int k = 0; k < kLayers; ++k) {
        const auto t = sampleseries::FrameTransformOf(motion, k, size.width(), size.height());
        const FrameTransform truth =
            FrameTransform{{1, 0, 0.25, 0, 1, 0.25}}
                .then(FrameTransform{{r[0], r[1], r[2], r[3], r[4], r[5]}}.inverted())
                .then(FrameTransform{{t[0], t[1], t[2], t[3], t[4], t[5]}});
        const auto &m = truth.m;
        EXPECT_LT(
            cornerError(movedLaid.laid[std::size_t(k)].transform, {m[0], m[1], m[2], m[3], m[4], m[5]}, size),
            0.3)
            << "frame " << k << " onto frame " << reference;
    }
}

// Magnification grows through the series: frame 0 sees the widest field, the last frame the
// narrowest, which every frame covers.
TEST(SeriesLayout, ReferenceCoveredByAllAndTheCropOrTheReferencesSize)
{
    const QSize size(480, 360);
    constexpr int kLayers = 6;
    const MovingSeries series(size.width(), size.height(), kLayers, 8, SeriesMotion{0.006, 0.5, -0.4});
    const std::vector<QImage> frames = render(series, kLayers);
    struct Case
    {
        int reference;
        bool crop;
        int expectedReference;
    };
    for (const Case c : {Case{AlignSettings::kAutoReference, false, kLayers - 1},
                         Case{AlignSettings::kAutoReference, true, kLayers - 1}, Case{0, false, 0},
                         Case{0, true, 0}, Case{2, false, 2}}) {
        const LaidOut laid = stackLaidOut(frames, settingsOf(AlignKernel::Cubic, c.reference, c.crop));
        const SeriesLayout &layout = *laid.layout;
        SCOPED_TRACE(testing::Message() << "reference " << c.reference << (c.crop ? ", cropped" : ""));
        EXPECT_EQ(layout.Reference(), c.expectedReference);
        EXPECT_EQ(laid.sharp.size(), layout.Size());
        bool someMargin = false;
        for (int k = 0; k < kLayers; ++k) {
            const AlignedFrame &f = laid.laid[std::size_t(k)];
            EXPECT_FALSE(f.failure);
            EXPECT_EQ(f.image.size(), layout.Size());
            someMargin = someMargin || !f.coverage.isNull();
            // The result's pixels go where the true motion takes the reference's.
            const auto &truth = series.transform(k);
            const auto &ref = series.transform(layout.Reference());
            const FrameTransform trueMap =
                FrameTransform{{1, 0, layout.Field().x() + 0.25, 0, 1, layout.Field().y() + 0.25}}
                    .then(FrameTransform{{ref[0], ref[1], ref[2], ref[3], ref[4], ref[5]}}.inverted())
                    .then(FrameTransform{{truth[0], truth[1], truth[2], truth[3], truth[4], truth[5]}});
            EXPECT_LT(cornerError(f.transform,
                                  {trueMap.m[0], trueMap.m[1], trueMap.m[2], trueMap.m[3], trueMap.m[4],
                                   trueMap.m[5]},
                                  layout.Size()),
                      0.15)
                << "frame " << k;
        }
        if (c.crop) {
            // Cropped: every frame covers all of it, and it lies within the reference.
            EXPECT_FALSE(someMargin);
            EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(layout.Field()));
            EXPECT_LT(layout.Size().width(), size.width());
        } else {
            EXPECT_EQ(layout.Size(), size);
            EXPECT_EQ(layout.Field().topLeft(), QPoint(0, 0));
            // Only the narrowest field is covered by all; a wider reference keeps margins that
            // the frames reaching them fill.
            EXPECT_EQ(someMargin, c.expectedReference != kLayers - 1);
        }
    }
}

// The live run's alignment (one pass, frame by frame through SeriesAlignment) and the file
// run's two passes onto frame 0, its size kept, give the same stack bit for bit: the live run
// lays every frame, the first too, as the two passes lay it. Also with a frame that cannot be
// aligned, which both lay where frame 0 is.
TEST(FrameAligner, LiveAlignmentGivesTheTwoPassStackOntoFrameZero)
{
    const QSize size(320, 240);
    constexpr int kLayers = 6;
    const MovingSeries series(size.width(), size.height(), kLayers, 6, SeriesMotion{0.006, 1.3, -0.8});
    for (const int odd : {-1, 3}) {
        SCOPED_TRACE(testing::Message() << "unalignable frame " << odd);
        std::vector<QImage> frames = render(series, kLayers);
        if (odd >= 0)
            frames[std::size_t(odd)] = testframes::grey(size.width(), size.height(), 128);
        StackRun live(kZone, 0, SeriesAlignment());
        std::vector<FrameMeasure> measures;
        for (const QImage &frame : frames)
            measures.push_back(MeasureFrame(frame));
        AlignSettings settings; // what focalis-stack --align --reference 0 lays
        settings.reference = 0;
        const SeriesLayout layout(MeasureSeries(measures), size, settings);
        StackRun twoPass(kZone, 0);
        for (int k = 0; k < kLayers; ++k) {
            Failure liveWhy, laidWhy;
            const bool liveAligned = live.Merge(frames[std::size_t(k)], k, &liveWhy);
            const bool laidAligned = twoPass.Merge(layout.Lay(frames[std::size_t(k)], k), k, &laidWhy);
            EXPECT_EQ(liveAligned, k != odd) << "frame " << k;
            EXPECT_EQ(laidAligned, liveAligned) << "frame " << k;
        }
        EXPECT_EQ(live.Stack()->SharpBmp, twoPass.Stack()->SharpBmp);
        EXPECT_EQ(live.Stack()->ModelBmp, twoPass.Stack()->ModelBmp);
    }
}

} // namespace

namespace {

struct CubicWarpCase
{
    const char *name;
    cv::Size source, destination;
    cv::Matx23d map; // destination pixel to source pixel
};

class CubicWarp : public testing::TestWithParam<CubicWarpCase>
{
};

// The vectorised cubic warp against OpenCV's own, on noise (every weight counts): the same
// bytes, the edges (repeated source pixels) and the last source row included.
TEST_P(CubicWarp, GivesOpenCvsBits)
{
    const CubicWarpCase &c = GetParam();
    cv::Mat source(c.source, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(source, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected, actual(c.destination, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::warpAffine(source, expected, c.map, c.destination, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    WarpCubicBgr(source, actual, c.map);
    cv::Mat differs;
    cv::compare(expected, actual, differs, cv::CMP_NE);
    EXPECT_EQ(cv::countNonZero(differs.reshape(1)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, CubicWarp,
    testing::Values(
        CubicWarpCase{"Identity", {64, 48}, {64, 48}, {1, 0, 0, 0, 1, 0}},
        CubicWarpCase{"QuarterPixelGrid", {97, 61}, {97, 61}, {1, 0, 0.25, 0, 1, 0.25}},
        CubicWarpCase{"BreathingAndTurn", {200, 150}, {200, 150}, {1.013, -0.004, -1.7, 0.004, 1.013, 2.3}},
        CubicWarpCase{"ShrinkingWithShear", {120, 90}, {130, 95}, {0.97, 0.02, 3.1, -0.01, 0.96, -2.6}},
        CubicWarpCase{"MostlyOutside", {50, 40}, {50, 40}, {1, 0, 37.6, 0, 1, -29.3}},
        CubicWarpCase{"SourceTooSmallForAnInsidePixel", {3, 3}, {8, 8}, {0.4, 0, -0.3, 0, 0.4, -0.2}},
        CubicWarpCase{"FarOutside", {40, 30}, {20, 20}, {1, 0, -500.2, 0, 1, 900.7}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
