#include "FrameAligner.h"

#include "AffineEcc.h"
#include "CubicWarp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>

namespace {

// The finest level measured has at most this many pixels: finer levels measure closer to the
// truth (neighbours differ in focus, which pulls the optimum less where more detail counts), and
// each costs four times as much; a frame of a few megapixels is measured at a quarter of its
// size, where a hundredth of a pixel is a few hundredths in the frame.
constexpr int kFinestPixels = 1 << 19;
// The coarsest level keeps a shorter side of at least this many pixels, where a neighbour's
// move of a few tens of pixels in the frame is a few pixels.
constexpr int kCoarsestSide = 64;
// Grey standard deviation at the finest level below which there is nothing to measure by.
constexpr double kMinContrast = 2.0;
// Correlation of a neighbour pair after alignment below which the frames show different things.
constexpr double kMinCorrelation = 0.5;
// A richer model of a step (identity, translation, scale-translation, scale-rotation-translation,
// affine) is kept only when it leaves this much less misfit (1 - correlation) than the simpler one
// chosen: focus differences between neighbours make the fit wander by hundredths of a pixel, which
// lowers the misfit far less, while a real move of a tenth of a pixel lowers it clearly. Breathing
// and drift turn nothing: where light out of focus spreads over its neighbours, the affine fit
// turns by a few hundredths of a degree a step, which the chain adds up to a few tenths of a pixel
// at the corners; a turn is kept only where it clearly fits better.
constexpr double kModelGain = 0.02;
// The same for the two parameters (shear, unequal scales) that the affine map adds.
constexpr double kAffineGain = 0.05;
// A step between neighbours moves no corner of the frame farther than this share of its diagonal.
constexpr double kMaxCornerMove = 0.1;
// The smoothing of both images before ECC compares them (gaussian sigma, pixels of the frame):
// enough that the detail which one neighbour shows sharp and the other blurred weighs less than
// the shapes both show. Over synthetic series of neighbours one layer apart in focus, 2.3 left the
// scale closer to the truth than 1.7 or 2.9. A reduced level already carries the smoothing of its
// reduction, and more than this, on the real series, drew the scale off what the frames measure
// at full size.
constexpr double kEccSmoothing = 2.3;
// Where the ECC smoothing stops being worth a filter (sigma in pixels of the level).
constexpr double kNegligibleSmoothing = 0.3;
// Smallest part of a level, in pixels a side, that ECC compares.
constexpr int kMinComparedSide = 24;

cv::Mat view(const QImage &image, int type)
{
    // OpenCV only reads through this header: the const_cast gives it the row pointer it wants.
    return cv::Mat(image.height(), image.width(), type, const_cast<uchar *>(image.constBits()),
                   std::size_t(image.bytesPerLine()));
}

cv::Mat writableView(QImage &image, int type)
{
    return cv::Mat(image.height(), image.width(), type, image.bits(), std::size_t(image.bytesPerLine()));
}

cv::Matx23d toMatx(const FrameTransform &t)
{
    return {t.m[0], t.m[1], t.m[2], t.m[3], t.m[4], t.m[5]};
}

FrameTransform fromMatx(const cv::Matx23d &w)
{
    return {{w(0, 0), w(0, 1), w(0, 2), w(1, 0), w(1, 1), w(1, 2)}};
}

// Where the affine map `a` takes the point `p`.
cv::Point2d mapPoint(const cv::Matx23d &a, cv::Point2d p)
{
    return {a(0, 0) * p.x + a(0, 1) * p.y + a(0, 2), a(1, 0) * p.x + a(1, 1) * p.y + a(1, 2)};
}

// Pyramid levels (0 = the frame) from the finest to the coarsest measured, for a frame size.
struct LevelRange
{
    int finest = 0;
    int coarsest = 0;
};

LevelRange levelsFor(QSize size)
{
    LevelRange range;
    while (double(size.width() >> range.finest) * double(size.height() >> range.finest) > kFinestPixels)
        ++range.finest;
    range.coarsest = range.finest;
    while (std::min(size.width(), size.height()) >> (range.coarsest + 1) >= kCoarsestSide)
        ++range.coarsest;
    return range;
}

// The closest scale-rotation-translation to an affine map, taking the same point to the same
// place at `centre` (the middle of the frame, where the two maps then agree best).
cv::Matx23d similarityOf(const cv::Matx23d &a, cv::Point2d centre)
{
    const double p = 0.5 * (a(0, 0) + a(1, 1));
    const double q = 0.5 * (a(1, 0) - a(0, 1));
    const cv::Point2d to = mapPoint(a, centre);
    return {p, -q, to.x - (p * centre.x - q * centre.y), q, p, to.y - (q * centre.x + p * centre.y)};
}

// The closest scale-translation to an affine map (breathing and drift, no turn), taking the frame's
// centre where `a` takes it.
cv::Matx23d scalingOf(const cv::Matx23d &a, cv::Point2d centre)
{
    const double p = 0.5 * (a(0, 0) + a(1, 1));
    const cv::Point2d to = mapPoint(a, centre);
    return {p, 0.0, to.x - p * centre.x, 0.0, p, to.y - p * centre.y};
}

// The translation that takes the frame's centre where `a` takes it.
cv::Matx23d translationOf(const cv::Matx23d &a, cv::Point2d centre)
{
    const cv::Point2d to = mapPoint(a, centre);
    return {1.0, 0.0, to.x - centre.x, 0.0, 1.0, to.y - centre.y};
}

// Largest distance that `step` moves a corner of a frame of `size`.
double cornerMove(const cv::Matx23d &step, QSize size)
{
    double move = 0.0;
    for (const cv::Point2d corner :
         {cv::Point2d(0, 0), cv::Point2d(size.width() - 1, 0), cv::Point2d(0, size.height() - 1),
          cv::Point2d(size.width() - 1, size.height() - 1)})
        move = std::max(move, cv::norm(mapPoint(step, corner) - corner));
    return move;
}

} // namespace

struct FrameAligner::Pyramid
{
    LevelRange range;
    QSize size; // of the frame
    // smoothed[i]: level range.finest + i in floats, smoothed for ECC over the whole level.
    std::vector<cv::Mat> smoothed;
    // samples[i]: smoothed[i] with its gradients, for warping it onto its neighbour's.
    std::vector<EccImage> samples;
    std::vector<int> inset; // pixels along smoothed[i]'s edges not made of its own content
    bool textured = false;  // the finest level has contrast enough to measure by

    // With `parallel`, the grey frame's and each level's gradients' bands of rows are shared out
    // by it (the same bits).
    Pyramid(const QImage &frame, LevelRange levels, const ParallelTasks &parallel = {})
        : range(levels), size(frame.size())
    {
        cv::Mat grey;
        const cv::Mat colour = view(frame, CV_8UC3);
        if (parallel) {
            grey.create(colour.size(), CV_8U);
            constexpr int kBandRows = 64;
            const int bands = (colour.rows + kBandRows - 1) / kBandRows;
            parallel(bands, [&](int b) {
                const cv::Range rows(b * kBandRows, std::min(colour.rows, (b + 1) * kBandRows));
                cv::Mat part = grey.rowRange(rows);
                cv::cvtColor(colour.rowRange(rows), part, cv::COLOR_BGR2GRAY);
            });
        } else {
            cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        }
        for (int l = 0; l < range.finest; ++l)
            cv::pyrDown(grey, grey);
        cv::Scalar mean, deviation;
        cv::meanStdDev(grey, mean, deviation);
        textured = deviation[0] >= kMinContrast;
        for (int l = range.finest;; ++l) {
            cv::Mat soft;
            grey.convertTo(soft, CV_32F);
            // pyrDown's own smoothing, in frame pixels: sigma 1 at each reduction, of that level.
            const double reduced = std::sqrt((std::pow(4.0, l) - 1.0) / 3.0);
            const double sigma =
                std::sqrt(std::max(0.0, kEccSmoothing * kEccSmoothing - reduced * reduced)) / double(1 << l);
            int reach = 0;
            if (sigma >= kNegligibleSmoothing) {
                reach = int(std::ceil(3.0 * sigma));
                cv::GaussianBlur(soft, soft, cv::Size(2 * reach + 1, 2 * reach + 1), sigma, sigma);
            }
            smoothed.push_back(soft);
            samples.emplace_back(soft, parallel);
            // A reduced level mirrors its finer level along the edges: about two of its pixels.
            // ECC's gradient takes one pixel more.
            inset.push_back(reach + (l > 0 ? 2 : 0) + 1);
            if (l == range.coarsest)
                break;
            cv::pyrDown(grey, grey);
        }
    }
};

namespace {

// The part of `from` (a level of `size`) that ECC compares with `to` laid on it by `warp`: the
// pixels whose smoothing saw only the level's own pixels and that `warp` takes to such pixels of
// `to`, less one pixel for the little that the warp still moves. Along the frames' edges the
// smoothing sees a mirror image, and resampling blends in black beyond them; neighbours whose
// scale differs put those edges at different points of the object, and compared there they pull
// the estimate of the scale off by a few hundred-thousandths per step.
cv::Rect comparedPart(const cv::Matx23d &warp, cv::Size size, int inset)
{
    const double left = inset, top = inset, right = size.width - 1 - inset, bottom = size.height - 1 - inset;
    cv::Matx23d back;
    cv::invertAffineTransform(warp, back);
    double x0 = left, y0 = top, x1 = right, y1 = bottom;
    const cv::Point2d topLeft = mapPoint(back, {left, top}), topRight = mapPoint(back, {right, top}),
                      bottomLeft = mapPoint(back, {left, bottom}),
                      bottomRight = mapPoint(back, {right, bottom});
    x0 = std::max({x0, topLeft.x, bottomLeft.x});
    x1 = std::min({x1, topRight.x, bottomRight.x});
    y0 = std::max({y0, topLeft.y, topRight.y});
    y1 = std::min({y1, bottomLeft.y, bottomRight.y});
    const int first = int(std::ceil(x0)) + 1, last = int(std::floor(x1)) - 1;
    const int firstRow = int(std::ceil(y0)) + 1, lastRow = int(std::floor(y1)) - 1;
    if (last - first + 1 < kMinComparedSide || lastRow - firstRow + 1 < kMinComparedSide)
        return {};
    return {first, firstRow, last - first + 1, lastRow - firstRow + 1};
}

// ECC on one level: `warp` (from's points to to's) refined; false where it does not converge.
bool refineOnLevel(const cv::Mat &from, const EccImage &to, int inset, cv::Matx23d &warp,
                   const cv::TermCriteria &criteria, const ParallelTasks &parallel)
{
    const cv::Rect part = comparedPart(warp, from.size(), inset);
    if (part.empty())
        return false;
    // ECC works in the part's own pixels: p = p' + origin.
    const cv::Point2d origin(part.x, part.y);
    const cv::Point2d shift = mapPoint(warp, origin);
    cv::Matx23d local(warp(0, 0), warp(0, 1), shift.x, warp(1, 0), warp(1, 1), shift.y);
    if (!RefineAffineEcc(from(part), to, local, criteria, parallel))
        return false;
    const cv::Matx22d a(local(0, 0), local(0, 1), local(1, 0), local(1, 1));
    const cv::Vec2d at = a * cv::Vec2d(origin.x, origin.y);
    warp = {a(0, 0), a(0, 1), local(0, 2) - at[0], a(1, 0), a(1, 1), local(1, 2) - at[1]};
    return true;
}

// The step that takes points of `from` to the same points of `to`, in frame pixels.
std::optional<cv::Matx23d> estimateStep(const FrameAligner::Pyramid &from, const FrameAligner::Pyramid &to,
                                        const ParallelTasks &parallel = {})
{
    cv::Matx23d affine(1.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    const int levels = int(from.smoothed.size());
    for (int i = levels - 1; i >= 0; --i) {
        if (i + 1 < levels) {
            // One level finer: the same map with twice the translation.
            affine(0, 2) *= 2.0;
            affine(1, 2) *= 2.0;
        }
        const bool finest = i == 0;
        // Each level starts close to its optimum: a few iterations settle it.
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 10,
                                        finest ? 1e-5 : 1e-4);
        if (!refineOnLevel(from.smoothed[std::size_t(i)], to.samples[std::size_t(i)],
                           from.inset[std::size_t(i)], affine, criteria, parallel))
            return std::nullopt; // no convergence: nothing that matches
    }
    const cv::Mat &fromFinest = from.smoothed.front();
    const cv::Point2d centre(0.5 * (fromFinest.cols - 1), 0.5 * (fromFinest.rows - 1));
    struct Model
    {
        cv::Matx23d map;
        double gain; // needed over the simpler model chosen
    };
    const Model models[] = {{cv::Matx23d(1.0, 0.0, 0.0, 0.0, 1.0, 0.0), 0.0},
                            {translationOf(affine, centre), kModelGain},
                            {scalingOf(affine, centre), kModelGain},
                            {similarityOf(affine, centre), kModelGain},
                            {affine, kAffineGain}};
    // Each model's correlation of the finest levels, `to` laid on `from` bilinearly over the
    // pixels it covers; both are smoothed, so that the softening of the resampling, which varies
    // with the fraction of a pixel, barely counts. The fits are measured side by side, compared
    // in order.
    std::vector<cv::Matx23d> maps;
    for (const Model &model : models)
        maps.push_back(model.map);
    const std::vector<double> correlations =
        WarpedCorrelations(fromFinest, to.samples.front(), maps, parallel);
    double misfits[std::size(models)];
    for (std::size_t m = 0; m < std::size(models); ++m)
        misfits[m] = 1.0 - correlations[m];
    cv::Matx23d step = models[0].map;
    double misfit = misfits[0];
    for (std::size_t m = 1; m < std::size(models); ++m) {
        const double candidate = misfits[m];
        if (candidate < misfit * (1.0 - models[m].gain)) {
            step = models[m].map;
            misfit = candidate;
        }
    }
    if (1.0 - misfit < kMinCorrelation)
        return std::nullopt;
    const double scale = double(1 << from.range.finest);
    step(0, 2) *= scale;
    step(1, 2) *= scale;
    if (cornerMove(step, from.size) > kMaxCornerMove * std::hypot(from.size.width(), from.size.height()))
        return std::nullopt;
    return step;
}

// The pixels of a `size` image resampled through `map` whose source point lies within the
// frame, so that bilinear resampling takes only the frame's own pixels there. A source point
// on the frame's last row or column takes its neighbour beyond with weight 0, and OpenCV's
// rounding of the point to 1/32 pixel keeps a point inside inside.
// `reach`: how far beyond the frame's edge pixels a source point still counts as inside (a
// resampler that repeats the edge, a fraction of a pixel out).
QImage coverageOf(const cv::Matx23d &map, QSize frame, QSize size, double reach = 0.0)
{
    QImage coverage(size, QImage::Format_Grayscale8);
    const auto inside = [&](int x, int y) {
        const cv::Point2d source = mapPoint(map, cv::Point2d(x, y));
        return source.x >= -reach && source.y >= -reach && source.x <= frame.width() - 1 + reach &&
               source.y <= frame.height() - 1 + reach;
    };
    // Along a row the source point moves on a line, so the covered pixels are one run: found
    // from the line's crossings, then settled by testing its ends.
    const auto crossings = [](double slope, double start, double limit, double &lo, double &hi) {
        if (slope == 0.0) {
            if (start < 0.0 || start > limit)
                lo = 1.0, hi = 0.0;
            return;
        }
        const double a = -start / slope, b = (limit - start) / slope;
        lo = std::max(lo, std::min(a, b));
        hi = std::min(hi, std::max(a, b));
    };
    for (int y = 0; y < size.height(); ++y) {
        uchar *row = coverage.scanLine(y);
        std::memset(row, 0, std::size_t(size.width()));
        double lo = 0.0, hi = size.width() - 1;
        crossings(map(0, 0), map(0, 1) * y + map(0, 2) + reach, frame.width() - 1 + 2 * reach, lo, hi);
        crossings(map(1, 0), map(1, 1) * y + map(1, 2) + reach, frame.height() - 1 + 2 * reach, lo, hi);
        if (!(lo <= hi))
            continue;
        int first = std::max(int(std::floor(lo)) - 1, 0),
            last = std::min(int(std::ceil(hi)) + 1, size.width() - 1);
        while (first <= last && !inside(first, y))
            ++first;
        while (last >= first && !inside(last, y))
            --last;
        if (first <= last)
            std::memset(row + first, 255, std::size_t(last - first + 1));
    }
    return coverage;
}

} // namespace

FrameTransform FrameTransform::then(const FrameTransform &next) const
{
    const auto &t = m;
    const auto &n = next.m;
    return {{n[0] * t[0] + n[1] * t[3], n[0] * t[1] + n[1] * t[4], n[0] * t[2] + n[1] * t[5] + n[2],
             n[3] * t[0] + n[4] * t[3], n[3] * t[1] + n[4] * t[4], n[3] * t[2] + n[4] * t[5] + n[5]}};
}

FrameTransform FrameTransform::inverted() const
{
    cv::Matx23d back;
    cv::invertAffineTransform(toMatx(*this), back);
    return fromMatx(back);
}

namespace {

// The grid of the cubic layout lies this far off the reference's pixels (see AlignKernel).
constexpr double kCubicGridOffset = 0.25;

FrameTransform shift(double dx, double dy)
{
    return {{1.0, 0.0, dx, 0.0, 1.0, dy}};
}

// `frame` (Format_BGR888) laid onto a `size` sized geometry whose pixels `toFrame` takes to the
// frame's, with the coverage where it does not reach everything.
AlignedFrame layFrame(const QImage &frame, const FrameTransform &toFrame, QSize size, AlignKernel kernel,
                      const ParallelTasks &parallel)
{
    AlignedFrame out;
    out.transform = toFrame;
    const cv::Matx23d map = toMatx(toFrame);
    // The cubic grid's last points lie a quarter pixel beyond the reference's edge pixels, which
    // the resampler repeats.
    QImage coverage =
        coverageOf(map, frame.size(), size, kernel == AlignKernel::Cubic ? kCubicGridOffset : 0.0);
    // Only the covered rows and columns are resampled; the rest stays black.
    int top = size.height(), bottom = -1, left = size.width(), right = -1;
    bool whole = true; // each row is one run of covered pixels
    for (int y = 0; y < size.height(); ++y) {
        const uchar *row = coverage.constScanLine(y);
        const uchar *first = std::find(row, row + size.width(), uchar(255));
        if (first == row + size.width()) {
            whole = false;
            continue;
        }
        const uchar *last = std::find(std::make_reverse_iterator(row + size.width()),
                                      std::make_reverse_iterator(row), uchar(255))
                                .base() -
                            1;
        whole = whole && first == row && last == row + size.width() - 1;
        top = std::min(top, y), bottom = y;
        left = std::min(left, int(first - row)), right = std::max(right, int(last - row));
    }
    out.image = QImage(size, QImage::Format_BGR888);
    // What the resampling does not write is black.
    if (bottom < 0 || top > 0 || left > 0 || bottom < size.height() - 1 || right < size.width() - 1)
        out.image.fill(Qt::black);
    if (bottom >= 0) {
        const cv::Rect part(left, top, right - left + 1, bottom - top + 1);
        const cv::Matx23d partMap = toMatx(shift(left, top).then(out.transform));
        cv::Mat laid = writableView(out.image, CV_8UC3)(part);
        if (kernel == AlignKernel::Cubic)
            WarpCubicBgr(view(frame, CV_8UC3), laid, partMap, parallel);
        else
            cv::warpAffine(view(frame, CV_8UC3), laid, partMap, part.size(),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    }
    if (!whole)
        out.coverage = std::move(coverage);
    return out;
}

// MeasureFrame, the bands of its work shared out by `parallel` where given.
FrameMeasure measureFrame(const QImage &input, const ParallelTasks &parallel)
{
    const QImage frame = input.convertToFormat(QImage::Format_BGR888);
    return std::make_shared<const FrameAligner::Pyramid>(frame, levelsFor(frame.size()), parallel);
}

} // namespace

FrameAligner::FrameAligner(AlignKernel kernel) : m_kernel(kernel) {}
FrameAligner::~FrameAligner() = default;

AlignedFrame FrameAligner::align(const QImage &input)
{
    AlignedFrame out;
    const QImage frame = input.convertToFormat(QImage::Format_BGR888);
    const bool first = !m_neighbour;
    if (first) {
        m_size = frame.size();
        m_neighbour = std::make_unique<Pyramid>(frame, levelsFor(m_size));
    } else {
        auto pyramid = std::make_unique<Pyramid>(frame, m_neighbour->range);
        std::optional<cv::Matx23d> step;
        if (!pyramid->textured || !m_neighbour->textured)
            out.failure = Failure(Failure::Cause::NoTexture);
        else if (!(step = estimateStep(*m_neighbour, *pyramid)))
            out.failure = Failure(Failure::Cause::NoMatch);
        if (!out.failure) {
            out.transform = m_neighbourTransform.then(fromMatx(*step));
            m_neighbour = std::move(pyramid);
            m_neighbourTransform = out.transform;
        }
    }
    if (m_kernel == AlignKernel::Cubic) {
        // Laid as SeriesLayout lays it onto frame 0 at the size of frame 0: on the quarter-pixel
        // grid, a frame not aligned where frame 0 is.
        const FrameTransform grid = shift(kCubicGridOffset, kCubicGridOffset);
        const AlignedFrame laid = layFrame(frame, grid.then(out.transform), m_size, m_kernel, {});
        out.image = laid.image;
        out.coverage = laid.coverage;
        return out;
    }
    if (first || out.failure) {
        out.image = frame;
        return out;
    }
    // Bilinear resampling into the first frame's geometry; what the frame does not reach is
    // marked in the coverage, so its fill never counts.
    const cv::Matx23d map = toMatx(out.transform);
    const cv::Size size(m_size.width(), m_size.height());
    out.image = QImage(m_size, QImage::Format_BGR888);
    cv::Mat laid = writableView(out.image, CV_8UC3);
    cv::warpAffine(view(frame, CV_8UC3), laid, map, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT);
    out.coverage = coverageOf(map, frame.size(), m_size);
    return out;
}

FrameMeasure MeasureFrame(const QImage &input)
{
    return measureFrame(input, {});
}

namespace {

using Step = std::optional<cv::Matx23d>;

// Frames a and b can be measured against each other.
bool comparable(const std::vector<FrameMeasure> &measures, int a, int b)
{
    const FrameMeasure &from = measures[std::size_t(a)], &to = measures[std::size_t(b)];
    return from && to && from->size == to->size && from->textured && to->textured;
}

// Each frame's place from the steps between neighbours (steps[k]: frame k - 1 to k, measured
// where both are comparable); a frame after one that turned out unaligned is measured against
// the last aligned one.
SeriesMotionMeasured chainOf(const std::vector<FrameMeasure> &measures, const std::vector<Step> &steps)
{
    const int count = int(measures.size());
    SeriesMotionMeasured out;
    out.transforms.assign(std::size_t(count), FrameTransform{});
    out.failures.assign(std::size_t(count), std::nullopt);
    out.aligned.assign(std::size_t(count), 0);
    int neighbour = -1;
    for (int k = 0; k < count; ++k) {
        const std::size_t i = std::size_t(k);
        if (!measures[i])
            continue;
        if (neighbour < 0) {
            neighbour = k; // the first frame read: the chain's start
            out.aligned[i] = 1;
            continue;
        }
        const FrameAligner::Pyramid &from = *measures[std::size_t(neighbour)];
        if (!from.textured || !measures[i]->textured) {
            out.failures[i] = Failure(Failure::Cause::NoTexture);
            continue;
        }
        const Step step =
            neighbour == k - 1
                ? steps[i]
                : (from.size == measures[i]->size ? estimateStep(from, *measures[i]) : std::nullopt);
        if (!step) {
            out.failures[i] = Failure(Failure::Cause::NoMatch);
            continue;
        }
        out.transforms[i] = out.transforms[std::size_t(neighbour)].then(fromMatx(*step));
        out.aligned[i] = 1;
        neighbour = k;
    }
    return out;
}

// The neighbour steps not yet measured (`done[k]` false), side by side.
void measureMissingSteps(const std::vector<FrameMeasure> &measures, std::vector<Step> &steps,
                         const std::vector<char> &done)
{
    const int count = int(measures.size());
    cv::parallel_for_(cv::Range(1, std::max(count, 1)), [&](const cv::Range &range) {
        for (int k = range.start; k < range.end; ++k)
            if (!done[std::size_t(k)] && comparable(measures, k - 1, k))
                steps[std::size_t(k)] =
                    estimateStep(*measures[std::size_t(k - 1)], *measures[std::size_t(k)]);
    });
}

} // namespace

SeriesMotionMeasured MeasureSeries(const std::vector<FrameMeasure> &measures)
{
    const std::size_t count = std::max<std::size_t>(measures.size(), 1);
    std::vector<Step> steps(count);
    measureMissingSteps(measures, steps, std::vector<char>(count, 0));
    return chainOf(measures, steps);
}

struct SeriesMeasurer::State
{
    std::mutex mutex;
    std::vector<FrameMeasure> measures;
    std::vector<Step> steps; // steps[k]: frame k - 1 to frame k
    std::vector<char> taken; // steps[k] is being or has been measured
    // Second steps of a frame whose neighbours on both sides were in, measured on their own
    // threads; waited for in Finish (and by the destructor).
    std::vector<std::future<void>> beside;
    // Measures and steps under way. While more than kSharedBeside are, each keeps to its own
    // thread: they share the workers among themselves already, and handing every iteration's
    // bands over to the workers as well only costs the hand-over. The last ones, which the run
    // waits for, take the workers left.
    static constexpr int kSharedBeside = 2;
    std::atomic<int> busy{0};
    ParallelTasks parallel; // the caller's, shared out while few are busy; empty: OpenCV's threads

    struct Busy
    {
        explicit Busy(std::atomic<int> &count) : count(count) { ++count; }
        ~Busy() { --count; }
        std::atomic<int> &count;
    };
};

SeriesMeasurer::SeriesMeasurer(int count, ParallelTasks parallel) : m_state(std::make_unique<State>())
{
    if (parallel) {
        m_state->parallel = [state = m_state.get(),
                             pool = std::move(parallel)](int tasks, const std::function<void(int)> &task) {
            if (state->busy.load() <= State::kSharedBeside) {
                pool(tasks, task);
                return;
            }
            for (int k = 0; k < tasks; ++k)
                task(k);
        };
    }
    const std::size_t n = std::size_t(std::max(count, 0));
    m_state->measures.resize(n);
    m_state->steps.resize(std::max<std::size_t>(n, 1));
    m_state->taken.assign(std::max<std::size_t>(n, 1), 0);
}

SeriesMeasurer::~SeriesMeasurer() = default;

void SeriesMeasurer::Add(const QImage &frame, int position)
{
    State &s = *m_state;
    const FrameMeasure measure = [&] {
        const State::Busy busy(s.busy);
        return measureFrame(frame, s.parallel);
    }();
    const int count = int(s.measures.size());
    // The steps to the neighbours already in are this thread's to measure.
    std::vector<int> mine;
    {
        const std::lock_guard lock(s.mutex);
        s.measures[std::size_t(position)] = measure;
        for (const int k : {position, position + 1}) {
            if (k < 1 || k >= count || s.taken[std::size_t(k)] || !s.measures[std::size_t(k - 1)] ||
                !s.measures[std::size_t(k)])
                continue;
            s.taken[std::size_t(k)] = 1;
            mine.push_back(k);
        }
    }
    // The measures are never replaced once in: read without the lock.
    const auto measureStep = [&s](int k) {
        Step step;
        const State::Busy busy(s.busy);
        if (comparable(s.measures, k - 1, k))
            step = estimateStep(*s.measures[std::size_t(k - 1)], *s.measures[std::size_t(k)], s.parallel);
        const std::lock_guard lock(s.mutex);
        s.steps[std::size_t(k)] = step;
    };
    // A frame that joins two neighbours leaves one of its steps to a thread of its own, so that
    // no reader measures two steps one after the other while others wait for it.
    if (mine.size() == 2) {
        std::future<void> second = std::async(std::launch::async, measureStep, mine[1]);
        const std::lock_guard lock(s.mutex);
        s.beside.push_back(std::move(second));
        mine.pop_back();
    }
    for (const int k : mine)
        measureStep(k);
}

SeriesMotionMeasured SeriesMeasurer::Finish()
{
    State &s = *m_state;
    std::vector<std::future<void>> beside;
    {
        const std::lock_guard lock(s.mutex);
        beside = std::move(s.beside);
    }
    for (std::future<void> &step : beside)
        step.get(); // rethrows what the step threw (std::bad_alloc)
    const std::lock_guard lock(s.mutex);
    measureMissingSteps(s.measures, s.steps, s.taken);
    return chainOf(s.measures, s.steps);
}

namespace {

// The part of the reference's grid (points i + offset, j + offset) that `toFrame` (reference
// pixel to frame pixel) takes within a `frame` sized frame: whole grid positions, possibly empty.
QRect coveredGrid(const FrameTransform &toFrame, QSize frame, QSize reference, double offset)
{
    const FrameTransform back = toFrame.inverted();
    const double w = frame.width() - 1, h = frame.height() - 1;
    const QPointF c00 = back.map({0, 0}), c10 = back.map({w, 0}), c01 = back.map({0, h}),
                  c11 = back.map({w, h});
    // Near-similarity maps: the quad's inner bounds, then shrunk until its corners are inside.
    int x0 = std::max(0, int(std::ceil(std::max(c00.x(), c01.x()) - offset)));
    int x1 = std::min(reference.width() - 1, int(std::floor(std::min(c10.x(), c11.x()) - offset)));
    int y0 = std::max(0, int(std::ceil(std::max(c00.y(), c10.y()) - offset)));
    int y1 = std::min(reference.height() - 1, int(std::floor(std::min(c01.y(), c11.y()) - offset)));
    const auto inside = [&](int x, int y) {
        const QPointF p = toFrame.map({x + offset, y + offset});
        return p.x() >= 0.0 && p.y() >= 0.0 && p.x() <= w && p.y() <= h;
    };
    while (x0 <= x1 && y0 <= y1 && !(inside(x0, y0) && inside(x1, y0) && inside(x0, y1) && inside(x1, y1))) {
        ++x0, --x1, ++y0, --y1;
    }
    if (x0 > x1 || y0 > y1)
        return {};
    return QRect(QPoint(x0, y0), QPoint(x1, y1));
}

} // namespace

SeriesLayout::SeriesLayout(const SeriesMotionMeasured &motion, QSize frameSize, const AlignSettings &settings)
    : m_failures(motion.failures), m_aligned(motion.aligned), m_frameSize(frameSize),
      m_kernel(settings.kernel)
{
    const int count = int(motion.transforms.size());
    const double offset = m_kernel == AlignKernel::Cubic ? kCubicGridOffset : 0.0;
    // Reference pixel to frame k's pixel, for reference r.
    const auto toFrame = [&](int r, int k) {
        return motion.transforms[std::size_t(r)].inverted().then(motion.transforms[std::size_t(k)]);
    };
    // The grid positions of reference r that every aligned frame covers.
    const auto common = [&](int r) {
        QRect field(QPoint(0, 0), frameSize);
        for (int k = 0; k < count && !field.isEmpty(); ++k)
            if (motion.aligned[std::size_t(k)])
                field &= coveredGrid(toFrame(r, k), frameSize, frameSize, offset);
        return field;
    };
    const auto aligned = [&](int k) { return k >= 0 && k < count && motion.aligned[std::size_t(k)]; };
    if (settings.reference != AlignSettings::kAutoReference) {
        m_reference = aligned(settings.reference) ? settings.reference : 0;
    } else {
        // The frame whose field the others cover best; the first of equals.
        qint64 best = -1;
        for (int r = 0; r < count; ++r) {
            if (!aligned(r))
                continue;
            const QRect field = common(r);
            const qint64 area = qint64(field.width()) * field.height();
            if (area > best)
                best = area, m_reference = r;
        }
    }
    m_field = QRect(QPoint(0, 0), frameSize);
    if (settings.crop && count > 0) {
        const QRect field = common(m_reference);
        if (!field.isEmpty())
            m_field = field;
    }
    // A frame not aligned is taken where frame 0 is.
    m_toFrame.resize(std::size_t(count));
    const FrameTransform grid = shift(m_field.x() + offset, m_field.y() + offset);
    for (int k = 0; k < count; ++k) {
        const FrameTransform toK = aligned(k) ? toFrame(m_reference, k) : toFrame(m_reference, 0);
        m_toFrame[std::size_t(k)] = grid.then(toK);
    }
}

AlignedFrame SeriesLayout::Lay(const QImage &input, int position, const ParallelTasks &parallel) const
{
    AlignedFrame out;
    const std::size_t k = std::size_t(position);
    out.failure = m_failures[k];
    const QImage frame = input.convertToFormat(QImage::Format_BGR888);
    const QSize size = m_field.size();
    const bool asGiven = m_kernel == AlignKernel::Linear && position == m_reference && size == frame.size() &&
                         m_field.topLeft().isNull();
    if (asGiven || (m_kernel == AlignKernel::Linear && !m_aligned[k])) {
        // The earlier bilinear laying: the reference and the frames not aligned as they are.
        out.image = frame;
        return out;
    }
    const AlignedFrame laid = layFrame(frame, m_toFrame[k], size, m_kernel, parallel);
    out.image = laid.image;
    out.coverage = laid.coverage;
    out.transform = laid.transform;
    return out;
}

void SetAlignmentThreads(int threads)
{
    cv::setNumThreads(threads > 0 ? threads : -1); // -1: OpenCV's default, all cores
}

AlignedFrame AlignFrame(FrameAligner *aligner, const QImage &frame)
{
    if (aligner)
        return aligner->align(frame);
    AlignedFrame out;
    out.image = frame;
    return out;
}
