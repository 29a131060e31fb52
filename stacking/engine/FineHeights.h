// FineHeights: heights between layers, and how sure each is, from the focus measure of the
// layers around each pixel's sharpest one. It watches the merges of a run (LayerObserver) and
// keeps, per pixel, the sharpness of the layer before the best, of the layer after it and of the
// last layer merged (14 bytes); a fit through the three around the peak gives the height between
// layers, and the fall to its neighbours how clearly it wins. The stack's own bitmaps are not touched.
//
// Beside the window's measure it keeps, per pixel, the layer whose own fine texture (a 3 x 3
// neighbourhood) is the strongest, and that texture at the window's best layer (10 bytes more):
// a pixel whose window wins a layer by a neighbour's texture (the rim or the light of a bright
// feature beside it) while the pixel itself is sharp in another layer is not at that height.
//
// Order of calls: FineHeights(stack, position) right after the stack is made from its first
// frame; then, for each further frame, BeginLayer(position, frame), the merge with this object
// as its observer, EndLayer(); Estimate() at any point between merges.
#pragma once

#include "LayerObserver.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct PlastStruct;
struct PreparedRecords;

// Floats that a resize leaves as they come: the heights' buffers are written whole, on the
// engine's workers, and zeroing them first would cost a serial pass over them.
template <class T> struct UninitialisedAllocator : std::allocator<T>
{
    template <class U> struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U> UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
};
using HeightValues = std::vector<float, UninitialisedAllocator<float>>;
// The fine texture's measure fits 16 bits (FineHeights.cpp).
using FineValues = std::vector<std::int16_t, UninitialisedAllocator<std::int16_t>>;

// Heights of a stack, one per pixel of its bitmaps, row by row from the top.
struct HeightEstimate
{
    int width = 0;
    int height = 0;
    HeightValues layers;     // height in layers, 0 = the first frame of the run
    HeightValues confidence; // 0 (no layer wins) .. 1 (one layer clearly wins)

    float LayerAt(int x, int y) const { return layers[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    float ConfidenceAt(int x, int y) const
    {
        return confidence[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

class FineHeights final : public LayerObserver
{
public:
    // Memory for the records of a stack of `size`, taken and written once over on the engine's
    // workers in the background (while the run's first frame is read, say): a 3 Mpx stack's
    // 70 MB of records would otherwise be faulted in page by page between its first two merges.
    static std::shared_ptr<PreparedRecords> Prepare(QSize size);

    // `stack` has just been made from the frame at `position`; `prepared` (Prepare) is taken
    // when it is of the stack's size.
    FineHeights(const PlastStruct &stack, int position, std::shared_ptr<PreparedRecords> prepared = {});

    // `frame` (Format_BGR888) is the one about to be merged; `covered` when the merge has a
    // coverage (some pixels may take no part).
    void BeginLayer(int position, const QImage &frame, bool covered);
    void Observe(int r, int c0, int count, const float *means, const float *focus,
                 const std::uint8_t *covered) override;
    void EndLayer();

    // The heights as measured, without filling: confidence per pixel, the last row and column
    // (which have no sharpness) at confidence 0 with their neighbour's height. A pixel whose own
    // texture is far sharper in a layer at least two away from its window's best has that
    // layer's height, its confidence cut by the share its best layer has of that texture.
    HeightEstimate Measured(const PlastStruct &stack) const;
    // The heights with uncertain pixels filled from confident neighbours (HeightFill.h); `zone`
    // the merges'.
    HeightEstimate Estimate(const PlastStruct &stack, int zone) const;
    // The same heights for a run that is over, worked out in the records' own memory; the
    // object is left without records.
    HeightEstimate TakeEstimate(const PlastStruct &stack, int zone) &&;

private:
    // Rows of the records at the stack's width apart, as the heights' rows are: pixel (r, c) of
    // the records is pixel (r, c) of the heights.
    std::size_t at(int r, int c) const { return std::size_t(r) * std::size_t(m_stride) + std::size_t(c); }

    int m_rows;
    int m_cols;
    int m_stride;
    int m_lastPosition;
    int m_position = 0; // of the layer being merged
    bool m_narrow;      // the layer positions in 16 bits
    // The layer positions are kept in 16 bits while every position of the run fits them (the
    // same values: a float holds each such integer exactly), half the memory the merges' records
    // pass through each frame; the first position that does not fit turns them into floats.
    static bool fitsNarrow(int position) { return position >= -32768 && position <= 32767; }
    void widenLayers();
    // The heights and confidences as measured into rows of the stack's width.
    void measureInto(const PlastStruct &stack, float *layers, float *confidences) const;
    template <class Layer>
    void observe(int r, int c0, int count, const float *means, const float *focus,
                 const std::uint8_t *covered, Layer position, Layer lastPosition, Layer *bestLayers,
                 Layer *fineLayers);

    FineValues m_best;            // layer position of the best sharpness, while narrow
    HeightValues m_wideBest;      // the same, once widened
    HeightValues m_before;        // sharpness of layer best - 1; NaN when not merged
    HeightValues m_after;         // sharpness of layer best + 1; NaN until merged
    HeightValues m_last;          // sharpness of the layer merged last; NaN where it took no part
    FineValues m_fine;            // the fine texture of the frame being merged
    FineValues m_fineBest;        // the strongest fine texture met so far
    FineValues m_fineLayer;       // the layer position where it was met, while narrow
    HeightValues m_wideFineLayer; // the same, once widened
    FineValues m_fineAtBest;      // the fine texture of the layer of the best sharpness
};
