// Frame capture on the video tab: a captured frame is saved as the next numbered capture file
// and opened in the image list, or, while ToolButtonRest is down, merged into the live stack.
#include "MainWin.h"

#include "Dllbmp.h"
#include "FrameCapture.h"
#include "Messages.h"
#include "TVideoGrabber.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QCheckBox>
#include <QLabel>
#include <QToolButton>

void TMainForm::ToolButtonCupClick()
{
    VideoGrabber1->CaptureFrameTo(fc_TBitmap, QString());
}

void TMainForm::VideoGrabber1FrameCaptureCompleted(TVideoGrabber *, void *FrameBitmap, std::int32_t,
                                                   std::int32_t, std::uint32_t, std::int64_t,
                                                   TFrameCaptureDest DestType, const QString &, bool,
                                                   std::int32_t)
{
    if (DestType != fc_TBitmap || !FrameBitmap)
        return;
    // The component's bitmap is valid only during this call: every use below copies it.
    const QImage &frameBitmap = *static_cast<const QImage *>(FrameBitmap);
    if (ToolButtonRest->isChecked())
        StackFrame(ScaleFrame(frameBitmap, SaveScale));
    else
        saveCapturedFrame(frameBitmap);
}

void TMainForm::saveCapturedFrame(const QImage &frameBitmap)
{
    const bool numbered = CheckAutoNum->isChecked();
    const QString name = numbered ? FreeNumberedName(CaptureFile, CaptureNumber) : CaptureFile;
    // The file is scaled afresh from the frame as delivered; at 100 percent it is that frame.
    const QImage saved = SaveScale == 100.0f ? frameBitmap : ScaleFrame(frameBitmap, SaveScale);
    Failure error;
    if (!SaveImage(name, saved, &error)) {
        appmsg::WarnUnsaved(name, error.russian());
        return;
    }
    if (numbered)
        ++CaptureNumber;
    AddImageFile(name);
}

void TMainForm::FileButton1Click()
{
    const QString chosen = SaveImageDialog(QStringLiteral("Имя файла для съемки"), CaptureFile);
    if (chosen.isNull())
        return;
    CaptureFile = NumberedFileName(chosen, 0, false);
    const QString folder = SplitFileName(CaptureFile).folder;
    setWindowTitle(QStringLiteral("Мастер съёмки [ ") + folder + QStringLiteral(" ]"));
    VideoGrabber1->SetStoragePath(folder);
    FileLabel->setText(BaseName(CaptureFile));
    saveUserSettings();
}
