#include "PrintLayout.h"

#include <algorithm>
#include <cstdint>

namespace {

// Gap between the picture's lower edge and the caption's line.
constexpr int kCaptionGap = 20;

// w x h scaled by the real factor min(PW / w, PH / h), truncated. The factor is kept as the
// exact fraction, so the limiting side comes out as the page's side, not one pixel short.
QSize fitInto(QSize page, QSize picture)
{
    const std::int64_t pw = page.width(), ph = page.height();
    const std::int64_t w = picture.width(), h = picture.height();
    if (pw * h <= ph * w) // PW / w <= PH / h: the width limits
        return QSize(int(pw), int(h * pw / w));
    return QSize(int(w * ph / h), int(ph));
}

} // namespace

PrintPlacement PrintLayout(QSize page, QSize picture, const PrintOptions &options, QSize caption)
{
    const int pw = page.width(), ph = page.height();
    const int w = picture.width(), h = picture.height();
    // The height the picture may take: the caption's line stays on the page.
    const int captionLine = options.caption ? kCaptionGap + std::max(0, caption.height()) : 0;
    const int roomHeight = ph - captionLine > 0 ? ph - captionLine : ph;
    QSize size(0, 0);
    if (w > 0 && h > 0 && pw > 0 && roomHeight > 0) {
        int scale = 3;
        if (options.fitPage)
            scale = std::min(pw / w, roomHeight / h);
        size = QSize(w * scale, h * scale);
        // A whole factor of 0 means the picture itself is larger than the page.
        if (scale == 0 || size.width() > pw || size.height() > roomHeight)
            size = fitInto(QSize(pw, roomHeight), picture);
    }
    PrintPlacement placement;
    const int x = (pw - size.width()) / 2;
    int y = options.centre ? (ph - size.height()) / 2 : 0;
    if (y + size.height() + captionLine > ph)
        y = std::max(0, ph - size.height() - captionLine);
    placement.picture = QRect(QPoint(x, y), size);
    placement.hasCaption = options.caption;
    if (options.caption)
        placement.captionTop = QPoint((pw - caption.width()) / 2, y + size.height() + kCaptionGap);
    return placement;
}
