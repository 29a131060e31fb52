// sharpness: the arithmetic behind Metods3d's sharpness maps. Cell areas come from a table of
// triangle areas; window means slide along many rows at once in SIMD lanes and over worker
// threads, each lane repeating exactly the float operations of the single-row sliding sum.
#pragma once

#include <QImage>

#include <cstddef>

namespace sharpness {

// Area of the cell with corner luminances a (top left), b (top right), d (bottom left) and
// e (bottom right), each 0..255: the sum of its two Heron triangles, from the table.
float CellArea(int a, int b, int d, int e);

// Builds the table of cell areas now; otherwise the first sharpness map builds it (a few
// milliseconds), which a run can spend while its first frame is read instead.
void PrepareTables();

// Columns of a tile, at most.
constexpr int kTileColumns = 64;

// Receives finished window means in tiles: tile[(c - c0) * stride + k] is the sharpness of pixel
// (r0 + k, c) for 0 <= k < rowCount and c0 <= c < c1, c1 - c0 <= kTileColumns. Called from worker
// threads, concurrently for disjoint rows, so consume() must touch only those rows' data.
class TileSink
{
public:
    virtual void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) = 0;

protected:
    ~TileSink() = default;
};

// Vector width of the window sums: the widest the processor offers, or the baseline one (SSE2
// on x86) that every processor runs. Both give the same bits.
enum class Lanes
{
    Widest,
    Baseline
};

// Computes the sharpness of the pixels (r, c) with r < rows and c < cols of `frame`
// (Format_BGR888, rows < height and cols < width) for processing zone `zone` (below 1 counts as
// 1), and hands it to `sink`. Windows are those of the whole frame; only the cells they need are
// measured. `threads` 0 = all hardware threads.
void Compute(const QImage &frame, int zone, int rows, int cols, int threads, TileSink &sink,
             Lanes lanes = Lanes::Widest);

// Worker threads that a call with `requested` uses at most (0 or less = all hardware threads).
int ThreadCount(int requested);

} // namespace sharpness
