// Camera settings dialog "Настройки камеры": the picture settings of the current video device
// (eight video quality rows, exposure and focus), read from the device at every showing, and the
// two picture flips, which alone are stored (Config/Capture.stp) and applied at start-up.
#pragma once

#include "CapSave.h"

#include <QDialog>

#include <array>
#include <cstdint>

class QCheckBox;
class QFrame;
class QPushButton;
class QSlider;
class QSpinBox;
class TVideoGrabber;

class TfrmVideoQuality : public QDialog
{
    Q_OBJECT
public:
    // Acts on `grabber` (the main window's VideoGrabber1); `appDir` is the program's folder with
    // its trailing '/', where Config/Capture.stp lives.
    TfrmVideoQuality(TVideoGrabber *grabber, const QString &appDir, QWidget *parent = nullptr);

    // The controls of one row.
    struct TRow
    {
        QSlider *TrackBar = nullptr;
        QCheckBox *CheckBox = nullptr;
        QPushButton *Button = nullptr;
    };

    // Non-zero while LoadControls moves the controls: the value handlers then send nothing.
    std::int32_t Loading = 0;
    // By slot: video quality setting k in slot k, camera control setting k in slot 9 + k.
    std::array<TRow, 16> Rows{};
    TCapSave CapSave;

    void FormCreate(const QString &appDir);
    void FormShow();
    void FormClose();
    void LoadControls();
    void BindQualityRow(QCheckBox *check, QPushButton *button, QSlider *track, int setting);
    void BindControlRow(QCheckBox *check, QPushButton *button, QSlider *track, int setting);
    // Handlers; the row is found from the Tag of the control that raised them.
    void OnSetValueQuality(QObject *Sender);
    void OnSetDefaultQuality(QObject *Sender);
    void OnSetValueControl(QObject *Sender);
    void OnSetDefaultControl(QObject *Sender);
    void FlipVertClick();
    void FlipHorClick();
    // While locked (a live run is on) the flips stay as they are and their check boxes are
    // disabled: every frame of the run must lie as the first does.
    void SetFlipsLocked(bool locked);
    void btnCloseClick();

    QFrame *PanelTop = nullptr;
    QFrame *PanelMiddle = nullptr;
    QFrame *PanelBottom = nullptr;
    QSlider *tbrExposure = nullptr, *tbrGain = nullptr, *tbrGamma = nullptr, *tbrBrightness = nullptr,
            *tbrContrast = nullptr, *tbrHue = nullptr, *tbrSaturation = nullptr, *tbrSharpness = nullptr,
            *tbrWhiteBalance = nullptr, *tbrFocus = nullptr;
    QCheckBox *chkExposure = nullptr, *chkGain = nullptr, *chkGamma = nullptr, *chkBrightness = nullptr,
              *chkContrast = nullptr, *chkHue = nullptr, *chkSaturation = nullptr, *chkSharpness = nullptr,
              *chkWhiteBalance = nullptr, *chkFocus = nullptr;
    QPushButton *btnExposure = nullptr, *btnGain = nullptr, *btnGamma = nullptr, *btnBrightness = nullptr,
                *btnContrast = nullptr, *btnHue = nullptr, *btnSaturation = nullptr, *btnSharpness = nullptr,
                *btnWhiteBalance = nullptr, *btnFocus = nullptr;
    // The focus bar's value as a number, to read and type exact focus steps.
    QSpinBox *spnFocus = nullptr;
    QCheckBox *FlipVert = nullptr;
    QCheckBox *FlipHor = nullptr;
    QPushButton *btnClose = nullptr;

    // The setting number a control carries.
    static int Tag(const QObject *control);

public slots:
    // Every closing (the close box, Escape, "Закрыть") passes here.
    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Adds one row to `panel`'s grid and connects it to the quality or the camera control handlers.
    void addRow(QFrame *panel, int line, const QString &caption, QSlider *&track, QCheckBox *&check,
                QPushButton *&button, bool cameraControl);
    void saveFlips();
    // The number beside the focus bar follows the bar's range, value and enabled state, and
    // moves the bar when the user types a value.
    void addFocusValue();
    // The row of a video quality (false) or camera control (true) setting, its binding and its
    // sending to the device; the handlers of both kinds share them.
    TRow &rowOf(bool cameraControl, int setting);
    void bindRow(bool cameraControl, QCheckBox *check, QPushButton *button, QSlider *track, int setting);
    void sendRow(bool cameraControl, int setting, bool restoreDefault);
    void sendValue(bool cameraControl, QObject *sender);
    void sendDefault(bool cameraControl, QObject *sender);

    TVideoGrabber *m_grabber;
    bool m_flipsLocked = false;
};

// Created once at start-up.
extern TfrmVideoQuality *frmVideoQuality;
