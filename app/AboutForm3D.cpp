#include "AboutForm3D.h"

#include "Glyphs.h"

#include <QImage>
#include <QShowEvent>

TAboutDlg3D *AboutDlg3D = nullptr;

TAboutDlg3D::TAboutDlg3D(QWidget *parent, const QString &exePath) : TAboutDlg(parent, exePath) {}

void TAboutDlg3D::showEvent(QShowEvent *event)
{
    // The picture takes a good part of a second to draw: the box is made at start-up, so it is
    // drawn when the box is first shown rather than while the program starts.
    if (!m_pictureSet) {
        setPicture(glyphs::SplashPicture());
        m_pictureSet = true;
    }
    TAboutDlg::showEvent(event);
}
