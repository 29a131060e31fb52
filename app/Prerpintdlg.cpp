/*
 * Gives the print dialog its title and defines the program-wide pointer to it.
 */
#include "Prerpintdlg.h"

TPrePrint *PrePrint = nullptr;

TPrePrint::TPrePrint(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Печать изображения"));
}

bool TPrePrint::PrintPicture(const QImage &, const QString &)
{
    return false;
}
