/*
 * Builds the scanner setup window and keeps its widgets in step with one open SANE device. The
 * constructor lists the devices and opens the matching one through openDevice, which replays the
 * earlier options. A user's edit goes through changeOption to the device, and showOptions then
 * refills every control from what the device reports. The device therefore holds the real state
 * and the widgets only mirror it, so settings() reads the values from the device. With no open
 * device the option controls are disabled.
 */
#include "ScanSetupDialog.h"

#include "DialogButtons.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <sane/saneopts.h>

namespace {

using scanner::OptionInfo;

// SANE's standard option names: the same strings find an option in the device's list, set it, and
// serve as keys in the saved settings.
const QString kSource = QStringLiteral(SANE_NAME_SCAN_SOURCE);
const QString kMode = QStringLiteral(SANE_NAME_SCAN_MODE);
const QString kDepth = QStringLiteral(SANE_NAME_BIT_DEPTH);
const QString kResolution = QStringLiteral(SANE_NAME_SCAN_RESOLUTION);
const QString kLeft = QStringLiteral(SANE_NAME_SCAN_TL_X);
const QString kTop = QStringLiteral(SANE_NAME_SCAN_TL_Y);
const QString kRight = QStringLiteral(SANE_NAME_SCAN_BR_X);
const QString kBottom = QStringLiteral(SANE_NAME_SCAN_BR_Y);

// The options the dialog shows, in the order they are applied: source and mode first, since
// they change what the others allow.
const QStringList &shownOptions()
{
    // settings() writes options in this order, and replaying them later keeps it.
    static const QStringList names{kSource, kMode, kDepth, kResolution, kLeft, kTop, kRight, kBottom};
    return names;
}

// The result points into `options`, so that list must outlive it. Null means the device has no
// such option, which showChoices and showNumber treat as unusable.
const OptionInfo *findInfo(const QList<OptionInfo> &options, const QString &name)
{
    for (const OptionInfo &o : options) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

// A combo box holding the option's choices (or, for a range, a few common steps within it).
void showChoices(QComboBox *box, const OptionInfo *info)
{
    const QSignalBlocker blocker(box);
    box->clear();
    const bool usable = info && info->active && info->settable;
    box->setEnabled(usable);
    if (!usable)
        return;
    QStringList choices = info->choices;
    // With a range of 75 to 600 and no list, the box offers 75, 100, 150, 200, 300, 400 and 600.
    if (choices.isEmpty() && info->hasRange) {
        for (int v : {50, 75, 100, 150, 200, 300, 400, 600, 1200, 2400}) {
            if (v >= info->minimum && v <= info->maximum)
                choices << QString::number(v);
        }
    }
    // A current value outside the list, say 240, is added at the end, so indexOf below always
    // finds a row to select.
    if (!choices.contains(info->value))
        choices << info->value;
    box->addItems(choices);
    box->setCurrentIndex(int(choices.indexOf(info->value)));
}

// The unit after a number, in the user's language.
QString unitSuffix(const QString &unit)
{
    if (unit == QLatin1String("mm"))
        return QStringLiteral(" мм");
    if (unit == QLatin1String("pel"))
        return QStringLiteral(" пикс.");
    // Other units are shown as they come: "dpi" becomes " dpi".
    return unit.isEmpty() ? QString() : QLatin1Char(' ') + unit;
}

void showNumber(QDoubleSpinBox *box, const OptionInfo *info)
{
    // setRange and setValue can emit valueChanged, which would call changeOption and write to the
    // device again in the middle of a refresh.
    const QSignalBlocker blocker(box);
    const bool usable = info && info->active && info->settable && info->hasRange;
    box->setEnabled(usable);
    if (!usable) {
        box->clear();
        return;
    }
    // Decimals go first, because the spin box rounds its range and value to them: a Fixed value of
    // 12.34 shows as 12.3.
    box->setDecimals(info->kind == OptionInfo::Kind::Fixed ? 1 : 0);
    box->setRange(info->minimum, info->maximum);
    box->setSingleStep(info->step > 0 ? info->step : 1.0);
    box->setSuffix(unitSuffix(info->unit));
    box->setValue(info->value.toDouble());
}

} // namespace

TScanSetupDialog::TScanSetupDialog(const scanner::SourceSettings &initial, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Настройка сканера"));
    setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    DeviceBox = new QComboBox(this);
    SourceBox = new QComboBox(this);
    ModeBox = new QComboBox(this);
    DepthBox = new QComboBox(this);
    ResolutionBox = new QComboBox(this);
    form->addRow(QStringLiteral("Сканер:"), DeviceBox);
    form->addRow(QStringLiteral("Источник:"), SourceBox);
    form->addRow(QStringLiteral("Режим:"), ModeBox);
    form->addRow(QStringLiteral("Глубина цвета, бит:"), DepthBox);
    form->addRow(QStringLiteral("Разрешение, dpi:"), ResolutionBox);
    const auto areaBox = [this] {
        auto *box = new QDoubleSpinBox(this);
        // valueChanged waits for Enter or loss of focus. Otherwise typing 150 would send 1, 15 and
        // 150 to the device, with a refresh rewriting the box after each.
        box->setKeyboardTracking(false);
        return box;
    };
    AreaLeft = areaBox();
    AreaTop = areaBox();
    AreaRight = areaBox();
    AreaBottom = areaBox();
    layout->addLayout(form);
    auto *area = new QGroupBox(QStringLiteral("Область сканирования"), this);
    auto *areaForm = new QFormLayout(area);
    areaForm->addRow(QStringLiteral("Слева:"), AreaLeft);
    areaForm->addRow(QStringLiteral("Сверху:"), AreaTop);
    areaForm->addRow(QStringLiteral("Справа:"), AreaRight);
    areaForm->addRow(QStringLiteral("Снизу:"), AreaBottom);
    layout->addWidget(area);
    StatusLabel = new QLabel(this);
    StatusLabel->setWordWrap(true);
    layout->addWidget(StatusLabel);
    const OkCancel buttons = AddOkCancel(this, layout);
    ButtonOk = buttons.ok;
    ButtonCancel = buttons.cancel;

    const auto comboOption = [this](QComboBox *box, const QString &name) {
        // `activated` fires only on a user's choice, so refilling the box from showOptions does
        // not come back here.
        connect(box, &QComboBox::activated, this,
                [this, box, name] { changeOption(name, box->currentText()); });
    };
    comboOption(SourceBox, kSource);
    comboOption(ModeBox, kMode);
    comboOption(DepthBox, kDepth);
    comboOption(ResolutionBox, kResolution);
    const auto numberOption = [this](QDoubleSpinBox *box, const QString &name) {
        connect(box, &QDoubleSpinBox::valueChanged, this,
                [this, name](double v) { changeOption(name, QString::number(v, 'g', 10)); });
    };
    numberOption(AreaLeft, kLeft);
    numberOption(AreaTop, kTop);
    numberOption(AreaRight, kRight);
    numberOption(AreaBottom, kBottom);
    connect(DeviceBox, &QComboBox::activated, this, &TScanSetupDialog::DeviceBoxChange);

    const QList<scanner::DeviceInfo> devices = scanner::ListDevices();
    for (const scanner::DeviceInfo &d : devices)
        DeviceBox->addItem(QStringLiteral("%1 (%2)").arg(d.description, d.name), d.name);
    if (devices.isEmpty()) {
        StatusLabel->setText(QStringLiteral("Сканер не найден."));
        ButtonOk->setEnabled(false);
        showOptions();
        return;
    }
    int index = DeviceBox->findData(initial.device);
    if (index < 0)
        index = 0;
    DeviceBox->setCurrentIndex(index);
    // Saved options are replayed only on the device they belong to; an empty name stands for the
    // first one found. If "test:0" was saved but only "test:1" is listed, row 0 is opened with no
    // options applied.
    const bool sameDevice = initial.device.isEmpty() || initial.device == DeviceBox->currentData().toString();
    openDevice(DeviceBox->currentData().toString(), sameDevice ? initial : scanner::SourceSettings{});
}

TScanSetupDialog::~TScanSetupDialog() = default;

// A device picked by hand starts with no earlier options, even when the same one is picked again.
void TScanSetupDialog::DeviceBoxChange()
{
    openDevice(DeviceBox->currentData().toString(), {});
}

void TScanSetupDialog::openDevice(const QString &name, const scanner::SourceSettings &apply)
{
    // The old device is closed before the new one opens, so picking the same scanner again does
    // not open it twice.
    m_device.reset();
    m_otherOptions.clear();
    m_deviceName = name;
    Failure why;
    auto device = std::make_unique<scanner::SaneDevice>(name, &why);
    if (!device->isOpen()) {
        StatusLabel->setText(QStringLiteral("Сканер недоступен: %1.").arg(why.russian()));
        ButtonOk->setEnabled(false);
        showOptions();
        return;
    }
    // Stored only once open, so a non-null m_device means a usable device.
    m_device = std::move(device);
    ButtonOk->setEnabled(true);
    StatusLabel->clear();
    // The earlier choices are shown where the device still takes them.
    for (const auto &[option, value] : apply.options) {
        // Options without a control are remembered here, so that settings() can hand them back. A
        // refusal by setOption is passed over, and showOptions then displays what the device
        // holds.
        if (!shownOptions().contains(option))
            m_otherOptions.append({option, value});
        m_device->setOption(option, value);
    }
    showOptions();
}

void TScanSetupDialog::changeOption(const QString &name, const QString &value)
{
    if (!m_device)
        return;
    Failure why;
    if (m_device->setOption(name, value, &why))
        StatusLabel->clear();
    else
        StatusLabel->setText(QStringLiteral("Сканер не принял значение: %1.").arg(why.russian()));
    // Refreshed after a refusal too, so the control returns to the device's value instead of
    // keeping the rejected one.
    showOptions();
}

void TScanSetupDialog::showOptions()
{
    // One snapshot serves all eight controls and must live until the last call, since findInfo
    // returns pointers into it.
    const QList<OptionInfo> options = m_device ? m_device->options() : QList<OptionInfo>{};
    showChoices(SourceBox, findInfo(options, kSource));
    showChoices(ModeBox, findInfo(options, kMode));
    showChoices(DepthBox, findInfo(options, kDepth));
    showChoices(ResolutionBox, findInfo(options, kResolution));
    showNumber(AreaLeft, findInfo(options, kLeft));
    showNumber(AreaTop, findInfo(options, kTop));
    showNumber(AreaRight, findInfo(options, kRight));
    showNumber(AreaBottom, findInfo(options, kBottom));
}

scanner::SourceSettings TScanSetupDialog::settings() const
{
    scanner::SourceSettings result;
    result.device = m_deviceName;
    if (!m_device)
        return result;
    const QList<OptionInfo> options = m_device->options();
    for (const QString &name : shownOptions()) {
        // Inactive or read-only options are left out, as replaying them could be refused.
        const OptionInfo *info = findInfo(options, name);
        if (info && info->active && info->settable)
            result.options.append({name, info->value});
    }
    // No name appears twice: openDevice kept only options that shownOptions() lacks.
    result.options.append(m_otherOptions);
    return result;
}
