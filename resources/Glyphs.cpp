#include "Glyphs.h"

#include <QPainter>
#include <QPixmap>

namespace glyphs {
namespace {

QPixmap numbered(int index, int count, QColor tint)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor::fromHsv(index * 360 / count, 160, 200));
    p.setPen(tint);
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 5, 5);
    p.drawText(pm.rect(), Qt::AlignCenter, QString::number(index));
    return pm;
}

QIcon makeIcon(int index, int count)
{
    QIcon icon;
    icon.addPixmap(numbered(index, count, Qt::black), QIcon::Normal);
    icon.addPixmap(numbered(index, count, Qt::white), QIcon::Active);
    icon.addPixmap(numbered(index, count, Qt::gray), QIcon::Disabled);
    return icon;
}

} // namespace

QIcon MainGlyph(int index)
{
    return makeIcon(index, kMainCount);
}

QIcon ViewerGlyph(int index)
{
    return makeIcon(index, kViewerCount);
}

QImage SplashPicture()
{
    QImage img(400, 300, QImage::Format_RGB32);
    img.fill(QColor(40, 60, 90));
    return img;
}

} // namespace glyphs
