// WorkerPool: the engine's worker threads, started once for the life of the process. Two kinds
// of work share them: a call's own parallel work (the rows of one merge), which the calling
// thread takes part in and which workers take first, and background tasks (decoding frames
// ahead), which run when no call needs a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool
{
public:
    // The process's pool: one worker fewer than the CPUs the process may use (CpuCount.h), since
    // every call works on its own thread too. Started on first use.
    static WorkerPool &Shared();

    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    int Workers() const { return int(m_threads.size()); }

    // Runs body(slot) on the calling thread (slot 0) and on up to `participants` - 1 workers
    // (slots 1...), each slot once, and returns when every copy that started has returned. A
    // copy that no worker has started by the time the caller's copy returns is withdrawn, so
    // the body must share its work out dynamically (each copy taking tasks until none is left).
    // An exception in any copy (std::bad_alloc of a scratch buffer, say) is caught where it is
    // raised; once every copy has returned, the first one is rethrown here. The other copies go
    // on with the tasks left unless the body stops them itself.
    void Run(int participants, const std::function<void(int slot)> &body);

    // Tasks 0 ... count - 1 shared out over the calling thread and up to `threads` - 1 workers of
    // this pool (0: all of them), each task once; the image layer's encoders take their
    // parallel work so (imgtools::ParallelFor). The tasks must not throw.
    std::function<void(int count, const std::function<void(int task)> &task)> ForEach(int threads);

    // Tasks shared out as ForEach shares them, but for work that runs ahead of what a call waits
    // for (laying frames ahead of the merge): the workers' part is queued as background work, and
    // a worker leaves it for a call's work between tasks, coming back once no call needs it. The
    // calling thread goes on with the tasks until none is left.
    std::function<void(int count, const std::function<void(int task)> &task)> ForEachBehind(int threads);

    // body(first, end) for bands of `bandRows` rows covering [0, rows), shared out as Run
    // shares them over the calling thread and up to `participants` - 1 workers. The body must
    // not throw.
    void ForBands(int participants, int rows, int bandRows,
                  const std::function<void(int first, int end)> &body);

    // Queues `task` behind every call's work; it runs on a worker. A pool without workers runs
    // it at once on the calling thread. The task must not throw: nobody is there to catch it.
    void Post(std::function<void()> task);

private:
    struct Job;
    struct Share;
    void serve();
    // One worker's part of a ForEachBehind call; after a call's work it is queued again in front
    // of the other background work, which was queued after it.
    void help(const std::shared_ptr<Share> &share);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_jobs; // calls with slots no worker has taken yet
    std::deque<std::function<void()>> m_background;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
