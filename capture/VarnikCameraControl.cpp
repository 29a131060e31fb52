#include "VarnikCameraControl.h"

TfrmVideoQuality *frmVideoQuality = nullptr;

TfrmVideoQuality::TfrmVideoQuality(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("Настройки камеры"));
    setFixedSize(613, 457);
}
