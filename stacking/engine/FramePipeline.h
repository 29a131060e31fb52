// FramePipeline: the frames of a run, read ahead on the worker pool and handed to the merging
// thread strictly in the order given. Each frame is decoded into one of a few bitmaps that are
// reused for later frames, so a run allocates (and the system zeroes) no memory per frame.
//
// Memory is planned before any frame is decoded: every file's header tells what reading it
// takes (imageneed.h), the first frame's size what the stack keeps. A series whose stack and
// largest frame exceed the run's limit is refused (Shortfall) before the work; otherwise a frame
// starts decoding only while the frames in flight, each counted at its own need, stay within
// the budget (at least one is always in flight).
//
// A stage given in the options runs on each frame right after it is decoded, on the thread that
// decoded it (the place for per-frame work that needs no other frame, ahead of the merge; the
// aligner measures each frame against the one before, so the runs align in the merge's order):
// concurrently for different frames, so it must not touch shared state without its own locking.
#pragma once

#include "Failure.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QSize>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class FramePipeline
{
public:
    // Work on a decoded frame (Format_BGR888) before the merge; false (with a reason in `why`,
    // which is never null) makes the frame unreadable.
    using Stage = std::function<bool(QImage &frame, int position, Failure *why)>;

    struct Options
    {
        int threads = 0;              // as the engine's: 0 = all, 1 = everything on the calling thread
        std::int64_t memoryBytes = 0; // bitmaps, file data and decoder buffers of frames in flight;
                                      // 0 = DefaultBudget()
        Stage stage;
        std::int64_t limitBytes = 0; // the whole run (program, stack, frames); 0 = DefaultLimit()
    };

    // Without a budget of their own, frames in flight take what the stack of their size leaves
    // of kRunMemory: the stack keeps kStackBytesPerPixel (10 bytes a pixel and its own copy of
    // the first frame 3), the program's libraries about kBaseMemory. At least two frames are in
    // flight all the same where the limit allows.
    static constexpr std::int64_t kRunMemory = std::int64_t(424) << 20;
    static constexpr std::int64_t kBaseMemory = std::int64_t(40) << 20;
    static constexpr std::int64_t kStackBytesPerPixel = 13;
    static std::int64_t DefaultBudget(std::int64_t pixels)
    {
        return kRunMemory - kBaseMemory - kStackBytesPerPixel * pixels;
    }
    // What this process may still take: the system's available memory (and the address space
    // its limit leaves), less a margin for everything else.
    static std::int64_t DefaultLimit();

    // A series that does not fit the limit even one frame at a time.
    struct MemoryShortfall
    {
        std::int64_t neededBytes = 0;    // program, stack and the largest frame
        std::int64_t availableBytes = 0; // the limit
    };

    // `files` are native file names (QFile::encodeName), in the order of the layers.
    FramePipeline(std::vector<QByteArray> files, Options options);
    // Waits for the frames still being decoded; the rest are not read.
    ~FramePipeline();
    FramePipeline(const FramePipeline &) = delete;
    FramePipeline &operator=(const FramePipeline &) = delete;

    int Count() const { return int(m_files.size()); }
    // The picture of the file at `position` as its header tells it; invalid where it does not.
    QSize HeaderSize(int position) const { return m_sizes[std::size_t(position)]; }

    // Set when the series cannot be read within the limit; nothing is read then, and Next
    // must not be called.
    const std::optional<MemoryShortfall> &Shortfall() const { return m_shortfall; }

    struct Frame
    {
        int position = -1;
        std::optional<Failure> error; // empty when the frame was read
        QImage *image = nullptr;      // the caller's until the next call of Next
    };

    // The frame at the next position, once it is decoded. Call at most Count() times. An
    // exception of the frame's decoding (std::bad_alloc) is rethrown here.
    Frame Next();

    // Bitmaps the run has used at most: the frames that were in flight at once.
    int Slots() const { return int(m_slots.size()); }

private:
    struct Slot
    {
        QImage bitmap;
        QByteArray file; // the file's bytes while it is decoded
        std::optional<Failure> error;
        std::exception_ptr failure; // an exception of the decoding, for Next to rethrow
        int position = -1;
        bool ready = false;
        bool free = true;
        std::int64_t charge = 0; // memory counted for it: a decode's need, or what it keeps
    };

    // What each file needs, the stack's share and the budget; the shortfall, if any.
    void plan();
    // `split`: the decoding is shared out over the pool.
    void decode(Slot &slot, int position, bool split = false);
    void schedule(std::unique_lock<std::mutex> &lock);
    Slot *slotFor(int position);
    // Lets the slot's bitmap and file buffer go, on a worker; the same for the spare file buffers.
    void release(Slot &slot);
    void releaseSpareFiles();
    std::int64_t retained(const Slot &slot) const;

    const std::vector<QByteArray> m_files;
    const Options m_options;
    std::vector<std::int64_t> m_needs;                // peak memory of decoding each file
    std::vector<QSize> m_sizes;                       // each file's picture, where its header tells
    std::vector<std::int64_t> m_fileBytes;            // each file's bytes held while it is decoded
    std::vector<std::optional<Failure>> m_unreadable; // files refused from their headers
    std::vector<char> m_copied;                       // files read as plain BMP rows
    std::vector<char> m_shared;                       // files whose decoding shares out over the pool
    std::optional<MemoryShortfall> m_shortfall;
    std::int64_t m_budget = 0;  // frames in flight
    std::int64_t m_room = 0;    // frames in flight at most, whatever the budget: the limit's rest
    int m_minInFlight = 1;      // frames in flight even beyond the budget, within the room
    std::int64_t m_charged = 0; // sum of the slots' charges
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot *> m_free;           // bitmaps no frame uses
    std::vector<QByteArray> m_spareFiles; // file buffers of frames read, for the next to read
    std::vector<Slot *> m_byOrder;        // slot of each position scheduled, by position
    Slot *m_held = nullptr;               // the frame the caller has
    int m_first = 0;                      // the first readable frame
    bool m_firstAlone = false;            // it is decoded over the pool, the others after it
    int m_nextToSchedule = 0;
    int m_nextToHand = 0;
    int m_running = 0;    // decodes on workers
    int m_maxRunning = 0; // decodes that may run at once; 0: read in Next on the calling thread
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
