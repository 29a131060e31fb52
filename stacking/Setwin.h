// Stacking settings dialog: collects the processing zone, model saving, frame alignment and the
// seamless blend; the
// main window keeps and stores the values.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

class TFormSet : public QDialog
{
    Q_OBJECT
public:
    explicit TFormSet(QWidget *parent = nullptr);

    QCheckBox *CheckSave = nullptr;
    QCheckBox *CheckAlign = nullptr;
    QCheckBox *CheckSeamless = nullptr;
    QLabel *Label1 = nullptr;
    QSpinBox *SpinZon = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
};

// Created once at start-up.
extern TFormSet *FormSet;
