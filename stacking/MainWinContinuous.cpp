// Continuous stacking from the video stream: while ToolButtonStream is down, every frame the
// grabber shows is merged as it arrives (on the merge's own thread, ContinuousStack) and the
// newest sharp image is shown at the stream's rate; the sharp image and its relief model are
// written once, when the user stops, under the name the live run would give them.
#include "MainWin.h"
#include "MainWinCalibration.h"

#include "ContinuousStack.h"
#include "FrameCapture.h"
#include "ImageControl.h"
#include "Messages.h"
#include "Metods3d.h"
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
    m_stream->Offer(ScaleFrame(VideoGrabber1->LastFrame(), SaveScale));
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
    const int skipped = m_stream->Skipped();
    LabelLayers->setText(skipped > 0 ? QStringLiteral("Кадров: %1, пропущено: %2").arg(merged).arg(skipped)
                                     : QStringLiteral("Кадров: %1").arg(merged));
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
        if (SaveModel && saveRunResult(modelName, stack->ModelBmp))
            CalibrateNewModel(*this, modelName);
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
