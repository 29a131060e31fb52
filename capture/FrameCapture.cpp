#include "FrameCapture.h"

#include "Dllbmp.h"

#include <QFileInfo>

QSize ScaledSize(QSize frame, float saveScale)
{
    // The factor is formed in extended precision and stored as a float, as the scale arithmetic
    // of the capture has always been.
    const float factor = float(static_cast<long double>(saveScale) * 0.01L);
    const auto side = [factor](int length) { return int(static_cast<long double>(length) * factor); };
    return {side(frame.width()), side(frame.height())};
}

QImage ScaleFrame(const QImage &frame, float saveScale)
{
    if (frame.isNull())
        return {};
    if (saveScale == 100.0f)
        return frame.convertToFormat(QImage::Format_BGR888);
    const QSize size = ScaledSize(frame.size(), saveScale);
    return ResampleBitmap(frame, size.width(), size.height());
}

QString BaseName(const QString &path)
{
    return SplitFileName(path).base;
}

QString FreeNumberedName(const QString &templ, std::int32_t &number)
{
    QString name = NumberedFileName(templ, number, true);
    while (QFileInfo::exists(name)) {
        ++number;
        name = NumberedFileName(templ, number, true);
    }
    return name;
}
