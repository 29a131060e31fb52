/*
 * Shares work between the calling thread and a fixed set of threads that loop in serve(). Run()
 * queues a Job in m_jobs, which workers take before anything in m_background; ForEach() and
 * ForBands() hand out indices through an atomic counter on top of Run(). ForEachBehind() instead
 * queues help() calls as background work around a Share. m_mutex guards both queues and the state
 * of every Job, while each Share has its own mutex for its helper count and closed flag.
 */
#include "WorkerPool.h"

#include "CpuCount.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

struct WorkerPool::Job
{
    const std::function<void(int)> *body;
    int participants;
    int nextSlot = 1;
    int running = 0; // helpers inside body
    std::condition_variable done;
    std::exception_ptr failure; // the first exception of any copy
};

// Held by shared_ptr because a queued help() may run after the call has returned. `task` points
// into the caller, so it may be used only by a helper counted in `running`.
struct WorkerPool::Share
{
    const std::function<void(int)> *task;
    int count;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;     // helpers inside the tasks
    bool closed = false; // the caller has returned: helpers that start later do nothing
};

WorkerPool &WorkerPool::Shared()
{
    static WorkerPool pool(engine::UsableCpus() - 1);
    return pool;
}

std::function<void(int, const std::function<void(int)> &)> WorkerPool::ForEach(int threads)
{
    return [this, threads](int count, const std::function<void(int)> &task) {
        const int all = Workers() + 1;
        // With 7 workers, threads 0 and count 3 give min(3, 8) = 3 participants; threads 4 and
        // count 100 give 4.
        const int participants = std::min(count, threads <= 0 ? all : std::min(threads, all));
        std::atomic<int> next{0};
        Run(participants, [&](int) {
            for (int k; (k = next.fetch_add(1)) < count;)
                task(k);
        });
    };
}

std::function<void(int, const std::function<void(int)> &)> WorkerPool::ForEachBehind(int threads)
{
    return [this, threads](int count, const std::function<void(int)> &task) {
        const int all = Workers() + 1;
        const int participants = std::min(count, threads <= 0 ? all : std::min(threads, all));
        const auto share = std::make_shared<Share>();
        share->task = &task;
        share->count = count;
        if (participants > 1) {
            {
                const std::lock_guard lock(m_mutex);
                for (int k = 1; k < participants; ++k)
                    m_background.push_back([this, share] { help(share); });
            }
            for (int k = 1; k < participants; ++k)
                m_wake.notify_one();
        }
        for (int k; (k = share->next.fetch_add(1)) < count;)
            task(k);
        std::unique_lock lock(share->mutex);
        // Set under the same mutex as the helper count: a helper has either been counted already
        // and is waited for, or sees `closed` and leaves `task` alone.
        share->closed = true;
        share->done.wait(lock, [&] { return share->running == 0; });
    };
}

void WorkerPool::help(const std::shared_ptr<Share> &share)
{
    {
        const std::lock_guard lock(share->mutex);
        if (share->closed)
            return;
        ++share->running;
    }
    bool yielded = false;
    for (;;) {
        {
            const std::lock_guard lock(m_mutex);
            // Checked before an index is claimed, since a claimed index must be run: no other
            // thread will get it.
            yielded = !m_jobs.empty();
        }
        if (yielded)
            break;
        const int k = share->next.fetch_add(1);
        if (k >= share->count)
            break;
        (*share->task)(k);
    }
    {
        const std::lock_guard lock(share->mutex);
        if (--share->running == 0)
            share->done.notify_all();
    }
    if (!yielded)
        return;
    {
        const std::lock_guard lock(m_mutex);
        // The helper has already left the running count, so the caller may finish meanwhile; the
        // requeued call then finds the share closed and returns.
        m_background.push_front([this, share] { help(share); });
    }
    m_wake.notify_one();
}

void WorkerPool::ForBands(int participants, int rows, int bandRows,
                          const std::function<void(int first, int end)> &body)
{
    // Rounded up so that a short last band counts: 10 rows in bands of 4 give 3 bands, [0, 4), [4,
    // 8) and [8, 10).
    const int bands = (rows + bandRows - 1) / bandRows;
    std::atomic<int> next{0};
    Run(participants, [&](int) {
        for (int band; (band = next.fetch_add(1)) < bands;)
            body(band * bandRows, std::min(rows, (band + 1) * bandRows));
    });
}

WorkerPool::WorkerPool(int workers)
{
    // A negative count would turn into a huge unsigned size here.
    m_threads.reserve(std::max(workers, 0));
    for (int w = 0; w < workers; ++w) {
        try {
            m_threads.emplace_back(&WorkerPool::serve, this);
        } catch (const std::system_error &) {
            break; // fewer workers share the same work
        }
    }
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard lock(m_mutex);
        // Changed under the lock so that a worker between testing its wait condition and going to
        // sleep can't miss the wake-up.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void WorkerPool::Run(int participants, const std::function<void(int slot)> &body)
{
    participants = std::min(participants, Workers() + 1);
    if (participants <= 1) {
        body(0);
        return;
    }
    const auto job = std::make_shared<Job>();
    job->body = &body;
    job->participants = participants;
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(job);
    }
    for (int k = 1; k < participants; ++k)
        m_wake.notify_one();
    std::exception_ptr own;
    try {
        body(0);
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock lock(m_mutex);
    if (own && !job->failure)
        job->failure = own;
    // Slots not taken by now are not needed: the caller's copy found no work left (or failed).
    if (const auto queued = std::find(m_jobs.begin(), m_jobs.end(), job); queued != m_jobs.end())
        m_jobs.erase(queued);
    // The helpers use `body` and what it refers to, which live in the caller's frame: they must
    // all have returned before an exception may unwind it.
    job->done.wait(lock, [&] { return job->running == 0; });
    if (job->failure)
        std::rethrow_exception(job->failure);
}

void WorkerPool::Post(std::function<void()> task)
{
    if (m_threads.empty()) {
        task();
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_background.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void WorkerPool::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty() || !m_background.empty(); });
        // Tested before the queues, so background tasks still waiting at shutdown are dropped
        // without running.
        if (m_stopping)
            return;
        if (!m_jobs.empty()) {
            const std::shared_ptr<Job> job = m_jobs.front();
            const int slot = job->nextSlot++;
            // With 3 participants the helper slots are 1 and 2; taking slot 2 makes nextSlot 3,
            // and the job leaves the queue.
            if (job->nextSlot == job->participants)
                m_jobs.pop_front();
            // Counted under the same lock that hands out the slot, so Run() can't see zero helpers
            // while one is about to enter the body.
            ++job->running;
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*job->body)(slot);
            } catch (...) {
                failure = std::current_exception(); // the caller rethrows it once all have returned
            }
            lock.lock();
            if (failure && !job->failure)
                job->failure = failure;
            if (--job->running == 0)
                job->done.notify_all();
        } else {
            std::function<void()> task = std::move(m_background.front());
            m_background.pop_front();
            lock.unlock();
            task();
            task = nullptr; // whatever the task holds is released outside the lock
            lock.lock();
        }
    }
}
