// Source selection and setup: the scanner, its source (flatbed or document feeder), colour
// mode, bit depth, resolution and scan area. The dialog works on an open device, so that each
// choice shows the limits that follow from it; it only collects the settings, the scanner
// layer applies them at each acquisition.
#pragma once

#include "twain.h"

#include <QDialog>

#include <memory>

class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QPushButton;

namespace scanner {
class SaneDevice;
}

class TScanSetupDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TScanSetupDialog(const scanner::SourceSettings &initial, QWidget *parent = nullptr);
    ~TScanSetupDialog() override;

    // Read after exec() == Accepted.
    scanner::SourceSettings settings() const;

    // The controls, for the user and for tests.
    QComboBox *DeviceBox = nullptr;
    QComboBox *SourceBox = nullptr;
    QComboBox *ModeBox = nullptr;
    QComboBox *DepthBox = nullptr;
    QComboBox *ResolutionBox = nullptr;
    QDoubleSpinBox *AreaLeft = nullptr;
    QDoubleSpinBox *AreaTop = nullptr;
    QDoubleSpinBox *AreaRight = nullptr;
    QDoubleSpinBox *AreaBottom = nullptr;
    QLabel *StatusLabel = nullptr;
    QPushButton *ButtonOk = nullptr;
    QPushButton *ButtonCancel = nullptr;

private:
    void DeviceBoxChange();
    void openDevice(const QString &name, const scanner::SourceSettings &apply);
    // Sets one option on the open device and shows every option again, since one choice may
    // change the others' limits.
    void changeOption(const QString &name, const QString &value);
    void showOptions();

    QString m_deviceName;
    // Options of the earlier settings that the dialog does not show; kept for the same device.
    QList<QPair<QString, QString>> m_otherOptions;
    std::unique_ptr<scanner::SaneDevice> m_device;
};
