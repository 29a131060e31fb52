// Continuous stacking from the video stream: while ToolButtonStream is down, every frame the
// grabber shows is merged as it arrives (on the merge's own thread, ContinuousStack) and the
// newest sharp image is shown at the stream's rate; the sharp image and its relief model are
// written once, when the user stops, under the name the live run would give them.
//
// With a focus control on the device a frame goes to the layer of the focus position it is shown
// at (FocusLayers): the relief follows the focus depth, frames at one position merge into one
// layer however long the knob rests there or whenever it comes back. Without one each frame takes
// a layer of its own; when the relief's levels are used up no more frames are added, and the user
// is told at once.
#include "MainWin.h"
#include "MainWinCalibration.h"

#include "ContinuousStack.h"
#include "FrameCapture.h"
#include "ImageControl.h"
#include "Messages.h"
#include "Metods3d.h"
#include "RunHeights.h"
#include "StackRun.h"

#include <QLabel>
#include <QToolButton>

void TMainForm::ToolButtonStreamClick()
{
    const bool down = ToolButtonStream->isChecked();
    if (down == (m_stream != nullptr))
        return;
    if (down)
        startStream();
    else
        stopStream();
}

void TMainForm::startStream()
{
    // A live run or a run that pumps events holds the stack or the window.
    if (RestBmp || runBusy() || !StackIdle) {
        ToolButtonStream->setChecked(false);
        return;
    }
    m_streamResultFile = chooseLiveResultFile();
    if (m_streamResultFile.isEmpty()) {
        ToolButtonStream->setChecked(false);
        return;
    }
    // As the live run merges, without its undo: one frame of a stream is nothing to take back.
    // The newest result is shown as soon as it is merged; the window outlives the merge's
    // thread, which its destructor joins.
    m_stream = std::make_unique<ContinuousStack>(
        std::make_unique<StackRun>(ZoneSize, 0, AlignFrames ? SeriesAlignment() : StackRun::Alignment(),
                                   Blend),
        ContinuousStack::kDefaultDepth, ContinuousStack::MergeStep(), [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_stream)
                        showStreamResult();
                },
                Qt::QueuedConnection);
        });
    m_streamFrames = connect(VideoGrabber1, &TVideoGrabber::frameShown, this, &TMainForm::streamFrameShown);
    StackIdle = false;
    UpdateControls();
    SetVideoControls(false);
    ToolButtonCup->setEnabled(false);
    ToolButtonUndo->setEnabled(false);
    LabelLayers->setText(QStringLiteral("Кадров: 0"));
    LabelLayers->show();
}

void TMainForm::streamFrameShown()
{
    if (!m_stream)
        return;
    // The focus as the frame is shown: the control is read, not the frame's exposure, so a frame
    // or two after a move may still go to the position before.
    std::optional<int> layer;
    if (VideoGrabber1->IsCameraControlSettingAvailable(cc_Focus))
        layer =
            FocusLayers(VideoGrabber1->CameraControlMin(cc_Focus), VideoGrabber1->CameraControlMax(cc_Focus),
                        VideoGrabber1->CameraControlStep(cc_Focus))
                .LayerOf(VideoGrabber1->CameraControlValue(cc_Focus));
    if (m_stream->Offer(ScaleFrame(VideoGrabber1->LastFrame(), SaveScale), layer) || layer ||
        m_stream->BeyondLevels() != 1)
        return;
    // Told once, from the event loop: the grabber is inside its frame delivery here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_stream)
                return;
            showStreamCount(m_stream->Merged());
            appmsg::Warn(StreamLevelsUsedUp());
        },
        Qt::QueuedConnection);
}

QString TMainForm::StreamLevelsUsedUp()
{
    return QStringLiteral("Рельеф различает не более %1 уровней, и все они заняты: новые кадры к накоплению "
                          "больше не добавляются. Выключите «Стекинг в реальном времени», чтобы сохранить "
                          "результат.")
        .arg(kDistinctLevels);
}

void TMainForm::showStreamResult()
{
    QImage sharp;
    int merged = 0;
    if (!m_stream->TakeLatest(sharp, merged))
        return;
    *CurrentBmp = sharp;
    // Nothing is listed before the first result is saved: the view shows the picture as it is.
    if (ImageFiles && ImageFiles->isEmpty())
        Image->setPicture(*CurrentBmp);
    else
        ShowImage();
    showStreamCount(merged);
}

void TMainForm::showStreamCount(int merged)
{
    const int skipped = m_stream->Skipped();
    // Frames merge into the layers of their focus positions: the layers first, as the live run
    // counts them, for the label is narrow.
    QString text = VideoGrabber1->IsCameraControlSettingAvailable(cc_Focus)
                       ? QStringLiteral("Слоёв: %1, кадров: %2").arg(m_stream->Layers()).arg(merged)
                       : QStringLiteral("Кадров: %1").arg(merged);
    if (skipped > 0)
        text += QStringLiteral(", пропущено: %1").arg(skipped);
    if (m_stream->BeyondLevels() > 0)
        text += QStringLiteral(", уровни рельефа заняты");
    LabelLayers->setText(text);
}

void TMainForm::stopStream()
{
    if (!m_stream)
        return;
    disconnect(m_streamFrames);
    // Saving may pump events (a message box): the run is over for every handler from here on.
    const std::unique_ptr<ContinuousStack> stream = std::move(m_stream);
    const RunBusy busy(*this);
    ToolButtonStream->setEnabled(false);
    stream->Finish();
    StackRun &run = stream->Run();
    if (PlastStruct *stack = run.Stack()) {
        const QString modelName = ModelFileName(m_streamResultFile, ModelDir);
        const bool saved = saveRunResult(m_streamResultFile, stack->SharpBmp);
        if (SaveModel && saveRunResult(modelName, stack->ModelBmp)) {
            CalibrateNewModel(*this, modelName);
            // The stream keeps no heights between layers (its frames come in any focus order):
            // a heights file an earlier result of the name left would be read as this model's.
            SaveRunHeights(*this, m_streamResultFile, HeightEstimate());
        } else if (saved && !SaveModel) {
            RemoveStaleModel(*this, m_streamResultFile);
        }
        if (saved)
            AddImageFile(m_streamResultFile);
        *CurrentBmp = stack->SharpBmp;
        ShowImage();
    }
    StackIdle = true;
    LabelLayers->hide();
    ToolButtonCup->setEnabled(true);
    SetVideoControls(true);
    // No frame is lost without a word: what could not be merged is told at the stop.
    if (stream->Skipped() > 0)
        appmsg::Warn(QStringLiteral("Слияние не успевало за видеопотоком: пропущено кадров: %1 из %2.")
                         .arg(stream->Skipped())
                         .arg(stream->Offered()));
    if (stream->Refused() > 0)
        appmsg::Warn(
            QStringLiteral("Размер кадра изменился: кадров другого размера не добавлено к накоплению: %1.")
                .arg(stream->Refused()));
    if (run.LevelsExceeded())
        appmsg::Warn(StackRun::LevelsNotice());
    if (stream->Unaligned() > 0)
        appmsg::Warn(QStringLiteral("Не удалось выровнять кадров: %1, они сложены без выравнивания.")
                         .arg(stream->Unaligned()));
    UpdateControls();
}
