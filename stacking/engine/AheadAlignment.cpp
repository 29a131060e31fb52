/*
 * Lets one aligner be driven from two threads without the calls overlapping. Begin queues a job
 * that the worker loop serves front to back, and Align looks the job up by its pixels, waits for
 * it and drops it, or runs the aligner on the caller's own thread. The mutex guards the queue and
 * m_aligning, which marks the aligner as taken by either thread; the aligner itself runs unlocked,
 * so Begin does not block meanwhile.
 */
#include "AheadAlignment.h"

#include <algorithm>
#include <cstring>

namespace {

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.cacheKey() == b.cacheKey())
        return true;
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    // Rows are compared one by one over their pixel bytes, since padding may follow: nine bytes
    // count in a 24-bit row three pixels wide, stored in twelve.
    const std::size_t bytes = std::size_t(a.width()) * std::size_t(a.depth() / 8);
    for (int r = 0; r < a.height(); ++r)
        if (std::memcmp(a.constScanLine(r), b.constScanLine(r), bytes) != 0)
            return false;
    return true;
}

} // namespace

AheadAlignment::AheadAlignment(StackRun::Alignment align)
    : m_align(std::move(align)), m_thread([this] { serve(); })
{
}

AheadAlignment::~AheadAlignment()
{
    {
        // Set under the lock, so the worker cannot miss it between testing its condition and
        // falling asleep.
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void AheadAlignment::Begin(const QImage &frame, std::function<void()> ready)
{
    auto job = std::make_shared<Job>();
    job->frame = frame;
    job->ready = std::move(ready);
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

AlignedFrame AheadAlignment::Align(const QImage &frame)
{
    std::unique_lock lock(m_mutex);
    const auto begun = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const std::shared_ptr<Job> &job) {
        return samePixels(job->frame, frame);
    });
    if (begun != m_jobs.end()) {
        // Held by pointer because Begin may append during the wait, which invalidates deque
        // iterators; the job is therefore searched for again before the erase.
        const std::shared_ptr<Job> job = *begun;
        m_wake.wait(lock, [&] { return job->done; });
        // The frames begun before it were passed over; it leaves with its result.
        m_jobs.erase(m_jobs.begin(), std::find(m_jobs.begin(), m_jobs.end(), job) + 1);
        if (job->error)
            std::rethrow_exception(job->error);
        return std::move(job->result);
    }
    // After everything begun, so that the aligner sees the frames in order.
    m_wake.wait(lock, [&] {
        return !m_aligning && std::all_of(m_jobs.begin(), m_jobs.end(),
                                          [](const std::shared_ptr<Job> &job) { return job->done; });
    });
    m_jobs.clear();
    m_aligning = true; // the thread stays out of the aligner meanwhile
    lock.unlock();
    // Frees the aligner on return and on a throw alike; otherwise the worker would wait forever.
    struct Done
    {
        AheadAlignment &self;
        ~Done()
        {
            const std::lock_guard lock(self.m_mutex);
            self.m_aligning = false;
            self.m_wake.notify_all();
        }
    } done{*this};
    return m_align(frame);
}

StackRun::Alignment AheadAlignment::Step(const std::shared_ptr<AheadAlignment> &ahead)
{
    return [ahead](const QImage &frame) { return ahead->Align(frame); };
}

void AheadAlignment::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        std::shared_ptr<Job> next;
        m_wake.wait(lock, [&] {
            if (m_ending)
                return true;
            if (m_aligning)
                return false;
            const auto open = std::find_if(m_jobs.begin(), m_jobs.end(),
                                           [](const std::shared_ptr<Job> &job) { return !job->done; });
            next = open != m_jobs.end() ? *open : nullptr;
            return next != nullptr;
        });
        if (m_ending)
            return;
        m_aligning = true;
        lock.unlock();
        AlignedFrame aligned;
        std::exception_ptr error;
        try {
            aligned = m_align(next->frame);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        m_aligning = false;
        next->result = std::move(aligned);
        next->error = error;
        next->done = true;
        const std::function<void()> ready = next->ready;
        m_wake.notify_all();
        if (ready) {
            // Called unlocked, so that the callback can itself call Begin, which takes this mutex.
            lock.unlock();
            ready();
            lock.lock();
        }
    }
}
