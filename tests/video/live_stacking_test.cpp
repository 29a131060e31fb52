// Live stacking through the main window: the run's switch and what it disables, the files
// written after each frame, the busy state during a merge and what may happen meanwhile.
#include "HeightFiles.h"
#include "Heights.h"
#include "VideoFixture.h"

#include "FrameAligner.h"
#include "Metods3d.h"
#include "MovingSeries.h"
#include "TVideoGrabber.h"
#include "VarnikCameraControl.h"
#include "Watchdog.h"
#include "imgtools.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <set>

namespace {

std::set<int> greyCodes(const QImage &model)
{
    std::set<int> found;
    for (int y = 0; y < model.height(); ++y)
        for (int x = 0; x < model.width(); ++x)
            found.insert(qBlue(model.pixel(x, y)));
    return found;
}

class LiveStackingTest : public VideoWindowTest
{
protected:
    void TearDown() override
    {
        // The screen cursor a merge leaves is the application's, not the window's.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
        VideoWindowTest::TearDown();
    }
    QString modelFile() const { return ModelFileName(form->CaptureFile, form->ModelDir); }
    QImage read(const QString &path)
    {
        QImage image;
        EXPECT_TRUE(LoadImage(path, image)) << path.toStdString();
        return image;
    }
    QStringList writtenFiles() const
    {
        return QDir(form->ImageDir).entryList(QDir::Files) + QDir(form->ModelDir).entryList(QDir::Files);
    }
    void setRun(bool on)
    {
        if (form->ToolButtonRest->isChecked() != on)
            form->ToolButtonRest->click();
    }
    // The video tab's settings controls that a run disables.
    std::vector<QWidget *> videoSettings() const
    {
        return {form->DeviceBox, form->VideoSizeBox, form->CrossBox,   form->VideoStandBox,
                form->ComboView, form->ComboSave,    form->FileButton1};
    }
    // The image tab's commands and list that a run disables.
    std::vector<QWidget *> imageCommands() const
    {
        return {form->ToolButtonOpen,        form->ToolButtonFileRest, form->ToolButtonTWAIN,
                form->ToolButtonDelImage,    form->ToolButtonSaveAs,   form->ToolButtonView3D,
                form->ToolButtonDelAllImage, form->ToolButtonPrint,    form->ListBoxImage};
    }
};

} // namespace

// With alignment on, each frame is laid onto the one before: the stack is the engine's aligned
// merge, and a frame that cannot be aligned is merged as it is and named by its number.
TEST_F(LiveStackingTest, AlignedRunLaysEachFrameOntoThePreviousOne)
{
    showForm();
    const sampleseries::MovingSeries series(160, 120, 4, 8, sampleseries::SeriesMotion{0.01, -1.0, 2.0});
    std::vector<QImage> frames;
    for (int k = 0; k < 4; ++k)
        frames.push_back(k == 2 ? checkerFrame(0, 0).scaled(160, 120) : series.renderFrame(k));
    FrameAligner aligner;
    std::unique_ptr<PlastStruct> expected;
    for (int k = 0; k < 4; ++k) {
        const AlignedFrame aligned = aligner.align(frames[std::size_t(k)]);
        if (!expected)
            expected = std::make_unique<PlastStruct>(aligned.image, form->ZoneSize);
        else
            AddLayer(aligned.image, aligned.coverage, *expected, form->ZoneSize, StackLayerIndex(k));
    }

    form->AlignFrames = true;
    setRun(true);
    for (const QImage &frame : frames)
        form->StackFrame(frame);
    EXPECT_EQ(form->RestPlast->SharpBmp, expected->SharpBmp);
    EXPECT_EQ(form->RestPlast->ModelBmp, expected->ModelBmp);
    ASSERT_EQ(messages.notices().size(), 1u);
    EXPECT_EQ(messages.notices()[0].text,
              QStringLiteral("Не удалось выровнять кадр 3, он сложен без выравнивания."));
    setRun(false);

    // The switch as it is at a run's first frame holds for the whole run.
    form->AlignFrames = false;
    setRun(true);
    form->StackFrame(frames[0]);
    form->AlignFrames = true;
    for (std::size_t k = 1; k < frames.size(); ++k)
        form->StackFrame(frames[k]);
    EXPECT_EQ(messages.notices().size(), 1u);
    EXPECT_NE(form->RestPlast->SharpBmp, expected->SharpBmp);
    setRun(false);
}

TEST_F(LiveStackingTest, SwitchingOnAndOffDisablesTheSettingsAndWritesNothing)
{
    showForm();
    // One listed image, so that the image commands are enabled before the run.
    imageFile(QStringLiteral("listed.png"), checkerFrame(0, 10));
    form->AddImageFile(form->ImageDir + QStringLiteral("listed.png"));
    const QStringList before = writtenFiles();
    for (QWidget *w : imageCommands())
        ASSERT_TRUE(w->isEnabled()) << w->metaObject()->className();

    setRun(true);
    EXPECT_FALSE(form->StackIdle);
    EXPECT_TRUE(form->RestBmp);
    EXPECT_EQ(form->LayerCount, 0);
    for (QWidget *w : videoSettings())
        EXPECT_FALSE(w->isEnabled()) << w->toolTip().toStdString();
    for (QWidget *w : imageCommands())
        EXPECT_FALSE(w->isEnabled()) << w->toolTip().toStdString();
    EXPECT_TRUE(form->CheckAutoNum->isHidden());
    EXPECT_TRUE(form->ToolButtonDioPlus->isEnabled());
    EXPECT_TRUE(form->ToolButtonCup->isEnabled());

    setRun(false);
    EXPECT_TRUE(form->StackIdle);
    EXPECT_FALSE(form->RestBmp);
    EXPECT_FALSE(form->RestPlast);
    for (QWidget *w : videoSettings())
        EXPECT_TRUE(w->isEnabled()) << w->toolTip().toStdString();
    for (QWidget *w : imageCommands())
        EXPECT_TRUE(w->isEnabled()) << w->toolTip().toStdString();
    EXPECT_FALSE(form->CheckAutoNum->isHidden());
    EXPECT_EQ(writtenFiles(), before);
    EXPECT_EQ(form->ListBoxImage->count(), 1);
    EXPECT_TRUE(messages.shown.empty());

    // A device without standards or a choice of inputs keeps those two lists disabled.
    form->VideoGrabber1->SetVideoDevice(cameraIndex(videograbber::TestProfile::NoFocus));
    ASSERT_FALSE(form->CrossBox->isEnabled());
    setRun(true);
    setRun(false);
    EXPECT_FALSE(form->CrossBox->isEnabled());
    EXPECT_FALSE(form->VideoStandBox->isEnabled());
    EXPECT_TRUE(form->DeviceBox->isEnabled());
}

TEST_F(LiveStackingTest, EachFrameRewritesTheSharpImageAndModelAndARunListsItOnce)
{
    setRun(true);
    const QImage first = checkerFrame(0, 40);
    form->StackFrame(first);
    EXPECT_TRUE(samePixels(read(form->CaptureFile), first));
    EXPECT_EQ(greyCodes(read(modelFile())), std::set<int>({0}));
    ASSERT_EQ(form->ListBoxImage->count(), 1);
    EXPECT_EQ(form->ListBoxImage->item(0)->text(), QStringLiteral("Capture.bmp"));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
    EXPECT_EQ(form->LayerCount, 1);

    // The second frame is sharp where the first is flat.
    form->StackFrame(checkerFrame(20, 40));
    const QImage sharp = read(form->CaptureFile);
    EXPECT_TRUE(samePixels(sharp, form->RestPlast->SharpBmp));
    EXPECT_TRUE(samePixels(*form->CurrentBmp, sharp));
    EXPECT_EQ(sharp.pixel(30, 10), checkerFrame(20, 40).pixel(30, 10));
    EXPECT_EQ(sharp.pixel(5, 10), first.pixel(5, 10));
    const QImage model = read(modelFile());
    EXPECT_EQ(greyCodes(model), std::set<int>({0, 5}));
    EXPECT_EQ(qBlue(model.pixel(30, 10)), 5);
    EXPECT_EQ(form->ListBoxImage->count(), 1);
    EXPECT_EQ(form->LayerCount, 2);

    // A new run starts from an empty stack and lists the file once more.
    setRun(false);
    setRun(true);
    form->StackFrame(checkerFrame(20, 10));
    EXPECT_EQ(form->ListBoxImage->count(), 2);
    EXPECT_EQ(greyCodes(read(modelFile())), std::set<int>({0}));
    EXPECT_TRUE(samePixels(read(form->CaptureFile), checkerFrame(20, 10)));
    EXPECT_TRUE(messages.notices().empty());
    // Ending the first run and replacing its result were asked (and answered yes).
    EXPECT_EQ(messages.questions().size(), 2);
}

TEST_F(LiveStackingTest, WithoutModelSavingOnlyTheSharpImageIsWritten)
{
    form->SaveModel = false;
    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    form->StackFrame(checkerFrame(20, 40));
    EXPECT_TRUE(QFile::exists(form->CaptureFile));
    EXPECT_FALSE(QFile::exists(modelFile()));
    EXPECT_FALSE(QFile::exists(relief::HeightsFileName(form->CaptureFile, form->ModelDir)));
}

// A run without the model that replaces an earlier result takes that result's model and heights
// away: they described the picture replaced, and would be drawn as the new one's relief.
TEST_F(LiveStackingTest, ReplacingAResultWithoutTheModelTakesTheEarlierModelAway)
{
    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    setRun(false);
    const QString heights = relief::HeightsFileName(form->CaptureFile, form->ModelDir);
    ASSERT_TRUE(QFile::exists(modelFile()));
    ASSERT_TRUE(QFile::exists(heights));
    form->SaveModel = false;
    setRun(true);
    form->StackFrame(checkerFrame(20, 40));
    EXPECT_TRUE(samePixels(read(form->CaptureFile), checkerFrame(20, 40)));
    EXPECT_FALSE(QFile::exists(modelFile()));
    EXPECT_FALSE(QFile::exists(heights));
    EXPECT_TRUE(messages.notices().empty());
}

TEST_F(LiveStackingTest, TheHeightsBetweenLayersFollowTheModelFrameByFrame)
{
    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    const QString heights = relief::HeightsFileName(form->CaptureFile, form->ModelDir);
    Failure why;
    auto field = metrology::ReadGsf(heights, &why);
    ASSERT_TRUE(field) << why.english().toStdString();
    const QImage model = read(modelFile());
    EXPECT_EQ(field->width, model.width());
    EXPECT_EQ(field->height, model.height());
    form->StackFrame(checkerFrame(20, 40));
    field = metrology::ReadGsf(heights, &why);
    ASSERT_TRUE(field) << why.english().toStdString();
    // Where the model took the second frame, the heights lie near its layer.
    const QImage second = read(modelFile());
    int near = 0, taken = 0;
    for (int y = 0; y + 1 < second.height(); ++y)
        for (int x = 0; x + 1 < second.width(); ++x)
            if (qBlue(second.pixel(x, y)) == 5) {
                ++taken;
                near += std::abs(field->at(x, y) - 1.0) <= 0.5;
            }
    ASSERT_GT(taken, 0);
    EXPECT_EQ(near, taken);
}

// A focus series holds the writes until its last frame; the heights written then are the whole
// series', not the first frame's (which listed the result).
TEST_F(LiveStackingTest, HeldWritesSaveTheHeightsOfTheWholeSeries)
{
    setRun(true);
    form->HoldLiveSaves(true);
    form->StackFrame(checkerFrame(0, 40));
    form->StackFrame(checkerFrame(20, 40));
    form->HoldLiveSaves(false);
    Failure why;
    const auto field = metrology::ReadGsf(relief::HeightsFileName(form->CaptureFile, form->ModelDir), &why);
    ASSERT_TRUE(field) << why.english().toStdString();
    const QImage model = read(modelFile());
    int taken = 0, near = 0;
    for (int y = 0; y + 1 < model.height(); ++y)
        for (int x = 0; x + 1 < model.width(); ++x)
            if (qBlue(model.pixel(x, y)) == 5) {
                ++taken;
                near += std::abs(field->at(x, y) - 1.0) <= 0.5;
            }
    ASSERT_GT(taken, 0);
    EXPECT_EQ(near, taken);
}

TEST_F(LiveStackingTest, DuringTheMergeTheWindowIsBusyAndAToggleWaitsForTheFrame)
{
    showForm();
    setRun(true);
    form->StackFrame(checkerFrame(0, 40));

    bool labelShown = false, cupEnabled = true, closed = true;
    Qt::CursorShape cursor = Qt::ArrowCursor;
    QTimer::singleShot(0, form.get(), [&] {
        labelShown = !form->LabelWork->isHidden();
        cupEnabled = form->ToolButtonCup->isEnabled();
        cursor = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::BlankCursor;
        closed = form->close();
        form->ToolButtonRest->click();
        // The run and its stack are still there while the frame is merged.
        EXPECT_TRUE(form->RestBmp);
        EXPECT_TRUE(form->RestPlast);
        EXPECT_FALSE(form->StackIdle);
    });
    form->StackFrame(checkerFrame(20, 40));

    EXPECT_TRUE(labelShown);
    EXPECT_FALSE(cupEnabled);
    EXPECT_EQ(cursor, Qt::WaitCursor);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(form->isVisible());
    // The frame was merged and saved, then the click ended the run.
    EXPECT_EQ(greyCodes(read(modelFile())), std::set<int>({0, 5}));
    EXPECT_TRUE(form->StackIdle);
    EXPECT_FALSE(form->RestBmp);
    EXPECT_FALSE(form->RestPlast);
    EXPECT_TRUE(form->LabelWork->isHidden());
    EXPECT_TRUE(form->ToolButtonCup->isEnabled());
    ASSERT_TRUE(QApplication::overrideCursor());
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ArrowCursor);
    EXPECT_TRUE(messages.notices().empty());
}

TEST_F(LiveStackingTest, TwoTogglesDuringTheMergeKeepTheRun)
{
    setRun(true);
    QTimer::singleShot(0, form.get(), [&] {
        form->ToolButtonRest->click();
        form->ToolButtonRest->click();
    });
    form->StackFrame(checkerFrame(0, 40));
    EXPECT_FALSE(form->StackIdle);
    EXPECT_EQ(form->LayerCount, 1);
    EXPECT_TRUE(form->RestPlast);
}

TEST_F(LiveStackingTest, LayersPastFiftyOneShareTheTopLevelWithOneNotice)
{
    setRun(true);
    // Each frame is sharper than the one before everywhere in its band.
    for (int k = 0; k < 52; ++k)
        form->StackFrame(checkerFrame(0, 20 + 4 * k));
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(qBlue(read(modelFile()).pixel(10, 10)), 255);
    form->StackFrame(checkerFrame(0, 20 + 4 * 52));
    form->StackFrame(checkerFrame(0, 20 + 4 * 53));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text,
              QStringLiteral(
                  "Рельеф различает не более 52 уровней: слои, начиная с 52-го, получают верхний уровень."));
    EXPECT_EQ(qBlue(read(modelFile()).pixel(10, 10)), 255);
    EXPECT_EQ(form->LayerCount, 54);
}

TEST_F(LiveStackingTest, AFailedSaveIsReportedAndNothingIsListed)
{
    form->CaptureFile = dir.path() + QStringLiteral("/absent/Capture.bmp");
    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].text.startsWith(QStringLiteral("Не удалось сохранить файл:\n") +
                                                  form->CaptureFile + QLatin1Char('\n')))
        << messages.shown[0].text.toStdString();
    EXPECT_EQ(messages.shown[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_EQ(form->ListBoxImage->count(), 0);
    EXPECT_EQ(form->LayerCount, 1);
}

TEST_F(LiveStackingTest, WithXPToggleTheHandlerFlipsTheButtonOnTopOfTheClick)
{
    form->XPToggle = true;
    form->ToolButtonRest->click();
    EXPECT_FALSE(form->ToolButtonRest->isChecked());
    EXPECT_TRUE(form->StackIdle);
    // A button put down from code is read after the handler's own flip: the run starts.
    form->ToolButtonRest->setChecked(false);
    form->ToolButtonRestClick();
    EXPECT_TRUE(form->ToolButtonRest->isChecked());
    EXPECT_FALSE(form->StackIdle);
}

TEST_F(LiveStackingTest, AFrameDeliveredDuringAMergeIsMergedAndTheToggleWaitsForBoth)
{
    setRun(true);
    bool nested = false;
    QTimer::singleShot(0, form.get(), [&] {
        if (nested)
            return;
        nested = true;
        // A second capture requested earlier arrives inside the first frame's pump, and the
        // user releases the button meanwhile.
        form->ToolButtonRest->click();
        form->StackFrame(checkerFrame(20, 40));
        EXPECT_TRUE(form->RestBmp);
        EXPECT_TRUE(form->RestPlast);
    });
    form->StackFrame(checkerFrame(0, 40));
    EXPECT_EQ(form->LayerCount, 2);
    EXPECT_EQ(greyCodes(read(modelFile())), std::set<int>({0, 5}));
    EXPECT_TRUE(form->StackIdle);
    EXPECT_FALSE(form->RestBmp);
    EXPECT_EQ(form->ListBoxImage->count(), 1);
}

namespace {

// Closes every modal dialog that opens while it lives, and remembers that one did.
class ModalCloser
{
public:
    ModalCloser()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                opened << modal->windowTitle();
                modal->close();
            }
        });
        m_timer.start();
    }
    QStringList opened;

private:
    QTimer m_timer;
};

} // namespace

// A frame delivered while the first one waits in its event pump is merged after it: the first
// captured frame is layer 0 (code 0) where it is sharper, the second layer 1 (code 5).
TEST_F(LiveStackingTest, FramesAreMergedInTheOrderTheyWereCaptured)
{
    setRun(true);
    const QImage first = checkerFrame(0, 40);
    const QImage second = checkerFrame(20, 40);
    QTimer::singleShot(0, form.get(), [&] { form->StackFrame(second); });
    form->StackFrame(first);
    ASSERT_EQ(form->LayerCount, 2);
    const QImage model = read(modelFile());
    EXPECT_EQ(qBlue(model.pixel(10, 10)), 0);
    EXPECT_EQ(qBlue(model.pixel(30, 10)), 5);
    const QImage sharp = read(form->CaptureFile);
    EXPECT_EQ(sharp.pixel(10, 10), first.pixel(10, 10));
    EXPECT_EQ(sharp.pixel(30, 10), second.pixel(30, 10));
    EXPECT_TRUE(form->ToolButtonCup->isEnabled());
    EXPECT_TRUE(form->LabelWork->isHidden());
    EXPECT_TRUE(messages.shown.empty());
}

// Every frame of a run has the first frame's size: one of another size is left out, with one
// notice per run however many such frames come, with alignment on or off.
TEST_F(LiveStackingTest, AFrameOfAnotherSizeIsNotMergedAndSaidOncePerRun)
{
    const QString notice = QStringLiteral("Размер кадра изменился (200×150 вместо 160×120). Кадры другого "
                                          "размера не добавляются к накоплению: все его кадры имеют "
                                          "размер первого.");
    const sampleseries::MovingSeries series(160, 120, 4, 8, sampleseries::SeriesMotion{0.01, -1.0, 2.0});
    const QImage first = series.renderFrame(0), second = series.renderFrame(1);
    for (const bool align : {false, true}) {
        SCOPED_TRACE(align ? "aligned" : "unaligned");
        // The stack of the two frames of the first size alone.
        FrameAligner aligner;
        const auto aligned = [&](const QImage &frame) {
            return AlignFrame(align ? &aligner : nullptr, frame);
        };
        const AlignedFrame a0 = aligned(first), a1 = aligned(second);
        PlastStruct expected(a0.image, form->ZoneSize);
        AddLayer(a1.image, a1.coverage, expected, form->ZoneSize, 1);

        messages.shown.clear();
        form->AlignFrames = align;
        setRun(true);
        form->StackFrame(first);
        for (int k = 0; k < 3; ++k)
            form->StackFrame(series.renderFrame(2 + k % 2).scaled(200, 150));
        // Back at the first size, a frame is merged as the next layer.
        form->StackFrame(second);
        EXPECT_EQ(form->LayerCount, 2);
        ASSERT_TRUE(form->RestPlast);
        EXPECT_EQ(form->RestPlast->SharpBmp, expected.SharpBmp);
        EXPECT_EQ(form->RestPlast->ModelBmp, expected.ModelBmp);
        EXPECT_EQ(read(modelFile()).size(), QSize(160, 120));
        const std::vector<ShownMessage> said = messages.notices();
        ASSERT_EQ(said.size(), 1u) << (said.empty() ? std::string() : said.back().text.toStdString());
        EXPECT_EQ(said[0].caption, QStringLiteral("Focalis 3D"));
        EXPECT_EQ(said[0].text, notice);
        // A new run says it again.
        setRun(false);
        setRun(true);
        form->StackFrame(first);
        form->StackFrame(second.scaled(200, 150));
        EXPECT_EQ(messages.notices().size(), 2u);
        EXPECT_EQ(form->LayerCount, 1);
        setRun(false);
    }
}

// During a run nothing changes the frames' geometry: the device's three dialogs, the device,
// input, standard and size boxes and the camera dialog's flips are disabled, and their handlers
// refuse when reached anyway; all return when the run ends.
TEST_F(LiveStackingTest, DuringARunTheFramesGeometryCannotChange)
{
    const Watchdog watchdog(std::chrono::seconds(120));
    showForm();
    TVideoGrabber *grabber = form->VideoGrabber1;
    ASSERT_EQ(grabber->VideoDevice(), cameraIndex(videograbber::TestProfile::Microscope));
    TfrmVideoQuality dialog(grabber, form->AppDir, form.get());
    const CameraDialogInstalled installed(dialog);
    dialog.show();
    const std::vector<QAction *> dialogs{form->MenuDevSetup, form->MenuStreamSetup, form->CrossDialog};
    const int device = grabber->VideoDevice(), input = grabber->VideoInput(), size = grabber->VideoSize();
    const int standard = grabber->AnalogVideoStandard();
    ASSERT_TRUE(form->CrossBox->isEnabled());
    ASSERT_TRUE(form->VideoStandBox->isEnabled());

    setRun(true);
    const ModalCloser closer;
    for (QAction *action : dialogs) {
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
    }
    form->MenuDevSetupClick();
    form->MenuStreamSetupClick();
    form->CrossDialogClick();
    EXPECT_TRUE(closer.opened.isEmpty()) << closer.opened.join(", ").toStdString();
    form->DeviceBox->setCurrentIndex(cameraIndex(videograbber::TestProfile::NoFocus));
    form->DeviceBoxChange();
    form->CrossBox->setCurrentIndex(1 - input);
    form->CrossBoxChange();
    form->VideoStandBox->setCurrentIndex(1 - standard);
    form->VideoStandBoxChange();
    form->VideoSizeBox->setCurrentIndex(size + 1);
    form->VideoSizeBoxChange();
    EXPECT_EQ(grabber->VideoDevice(), device);
    EXPECT_EQ(grabber->VideoInput(), input);
    EXPECT_EQ(grabber->AnalogVideoStandard(), standard);
    EXPECT_EQ(grabber->VideoSize(), size);
    EXPECT_FALSE(form->CrossBox->isEnabled());
    EXPECT_FALSE(form->VideoStandBox->isEnabled());

    EXPECT_FALSE(dialog.FlipVert->isEnabled());
    EXPECT_FALSE(dialog.FlipHor->isEnabled());
    dialog.FlipVert->setChecked(true);
    dialog.FlipVertClick();
    dialog.FlipHor->setChecked(true);
    dialog.FlipHorClick();
    EXPECT_FALSE(grabber->VideoProcessingTopDown());
    EXPECT_FALSE(grabber->VideoProcessingLeftRight());
    EXPECT_FALSE(dialog.FlipVert->isChecked());
    EXPECT_FALSE(dialog.FlipHor->isChecked());
    // The picture settings stay usable: focusing is what a run is for.
    EXPECT_TRUE(dialog.tbrFocus->isEnabled());
    EXPECT_TRUE(form->DeviceBtn->isEnabled());

    setRun(false);
    for (QAction *action : dialogs)
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    EXPECT_TRUE(dialog.FlipVert->isEnabled());
    EXPECT_TRUE(dialog.FlipHor->isEnabled());
    EXPECT_TRUE(form->CrossBox->isEnabled());
    EXPECT_TRUE(form->VideoStandBox->isEnabled());
    dialog.FlipVert->click();
    EXPECT_TRUE(grabber->VideoProcessingTopDown());
    dialog.close();
}
