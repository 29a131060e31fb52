// File numbering and resampling on top of the image-file layer.
#pragma once

#include <QImage>
#include <QString>

// A path cut into its folder (up to and with the last '/'), base name and extension (from the
// last dot of the file name on, empty when the name has none): folder + base + extension is
// the path again.
struct FileNameParts
{
    QString folder;
    QString base;
    QString extension;
};
FileNameParts SplitFileName(const QString &path);

// `path` with the decimal `number` appended to its base name, before the extension (the part
// of the file name from its last dot on). With `append` false the path comes back unchanged.
QString NumberedFileName(const QString &path, int number, bool append);

// A new Format_BGR888 bitmap of `width` x `height` holding the whole of `source` scaled to it;
// a null image when either size is below 1 or the source is empty.
QImage ResampleBitmap(const QImage &source, int width, int height, bool flag = true);
