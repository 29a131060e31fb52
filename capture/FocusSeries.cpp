/*
 * Drives the focus through one chain: a stepper writes a position, waits for the picture to settle
 * and emits the frame, and its owner then merges or measures that frame and asks for the next
 * move. The bracket takes its positions from a list fixed beforehand and keeps settled frames in a
 * queue until their merges, while autofocus asks a search for each position after reporting the
 * value of the last. Each run ends through its owner's finish, which stops the stepper and emits
 * finished. Positions computed here are snapped to the control's grid, which the search relies on
 * when it steps between neighbours.
 */
#include "FocusSeries.h"

#include "FocusMeasure.h"
#include "TVideoGrabber.h"
#include "VideoSource.h"

#include <algorithm>
#include <cmath>

FocusRange FocusRange::Of(const TVideoGrabber &grabber)
{
    FocusRange r;
    r.available = grabber.IsCameraControlSettingAvailable(cc_Focus);
    if (!r.available)
        return r;
    r.min = grabber.CameraControlMin(cc_Focus);
    // snap clamps between min and max and divides by step, so max must not fall below min nor step
    // below 1.
    r.max = std::max(r.min, grabber.CameraControlMax(cc_Focus));
    r.step = std::max(1, grabber.CameraControlStep(cc_Focus));
    return r;
}

// The step index is clamped as well as the position, because max need not lie on the grid. With
// min 0, max 255 and step 10, position 255 rounds to index 26, is held at 25 and gives 250.
int FocusRange::snap(double position) const
{
    const double clamped = std::clamp(position, double(min), double(max));
    const long k = std::lround((clamped - min) / step);
    const long top = (long(max) - min) / step;
    return min + int(std::clamp(k, 0L, top)) * step;
}

std::vector<int> BracketPositions(const BracketPlan &plan, const FocusRange &range)
{
    std::vector<int> positions;
    // Positions run in one direction, so equal ones are always adjacent and comparing with the
    // last is enough.
    const auto add = [&](double p) {
        const int snapped = range.snap(p);
        if (positions.empty() || positions.back() != snapped)
            positions.push_back(snapped);
    };
    // Ends outside the range are taken at its edges, and the steps spread between them.
    const double start = std::clamp(plan.start, range.min, range.max);
    const double end = std::clamp(plan.end, range.min, range.max);
    if (plan.stepSize > 0) {
        const double dir = end >= start ? 1.0 : -1.0;
        // The end is visited only when a whole number of steps reaches it: 0 to 25 by 10 gives
        // floor(2.5) + 1 = 3 positions, 0, 10 and 20.
        const long count = long(std::floor(std::fabs(end - start) / plan.stepSize)) + 1;
        for (long i = 0; i < count; ++i)
            add(start + dir * double(i) * plan.stepSize);
    } else if (plan.steps <= 1) {
        add(start);
    } else {
        // Both ends are included: 0 to 100 in 5 steps gives 0, 25, 50, 75, 100, each then snapped.
        // The division needs at least two steps, hence the branch above.
        for (int i = 0; i < plan.steps; ++i)
            add(start + (end - start) * i / (plan.steps - 1));
    }
    return positions;
}

FocusStepper::FocusStepper(TVideoGrabber &grabber, int settleFrames, QObject *parent)
    : QObject(parent), m_grabber(&grabber), m_settle(std::max(0, settleFrames))
{
    connect(&grabber, &TVideoGrabber::frameShown, this, &FocusStepper::frameShown);
    // The main window tells the device's failure itself.
    connect(&grabber, &TVideoGrabber::failed, this, [this] {
        if (!m_waiting)
            return;
        stop();
        emit lost(QString());
    });
    m_stall.setSingleShot(true);
    m_stall.setInterval(kStallMs);
    connect(&m_stall, &QTimer::timeout, this, [this] {
        stop();
        emit lost(QStringLiteral("Камера не присылает кадры."));
    });
}

void FocusStepper::moveTo(int position)
{
    m_position = position;
    m_frames = 0;
    m_waiting = true;
    if (m_grabber)
        m_grabber->SetCameraControl(cc_Focus, false, false, position);
    // Read after the focus write returns, so frames stamped while the write was under way are
    // rejected too. It must be the clock that stamps the frames, as frameShown subtracts one from
    // the other.
    m_movedAt = videograbber::MonotonicMicros();
    const double rate = m_grabber ? m_grabber->FrameRate() : 0.0;
    m_frameMicros = rate > 0.0 ? 1.0e6 / rate : 0.0;
    m_stall.start();
}

void FocusStepper::stop()
{
    m_waiting = false;
    m_stall.stop();
}

void FocusStepper::frameShown(qint64 stamp)
{
    if (!m_waiting || !m_grabber)
        return;
    // Any frame proves the camera alive, even one too old to count, so the timer measures silence
    // and not settling time.
    m_stall.start();
    // A frame stamped before the move may have been exposed at the old focus.
    if (stamp <= m_movedAt)
        return;
    ++m_frames;
    const bool counted = m_frames >= m_settle;
    // With settle 2 at 25 frames a second, a frame takes 40000 µs and the first one stamped 60000
    // µs or more after the move is accepted, even if it is the first shown. Without a known rate
    // only the count decides.
    const bool timed = m_frameMicros > 0.0 && double(stamp - m_movedAt) >= (m_settle - 0.5) * m_frameMicros;
    if (!counted && !timed)
        return;
    stop();
    // Handed over from the event loop: the grabber is still inside its frame delivery here.
    const QImage frame = m_grabber->LastFrame();
    // Copied because a moveTo before the queued call runs would change the member. stop() does not
    // withdraw a call already queued, so the receivers check that they are still running.
    const int position = m_position;
    QMetaObject::invokeMethod(
        this, [this, frame, position] { emit settled(frame, position); }, Qt::QueuedConnection);
}

PeakSearch::PeakSearch(const FocusRange &range, int coarse) : m_range(range)
{
    // At least two positions, as the spacing divides by count - 1. On a short range several snap
    // together: ten over 0 to 3 with step 1 leave 0, 1, 2, 3.
    const int count = std::max(2, coarse);
    for (int i = 0; i < count; ++i) {
        const int p = range.snap(range.min + double(range.max - range.min) * i / (count - 1));
        if (m_coarse.empty() || m_coarse.back() != p)
            m_coarse.push_back(p);
    }
}

// Returns the same position again until report() has stored its value, so each answer must be
// reported before the next call.
std::optional<int> PeakSearch::next()
{
    if (!m_fine) {
        for (const int p : m_coarse)
            if (!known(p))
                return p;
        // Between the neighbours of the best coarse position.
        const auto best = std::find(m_coarse.begin(), m_coarse.end(), this->best());
        // Only coarse positions have been measured by now, so the best one is found in the list.
        // At either end of the range it has one neighbour and serves as the other bound itself.
        m_lo = best == m_coarse.begin() ? *best : *(best - 1);
        m_hi = best + 1 == m_coarse.end() ? *best : *(best + 1);
        m_fine = true;
    }
    // Golden-section steps keep one inner point of the interval for the next; the grid's
    // rounding may push a new one onto the kept one, and then it goes to the kept one's side.
    constexpr double kGolden = 0.6180339887498949;
    const int step = m_range.step;
    // Two distinct inner grid points need an interval of at least three steps. For 40 to 60 with
    // step 1 they are 48 and 52; if 52 is sharper, the interval becomes 48 to 60, 52 is kept as
    // the lower point and only 55 is new.
    while (m_hi - m_lo > 2 * step) {
        const double span = m_hi - m_lo;
        if (!m_x1) {
            int x1 = std::clamp(m_range.snap(m_hi - kGolden * span), m_lo + step, m_hi - 2 * step);
            if (m_x2 && x1 >= *m_x2)
                x1 = *m_x2 - step;
            m_x1 = x1;
        }
        if (!m_x2) {
            int x2 = std::clamp(m_range.snap(m_lo + kGolden * span), m_lo + 2 * step, m_hi - step);
            if (x2 <= *m_x1) {
                if (*m_x1 + step < m_hi) {
                    x2 = *m_x1 + step;
                } else {
                    // The kept point is the last before m_hi, leaving no room above it, so it
                    // becomes the upper point and the new one goes below. With m_hi 60 and step 1,
                    // a kept 59 gives 58 and 59.
                    x2 = *m_x1;
                    m_x1 = *m_x1 - step;
                }
            }
            m_x2 = x2;
        }
        if (!known(*m_x1))
            return *m_x1;
        if (!known(*m_x2))
            return *m_x2;
        if (m_values[*m_x1] < m_values[*m_x2]) {
            m_lo = *m_x1;
            m_x1 = m_x2;
            m_x2.reset();
        } else {
            // Equal values also come here, so a tie keeps the lower part.
            m_hi = *m_x2;
            m_x2 = m_x1;
            m_x1.reset();
        }
    }
    // At most three grid positions remain, and those not yet measured are asked for one by one;
    // best() then picks from everything measured.
    for (int p = m_lo; p <= m_hi; p += step)
        if (!known(p))
            return p;
    return std::nullopt;
}

void PeakSearch::report(int position, double value)
{
    m_values[position] = value;
}

int PeakSearch::best() const
{
    int best = m_range.min;
    double top = -1.0;
    // The map runs in ascending order and the comparison is strict, so the lowest of equally sharp
    // positions wins.
    for (const auto &[p, v] : m_values)
        if (v > top) {
            top = v;
            best = p;
        }
    return best;
}

FocusBracket::FocusBracket(TVideoGrabber &grabber, std::vector<int> positions, int settleFrames, Merge merge,
                           QObject *parent)
    : QObject(parent), m_stepper(grabber, settleFrames), m_positions(std::move(positions)),
      m_merge(std::move(merge))
{
    connect(&m_stepper, &FocusStepper::settled, this, [this](const QImage &frame, int) { settled(frame); });
    connect(&m_stepper, &FocusStepper::lost, this, [this](const QString &message) { finish(message); });
    m_relay = std::make_shared<Relay>();
    m_relay->bracket = this;
}

FocusBracket::~FocusBracket()
{
    // A ready callback holding the lock finishes posting first, and a later one finds a null
    // pointer. The callbacks share ownership of the relay, so its mutex outlives the bracket.
    const std::lock_guard lock(m_relay->mutex);
    m_relay->bracket = nullptr;
}

void FocusBracket::start()
{
    if (m_running)
        return;
    m_running = true;
    m_cancelled = false;
    m_moved = m_merged = 0;
    m_ready.clear();
    emit progress(0, total());
    if (m_positions.empty()) {
        finish(QString());
        return;
    }
    m_stepper.moveTo(m_positions[0]);
    m_moved = 1;
}

void FocusBracket::cancel()
{
    if (!m_running)
        return;
    m_cancelled = true;
    m_stepper.stop();
    // A merge under way finishes the bracket once its frame is in.
    if (!m_merging)
        finish(QString());
}

void FocusBracket::settled(const QImage &frame)
{
    if (!m_running || m_cancelled)
        return;
    // The count is not reset by start(), so a late callback from an earlier run matches no frame
    // of the current one.
    const std::uint64_t number = m_settledCount++;
    if (!m_prepare) {
        m_ready.push_back({frame, number, true});
        mergeReady();
        return;
    }
    // The camera settles at the next focus while this frame is prepared.
    if (m_moved < total())
        m_stepper.moveTo(m_positions[std::size_t(m_moved++)]);
    m_ready.push_back({frame, number, false});
    const std::shared_ptr<Relay> relay = m_relay;
    const bool preparing = m_prepare(frame, [relay, number] {
        // Held across the post as well as the test, so the bracket cannot be destroyed between
        // them.
        const std::lock_guard lock(relay->mutex);
        if (relay->bracket)
            QMetaObject::invokeMethod(
                relay->bracket, [bracket = relay->bracket, number] { bracket->prepared(number); },
                Qt::QueuedConnection);
    });
    // A frame with nothing to prepare is ready at once, but still waits behind earlier frames in
    // the queue.
    if (!preparing)
        prepared(number);
}

void FocusBracket::prepared(std::uint64_t number)
{
    for (Settled &s : m_ready)
        if (s.number == number)
            s.prepared = true;
    mergeReady();
}

void FocusBracket::mergeReady()
{
    if (!m_running || m_cancelled)
        return;
    // A frame settled while another one is merged (the merge pumps events) waits for it.
    if (m_merging)
        return;
    m_merging = true;
    QString problem;
    // Only the front is examined, which keeps the merges in focus order: if frame 4 is prepared
    // before frame 3 it waits, and both are merged in one pass once 3 is ready. Frames that become
    // ready during a merge are picked up here too.
    while (!m_ready.empty() && m_ready.front().prepared && !m_cancelled && problem.isEmpty()) {
        const QImage next = std::move(m_ready.front().frame);
        // Removed before the merge, since events handled during it may append to the queue or
        // clear it.
        m_ready.pop_front();
        if (!m_prepare && m_moved < total())
            m_stepper.moveTo(m_positions[std::size_t(m_moved++)]);
        emit captured(next);
        if (!m_merge(next)) {
            problem = QStringLiteral("Кадр не удалось добавить к накоплению, серия остановлена.");
            break;
        }
        ++m_merged;
        emit progress(m_merged, total());
    }
    m_merging = false;
    if (!problem.isEmpty() || m_cancelled || m_merged == total())
        finish(problem);
}

void FocusBracket::finish(const QString &problem)
{
    if (!m_running)
        return;
    // The next move has usually been made already, so its wait must be ended when a merge fails or
    // the user cancels.
    m_stepper.stop();
    m_running = false;
    m_ready.clear();
    emit finished(problem.isEmpty() && !m_cancelled && m_merged == total(), problem);
}

AutoFocus::AutoFocus(TVideoGrabber &grabber, const QRectF &region, int settleFrames, int zone,
                     QObject *parent)
    : QObject(parent), m_grabber(&grabber), m_stepper(grabber, settleFrames), m_region(region), m_zone(zone)
{
    connect(&m_stepper, &FocusStepper::settled, this, &AutoFocus::settled);
    connect(&m_stepper, &FocusStepper::lost, this,
            [this](const QString &message) { finish(false, message); });
}

void AutoFocus::start()
{
    if (m_running || !m_grabber)
        return;
    m_range = FocusRange::Of(*m_grabber);
    if (!m_range.available) {
        emit finished(false, 0, QStringLiteral("У камеры нет управления фокусом."));
        return;
    }
    m_running = true;
    m_search.emplace(m_range);
    // A fresh search has at least one coarse position and no values, so next() cannot be empty
    // here.
    m_stepper.moveTo(*m_search->next());
}

void AutoFocus::cancel()
{
    finish(false, QString());
}

void AutoFocus::settled(const QImage &frame, int position)
{
    if (!m_running)
        return;
    // The value goes in before next() is asked, or the search would return this position again.
    m_search->report(position, MeanSharpness(frame, RegionInFrame(m_region, frame.size()), m_zone));
    if (const std::optional<int> next = m_search->next()) {
        m_stepper.moveTo(*next);
        return;
    }
    finish(true, QString());
}

void AutoFocus::finish(bool found, const QString &problem)
{
    if (!m_running)
        return;
    m_running = false;
    m_stepper.stop();
    const int best = m_search ? m_search->best() : 0;
    // Written directly, without the stepper, as no frame is awaited any more. After a cancel or a
    // failure the focus stays where the last move put it.
    if (found && m_grabber)
        m_grabber->SetCameraControl(cc_Focus, false, false, best);
    emit finished(found, best, problem);
}

QRect RegionInFrame(const QRectF &region, QSize size)
{
    const int x0 =
        std::clamp(int(std::lround(region.left() * size.width())), 0, std::max(0, size.width() - 1));
    const int y0 =
        std::clamp(int(std::lround(region.top() * size.height())), 0, std::max(0, size.height() - 1));
    const int x1 =
        std::clamp(int(std::lround(region.right() * size.width())), x0 + 1, std::max(1, size.width()));
    const int y1 =
        std::clamp(int(std::lround(region.bottom() * size.height())), y0 + 1, std::max(1, size.height()));
    // QRect's corners are inclusive, hence the - 1. The centre third of 640 x 480 gives x0 = 213,
    // x1 = 427, y0 = 160, y1 = 320, a rectangle of 214 x 160 pixels.
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}
