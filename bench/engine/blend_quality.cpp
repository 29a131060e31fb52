// blend_quality: focus series with a known all-in-focus picture, where defocused bright features
// light their dark neighbours, and the figures that compare sharp images made of them.
//
//   blend_quality series particles|steps|line DIR   frames frame_00.png ..., truth.png, features.txt
//   blend_quality psnr IMAGE TRUTH                  PSNR in dB, 8 pixels of border left out
//   blend_quality moat IMAGE TRUTH FEATURES         how much darker than the truth the ground is
//                                                   around the particles: the darkest ring's mean
//   blend_quality highpass IMAGE X,Y,W,H ...        standard deviation of grey minus its Gaussian
//                                                   blur of sigma 2, per rectangle, in grey levels
//   blend_quality crops OUT X,Y,W,H SCALE LABEL=IMAGE ...   the same crop of each, side by side
//
// Defocus is physical: the light of a raised feature is spread by a Gaussian of its distance from
// the focal plane over what lies beneath it, and hides that in the same measure; the sloping
// ground is blurred by its own distance; then sensor noise is added.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Images are read and written through Qt, BGR in memory as OpenCV's.
bool save(const std::string &path, const cv::Mat &bgr, int quality = -1)
{
    QImage image(bgr.cols, bgr.rows, QImage::Format_BGR888);
    for (int r = 0; r < bgr.rows; ++r)
        std::memcpy(image.scanLine(r), bgr.ptr(r), std::size_t(bgr.cols) * 3);
    return image.save(QString::fromStdString(path), nullptr, quality);
}

cv::Mat load(const std::string &path)
{
    const QImage image = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_BGR888);
    if (image.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return {};
    }
    cv::Mat out(image.height(), image.width(), CV_8UC3);
    for (int r = 0; r < out.rows; ++r)
        std::memcpy(out.ptr(r), image.constScanLine(r), std::size_t(out.cols) * 3);
    return out;
}

constexpr int kWidth = 320, kHeight = 240;
constexpr int kLayers = 11;
constexpr double kBlurPerLayer = 1.6; // Gaussian sigma in pixels per layer from the focal plane
constexpr double kNoise = 2.0;        // sensor noise, grey levels
constexpr int kBorder = 8;

struct Scene
{
    cv::Mat truth; // CV_32FC3
    cv::Mat depth; // CV_32FC1, in layers
    std::vector<cv::Point> particles;
    cv::Mat ground, groundDepth; // the ground beneath the raised features, and its depth

    // Keeps the picture so far as the ground that the features drawn next stand over.
    void groundDone()
    {
        ground = truth.clone();
        groundDepth = depth.clone();
    }
};

// Low-contrast texture around `level` (BGR), smooth over a few pixels, so that the ground has
// detail for the focus measure to find.
cv::Mat ground(cv::Scalar level, double amplitude, int seed)
{
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    cv::Mat coarse(kHeight / 4, kWidth / 4, CV_32FC1);
    rng.fill(coarse, cv::RNG::UNIFORM, -amplitude, amplitude);
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_CUBIC);
    cv::Mat channels[3];
    for (int k = 0; k < 3; ++k)
        channels[k] = fine + level[k];
    cv::Mat out;
    cv::merge(channels, 3, out);
    return out;
}

cv::Mat slope(double from, double to)
{
    cv::Mat depth(kHeight, kWidth, CV_32FC1);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            depth.at<float>(r, c) = float(from + (to - from) * c / (kWidth - 1));
    return depth;
}

// Bright particles (radius 2) standing high above a dark flat ground.
Scene particles()
{
    Scene s{ground({30, 25, 22}, 6.0, 11), slope(2.5, 3.5), {}, {}, {}};
    s.groundDone();
    for (int y = 30; y < kHeight - 20; y += 45)
        for (int x = 30 + (y / 45 % 2) * 20; x < kWidth - 20; x += 50) {
            cv::circle(s.truth, {x, y}, 2, cv::Scalar(235, 240, 245), cv::FILLED);
            cv::circle(s.depth, {x, y}, 2, cv::Scalar(8), cv::FILLED);
            s.particles.push_back({x, y});
        }
    return s;
}

// Brightness steps of the ground, each with a bright block on a post just beside it.
Scene steps()
{
    Scene s{ground({70, 70, 75}, 8.0, 12), slope(1.0, 4.0), {}, {}, {}};
    for (int x = 40; x < kWidth; x += 80)
        s.truth(cv::Rect(x, 0, 40, kHeight)) += cv::Scalar(90, 95, 100);
    s.groundDone();
    for (int x = 40; x < kWidth; x += 40)
        for (int y = 30; y < kHeight - 20; y += 60) {
            const cv::Rect block(x + 4, y, 6, 6);
            s.truth(block).setTo(cv::Scalar(245, 248, 250));
            s.depth(block).setTo(cv::Scalar(9));
        }
    return s;
}

// Bright thin lines (a pixel wide) stretched over a dark surface.
Scene line()
{
    Scene s{ground({35, 30, 28}, 8.0, 13), slope(1.0, 4.0), {}, {}, {}};
    s.groundDone();
    const auto draw = [&](cv::Point a, cv::Point b, float depth) {
        cv::line(s.truth, a, b, cv::Scalar(240, 245, 250), 1, cv::LINE_8);
        cv::line(s.depth, a, b, cv::Scalar(depth), 1, cv::LINE_8);
    };
    draw({10, 60}, {310, 60}, 8);
    draw({10, 150}, {310, 170}, 9);
    draw({60, 10}, {60, 230}, 7);
    draw({200, 10}, {260, 230}, 8);
    return s;
}

// Light of depth d's pixels (`mask`) of `picture`, spread as the frame focused at `focus` does.
cv::Mat spread(const cv::Mat &picture, const cv::Mat &mask, int d, int focus)
{
    cv::Mat part(picture.size(), picture.type(), cv::Scalar::all(0));
    picture.copyTo(part, mask);
    const double sigma = kBlurPerLayer * std::abs(d - focus);
    if (sigma > 0)
        cv::GaussianBlur(part, part, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
    return part;
}

// The ground, a smooth surface, blurred by its own defocus at each pixel (its light comes from
// ground around of nearly the same depth); then the raised features from the lowest up, each
// over what lies beneath: its spread light added, the light it hides (its spread outline) taken
// away, so that a bright feature out of focus lights the ground around it.
cv::Mat defocus(const Scene &s, int focus, int seed)
{
    cv::Mat sum(s.truth.size(), CV_32FC3, cv::Scalar::all(0));
    for (int d = 0; d < kLayers; ++d) {
        const cv::Mat mask = cv::abs(s.groundDepth - float(d)) < 0.5f;
        if (cv::countNonZero(mask) == 0)
            continue;
        cv::Mat blurred = s.ground.clone();
        const double sigma = kBlurPerLayer * std::abs(d - focus);
        if (sigma > 0)
            cv::GaussianBlur(s.ground, blurred, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
        blurred.copyTo(sum, mask);
    }
    const cv::Mat raised = cv::abs(s.depth - s.groundDepth) > 0.5f;
    const cv::Mat one(s.truth.size(), CV_32FC1, cv::Scalar(1));
    for (int d = 0; d < kLayers; ++d) {
        const cv::Mat mask = raised & (cv::abs(s.depth - float(d)) < 0.5f);
        if (cv::countNonZero(mask) == 0)
            continue;
        const cv::Mat outline = spread(one, mask, d, focus);
        cv::Mat hidden;
        cv::merge(std::vector<cv::Mat>(3, 1.0f - outline), hidden);
        sum = sum.mul(hidden) + spread(s.truth, mask, d, focus);
    }
    cv::Mat noise(sum.size(), CV_32FC3);
    cv::RNG rng(std::uint64_t(seed) * 7919 + 17);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, kNoise);
    sum += noise;
    cv::Mat bytes;
    sum.convertTo(bytes, CV_8UC3);
    return bytes;
}

int writeSeries(const std::string &kind, const std::string &dir)
{
    Scene s;
    if (kind == "particles")
        s = particles();
    else if (kind == "steps")
        s = steps();
    else if (kind == "line")
        s = line();
    else
        return std::fprintf(stderr, "unknown series %s\n", kind.c_str()), 2;
    // Whole layers, so that every depth is in focus in one frame.
    for (int r = 0; r < s.depth.rows; ++r)
        for (int c = 0; c < s.depth.cols; ++c)
            for (cv::Mat *m : {&s.depth, &s.groundDepth})
                m->at<float>(r, c) = std::round(m->at<float>(r, c));
    for (int f = 0; f < kLayers; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%02d.png", f);
        if (!save(dir + name, defocus(s, f, f + 1)))
            return std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name), 1;
    }
    cv::Mat truth;
    s.truth.convertTo(truth, CV_8UC3);
    save(dir + "/truth.png", truth);
    std::ofstream features(dir + "/features.txt");
    for (const cv::Point &p : s.particles)
        features << p.x << ' ' << p.y << '\n';
    return 0;
}

cv::Mat greyOf(const cv::Mat &image)
{
    cv::Mat g;
    cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
    g.convertTo(g, CV_32F);
    return g;
}

int psnr(const std::string &imagePath, const std::string &truthPath)
{
    const cv::Mat image = load(imagePath), truth = load(truthPath);
    if (image.empty() || truth.empty() || image.size() != truth.size())
        return 1;
    const cv::Rect inner(kBorder, kBorder, truth.cols - 2 * kBorder, truth.rows - 2 * kBorder);
    std::printf("%.2f\n", cv::PSNR(image(inner), truth(inner)));
    return 0;
}

// The image less the truth on rings 4..14 px around the particles, each ring's mean over 32
// points of every particle: printed, the darkest ring's mean and its radius.
int moat(const std::string &imagePath, const std::string &truthPath, const std::string &featuresPath)
{
    const cv::Mat image = load(imagePath), truth = load(truthPath);
    if (image.empty() || truth.empty())
        return 1;
    const cv::Mat g = greyOf(image), t = greyOf(truth);
    std::ifstream in(featuresPath);
    constexpr int kInner = 4, kOuter = 14;
    std::vector<double> rings(kOuter + 1, 0.0);
    int count = 0;
    for (int x, y; in >> x >> y; ++count)
        for (int radius = kInner; radius <= kOuter; ++radius)
            for (int step = 0; step < 32; ++step) {
                const double angle = step * CV_PI / 16;
                const int px = x + int(std::lround(radius * std::cos(angle)));
                const int py = y + int(std::lround(radius * std::sin(angle)));
                rings[std::size_t(radius)] += (g.at<float>(py, px) - t.at<float>(py, px)) / 32;
            }
    int darkest = kInner;
    for (int radius = kInner; radius <= kOuter; ++radius)
        if (rings[std::size_t(radius)] < rings[std::size_t(darkest)])
            darkest = radius;
    std::printf("%.2f at %d px\n", count ? rings[std::size_t(darkest)] / count : 0.0, darkest);
    return 0;
}

bool parseRect(const char *text, cv::Rect &rect)
{
    return std::sscanf(text, "%d,%d,%d,%d", &rect.x, &rect.y, &rect.width, &rect.height) == 4;
}

int highpass(const std::string &imagePath, int count, char **rects)
{
    const cv::Mat image = load(imagePath);
    if (image.empty())
        return 1;
    const cv::Mat g = greyOf(image);
    cv::Mat smooth;
    cv::GaussianBlur(g, smooth, cv::Size(), 2.0, 2.0, cv::BORDER_REFLECT);
    const cv::Mat detail = g - smooth;
    for (int i = 0; i < count; ++i) {
        cv::Rect rect;
        if (!parseRect(rects[i], rect))
            return std::fprintf(stderr, "bad rectangle %s\n", rects[i]), 2;
        cv::Scalar mean, deviation;
        cv::meanStdDev(detail(rect), mean, deviation);
        std::printf("%s%.3f", i ? " " : "", deviation[0]);
    }
    std::printf("\n");
    return 0;
}

int crops(const std::string &out, const char *rectText, double scale, int count, char **items)
{
    cv::Rect rect;
    if (!parseRect(rectText, rect))
        return std::fprintf(stderr, "bad rectangle %s\n", rectText), 2;
    std::vector<cv::Mat> tiles;
    for (int i = 0; i < count; ++i) {
        const std::string item = items[i];
        const auto eq = item.find('=');
        const cv::Mat image = load(item.substr(eq + 1));
        if (image.empty())
            return 1;
        cv::Mat tile;
        cv::resize(image(rect), tile, cv::Size(), scale, scale, cv::INTER_NEAREST);
        cv::Mat framed(tile.rows + 24, tile.cols, CV_8UC3, cv::Scalar::all(255));
        tile.copyTo(framed(cv::Rect(0, 24, tile.cols, tile.rows)));
        cv::putText(framed, item.substr(0, eq), {6, 18}, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar::all(0), 1,
                    cv::LINE_AA);
        if (!tiles.empty())
            tiles.push_back(cv::Mat(framed.rows, 6, CV_8UC3, cv::Scalar::all(255)));
        tiles.push_back(framed);
    }
    cv::Mat joined;
    cv::hconcat(tiles, joined);
    const bool jpeg = out.size() > 4 && out.substr(out.size() - 4) == ".jpg";
    return save(out, joined, jpeg ? 88 : -1) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "series" && argc == 4)
        return writeSeries(argv[2], argv[3]);
    if (command == "psnr" && argc == 4)
        return psnr(argv[2], argv[3]);
    if (command == "moat" && argc == 5)
        return moat(argv[2], argv[3], argv[4]);
    if (command == "highpass" && argc >= 4)
        return highpass(argv[2], argc - 3, argv + 3);
    if (command == "crops" && argc >= 6)
        return crops(argv[2], argv[3], std::atof(argv[4]), argc - 5, argv + 5);
    std::fprintf(stderr, "usage: see the head of blend_quality.cpp\n");
    return 2;
}
