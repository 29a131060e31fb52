// StackRun: the merge of a run's frames into one layer stack, as every run does it (the file
// run, the live run, focalis-stack); the runs keep only their reading, saving and telling.
//
// Each frame is first laid onto the run's first frame when the run aligns, then merged as the
// layer of its position. The first frame merged starts the stack, its model filled with the code
// of its position (the frames before it could not be read). Positions from kTopLayerIndex on
// share the top level, and a run that gets there tells the user once.
#pragma once

#include "BlendMode.h"
#include "FineHeights.h"
#include "FrameAligner.h" // AlignedFrame: the run calls no aligner of its own
#include "Metods3d.h"

#include "SeamlessBlend.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class StackRun
{
public:
    // The next frame of the run laid onto its first frame, in the merge's order; the first frame
    // it sees becomes the reference (FrameAligner, SeriesAlignment). focalis-stack loads its
    // aligner only when it aligns, so the run takes the step from its caller.
    using Alignment = std::function<AlignedFrame(const QImage &frame)>;

    // Without `align` the frames are merged as they are. With BlendMode::Seamless the sharp
    // image is blended (SeamlessBlend) while the model still comes from the layer stack, its last
    // row and column filled as their neighbours.
    StackRun(int zone, int threads, Alignment align = {}, BlendMode blend = BlendMode::Layer);
    ~StackRun();
    StackRun(const StackRun &) = delete;
    StackRun &operator=(const StackRun &) = delete;

    // Keeps what heights between layers need from the next frame on (call it before the first):
    // a little more memory and time per merge, the stack's bitmaps unchanged.
    void TrackHeights() { m_trackHeights = true; }
    // The same, for frames expected to be of `size`: the memory the heights keep is made ready
    // on the engine's workers while the first frame is read (not on one thread).
    void TrackHeights(QSize size);
    bool TracksHeights() const { return m_trackHeights; }
    // The heights between layers, uncertain pixels filled; empty before the first frame or
    // without TrackHeights.
    HeightEstimate Heights() const;
    // The same heights for a run that merges no more frames, worked out in the memory that kept
    // what they need: it goes with them, and Heights is empty from then on.
    HeightEstimate TakeHeights();

    // The zone of the merges from now on: the live run's settings may change between frames.
    void SetZone(int zone);

    // Merges the frame read at `position` (Format_BGR888). False, with why in `unaligned`, when
    // the run aligns and the frame could not be aligned: it is merged unmoved then.
    bool Merge(const QImage &frame, int position, Failure *unaligned = nullptr);
    // Merges a frame that its caller has laid onto the run's geometry already (SeriesLayout),
    // its coverage counted; the run's own alignment is not used. False, with the layout's
    // reason in `unaligned`, for a frame the layout could not align.
    bool Merge(const AlignedFrame &laid, int position, Failure *unaligned = nullptr);

    // The stack, or null before the first frame; Take hands it over. A blended run's sharp image
    // is brought up to date here, not at every merge.
    PlastStruct *Stack();
    std::unique_ptr<PlastStruct> Take();

    // With undo kept, each merge first copies the stack as it is (its images and sharpness), so
    // that Undo can put the last merge back bit for bit; one copy at a time. Off at the start.
    // A blended run (BlendMode::Seamless) copies its blend's accumulators too.
    void KeepUndo(bool on);
    bool CanUndo() const { return m_undo != nullptr; }
    // Puts the stack back as it was before the last merge (no stack before the run's first
    // frame); false when there is nothing to take back. Only one merge can be taken back.
    bool Undo();

    // A frame was merged at a position that shares the relief's top level with others.
    bool LevelsExceeded() const { return m_levelsExceeded; }
    // The frame at `position` would be the first of the run to share the top level: the moment
    // to give LevelsNotice, once a run.
    bool PassesLevels(int position) const { return !m_levelsExceeded && position >= kDistinctLevels; }
    // What the user is told then (the program's message box, focalis-stack's stderr).
    static QString LevelsNotice();

private:
    void bringUpToDate();

    int m_zone;
    const int m_threads;
    const Alignment m_align;
    const BlendMode m_blendMode;
    std::unique_ptr<PlastStruct> m_stack;
    std::unique_ptr<SeamlessBlend> m_blend;
    bool m_blendPending = false; // frames merged since the sharp image was last blended
    bool m_trackHeights = false;
    std::unique_ptr<FineHeights> m_heights;
    std::shared_ptr<PreparedRecords> m_preparedHeights; // until the first frame
    bool m_levelsExceeded = false;
    // The run before its last merge, while undo is kept and until it is used.
    struct UndoState;
    bool m_keepUndo = false;
    std::unique_ptr<UndoState> m_undo;
};
