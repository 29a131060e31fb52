// Stacking settings dialog: collects the processing zone, model saving, frame alignment (with the
// aligned file run's reference frame and field) and the seamless blend; the main window keeps
// and stores the values.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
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
    // The aligned file run's geometry: index 0 the reference chosen by the frames ("Авто"),
    // 1 the first frame; and whether the result keeps only the field every frame covers.
    QLabel *LabelReference = nullptr;
    QComboBox *ComboReference = nullptr;
    QCheckBox *CheckCrop = nullptr;
    QCheckBox *CheckSeamless = nullptr;
    QLabel *Label1 = nullptr;
    QSpinBox *SpinZon = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;
};

// Created once at start-up.
extern TFormSet *FormSet;
