/*
 * Renders frames of a moving series by resampling one oversized still specimen. The constructor
 * sizes a margin from the farthest reach of any frame, and the specimen is built that much larger
 * on every side. Each view is then drawn at its focal depth and warped through the inverse of its
 * frame transform, while the reference images are cut from the unwarped middle.
 */
#include "MovingSeries.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sampleseries {

namespace {

bool moves(const SeriesMotion &motion)
{
    return motion.breathing != 0.0 || motion.dx != 0.0 || motion.dy != 0.0;
}

// Frame k's pixel to the frame 0 pixel that shows the same point: the inverse of k's transform.
Transform inverse(const Transform &t)
{
    const double det = t[0] * t[4] - t[1] * t[3];
    const double a = t[4] / det, b = -t[1] / det, d = -t[3] / det, e = t[0] / det;
    return {a, b, -(a * t[2] + b * t[5]), d, e, -(d * t[2] + e * t[5])};
}

// How far outside frame 0 the frames reach, plus room for bilinear interpolation and for the
// blur, so that every frame shows the specimen blurred as a lens blurs it, up to its edges.
int marginFor(const SeriesMotion &motion, int width, int height, int layers, double slack)
{
    if (!moves(motion) && !(slack > 0.0))
        return 0;
    double reach = 0.0;
    for (int k = 0; k < layers; ++k) {
        const Transform back = inverse(FrameTransformOf(motion, k, width, height));
        for (const double x : {0.0, double(width - 1)})
            for (const double y : {0.0, double(height - 1)}) {
                const double x0 = back[0] * x + back[1] * y + back[2];
                const double y0 = back[3] * x + back[4] * y + back[5];
                // An affine map takes its extremes at the corners, so four points per frame are
                // enough. With dx = 2, five layers and no other motion or slack, frame 4 maps x =
                // 0 back to -8: reach is 8 and the margin 8 + 2 + blurReach().
                reach = std::max({reach, -x0, x0 - (width - 1), -y0, y0 - (height - 1)});
            }
    }
    return int(std::ceil(reach + std::max(slack, 0.0))) + 2 + SyntheticSpecimen::blurReach();
}

} // namespace

Transform FrameTransformOf(const SeriesMotion &motion, int k, int width, int height)
{
    return FrameTransformAt(motion, k, width, height);
}

Transform FrameTransformAt(const SeriesMotion &motion, double k, int width, int height)
{
    const double scale = std::pow(1.0 + motion.breathing, k);
    const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
    // The offset keeps the centre fixed under scaling: for width 101 and scale 1.01, cx is 50 and
    // the offset -0.5, so x = 50 stays at 50. Drift is added after scaling and is therefore not
    // magnified.
    return {scale, 0.0, cx - scale * cx + k * motion.dx, 0.0, scale, cy - scale * cy + k * motion.dy};
}

// m_margin must stay declared before m_specimen, whose size is computed from it.
MovingSeries::MovingSeries(int width, int height, int layers, std::uint32_t seed, const SeriesMotion &motion,
                           double slack)
    : m_width(width), m_height(height), m_motion(motion),
      m_margin(marginFor(motion, width, height, layers, slack)),
      m_specimen(width + 2 * m_margin, height + 2 * m_margin, layers, seed)
{
}

QImage MovingSeries::renderFrame(int k, double focusDepth) const
{
    return renderView(k, 0.0, 0.0, focusDepth);
}

QImage MovingSeries::renderView(double k, double shiftX, double shiftY, double focusDepth) const
{
    const QImage canvas = m_specimen.renderFrame(focusDepth);
    // A zero margin means neither motion nor slack, so the canvas already is the frame.
    if (m_margin == 0)
        return canvas;
    Transform forward = FrameTransformAt(m_motion, k, m_width, m_height);
    forward[2] += shiftX;
    forward[5] += shiftY;
    const Transform back = inverse(forward);
    // Frame 0's pixel (0, 0) lies at (m_margin, m_margin) on the canvas, hence the margin in both
    // translations.
    const cv::Matx23d toCanvas(back[0], back[1], back[2] + m_margin, back[3], back[4], back[5] + m_margin);
    QImage frame(m_width, m_height, QImage::Format_BGR888);
    const cv::Mat from(canvas.height(), canvas.width(), CV_8UC3, const_cast<uchar *>(canvas.constBits()),
                       std::size_t(canvas.bytesPerLine()));
    cv::Mat to(frame.height(), frame.width(), CV_8UC3, frame.bits(), std::size_t(frame.bytesPerLine()));
    // The matrix already leads from frame to canvas; without WARP_INVERSE_MAP OpenCV would invert
    // it again.
    cv::warpAffine(from, to, toCanvas, to.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return frame;
}

QImage MovingSeries::trueHeightMap() const
{
    return m_specimen.trueHeightMap().copy(m_margin, m_margin, m_width, m_height);
}

QImage MovingSeries::focusedEverywhere() const
{
    QImage result(m_width, m_height, QImage::Format_BGR888);
    // trueLayer is clamped to the existing layers, so each pixel of the uninitialised result is
    // written exactly once.
    for (int k = 0; k < m_specimen.layers(); ++k) {
        const QImage focused = m_specimen.renderFrame(k);
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                if (m_specimen.trueLayer(x + m_margin, y + m_margin) == k)
                    std::memcpy(result.scanLine(y) + 3 * x,
                                focused.constScanLine(y + m_margin) + 3 * (x + m_margin), 3);
    }
    return result;
}

} // namespace sampleseries
