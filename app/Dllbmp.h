// File numbering and resampling on top of the image-file layer.
#pragma once

#include <QImage>
#include <QString>

// `path` with the decimal `number` appended to its base name, before the extension (the part
// of the file name from its last dot on). With `append` false the path comes back unchanged.
QString NumberedFileName(const QString &path, int number, bool append);

// A new Format_BGR888 bitmap of `width` x `height` holding the whole of `source` scaled to it;
// a null image when either size is below 1 or the source is empty.
QImage ResampleBitmap(const QImage &source, int width, int height, bool flag = true);
