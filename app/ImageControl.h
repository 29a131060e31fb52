// The image control of the view: a widget that shows its picture at the displayed size and
// reports mouse presses, moves and releases in its own coordinates.
#pragma once

#include <QImage>
#include <QWidget>

class TImage : public QWidget
{
    Q_OBJECT
public:
    explicit TImage(QWidget *parent = nullptr);

    // Shows `picture` enlarged `magnification` times, each pixel a sharp square; the control
    // takes the enlarged size. The enlargement is never held: only the part the window shows
    // is drawn, when it is shown.
    void setPicture(const QImage &picture, int magnification = 1);
    void clearPicture();
    // The picture held, at its own size (the displayed size divided by the magnification).
    const QImage &picture() const { return m_picture; }
    int magnification() const { return m_magnification; }
    // The displayed pixels of `part` (control coordinates, clipped to the control), 32-bit RGB.
    QImage render(const QRect &part) const;

signals:
    void mouseDown(const QPoint &pos);
    void mouseMove(const QPoint &pos);
    void mouseUp();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QImage m_picture;
    int m_magnification = 1;
};
