// A line drawn over a widget while the user drags it out (a line of known length on the image);
// transparent to the mouse. Not for a GL view: its pixels would stay in the window's
// composition after it goes.
#pragma once

#include <QPoint>
#include <QWidget>

class TLineOverlay : public QWidget
{
    Q_OBJECT
public:
    // Covers `widget` and shows at once.
    explicit TLineOverlay(QWidget *widget);
    void SetLine(QPoint from, QPoint to);
    QPoint From() const { return m_from; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPoint m_from;
    QPoint m_to;
};
