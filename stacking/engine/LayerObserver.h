// LayerObserver: watches a merge, tile by tile, before the stack takes the frame's pixels: what
// finer relief needs beside the winning layer (the sharpness of the layers around it).
#pragma once

#include <cstdint>

class LayerObserver
{
public:
    // tile[(c - c0) * stride + k] is the frame's sharpness at pixel (r0 + k, c); focus[r][c] the
    // stack's best before this frame; covered[r][c] == 0 (when covered is not null) marks a
    // pixel that takes no part. A pixel takes the frame where its sharpness is strictly greater
    // than focus and it is covered. Called from worker threads, concurrently for disjoint rows.
    virtual void Observe(const float *tile, int stride, int r0, int rowCount, int c0, int c1,
                         const float *const *focus, const std::uint8_t *const *covered) = 0;

protected:
    ~LayerObserver() = default;
};
