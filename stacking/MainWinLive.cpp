// Live stacking from the video stream: while ToolButtonRest is down, every captured frame is
// merged into one layer stack; after each frame the sharp image is saved under CaptureFile, the
// height map as its relief model, and the sharp image is shown on the image tab.
#include "MainWin.h"
#include "MainWinCalibration.h"

#include "AheadAlignment.h"
#include "Dllbmp.h"
#include "FrameCapture.h"
#include "Glyphs.h"
#include "Messages.h"
#include "Metods3d.h"
#include "RunHeights.h"
#include "StackRun.h"
#include "VarnikCameraControl.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QScopedValueRollback>
#include <QToolButton>

namespace {

// The screen cursor is one setting for the whole application, not a stack of overrides.
void setScreenCursor(Qt::CursorShape shape)
{
    if (QApplication::overrideCursor())
        QApplication::changeOverrideCursor(QCursor(shape));
    else
        QApplication::setOverrideCursor(QCursor(shape));
}

} // namespace

void TMainForm::ToolButtonRestClick()
{
    if (XPToggle)
        ToolButtonRest->setChecked(!ToolButtonRest->isChecked());
    // The frame being merged still uses the run's bitmaps and stack: act once it is done.
    if (m_liveMerging) {
        m_restClickPending = true;
        return;
    }
    applyRestButton();
}

void TMainForm::applyRestButton()
{
    const bool down = ToolButtonRest->isChecked();
    // Clicks that arrived during a merge may have left the button where the run already is.
    if (down == (RestBmp != nullptr))
        return;
    // Another run pumps events (a file run, a scan): a live run cannot start inside it.
    if (down && runBusy()) {
        ToolButtonRest->setChecked(false);
        return;
    }
    // Layers merged are discarded only when the user says so.
    if (!down && LayerCount > 0 && !confirmLiveEnd()) {
        ToolButtonRest->setChecked(true);
        return;
    }
    if (down) {
        LayerCount = 0;
        m_liveSavePending = false;
        RestBmp = std::make_unique<QImage>();
        m_liveResultFile.clear();
        m_liveListed = false;
        m_liveSizeNoticed = false;
        ToolButtonCup->setIcon(glyphs::MainGlyph(12));
        StackIdle = false;
        UpdateControls();
        SetVideoControls(false);
    } else {
        // What a held series merged is written before the stack goes.
        writeHeldLiveResults();
        ToolButtonCup->setIcon(glyphs::MainGlyph(0));
        m_liveFrames.clear();
        RestBmp.reset();
        RestPlast = nullptr;
        m_liveRun.reset();
        m_liveAhead.reset();
        StackIdle = true;
        UpdateControls();
        SetVideoControls(true);
    }
    updateLiveControls();
}

bool TMainForm::confirmLiveEnd()
{
    return appmsg::Show(QMessageBox::Question, QStringLiteral("Focalis 3D"),
                        QStringLiteral("Завершить накопление слоёв? Слоёв в изображении: %1.\n"
                                       "Накопление будет сброшено; сохранённое резкое изображение "
                                       "и модель рельефа останутся на диске.")
                            .arg(LayerCount),
                        QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QString TMainForm::chooseLiveResultFile()
{
    const auto taken = [this](const QString &image) {
        return QFileInfo::exists(image) || QFileInfo::exists(ModelFileName(image, ModelDir));
    };
    if (!taken(CaptureFile))
        return CaptureFile;
    const QMessageBox::StandardButton answer =
        appmsg::Show(QMessageBox::Question, QStringLiteral("Focalis 3D"),
                     QStringLiteral("Результат уже есть в файле:\n%1\nЗаменить его новым накоплением?\n"
                                    "«Нет» сохранит новое накопление под следующим свободным номером.")
                         .arg(QDir::toNativeSeparators(CaptureFile)),
                     QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
        return CaptureFile;
    if (answer != QMessageBox::No)
        return QString();
    // The first number under which neither the image nor its model exists.
    for (std::int32_t number = 1;; ++number) {
        const QString name = NumberedFileName(CaptureFile, number, true);
        if (!taken(name))
            return name;
    }
}

void TMainForm::updateLiveControls()
{
    const bool live = RestBmp != nullptr;
    LabelLayers->setVisible(live);
    LabelLayers->setText(QStringLiteral("Слоёв: %1").arg(LayerCount));
    ToolButtonUndo->setEnabled(live && !m_liveMerging && m_liveRun && m_liveRun->CanUndo());
}

void TMainForm::ToolButtonUndoClick()
{
    // A merge in progress owns the stack; outside a run there is nothing to take back.
    if (!RestBmp || m_liveMerging || !m_liveRun || !m_liveRun->Undo())
        return;
    --LayerCount;
    RestPlast = m_liveRun->Stack();
    // The files on disk follow the stack; with its only layer taken back they keep that layer
    // until the next frame rewrites them.
    if (RestPlast) {
        saveRunResult(m_liveResultFile, RestPlast->SharpBmp);
        if (SaveModel && saveRunResult(ModelFileName(m_liveResultFile, ModelDir), RestPlast->ModelBmp))
            SaveRunHeights(*this, m_liveResultFile, m_liveRun->Heights());
        *CurrentBmp = RestPlast->SharpBmp;
        ShowImage();
    }
    updateLiveControls();
}

void TMainForm::captureKeyPressed()
{
    // As a click on the button: on the video tab, while the button takes clicks, and not from
    // under a modal window.
    if (QApplication::activeModalWidget() || PageControl->currentWidget() != TabVideo ||
        !ToolButtonCup->isEnabled() || !isEnabled())
        return;
    ToolButtonCupClick();
}

void TMainForm::SetVideoControls(bool value)
{
    for (QWidget *control : {static_cast<QWidget *>(DeviceBox), static_cast<QWidget *>(VideoSizeBox),
                             static_cast<QWidget *>(CrossBox), static_cast<QWidget *>(VideoStandBox),
                             static_cast<QWidget *>(ComboView), static_cast<QWidget *>(ComboSave),
                             static_cast<QWidget *>(FileButton1)})
        control->setEnabled(value);
    // The device's own dialogs and the picture flips change the frames' size or the way they
    // lie: every frame of a live run must lie as the first does.
    for (QAction *dialog : {MenuDevSetup, MenuStreamSetup, CrossDialog})
        dialog->setEnabled(value);
    if (frmVideoQuality)
        frmVideoQuality->SetFlipsLocked(!value);
    // The standard and input lists stay as the device allows them.
    if (value && VideoGrabber1) {
        VideoStandBox->setEnabled(VideoGrabber1->GetIsAnalogVideoDecoderAvailable());
        CrossBox->setEnabled(VideoGrabber1->GetIsVideoCrossbarAvailable());
    }
    CheckAutoNum->setVisible(value);
}

void TMainForm::StackFrame(const QImage &frame)
{
    // Frames reach the stack only inside a live run; a frame scaled to nothing has no cells.
    if (!RestBmp || frame.isNull())
        return;
    // Frames are merged in the order they were captured: a frame delivered while an earlier one
    // waits in the pump below, or while a merge pumps events, queues behind it.
    m_liveFrames.push_back(frame);
    if (m_liveDraining)
        return;
    const bool outermost = !m_liveMerging;
    bool levelsPassed = false;
    // The first frame in this run of another size than the stack's, and the stack's size.
    QSize refusedSize, stackSize;
    QList<int> unalignedFrames; // 1-based numbers of the frames that could not be aligned
    {
        // Closing would free what the merge uses; clicks on ToolButtonRest wait for it.
        const RunBusy busy(*this);
        const QScopedValueRollback merging(m_liveMerging, true);
        ToolButtonCup->setEnabled(false);
        ToolButtonUndo->setEnabled(false);
        LabelWork->show();
        setScreenCursor(Qt::WaitCursor);
        QCoreApplication::processEvents();

        const QScopedValueRollback draining(m_liveDraining, true);
        while (!m_liveFrames.empty()) {
            *RestBmp = m_liveFrames.front().convertToFormat(QImage::Format_BGR888);
            m_liveFrames.pop_front();
            // The stack has the first frame's geometry; a frame of another size would be merged
            // only where it overlaps, and its heights would belong to other places.
            if (RestPlast && RestBmp->size() != RestPlast->SharpBmp.size()) {
                if (!m_liveSizeNoticed) {
                    refusedSize = RestBmp->size();
                    stackSize = RestPlast->SharpBmp.size();
                }
                m_liveSizeNoticed = true;
                continue;
            }
            // The run's first frame decides where its result goes: an earlier result is replaced
            // only when the user says so.
            if (m_liveResultFile.isEmpty()) {
                m_liveResultFile = chooseLiveResultFile();
                if (m_liveResultFile.isEmpty()) {
                    m_liveFrames.clear();
                    break;
                }
            }
            if (!mergeLiveFrame(ModelFileName(m_liveResultFile, ModelDir), levelsPassed))
                unalignedFrames << LayerCount + 1;
            *CurrentBmp = RestPlast->SharpBmp;
            ShowImage();
            ++LayerCount;
        }

        // An inner call (a frame delivered inside the outer one's pump) leaves the busy state
        // to the outer one.
        if (outermost) {
            ToolButtonCup->setEnabled(true);
            LabelWork->hide();
            setScreenCursor(Qt::ArrowCursor);
        }
    }
    updateLiveControls();
    if (refusedSize.isValid())
        appmsg::Warn(QStringLiteral("Размер кадра изменился (%1×%2 вместо %3×%4). Кадры другого размера "
                                    "не добавляются к накоплению: все его кадры имеют размер первого.")
                         .arg(refusedSize.width())
                         .arg(refusedSize.height())
                         .arg(stackSize.width())
                         .arg(stackSize.height()));
    if (levelsPassed)
        appmsg::Warn(StackRun::LevelsNotice());
    for (const int number : unalignedFrames)
        appmsg::Warn(QStringLiteral("Не удалось выровнять кадр %1, он сложен без выравнивания.").arg(number));
    // A frame delivered inside another frame's pump leaves the click to the outer frame.
    if (m_restClickPending && !m_liveMerging) {
        m_restClickPending = false;
        applyRestButton();
    }
}

bool TMainForm::mergeLiveFrame(const QString &modelName, bool &levelsPassed)
{
    // Each frame is laid onto the one before, and so onto the first; the switch counts at the
    // run's first frame.
    if (LayerCount == 0) {
        m_liveRun.reset();
        m_liveAhead = AlignFrames ? std::make_shared<AheadAlignment>(SeriesAlignment()) : nullptr;
        m_liveRun = std::make_unique<StackRun>(
            ZoneSize, 0, m_liveAhead ? AheadAlignment::Step(m_liveAhead) : StackRun::Alignment(), Blend);
        // One copy of the stack for taking the last layer back.
        m_liveRun->KeepUndo(true);
        // The heights between layers go beside the model; a run that starts without the model
        // keeps none.
        if (SaveModel)
            m_liveRun->TrackHeights();
    }
    // The settings may have changed the zone since the frame before.
    m_liveRun->SetZone(ZoneSize);
    levelsPassed = levelsPassed || m_liveRun->PassesLevels(LayerCount);
    const bool aligned = m_liveRun->Merge(*RestBmp, LayerCount);
    RestPlast = m_liveRun->Stack();

    // A held run writes its results when the hold ends; its first frame lists the file as ever.
    if (m_liveSavesHeld && m_liveListed) {
        m_liveSavePending = true;
        return aligned;
    }
    // A failed write is reported; the file of the run is listed once, after its first write.
    const bool saved = saveRunResult(m_liveResultFile, RestPlast->SharpBmp);
    if (SaveModel && saveRunResult(modelName, RestPlast->ModelBmp)) {
        if (LayerCount == 0)
            CalibrateNewModel(*this, modelName);
        // A run begun without the model keeps no heights: an earlier file of the name goes.
        SaveRunHeights(*this, m_liveResultFile, m_liveRun->Heights());
    } else if (saved && !SaveModel && LayerCount == 0) {
        RemoveStaleModel(*this, m_liveResultFile);
    }
    if (saved && !m_liveListed) {
        m_liveListed = true;
        AddImageFile(m_liveResultFile);
    }
    return aligned;
}

bool TMainForm::BeginLiveAlignment(const QImage &delivered, std::function<void()> ready)
{
    if (!RestBmp || !m_liveRun || !m_liveAhead || LayerCount == 0 || delivered.isNull())
        return false;
    // The pixels StackFrame will merge: scaled as the capture scales, in the stack's format.
    m_liveAhead->Begin(ScaleFrame(delivered, SaveScale).convertToFormat(QImage::Format_BGR888),
                       std::move(ready));
    return true;
}

void TMainForm::HoldLiveSaves(bool hold)
{
    m_liveSavesHeld = hold;
    if (!hold)
        writeHeldLiveResults();
}

void TMainForm::writeHeldLiveResults()
{
    if (!m_liveSavePending || !RestPlast)
        return;
    m_liveSavePending = false;
    saveRunResult(m_liveResultFile, RestPlast->SharpBmp);
    if (SaveModel && saveRunResult(ModelFileName(m_liveResultFile, ModelDir), RestPlast->ModelBmp) &&
        m_liveRun)
        SaveRunHeights(*this, m_liveResultFile, m_liveRun->Heights());
}
