// Metods3d: the layer stack of focus stacking (sharpness maps, merging frames into a sharp image
// and a height map) and the relief model files that pair a height map with its image.
//
// Order of calls for a run: PlastStruct(first frame), then AddLayer for each further frame in
// the order taken, passing StackLayerIndex(position); read SharpBmp and ModelBmp after any merge.
// All functions are synchronous and belong to the calling thread; `threads` only splits the work
// of one call over worker threads (0 = all hardware threads). The results are bit-identical for
// every thread count. Frames are 24-bit (Format_BGR888); a frame of another format is converted
// first. A zone below 1 is treated as 1.
#pragma once

#include "HeightCodes.h"
#include "LayerObserver.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>

namespace sharpness {
class TileSink;
}
#include <vector>

struct PlastStruct
{
    // Starts a stack from layer 0: Focus is the sharpness of `first`, SharpBmp a copy of it and
    // ModelBmp a black bitmap of its size.
    PlastStruct(const QImage &first, int zone, int threads = 0);
    ~PlastStruct();
    PlastStruct(const PlastStruct &) = delete;
    PlastStruct &operator=(const PlastStruct &) = delete;

    QImage SharpBmp; // Format_BGR888
    QImage ModelBmp; // Format_BGR888, the height code of the sharpest layer per pixel
    float **Focus;   // Height-1 rows of Width-1 floats: the largest sharpness met so far
    int Height;
    int Width;
};

// A copy of everything a merge changes in a stack, to put it back later bit for bit.
struct PlastSnapshot
{
    QImage SharpBmp;
    QImage ModelBmp;
    std::vector<float> Focus; // the sharpness rows one after another
};
PlastSnapshot TakeSnapshot(const PlastStruct &stack);
// Puts `snapshot` back into `stack`, which must have the geometry it was taken of.
void RestoreSnapshot(PlastStruct &stack, const PlastSnapshot &snapshot);

// Merges `frame` into `stack`: where the frame's sharpness is strictly greater than Focus, the
// pixel takes the frame's colour and the height code of `index`. Only the overlap of the frame
// with the stack takes part, without the overlap's last row and column. The frame is only read.
void AddLayer(const QImage &frame, PlastStruct &stack, int zone, std::uint8_t index, int threads = 0);

// As AddLayer, for a frame resampled into the stack's geometry that has content only where
// `coverage` (Format_Grayscale8, the stack's size) is non-zero: a pixel takes part only when
// every pixel of its zone's window is covered, so that what fills the rest never counts. A null
// coverage covers everything and merges exactly as AddLayer.
void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads = 0);

// As AddLayer with a coverage, and keeps the frame's sharpness as it is measured: row r, column c
// of `frameSharpness` (rows and columns of the overlap without its last row and column) gets the
// sharpness of pixel (r, c). The merge is the same bit for bit.
void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, float *const *frameSharpness);

// As above, showing `observer` every row of the frame's sharpness before the merge takes it
// (frameSharpness may be null).
void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, float *const *frameSharpness, LayerObserver *observer);

// As above, handing the frame's sharpness to `tap` as it is measured (tiles as
// sharpness::Compute gives them, from worker threads) instead of keeping a map of it.
void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, sharpness::TileSink &tap, LayerObserver *observer = nullptr);

// Sharpness map of `bitmap`: max(Height-1, 0) rows of max(Width-1, 0) floats, the mean cell area
// in the zone around each pixel. Never null; release it with FreeSharpness.
float **CalcSharpness(const QImage &bitmap, int zone, int threads = 0);

// Releases a map from CalcSharpness. The map is one allocation, so `rows` is not needed to free
// it and any value is accepted; it is kept so that calls name the map's size.
void FreeSharpness(float **map, int rows);

// Owns a map from CalcSharpness: SharpnessMap map(CalcSharpness(frame, zone)).
struct SharpnessDeleter
{
    void operator()(float **map) const { FreeSharpness(map, 0); }
};
using SharpnessMap = std::unique_ptr<float *[], SharpnessDeleter>;

// New array of the bitmap's row pointers (row 0 first); sets width and height. The caller
// delete[]s the array, not the rows. Writing through the rows needs no further detach.
std::uint8_t **ScanRows(QImage &bitmap, int &width, int &height);

// The relief's levels: kCodesPerLayer grey levels per layer, kDistinctLevels layers with a level
// of their own, layers from kTopLayerIndex on at the top one.
using heightcodes::kCodesPerLayer;
using heightcodes::kDistinctLevels;
using heightcodes::kTopLayerIndex;

// Grey level of layer `index` in the height map: kCodesPerLayer per layer, saturating at 255
// (layer kTopLayerIndex).
std::uint8_t HeightCode(std::uint8_t index);

// Layer index to pass to AddLayer for the frame at `position` in a run: layers from
// kTopLayerIndex on all share the top level, so that the one-byte index never wraps.
std::uint8_t StackLayerIndex(int position);

// Relief model file of the image `source`: folder + base name + "_model.bmp", where the base
// name is the file name up to its last dot. `folder` ends with '/'.
QString ModelFileName(const QString &source, const QString &folder);

// The relief model of `source` from `folder` when one of the size of `image` exists and can be
// read; otherwise a copy of `image` itself. Always Format_BGR888. A model whose header gives
// another size is refused before its pixels are decoded.
QImage LoadModel(const QString &source, const QString &folder, const QImage &image);
