// FramePipeline: the frames of a run, read ahead on the worker pool and handed to the merging
// thread strictly in the order given. Each frame is decoded into one of a few bitmaps that are
// reused for later frames, so a run allocates (and the system zeroes) no memory per frame; how
// many frames are in flight follows from a memory budget and the size of the first frame.
//
// The merge (StackRun) takes the frames on the calling thread, so that work on a frame that
// depends on the frames before it (alignment) follows the merge's order.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class FramePipeline
{
public:
    struct Options
    {
        int threads = 0;              // as the engine's: 0 = all, 1 = everything on the calling thread
        std::int64_t memoryBytes = 0; // bitmaps and file data of frames in flight; 0 = DefaultBudget()
    };

    // Without a budget of their own, frames in flight take what the stack of their size leaves
    // of kRunMemory: the stack keeps 10 bytes a pixel and its own copy of the first frame 3, the
    // program's libraries about kBaseMemory. At least two frames are in flight all the same.
    static constexpr std::int64_t kRunMemory = std::int64_t(424) << 20;
    static constexpr std::int64_t kBaseMemory = std::int64_t(40) << 20;
    static std::int64_t DefaultBudget(std::int64_t pixels) { return kRunMemory - kBaseMemory - 13 * pixels; }

    // `files` are native file names (QFile::encodeName), in the order of the layers.
    FramePipeline(std::vector<QByteArray> files, Options options);
    // Waits for the frames still being decoded; the rest are not read.
    ~FramePipeline();
    FramePipeline(const FramePipeline &) = delete;
    FramePipeline &operator=(const FramePipeline &) = delete;

    int Count() const { return int(m_files.size()); }

    struct Frame
    {
        int position = -1;
        QString error;           // empty when the frame was read
        QImage *image = nullptr; // the caller's until the next call of Next
    };

    // The frame at the next position, once it is decoded. Call at most Count() times.
    Frame Next();

    // Frames that may be in flight at once (bitmaps in use), known after the first Next.
    int Slots() const { return int(m_slots.size()); }

private:
    struct Slot
    {
        QImage bitmap;
        QByteArray file; // the file's bytes while it is decoded, kept for the next
        QString error;
        int position = -1;
        bool ready = false;
    };

    void decode(Slot &slot, int position);
    void schedule(std::unique_lock<std::mutex> &lock);
    void plan(const Slot &first);

    const std::vector<QByteArray> m_files;
    const Options m_options;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot *> m_free;    // bitmaps no frame uses
    std::vector<Slot *> m_byOrder; // slot of each position scheduled, by position
    Slot *m_held = nullptr;        // the frame the caller has
    int m_nextToSchedule = 0;
    int m_nextToHand = 0;
    int m_running = 0;    // decodes on workers
    int m_maxRunning = 0; // decodes that may run at once; 0: read in Next on the calling thread
    bool m_planned = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
