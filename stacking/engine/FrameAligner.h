// FrameAligner: lays the frames of a focus series onto the first frame's geometry, so that the
// stack compares the same point of the object in every layer although the optics change their
// magnification with the focus (breathing) and the stand drifts.
//
// Each frame is measured against its neighbour toward the first frame (the last frame that could
// be aligned), which shares most of its focused detail, and the steps are composed. The model is
// scale, rotation and translation, or a full affine map where that fits clearly better; it is
// estimated coarse to fine on a grey pyramid (OpenCV's ECC) to a fraction of a pixel. The
// results are the same bits for every thread count.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QPointF>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Maps a point of the first frame to the same point of the object in another frame, in pixels
// with pixel centres at whole numbers: x' = m[0] x + m[1] y + m[2], y' = m[3] x + m[4] y + m[5].
struct FrameTransform
{
    std::array<double, 6> m{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};

    QPointF map(QPointF p) const
    {
        return {m[0] * p.x() + m[1] * p.y() + m[2], m[3] * p.x() + m[4] * p.y() + m[5]};
    }
    // This map followed by `next`.
    FrameTransform then(const FrameTransform &next) const;
};

struct AlignedFrame
{
    // The frame resampled into the first frame's geometry (Format_BGR888, the first frame's
    // size), or the frame as given when it was not aligned.
    QImage image;
    // Format_Grayscale8 of the image's size: 255 where the resampled frame has content, 0 where
    // it does not reach. Null when the image has content everywhere (the first frame, a frame
    // merged as given).
    QImage coverage;
    FrameTransform transform; // first frame to this frame; identity when not aligned
    // Why the frame was not aligned and is given as it is: Cause::NoTexture (nothing in the frame
    // or its neighbour to measure a position by) or Cause::NoMatch (another scene, too large a
    // move). Empty for a frame aligned, and for the first.
    std::optional<Failure> failure;
};

class FrameAligner
{
public:
    FrameAligner();
    ~FrameAligner();
    FrameAligner(const FrameAligner &) = delete;
    FrameAligner &operator=(const FrameAligner &) = delete;

    // The next frame of the series, in the order taken (any format). The first becomes the
    // reference and is returned as it is.
    AlignedFrame align(const QImage &frame);

    // Levels from finest to coarsest of a frame's grey pyramid; defined in the source.
    struct Pyramid;

private:
    std::unique_ptr<Pyramid> m_neighbour; // the last frame aligned
    FrameTransform m_neighbourTransform;
    QSize m_size; // the first frame's
};

// Threads that alignment (OpenCV) may use in this process from now on; 0 = all. The results are
// the same for every count. For programs whose user chooses the threads (focalis-stack -j).
void SetAlignmentThreads(int threads);

// `frame` laid onto the series' first frame by `aligner`, or as it is when there is none: the
// step that the runs take between reading a frame and merging it.
AlignedFrame AlignFrame(FrameAligner *aligner, const QImage &frame);

// The alignment step of a run (StackRun::Alignment) with a FrameAligner of its own.
inline std::function<AlignedFrame(const QImage &frame)> SeriesAlignment()
{
    return
        [aligner = std::make_shared<FrameAligner>()](const QImage &frame) { return aligner->align(frame); };
}
