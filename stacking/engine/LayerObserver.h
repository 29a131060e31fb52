// LayerObserver: watches a merge, row by row, before the stack takes the frame's pixels: what
// finer relief needs beside the winning layer (the sharpness of the layers around it).
#pragma once

#include <cstdint>

class LayerObserver
{
public:
    // means[i] is the frame's sharpness at pixel (r, c0 + i) for i < count; focus[i] the
    // stack's best there before this frame; covered[i] == 0 (when covered is not null) marks a
    // pixel that takes no part. A pixel takes the frame where its sharpness is strictly greater
    // than focus and it is covered. Called from worker threads, concurrently for other rows.
    virtual void Observe(int r, int c0, int count, const float *means, const float *focus,
                         const std::uint8_t *covered) = 0;

protected:
    ~LayerObserver() = default;
};
