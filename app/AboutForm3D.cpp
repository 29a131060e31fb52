#include "AboutForm3D.h"

#include "Glyphs.h"

#include <QImage>

TAboutDlg3D *AboutDlg3D = nullptr;

TAboutDlg3D::TAboutDlg3D(QWidget *parent, const QString &exePath) : TAboutDlg(parent, exePath)
{
    setPicture(glyphs::SplashPicture());
}
