// FrameAligner: lays the frames of a focus series onto the first frame's geometry, so that the
// stack compares the same point of the object in every layer although the optics change their
// magnification with the focus (breathing) and the stand drifts.
//
// Each frame is measured against its neighbour toward the first frame (the last frame that could
// be aligned), which shares most of its focused detail, and the steps are composed. The model is
// scale and translation, with a rotation or as a full affine map where that fits clearly better; it is
// estimated coarse to fine on a grey pyramid (ECC, AffineEcc.h) to a fraction of a pixel. The
// results are the same bits for every thread count.
//
// Every frame, the first too, goes through the same resampling: a kernel that keeps the detail
// (bicubic), on a grid a quarter of a pixel off the first frame's pixels. Resampling smooths a
// frame's noise the more the nearer a point falls between pixels; a frame left as it is keeps all
// its noise and wins every flat area, while at a quarter pixel the kernel passes about the noise
// it passes on average over the positions of the other frames. The one pass (FrameAligner, the
// live run, the focus bracket, continuous stacking) lays the frames as the two passes of a file
// run (SeriesLayout) lay them onto frame 0 at its size, bit for bit.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QPointF>
#include <QRect>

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
    // The map back; the identity for a map that cannot be inverted.
    FrameTransform inverted() const;
};

struct AlignedFrame
{
    // The frame resampled into the first frame's geometry (Format_BGR888, the first frame's
    // size); a frame not aligned is resampled where the first frame is (bilinear: given as it is).
    QImage image;
    // Format_Grayscale8 of the image's size: 255 where the resampled frame has content, 0 where
    // it does not reach. Null when the image has content everywhere (the first frame, a frame
    // not aligned).
    QImage coverage;
    // FrameAligner's: first frame to this frame, identity when not aligned (the quarter-pixel
    // grid left out); SeriesLayout's: the result's pixels to the frame's.
    FrameTransform transform;
    // Why the frame was not aligned and is laid where the first frame is: Cause::NoTexture
    // (nothing in the frame or its neighbour to measure a position by) or Cause::NoMatch (another
    // scene, too large a move). Empty for a frame aligned, and for the first.
    std::optional<Failure> failure;
};

enum class AlignKernel
{
    Linear, // bilinear on the reference's own pixels, the reference as it is (the earlier laying)
    Cubic   // bicubic on the quarter-pixel grid, every frame resampled
};

class FrameAligner
{
public:
    // AlignKernel::Linear keeps the earlier bilinear laying, as focalis-stack --resample linear
    // does.
    explicit FrameAligner(AlignKernel kernel = AlignKernel::Cubic);
    ~FrameAligner();
    FrameAligner(const FrameAligner &) = delete;
    FrameAligner &operator=(const FrameAligner &) = delete;

    // The next frame of the series, in the order taken (any format). The first becomes the
    // reference, its size the result's.
    AlignedFrame align(const QImage &frame);

    // Levels from finest to coarsest of a frame's grey pyramid; defined in the source.
    struct Pyramid;

private:
    std::unique_ptr<Pyramid> m_neighbour; // the last frame aligned
    FrameTransform m_neighbourTransform;
    QSize m_size; // the first frame's
    AlignKernel m_kernel;
};

// Alignment of a whole series in two passes, for runs that read their frames twice
// (focalis-stack): the first measures every frame (MeasureFrame, on any thread) and the steps
// between neighbours (MeasureSeries); a SeriesLayout then chooses the geometry of the result, and
// lays each frame onto it as the second pass reads it (on any thread), resampled as above
// (AlignKernel::Cubic) or bilinearly.

struct AlignSettings
{
    static constexpr int kAutoReference = -1;
    // The frame whose geometry the result takes: kAutoReference for the frame whose field the
    // others cover best (the most magnified one of a breathing series), else its position.
    int reference = kAutoReference;
    // The result keeps only the field that every aligned frame covers; else the reference's
    // size, its margins made of the frames that reach them.
    bool crop = false;
    AlignKernel kernel = AlignKernel::Cubic;
};

// What the first pass keeps of a frame: its grey pyramid (a few megabytes at most).
using FrameMeasure = std::shared_ptr<const FrameAligner::Pyramid>;
FrameMeasure MeasureFrame(const QImage &frame);

// Each frame's place in the series: frame 0 to frame k, measured against its neighbour toward
// frame 0 as FrameAligner measures it, so the transforms are FrameAligner's, bit for bit. The
// steps are measured side by side. A null measure is a frame that could not be read.
struct SeriesMotionMeasured
{
    std::vector<FrameTransform> transforms;       // identity where not aligned
    std::vector<std::optional<Failure>> failures; // as AlignedFrame's
    std::vector<char> aligned;                    // the frame takes part in the geometry
};
SeriesMotionMeasured MeasureSeries(const std::vector<FrameMeasure> &measures);

// Runs tasks 0 ... count - 1, each once, on threads of its own choosing (WorkerPool::ForEach).
using ParallelTasks = std::function<void(int count, const std::function<void(int task)> &task)>;

// The first pass as its frames are read: MeasureSeries's result, with each neighbour step
// measured as soon as both frames are in, on the thread that gave the second, so that the steps
// overlap the reading instead of following it. Add may be called from any thread, in any order,
// once a position; a position never added is a frame that could not be read. Each step's
// iterations share their sums out by `parallel` (over OpenCV's threads without it), the same
// bits either way: the last step, which the run waits for, takes the workers the readers leave.
class SeriesMeasurer
{
public:
    explicit SeriesMeasurer(int count, ParallelTasks parallel = {});
    ~SeriesMeasurer();
    SeriesMeasurer(const SeriesMeasurer &) = delete;
    SeriesMeasurer &operator=(const SeriesMeasurer &) = delete;

    void Add(const QImage &frame, int position);
    // After the last Add: the steps still missing, then the chain as MeasureSeries makes it.
    SeriesMotionMeasured Finish();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

class SeriesLayout
{
public:
    // `frameSize`: the frames' (all of one size).
    SeriesLayout(const SeriesMotionMeasured &motion, QSize frameSize, const AlignSettings &settings);

    int Reference() const { return m_reference; }
    // The result's part of the reference's frame (its pixels), and its size.
    QRect Field() const { return m_field; }
    QSize Size() const { return m_field.size(); }

    // Frame `position` laid onto the result's geometry (Format_BGR888 of Size()), with the
    // coverage where it does not reach everything; its transform takes the result's pixels to the
    // frame's. A frame not aligned is laid where frame 0 is (with the Linear kernel: given as it
    // is). With reference 0 and no crop, FrameAligner's frames of the same kernel, bit for bit.
    // With `parallel` the bicubic resampling's bands of rows are shared out by it instead of over
    // OpenCV's threads, the same bits.
    AlignedFrame Lay(const QImage &frame, int position, const ParallelTasks &parallel = {}) const;

private:
    std::vector<FrameTransform> m_toFrame; // the result's pixel to frame k's
    std::vector<std::optional<Failure>> m_failures;
    std::vector<char> m_aligned;
    QSize m_frameSize;
    AlignKernel m_kernel;
    int m_reference = 0;
    QRect m_field;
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
