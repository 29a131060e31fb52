// Focus series of scenes with known heights between layers, photographed physically: the light
// of every point spreads over a disc-like Gaussian whose width grows with its distance from the
// focal plane, so a bright defocused feature bleeds over its neighbours, as through a lens.
#pragma once

#include <QImage>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace scenes {

// Blur (Gaussian sigma, pixels) per layer of distance from the focal plane.
constexpr double kBlurPerLayer = 1.25;

struct Scene
{
    int width = 0;
    int height = 0;
    int layers = 0;
    cv::Mat depth;   // CV_32F, layers; 0 = the focal plane of the first frame
    cv::Mat texture; // CV_32FC3, 0..255: the surface as sharp everywhere
    cv::Mat flat;    // CV_8U: 255 where the surface has no texture

    float DepthAt(int x, int y) const { return depth.at<float>(y, x); }
};

// Fine colour texture of contrast `amplitude` about mid grey.
inline cv::Mat Texture(int width, int height, double amplitude, unsigned seed)
{
    cv::Mat noise(height, width, CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(-1.0), cv::Scalar::all(1.0));
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.8);
    noise = noise * (amplitude * 2.0) + cv::Scalar::all(128.0);
    return noise;
}

// A scene of `layers` layers whose depth is `depthAt(x, y)`, textured everywhere except where
// `flatAt(x, y)` holds, which shows one even colour.
inline Scene MakeScene(int width, int height, int layers, const std::function<float(int, int)> &depthAt,
                       const std::function<bool(int, int)> &flatAt = {}, unsigned seed = 7,
                       double amplitude = 50.0)
{
    Scene scene;
    scene.width = width;
    scene.height = height;
    scene.layers = layers;
    scene.depth.create(height, width, CV_32F);
    scene.flat = cv::Mat::zeros(height, width, CV_8U);
    scene.texture = Texture(width, height, amplitude, seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            scene.depth.at<float>(y, x) = depthAt(x, y);
            if (flatAt && flatAt(x, y)) {
                scene.flat.at<std::uint8_t>(y, x) = 255;
                scene.texture.at<cv::Vec3f>(y, x) = cv::Vec3f(150.0f, 140.0f, 120.0f);
            }
        }
    return scene;
}

// The frame with the focal plane at `focus`, with sensor noise of `noise` grey levels.
inline QImage RenderFrame(const Scene &scene, double focus, double noise = 1.0, unsigned seed = 11)
{
    // The surface cut into slices of an eighth of a layer; each slice's light spreads with the
    // slice's defocus and the slices add up.
    constexpr double kSlice = 0.125;
    cv::Mat slice = cv::Mat(scene.depth / kSlice);
    cv::Mat index;
    slice.convertTo(index, CV_32S); // rounds to the nearest slice
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(index, &lo, &hi);
    cv::Mat sum = cv::Mat::zeros(scene.height, scene.width, CV_32FC3);
    for (int s = int(lo); s <= int(hi); ++s) {
        const cv::Mat mask = (index == s) & (scene.flat == 0);
        if (cv::countNonZero(mask) == 0)
            continue;
        cv::Mat light = cv::Mat::zeros(scene.height, scene.width, CV_32FC3);
        scene.texture.copyTo(light, mask);
        const double sigma = kBlurPerLayer * std::abs(s * kSlice - focus);
        if (sigma > 0.3)
            cv::GaussianBlur(light, light, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT);
        sum += light;
    }
    // A textureless patch shows one colour at any focus: its light spreads as a whole, with the
    // defocus of its mean depth (slices would draw their seams into it).
    cv::Mat patches;
    const int count = cv::connectedComponents(scene.flat, patches, 4, CV_32S);
    for (int label = 1; label < count; ++label) {
        const cv::Mat mask = patches == label;
        const double depth = cv::mean(scene.depth, mask)[0];
        cv::Mat light = cv::Mat::zeros(scene.height, scene.width, CV_32FC3);
        scene.texture.copyTo(light, mask);
        const double sigma = kBlurPerLayer * std::abs(depth - focus);
        if (sigma > 0.3)
            cv::GaussianBlur(light, light, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT);
        sum += light;
    }
    if (noise > 0.0) {
        cv::Mat grain(scene.height, scene.width, CV_32FC3);
        cv::RNG rng(seed + unsigned(std::lround(focus * 1000.0)));
        rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(noise));
        sum += grain;
    }
    cv::Mat bytes;
    sum.convertTo(bytes, CV_8UC3); // rounds and saturates
    QImage frame(scene.width, scene.height, QImage::Format_BGR888);
    for (int y = 0; y < scene.height; ++y)
        std::copy_n(bytes.ptr<std::uint8_t>(y), 3 * scene.width, frame.scanLine(y));
    return frame;
}

inline std::vector<QImage> RenderSeries(const Scene &scene, double noise = 1.0)
{
    std::vector<QImage> frames;
    for (int k = 0; k < scene.layers; ++k)
        frames.push_back(RenderFrame(scene, k, noise));
    return frames;
}

// The scenes the relief's accuracy is judged on.
inline Scene TiltedPlane(int size = 192)
{
    return MakeScene(size, size, 10,
                     [size](int x, int y) { return 1.0f + 7.0f * float(x + 0.5 * y) / (1.5f * size); });
}

// Textured plateaus at heights between layers on a textured floor at 1.6.
inline Scene Plateaus(int size = 192)
{
    return MakeScene(size, size, 10, [size](int x, int y) {
        const int q = size / 4;
        if (x >= q / 2 && x < q / 2 + q + q / 2 && y >= q / 2 && y < q / 2 + q + q / 2)
            return 4.4f;
        if (x >= 2 * q + q / 4 && x < 4 * q - q / 4 && y >= 2 * q && y < 4 * q - q / 3)
            return 6.7f;
        return 1.6f;
    });
}

// A textured plane with textureless squares lying in it.
inline Scene TexturelessSquares(int size = 256)
{
    return MakeScene(
        size, size, 10, [size](int x, int y) { return 1.5f + 6.0f * float(x + y) / (2.0f * size); },
        [size](int x, int y) {
            const int s = size / 5;
            const auto inSquare = [s](int v, int start) { return v >= start && v < start + s; };
            return (inSquare(x, s) && inSquare(y, s)) || (inSquare(x, 4 * s) && inSquare(y, s)) ||
                   (inSquare(x, s) && inSquare(y, 4 * s)) || (inSquare(x, 3 * s) && inSquare(y, 3 * s));
        });
}

// The plateaus with their surface lit twice as brightly as the floor's: the light of a
// defocused plateau spreads far over the floor beside it, and the floor's over the plateau's edge.
inline Scene BrightPlateaus(int size = 192)
{
    Scene scene = Plateaus(size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const bool high = scene.DepthAt(x, y) > 2.0f;
            cv::Vec3f &colour = scene.texture.at<cv::Vec3f>(y, x);
            colour = high ? colour * 1.6f : colour * 0.7f;
        }
    return scene;
}

// A plane at 2 with a thin ridge (7 pixels wide) and small particles (9 x 9 pixels) at 6: a
// little narrower than the window of zone 5 (11 pixels), so that they stand out in only part of
// the windows around them.
inline Scene RidgeAndParticles(int size = 192)
{
    return MakeScene(size, size, 10, [size](int x, int y) {
        if (std::abs(x - size / 3) <= 3 && y > size / 8 && y < size - size / 8)
            return 6.0f;
        for (int k = 0; k < 4; ++k) {
            const int px = size / 2 + 12 + 16 * k, py = size / 4 + 30 * k;
            if (x >= px && x < px + 9 && y >= py && y < py + 9)
                return 6.0f;
        }
        return 2.0f;
    });
}

} // namespace scenes
