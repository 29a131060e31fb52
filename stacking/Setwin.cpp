/*
 * Builds a small fixed-size dialog of three check boxes, a zone spin box and two buttons. The
 * constructor creates the widgets, lays them out and ties the buttons to accept and reject; it
 * neither reads nor stores settings, so the values pass through the public widget pointers.
 */
#include "Setwin.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

TFormSet *FormSet = nullptr;

// The window flags ask for a title bar without the close button, which leaves the two buttons as
// the visible ways out.
TFormSet::TFormSet(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Настройка"));
    CheckSave = new QCheckBox(QStringLiteral("Сохранение трёхмерного образа на диске"), this);
    CheckAlign = new QCheckBox(QStringLiteral("Выравнивать кадры"), this);
    CheckAlign->setToolTip(
        QStringLiteral("Совмещать каждый кадр с первым перед сложением: масштаб, поворот и сдвиг"));
    CheckSeamless = new QCheckBox(QStringLiteral("Без швов"), this);
    CheckSeamless->setToolTip(QStringLiteral("Смешивать слои плавно, без швов, ореолов и пятен на ровном "
                                             "фоне, вместо выбора одного слоя в каждой точке"));
    Label1 = new QLabel(QStringLiteral("Размер зоны обработки"), this);
    SpinZon = new QSpinBox(this);
    // The same limits as zoneInRange in Set3D.cpp; a wider range here would let the user pick a
    // zone that is reset to 5 on the next load.
    SpinZon->setRange(1, 30);
    SpinZon->setValue(5);
    Button1 = new QPushButton(QStringLiteral("Применить"), this);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Отмена"), this);

    auto *zoneRow = new QHBoxLayout;
    zoneRow->addWidget(Label1);
    zoneRow->addStretch(1);
    zoneRow->addWidget(SpinZon);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(Button1);
    buttonRow->addWidget(Button2);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(CheckSave);
    layout->addWidget(CheckAlign);
    layout->addWidget(CheckSeamless);
    layout->addLayout(zoneRow);
    layout->addStretch(1);
    layout->addLayout(buttonRow);
    // 257 x 123 at the least; the texts may need more room in the desktop's font.
    setFixedSize(layout->sizeHint().expandedTo(QSize(257, 123)));
    // Neither slot touches the fields: after a cancel the edited values still stand in the widgets
    // until someone sets them again.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}
