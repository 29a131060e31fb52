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

PrintPlacement PrintLayout(QSize page, QSize picture, const PrintOptions &options, int captionWidth)
{
    const int pw = page.width(), ph = page.height();
    const int w = picture.width(), h = picture.height();
    QSize size(0, 0);
    if (w > 0 && h > 0 && pw > 0 && ph > 0) {
        int scale = 3;
        if (options.fitPage)
            scale = std::min(pw / w, ph / h);
        size = QSize(w * scale, h * scale);
        // A whole factor of 0 means the picture itself is larger than the page.
        if (scale == 0 || size.width() > pw || size.height() > ph)
            size = fitInto(page, picture);
    }
    PrintPlacement placement;
    const int x = (pw - size.width()) / 2;
    const int y = options.centre ? (ph - size.height()) / 2 : 0;
    placement.picture = QRect(QPoint(x, y), size);
    placement.hasCaption = options.caption;
    if (options.caption)
        placement.captionTop = QPoint((pw - captionWidth) / 2, y + size.height() + kCaptionGap);
    return placement;
}
