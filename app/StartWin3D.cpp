#include "StartWin3D.h"

#include <QProgressBar>

TStartForm3D::TStartForm3D(QWidget *parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    setFixedSize(400, 316);
    Progress = new QProgressBar(this);
    Progress->setRange(0, 100);
    Progress->setTextVisible(false);
    Progress->setGeometry(0, 300, 400, 16);
}
