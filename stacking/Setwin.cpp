#include "Setwin.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

TFormSet *FormSet = nullptr;

TFormSet::TFormSet(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle(QStringLiteral("Настройка"));
    CheckSave = new QCheckBox(QStringLiteral("Сохранение трёхмерного образа на диске"), this);
    CheckAlign = new QCheckBox(QStringLiteral("Выравнивать кадры"), this);
    CheckAlign->setToolTip(
        QStringLiteral("Совмещать каждый кадр с первым перед сложением: масштаб, поворот и сдвиг"));
    LabelReference = new QLabel(QStringLiteral("Опорный кадр"), this);
    ComboReference = new QComboBox(this);
    ComboReference->addItems({QStringLiteral("Авто"), QStringLiteral("Первый")});
    ComboReference->setToolTip(QStringLiteral("Кадр, в геометрию которого укладываются остальные при "
                                              "восстановлении из файлов: «Авто» — кадр, поле которого "
                                              "остальные кадры покрывают лучше всего"));
    CheckCrop = new QCheckBox(QStringLiteral("Обрезать до общего поля кадров"), this);
    CheckCrop->setToolTip(QStringLiteral("Оставлять только поле, которое покрывают все кадры, вместо "
                                         "размера опорного кадра"));
    CheckSeamless = new QCheckBox(QStringLiteral("Без швов"), this);
    CheckSeamless->setToolTip(QStringLiteral("Смешивать слои плавно, без швов, ореолов и пятен на ровном "
                                             "фоне, вместо выбора одного слоя в каждой точке"));
    Label1 = new QLabel(QStringLiteral("Размер зоны обработки"), this);
    SpinZon = new QSpinBox(this);
    SpinZon->setRange(1, 30);
    SpinZon->setValue(5);
    Button1 = new QPushButton(QStringLiteral("Применить"), this);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Отмена"), this);

    auto *zoneRow = new QHBoxLayout;
    zoneRow->addWidget(Label1);
    zoneRow->addStretch(1);
    zoneRow->addWidget(SpinZon);
    auto *referenceRow = new QHBoxLayout;
    referenceRow->addSpacing(20);
    referenceRow->addWidget(LabelReference);
    referenceRow->addStretch(1);
    referenceRow->addWidget(ComboReference);
    auto *cropRow = new QHBoxLayout;
    cropRow->addSpacing(20);
    cropRow->addWidget(CheckCrop);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(Button1);
    buttonRow->addWidget(Button2);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(CheckSave);
    layout->addWidget(CheckAlign);
    layout->addLayout(referenceRow);
    layout->addLayout(cropRow);
    layout->addWidget(CheckSeamless);
    layout->addLayout(zoneRow);
    layout->addStretch(1);
    layout->addLayout(buttonRow);
    // 257 x 123 at the least; the texts may need more room in the desktop's font.
    setFixedSize(layout->sizeHint().expandedTo(QSize(257, 123)));
    // The geometry matters only to an aligned run.
    const auto followAlign = [this](bool on) {
        LabelReference->setEnabled(on);
        ComboReference->setEnabled(on);
        CheckCrop->setEnabled(on);
    };
    connect(CheckAlign, &QCheckBox::toggled, this, followAlign);
    followAlign(CheckAlign->isChecked());
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}
