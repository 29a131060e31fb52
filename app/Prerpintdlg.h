// Print options dialog, created once; its choices carry over between prints.
#pragma once

#include <QDialog>
#include <QImage>

class QCheckBox;

class TPrePrint : public QDialog
{
    Q_OBJECT
public:
    explicit TPrePrint(QWidget *parent = nullptr);
    QCheckBox *AllW = nullptr;
    QCheckBox *Cent = nullptr;
    QCheckBox *CheckName = nullptr;

    // Prints `picture` on one page of the current printer (a PDF file when none is installed)
    // with the shared layout and the check boxes' options; `caption` goes under it when
    // CheckName is on. False when nothing was printed; failures are reported to the user.
    bool PrintPicture(const QImage &picture, const QString &caption);
};

// Created once at start-up.
extern TPrePrint *PrePrint;
