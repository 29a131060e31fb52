#include "AboutForm3D.h"

TAboutDlg3D *AboutDlg3D = nullptr;

TAboutDlg3D::TAboutDlg3D(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("О программе"));
}
