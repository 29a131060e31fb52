// LaidAhead: the frames an aligned run kept from its first reading, laid onto the result's
// geometry on the worker pool a few positions ahead of the merge, so that they are neither read
// a second time nor laid on the merging thread.
#pragma once

#include "FrameAligner.h"

#include <QImage>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

class LaidAhead
{
public:
    // `waited`: the merge waits for this frame, so it is laid on the merging thread with the
    // others' help; else it is laid on a worker, with the help of those that the merge leaves.
    using Lay = std::function<AlignedFrame(const QImage &frame, int position, bool waited)>;

    // `kept[k]`: the frame read at k, or null where it was not kept. At most `ahead` frames are
    // being laid or wait for the merge at once (each holds its frame and the laid one). The first
    // kept frame, which the merge needs at once, is laid when it is taken, with all the workers;
    // the next ones start at once, behind it.
    LaidAhead(std::vector<QImage> kept, Lay lay, int ahead);
    // Waits for the frames being laid.
    ~LaidAhead();
    LaidAhead(const LaidAhead &) = delete;
    LaidAhead &operator=(const LaidAhead &) = delete;

    bool Kept(int position) const { return m_kept[std::size_t(position)]; }
    // The kept frame at `position` laid, once it is; positions in increasing order. An exception
    // of its laying (std::bad_alloc) is rethrown here.
    AlignedFrame Take(int position);

private:
    struct Entry
    {
        QImage frame;
        AlignedFrame laid;
        std::exception_ptr failure;
        bool posted = false;
        bool ready = false;
    };

    void post(std::unique_lock<std::mutex> &lock);

    const Lay m_lay;
    const int m_ahead;
    std::vector<char> m_kept;
    std::vector<Entry> m_entries;
    int m_first = -1; // the first kept position, laid by Take
    int m_nextToPost = 0;
    int m_inFlight = 0; // posted and not yet taken
    int m_running = 0;  // being laid
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
