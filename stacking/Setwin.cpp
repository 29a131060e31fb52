#include "Setwin.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

TFormSet *FormSet = nullptr;

TFormSet::TFormSet(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Настройка"));
    setFixedSize(257, 123);
    CheckSave = new QCheckBox(QStringLiteral("Сохранение трёхмерного образа на диске"), this);
    CheckSave->setGeometry(8, 8, 241, 21);
    Label1 = new QLabel(QStringLiteral("Размер зоны обработки"), this);
    Label1->setGeometry(8, 44, 160, 21);
    SpinZon = new QSpinBox(this);
    SpinZon->setRange(1, 30);
    SpinZon->setValue(5);
    SpinZon->setGeometry(176, 42, 73, 24);
    Button1 = new QPushButton(QStringLiteral("Применить"), this);
    Button1->setDefault(true);
    Button1->setGeometry(40, 86, 97, 28);
    Button2 = new QPushButton(QStringLiteral("Отмена"), this);
    Button2->setGeometry(152, 86, 97, 28);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}
