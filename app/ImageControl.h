// The image control of the view: a widget that owns its picture at the displayed size and
// reports mouse presses, moves and releases in its own coordinates.
#pragma once

#include <QImage>
#include <QWidget>

class TImage : public QWidget
{
    Q_OBJECT
public:
    explicit TImage(QWidget *parent = nullptr);

    // The control takes its picture's size.
    void setPicture(const QImage &picture);
    void clearPicture();
    const QImage &picture() const { return m_picture; }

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
};
