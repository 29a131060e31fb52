// StackRun: the merge of a run's frames into one layer stack, as every run does it (the file
// run, the live run, focalis-stack); the runs keep only their reading, saving and telling.
//
// Each frame is first laid onto the run's first frame when the run aligns, then merged as the
// layer of its position. The first frame merged starts the stack, its model filled with the code
// of its position (the frames before it could not be read). Positions from kTopLayerIndex on
// share the top level, and a run that gets there tells the user once.
#pragma once

#include "FineHeights.h"
#include "FrameAligner.h" // AlignedFrame and AlignProblem: the run calls no aligner of its own
#include "Metods3d.h"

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

    // Without `align` the frames are merged as they are.
    StackRun(int zone, int threads, Alignment align = {});
    ~StackRun();
    StackRun(const StackRun &) = delete;
    StackRun &operator=(const StackRun &) = delete;

    // Keeps what heights between layers need from the next frame on (call it before the first):
    // a little more memory and time per merge, the stack's bitmaps unchanged.
    void TrackHeights() { m_trackHeights = true; }
    bool TracksHeights() const { return m_trackHeights; }
    // The heights between layers, uncertain pixels filled; empty before the first frame or
    // without TrackHeights.
    HeightEstimate Heights() const;

    // The zone of the merges from now on: the live run's settings may change between frames.
    void SetZone(int zone) { m_zone = zone; }

    // Merges the frame read at `position` (Format_BGR888). Returns why it was merged as it is,
    // when the run aligns and the frame could not be aligned.
    AlignProblem Merge(const QImage &frame, int position);

    // The stack, or null before the first frame; Take hands it over.
    PlastStruct *Stack() const { return m_stack.get(); }
    std::unique_ptr<PlastStruct> Take() { return std::move(m_stack); }

    // A frame was merged at a position that shares the relief's top level with others.
    bool LevelsExceeded() const { return m_levelsExceeded; }
    // The frame at `position` would be the first of the run to share the top level: the moment
    // to give LevelsNotice, once a run.
    bool PassesLevels(int position) const { return !m_levelsExceeded && position >= kDistinctLevels; }
    // What the user is told then (the program's message box, focalis-stack's stderr).
    static QString LevelsNotice();

private:
    int m_zone;
    const int m_threads;
    const Alignment m_align;
    std::unique_ptr<PlastStruct> m_stack;
    bool m_trackHeights = false;
    std::unique_ptr<FineHeights> m_heights;
    bool m_levelsExceeded = false;
};
