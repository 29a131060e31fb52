// The "Видео" tab driven through its boxes and menus, against the built-in test camera and
// against recording fake devices.
#include "FakeVideoSource.h"
#include "MainWin.h"
#include "MessageLog.h"
#include "TVideoGrabber.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Texts come in index order, so a comparison with the result checks the order of the entries as
// well as their content; an empty box gives an empty list.
QStringList items(const QComboBox *box)
{
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

// What the user's pick of an item does: the box shows it, then reports the choice.
void choose(QComboBox *box, int index)
{
    // Qt emits activated() only for a user's own pick, not for setCurrentIndex(), so the signal is
    // sent by hand. The index is set first because slots may read it from the box.
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// Typing into the editable part of a box.
void type(QComboBox *box, const QString &text)
{
    // setText() emits textChanged() but not textEdited(), which Qt reserves for real typing, so
    // that signal is sent by hand too.
    box->lineEdit()->setText(text);
    emit box->lineEdit()->textEdited(text);
}

// Shared ground for the tests: a temporary directory, a message log and a way to open the window.
// Each test sets up its devices, fake or test camera, before calling showForm(), because the boxes
// are expected to be filled by the time it returns. Fake devices are declared before the form, so
// the form is destroyed first and the devices outlive it.
class VideoTabTest : public testing::Test
{
protected:
    // The window opens with the image tab in front; `videoInFront` brings the video tab
    // forward as the user does, so that the scroll box has its real size.
    std::unique_ptr<TMainForm> showForm(bool videoInFront = false)
    {
        // The path lies in the fixture's own directory. googletest builds a new fixture for each
        // test, so files written under it do not carry over to the next one.
        auto form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
        form->show();
        if (videoInFront)
            form->PageControl->setCurrentWidget(form->TabVideo);
        // Handles the events queued by showing the window and switching tabs, so that sizes are
        // settled before a test reads them.
        QCoreApplication::processEvents();
        return form;
    }
    bool videoTabVisible(TMainForm &form) const
    {
        // If the page is not in the tab widget, indexOf() gives -1 and isTabVisible() answers
        // false, so a removed tab counts as hidden as well.
        return form.PageControl->isTabVisible(form.PageControl->indexOf(form.TabVideo));
    }

    QTemporaryDir dir;
    // Built with the fixture and so before any form, which lets it be checked for messages raised
    // while the window opens.
    MessageLog messages;
};

TEST_F(VideoTabTest, WithoutDevicesTheTabIsHiddenAndTheImageTabWorks)
{
    FakeDevices none({});
    auto form = showForm();
    EXPECT_EQ(form->DeviceBox->count(), 0);
    EXPECT_FALSE(videoTabVisible(*form));
    EXPECT_EQ(form->PageControl->currentWidget(), form->TabImage);
    EXPECT_TRUE(form->ToolButtonOpen->isEnabled());
    EXPECT_FALSE(form->VideoGrabber1->IsPreviewing());
    // Having no camera is an ordinary state here: the user gets no message about it.
    EXPECT_TRUE(messages.texts.isEmpty());
}

TEST_F(VideoTabTest, TestCameraFillsTheBoxesAndStreamsAtOnce)
{
    // The variable is set only while the window opens. Tests in one run share the process
    // environment, so it is cleared at once to keep the test camera out of the later ones.
    qputenv("FOCALIS_TEST_CAMERA", "1");
    auto form = showForm();
    qunsetenv("FOCALIS_TEST_CAMERA");
    TVideoGrabber *grabber = form->VideoGrabber1;

    EXPECT_TRUE(videoTabVisible(*form));
    EXPECT_EQ(items(form->DeviceBox),
              QStringList({"Focalis: тестовый микроскоп", "Focalis: тестовая камера без фокуса"}));
    EXPECT_EQ(form->DeviceBox->currentIndex(), 0);
    EXPECT_EQ(items(form->VideoStandBox), QStringList({"PAL", "NTSC"}));
    EXPECT_EQ(form->VideoStandBox->currentIndex(), 0);
    EXPECT_TRUE(form->VideoStandBox->isEnabled());
    EXPECT_EQ(items(form->CrossBox).size(), 2);
    EXPECT_TRUE(form->CrossBox->isEnabled());
    EXPECT_EQ(items(form->VideoSizeBox), QStringList({"320x240", "640x480", "1024x768", "1280x960"}));
    // The opening size is the second entry, 640x480, not simply the first in the list; the
    // component's own size must agree with it.
    EXPECT_EQ(form->VideoSizeBox->currentIndex(), 1);
    EXPECT_EQ(grabber->size(), QSize(640, 480));
    EXPECT_TRUE(grabber->IsCameraControlSettingAvailable(cc_Focus));
    EXPECT_FALSE(grabber->CameraControlAuto(cc_Focus));
    // Runs the event loop until the condition holds, for at most 5 seconds. Asking for two frames
    // shows a running stream, not just a single picture.
    QTRY_VERIFY_WITH_TIMEOUT(grabber->FrameCount() >= 2, 5000);
    EXPECT_EQ(grabber->LastFrame().size(), QSize(640, 480));

    // The second profile: no standards, one input, no focus; the boxes follow the device.
    const QPoint placed = grabber->pos();
    choose(form->DeviceBox, 1);
    EXPECT_EQ(grabber->VideoDevice(), 1);
    EXPECT_EQ(form->DeviceBox->currentIndex(), 1);
    EXPECT_TRUE(items(form->VideoStandBox).isEmpty());
    EXPECT_FALSE(form->VideoStandBox->isEnabled());
    EXPECT_EQ(items(form->CrossBox), QStringList({"Камера"}));
    EXPECT_FALSE(form->CrossBox->isEnabled());
    EXPECT_FALSE(grabber->IsCameraControlSettingAvailable(cc_Focus));
    EXPECT_EQ(grabber->pos(), placed);
    // Read after the switch, so the wait below can only be met by a frame counted after the second
    // device was chosen.
    const std::uint32_t before = grabber->FrameCount();
    QTRY_VERIFY_WITH_TIMEOUT(grabber->FrameCount() > before, 5000);
    EXPECT_TRUE(messages.texts.isEmpty()) << messages.texts.join('\n').toStdString();
}

// A frame the camera began after this call (the second one delivered from now).
QImage nextWholeFrame(TVideoGrabber *grabber)
{
    // The frame in progress at the time of the call may still show the old settings, so one is
    // skipped: with a count of 7, frame 8 is passed over and the wait ends at 9. On a timeout the
    // failure is recorded and the last frame is still returned.
    const std::uint32_t n = grabber->FrameCount();
    EXPECT_TRUE(QTest::qWaitFor([&] { return grabber->FrameCount() > n + 1; }, 5000));
    return grabber->LastFrame();
}

// The test camera's focus control moves the focal plane of the picture.
TEST_F(VideoTabTest, TestCameraFocusChangesThePicture)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    auto form = showForm();
    qunsetenv("FOCALIS_TEST_CAMERA");
    TVideoGrabber *grabber = form->VideoGrabber1;
    const QImage near = nextWholeFrame(grabber);
    // Two frames with unchanged settings must be identical; otherwise the difference expected
    // after the focus change would prove nothing.
    EXPECT_EQ(nextWholeFrame(grabber), near);
    ASSERT_TRUE(grabber->SetCameraControl(cc_Focus, false, false, grabber->CameraControlMax(cc_Focus)));
    EXPECT_NE(nextWholeFrame(grabber), near);
}

// The picture settings act on the test camera's frames, and the default settings give the
// colour bars untouched again after a change (the bars the camera keeps are never altered).
TEST_F(VideoTabTest, TestCameraPictureSettingsChangeTheBars)
{
    qputenv("FOCALIS_TEST_CAMERA", "1");
    auto form = showForm();
    qunsetenv("FOCALIS_TEST_CAMERA");
    TVideoGrabber *grabber = form->VideoGrabber1;
    // Input 1 delivers the colour bars. The two pixels checked below lie 5 from the left and right
    // edges, in the white and the black bar.
    grabber->SetVideoInput(1);
    const QImage bars = nextWholeFrame(grabber);
    EXPECT_EQ(bars.pixelColor(5, 5), QColor(255, 255, 255));
    EXPECT_EQ(bars.pixelColor(bars.width() - 5, 5), QColor(0, 0, 0));
    ASSERT_TRUE(grabber->SetVideoQuality(vq_Brightness, false, false, -64));
    const QImage darker = nextWholeFrame(grabber);
    // The white bar starts at the full 255, so any darkening shows as a lower value; the exact
    // amount is left open.
    EXPECT_LT(darker.pixelColor(5, 5).green(), 255);
    // The third argument asks for the default setting. The whole image is then compared with the
    // first one, so a single pixel left altered would fail the test.
    ASSERT_TRUE(grabber->SetVideoQuality(vq_Brightness, false, true, 0));
    EXPECT_EQ(nextWholeFrame(grabber), bars);
}

// One row of the table below: a box, what the user does in it and the call the device should log.
struct BoxCase
{
    // googletest finds this function by argument-dependent lookup and prints the row's name
    // instead of its raw bytes.
    friend void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    // A pointer to member, because the table is built without a form; each test applies it to the
    // form it has opened.
    QComboBox *TMainForm::*box;
    int item;            // chosen from the list, or -1 to type `typed`
    const char *typed;   // text typed into the editable part
    const char *reaches; // what the device gets, or nullptr for nothing
};

// VideoTabTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BoxChangeTest : public VideoTabTest, public testing::WithParamInterface<BoxCase>
{
};

// Standard and input changes reach the device while the preview keeps running.
TEST_P(BoxChangeTest, ReachesTheDeviceWithoutRestartingThePreview)
{
    const BoxCase &c = GetParam();
    FakeDevices devices({{"Card", {{"PAL", "NTSC"}, {"Composite", "S-Video"}}}});
    auto form = showForm();
    // Drops the calls made while the window opened, so that only those caused by the change are
    // compared.
    devices.log.clear();
    QComboBox *box = form.get()->*c.box;
    if (c.item >= 0)
        choose(box, c.item);
    else
        type(box, QString::fromUtf8(c.typed));
    // The whole log is compared, so an extra "stop" or "start" fails the test just as a missing
    // call does. A null `reaches` expects an empty log.
    const std::vector<std::string> expected =
        c.reaches ? std::vector<std::string>{c.reaches} : std::vector<std::string>{};
    EXPECT_EQ(devices.log, expected);
    EXPECT_TRUE(form->VideoGrabber1->IsPreviewing());
}

// Typed text is matched without regard to case: "ntsc" selects NTSC, entry 1. "SECAM" matches no
// entry, so nothing is sent. The row names become part of the test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BoxChangeTest,
    testing::Values(BoxCase{"StandardChosen", &TMainForm::VideoStandBox, 1, "", "setStandard 1"},
                    BoxCase{"StandardTyped", &TMainForm::VideoStandBox, -1, "ntsc", "setStandard 1"},
                    BoxCase{"StandardTypedUnknown", &TMainForm::VideoStandBox, -1, "SECAM", nullptr},
                    BoxCase{"InputChosen", &TMainForm::CrossBox, 1, "", "setInput 1"},
                    BoxCase{"InputTyped", &TMainForm::CrossBox, -1, "S-Video", "setInput 1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VideoTabTest, DeviceChangeKeepsThePreviewAndRefillsTheBoxes)
{
    FakeDevices devices({{"Card", {{"PAL", "NTSC"}, {"Composite", "S-Video"}}},
                         {"Webcam", {{}, {"Camera"}, {QSize(160, 120), QSize(800, 600)}, 0}}});
    auto form = showForm();
    devices.log.clear();
    choose(form->DeviceBox, 1);
    // The old device is stopped before the new one is opened, and the preview starts again without
    // the user's help.
    EXPECT_EQ(devices.log, (std::vector<std::string>{"stop", "open 1", "start"}));
    EXPECT_TRUE(form->VideoGrabber1->IsPreviewing());
    EXPECT_EQ(items(form->VideoSizeBox), QStringList({"160x120", "800x600"}));
    EXPECT_EQ(form->VideoSizeBox->currentIndex(), 0);
    EXPECT_FALSE(form->VideoStandBox->isEnabled());
    // The webcam has no standards, so its box is empty and has no current entry.
    EXPECT_EQ(form->VideoStandBox->currentIndex(), -1);
    EXPECT_FALSE(form->CrossBox->isEnabled());
    // Text that names no device selects none: the component keeps its device.
    devices.log.clear();
    type(form->DeviceBox, "Scanner");
    EXPECT_TRUE(devices.log.empty());
    EXPECT_EQ(form->VideoGrabber1->VideoDevice(), 1);
}

TEST_F(VideoTabTest, NewFrameSizeRestartsThePreviewAndCentres)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    // The video tab must be in front, since the centring checked below depends on the real size of
    // the scroll box.
    auto form = showForm(true);
    devices.log.clear();
    choose(form->VideoSizeBox, 0);
    // The size changes between stop and start, not while the preview is running.
    EXPECT_EQ(devices.log, (std::vector<std::string>{"stop", "setSize 0", "start"}));
    TVideoGrabber *grabber = form->VideoGrabber1;
    EXPECT_FALSE(grabber->isHidden());
    EXPECT_EQ(grabber->size(), QSize(320, 240));
    const QSize client = form->ScrollVideo->viewport()->size();
    EXPECT_EQ(grabber->pos(), QPoint((client.width() - 320) / 2, (client.height() - 240) / 2));
}

TEST_F(VideoTabTest, StreamDialogSizeIsShownAndRestartsThePreview)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    auto form = showForm();
    devices.log.clear();
    // The dialog's frame size box is its second; the user picks 320x240 and confirms.
    QTimer::singleShot(0, [] {
        QWidget *dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        // findChildren() returns the boxes in the order of the dialog's object tree. The count is
        // checked first, so a box added to the dialog fails here instead of shifting the index.
        const auto boxes = dialog->findChildren<QComboBox *>();
        ASSERT_EQ(boxes.size(), 3);
        boxes[1]->setCurrentIndex(0);
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->text() == "ОК")
                b->click();
    });
    form->MenuStreamSetup->trigger();
    // Here the dialog sets the size itself and the restart follows, unlike a pick in the size box,
    // where the stop comes first.
    EXPECT_EQ(devices.log, (std::vector<std::string>{"setSize 0", "stop", "start"}));
    EXPECT_EQ(form->VideoSizeBox->currentIndex(), 0);
    EXPECT_EQ(form->VideoGrabber1->size(), QSize(320, 240));
}

// The input dialog of "Настройка видеорежима": the boxes name what the user chose there.
TEST_F(VideoTabTest, InputDialogChoiceIsShownInTheBoxes)
{
    FakeDevices devices({{"Card", {{"PAL", "NTSC"}, {"Composite", "S-Video"}}}});
    auto form = showForm();
    // Both boxes must start on their first entry, or finding entry 1 at the end would not show
    // that the dialog changed them.
    ASSERT_EQ(form->CrossBox->currentText(), QStringLiteral("Composite"));
    ASSERT_EQ(form->VideoStandBox->currentText(), QStringLiteral("PAL"));
    devices.log.clear();
    QTimer::singleShot(0, [] {
        QWidget *dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        const auto inputs = dialog->findChildren<QRadioButton *>();
        ASSERT_EQ(inputs.size(), 2);
        inputs[1]->setChecked(true);
        const auto standards = dialog->findChildren<QComboBox *>();
        ASSERT_EQ(standards.size(), 1);
        standards[0]->setCurrentIndex(1);
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->text() == "ОК")
                b->click();
    });
    form->CrossDialog->trigger();
    // The input is set before the standard, and the preview is not restarted.
    EXPECT_EQ(devices.log, (std::vector<std::string>{"setInput 1", "setStandard 1"}));
    EXPECT_EQ(form->CrossBox->currentIndex(), 1);
    EXPECT_EQ(form->CrossBox->currentText(), QStringLiteral("S-Video"));
    EXPECT_EQ(form->VideoStandBox->currentIndex(), 1);
    EXPECT_EQ(form->VideoStandBox->currentText(), QStringLiteral("NTSC"));
    EXPECT_TRUE(form->CrossBox->isEnabled());
    EXPECT_TRUE(form->VideoStandBox->isEnabled());
}

TEST_F(VideoTabTest, ScalesOfTheTwoLists)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    auto form = showForm(true);
    // The 100 percent row comes last in the loop, so it tests the return from a smaller picture to
    // the full 640.
    struct Scale
    {
        int item;
        float scale;
        int zoom;
        int width;
    };
    // "12,5" zooms the picture by 12 percent, truncated, but saves at exactly one eighth.
    for (const Scale &s : {Scale{1, 50.0f, 50, 320}, Scale{2, 25.0f, 25, 160}, Scale{3, 12.5f, 12, 76},
                           Scale{0, 100.0f, 100, 640}}) {
        choose(form->ComboView, s.item);
        // Exact comparison of floats works here because 100, 50, 25 and 12.5 all have exact binary
        // forms.
        EXPECT_EQ(form->ViewScale, s.scale) << s.item;
        EXPECT_EQ(form->VideoGrabber1->PreviewZoomSize(), s.zoom) << s.item;
        // The width follows the truncated zoom: 640 * 12 / 100 = 76.8, cut to 76, where an exact
        // eighth would give 80.
        EXPECT_EQ(form->VideoGrabber1->width(), s.width) << s.item;
        EXPECT_FALSE(form->VideoGrabber1->isHidden());
        choose(form->ComboSave, s.item);
        EXPECT_EQ(form->SaveScale, s.scale) << s.item;
    }
}

// The picture's centre is in view: a wider picture is scrolled, a narrower one placed.
TEST_F(VideoTabTest, CentringInTheScrollBox)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    auto form = showForm(true);
    QScrollArea *box = form->ScrollVideo;
    TVideoGrabber *grabber = form->VideoGrabber1;
    // The part of the scroll box's width that lies outside the viewport. Added to the wanted
    // client width, it gives the outer width to set.
    const int frame = box->width() - box->viewport()->width();
    struct Centring
    {
        int viewItem; // 0: 640 wide, 1: 320 wide
        int clientWidth;
        int scroll;
        int left; // in the scrolled content
    };
    // A 640 picture in 500 is scrolled by (640 - 500) / 2 = 70 and starts at 0. A 320 picture in
    // 901 is not scrolled and starts at (901 - 320) / 2 = 290, the half pixel dropped.
    for (const Centring &c : {Centring{0, 500, 70, 0}, Centring{1, 901, 0, 290}}) {
        box->setFixedWidth(c.clientWidth + frame);
        // Delivers the pending layout requests now, so the viewport has its new width before the
        // choice below centres the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        choose(form->ComboView, c.viewItem);
        ASSERT_EQ(box->viewport()->width(), c.clientWidth);
        EXPECT_EQ(box->horizontalScrollBar()->value(), c.scroll);
        // Scrolling moves the widget left by the scroll value, so adding it back gives the place
        // in the content: -70 + 70 = 0 in the first case.
        EXPECT_EQ(grabber->x() + box->horizontalScrollBar()->value(), c.left);
    }
}

TEST_F(VideoTabTest, CloseStopsThePreviewFirst)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    auto form = showForm();
    devices.log.clear();
    form->close();
    // front() on an empty vector is undefined, so the test ends here if nothing was logged. Only
    // the first call is fixed; others may follow the stop.
    ASSERT_FALSE(devices.log.empty());
    EXPECT_EQ(devices.log.front(), "stop");
    EXPECT_FALSE(form->VideoGrabber1->IsPreviewing());
}

TEST_F(VideoTabTest, PopupMenuOfTheVideoWindow)
{
    FakeDevices devices({{"Webcam", {{}, {"Camera"}}}});
    auto form = showForm();
    QStringList texts;
    for (QAction *a : form->PopupMenuVideo->actions())
        texts << a->text();
    EXPECT_EQ(texts, QStringList({"Настройка устройства", "Настройка видеопотока", "Настройка видеорежима"}));
    // With this policy Qt emits customContextMenuRequested() on a right click and leaves showing
    // the menu to the form.
    EXPECT_EQ(form->VideoGrabber1->contextMenuPolicy(), Qt::CustomContextMenu);
}

} // namespace
