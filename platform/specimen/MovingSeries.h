// A synthetic focus series whose frames also move, as real ones do: the magnification changes by
// the same factor from layer to layer about the frame's centre (focus breathing) and the picture
// drifts by the same offset per layer. Frame 0 fixes the geometry; the transform of frame k maps
// a pixel of frame 0 to the pixel of frame k that shows the same point of the specimen.
//
// The specimen is made larger than the frames by the margin that the moves and the blur need, so
// that every frame shows specimen everywhere; frame 0 is its middle. Without any motion there is
// no margin and the frames are exactly those of SyntheticSpecimen.
#pragma once

#include "SyntheticSeries.h"

#include <QImage>

#include <array>

namespace sampleseries {

struct SeriesMotion
{
    double breathing = 0.0; // magnification change per layer, as a fraction (0.005 = 0.5 %)
    double dx = 0.0;        // drift per layer, pixels
    double dy = 0.0;
};

// x' = m[0] x + m[1] y + m[2], y' = m[3] x + m[4] y + m[5], pixel centres at whole numbers.
using Transform = std::array<double, 6>;

// Frame 0 to frame k of a series of frames width x height.
Transform FrameTransformOf(const SeriesMotion &motion, int k, int width, int height);
// The same at a position k between frames (a camera whose focus moves continuously).
Transform FrameTransformAt(const SeriesMotion &motion, double k, int width, int height);

class MovingSeries
{
public:
    // As SyntheticSpecimen(width, height, layers, seed), with `motion`; `slack` is how far, in
    // pixels, renderView may shift the picture beyond the motion (it widens the margin).
    MovingSeries(int width, int height, int layers, std::uint32_t seed, const SeriesMotion &motion,
                 double slack = 0.0);

    // Frame k (0 .. layers-1), focused at layer k, Format_BGR888 of the frame size.
    QImage renderFrame(int k) const { return renderFrame(k, k); }
    // Frame k's view of the specimen with the focal plane at `focusDepth`.
    QImage renderFrame(int k, double focusDepth) const;
    // The view at position k (continuous) of the motion, shifted by (shiftX, shiftY) pixels more
    // (within the slack), with the focal plane at `focusDepth`.
    QImage renderView(double k, double shiftX, double shiftY, double focusDepth) const;
    Transform transform(int k) const { return FrameTransformOf(m_motion, k, m_width, m_height); }
    // The specimen's height codes in frame 0's geometry.
    QImage trueHeightMap() const;
    // What a perfect stack shows in frame 0's geometry: each pixel as its true layer's frame,
    // rendered without motion, shows it.
    QImage focusedEverywhere() const;
    int margin() const { return m_margin; }

private:
    int m_width;
    int m_height;
    SeriesMotion m_motion;
    int m_margin;
    SyntheticSpecimen m_specimen; // frame size plus the margin on every side
};

} // namespace sampleseries
