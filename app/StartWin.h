// The splash window: a picture with a progress bar along its bottom edge, shown without border
// while start-up creates the program's windows. Start-up sets Progress and repaints it.
#pragma once

#include <QWidget>

class QImage;
class QLabel;
class QProgressBar;

// The maker's plain 400 x 300 plate, for the base windows that bring no picture of their own.
QImage MakerPlate();

class TStartForm : public QWidget
{
    Q_OBJECT
public:
    explicit TStartForm(QWidget *parent = nullptr);

    QLabel *Image = nullptr;
    QProgressBar *Progress = nullptr; // 0..100

protected:
    // Shows the picture at its own size and fits the window to it and the 16-pixel bar.
    void setPicture(const QImage &picture);
};
