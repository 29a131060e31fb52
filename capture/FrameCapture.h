// Arithmetic of the video tab's frame capture: the save scale, the capture file's base name and
// the numbering of captured frames.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

// The size of a frame saved at `saveScale` percent: factor = saveScale x 0.01 rounded to a
// float, each side multiplied by it and truncated (100 gives the size itself; 50, 25 and 12.5
// halve, quarter and eighth it with the remainder dropped).
QSize ScaledSize(QSize frame, float saveScale);

// A new Format_BGR888 copy of `frame` stretched to ScaledSize; at exactly 100 percent a copy
// at full size. A null image when the frame or the scaled size is empty.
QImage ScaleFrame(const QImage &frame, float saveScale);

// The file name of `path` without folder and extension, split as NumberedFileName splits it
// (/work/Image/Capture.bmp gives Capture).
QString BaseName(const QString &path);

// The name the next numbered capture goes to: NumberedFileName(templ, number, true), with
// `number` first advanced past every name whose file exists, so that none is overwritten.
QString FreeNumberedName(const QString &templ, std::int32_t &number);
