// AffineEcc against OpenCV's findTransformECC and computeECC, whose iteration and correlation it
// takes over, on levels made from a pattern of known motion; and the same bits however its bands
// are shared out.
#include "AffineEcc.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// A smooth pattern of waves a few pixels to a few tens of pixels long, defined everywhere, so
// that a level seen through any map is known exactly.
class Waves
{
public:
    explicit Waves(unsigned seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (Wave &w : m_waves) {
            const double length = 6.0 + 24.0 * unit(random), angle = 2.0 * M_PI * unit(random);
            w = {2.0 * M_PI / length * std::cos(angle), 2.0 * M_PI / length * std::sin(angle),
                 2.0 * M_PI * unit(random), 10.0 + 20.0 * unit(random)};
        }
    }
    double at(double x, double y) const
    {
        double v = 120.0;
        for (const Wave &w : m_waves)
            v += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
        return v;
    }
    // The level whose pixel p shows the pattern at map(p).
    cv::Mat level(cv::Size size, const cv::Matx23d &map = {1, 0, 0, 0, 1, 0}) const
    {
        cv::Mat out(size, CV_32F);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                out.at<float>(y, x) = float(
                    at(map(0, 0) * x + map(0, 1) * y + map(0, 2), map(1, 0) * x + map(1, 1) * y + map(1, 2)));
        return out;
    }

private:
    struct Wave
    {
        double kx, ky, phase, amplitude;
    };
    Wave m_waves[12];
};

cv::Matx23d inverse(const cv::Matx23d &m)
{
    cv::Matx23d back;
    cv::invertAffineTransform(m, back);
    return back;
}

// Largest distance between where two maps put a corner of a `size` template.
double cornerDistance(const cv::Matx23d &a, const cv::Matx23d &b, cv::Size size)
{
    double worst = 0.0;
    for (const cv::Point2d p :
         {cv::Point2d(0, 0), cv::Point2d(size.width - 1, 0), cv::Point2d(0, size.height - 1),
          cv::Point2d(size.width - 1, size.height - 1)}) {
        const cv::Point2d pa(a(0, 0) * p.x + a(0, 1) * p.y + a(0, 2),
                             a(1, 0) * p.x + a(1, 1) * p.y + a(1, 2));
        const cv::Point2d pb(b(0, 0) * p.x + b(0, 1) * p.y + b(0, 2),
                             b(1, 0) * p.x + b(1, 1) * p.y + b(1, 2));
        worst = std::max(worst, cv::norm(pa - pb));
    }
    return worst;
}

struct Motion
{
    const char *name;
    cv::Matx23d truth; // the template's pixels (of its own part) to the image's
};

const Motion kMotions[] = {
    {"shift", {1, 0, 7.3, 0, 1, 5.6}},
    {"breathing", {1.004, 0, 6.1, 0, 1.004, 6.7}},
    {"turn", {std::cos(0.004), -std::sin(0.004), 6.5, std::sin(0.004), std::cos(0.004), 5.2}},
    {"shear", {1.002, 0.003, 6.8, -0.001, 0.997, 6.4}},
};

class AffineEccMotion : public testing::TestWithParam<Motion>
{
};

// The template is the part of the pattern at (0, 0) to (w, h); the image shows the pattern so
// that its pixel truth(p) shows what the template's pixel p does.
TEST_P(AffineEccMotion, FindsTheMotionAsFindTransformEccDoes)
{
    const Waves waves(5);
    const cv::Size templateSize(160, 120), imageSize(176, 136);
    const cv::Mat templ = waves.level(templateSize);
    const cv::Mat image = waves.level(imageSize, inverse(GetParam().truth));
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 1e-7);
    const cv::Matx23d start(1, 0, 6.0, 0, 1, 6.0); // a pixel or two off
    cv::Matx23d ours = start;
    const std::optional<double> rho = RefineAffineEcc(templ, EccImage(image), ours, criteria);
    ASSERT_TRUE(rho);
    cv::Mat theirs = (cv::Mat_<float>(2, 3) << 1, 0, 6, 0, 1, 6);
    const double theirRho =
        cv::findTransformECC(templ, image, theirs, cv::MOTION_AFFINE, criteria, cv::noArray(), 1);
    const cv::Matx23d opencv(theirs.at<float>(0, 0), theirs.at<float>(0, 1), theirs.at<float>(0, 2),
                             theirs.at<float>(1, 0), theirs.at<float>(1, 1), theirs.at<float>(1, 2));
    // Both land within the bilinear resampling's precision (its points are taken to 1/32 pixel)
    // of the motion and of each other, ours no farther from it.
    const double ourError = cornerDistance(ours, GetParam().truth, templateSize);
    EXPECT_NEAR(*rho, theirRho, 5e-6);
    EXPECT_LT(cornerDistance(ours, opencv, templateSize), 0.02);
    EXPECT_LT(ourError, 0.02);
    EXPECT_LE(ourError, cornerDistance(opencv, GetParam().truth, templateSize) + 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Motions, AffineEccMotion, testing::ValuesIn(kMotions),
                         [](const testing::TestParamInfo<Motion> &info) {
                             return std::string(info.param.name);
                         });

TEST(AffineEcc, CorrelationsAsComputeEccGivesThemOfTheLaidLevel)
{
    const Waves waves(9);
    const cv::Size size(150, 110);
    const cv::Mat templ = waves.level(size);
    const cv::Mat image = waves.level(size, {1.002, 0.001, 0.4, -0.001, 1.001, -0.3});
    const std::vector<cv::Matx23d> maps = {{1, 0, 0, 0, 1, 0},
                                           {1, 0, 0.37, 0, 1, -0.61},
                                           {0.998, -0.001, -0.4, 0.001, 0.999, 0.3},
                                           {1.01, 0.02, -3.2, -0.015, 0.99, 2.6},
                                           {1, 0, 90.0, 0, 1, 70.0}}; // too little left in common
    const std::vector<double> ours = WarpedCorrelations(templ, EccImage(image), maps);
    ASSERT_EQ(ours.size(), maps.size());
    const cv::Mat white(size, CV_8U, cv::Scalar(255));
    for (std::size_t m = 0; m < maps.size(); ++m) {
        cv::Mat laid, covered;
        cv::warpAffine(image, laid, maps[m], size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        cv::warpAffine(white, covered, maps[m], size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        cv::threshold(covered, covered, 254, 255, cv::THRESH_BINARY);
        const double theirs = std::size_t(cv::countNonZero(covered)) < templ.total() / 4
                                  ? 0.0
                                  : cv::computeECC(templ, laid, covered);
        EXPECT_NEAR(ours[m], theirs, 2e-6) << "map " << m;
    }
    EXPECT_EQ(ours.back(), 0.0);
}

TEST(AffineEcc, NothingToMeasureByIsNoConvergence)
{
    const cv::Size size(80, 60);
    const cv::Mat flat(size, CV_32F, cv::Scalar(90.0f));
    const cv::Mat textured = Waves(2).level(size);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-5);
    struct Case
    {
        const char *name;
        const cv::Mat &templ, &image;
        cv::Matx23d warp;
    };
    const Case cases[] = {{"flat template", flat, textured, {1, 0, 0, 0, 1, 0}},
                          {"flat image", textured, flat, {1, 0, 0, 0, 1, 0}},
                          {"no pixel in common", textured, textured, {1, 0, 500, 0, 1, 0}}};
    for (const Case &c : cases) {
        cv::Matx23d warp = c.warp;
        EXPECT_FALSE(RefineAffineEcc(c.templ, EccImage(c.image), warp, criteria)) << c.name;
    }
}

// Bands taken one after the other, backwards, or by several threads at once: the same bits.
TEST(AffineEcc, SameBitsHoweverTheBandsAreShared)
{
    const Waves waves(4);
    const cv::Mat templ = waves.level({210, 150});
    const cv::Mat image = waves.level({230, 170}, inverse({1.003, 0.002, 7.2, -0.001, 1.002, 6.6}));
    const EccImage samples(image);
    const ParallelTasks inOrder = [](int count, const std::function<void(int)> &task) {
        for (int k = 0; k < count; ++k)
            task(k);
    };
    const ParallelTasks backwards = [](int count, const std::function<void(int)> &task) {
        for (int k = count - 1; k >= 0; --k)
            task(k);
    };
    const ParallelTasks threads = [](int count, const std::function<void(int)> &task) {
        std::vector<std::thread> running;
        for (int t = 0; t < 4; ++t)
            running.emplace_back([&, t] {
                for (int k = t; k < count; k += 4)
                    task(k);
            });
        for (std::thread &thread : running)
            thread.join();
    };
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10, 1e-6);
    const std::vector<cv::Matx23d> maps = {{1, 0, 7, 0, 1, 6}, {1.003, 0.002, 7.2, -0.001, 1.002, 6.6}};
    std::vector<cv::Matx23d> warps;
    std::vector<double> rhos;
    std::vector<std::vector<double>> correlations;
    for (const ParallelTasks &parallel : {inOrder, backwards, threads, ParallelTasks()}) {
        cv::Matx23d warp(1, 0, 6, 0, 1, 6);
        const std::optional<double> rho = RefineAffineEcc(templ, samples, warp, criteria, parallel);
        ASSERT_TRUE(rho);
        warps.push_back(warp);
        rhos.push_back(*rho);
        correlations.push_back(WarpedCorrelations(templ, samples, maps, parallel));
    }
    for (const ParallelTasks &parallel : {inOrder, backwards, threads}) {
        const cv::Mat shared = EccImage(image, parallel).samples();
        for (int y = 0; y < shared.rows; ++y)
            EXPECT_EQ(std::memcmp(shared.ptr(y), samples.samples().ptr(y), shared.cols * shared.elemSize()),
                      0)
                << "gradients, row " << y;
    }
    for (std::size_t i = 1; i < warps.size(); ++i) {
        EXPECT_EQ(std::memcmp(warps[i].val, warps[0].val, sizeof warps[0].val), 0) << "sharing " << i;
        EXPECT_EQ(rhos[i], rhos[0]) << "sharing " << i;
        EXPECT_EQ(correlations[i], correlations[0]) << "sharing " << i;
    }
}

} // namespace
