// AheadAlignment: a run's alignment step (StackRun::Alignment) that can begin on a frame before
// the run is given it, on a thread of its own, so that the caller goes on meanwhile (waits for
// the camera to settle at the next focus, merges the frame before). Frames are aligned one at a
// time, in the order begun; when the run then merges a frame begun (the same pixels), the step
// takes its result, waiting for it if need be. As long as every frame begun is merged, in that
// order, the results are bit for bit those of the step run at the merges.
//
// A frame begun and never merged is passed over when a later one is merged; a frame merged
// without being begun is aligned at its merge, after everything begun.
#pragma once

#include "StackRun.h"

#include <QImage>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class AheadAlignment
{
public:
    explicit AheadAlignment(StackRun::Alignment align);
    ~AheadAlignment(); // waits for the frame being aligned, drops the others
    AheadAlignment(const AheadAlignment &) = delete;
    AheadAlignment &operator=(const AheadAlignment &) = delete;

    // Begins aligning `frame`, as the run will be given it; `ready`, when given, is called on
    // the aligning thread once its result is there.
    void Begin(const QImage &frame, std::function<void()> ready = {});

    // The step itself: the result of the frame begun with these pixels, else `frame` aligned now.
    AlignedFrame Align(const QImage &frame);

    // The step for StackRun, sharing this object.
    static StackRun::Alignment Step(const std::shared_ptr<AheadAlignment> &ahead);

private:
    struct Job
    {
        QImage frame;
        std::function<void()> ready;
        bool done = false;
        AlignedFrame result;
        std::exception_ptr error; // what the step threw, thrown again at the merge
    };

    void serve();

    const StackRun::Alignment m_align;
    std::mutex m_mutex;
    std::condition_variable m_wake; // a job begun, a result in, or the end
    std::deque<std::shared_ptr<Job>> m_jobs;
    bool m_aligning = false; // the thread is inside m_align
    bool m_ending = false;
    std::thread m_thread; // last: it starts once everything it uses is there
};
