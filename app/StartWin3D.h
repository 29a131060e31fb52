// The splash window shown while start-up creates the program's windows.
#pragma once

#include <QWidget>

class QProgressBar;

class TStartForm3D : public QWidget
{
    Q_OBJECT
public:
    explicit TStartForm3D(QWidget *parent = nullptr);
    QProgressBar *Progress = nullptr;
};
