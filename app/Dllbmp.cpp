/*
 * Cuts and numbers file names as plain text, without touching the disk, and scales images into a
 * new bitmap through StretchImage.
 */
#include "Dllbmp.h"

#include "imgtools.h"

FileNameParts SplitFileName(const QString &path)
{
    const qsizetype nameStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot in a folder name does not count: in "a.b/c" the dot at 1 lies before the name at 4, so
    // the extension is empty.
    if (dot < nameStart)
        dot = path.size();
    return {path.left(nameStart), path.mid(nameStart, dot - nameStart), path.mid(dot)};
}

QString NumberedFileName(const QString &path, int number, bool append)
{
    if (!append)
        return path;
    const FileNameParts parts = SplitFileName(path);
    return parts.folder + parts.base + QString::number(number) + parts.extension;
}

QImage ResampleBitmap(const QImage &source, int width, int height, bool)
{
    if (width < 1 || height < 1 || source.isNull())
        return {};
    QImage result(width, height, QImage::Format_BGR888);
    if (!StretchImage(source, result))
        return {};
    return result;
}
