// The picture the image benchmarks encode and decode: the pcb series' first frame, scaled to a
// 12-megapixel camera frame.
#pragma once

#include "imgtools.h"

#include <QImage>

#include <cstdio>
#include <cstdlib>

inline const QImage &PcbPicture()
{
    static const QImage image = [] {
        QImage frame;
        if (!imgtools::LoadImage(QStringLiteral(FOCALIS_PCB_SERIES "/pcb_000.JPG"), frame)) {
            std::fprintf(stderr, "cannot read the pcb series at %s\n", FOCALIS_PCB_SERIES);
            std::exit(1);
        }
        return frame.scaled(4000, 3000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_BGR888);
    }();
    return image;
}
