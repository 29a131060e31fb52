// Driving the camera's focus control: a focus bracket (move, let the picture settle, take the
// frame, merge it, next position) and autofocus (a coarse sweep, then a finer search for the
// sharpest position of a region on the stack's own sharpness measure).
//
// Threads: UI thread only. Everything advances on the grabber's frames; nothing blocks.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TVideoGrabber;

// The focus control of the grabber's device: its range and step; not available without one.
struct FocusRange
{
    bool available = false;
    int min = 0;
    int max = 0;
    int step = 1;

    static FocusRange Of(const TVideoGrabber &grabber);
    // `position` on the control's grid (min + a whole number of steps), within the range.
    int snap(double position) const;
};

// What a bracket asks for: the focus from `start` to `end` (either direction) in `steps`
// positions, or, with a `stepSize` above 0, every `stepSize` from `start` as far as `end` goes;
// `settle` frames after each move before the frame is taken.
struct BracketPlan
{
    int start = 0;
    int end = 0;
    int steps = 10;
    int stepSize = 0;
    int settle = 2;
};

// The positions the bracket visits, in order, on the control's grid; a position the grid makes
// equal to the one before is visited once. Ends outside the range count as its edges.
std::vector<int> BracketPositions(const BracketPlan &plan, const FocusRange &range);

// Moves the focus and hands over the first frame taken after the picture has settled: the
// settle-th frame shown after the move, or the first one shown when (settle - 1/2) frame times
// have passed since the move (frames may be shown late while the program works).
class FocusStepper : public QObject
{
    Q_OBJECT
public:
    FocusStepper(TVideoGrabber &grabber, int settleFrames, QObject *parent = nullptr);

    // Writes the focus (manual mode) and waits; `settled` follows, from the event loop.
    void moveTo(int position);
    void stop();

    // How long without any frame counts as a lost camera.
    static constexpr int kStallMs = 3000;

signals:
    void settled(const QImage &frame, int position);
    // The device failed (the grabber's owner tells why: no text here) or sent no frames (the
    // text for the user).
    void lost(const QString &message);

private:
    void frameShown(qint64 stamp);

    QPointer<TVideoGrabber> m_grabber;
    int m_settle;
    bool m_waiting = false;
    int m_position = 0;
    qint64 m_movedAt = 0;
    double m_frameMicros = 0.0; // one frame's time, 0 when the rate is unknown
    int m_frames = 0;
    QTimer m_stall;
};

// Finds the position where a measure peaks on the control's grid: `coarse` positions spread over
// the range, then a golden-section search between the neighbours of the best of them, down to
// neighbouring grid positions. It asks for one position at a time and remembers every answer.
class PeakSearch
{
public:
    explicit PeakSearch(const FocusRange &range, int coarse = 10);

    // The next position to measure, or none when the search is done.
    std::optional<int> next();
    void report(int position, double value);
    // The best position measured so far (the range's minimum before any).
    int best() const;
    int measured() const { return int(m_values.size()); }

private:
    bool known(int p) const { return m_values.count(p) != 0; }

    FocusRange m_range;
    std::vector<int> m_coarse;
    bool m_fine = false;
    int m_lo = 0;
    int m_hi = 0;
    std::optional<int> m_x1, m_x2; // the inner points of [m_lo, m_hi]
    std::map<int, double> m_values;
};

// Runs a bracket: the positions in turn, each settled frame merged by `merge` (false: the frame
// could not be merged, the bracket stops). The next move is made before the merge, so that the
// picture settles while the frame is merged.
//
// With a `prepare` step (the run's alignment begun on another thread) the next move is made as
// soon as a frame has settled, the frame is prepared while the camera settles at the next focus,
// and it is merged, in order, once prepared: the waits for the camera and the alignment overlap.
class FocusBracket : public QObject
{
    Q_OBJECT
public:
    using Merge = std::function<bool(const QImage &frame)>;
    // Begins preparing `frame` for its merge and calls `ready` (on any thread) when it is done;
    // false when there is nothing to prepare (`ready` is not called then).
    using Prepare = std::function<bool(const QImage &frame, std::function<void()> ready)>;

    FocusBracket(TVideoGrabber &grabber, std::vector<int> positions, int settleFrames, Merge merge,
                 QObject *parent = nullptr);
    ~FocusBracket() override;

    // Before start.
    void setPrepare(Prepare prepare) { m_prepare = std::move(prepare); }

    void start();
    // Stops after the frame being merged, if any.
    void cancel();
    bool running() const { return m_running; }
    int merged() const { return m_merged; }
    int total() const { return int(m_positions.size()); }

signals:
    // A settled frame, about to be merged.
    void captured(const QImage &frame);
    void progress(int merged, int total);
    // complete: every position merged; otherwise cancelled or stopped, `problem` saying why
    // when it was not the user.
    void finished(bool complete, const QString &problem);

private:
    // A settled frame waiting for its merge, and whether it is ready for it.
    struct Settled
    {
        QImage frame;
        std::uint64_t number;
        bool prepared;
    };
    // Tells the bracket, from the preparing thread, that a frame is prepared: the bracket may be
    // gone by then, and the tie is cut under the lock.
    struct Relay
    {
        std::mutex mutex;
        FocusBracket *bracket = nullptr;
    };

    void settled(const QImage &frame);
    void prepared(std::uint64_t number);
    void mergeReady();
    void finish(const QString &problem);

    FocusStepper m_stepper;
    std::vector<int> m_positions;
    Merge m_merge;
    Prepare m_prepare;
    std::shared_ptr<Relay> m_relay;
    std::deque<Settled> m_ready;
    std::uint64_t m_settledCount = 0;
    int m_moved = 0; // positions moved to so far
    int m_merged = 0;
    bool m_running = false;
    bool m_merging = false;
    bool m_cancelled = false;
};

// One press of autofocus: the focus goes to the sharpest position of `region` (fractions of the
// frame), on the mean of the stack's sharpness over it with `zone`.
class AutoFocus : public QObject
{
    Q_OBJECT
public:
    AutoFocus(TVideoGrabber &grabber, const QRectF &region, int settleFrames, int zone,
              QObject *parent = nullptr);

    void start();
    void cancel();
    bool running() const { return m_running; }

signals:
    // found: the focus is at `position`, the sharpest found; otherwise stopped, `problem` saying
    // why when it was not the user.
    void finished(bool found, int position, const QString &problem);

private:
    void settled(const QImage &frame, int position);
    void finish(bool found, const QString &problem);

    QPointer<TVideoGrabber> m_grabber;
    FocusStepper m_stepper;
    QRectF m_region;
    int m_zone;
    FocusRange m_range;
    std::optional<PeakSearch> m_search;
    bool m_running = false;
};

// The centre third of the frame, autofocus's region unless the user chooses another.
inline QRectF CentreThird()
{
    return QRectF(1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0);
}

// `region` (fractions) in pixels of a frame of `size`, at least one pixel, within the frame.
QRect RegionInFrame(const QRectF &region, QSize size);
