/*
 * Holds a picture at its own size and enlarges it only while painting. setPicture sizes the widget
 * to picture times magnification, paintEvent asks render for the exposed rectangles, and render
 * maps each displayed pixel back to its source by integer division.
 */
#include "ImageControl.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

TImage::TImage(QWidget *parent) : QWidget(parent)
{
    resize(0, 0);
}

void TImage::setPicture(const QImage &picture, int magnification)
{
    m_picture = picture;
    m_magnification = std::max(1, magnification);
    resize(picture.size() * m_magnification);
    update();
}

void TImage::clearPicture()
{
    m_picture = QImage();
    m_magnification = 1;
    // Only the content goes; the widget keeps its last size.
    update();
}

QImage TImage::render(const QRect &part) const
{
    const QRect area = part.intersected(QRect(QPoint(0, 0), m_picture.size() * m_magnification));
    if (m_picture.isNull() || area.isEmpty())
        return {};
    const int m = m_magnification;
    const QImage source = m_picture.format() == QImage::Format_BGR888
                              ? m_picture
                              : m_picture.convertToFormat(QImage::Format_BGR888);
    QImage out(area.size(), QImage::Format_RGB32);
    if (out.isNull())
        return {};
    // No source row is -1, so the first line is always computed and the copy below never reads
    // line -1.
    int previousRow = -1;
    for (int y = 0; y < area.height(); ++y) {
        const int sourceRow = (area.top() + y) / m;
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        // Rows of one source row are alike: copy the one just made.
        if (sourceRow == previousRow) {
            std::copy_n(reinterpret_cast<const QRgb *>(out.constScanLine(y - 1)), area.width(), line);
            continue;
        }
        previousRow = sourceRow;
        const uchar *bgr = source.constScanLine(sourceRow);
        for (int x = 0; x < area.width(); ++x) {
            // At magnification 3, displayed column 7 comes from source column 2, byte offset 6.
            const uchar *p = bgr + std::size_t((area.left() + x) / m) * 3;
            line[x] = qRgb(p[2], p[1], p[0]);
        }
    }
    return out;
}

void TImage::paintEvent(QPaintEvent *event)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    for (const QRect &rect : event->region()) {
        // Unmagnified, control and picture coordinates coincide, so the rectangle serves as the
        // source area without an intermediate image.
        if (m_magnification == 1)
            painter.drawImage(rect.topLeft(), m_picture, rect);
        else
            painter.drawImage(rect.topLeft(), render(rect));
    }
}

void TImage::mousePressEvent(QMouseEvent *event)
{
    emit mouseDown(event->position().toPoint());
}

void TImage::mouseMoveEvent(QMouseEvent *event)
{
    emit mouseMove(event->position().toPoint());
}

void TImage::mouseReleaseEvent(QMouseEvent *)
{
    emit mouseUp();
}
