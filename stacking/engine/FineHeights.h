// FineHeights: heights between layers, and how sure each is, from the focus measure of the
// layers around each pixel's sharpest one. It watches the merges of a run (LayerObserver) and
// keeps, per pixel, the sharpness of the layer before the best, of the layer after it and of the
// last layer merged, and the least sharpness met; a fit through the three around the peak gives
// the height between layers. The stack's own bitmaps are not touched.
//
// Order of calls: FineHeights(stack, position) right after the stack is made from its first
// frame; then, for each further frame, BeginLayer(position, frame size), the merge with this
// object as its observer, EndLayer(); Estimate() at any point between merges.
#pragma once

#include "LayerObserver.h"

#include <QSize>

#include <cstdint>
#include <vector>

struct PlastStruct;

// Heights of a stack, one per pixel of its bitmaps, row by row from the top.
struct HeightEstimate
{
    int width = 0;
    int height = 0;
    std::vector<float> layers;     // height in layers, 0 = the first frame of the run
    std::vector<float> confidence; // 0 (no layer wins) .. 1 (one layer clearly wins)

    float LayerAt(int x, int y) const { return layers[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    float ConfidenceAt(int x, int y) const
    {
        return confidence[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

class FineHeights final : public LayerObserver
{
public:
    // `stack` has just been made from the frame at `position`.
    FineHeights(const PlastStruct &stack, int position);

    void BeginLayer(int position, QSize frameSize);
    void Observe(const float *tile, int stride, int r0, int rowCount, int c0, int c1,
                 const float *const *focus, const std::uint8_t *const *covered) override;
    void EndLayer();

    // The heights as measured, without filling: confidence per pixel, the last row and column
    // (which have no sharpness) at confidence 0 with their neighbour's height.
    HeightEstimate Measured(const PlastStruct &stack) const;
    // The heights with uncertain pixels filled from confident neighbours (HeightFill.h).
    HeightEstimate Estimate(const PlastStruct &stack) const;

private:
    std::size_t at(int r, int c) const { return std::size_t(r) * std::size_t(m_cols) + std::size_t(c); }

    int m_rows;
    int m_cols;
    int m_lastPosition;
    int m_position = 0;               // of the layer being merged
    std::vector<std::int16_t> m_best; // layer position of the best sharpness
    std::vector<float> m_before;      // sharpness of layer best - 1; NaN when not merged
    std::vector<float> m_after;       // sharpness of layer best + 1; NaN until merged
    std::vector<float> m_last;        // sharpness of the layer merged last; NaN where it took no part
    std::vector<float> m_least;       // the least sharpness met
};
