// The scale bar and the height legend laid over the relief view (and so over its saved and
// printed projections): a bar of a round length in the image's plane, and a ruler of the
// relief's heights, both in the result's units.
#pragma once

#include "ReliefGL.h"
#include "Units.h"

#include <QImage>
#include <QOpenGLFunctions_1_1>
#include <QSize>

namespace viewer {

// Screen pixels one image pixel spans, in the image's plane along the screen's horizontal: in
// this orthographic view that direction always lies in the plane, whatever the turns.
double PixelsPerImagePixel(const relief::Scene &scene, QSize view);

// A round length (1, 2 or 5 times a power of ten) not above `most`; 0 when `most` is not positive.
double RoundLength(double most);

// The overlay for a view of `view` pixels: transparent but for the bar (lower left) and the
// ruler of heights from code `lowCode` to `highCode` (lower right).
QImage ScaleLegendImage(QSize view, double pixelsPerImagePixel, const relief::Units &units, double lowCode,
                        double highCode);

// Draws `overlay` over the whole viewport (device pixels, the image's size), blended by its alpha,
// leaving the GL state as it was.
void DrawOverlay(QOpenGLFunctions_1_1 &gl, const QImage &overlay);

} // namespace viewer
