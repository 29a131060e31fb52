// FocusMeasure: how sharp a part of a picture is, on the layer stack's own sharpness measure, so
// that focusing the camera and merging its frames agree on what "sharp" means.
#pragma once

#include <QImage>
#include <QRect>

// The mean of the stack's sharpness (CalcSharpness with `zone`) over the pixels of `region`
// (clipped to the frame); 0 for a region with fewer than two rows or columns. `threads` as for
// CalcSharpness.
double MeanSharpness(const QImage &frame, const QRect &region, int zone, int threads = 0);
