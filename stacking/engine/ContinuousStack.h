// ContinuousStack: the frames of a video stream merged into one StackRun as they arrive, on a
// thread of its own, so that the stream's thread only hands frames over and shows the latest
// sharp image. The frames are merged in the order offered, so the result is the StackRun of the
// frames merged at their positions, bit for bit.
//
// A frame's position is its layer of the relief. A stream from a source with a focus control
// gives each frame the layer of its focus position (FocusLayers): frames at one position merge
// into one layer, and the layers follow the focus order, not the time, whichever way the knob is
// turned. Without a focus control frame k of the merge is layer k; once the relief's levels are
// used up (kDistinctLevels frames) no more frames are taken, and those left out are counted.
//
// A merge that falls behind does not hold the stream up: a frame offered while `depth` frames
// already wait is dropped and counted, never lost silently.
#pragma once

#include "StackRun.h"

#include <QImage>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

// The layers of a focus control's positions: its grid (min + k * step), made coarser only as far
// as its whole range needs to fit the relief's levels, so that every position of a control with
// at most kDistinctLevels of them has a layer of its own, and the layer rises with the position.
class FocusLayers
{
public:
    FocusLayers(int min, int max, int step);
    // Positions outside the range take the layer of its nearer edge.
    int LayerOf(int position) const;

private:
    int m_min, m_max, m_unit;
};

class ContinuousStack
{
public:
    // How one frame is merged at its position; the run's own Merge unless a caller steps in.
    using MergeStep = std::function<bool(StackRun &run, const QImage &frame, int position)>;
    // Called on the merge's thread when a merge leaves a new sharp image where there was none
    // untaken, so that the stream's thread can take it (TakeLatest) as soon as it is there.
    using Ready = std::function<void()>;

    // Frames the merge holds at most, the one being merged included: the stream may run that
    // many frames ahead of the result before one is dropped.
    static constexpr int kDefaultDepth = 3;

    explicit ContinuousStack(std::unique_ptr<StackRun> run, int depth = kDefaultDepth, MergeStep step = {},
                             Ready ready = {});
    ~ContinuousStack();
    ContinuousStack(const ContinuousStack &) = delete;
    ContinuousStack &operator=(const ContinuousStack &) = delete;

    // Queues the next frame of the stream (Format_BGR888, the size of the first) for `layer`, or
    // without one for the next layer of its own; false when it was dropped, the merge being
    // `depth` frames behind, the levels being used up, or after Finish.
    bool Offer(const QImage &frame, std::optional<int> layer = std::nullopt);

    // Merges what is queued and stops the merge's thread; the run is the caller's to read then.
    void Finish();

    // The sharp image after the newest merge not taken yet, and the frames merged into it; false
    // when nothing was merged since the last take.
    bool TakeLatest(QImage &sharp, int &merged);

    int Offered() const;
    int Merged() const;
    // Frames dropped because the merge was behind (or could not get the memory for them).
    int Skipped() const;
    // Frames of another size than the first, left out: they would be merged only where they
    // overlap and their heights would belong to other places.
    int Refused() const;
    // Frames merged as they are because they could not be laid onto the first.
    int Unaligned() const;
    // The distinct layers merged into so far.
    int Layers() const;
    // Frames without a layer given, left out because every level of the relief had its frame.
    int BeyondLevels() const;

    // The run; only after Finish, while no merge can touch it.
    StackRun &Run() { return *m_run; }

private:
    void serve();

    const std::unique_ptr<StackRun> m_run;
    const int m_depth;
    const MergeStep m_step;
    const Ready m_ready;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    struct Queued
    {
        QImage frame;
        int position; // the layer, or -1 for the next one of its own
    };
    std::deque<Queued> m_queue;
    bool m_finishing = false;
    int m_offered = 0, m_merged = 0, m_skipped = 0, m_refused = 0, m_unaligned = 0, m_beyond = 0;
    int m_ownLayers = 0;    // frames offered without a layer and merged
    std::set<int> m_layers; // the positions merged
    QSize m_size;           // the first frame's
    QImage m_latest;
    int m_latestMerged = 0;
    bool m_fresh = false;
    std::thread m_thread; // last: it starts once everything it uses is there
};
