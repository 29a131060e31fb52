#include "FocusMeasure.h"

#include "Metods3d.h"

double MeanSharpness(const QImage &frame, const QRect &region, int zone, int threads)
{
    const QRect part = region.intersected(frame.rect());
    if (part.width() < 2 || part.height() < 2)
        return 0.0;
    // The part alone: its windows are cut at its own edges, not filled from outside it.
    const QImage crop = frame.copy(part).convertToFormat(QImage::Format_BGR888);
    const SharpnessMap map(CalcSharpness(crop, zone, threads));
    double sum = 0.0;
    for (int r = 0; r < part.height() - 1; ++r) {
        const float *row = map[r];
        for (int c = 0; c < part.width() - 1; ++c)
            sum += row[c];
    }
    return sum / (double(part.height() - 1) * double(part.width() - 1));
}
