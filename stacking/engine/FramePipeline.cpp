#include "FramePipeline.h"

#include "WorkerPool.h"
#include "imageneed.h"
#include "imgtools.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <sys/resource.h>
#include <utility>

namespace {

constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max() / 4;

// Frames in flight at most (the one the caller holds among them) while they are plain BMP rows.
constexpr int kCopiedAhead = 3;

// A field of /proc/meminfo or /proc/self/status, in bytes; -1 when absent.
std::int64_t procKilobytes(const char *file, const QByteArray &field)
{
    QFile info(QString::fromLatin1(file));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = info.readAll();
    const qsizetype at = text.indexOf("\n" + field + ':');
    const qsizetype from = at < 0 ? (text.startsWith(field + ':') ? 0 : -1) : at + 1;
    if (from < 0)
        return -1;
    const QByteArray line = text.mid(from + field.size() + 1, 40).trimmed();
    bool ok = false;
    const std::int64_t value = line.left(line.indexOf(' ')).toLongLong(&ok);
    return ok ? value << 10 : -1;
}

} // namespace

std::int64_t FramePipeline::DefaultLimit()
{
    std::int64_t available = procKilobytes("/proc/meminfo", "MemAvailable");
    if (available < 0)
        available = kUnlimited;
    // A limit on the address space counts mappings, not pages in use: what is mapped already
    // (libraries, thread stacks) is taken from it.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const std::int64_t mapped = std::max<std::int64_t>(procKilobytes("/proc/self/status", "VmSize"), 0);
        available = std::min(available, std::int64_t(space.rlim_cur) - mapped + kBaseMemory);
    }
    // Something is left for the rest of the system and what this process does besides.
    const std::int64_t margin = std::max<std::int64_t>(std::int64_t(256) << 20, available / 8);
    return std::max<std::int64_t>(available - margin, 0);
}

FramePipeline::FramePipeline(std::vector<QByteArray> files, Options options)
    : m_files(std::move(files)), m_options(std::move(options)), m_byOrder(m_files.size(), nullptr)
{
    plan();
    const bool ahead = m_options.threads != 1 && WorkerPool::Shared().Workers() > 0;
    const int workers = WorkerPool::Shared().Workers();
    const int decoders = m_options.threads > 1 ? std::min(m_options.threads - 1, workers) : workers;
    m_maxRunning = ahead ? std::max(1, decoders) : 0;
    if (m_shortfall)
        return;
    // The merge waits for the first frame: where its decoding can be shared out, it has the
    // pool to itself, and the frames after it start once it is in.
    m_first = int(std::find(m_unreadable.begin(), m_unreadable.end(), std::nullopt) - m_unreadable.begin());
    m_firstAlone = m_maxRunning > 0 && m_first < Count() && m_shared[std::size_t(m_first)];
    std::unique_lock lock(m_mutex);
    schedule(lock);
}

FramePipeline::~FramePipeline()
{
    std::unique_lock lock(m_mutex);
    m_nextToSchedule = Count();
    m_changed.wait(lock, [&] { return m_running == 0; });
    for (const auto &slot : m_slots)
        release(*slot);
    releaseSpareFiles();
}

void FramePipeline::releaseSpareFiles()
{
    if (m_spareFiles.empty())
        return;
    if (m_maxRunning == 0) {
        m_spareFiles.clear();
        return;
    }
    WorkerPool::Shared().Post([files = std::exchange(m_spareFiles, {})] {});
}

void FramePipeline::release(Slot &slot)
{
    if (slot.bitmap.isNull() && slot.file.isNull())
        return;
    if (m_maxRunning == 0) {
        slot.bitmap = QImage();
        slot.file = QByteArray();
        slot.charge = 0;
        return;
    }
    // Giving back the pages of a frame-sized bitmap takes a millisecond or more; a worker
    // does it while this thread goes on.
    WorkerPool::Shared().Post(
        [bitmap = std::exchange(slot.bitmap, QImage()), file = std::exchange(slot.file, QByteArray())] {});
    slot.charge = 0;
}

void FramePipeline::plan()
{
    const std::size_t count = m_files.size();
    m_needs.assign(count, 0);
    m_sizes.assign(count, QSize());
    m_fileBytes.assign(count, 0);
    m_unreadable.assign(count, std::nullopt);
    m_copied.assign(count, false);
    m_shared.assign(count, false);
    std::int64_t pixels = -1, largest = 0;
    for (std::size_t k = 0; k < count; ++k) {
        imgtools::ImageNeed need;
        Failure why;
        if (!imgtools::MeasureImage(m_files[k], need, &why)) {
            m_unreadable[k] = why.english().isEmpty() ? why.withDetail(QStringLiteral("unreadable")) : why;
            continue;
        }
        if (!need.Fits()) {
            m_unreadable[k] = imgtools::TooLargeReason(need);
            continue;
        }
        // A picture whose header does not tell its size may take what a picture may.
        m_needs[k] = need.Known() ? need.peakBytes : imgtools::kAllocationLimitMb * (std::int64_t(1) << 20);
        m_fileBytes[k] = need.source == imgtools::ImageSource::WholeFile ? need.fileBytes : 0;
        m_copied[k] = need.source == imgtools::ImageSource::BmpRows;
        m_shared[k] = need.shared;
        if (need.Known()) {
            m_sizes[k] = QSize(need.width, need.height);
            largest = std::max(largest, need.peakBytes);
            // The first frame read starts the stack.
            if (pixels < 0)
                pixels = std::int64_t(need.width) * need.height;
        }
    }
    pixels = std::max<std::int64_t>(pixels, 0);
    const std::int64_t limit = m_options.limitBytes > 0 ? m_options.limitBytes : DefaultLimit();
    const std::int64_t fixed = kBaseMemory + kStackBytesPerPixel * pixels;
    if (fixed + largest > limit)
        m_shortfall = MemoryShortfall{fixed + largest, limit};
    m_room = std::max<std::int64_t>(limit - fixed, 0);
    const std::int64_t budget = m_options.memoryBytes > 0 ? m_options.memoryBytes : DefaultBudget(pixels);
    m_budget = std::min(budget, m_room);
    m_minInFlight = m_options.memoryBytes > 0 ? 1 : 2;
}

void FramePipeline::decode(Slot &slot, int position, bool split)
{
    // A stage that refuses without a reason leaves this one.
    Failure why(Failure::Cause::Other, QStringLiteral("unreadable"));
    bool read = false;
    slot.failure = nullptr;
    try {
        const imgtools::ParallelFor parallel =
            split ? WorkerPool::Shared().ForEach(m_options.threads) : nullptr;
        read = imgtools::ReadNativeImage(m_files[std::size_t(position)], slot.bitmap, &why,
                                         imgtools::Decoders::Direct, &slot.file, parallel);
        if (read && m_options.stage)
            read = m_options.stage(slot.bitmap, position, &why);
    } catch (...) {
        // Out of memory while decoding ends the run on the merging thread, not here.
        slot.failure = std::current_exception();
        slot.bitmap = QImage();
        slot.file = QByteArray();
        read = false;
    }
    if (read)
        slot.error.reset();
    else
        slot.error = why.english().isEmpty() ? why.withDetail(QStringLiteral("unreadable")) : why;
    slot.position = position;
}

std::int64_t FramePipeline::retained(const Slot &slot) const
{
    return slot.bitmap.sizeInBytes() + slot.file.capacity();
}

// A free bitmap for the frame at `position`: one of its size if there is one, else any, else
// a new one.
FramePipeline::Slot *FramePipeline::slotFor(int position)
{
    if (m_free.empty()) {
        m_slots.push_back(std::make_unique<Slot>());
        return m_slots.back().get();
    }
    const QSize size = m_sizes[std::size_t(position)];
    auto chosen =
        std::find_if(m_free.begin(), m_free.end(), [&](const Slot *s) { return s->bitmap.size() == size; });
    if (chosen == m_free.end())
        chosen = m_free.end() - 1;
    Slot *slot = *chosen;
    m_free.erase(chosen);
    return slot;
}

void FramePipeline::schedule(std::unique_lock<std::mutex> &)
{
    while (m_nextToSchedule < Count() && m_running < m_maxRunning) {
        const int position = m_nextToSchedule;
        if (m_firstAlone && position > m_first)
            break;
        const std::size_t p = std::size_t(position);
        if (m_unreadable[p]) {
            ++m_nextToSchedule; // handed over by Next without being read
            continue;
        }
        // Frames in flight and what the free bitmaps keep; the free ones give theirs up first.
        int inFlight = 0;
        std::int64_t busy = 0;
        for (const auto &slot : m_slots) {
            if (!slot->free) {
                ++inFlight;
                busy += slot->charge;
            }
        }
        // A spare file buffer is used again and keeps what it has grown to.
        const std::int64_t spare = m_spareFiles.empty() ? 0 : m_spareFiles.back().capacity();
        const std::int64_t extraFile = std::max<std::int64_t>(spare - m_fileBytes[p], 0);
        const std::int64_t need = m_needs[p] + extraFile;
        const bool withinBudget = busy + need <= m_budget;
        const bool withinRoom = inFlight < m_minInFlight && busy + need <= m_room;
        if (inFlight > 0 && !withinBudget && !withinRoom)
            break;
        // A frame whose reading is a copy of its rows is in long before the merge wants it:
        // more of them ahead would only fault in fresh bitmaps instead of reusing these.
        if (m_copied[p] && inFlight >= kCopiedAhead)
            break;
        Slot *slot = slotFor(position); // a bitmap of the frame's size, when there is one
        QByteArray file;
        if (!m_spareFiles.empty()) {
            file = std::move(m_spareFiles.back());
            m_spareFiles.pop_back();
        }
        // Free bitmaps and file buffers beyond what is in flight are let go, so that memory
        // follows the plan.
        std::int64_t kept = 0;
        for (Slot *other : m_free)
            kept += retained(*other);
        for (const QByteArray &other : m_spareFiles)
            kept += other.capacity();
        if (busy + need + kept > m_budget) {
            for (Slot *other : m_free) {
                other->bitmap = QImage();
                other->file = QByteArray();
                other->charge = 0;
            }
            m_spareFiles.clear();
        }
        slot->file = std::move(file);
        if (slot->bitmap.size() != m_sizes[p])
            slot->bitmap = QImage(); // not beside the new one while it is decoded
        ++m_nextToSchedule;
        slot->free = false;
        slot->ready = false;
        slot->charge = need;
        m_byOrder[p] = slot;
        ++m_running;
        // The first frame has the pool to itself. A PNG's decoding shares out as well, over
        // the workers that the merge and the frames before it leave, so that its slot is free
        // again sooner. Plain BMP rows are in soon enough.
        const bool split = (m_firstAlone && position == m_first) || (m_shared[p] && !m_copied[p]);
        WorkerPool::Shared().Post([this, slot, position, split] {
            decode(*slot, position, split);
            std::unique_lock lock(m_mutex);
            if (position == m_first)
                m_firstAlone = false;
            slot->ready = true;
            // A frame waiting for the merge keeps its bitmap alone, so that more of them fit
            // the budget: its file buffer goes to the next frame read.
            if (!slot->file.isNull())
                m_spareFiles.push_back(std::exchange(slot->file, QByteArray()));
            slot->charge = retained(*slot); // the decoder's own buffers are gone
            --m_running;
            schedule(lock);
            m_changed.notify_all();
        });
    }
}

FramePipeline::Frame FramePipeline::Next()
{
    std::unique_lock lock(m_mutex);
    if (m_held) {
        m_held->free = true;
        m_free.push_back(m_held);
        m_held = nullptr;
    }
    // Once every frame is scheduled, no free bitmap or file buffer is used again.
    if (m_nextToSchedule >= Count()) {
        for (Slot *spare : m_free)
            release(*spare);
        releaseSpareFiles();
    }
    const int position = m_nextToHand++;
    if (m_shortfall)
        return Frame{position,
                     Failure(Failure::Cause::OutOfMemory, QStringLiteral("not enough memory for the series")),
                     nullptr};
    if (m_unreadable[std::size_t(position)]) {
        if (m_maxRunning == 0)
            m_nextToSchedule = position + 1;
        schedule(lock);
        return Frame{position, m_unreadable[std::size_t(position)], nullptr};
    }
    Slot *slot = nullptr;
    if (m_maxRunning == 0) {
        // Everything on this thread: read the frame now into a free bitmap.
        slot = slotFor(position);
        slot->free = false;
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
    m_held = slot;
    if (slot->failure) {
        const std::exception_ptr failure = std::exchange(slot->failure, nullptr);
        std::rethrow_exception(failure);
    }
    return Frame{position, slot->error, &slot->bitmap};
}
