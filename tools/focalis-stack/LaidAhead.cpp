#include "LaidAhead.h"

#include "WorkerPool.h"

#include <algorithm>
#include <utility>

LaidAhead::LaidAhead(std::vector<QImage> kept, Lay lay, int ahead)
    : m_lay(std::move(lay)), m_ahead(std::max(ahead, 1)), m_kept(kept.size(), 0), m_entries(kept.size())
{
    for (std::size_t k = 0; k < kept.size(); ++k) {
        m_kept[k] = !kept[k].isNull();
        m_entries[k].frame = std::move(kept[k]);
        if (m_kept[k] && m_first < 0)
            m_first = int(k);
    }
    // The first kept frame is laid when it is taken, with every worker; the ones after it start
    // now, on what its laying leaves.
    std::unique_lock lock(m_mutex);
    post(lock);
}

LaidAhead::~LaidAhead()
{
    std::unique_lock lock(m_mutex);
    m_nextToPost = int(m_entries.size());
    m_changed.wait(lock, [&] { return m_running == 0; });
}

void LaidAhead::post(std::unique_lock<std::mutex> &)
{
    const int count = int(m_entries.size());
    while (m_inFlight < m_ahead && m_nextToPost < count) {
        const int position = m_nextToPost++;
        if (!m_kept[std::size_t(position)] || position == m_first)
            continue;
        Entry &entry = m_entries[std::size_t(position)];
        entry.posted = true;
        ++m_inFlight;
        ++m_running;
        WorkerPool::Shared().Post([this, &entry, position] {
            AlignedFrame laid;
            std::exception_ptr failure;
            try {
                laid = m_lay(entry.frame, position, false);
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard lock(m_mutex);
            entry.frame = QImage(); // the laid frame takes its place
            entry.laid = std::move(laid);
            entry.failure = failure;
            entry.ready = true;
            --m_running;
            m_changed.notify_all();
        });
    }
}

AlignedFrame LaidAhead::Take(int position)
{
    if (position == m_first) {
        // This one takes the merging thread and all the workers the others leave.
        Entry &entry = m_entries[std::size_t(position)];
        AlignedFrame laid = m_lay(entry.frame, position, true);
        entry.frame = QImage();
        std::unique_lock lock(m_mutex);
        post(lock);
        return laid;
    }
    std::unique_lock lock(m_mutex);
    // The kept frames before this one are taken: it is posted now if it was not yet.
    post(lock);
    Entry &entry = m_entries[std::size_t(position)];
    m_changed.wait(lock, [&] { return entry.ready; });
    --m_inFlight;
    AlignedFrame laid = std::move(entry.laid);
    const std::exception_ptr failure = std::exchange(entry.failure, nullptr);
    post(lock);
    if (failure)
        std::rethrow_exception(failure);
    return laid;
}
