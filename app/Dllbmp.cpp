#include "Dllbmp.h"

#include "imgtools.h"

QString NumberedFileName(const QString &path, int number, bool append)
{
    if (!append)
        return path;
    const qsizetype nameStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < nameStart)
        dot = path.size();
    return path.left(dot) + QString::number(number) + path.mid(dot);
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
