// A synthetic microscope specimen: a colour-textured relief with a known height map, "photographed"
// at any focal depth. Used to produce focus series with a known answer (focalis-sample, tests) and
// as the picture source of the built-in test camera.
//
// Depths are in layer units: the relief spans 0 .. layers()-1, and the frame for layer k is the one
// rendered at focusDepth k. A frame is sharp where the relief lies at the focal depth and blurred in
// proportion to the distance from it elsewhere. Everything that depends only on the specimen (the
// texture, the relief, the blurred copies of the texture) is computed by the constructor, so that
// renderFrame is cheap. All results depend only on the constructor's arguments.
//
// Threads: the object is immutable after construction; its const functions may be called from any
// number of threads at once.
#pragma once

#include <QImage>

#include <array>
#include <cstdint>
#include <vector>

namespace sampleseries {

class SyntheticSpecimen
{
public:
    // Blur radius (gaussian sigma, pixels) per layer of distance from the focal depth, and the
    // largest blur drawn (points farther from focus look the same).
    static constexpr float kBlurPerLayer = 1.25f;
    static constexpr float kMaxBlur = 12.0f;

    // How far from a pixel the largest blur takes colour, in pixels. Within this distance of the
    // specimen's edges the blurred picture repeats the edge, which no lens does.
    static int blurReach();

    // width, height >= 1, layers >= 1, else std::invalid_argument.
    SyntheticSpecimen(int width, int height, int layers, std::uint32_t seed);

    int width() const { return m_width; }
    int height() const { return m_height; }
    int layers() const { return m_layers; }

    // The picture with the focal plane at focusDepth (continuous; any value, values outside the
    // relief only blur more), Format_BGR888.
    QImage renderFrame(double focusDepth) const;

    // The relief's depth at pixel (x, y), in layer units, within 0 .. layers()-1.
    float depthAt(int x, int y) const { return m_depth[index(x, y)]; }

    // The layer whose depth is nearest the surface at (x, y).
    int trueLayer(int x, int y) const;

    // Format_BGR888, each pixel the height code of trueLayer (HeightCodes.h) in B = G = R: the
    // height map a stack of the frames renderFrame(0), renderFrame(1), ... should produce.
    QImage trueHeightMap() const;

private:
    struct BlurStep
    {
        std::uint8_t level;   // the sharper of the two pyramid levels blended
        std::uint16_t weight; // weight of the blurrier one, 0..256
    };

    std::size_t index(int x, int y) const { return std::size_t(y) * std::size_t(m_width) + std::size_t(x); }

    int m_width;
    int m_height;
    int m_layers;
    std::vector<float> m_depth;                      // per pixel, layer units
    std::vector<std::vector<std::uint8_t>> m_levels; // texture blurred at kLevelBlur[i], BGR rows
    std::vector<BlurStep> m_blurSteps;               // by defocus in steps of 1/kStepsPerLayer layer
};

} // namespace sampleseries
