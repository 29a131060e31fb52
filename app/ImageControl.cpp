#include "ImageControl.h"

#include <QMouseEvent>
#include <QPainter>

TImage::TImage(QWidget *parent) : QWidget(parent)
{
    resize(0, 0);
}

void TImage::setPicture(const QImage &picture)
{
    m_picture = picture;
    resize(picture.size());
    update();
}

void TImage::clearPicture()
{
    m_picture = QImage();
    update();
}

void TImage::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, m_picture);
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
