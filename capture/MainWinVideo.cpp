// The "Видео" tab of the main window: the device boxes filled from the video component, the
// zoom and save scales, the device's dialogs and the centring of the live picture.
#include "MainWin.h"

#include "FocusTools.h"

#include "Messages.h"
#include "Serviceunit.h"
#include "TVideoGrabber.h"
#include "VarnikCameraControl.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>

namespace {

QStringList lines(const QString &text)
{
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Replaces the items and selects `index` without running the box's change handler.
void fillBox(QComboBox *box, const QString &items, int index)
{
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItems(lines(items));
    box->setCurrentIndex(index);
    if (index < 0 && box->lineEdit())
        box->lineEdit()->clear();
}

// The box's item index as its change handler sees it: text typed into an editable box selects
// the item it names, or none (-1).
int itemIndex(const QComboBox *box)
{
    if (box->isEditable() && box->lineEdit()) {
        const QString text = box->lineEdit()->text();
        if (box->currentIndex() >= 0 && box->itemText(box->currentIndex()) == text)
            return box->currentIndex();
        return box->findText(text, Qt::MatchFixedString);
    }
    return box->currentIndex();
}

// 100, 50, 25 and 12.5 percent for items 0 to 3; nothing for any other index.
bool scaleOfItem(int index, float &scale)
{
    static constexpr float kScales[] = {100.0f, 50.0f, 25.0f, 12.5f};
    if (index < 0 || index > 3)
        return false;
    scale = kScales[index];
    return true;
}

// Makes `change` to the hidden live picture, then shows it again centred in its scroll box.
template <class Change> void changeHidden(TMainForm &form, Change change)
{
    form.VideoGrabber1->hide();
    change();
    form.CentreVideo();
    form.VideoGrabber1->show();
    form.CentreVideo();
}

} // namespace

void TMainForm::setupVideoTab()
{
    VideoGrabber1 = new TVideoGrabber;
    VideoGrabber1->setObjectName(QStringLiteral("VideoGrabber1"));
    VideoGrabber1->move(0, 0);
    VideoGrabber1->resize(320, 240);
    VideoGrabber1->SetDisplayAutoSize(true);
    ScrollVideo->setWidget(VideoGrabber1);
    // The scroll box's own background shows around a small picture.
    ScrollVideo->setBackgroundRole(QPalette::Dark);

    PopupMenuVideo = new QMenu(this);
    MenuDevSetup = PopupMenuVideo->addAction(QStringLiteral("Настройка устройства"));
    MenuStreamSetup = PopupMenuVideo->addAction(QStringLiteral("Настройка видеопотока"));
    CrossDialog = PopupMenuVideo->addAction(QStringLiteral("Настройка видеорежима"));
    VideoGrabber1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(VideoGrabber1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenuVideo->popup(VideoGrabber1->mapToGlobal(pos)); });
    connect(MenuDevSetup, &QAction::triggered, this, &TMainForm::MenuDevSetupClick);
    connect(MenuStreamSetup, &QAction::triggered, this, &TMainForm::MenuStreamSetupClick);
    connect(CrossDialog, &QAction::triggered, this, &TMainForm::CrossDialogClick);

    connect(VideoGrabber1, &TVideoGrabber::failed, this,
            [](const Failure &failure) { appmsg::Warn(failure.russian()); });
    VideoGrabber1->OnVideoDeviceSelected = [this](TVideoGrabber *) { VideoGrabber1VideoDeviceSelected(); };
    VideoGrabber1->OnFrameCaptureCompleted = [this](TVideoGrabber *sender, void *bitmap, std::int32_t width,
                                                    std::int32_t height, std::uint32_t number,
                                                    std::int64_t time, TFrameCaptureDest dest,
                                                    const QString &fileName, bool success, std::int32_t id) {
        VideoGrabber1FrameCaptureCompleted(sender, bitmap, width, height, number, time, dest, fileName,
                                           success, id);
    };
    connect(ToolButtonCup, &QToolButton::clicked, this, &TMainForm::ToolButtonCupClick);

    // Only the user's choice or typing runs a box's handler, never filling it from code.
    for (QComboBox *box : {DeviceBox, VideoSizeBox, CrossBox, VideoStandBox})
        box->setInsertPolicy(QComboBox::NoInsert);
    const auto onChange = [this](QComboBox *box, void (TMainForm::*handler)()) {
        connect(box, &QComboBox::activated, this, handler);
        if (box->lineEdit())
            connect(box->lineEdit(), &QLineEdit::textEdited, this, handler);
    };
    onChange(DeviceBox, &TMainForm::DeviceBoxChange);
    onChange(VideoStandBox, &TMainForm::VideoStandBoxChange);
    onChange(CrossBox, &TMainForm::CrossBoxChange);
    onChange(VideoSizeBox, &TMainForm::VideoSizeBoxChange);
    onChange(ComboView, &TMainForm::ComboViewChange);
    onChange(ComboSave, &TMainForm::ComboSaveChange);
    connect(DeviceBtn, &QToolButton::clicked, this, &TMainForm::DeviceBtnClick);
    InstallFocusTools(*this);
}

void TMainForm::VideoGrabber1VideoDeviceSelected()
{
    fillBox(DeviceBox, VideoGrabber1->GetVideoDevices(), VideoGrabber1->VideoDevice());
    fillInputBoxes();
    fillBox(VideoSizeBox, VideoGrabber1->GetVideoSizes(), VideoGrabber1->VideoSize());
}

void TMainForm::fillInputBoxes()
{
    fillBox(VideoStandBox, VideoGrabber1->GetAnalogVideoStandards(), VideoGrabber1->AnalogVideoStandard());
    fillBox(CrossBox, VideoGrabber1->GetVideoInputs(), VideoGrabber1->VideoInput());
    VideoStandBox->setEnabled(StackIdle && VideoGrabber1->GetIsAnalogVideoDecoderAvailable());
    CrossBox->setEnabled(StackIdle && VideoGrabber1->GetIsVideoCrossbarAvailable());
}

void TMainForm::DeviceBoxChange()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->SetVideoDevice(itemIndex(DeviceBox));
}

void TMainForm::VideoStandBoxChange()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->SetAnalogVideoStandard(itemIndex(VideoStandBox));
}

void TMainForm::CrossBoxChange()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->SetVideoInput(itemIndex(CrossBox));
}

void TMainForm::VideoSizeBoxChange()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->StopPreview();
    changeHidden(*this, [this] {
        VideoGrabber1->SetVideoSize(itemIndex(VideoSizeBox));
        VideoGrabber1->StartPreview();
    });
}

void TMainForm::ComboViewChange()
{
    changeHidden(*this, [this] {
        scaleOfItem(ComboView->currentIndex(), ViewScale);
        VideoGrabber1->SetPreviewZoomSize(int(ViewScale));
    });
}

void TMainForm::ComboSaveChange()
{
    scaleOfItem(ComboSave->currentIndex(), SaveScale);
}

void TMainForm::DeviceBtnClick()
{
    if (!frmVideoQuality)
        return;
    frmVideoQuality->show();
    frmVideoQuality->raise();
    frmVideoQuality->activateWindow();
}

void TMainForm::MenuDevSetupClick()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->ShowDialog(dlg_VideoDevice);
}

void TMainForm::MenuStreamSetupClick()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->ShowDialog(dlg_StreamConfig);
    VideoGrabber1->StopPreview();
    changeHidden(*this, [this] {
        {
            const QSignalBlocker blocker(VideoSizeBox);
            VideoSizeBox->setCurrentIndex(VideoGrabber1->VideoSize());
        }
        VideoGrabber1->StartPreview();
    });
}

void TMainForm::CrossDialogClick()
{
    // Every frame of a live run has the first frame's size and lies as it does.
    if (!StackIdle)
        return;
    VideoGrabber1->ShowDialog(dlg_VideoCrossbar);
    // The dialog may have chosen another input, and with it other standards.
    fillInputBoxes();
}

void TMainForm::CentreVideo()
{
    if (VideoGrabber1)
        CentreInScrollBox(ScrollVideo, VideoGrabber1);
}
