// SeamlessBlend: the sharp image of a run as a multi-scale blend of its frames instead of a pick
// of one layer per pixel, so that the picture has no seams between layers, no patchwork on flat
// ground and no glow of a defocused bright detail beside it.
//
// Every frame is split into a Laplacian pyramid and merged at once into one accumulator per
// level, a running weighted mean, so that no frame is kept. A frame's weight comes from the
// stack's own sharpness of that frame, spread wide for the coarse levels: the strong sharpness
// of a detail in focus outweighs, around the detail, the weak contrast that its glow gives a far
// layer. The glow has no fine detail, so the finest levels take the sharpness spread over a few
// pixels only: faint ground and edges beside the detail come from the layer they are sharp in.
// The weights change smoothly, so no pixel leaves its neighbours for another layer. Where every
// layer is flat the weights are alike and the layers are averaged. Frames that differ in exposure
// are brought to the first frame's mean colour first.
//
// The weights change only over several pixels, so they are kept per cell of 4 x 4 pixels; the
// two finest levels take them interpolated, and are merged as one. All arithmetic on pixels is
// in integers, split in row bands over the engine's WorkerPool: the result is the same for every
// thread count.
//
// Memory: about 6.5 bytes per pixel of the stack for the accumulators and 2 for the frame's
// coarser levels and the cells' maps; 3 more for a frame that does not cover the whole picture.
#pragma once

#include <QImage>
#include <QSize>

#include <memory>

namespace sharpness {
class TileSink;
}

class SeamlessBlend
{
public:
    // A blend for frames of `size`; `zone` is the run's processing zone, `threads` as the
    // engine's (0 = all, 1 = the calling thread only).
    SeamlessBlend(QSize size, int zone, int threads);
    ~SeamlessBlend();
    SeamlessBlend(const SeamlessBlend &) = delete;
    SeamlessBlend &operator=(const SeamlessBlend &) = delete;

    void SetZone(int zone);

    // Merges `frame` (Format_BGR888; only its overlap with the blend's size counts) whose
    // sharpness map, as CalcSharpness gives it, is `sharpness`: rows x cols of the overlap
    // without its last row and column. With a coverage (Format_Grayscale8 of the blend's size)
    // only the covered pixels take part.
    void Add(const QImage &frame, const float *const *sharpness, const QImage &coverage = QImage());

    // Takes the next frame's sharpness while the stack measures it (AddLayer's tap), so that no
    // map of it is kept; AddTapped then merges that frame as Add does with the map.
    sharpness::TileSink &SharpnessTap();
    void AddTapped(const QImage &frame, const QImage &coverage = QImage());

    // The blended image so far, Format_BGR888 of the blend's size; null before the first frame.
    QImage Result() const;
    // The same into `image`, in place when it is already of that size and format (a shared
    // image is detached first).
    void ResultInto(QImage &image) const;

    // The blend as it stands between frames (its running means and weights), so that a frame
    // merged after it can be taken back: one copy of the accumulators, about 6.5 bytes a pixel.
    struct Snapshot;
    std::shared_ptr<const Snapshot> Save() const;
    // Puts the blend back as it was when `snapshot` was saved (from this blend).
    void Restore(const Snapshot &snapshot);

private:
    class Accumulator;
    std::unique_ptr<Accumulator> m_accumulator;
};
