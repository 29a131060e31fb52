/*
 * Maps focus positions to relief layers and merges offered frames on a worker thread. Offer
 * filters and queues a frame, serve merges the queue's front and publishes a copy of the sharp
 * image, and TakeLatest hands that copy out once. One mutex guards the queue, the counters and the
 * published image, but is released during a merge. Finish has to come before the run is read.
 */
#include "ContinuousStack.h"

#include <algorithm>
#include <climits>
#include <new>

FocusLayers::FocusLayers(int min, int max, int step) : m_min(min), m_max(std::max(min, max))
{
    step = std::max(step, 1);
    const long long positions = (std::max<long long>(max, min) - min) / step + 1;
    // Rounds up the number of steps per layer. With min 0, max 10 and step 3 there are four
    // positions, so given at least four levels the unit stays 3 and position 7 falls in layer 2;
    // one position more than twice the levels makes the unit three steps.
    m_unit = int(std::min<long long>((positions + kDistinctLevels - 1) / kDistinctLevels * step, INT_MAX));
}

int FocusLayers::LayerOf(int position) const
{
    const long long layer = (static_cast<long long>(std::clamp(position, m_min, m_max)) - m_min) / m_unit;
    return int(std::clamp<long long>(layer, 0, kTopLayerIndex));
}

ContinuousStack::ContinuousStack(std::unique_ptr<StackRun> run, int depth, MergeStep step, Ready ready)
    : m_run(std::move(run)), m_depth(std::max(depth, 1)), m_step(std::move(step)), m_ready(std::move(ready)),
      m_thread([this] { serve(); })
{
}

ContinuousStack::~ContinuousStack()
{
    Finish();
}

bool ContinuousStack::Offer(const QImage &frame, std::optional<int> layer)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_finishing)
            return false;
        // Counted ahead of the checks below, so refused and dropped frames are included, but
        // frames after Finish are not.
        ++m_offered;
        if (m_size.isEmpty())
            m_size = frame.size();
        if (frame.isNull() || frame.size() != m_size) {
            ++m_refused;
            return false;
        }
        // The frame being merged is still in the queue: at depth 3, one merging and two waiting
        // mean the next is dropped.
        if (int(m_queue.size()) >= m_depth) {
            ++m_skipped;
            return false;
        }
        if (!layer) {
            // Past the top level every frame would share it: the relief would lose its order.
            const auto waiting =
                std::count_if(m_queue.begin(), m_queue.end(), [](const Queued &q) { return q.position < 0; });
            if (m_ownLayers + int(waiting) >= kDistinctLevels) {
                ++m_beyond;
                return false;
            }
        }
        // Negative layers given by the caller become 0, which keeps -1 free as the mark for a
        // frame without one.
        m_queue.push_back({frame, layer ? std::max(*layer, 0) : -1});
    }
    m_wake.notify_one();
    return true;
}

// Can be called again, as the destructor does, but not from the merge's own thread, which would
// then join itself.
void ContinuousStack::Finish()
{
    {
        const std::lock_guard lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

bool ContinuousStack::TakeLatest(QImage &sharp, int &merged)
{
    const std::lock_guard lock(m_mutex);
    if (!m_fresh)
        return false;
    m_fresh = false;
    sharp = m_latest;
    merged = m_latestMerged;
    return true;
}

// This and the other counters lock separately, so two read in a row may belong to different
// moments.
int ContinuousStack::Offered() const
{
    const std::lock_guard lock(m_mutex);
    return m_offered;
}

int ContinuousStack::Merged() const
{
    const std::lock_guard lock(m_mutex);
    return m_merged;
}

int ContinuousStack::Skipped() const
{
    const std::lock_guard lock(m_mutex);
    return m_skipped;
}

int ContinuousStack::Refused() const
{
    const std::lock_guard lock(m_mutex);
    return m_refused;
}

int ContinuousStack::Unaligned() const
{
    const std::lock_guard lock(m_mutex);
    return m_unaligned;
}

int ContinuousStack::Layers() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_layers.size());
}

int ContinuousStack::BeyondLevels() const
{
    const std::lock_guard lock(m_mutex);
    return m_beyond;
}

void ContinuousStack::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_finishing || !m_queue.empty(); });
        if (m_queue.empty())
            return; // finishing, everything merged
        // The frame leaves the queue only once merged, so that the stream sees the merge's
        // frame as one of the `depth` it may run ahead.
        const QImage frame = m_queue.front().frame;
        const bool own = m_queue.front().position < 0;
        // Fixed here, not in Offer: a frame whose merge runs out of memory leaves m_ownLayers as
        // it was, and the next such frame gets its number.
        const int position = own ? m_ownLayers : m_queue.front().position;
        lock.unlock();
        bool merged = true, aligned = true;
        QImage sharp;
        try {
            aligned = m_step ? m_step(*m_run, frame, position) : m_run->Merge(frame, position);
            // A deep copy: the next merge writes into the stack's own pixels while this is shown.
            sharp = m_run->Stack()->SharpBmp.copy();
        } catch (const std::bad_alloc &) {
            merged = false; // a frame the memory did not suffice for counts as dropped
        }
        lock.lock();
        m_queue.pop_front();
        if (!merged) {
            ++m_skipped;
            continue;
        }
        ++m_merged;
        m_ownLayers += own ? 1 : 0;
        m_layers.insert(position);
        m_unaligned += aligned ? 0 : 1;
        m_latest = std::move(sharp);
        m_latestMerged = m_merged;
        // Merges that follow before a take replace the image without another call: after two of
        // them there was one call, and TakeLatest reports the second's count.
        const bool tell = !m_fresh;
        m_fresh = true;
        if (tell && m_ready) {
            // TakeLatest locks this same non-recursive mutex, so calling it from the callback
            // would deadlock if the lock were held.
            lock.unlock();
            m_ready();
            lock.lock();
        }
    }
}
