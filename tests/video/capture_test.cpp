// Frame capture through the main window: the frame-captured handler's scaling, numbering and
// listing, the capture wizard, and a capture from the test camera end to end.
#include "VideoFixture.h"

#include "FileBytes.h"
#include "TVideoGrabber.h"
#include "imgtools.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

namespace {

// A frame whose every pixel differs from its neighbours, in the given format.
QImage patternFrame(QSize size, QImage::Format format = QImage::Format_BGR888)
{
    QImage frame(size, format);
    // Alpha runs from 255 down to 156 across the columns. It survives only in a format with an
    // alpha channel; the default BGR888 drops it.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            frame.setPixelColor(x, y, QColor((x * 7) % 256, (y * 5) % 256, (x + y) % 256, 255 - (x % 100)));
    return frame;
}

// Bits per pixel from a BMP file's header.
int bmpBitsPerPixel(const QString &path)
{
    const QByteArray bytes = readFileBytes(path);
    // The count is stored low byte first at offsets 28 and 29. The casts to an unsigned byte keep
    // a signed char from spreading its sign, and a file too short to hold both bytes gives -1,
    // which matches no expected depth.
    return bytes.size() > 29 ? int(std::uint8_t(bytes[28])) | int(std::uint8_t(bytes[29])) << 8 : -1;
}

// Most tests here call the frame-captured handler directly through deliver(), so they choose the
// exact frame and need not wait for a camera. The results are then read back from the files, the
// list and the form's counter.
class CaptureTest : public VideoWindowTest
{
protected:
    // The component's event for a captured bitmap.
    void deliver(const QImage &frame, TFrameCaptureDest dest = fc_TBitmap)
    {
        // The handler gets a pointer to a copy, so the test's own frame stays fit for comparison
        // whatever is done to the delivered one.
        QImage copy = frame;
        form->VideoGrabber1FrameCaptureCompleted(form->VideoGrabber1, &copy, copy.width(), copy.height(), 1,
                                                 0, dest, QString(), true, 1);
    }
    QString image(const QString &name) const { return form->ImageDir + name; }
    QImage read(const QString &path)
    {
        QImage picture;
        // A failed load is recorded without ending the test, and the caller goes on with the
        // picture as it is.
        EXPECT_TRUE(LoadImage(path, picture)) << path.toStdString();
        return picture;
    }
    QStringList listed() const
    {
        QStringList names;
        for (int i = 0; i < form->ListBoxImage->count(); ++i)
            names << form->ListBoxImage->item(i)->text();
        return names;
    }
};

struct SavedScaleCase
{
    friend void PrintTo(const SavedScaleCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    QSize frame;
    float scale;
    QSize saved;
};

// The parameter comes through WithParamInterface because CaptureTest already derives from
// testing::Test, and TestWithParam would bring in a second such base.
class SavedScaleTest : public CaptureTest, public testing::WithParamInterface<SavedScaleCase>
{
};

TEST_P(SavedScaleTest, SavesTheFrameAtTheScaledSizeIn24Bits)
{
    const SavedScaleCase &c = GetParam();
    form->SaveScale = c.scale;
    deliver(patternFrame(c.frame));
    // The number goes between base name and extension, so the template Capture.bmp gives
    // Capture0.bmp, and the counter then stands at 1 for the next frame.
    const QString saved = image(QStringLiteral("Capture0.bmp"));
    EXPECT_EQ(read(saved).size(), c.saved);
    EXPECT_EQ(bmpBitsPerPixel(saved), 24);
    EXPECT_EQ(listed(), QStringList({QStringLiteral("Capture0.bmp")}));
    EXPECT_EQ(form->CaptureNumber, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SavedScaleTest,
                         testing::Values(SavedScaleCase{"HalfOfOdd", {641, 481}, 50.0f, {320, 240}},
                                         SavedScaleCase{"Eighth", {640, 480}, 12.5f, {80, 60}},
                                         SavedScaleCase{"Full", {641, 481}, 100.0f, {641, 481}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureTest, AtFullScaleTheDeliveredFrameItselfIsSaved)
{
    // A PNG keeps what a 24-bit working copy would lose: the frame's alpha channel.
    form->CaptureFile = image(QStringLiteral("Capture.png"));
    const QImage frame = patternFrame({30, 20}, QImage::Format_ARGB32);
    deliver(frame);
    QImage saved;
    // Loaded by QImage itself, so the alpha check sees the file's content and not what LoadImage
    // makes of it.
    ASSERT_TRUE(saved.load(image(QStringLiteral("Capture0.png"))));
    EXPECT_TRUE(saved.hasAlphaChannel());
    EXPECT_EQ(saved.convertToFormat(QImage::Format_ARGB32), frame);
}

TEST_F(CaptureTest, NumberingSkipsExistingFilesAndNeverOverwrites)
{
    writeImage(image(QStringLiteral("Capture0.bmp")), solidImage(4, 4, Qt::red));
    writeImage(image(QStringLiteral("Capture1.bmp")), solidImage(4, 4, Qt::green));
    const QByteArray kept = readFileBytes(image(QStringLiteral("Capture1.bmp")));
    // Numbers 0 and 1 are taken, so the frame becomes Capture2.bmp and the counter moves to 3, one
    // past the number used. The files that were there before do not enter the list.
    deliver(patternFrame({40, 30}));
    EXPECT_TRUE(samePixels(read(image(QStringLiteral("Capture2.bmp"))), patternFrame({40, 30})));
    EXPECT_EQ(form->CaptureNumber, 3);
    EXPECT_EQ(readFileBytes(image(QStringLiteral("Capture1.bmp"))), kept);
    EXPECT_EQ(listed(), QStringList({QStringLiteral("Capture2.bmp")}));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 0);
}

TEST_F(CaptureTest, WithoutNumberingTheTemplateIsWrittenEachTime)
{
    form->CheckAutoNum->setChecked(false);
    deliver(patternFrame({40, 30}));
    // Mirrored so that the two frames differ; with equal ones the file could not show which
    // capture it holds.
    const QImage second = patternFrame({40, 30}).mirrored(true, false);
    deliver(second);
    EXPECT_TRUE(samePixels(read(form->CaptureFile), second));
    // The list gains an entry for each capture, even though both name the one file in the folder.
    EXPECT_EQ(listed(), QStringList({QStringLiteral("Capture.bmp"), QStringLiteral("Capture.bmp")}));
    EXPECT_EQ(form->CaptureNumber, 0);
    EXPECT_EQ(QDir(form->ImageDir).entryList(QDir::Files), QStringList({QStringLiteral("Capture.bmp")}));
}

TEST_F(CaptureTest, TheWizardSetsTheTemplateAndANewTemplateContinuesTheNumbering)
{
    // These captures use up numbers 0, 1 and 2. The counter carries over to the new template, so
    // its first file gets 3 although the new folder is empty.
    for (int i = 0; i < 3; ++i)
        deliver(patternFrame({20, 10}));
    const QString other = dir.path() + QStringLiteral("/shots/Образец.png");
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/shots")));
    const QString before = form->CaptureFile;
    dialogs.saveAnswers = {other};
    form->FileButton1->click();

    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("Имя файла для съемки"));
    EXPECT_EQ(dialogs.calls[0].argument, before);
    EXPECT_EQ(form->CaptureFile, other);
    EXPECT_EQ(form->windowTitle(),
              QStringLiteral("Мастер съёмки [ ") + dir.path() + QStringLiteral("/shots/ ]"));
    EXPECT_EQ(form->VideoGrabber1->StoragePath(), dir.path() + QStringLiteral("/shots/"));
    EXPECT_EQ(form->FileLabel->text(), QStringLiteral("Образец"));

    deliver(patternFrame({20, 10}));
    EXPECT_TRUE(QFile::exists(dir.path() + QStringLiteral("/shots/Образец3.png")));
    EXPECT_EQ(form->CaptureNumber, 4);
}

TEST_F(CaptureTest, ACancelledWizardChangesNothing)
{
    const QString file = form->CaptureFile, title = form->windowTitle(), label = form->FileLabel->text(),
                  storage = form->VideoGrabber1->StoragePath();
    dialogs.saveAnswers = {QString()};
    form->FileButton1->click();
    // The dialog did open, so the unchanged values below come from the cancelled answer and not
    // from a button that did nothing.
    EXPECT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(form->CaptureFile, file);
    EXPECT_EQ(form->windowTitle(), title);
    EXPECT_EQ(form->FileLabel->text(), label);
    EXPECT_EQ(form->VideoGrabber1->StoragePath(), storage);
}

TEST_F(CaptureTest, WithLayersOnTheFrameGoesToTheStackAtTheSaveScale)
{
    form->SaveScale = 50.0f;
    form->ToolButtonRest->click();
    deliver(patternFrame({64, 48}));
    EXPECT_EQ(form->CaptureNumber, 0);
    EXPECT_FALSE(QFile::exists(image(QStringLiteral("Capture0.bmp"))));
    // The merged result goes to the template's own name without a number, which is why the counter
    // stays at 0. Its size is 64 by 48 at 50 percent, so 32 by 24.
    EXPECT_EQ(read(form->CaptureFile).size(), QSize(32, 24));
    EXPECT_EQ(form->LayerCount, 1);
}

TEST_F(CaptureTest, OtherDestinationsAndFailedSaves)
{
    // Only a frame destined for a bitmap is saved by the handler; these two must leave neither a
    // file nor a message.
    deliver(patternFrame({20, 10}), fc_BmpFile);
    deliver(patternFrame({20, 10}), fc_Clipboard);
    EXPECT_TRUE(QDir(form->ImageDir).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(messages.shown.empty());

    // The folder does not exist, so the save fails. The message names the numbered file, but the
    // number is not used up and nothing is listed.
    form->CaptureFile = dir.path() + QStringLiteral("/absent/Capture.bmp");
    deliver(patternFrame({20, 10}));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].text.startsWith(QStringLiteral("Не удалось сохранить файл:\n") +
                                                  dir.path() + QStringLiteral("/absent/Capture0.bmp\n")));
    EXPECT_EQ(form->CaptureNumber, 0);
    EXPECT_EQ(form->ListBoxImage->count(), 0);
}

TEST_F(CaptureTest, TheCaptureButtonSavesAFrameOfTheTestCamera)
{
    showForm();
    ASSERT_TRUE(form->VideoGrabber1->IsPreviewing());
    form->ToolButtonCup->click();
    // The click does not deliver the frame on the spot, so events are processed for up to five
    // seconds until the list entry appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ListBoxImage->count() == 1; }, 5000));
    const QImage saved = read(image(QStringLiteral("Capture0.bmp")));
    EXPECT_EQ(saved.size(), form->VideoGrabber1->FrameSize());
    EXPECT_EQ(form->CaptureNumber, 1);
}

} // namespace

namespace {

TEST_F(CaptureTest, BothCaptureButtonsAreInViewAtTheSmallestWindow)
{
    showForm(930, 675);
    // A widget counts as visible only if its parents are, so the video tab has to be the current
    // one before the buttons are asked.
    form->PageControl->setCurrentWidget(form->TabVideo);
    // Layout changes arrive as posted events; they are delivered here so that the checks see the
    // settled window.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->ToolButtonRest->isVisible());
    EXPECT_TRUE(form->ToolButtonCup->isVisible());
}

} // namespace
