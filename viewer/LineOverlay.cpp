/*
 * Paints one straight line over another widget: the overlay copies its parent's rectangle once, at
 * construction, and SetLine stores the two ends and schedules the paint that draws them.
 */
#include "LineOverlay.h"

#include <QPainter>

TLineOverlay::TLineOverlay(QWidget *widget) : QWidget(widget)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGeometry(widget->rect());
    show();
}

void TLineOverlay::SetLine(QPoint from, QPoint to)
{
    m_from = from;
    m_to = to;
    update();
}

void TLineOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 200, 0), 2));
    painter.drawLine(m_from, m_to);
}
