/*
 * Shows a camera's picture and lens settings as rows of a bar, a default button and an automatic
 * tick, and passes the user's changes to the grabber. LoadControls reads the device into the rows,
 * tagging their controls with the setting's number; a later signal finds its row by that tag and
 * sends the row's state back. The Loading flag separates the two directions, so filling the rows
 * does not write to the device. The two flips go another way: they are kept in CapSave, applied to
 * the grabber at construction and saved on each accepted click and on closing.
 */
#include "VarnikCameraControl.h"

#include "Glyphs.h"
#include "Messages.h"
#include "TVideoGrabber.h"
#include "ThumbLength.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

// Nothing here assigns it, so users must test it for null, as DeviceBtnClick and showFocus do.
TfrmVideoQuality *frmVideoQuality = nullptr;

namespace {

// Camera control setting k lives in slot 9 + k of the rows.
constexpr int kControlSlotBase = 9;

const char *const kTag = "Tag";

// What the device reports for one setting.
struct SettingState
{
    // When false, fillRow ignores the other fields and puts the row in its fixed disabled state.
    bool available;
    bool autoMode;
    int min;
    int max;
    int step;
    int value;
};

// The layout must stay a QGridLayout: addRow and addFocusValue cast the panel's layout back to
// that type without a check.
QFrame *bevelledPanel(QWidget *parent)
{
    auto *panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    auto *grid = new QGridLayout(panel);
    grid->setContentsMargins(4, 2, 4, 2);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(0);
    // The same label column in both panels, so that their bars line up.
    grid->setColumnMinimumWidth(0, 100);
    return panel;
}

// The bar and the default button follow the row's automatic mode.
void enableManual(const TfrmVideoQuality::TRow &row)
{
    row.TrackBar->setEnabled(!row.CheckBox->isChecked());
    row.Button->setEnabled(!row.CheckBox->isChecked());
}

// Fills one row from the device's report, as binding does for either kind of setting.
void fillRow(const TfrmVideoQuality::TRow &row, const SettingState &state)
{
    if (state.available) {
        row.CheckBox->setEnabled(true);
        // setChecked does not emit clicked, the signal the rows listen to, so a tick set here is
        // not taken for the user's.
        row.CheckBox->setChecked(state.autoMode);
        enableManual(row);
        // The range is set whole: a new device's minimum may lie above the old maximum.
        row.TrackBar->setRange(state.min, state.max);
        row.TrackBar->setTickInterval(state.step);
        // Must follow the range, or the value would be clamped to the old limits. Both calls can
        // emit valueChanged, which LoadControls silences through Loading.
        row.TrackBar->setValue(state.value);
    } else {
        row.TrackBar->setEnabled(false);
        row.TrackBar->setTickInterval(0);
        row.TrackBar->setRange(0, 1);
        row.TrackBar->setValue(1);
        // The tick itself is left as it was; just the ability to change it is taken away.
        row.CheckBox->setEnabled(false);
        row.Button->setEnabled(false);
    }
}

} // namespace

TfrmVideoQuality::TfrmVideoQuality(TVideoGrabber *grabber, const QString &appDir, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_grabber(grabber)
{
    setWindowTitle(QStringLiteral("Настройки камеры"));
    setModal(false);
    setFixedSize(613, 457);

    PanelTop = bevelledPanel(this);
    // The last argument chooses the handlers and must agree with LoadControls: exposure and focus
    // are bound as camera controls, the other rows as video quality. A mismatch would read the tag
    // as a number of the wrong kind.
    addRow(PanelTop, 0, QStringLiteral("Экспозиция"), tbrExposure, chkExposure, btnExposure, true);
    addRow(PanelTop, 1, QStringLiteral("Усиление"), tbrGain, chkGain, btnGain, false);
    addRow(PanelTop, 2, QStringLiteral("Гамма"), tbrGamma, chkGamma, btnGamma, false);

    PanelMiddle = bevelledPanel(this);
    addRow(PanelMiddle, 0, QStringLiteral("Яркость"), tbrBrightness, chkBrightness, btnBrightness, false);
    addRow(PanelMiddle, 1, QStringLiteral("Контраст"), tbrContrast, chkContrast, btnContrast, false);
    addRow(PanelMiddle, 2, QStringLiteral("Тон"), tbrHue, chkHue, btnHue, false);
    addRow(PanelMiddle, 3, QStringLiteral("Насыщенность"), tbrSaturation, chkSaturation, btnSaturation,
           false);
    addRow(PanelMiddle, 4, QStringLiteral("Четкость"), tbrSharpness, chkSharpness, btnSharpness, false);
    addRow(PanelMiddle, 5, QStringLiteral("Баланс белого"), tbrWhiteBalance, chkWhiteBalance, btnWhiteBalance,
           false);
    addRow(PanelMiddle, 6, QStringLiteral("Фокус"), tbrFocus, chkFocus, btnFocus, true);
    // Needs PanelMiddle and the focus bar, so it comes after the focus row is built.
    addFocusValue();

    PanelBottom = new QFrame(this);
    PanelBottom->setFrameStyle(QFrame::Panel | QFrame::Raised);
    PanelBottom->setFixedHeight(40);
    auto *flips = new QHBoxLayout(PanelBottom);
    flips->setContentsMargins(8, 4, 8, 4);
    FlipVert = new QCheckBox(QStringLiteral("Отразить вертикально"), PanelBottom);
    FlipHor = new QCheckBox(QStringLiteral("Отразить горизонтально"), PanelBottom);
    flips->addWidget(FlipVert);
    flips->addSpacing(40);
    flips->addWidget(FlipHor);
    flips->addStretch(1);
    // The clicked signal comes from the user's action, not from setChecked, so FormCreate and the
    // locked branch can set the ticks without running these handlers again.
    connect(FlipVert, &QCheckBox::clicked, this, &TfrmVideoQuality::FlipVertClick);
    connect(FlipHor, &QCheckBox::clicked, this, &TfrmVideoQuality::FlipHorClick);

    btnClose = new QPushButton(QStringLiteral("Закрыть"), this);
    btnClose->setAutoDefault(false);
    connect(btnClose, &QPushButton::clicked, this, &TfrmVideoQuality::btnCloseClick);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    // The stretches 3 and 7 are the panels' row counts, which shares the height out about evenly
    // per row.
    layout->addWidget(PanelTop, 3);
    layout->addWidget(PanelMiddle, 7);
    layout->addWidget(PanelBottom);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    layout->addLayout(buttons);

    // Comes last because it sets and reads the flip boxes created above.
    FormCreate(appDir);
}

void TfrmVideoQuality::addRow(QFrame *panel, int line, const QString &caption, QSlider *&track,
                              QCheckBox *&check, QPushButton *&button, bool cameraControl)
{
    auto *grid = static_cast<QGridLayout *>(panel->layout());
    auto *label = new QLabel(caption, panel);
    auto *icon = new QLabel(panel);
    icon->setPixmap(glyphs::MainGlyph(13).pixmap(20, 20));
    track = new QSlider(Qt::Horizontal, panel);
    track->setFixedWidth(300);
    track->setTickPosition(QSlider::TicksBothSides);
    SetThumbLength(track, 12);
    track->setSingleStep(1);
    button = new QPushButton(QStringLiteral("По умолчанию"), panel);
    // In a dialog a push button is auto-default unless told otherwise, and Enter typed in the
    // focus field could then press it.
    button->setAutoDefault(false);
    check = new QCheckBox(QStringLiteral("Авто"), panel);
    grid->addWidget(label, line, 0);
    grid->addWidget(icon, line, 1);
    grid->addWidget(track, line, 2);
    grid->addWidget(button, line, 3);
    grid->addWidget(check, line, 4);
    grid->setColumnStretch(0, 1);

    QSlider *t = track;
    QCheckBox *c = check;
    QPushButton *b = button;
    // The bar and the tick share one handler: the sender supplies just the tag, and sendRow reads
    // both controls of the row.
    const auto onValue =
        cameraControl ? &TfrmVideoQuality::OnSetValueControl : &TfrmVideoQuality::OnSetValueQuality;
    const auto onDefault =
        cameraControl ? &TfrmVideoQuality::OnSetDefaultControl : &TfrmVideoQuality::OnSetDefaultQuality;
    connect(t, &QSlider::valueChanged, this, [this, t, onValue] { (this->*onValue)(t); });
    connect(c, &QCheckBox::clicked, this, [this, c, onValue] { (this->*onValue)(c); });
    connect(b, &QPushButton::clicked, this, [this, b, onDefault] { (this->*onDefault)(b); });
}

// Links the number field to the focus bar in both directions, while the bar alone talks to the
// device. Typing 40 moves the bar to 40, the bar's valueChanged sends it, and the field is then
// updated with its signals blocked, so nothing echoes.
void TfrmVideoQuality::addFocusValue()
{
    auto *grid = static_cast<QGridLayout *>(PanelMiddle->layout());
    spnFocus = new QSpinBox(PanelMiddle);
    spnFocus->setToolTip(QStringLiteral("Положение фокуса"));
    spnFocus->setFixedWidth(56);
    spnFocus->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // A typed number is sent once, when it is complete.
    spnFocus->setKeyboardTracking(false);
    spnFocus->setRange(tbrFocus->minimum(), tbrFocus->maximum());
    spnFocus->setValue(tbrFocus->value());
    spnFocus->setEnabled(tbrFocus->isEnabled());
    // It shares the caption's cell, right of "Фокус", so the rows keep their columns.
    grid->addWidget(spnFocus, 6, 0, Qt::AlignRight);
    // The slider announces a new range before it re-clamps its value, so the field already accepts
    // the value that follows. Without the blocker, the field's own clamping would move the bar.
    connect(tbrFocus, &QSlider::rangeChanged, spnFocus, [this](int min, int max) {
        const QSignalBlocker blocker(spnFocus);
        spnFocus->setRange(min, max);
    });
    connect(tbrFocus, &QSlider::valueChanged, spnFocus, [this](int value) {
        const QSignalBlocker blocker(spnFocus);
        spnFocus->setValue(value);
    });
    connect(spnFocus, &QSpinBox::valueChanged, tbrFocus, &QSlider::setValue);
    // QSlider has no signal for being enabled or disabled; the change arrives as an event, hence
    // the filter.
    tbrFocus->installEventFilter(this);
}

bool TfrmVideoQuality::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == tbrFocus && event->type() == QEvent::EnabledChange)
        spnFocus->setEnabled(tbrFocus->isEnabled());
    // The event is watched, not consumed, so the bar still handles it itself.
    return QDialog::eventFilter(watched, event);
}

// An untagged control reads as 0, which looks like setting 0, so bindRow must have run first.
// Quality and camera settings are numbered separately, so the caller must also know the kind.
int TfrmVideoQuality::Tag(const QObject *control)
{
    return control->property(kTag).toInt();
}

void TfrmVideoQuality::FormCreate(const QString &appDir)
{
    Loading = 0;
    Failure why;
    // A failure is reported but does not stop the set-up: the flips are then taken from whatever
    // CapSave holds.
    if (!OpenCapSave(CapSave, appDir, &why))
        appmsg::WarnUnsaved(CapSave.FilePath, why.russian());
    FlipVert->setChecked(CapSave.FlipVertical());
    FlipHor->setChecked(CapSave.FlipHorizontal());
    // Applied at construction, so the flips are in force even if the dialog is not opened.
    m_grabber->SetVideoProcessingTopDown(FlipVert->isChecked());
    m_grabber->SetVideoProcessingLeftRight(FlipHor->isChecked());
}

void TfrmVideoQuality::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimised window; the
    // settings are reread just when the program shows the dialog.
    if (!event->spontaneous())
        FormShow();
}

void TfrmVideoQuality::FormShow()
{
    LoadControls();
}

// The close button, the title bar and Escape all end here through QDialog's reject, so the flips
// are saved whichever way the user leaves.
void TfrmVideoQuality::done(int result)
{
    FormClose();
    QDialog::done(result);
}

void TfrmVideoQuality::FormClose()
{
    saveFlips();
}

void TfrmVideoQuality::btnCloseClick()
{
    close();
}

void TfrmVideoQuality::LoadControls()
{
    // Moving a bar from code emits valueChanged as a user's drag does. If a bar at 50 gets the
    // range 100 to 200, it jumps to 100, and without this flag that 100 would be sent to the
    // device.
    Loading = 1;
    BindQualityRow(chkBrightness, btnBrightness, tbrBrightness, vq_Brightness);
    BindQualityRow(chkContrast, btnContrast, tbrContrast, vq_Contrast);
    BindQualityRow(chkHue, btnHue, tbrHue, vq_Hue);
    BindQualityRow(chkSaturation, btnSaturation, tbrSaturation, vq_Saturation);
    BindQualityRow(chkSharpness, btnSharpness, tbrSharpness, vq_Sharpness);
    BindQualityRow(chkGamma, btnGamma, tbrGamma, vq_Gamma);
    BindQualityRow(chkWhiteBalance, btnWhiteBalance, tbrWhiteBalance, vq_WhiteBalance);
    BindQualityRow(chkGain, btnGain, tbrGain, vq_Gain);
    BindControlRow(chkExposure, btnExposure, tbrExposure, cc_Exposure);
    BindControlRow(chkFocus, btnFocus, tbrFocus, cc_Focus);
    // Must be cleared on leaving: while it is set, sendValue and sendDefault drop the user's
    // changes.
    Loading = 0;
}

void TfrmVideoQuality::BindQualityRow(QCheckBox *check, QPushButton *button, QSlider *track, int setting)
{
    bindRow(false, check, button, track, setting);
}

void TfrmVideoQuality::BindControlRow(QCheckBox *check, QPushButton *button, QSlider *track, int setting)
{
    bindRow(true, check, button, track, setting);
}

void TfrmVideoQuality::OnSetValueQuality(QObject *Sender)
{
    sendValue(false, Sender);
}

void TfrmVideoQuality::OnSetDefaultQuality(QObject *Sender)
{
    sendDefault(false, Sender);
}

void TfrmVideoQuality::OnSetValueControl(QObject *Sender)
{
    sendValue(true, Sender);
}

void TfrmVideoQuality::OnSetDefaultControl(QObject *Sender)
{
    sendDefault(true, Sender);
}

TfrmVideoQuality::TRow &TfrmVideoQuality::rowOf(bool cameraControl, int setting)
{
    // Both kinds share one array: quality setting 3 is slot 3, camera control 3 is slot 12.
    // Quality numbers must therefore stay below 9.
    return Rows[std::size_t(cameraControl ? kControlSlotBase + setting : setting)];
}

void TfrmVideoQuality::bindRow(bool cameraControl, QCheckBox *check, QPushButton *button, QSlider *track,
                               int setting)
{
    for (QObject *control :
         {static_cast<QObject *>(track), static_cast<QObject *>(check), static_cast<QObject *>(button)})
        control->setProperty(kTag, setting);
    TRow &row = rowOf(cameraControl, setting);
    // Stored before filling, so that sendRow and enableManual can later reach all three controls
    // from the tag of one.
    row = {track, check, button};
    TVideoGrabber &g = *m_grabber;
    const auto q = TVideoQuality(setting);
    const auto c = TCameraControl(setting);
    const bool available =
        cameraControl ? g.IsCameraControlSettingAvailable(c) : g.IsVideoQualitySettingAvailable(q);
    if (!available)
        fillRow(row, SettingState{false, false, 0, 1, 0, 1});
    else if (cameraControl)
        fillRow(row, SettingState{true, g.CameraControlAuto(c), g.CameraControlMin(c), g.CameraControlMax(c),
                                  g.CameraControlStep(c), g.CameraControlValue(c)});
    else
        fillRow(row, SettingState{true, g.VideoQualityAuto(q), g.VideoQualityMin(q), g.VideoQualityMax(q),
                                  g.VideoQualityStep(q), g.VideoQualityValue(q)});
}

// Sends the row as it stands on screen, tick and bar together, because the grabber takes both in
// one call. With restoreDefault set, the bar's old value still goes along.
void TfrmVideoQuality::sendRow(bool cameraControl, int setting, bool restoreDefault)
{
    const TRow &row = rowOf(cameraControl, setting);
    if (cameraControl)
        m_grabber->SetCameraControl(TCameraControl(setting), row.CheckBox->isChecked(), restoreDefault,
                                    row.TrackBar->value());
    else
        m_grabber->SetVideoQuality(TVideoQuality(setting), row.CheckBox->isChecked(), restoreDefault,
                                   row.TrackBar->value());
}

void TfrmVideoQuality::sendValue(bool cameraControl, QObject *sender)
{
    if (Loading)
        return;
    const int k = Tag(sender);
    sendRow(cameraControl, k, false);
    // After the tick is set, the bar and the default button go grey; clearing it frees them again.
    enableManual(rowOf(cameraControl, k));
}

void TfrmVideoQuality::sendDefault(bool cameraControl, QObject *sender)
{
    if (Loading)
        return;
    const int k = Tag(sender);
    // The default is not known here, so the device must apply it before the value is read back.
    // With the bar at 80 and a default of 50, this sends the restore request, then the bar moves
    // to 50.
    sendRow(cameraControl, k, true);
    // A real move of the bar sends the default once more as a plain value.
    rowOf(cameraControl, k)
        .TrackBar->setValue(cameraControl ? m_grabber->CameraControlValue(TCameraControl(k))
                                          : m_grabber->VideoQualityValue(TVideoQuality(k)));
}

void TfrmVideoQuality::SetFlipsLocked(bool locked)
{
    m_flipsLocked = locked;
    FlipVert->setEnabled(!locked);
    FlipHor->setEnabled(!locked);
}

void TfrmVideoQuality::FlipVertClick()
{
    if (m_flipsLocked) {
        // The box has already toggled when clicked arrives, so its tick is put back to what the
        // grabber is really doing.
        FlipVert->setChecked(m_grabber->VideoProcessingTopDown());
        return;
    }
    // The picture changes first and the file is written last, so a failed save leaves the flip in
    // effect for this session.
    m_grabber->SetVideoProcessingTopDown(FlipVert->isChecked());
    CapSave.SetFlipVertical(FlipVert->isChecked());
    saveFlips();
}

void TfrmVideoQuality::FlipHorClick()
{
    if (m_flipsLocked) {
        FlipHor->setChecked(m_grabber->VideoProcessingLeftRight());
        return;
    }
    m_grabber->SetVideoProcessingLeftRight(FlipHor->isChecked());
    CapSave.SetFlipHorizontal(FlipHor->isChecked());
    saveFlips();
}

// A failure only warns; CapSave keeps the new values in memory, and the save on closing tries
// again.
void TfrmVideoQuality::saveFlips()
{
    Failure why;
    if (!SaveCapSave(CapSave, &why))
        appmsg::WarnUnsaved(CapSave.FilePath, why.russian());
}
