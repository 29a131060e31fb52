// The seamless blend against series with known truth: each frame is the all-in-focus picture
// defocused per pixel by |depth - focus| (light of bright features spread over their neighbours,
// as a lens does), plus sensor noise. The layer pick keeps its bits; these check the blend.
#include "StackRun.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QImage>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kZone = 5;
constexpr int kLayers = 9;
constexpr double kBlurPerLayer = 1.6; // Gaussian sigma in pixels per layer of defocus
constexpr double kNoise = 1.0;        // sensor noise, grey levels

struct Scene
{
    cv::Mat truth; // CV_32FC3, the all-in-focus picture
    cv::Mat depth; // CV_32FC1, in layers
};

// Frame focused at `focus`: every pixel's light spread by a Gaussian of its own defocus, summed
// over the depths present (scatter, so a bright defocused feature lights its neighbours).
QImage defocus(const Scene &scene, int focus, int seed)
{
    cv::Mat sum(scene.truth.size(), CV_32FC3, cv::Scalar::all(0));
    for (int d = 0; d < kLayers; ++d) {
        cv::Mat mask = (cv::abs(scene.depth - float(d)) < 0.5f);
        if (cv::countNonZero(mask) == 0)
            continue;
        cv::Mat part(scene.truth.size(), CV_32FC3, cv::Scalar::all(0));
        scene.truth.copyTo(part, mask);
        const double sigma = kBlurPerLayer * std::abs(d - focus);
        if (sigma > 0)
            cv::GaussianBlur(part, part, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
        sum += part;
    }
    cv::Mat noise(sum.size(), CV_32FC3);
    cv::RNG rng(std::uint64_t(seed) * 7919 + 17);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, kNoise);
    sum += noise;
    cv::Mat bytes;
    sum.convertTo(bytes, CV_8UC3);
    QImage frame(bytes.cols, bytes.rows, QImage::Format_BGR888);
    for (int r = 0; r < bytes.rows; ++r)
        std::memcpy(frame.scanLine(r), bytes.ptr(r), std::size_t(bytes.cols) * 3);
    return frame;
}

cv::Mat grey(const QImage &image)
{
    const cv::Mat colour(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                         std::size_t(image.bytesPerLine()));
    cv::Mat out;
    cv::cvtColor(colour, out, cv::COLOR_BGR2GRAY);
    out.convertTo(out, CV_32F);
    return out;
}

QImage stack(const Scene &scene, BlendMode mode)
{
    StackRun run(kZone, 0, {}, mode);
    for (int f = 0; f < kLayers; ++f)
        run.Merge(defocus(scene, f, f), f);
    return run.Take()->SharpBmp;
}

double psnr(const QImage &image, const Scene &scene, int border)
{
    cv::Mat truth;
    scene.truth.convertTo(truth, CV_8UC3);
    const cv::Rect inner(border, border, truth.cols - 2 * border, truth.rows - 2 * border);
    const cv::Mat result(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                         std::size_t(image.bytesPerLine()));
    return cv::PSNR(result(inner), truth(inner));
}

// Standard deviation of what a 3 x 3 box leaves out: the picture's finest detail, noise included.
double highPassStd(const QImage &image, const cv::Rect &area)
{
    const cv::Mat g = grey(image);
    cv::Mat smooth;
    cv::blur(g, smooth, cv::Size(3, 3));
    cv::Scalar mean, std;
    cv::meanStdDev((g - smooth)(area), mean, std);
    return std[0];
}

// Small bright particles on a dark flat ground, all in focus at layer 4.
Scene particles(std::vector<cv::Point> *centres)
{
    Scene scene{cv::Mat(120, 160, CV_32FC3, cv::Scalar::all(25)), cv::Mat(120, 160, CV_32FC1, cv::Scalar(4))};
    for (int y = 25; y < 120; y += 35)
        for (int x = 25; x < 160; x += 35) {
            cv::circle(scene.truth, {x, y}, 2, cv::Scalar::all(240), cv::FILLED);
            centres->push_back({x, y});
        }
    return scene;
}

TEST(SeamlessBlend, BrightParticlesOnDarkGroundGetNoMoat)
{
    std::vector<cv::Point> centres;
    const Scene scene = particles(&centres);
    const cv::Mat result = grey(stack(scene, BlendMode::Seamless));
    for (const cv::Point &centre : centres)
        for (int radius = 4; radius <= 14; ++radius)
            for (int step = 0; step < 16; ++step) {
                const double angle = step * CV_PI / 8;
                const cv::Point p(centre.x + int(std::lround(radius * std::cos(angle))),
                                  centre.y + int(std::lround(radius * std::sin(angle))));
                EXPECT_NEAR(result.at<float>(p), 25.0, 4.0)
                    << "at " << p.x << "," << p.y << ", " << radius << " px from the particle";
            }
}

TEST(SeamlessBlend, StepEdgeHasNoSeam)
{
    // A brightness step in focus at layer 3, across the picture: every row runs flat, rises once
    // and runs flat again, as the truth does, without a band from another layer beside the step.
    Scene scene{cv::Mat(80, 120, CV_32FC3, cv::Scalar::all(60)), cv::Mat(80, 120, CV_32FC1, cv::Scalar(3))};
    scene.truth(cv::Rect(60, 0, 60, 80)).setTo(cv::Scalar::all(190));
    const cv::Mat result = grey(stack(scene, BlendMode::Seamless));
    for (int r = 8; r < 72; r += 4)
        for (int c = 8; c < 112; ++c) {
            const double truth = c < 60 ? 60.0 : 190.0;
            const double tolerance = std::abs(c - 59.5) < 3 ? 130.0 : 4.0;
            EXPECT_NEAR(result.at<float>(r, c), truth, tolerance) << "at " << c << "," << r;
        }
}

TEST(SeamlessBlend, FlatGroundHasNoMoreFineDetailThanItsFrames)
{
    Scene scene{cv::Mat(96, 128, CV_32FC3, cv::Scalar::all(120)), cv::Mat(96, 128, CV_32FC1, cv::Scalar(4))};
    const cv::Rect area(16, 16, 96, 64);
    const double frame = highPassStd(defocus(scene, 4, 4), area);
    EXPECT_LE(highPassStd(stack(scene, BlendMode::Seamless), area), frame);
}

// Textured ground sloping through the layers, with bright lines standing up from it.
Scene relief()
{
    Scene scene{cv::Mat(120, 160, CV_32FC3), cv::Mat(120, 160, CV_32FC1)};
    cv::RNG rng(5);
    cv::Mat texture(30, 40, CV_32FC3);
    rng.fill(texture, cv::RNG::UNIFORM, 40.0, 140.0);
    cv::resize(texture, scene.truth, scene.truth.size(), 0, 0, cv::INTER_CUBIC);
    for (int r = 0; r < scene.depth.rows; ++r)
        for (int c = 0; c < scene.depth.cols; ++c)
            scene.depth.at<float>(r, c) = std::round(float(c) * 6.0f / float(scene.depth.cols));
    for (int y = 20; y < 120; y += 40) {
        cv::line(scene.truth, {10, y}, {150, y}, cv::Scalar::all(250), 2);
        cv::line(scene.depth, {10, y}, {150, y}, cv::Scalar(8), 2);
    }
    return scene;
}

TEST(SeamlessBlend, IsCloserToTheTruthThanTheLayerPick)
{
    const Scene scene = relief();
    const double layer = psnr(stack(scene, BlendMode::Layer), scene, 2);
    const double seamless = psnr(stack(scene, BlendMode::Seamless), scene, 2);
    std::printf("PSNR against the truth: layer %.2f dB, seamless %.2f dB\n", layer, seamless);
    EXPECT_GT(seamless, layer + 1.0);
}

TEST(SeamlessBlend, GroundBesideABrightRaisedDetailKeepsItsDetail)
{
    // Textured ground with a step, in focus at layer 2; bright blocks stand high above it (layer
    // 8). Around the blocks their layer weighs most, but its ground is blurred: the ground's
    // detail there has to come from the ground's layer, the blocks' glow in it left out.
    Scene scene{cv::Mat(96, 128, CV_32FC3), cv::Mat(96, 128, CV_32FC1, cv::Scalar(2))};
    cv::RNG rng(3);
    cv::Mat texture(24, 32, CV_32FC3);
    rng.fill(texture, cv::RNG::UNIFORM, 40.0, 90.0);
    cv::resize(texture, scene.truth, scene.truth.size(), 0, 0, cv::INTER_CUBIC);
    scene.truth(cv::Rect(64, 0, 64, 96)) += cv::Scalar::all(80);
    cv::Mat nearBlocks(scene.depth.size(), CV_8UC1, cv::Scalar(0));
    for (int y = 16; y < 96; y += 32) {
        const cv::Rect block(70, y, 6, 6);
        scene.truth(block).setTo(cv::Scalar::all(250));
        scene.depth(block).setTo(cv::Scalar(8));
        cv::rectangle(nearBlocks, cv::Rect(block.x - 16, block.y - 16, 38, 38), cv::Scalar(255), cv::FILLED);
        cv::rectangle(nearBlocks, cv::Rect(block.x - 3, block.y - 3, 12, 12), cv::Scalar(0), cv::FILLED);
    }
    cv::Mat truth;
    scene.truth.convertTo(truth, CV_8UC3);
    const auto rmsAroundBlocks = [&](const QImage &image) {
        const cv::Mat result(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                             std::size_t(image.bytesPerLine()));
        cv::Mat error;
        cv::absdiff(result, truth, error);
        error.convertTo(error, CV_32F);
        return std::sqrt(cv::mean(error.mul(error), nearBlocks)[0]);
    };
    const double layer = rmsAroundBlocks(stack(scene, BlendMode::Layer));
    const double seamless = rmsAroundBlocks(stack(scene, BlendMode::Seamless));
    std::printf("RMS difference from the truth around the blocks: layer %.2f, seamless %.2f\n", layer,
                seamless);
    // The layer pick, glow and all, is near 8 grey levels off; the blurred ground of the blocks'
    // layer took the blend to 6.4.
    EXPECT_LE(seamless, 6.1);
}

// Faint texture of a dark ground sloping through a few layers, bright particles standing high
// above it: each part of the ground is in focus in one or two frames only, and its fine detail
// is of the order of the noise.
Scene texturedGroundWithParticles()
{
    Scene scene{cv::Mat(120, 160, CV_32FC3), cv::Mat(120, 160, CV_32FC1)};
    cv::RNG rng(9);
    cv::Mat texture(30, 40, CV_32FC3);
    rng.fill(texture, cv::RNG::UNIFORM, 20.0, 36.0);
    cv::resize(texture, scene.truth, scene.truth.size(), 0, 0, cv::INTER_CUBIC);
    for (int r = 0; r < scene.depth.rows; ++r)
        for (int c = 0; c < scene.depth.cols; ++c)
            scene.depth.at<float>(r, c) = std::round(1.0f + float(c) * 2.0f / float(scene.depth.cols));
    for (int y = 20; y < 120; y += 40)
        for (int x = 20; x < 160; x += 40) {
            cv::circle(scene.truth, {x, y}, 2, cv::Scalar::all(240), cv::FILLED);
            cv::circle(scene.depth, {x, y}, 2, cv::Scalar(7), cv::FILLED);
        }
    return scene;
}

// Where one layer is sharpest by a little, over its neighbours' blur, the blend takes that
// layer's detail rather than averaging it with theirs: the blend is no farther from the truth
// than the layer pick, which takes that layer alone, and its ground keeps the texture.
TEST(SeamlessBlend, KeepsFaintDetailOfTheLayerInFocus)
{
    const Scene scene = texturedGroundWithParticles();
    const QImage layer = stack(scene, BlendMode::Layer), seamless = stack(scene, BlendMode::Seamless);
    const double layerPsnr = psnr(layer, scene, 4), seamlessPsnr = psnr(seamless, scene, 4);
    std::printf("PSNR against the truth: layer %.2f dB, seamless %.2f dB\n", layerPsnr, seamlessPsnr);
    EXPECT_GE(seamlessPsnr, layerPsnr);
}

TEST(SeamlessBlend, ModelIsTheLayerPicksWithItsLastRowAndColumnMerged)
{
    const Scene scene = relief();
    StackRun layerRun(kZone, 0), seamlessRun(kZone, 0, {}, BlendMode::Seamless);
    for (int f = 0; f < kLayers; ++f) {
        const QImage frame = defocus(scene, f, f);
        layerRun.Merge(frame, f);
        seamlessRun.Merge(frame, f);
    }
    const QImage layer = layerRun.Take()->ModelBmp;
    const QImage seamless = seamlessRun.Take()->ModelBmp;
    const int w = layer.width(), h = layer.height();
    for (int r = 0; r < h - 1; ++r)
        ASSERT_EQ(std::memcmp(layer.constScanLine(r), seamless.constScanLine(r), std::size_t(w - 1) * 3), 0)
            << "row " << r;
    for (int r = 0; r < h - 1; ++r)
        EXPECT_EQ(seamless.pixel(w - 1, r), seamless.pixel(w - 2, r)) << "row " << r;
    for (int c = 0; c < w; ++c)
        EXPECT_EQ(seamless.pixel(c, h - 1), seamless.pixel(c, h - 2)) << "column " << c;
    EXPECT_NE(layer.pixel(w - 2, h - 2), layer.pixel(w - 1, h - 1)) << "the layer pick leaves the corner";
}

TEST(SeamlessBlend, UncoveredPixelsOfAFrameDoNotShow)
{
    // Frames after the first reach only from column 24 on; what fills the rest is black.
    Scene scene{cv::Mat(96, 128, CV_32FC3, cv::Scalar::all(120)), cv::Mat(96, 128, CV_32FC1, cv::Scalar(4))};
    StackRun run(kZone, 0, {}, BlendMode::Seamless);
    for (int f = 0; f < kLayers; ++f) {
        AlignedFrame frame;
        frame.image = defocus(scene, f, f);
        if (f > 0) {
            frame.coverage = QImage(frame.image.size(), QImage::Format_Grayscale8);
            frame.coverage.fill(255);
            for (int r = 0; r < frame.image.height(); ++r) {
                std::memset(frame.image.scanLine(r), 0, 3 * 24);
                std::memset(frame.coverage.scanLine(r), 0, 24);
            }
        }
        run.Merge(frame, f);
    }
    const cv::Mat result = grey(run.Take()->SharpBmp);
    for (int r = 0; r < result.rows; r += 5)
        for (int c = 0; c < result.cols; ++c)
            EXPECT_NEAR(result.at<float>(r, c), 120.0, 4.0) << "at " << c << "," << r;
}

// The relief at twice the size, so that the blend splits every level into several bands: on
// one thread and on all the blend gives the same bits, also for frames of another exposure and
// frames that cover only part of the picture.
TEST(SeamlessBlend, GivesTheSameBitsOnOneThreadAsOnAll)
{
    const Scene small = relief();
    Scene scene;
    cv::resize(small.truth, scene.truth, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
    cv::resize(small.depth, scene.depth, cv::Size(), 2.0, 2.0, cv::INTER_NEAREST);
    std::vector<AlignedFrame> frames;
    for (int f = 0; f < kLayers; ++f) {
        AlignedFrame frame;
        frame.image = defocus(scene, f, f);
        if (f % 3 == 1) { // darker
            for (int r = 0; r < frame.image.height(); ++r) {
                std::uint8_t *line = frame.image.scanLine(r);
                for (int x = 0; x < 3 * frame.image.width(); ++x)
                    line[x] = std::uint8_t(line[x] * 4 / 5);
            }
        }
        if (f % 3 == 2) { // a margin uncovered
            frame.coverage = QImage(frame.image.size(), QImage::Format_Grayscale8);
            frame.coverage.fill(255);
            for (int r = 0; r < frame.coverage.height(); ++r)
                std::memset(frame.coverage.scanLine(r), 0, std::size_t(7 + f));
        }
        frames.push_back(frame);
    }
    const auto blend = [&](int threads) {
        StackRun run(kZone, threads, {}, BlendMode::Seamless);
        for (int f = 0; f < kLayers; ++f)
            run.Merge(frames[std::size_t(f)], f);
        return run.Take()->SharpBmp;
    };
    const QImage one = blend(1), all = blend(0);
    ASSERT_EQ(one.size(), all.size());
    for (int r = 0; r < one.height(); ++r)
        ASSERT_EQ(std::memcmp(one.constScanLine(r), all.constScanLine(r), std::size_t(one.width()) * 3), 0)
            << "row " << r;
}

} // namespace
