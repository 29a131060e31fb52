// What a live run tells and lets the user take back: the layer count beside the controls, the
// undo of the last layer, the questions before a run's layers are discarded or an earlier
// result is replaced, the capture key, and the focus value of the camera dialog.
#include "VideoFixture.h"

#include "Dllbmp.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TVideoGrabber.h"
#include "VarnikCameraControl.h"
#include "Watchdog.h"
#include "imgtools.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <cstring>
#include <deque>
#include <vector>

namespace {

// Records every message box and answers the questions from a queue (yes when it is empty).
class AnsweredMessages : public appmsg::MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        shown.push_back({icon, caption, text});
        if (icon != QMessageBox::Question)
            return QMessageBox::Ok;
        offered.push_back(buttons);
        if (answers.empty())
            return QMessageBox::Yes;
        const QMessageBox::StandardButton answer = answers.front();
        answers.pop_front();
        return answer;
    }
    QStringList questions() const
    {
        QStringList asked;
        for (const ShownMessage &m : shown)
            if (m.icon == QMessageBox::Question)
                asked << m.text;
        return asked;
    }
    std::vector<ShownMessage> shown;
    std::vector<QMessageBox::StandardButtons> offered;
    std::deque<QMessageBox::StandardButton> answers;
};

// The stack's sharpness rows, read straight from it.
std::vector<float> focusOf(const PlastStruct &stack)
{
    std::vector<float> values;
    for (int r = 0; r < stack.Height - 1; ++r)
        values.insert(values.end(), stack.Focus[r], stack.Focus[r] + (stack.Width - 1));
    return values;
}

class LiveRunTest : public VideoWindowTest
{
protected:
    void SetUp() override
    {
        VideoWindowTest::SetUp();
        appmsg::SetMessageProvider(&answered);
    }
    void TearDown() override
    {
        appmsg::SetMessageProvider(&messages);
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
        VideoWindowTest::TearDown();
    }
    QString modelOf(const QString &image) const { return ModelFileName(image, form->ModelDir); }
    void setRun(bool on)
    {
        if (form->ToolButtonRest->isChecked() != on)
            form->ToolButtonRest->click();
    }
    AnsweredMessages answered;
};

QString releaseQuestion(int layers)
{
    return QStringLiteral("Завершить накопление слоёв? Слоёв в изображении: %1.\n"
                          "Накопление будет сброшено; сохранённое резкое изображение и модель рельефа "
                          "останутся на диске.")
        .arg(layers);
}

QString replaceQuestion(const QString &file)
{
    return QStringLiteral("Результат уже есть в файле:\n%1\nЗаменить его новым накоплением?\n"
                          "«Нет» сохранит новое накопление под следующим свободным номером.")
        .arg(file);
}

} // namespace

// The undo puts back the stack before the last frame bit for bit, rewrites both files as they
// were, shows that image, and counts the layer off; the next frame takes the freed index.
TEST_F(LiveRunTest, UndoPutsBackTheSharpImageAndModelBitForBitOnce)
{
    showForm();
    EXPECT_TRUE(form->LabelLayers->isHidden());
    setRun(true);
    EXPECT_FALSE(form->LabelLayers->isHidden());
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 0"));
    EXPECT_FALSE(form->ToolButtonUndo->isEnabled());
    form->StackFrame(checkerFrame(0, 40));
    form->StackFrame(checkerFrame(20, 40));
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 2"));
    const QImage sharp = form->RestPlast->SharpBmp.copy(), model = form->RestPlast->ModelBmp.copy();
    const std::vector<float> focus = focusOf(*form->RestPlast);
    const QByteArray sharpFile = fileBytes(form->CaptureFile),
                     modelFile = fileBytes(modelOf(form->CaptureFile));

    // Sharper than both where it lies: it takes pixels of both earlier layers.
    form->StackFrame(checkerFrame(10, 90));
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 3"));
    ASSERT_NE(form->RestPlast->ModelBmp, model);
    ASSERT_NE(fileBytes(form->CaptureFile), sharpFile);
    ASSERT_TRUE(form->ToolButtonUndo->isEnabled());

    form->ToolButtonUndo->click();
    EXPECT_EQ(form->LayerCount, 2);
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 2"));
    EXPECT_EQ(form->RestPlast->SharpBmp, sharp);
    EXPECT_EQ(form->RestPlast->ModelBmp, model);
    const std::vector<float> restored = focusOf(*form->RestPlast);
    ASSERT_EQ(restored.size(), focus.size());
    EXPECT_EQ(std::memcmp(restored.data(), focus.data(), focus.size() * sizeof(float)), 0);
    EXPECT_EQ(fileBytes(form->CaptureFile), sharpFile);
    EXPECT_EQ(fileBytes(modelOf(form->CaptureFile)), modelFile);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, sharp));
    // One layer only: a second undo does nothing.
    EXPECT_FALSE(form->ToolButtonUndo->isEnabled());
    form->ToolButtonUndoClick();
    EXPECT_EQ(form->LayerCount, 2);
    EXPECT_EQ(form->RestPlast->SharpBmp, sharp);

    // The next frame is layer 2 again.
    form->StackFrame(checkerFrame(10, 90));
    EXPECT_EQ(qBlue(form->RestPlast->ModelBmp.pixel(15, 10)), 10);
    EXPECT_TRUE(form->ToolButtonUndo->isEnabled());
    EXPECT_TRUE(answered.shown.empty());

    // After the run there is nothing to take back and no count.
    setRun(false);
    EXPECT_TRUE(form->LabelLayers->isHidden());
    EXPECT_FALSE(form->ToolButtonUndo->isEnabled());
    form->ToolButtonUndoClick();
    EXPECT_FALSE(form->RestPlast);
}

// Releasing the switch with layers merged asks; "Нет" keeps the run as it was. Without a layer
// nothing is asked.
TEST_F(LiveRunTest, ReleasingARunWithLayersAsksFirst)
{
    setRun(true);
    setRun(false);
    EXPECT_TRUE(answered.shown.empty());

    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    form->StackFrame(checkerFrame(20, 40));
    const QImage sharp = form->RestPlast->SharpBmp.copy();
    answered.answers = {QMessageBox::No};
    form->ToolButtonRest->click();
    ASSERT_EQ(answered.shown.size(), 1u);
    EXPECT_EQ(answered.shown[0].icon, QMessageBox::Question);
    EXPECT_EQ(answered.shown[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_EQ(answered.shown[0].text, releaseQuestion(2));
    EXPECT_EQ(answered.offered[0], QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(form->ToolButtonRest->isChecked());
    EXPECT_FALSE(form->StackIdle);
    ASSERT_TRUE(form->RestPlast);
    EXPECT_EQ(form->RestPlast->SharpBmp, sharp);
    EXPECT_EQ(form->LayerCount, 2);
    EXPECT_FALSE(form->DeviceBox->isEnabled());

    // The run goes on, and "Да" ends it.
    form->StackFrame(checkerFrame(10, 90));
    EXPECT_EQ(form->LayerCount, 3);
    answered.answers = {QMessageBox::Yes};
    form->ToolButtonRest->click();
    EXPECT_EQ(answered.questions().back(), releaseQuestion(3));
    EXPECT_FALSE(form->ToolButtonRest->isChecked());
    EXPECT_TRUE(form->StackIdle);
    EXPECT_FALSE(form->RestPlast);
    EXPECT_TRUE(form->DeviceBox->isEnabled());
}

struct ReplaceCase
{
    const char *name;
    QMessageBox::StandardButton answer;
    // What the run's first frame writes and lists; empty: nothing.
    const char *written;
};

class ReplaceQuestionTest : public LiveRunTest, public testing::WithParamInterface<ReplaceCase>
{
};

// A run's first frame finds an earlier result (here: Capture.bmp and Capture1_model.bmp): "Да"
// replaces it, "Нет" numbers the new result past every taken name, "Отмена" merges nothing and
// asks again at the next frame.
TEST_P(ReplaceQuestionTest, AnEarlierResultIsReplacedOnlyWhenTheUserSaysSo)
{
    const ReplaceCase &c = GetParam();
    const QImage earlier = solidImage(40, 20, Qt::blue);
    writeImage(form->CaptureFile, earlier);
    writeImage(modelOf(NumberedFileName(form->CaptureFile, 1, true)), earlier);
    const QByteArray earlierBytes = fileBytes(form->CaptureFile);

    setRun(true);
    answered.answers = {c.answer};
    const QImage frame = checkerFrame(0, 40);
    form->StackFrame(frame);
    ASSERT_EQ(answered.questions(), QStringList{replaceQuestion(form->CaptureFile)});
    EXPECT_EQ(answered.offered[0], QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);

    if (QString(c.written).isEmpty()) {
        EXPECT_EQ(form->LayerCount, 0);
        EXPECT_FALSE(form->RestPlast);
        EXPECT_EQ(form->ListBoxImage->count(), 0);
        EXPECT_EQ(fileBytes(form->CaptureFile), earlierBytes);
        EXPECT_FALSE(QFileInfo::exists(modelOf(form->CaptureFile)));
        // Asked again at the next frame, which now goes where the user says.
        form->StackFrame(frame);
        EXPECT_EQ(answered.questions().size(), 2);
        EXPECT_EQ(form->LayerCount, 1);
        return;
    }
    const QString written = form->ImageDir + QString::fromLatin1(c.written);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, frame));
    QImage saved;
    ASSERT_TRUE(LoadImage(written, saved));
    EXPECT_TRUE(samePixels(saved, frame));
    EXPECT_TRUE(QFileInfo::exists(modelOf(written)));
    ASSERT_EQ(form->ListBoxImage->count(), 1);
    EXPECT_EQ(form->ListBoxImage->item(0)->text(), QString::fromLatin1(c.written));
    if (written != form->CaptureFile) {
        EXPECT_EQ(fileBytes(form->CaptureFile), earlierBytes);
    }
    // The run keeps its file: later frames go there without a question.
    form->StackFrame(checkerFrame(20, 40));
    EXPECT_EQ(answered.questions().size(), 1);
    ASSERT_TRUE(LoadImage(written, saved));
    EXPECT_TRUE(samePixels(saved, form->RestPlast->SharpBmp));
}

INSTANTIATE_TEST_SUITE_P(Answers, ReplaceQuestionTest,
                         testing::Values(ReplaceCase{"Yes", QMessageBox::Yes, "Capture.bmp"},
                                         ReplaceCase{"No", QMessageBox::No, "Capture2.bmp"},
                                         ReplaceCase{"Cancel", QMessageBox::Cancel, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// The focus bar's value is shown as a number, which moves the bar and the device when typed.
TEST_F(LiveRunTest, TheFocusValueIsShownAndTypedValuesReachTheDevice)
{
    TfrmVideoQuality dialog(form->VideoGrabber1, form->AppDir, form.get());
    form->VideoGrabber1->SetVideoDevice(cameraIndex(videograbber::TestProfile::Microscope));
    dialog.show();
    ASSERT_TRUE(dialog.tbrFocus->isEnabled());
    EXPECT_TRUE(dialog.spnFocus->isEnabled());
    EXPECT_EQ(dialog.spnFocus->minimum(), dialog.tbrFocus->minimum());
    EXPECT_EQ(dialog.spnFocus->maximum(), dialog.tbrFocus->maximum());
    EXPECT_EQ(dialog.spnFocus->value(), dialog.tbrFocus->value());

    const int target = dialog.tbrFocus->minimum() + 3;
    dialog.spnFocus->setValue(target);
    EXPECT_EQ(dialog.tbrFocus->value(), target);
    EXPECT_EQ(form->VideoGrabber1->CameraControlValue(cc_Focus), target);
    dialog.tbrFocus->setValue(target + 1);
    EXPECT_EQ(dialog.spnFocus->value(), target + 1);

    // "Авто" disables the number with the bar; a device without focus shows it disabled.
    dialog.chkFocus->click();
    EXPECT_FALSE(dialog.spnFocus->isEnabled());
    dialog.hide();
    form->VideoGrabber1->SetVideoDevice(cameraIndex(videograbber::TestProfile::NoFocus));
    dialog.show();
    EXPECT_FALSE(dialog.spnFocus->isEnabled());
    EXPECT_EQ(dialog.spnFocus->value(), 1);
}

// Keys need the active window: these run alone.
using LiveKeysTest = LiveRunTest;

// F5 captures where the capture button could be pressed, Ctrl+Z takes the last layer back;
// both are named in the buttons' hints.
TEST_F(LiveKeysTest, F5CapturesAndCtrlZTakesTheLastLayerBack)
{
    const Watchdog watchdog("F5CapturesAndCtrlZTakesTheLastLayerBack", std::chrono::seconds(60));
    EXPECT_EQ(form->ToolButtonCup->toolTip(), QStringLiteral("Сохранить видео-кадр на диске (F5)"));
    EXPECT_EQ(form->ToolButtonUndo->toolTip(), QStringLiteral("Убрать последний добавленный слой (Ctrl+Z)"));
    showForm();
    form->PageControl->setCurrentWidget(form->TabVideo);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QApplication::setActiveWindow(form.get());

    // Outside a run the key saves a frame file, as the button does.
    QTest::keyClick(form.get(), Qt::Key_F5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ListBoxImage->count() == 1; }, 5000));
    EXPECT_EQ(form->ListBoxImage->item(0)->text(), QStringLiteral("Capture0.bmp"));

    setRun(true);
    for (int layer = 1; layer <= 2; ++layer) {
        QTest::keyClick(form.get(), Qt::Key_F5);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->LayerCount == layer; }, 5000)) << layer;
    }
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 2"));
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(form->LayerCount, 1);

    // On the image tab the capture button is out of sight, and so is its key.
    form->PageControl->setCurrentWidget(form->TabImage);
    QApplication::setActiveWindow(form.get());
    QTest::keyClick(form.get(), Qt::Key_F5);
    QTest::qWait(300);
    EXPECT_EQ(form->LayerCount, 1);
    setRun(false);
}

// With the seamless blend Ctrl+Z takes the last layer back as well: the sharp image (blended
// anew from the accumulators as they were) and the model return bit for bit, on screen and on
// disk, and the next frame continues from there as if the taken one had never come.
TEST_F(LiveKeysTest, CtrlZTakesTheLastLayerBackInSeamlessMode)
{
    const Watchdog watchdog("CtrlZTakesTheLastLayerBackInSeamlessMode", std::chrono::seconds(60));
    showForm();
    form->PageControl->setCurrentWidget(form->TabVideo);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QApplication::setActiveWindow(form.get());
    form->Blend = BlendMode::Seamless;

    setRun(true);
    form->StackFrame(checkerFrame(0, 40));
    form->StackFrame(checkerFrame(20, 40));
    const QImage sharp = form->RestPlast->SharpBmp.copy(), model = form->RestPlast->ModelBmp.copy();
    const QByteArray sharpFile = fileBytes(form->CaptureFile),
                     modelFile = fileBytes(modelOf(form->CaptureFile));
    form->StackFrame(checkerFrame(10, 90));
    ASSERT_NE(form->RestPlast->SharpBmp, sharp);
    ASSERT_NE(form->RestPlast->ModelBmp, model);
    ASSERT_TRUE(form->ToolButtonUndo->isEnabled());

    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(form->LayerCount, 2);
    EXPECT_EQ(form->LabelLayers->text(), QStringLiteral("Слоёв: 2"));
    EXPECT_EQ(form->RestPlast->SharpBmp, sharp);
    EXPECT_EQ(form->RestPlast->ModelBmp, model);
    EXPECT_TRUE(samePixels(*form->CurrentBmp, sharp));
    EXPECT_EQ(fileBytes(form->CaptureFile), sharpFile);
    EXPECT_EQ(fileBytes(modelOf(form->CaptureFile)), modelFile);
    EXPECT_FALSE(form->ToolButtonUndo->isEnabled());

    form->StackFrame(checkerFrame(15, 60));
    StackRun straight(form->ZoneSize, 1, {}, BlendMode::Seamless);
    straight.Merge(checkerFrame(0, 40), 0);
    straight.Merge(checkerFrame(20, 40), 1);
    straight.Merge(checkerFrame(15, 60), 2);
    EXPECT_EQ(form->RestPlast->SharpBmp, straight.Stack()->SharpBmp);
    EXPECT_EQ(form->RestPlast->ModelBmp, straight.Stack()->ModelBmp);
    EXPECT_TRUE(answered.shown.empty());
    setRun(false);
}

// Settings that outlast the program come from the same folder at the next start; the settings
// records keep their bytes.
TEST_F(LiveRunTest, TheCaptureTemplateAndTheDialogFoldersOutlastTheProgram)
{
    const QString shots = dir.path() + QStringLiteral("/shots");
    const QString elsewhere = dir.path() + QStringLiteral("/elsewhere");
    QDir().mkpath(shots);
    QDir().mkpath(elsewhere);
    dialogs.saveAnswers = {shots + QStringLiteral("/Probe.png")};
    form->FileButton1Click();
    writeImage(elsewhere + QStringLiteral("/b.png"), solidImage(8, 8, Qt::green));
    dialogs.openAnswers = {elsewhere + QStringLiteral("/b.png")};
    form->ToolButtonOpenClick();
    ASSERT_EQ(form->ListBoxImage->count(), 1);
    dialogs.saveAnswers = {shots + QStringLiteral("/copy.png")};
    form->ToolButtonSaveAsClick();
    ASSERT_TRUE(form->close());
    // The stacking settings record stays its 8 bytes; nothing of this goes into it.
    const QByteArray set3d = fileBytes(form->Set3DFile);
    EXPECT_EQ(set3d.size(), 8);

    imgtools::SetLastDialogFolders({});
    form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    EXPECT_EQ(form->CaptureFile, shots + QStringLiteral("/Probe.png"));
    const imgtools::DialogFolders folders = imgtools::LastDialogFolders();
    EXPECT_EQ(folders.open, elsewhere);
    EXPECT_EQ(folders.save, shots);
    EXPECT_EQ(fileBytes(form->Set3DFile), set3d);

    // A folder that has gone since gives the defaults back.
    form.reset();
    QDir(shots).removeRecursively();
    form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    EXPECT_EQ(form->CaptureFile, form->AppDir + QStringLiteral("Image/Capture.bmp"));
    EXPECT_EQ(imgtools::LastDialogFolders().save, QString());
    EXPECT_EQ(imgtools::LastDialogFolders().open, elsewhere);
}

// A settings file damaged or edited by hand may name a capture template that no frame can be
// saved under: a folder, or a name of no image format. The default template comes back then.
TEST_F(LiveRunTest, ACaptureTemplateNoFrameCanBeSavedUnderGivesTheDefault)
{
    const QString shots = dir.path() + QStringLiteral("/shots");
    QDir().mkpath(shots);
    const QString appDir = form->AppDir;
    ASSERT_TRUE(form->close());
    for (const QString &stored : {shots, shots + QStringLiteral("/"), shots + QStringLiteral("/Frame"),
                                  shots + QStringLiteral("/Frame.txt")}) {
        form.reset();
        {
            QSettings ini(appDir + QStringLiteral("Config/Focalis3D.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("capture/file"), stored);
        }
        form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
        EXPECT_EQ(form->CaptureFile.toStdString(),
                  (appDir + QStringLiteral("Image/Capture.bmp")).toStdString())
            << stored.toStdString();
    }
}
