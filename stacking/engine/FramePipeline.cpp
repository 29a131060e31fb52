#include "FramePipeline.h"

#include "WorkerPool.h"
#include "imgtools.h"

#include <algorithm>

FramePipeline::FramePipeline(std::vector<QByteArray> files, Options options)
    : m_files(std::move(files)), m_options(std::move(options)), m_byOrder(m_files.size(), nullptr)
{
    // Until the first frame shows the size, one frame at a time, or two when the run has no
    // budget of its own (it keeps two in any case).
    const bool ahead = m_options.threads != 1 && WorkerPool::Shared().Workers() > 0;
    const int first = ahead && m_options.memoryBytes <= 0 && Count() > 1 ? 2 : 1;
    for (int k = 0; k < first; ++k) {
        m_slots.push_back(std::make_unique<Slot>());
        m_free.push_back(m_slots.back().get());
    }
    m_maxRunning = ahead ? first : 0;
    std::unique_lock lock(m_mutex);
    schedule(lock);
}

FramePipeline::~FramePipeline()
{
    std::unique_lock lock(m_mutex);
    m_nextToSchedule = Count();
    m_changed.wait(lock, [&] { return m_running == 0; });
}

void FramePipeline::decode(Slot &slot, int position)
{
    QString error;
    const bool read = imgtools::ReadNativeImage(m_files[std::size_t(position)], slot.bitmap, &error,
                                                imgtools::Decoders::Direct, &slot.file);
    slot.error = read ? QString() : (error.isEmpty() ? QStringLiteral("unreadable") : error);
    slot.position = position;
}

void FramePipeline::schedule(std::unique_lock<std::mutex> &)
{
    while (m_nextToSchedule < Count() && !m_free.empty() && m_running < m_maxRunning) {
        Slot *slot = m_free.back();
        m_free.pop_back();
        const int position = m_nextToSchedule++;
        slot->ready = false;
        m_byOrder[std::size_t(position)] = slot;
        ++m_running;
        WorkerPool::Shared().Post([this, slot, position] {
            decode(*slot, position);
            std::unique_lock lock(m_mutex);
            slot->ready = true;
            --m_running;
            schedule(lock);
            m_changed.notify_all();
        });
    }
}

void FramePipeline::plan(const Slot &first)
{
    // A frame in flight keeps its bitmap and the memory that held its file.
    const std::int64_t frameBytes = std::max<std::int64_t>(first.bitmap.sizeInBytes() + first.file.size(), 1);
    const std::int64_t pixels = std::int64_t(first.bitmap.width()) * first.bitmap.height();
    const std::int64_t budget = m_options.memoryBytes > 0 ? m_options.memoryBytes : DefaultBudget(pixels);
    int bitmaps = int(std::clamp<std::int64_t>(budget / frameBytes, 1, Count()));
    // Without a budget of its own, a run keeps at least one frame decoding while one merges.
    if (m_options.memoryBytes <= 0)
        bitmaps = std::min(std::max(bitmaps, 2), Count());
    while (int(m_slots.size()) < bitmaps) {
        m_slots.push_back(std::make_unique<Slot>());
        m_free.push_back(m_slots.back().get());
    }
    const int workers = WorkerPool::Shared().Workers();
    const int decoders = m_options.threads > 1 ? std::min(m_options.threads - 1, workers) : workers;
    m_maxRunning = std::max(1, decoders);
}

FramePipeline::Frame FramePipeline::Next()
{
    std::unique_lock lock(m_mutex);
    if (m_held) {
        m_free.push_back(m_held);
        m_held = nullptr;
    }
    const int position = m_nextToHand++;
    Slot *slot = nullptr;
    if (m_maxRunning == 0) {
        // Everything on this thread: read the frame now into a free bitmap.
        slot = m_free.back();
        m_free.pop_back();
        m_nextToSchedule = position + 1;
        lock.unlock();
        decode(*slot, position);
        lock.lock();
    } else {
        schedule(lock);
        m_changed.wait(lock, [&] {
            const Slot *s = m_byOrder[std::size_t(position)];
            return s && s->ready;
        });
        slot = m_byOrder[std::size_t(position)];
    }
    m_byOrder[std::size_t(position)] = nullptr;
    if (slot->error.isEmpty() && !m_planned && m_maxRunning > 0) {
        m_planned = true;
        plan(*slot);
        schedule(lock);
    }
    m_held = slot;
    return Frame{position, slot->error, &slot->bitmap};
}
