/*
 * Runs three modal dialogs over a VideoSource that must outlive them. The property page builds an
 * editor for each control, writes an edit at once and then reads the controls again, so side
 * effects on other controls show too. The format dialog switches the source's pixel format while
 * it is open, to learn the sizes that go with it, and puts format and size back on Cancel. The
 * input dialog writes nothing before OK. The position of a format, size, input or standard in its
 * list is the index the source's setters take.
 */
#include "DeviceDialogs.h"

#include "DialogButtons.h"
#include "VideoSource.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <functional>

namespace videograbber {

namespace {

// Takes the characters from the lowest byte up: 0x56595559 gives "YUYV". Padding spaces are
// trimmed, so 0x20363159 gives "Y16".
QString fourccText(std::uint32_t fourcc)
{
    QString text;
    for (int i = 0; i < 4; ++i)
        text += QChar(char((fourcc >> (8 * i)) & 0xff));
    return text.trimmed();
}

QString sizeText(QSize s)
{
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

// "Закрыть" at the bottom right, for a dialog whose changes reach the device at once.
QHBoxLayout *closeRow(QDialog &dialog)
{
    // The row has no parent until the caller adds it to the dialog's layout, which then owns it.
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), &dialog);
    // Enter closes the dialog; the other push buttons switch autoDefault off so that they do not
    // take this over when focused.
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(close);
    return row;
}

// One control's editor on the property page; `refresh` shows the device's current value (the
// editor as a whole is enabled while the device lets the control be changed).
struct ControlRow
{
    // Ties the row to its control: a refresh matches by id, not by position in the list.
    std::uint32_t id;
    QWidget *editor;
    std::function<void(const DeviceControl &)> refresh;
};

// Runs for every row after any edit, because one control's new value can make another read-only or
// inactive.
void showState(const ControlRow &row, const DeviceControl &now)
{
    row.editor->setEnabled(!now.readOnly && !now.inactive);
    row.refresh(now);
}

// Builds the editor for one control and appends its row to `rows`. The handlers keep `source` by
// reference, and copy `changed` because the argument is a temporary made for this call.
QWidget *makeEditor(const DeviceControl &c, QWidget *parent, VideoSource &source,
                    const std::function<void()> &changed, std::vector<ControlRow> &rows)
{
    auto *box = new QWidget(parent);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    const std::uint32_t id = c.id;
    switch (c.kind) {
    case DeviceControl::Kind::Integer: {
        auto *slider = new QSlider(Qt::Horizontal, box);
        auto *spin = new QSpinBox(box);
        // The ranges are set before the signals are connected. A range of 10 to 50 moves a new
        // slider from 0 to 10, and that must not be written to the device.
        slider->setRange(c.min, c.max);
        spin->setRange(c.min, c.max);
        // A step of 0 is raised to 1.
        slider->setSingleStep(std::max(c.step, 1));
        spin->setSingleStep(std::max(c.step, 1));
        slider->setMinimumWidth(240);
        layout->addWidget(slider, 1);
        layout->addWidget(spin);
        // Slider and spin box drive each other. The loop ends because setting an equal value emits
        // nothing.
        QObject::connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
        QObject::connect(spin, &QSpinBox::valueChanged, slider, &QSlider::setValue);
        // Only the slider writes to the device. An edit in the spin box arrives here through the
        // slider, so it is written once.
        QObject::connect(slider, &QSlider::valueChanged, box, [&source, id, changed](int v) {
            source.setControl(id, v);
            changed();
        });
        rows.push_back({id, box, [slider, spin](const DeviceControl &now) {
                            // Without the blockers, showing the device's value would write it back
                            // and start another refresh from inside this one. Both widgets are set
                            // by hand because the blocked signals no longer link them.
                            const QSignalBlocker b1(slider), b2(spin);
                            slider->setValue(now.value);
                            spin->setValue(now.value);
                        }});
        break;
    }
    case DeviceControl::Kind::Boolean: {
        auto *check = new QCheckBox(box);
        layout->addWidget(check);
        layout->addStretch(1);
        // clicked, unlike toggled, is not emitted by setChecked, so a refresh does not write to
        // the device.
        QObject::connect(check, &QCheckBox::clicked, box, [&source, id, changed](bool on) {
            source.setControl(id, on ? 1 : 0);
            changed();
        });
        rows.push_back({id, box, [check](const DeviceControl &now) { check->setChecked(now.value != 0); }});
        break;
    }
    case DeviceControl::Kind::Menu: {
        auto *combo = new QComboBox(box);
        for (const auto &[value, name] : c.menu)
            combo->addItem(name, value);
        layout->addWidget(combo, 1);
        // activated comes from the user's choice, not from setCurrentIndex. The value written is
        // the item's data, since menu values need not match positions.
        QObject::connect(combo, &QComboBox::activated, box, [&source, id, changed, combo](int index) {
            source.setControl(id, combo->itemData(index).toInt());
            changed();
        });
        rows.push_back({id, box, [combo](const DeviceControl &now) {
                            const QSignalBlocker b(combo);
                            // A value that is not in the menu gives index -1, which leaves the box
                            // without a selection.
                            combo->setCurrentIndex(combo->findData(now.value));
                        }});
        break;
    }
    case DeviceControl::Kind::Button: {
        auto *button = new QPushButton(c.name, box);
        button->setAutoDefault(false);
        layout->addWidget(button);
        layout->addStretch(1);
        QObject::connect(button, &QPushButton::clicked, box, [&source, id, changed] {
            source.setControl(id, 1);
            changed();
        });
        // A button has no value to show, but it still needs a row so that showState can enable or
        // disable it.
        rows.push_back({id, box, [](const DeviceControl &) {}});
        break;
    }
    }
    return box;
}

} // namespace

// Edits reach the device at once, so there is nothing to apply or undo when the dialog closes and
// the result of exec is ignored.
void ShowDevicePropertiesDialog(VideoSource &source, QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Свойства видеоустройства"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *form = new QFormLayout;
    layout->addLayout(form);
    std::vector<ControlRow> rows;
    // Captures `rows` by reference, as the vector is still being filled when the editors receive
    // this function. Handlers may use it because exec returns before the locals go away.
    const auto refresh = [&source, &rows] {
        for (const DeviceControl &now : source.controls())
            for (const ControlRow &row : rows)
                if (row.id == now.id)
                    showState(row, now);
    };
    const std::vector<DeviceControl> controls = source.controls();
    for (const DeviceControl &c : controls)
        form->addRow(c.kind == DeviceControl::Kind::Button ? QString() : c.name + QLatin1Char(':'),
                     makeEditor(c, &dialog, source, refresh, rows));
    if (controls.empty())
        form->addRow(
            new QLabel(QStringLiteral("Устройство не предлагает настраиваемых параметров."), &dialog));
    // makeEditor sets ranges and menus but no values, so the first refresh fills the editors in.
    refresh();

    auto *buttons = closeRow(dialog);
    auto *defaults = new QPushButton(QStringLiteral("По умолчанию"), &dialog);
    defaults->setAutoDefault(false);
    QObject::connect(defaults, &QPushButton::clicked, &dialog, [&source, &refresh] {
        // Buttons are skipped because writing to one would press it; read-only controls take no
        // value.
        for (const DeviceControl &c : source.controls())
            if (c.kind != DeviceControl::Kind::Button && !c.readOnly)
                source.setControl(c.id, c.def);
        refresh();
    });
    // Position 0 is before the stretch, which puts this button at the left edge, apart from the
    // close button.
    buttons->insertWidget(0, defaults);
    layout->addLayout(buttons);
    dialog.exec();
}

void ShowStreamFormatDialog(VideoSource &source, QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Формат видеопотока"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *form = new QFormLayout;
    layout->addLayout(form);
    auto *formatBox = new QComboBox(&dialog);
    auto *sizeBox = new QComboBox(&dialog);
    auto *rateBox = new QComboBox(&dialog);
    form->addRow(QStringLiteral("Формат пикселей:"), formatBox);
    form->addRow(QStringLiteral("Размер кадра:"), sizeBox);
    form->addRow(QStringLiteral("Частота кадров:"), rateBox);
    for (const StreamFormat &f : source.formats())
        formatBox->addItem(QStringLiteral("%1 (%2)").arg(f.description, fourccText(f.fourcc)));

    // Kept for Cancel, since choosing a format below changes the source straight away.
    const int oldFormat = source.format();
    const int oldSize = source.size();
    // Refills both lists from what the source reports now, so the source's format must be set
    // before the call.
    const auto fillSizes = [&source, sizeBox, rateBox](int wantedSize) {
        sizeBox->clear();
        for (QSize s : source.sizes())
            sizeBox->addItem(sizeText(s));
        sizeBox->setCurrentIndex(std::clamp(wantedSize, 0, sizeBox->count() - 1));
        rateBox->clear();
        // The text has four significant digits, the data the full rate: 30000/1001 is shown as
        // 29.97 but handed back exactly.
        for (double fps : source.frameRates())
            rateBox->addItem(QLocale().toString(fps, 'g', 4), fps);
        // A current rate that is not listed gives -1 from findData, and the first rate is selected
        // instead.
        rateBox->setCurrentIndex(std::max(rateBox->findData(source.frameRate()), 0));
    };
    // Does not emit activated, so opening the dialog leaves the source's format alone.
    formatBox->setCurrentIndex(oldFormat);
    fillSizes(oldSize);
    // The sizes depend on the pixel format: the device is asked about the new one.
    QObject::connect(formatBox, &QComboBox::activated, &dialog, [&source, fillSizes](int index) {
        source.setFormat(index);
        // An index into the old format's sizes means nothing in the new list, so the selection
        // starts again at the first size.
        fillSizes(0);
    });
    AddOkCancel(&dialog, layout);
    if (dialog.exec() == QDialog::Accepted) {
        source.setSize(sizeBox->currentIndex());
        // With no rates listed the index is -1 and the rate is left as it is.
        if (rateBox->currentIndex() >= 0)
            source.setFrameRate(rateBox->currentData().toDouble());
    } else {
        // Format before size, because the old size index refers to the old format's list.
        source.setFormat(oldFormat);
        source.setSize(oldSize);
    }
}

void ShowInputDialog(VideoSource &source, QWidget *parent)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Вход видеосигнала"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Источник видеосигнала:"), &dialog));
    // Position in this vector is the input's index. The radio buttons exclude each other because
    // they share the dialog as parent.
    std::vector<QRadioButton *> inputs;
    const QStringList names = source.inputs();
    for (int i = 0; i < names.size(); ++i) {
        auto *radio = new QRadioButton(names[i], &dialog);
        radio->setChecked(i == source.input());
        layout->addWidget(radio);
        inputs.push_back(radio);
    }
    auto *standards = new QComboBox(&dialog);
    standards->addItems(source.standards());
    standards->setCurrentIndex(source.standard());
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Стандарт ТВ сигнала:"), standards);
    layout->addLayout(form);
    AddOkCancel(&dialog, layout);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // An unchanged input is not written again. The input goes before the standard, whose checks
    // below then compare with the list of the input now selected.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i]->isChecked() && int(i) != source.input())
            source.setInput(int(i));
    // Another input may have other standards.
    if (standards->currentIndex() >= 0 && standards->currentIndex() != source.standard() &&
        standards->currentIndex() < source.standards().size())
        source.setStandard(standards->currentIndex());
}

} // namespace videograbber
