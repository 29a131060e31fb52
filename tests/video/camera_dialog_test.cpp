// The camera settings dialog on the test cameras: rows, slots and tags, binding from the
// device at each showing, automatic mode, defaults, and the stored flips.
#include "VarnikCameraControl.h"

#include "FileBytes.h"
#include "Messages.h"
#include "TVideoGrabber.h"
#include "TestCamera.h"

#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the camera dialog against a grabber on the test cameras and compares what the controls show
// with what the grabber reports. SetUp makes the folder and the grabber and picks the microscope
// camera, but leaves the dialog to each test, so that device values or a settings file can be put
// in place before create() builds it. Stored flips are taken up at creation and the rows at each
// showing, so a change of device is followed by reshow(). The dialog is given a raw pointer to the
// grabber, which is why TearDown destroys the dialog first.
class CameraDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(folder() + "Config"));
        // Set before the grabber is constructed, so that it is in place whenever the grabber looks
        // for its devices.
        qputenv("FOCALIS_TEST_CAMERA", "1");
        grabber = std::make_unique<TVideoGrabber>();
        selectCamera(videograbber::TestProfile::Microscope);
    }
    void TearDown() override
    {
        dialog.reset();
        grabber.reset();
    }
    // Ends in a slash because file names are appended to it directly.
    QString folder() const { return dir.path() + "/"; }
    QString settingsFile() const { return folder() + "Config/Capture.stp"; }
    void selectCamera(videograbber::TestProfile profile)
    {
        // The device list is one string with a name per line, so a name's position after the split
        // is the index SetVideoDevice takes.
        const int index =
            grabber->GetVideoDevices().split('\n').indexOf(videograbber::TestCameraName(profile));
        // A name that is not listed gives -1; the assertion leaves this function before that
        // reaches the grabber, but does not end the calling test.
        ASSERT_GE(index, 0);
        grabber->SetVideoDevice(index);
    }
    void create() { dialog = std::make_unique<TfrmVideoQuality>(grabber.get(), folder()); }
    // Hides and shows the dialog again, as closing and DeviceBtn do.
    void reshow()
    {
        dialog->hide();
        dialog->show();
    }

    QTemporaryDir dir;
    std::unique_ptr<TVideoGrabber> grabber;
    std::unique_ptr<TfrmVideoQuality> dialog;
};

// One expected row. The controls are pointers to members, so the table names them without a dialog
// and the loop applies them to the live one with ->*.
struct RowCase
{
    const char *name;
    QSlider *TfrmVideoQuality::*track;
    QCheckBox *TfrmVideoQuality::*check;
    QPushButton *TfrmVideoQuality::*button;
    int setting;
    int slot;
};

TEST_F(CameraDialogTest, EveryRowSitsInItsSlotAndCarriesItsSetting)
{
    create();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Настройки камеры"));
    EXPECT_FALSE(dialog->isModal());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    dialog->show();
    using F = TfrmVideoQuality;
    // Slots are written out as numbers, not derived from the setting constants, so a shifted row
    // shows up here. They are not contiguous: 6, 8, 10 to 12 and 14 do not occur in the table.
    const RowCase rows[] = {
        {"Exposure", &F::tbrExposure, &F::chkExposure, &F::btnExposure, cc_Exposure, 13},
        {"Gain", &F::tbrGain, &F::chkGain, &F::btnGain, vq_Gain, 9},
        {"Gamma", &F::tbrGamma, &F::chkGamma, &F::btnGamma, vq_Gamma, 5},
        {"Brightness", &F::tbrBrightness, &F::chkBrightness, &F::btnBrightness, vq_Brightness, 0},
        {"Contrast", &F::tbrContrast, &F::chkContrast, &F::btnContrast, vq_Contrast, 1},
        {"Hue", &F::tbrHue, &F::chkHue, &F::btnHue, vq_Hue, 2},
        {"Saturation", &F::tbrSaturation, &F::chkSaturation, &F::btnSaturation, vq_Saturation, 3},
        {"Sharpness", &F::tbrSharpness, &F::chkSharpness, &F::btnSharpness, vq_Sharpness, 4},
        {"WhiteBalance", &F::tbrWhiteBalance, &F::chkWhiteBalance, &F::btnWhiteBalance, vq_WhiteBalance, 7},
        {"Focus", &F::tbrFocus, &F::chkFocus, &F::btnFocus, cc_Focus, 15},
    };
    for (const RowCase &r : rows) {
        SCOPED_TRACE(r.name);
        const TfrmVideoQuality::TRow &row = dialog->Rows[std::size_t(r.slot)];
        EXPECT_EQ(row.TrackBar, dialog.get()->*r.track);
        EXPECT_EQ(row.CheckBox, dialog.get()->*r.check);
        EXPECT_EQ(row.Button, dialog.get()->*r.button);
        // The three controls are of different classes, and the braced list needs one element type,
        // hence the casts to QObject.
        for (const QObject *control :
             {static_cast<const QObject *>(row.TrackBar), static_cast<const QObject *>(row.CheckBox),
              static_cast<const QObject *>(row.Button)})
            EXPECT_EQ(TfrmVideoQuality::Tag(control), r.setting);
        EXPECT_EQ(row.TrackBar->width(), 300);
        EXPECT_EQ(row.TrackBar->tickPosition(), QSlider::TicksBothSides);
        // The bar is passed along because a style may answer differently for each widget.
        EXPECT_EQ(row.TrackBar->style()->pixelMetric(QStyle::PM_SliderLength, nullptr, row.TrackBar), 12);
    }
}

TEST_F(CameraDialogTest, RowsShowTheDeviceAndADeviceWithoutFocusADisabledRow)
{
    // Set on the device before the dialog exists, so the bar can show 180 only by reading it back.
    grabber->SetVideoQuality(vq_Gamma, false, false, 180);
    create();
    dialog->show();
    EXPECT_EQ(dialog->tbrGamma->minimum(), 50);
    EXPECT_EQ(dialog->tbrGamma->maximum(), 300);
    EXPECT_EQ(dialog->tbrGamma->value(), 180);
    EXPECT_TRUE(dialog->tbrGamma->isEnabled());
    // White balance starts automatic.
    EXPECT_TRUE(dialog->chkWhiteBalance->isChecked());
    EXPECT_FALSE(dialog->tbrWhiteBalance->isEnabled());
    EXPECT_FALSE(dialog->btnWhiteBalance->isEnabled());
    EXPECT_EQ(dialog->tbrWhiteBalance->tickInterval(), 10);
    EXPECT_TRUE(dialog->tbrFocus->isEnabled());
    EXPECT_EQ(dialog->tbrFocus->maximum(), grabber->CameraControlMax(cc_Focus));
    // Showing sent nothing back to the device.
    EXPECT_EQ(grabber->VideoQualityValue(vq_Gamma), 180);
    // Filling a bar changes its range and value, and a slider signals changes made by code just as
    // it does the user's. A binding that passed them on as manual values could end the automatic
    // mode here.
    EXPECT_TRUE(grabber->VideoQualityAuto(vq_WhiteBalance));

    // Another device chosen between two showings.
    selectCamera(videograbber::TestProfile::NoFocus);
    reshow();
    EXPECT_FALSE(dialog->tbrFocus->isEnabled());
    EXPECT_FALSE(dialog->chkFocus->isEnabled());
    EXPECT_FALSE(dialog->btnFocus->isEnabled());
    // A missing control gets a fixed range of 0 to 1 with the bar at 1, so nothing of the previous
    // camera's focus range stays on show.
    EXPECT_EQ(dialog->tbrFocus->minimum(), 0);
    EXPECT_EQ(dialog->tbrFocus->maximum(), 1);
    EXPECT_EQ(dialog->tbrFocus->value(), 1);
    EXPECT_EQ(dialog->tbrFocus->tickInterval(), 0);
    EXPECT_EQ(dialog->tbrGamma->value(), grabber->VideoQualityValue(vq_Gamma));

    // Going back shows that the placeholder range and the disabled state do not stick.
    selectCamera(videograbber::TestProfile::Microscope);
    reshow();
    EXPECT_TRUE(dialog->tbrFocus->isEnabled());
    EXPECT_EQ(dialog->tbrFocus->minimum(), grabber->CameraControlMin(cc_Focus));
    EXPECT_EQ(dialog->tbrFocus->maximum(), grabber->CameraControlMax(cc_Focus));
}

TEST_F(CameraDialogTest, AutoDisablesTheRowAndSendsTheModeClearingItSendsTheBar)
{
    create();
    dialog->show();
    // setValue raises the same change signal as dragging the bar, so the value must reach the
    // device at once, without a further step.
    dialog->tbrBrightness->setValue(20);
    EXPECT_EQ(grabber->VideoQualityValue(vq_Brightness), 20);
    dialog->chkBrightness->click();
    EXPECT_TRUE(grabber->VideoQualityAuto(vq_Brightness));
    EXPECT_FALSE(dialog->tbrBrightness->isEnabled());
    EXPECT_FALSE(dialog->btnBrightness->isEnabled());

    // The disabled bar still stands at 20, and clearing the box sends that position along with
    // manual mode.
    dialog->chkBrightness->click();
    EXPECT_FALSE(grabber->VideoQualityAuto(vq_Brightness));
    EXPECT_EQ(grabber->VideoQualityValue(vq_Brightness), 20);
    EXPECT_TRUE(dialog->tbrBrightness->isEnabled());
    EXPECT_TRUE(dialog->btnBrightness->isEnabled());

    // Camera control rows work the same way.
    dialog->tbrFocus->setValue(450);
    EXPECT_EQ(grabber->CameraControlValue(cc_Focus), 450);
    dialog->chkFocus->click();
    EXPECT_TRUE(grabber->CameraControlAuto(cc_Focus));
    EXPECT_FALSE(dialog->tbrFocus->isEnabled());

    // Contrast has no automatic mode: the device keeps it manual, the next showing says so.
    dialog->chkContrast->click();
    // The click does not read the device back, so the box stays checked until the next showing
    // binds the row again. Focus, whose automatic mode the device accepted, stays checked through
    // the same showing.
    EXPECT_TRUE(dialog->chkContrast->isChecked());
    reshow();
    EXPECT_FALSE(dialog->chkContrast->isChecked());
    EXPECT_TRUE(dialog->tbrContrast->isEnabled());
    EXPECT_TRUE(dialog->chkFocus->isChecked());
}

TEST_F(CameraDialogTest, DefaultMovesTheBarToTheDeviceDefault)
{
    create();
    dialog->show();
    dialog->tbrGamma->setValue(250);
    ASSERT_EQ(grabber->VideoQualityValue(vq_Gamma), 250);
    dialog->btnGamma->click();
    // Bar and device are both checked, since a moved bar alone would not prove that the value was
    // sent.
    EXPECT_EQ(dialog->tbrGamma->value(), grabber->VideoQualityDefault(vq_Gamma));
    EXPECT_EQ(grabber->VideoQualityValue(vq_Gamma), grabber->VideoQualityDefault(vq_Gamma));
    // Exposure starts automatic: manual first, then a value of its own.
    ASSERT_TRUE(dialog->chkExposure->isChecked());
    // Automatic mode disables the default button, and click() does nothing on a disabled button,
    // so the default step below depends on this one.
    dialog->chkExposure->click();
    dialog->tbrExposure->setValue(700);
    ASSERT_EQ(grabber->CameraControlValue(cc_Exposure), 700);
    dialog->btnExposure->click();
    EXPECT_EQ(dialog->tbrExposure->value(), grabber->CameraControlDefault(cc_Exposure));
    EXPECT_FALSE(grabber->CameraControlAuto(cc_Exposure));
}

TEST_F(CameraDialogTest, AMissingSettingsFileIsCreatedWithZerosAndTheFlipsOff)
{
    // Switched on beforehand, so that finding it off later proves creation sends the record's
    // flips to the device.
    grabber->SetVideoProcessingTopDown(true);
    create();
    EXPECT_EQ(readFileBytes(settingsFile()), QByteArray(1288, '\0'));
    EXPECT_FALSE(dialog->FlipVert->isChecked());
    EXPECT_FALSE(grabber->VideoProcessingTopDown());
    EXPECT_FALSE(grabber->VideoProcessingLeftRight());
}

TEST_F(CameraDialogTest, StoredFlipsApplyAtCreationAndAFlipClickWritesItsByte)
{
    QByteArray stored(1288, '\0');
    // Byte 0 is the vertical flip and byte 1 the horizontal one. Byte 700 belongs to neither and
    // is a marker that must survive each rewriting of the file.
    stored[1] = 1;
    stored[700] = 'x';
    ASSERT_TRUE(writeFileBytes(settingsFile(), stored));
    create();
    EXPECT_FALSE(dialog->FlipVert->isChecked());
    EXPECT_TRUE(dialog->FlipHor->isChecked());
    EXPECT_TRUE(grabber->VideoProcessingLeftRight());
    EXPECT_FALSE(grabber->VideoProcessingTopDown());

    dialog->show();
    dialog->FlipVert->click();
    EXPECT_TRUE(grabber->VideoProcessingTopDown());
    // The array doubles as the expected file: after the first click bytes 0 and 1 are both 1,
    // after the second only byte 0 is, and the marker stays.
    stored[0] = 1;
    EXPECT_EQ(readFileBytes(settingsFile()), stored);
    dialog->FlipHor->click();
    EXPECT_FALSE(grabber->VideoProcessingLeftRight());
    stored[1] = 0;
    EXPECT_EQ(readFileBytes(settingsFile()), stored);
}

TEST_F(CameraDialogTest, AShortFileGivesFlipsOffAndEveryClosingWritesTheRecord)
{
    // Each of the ten bytes is 1, so a dialog that used the part it could read would switch both
    // flips on.
    ASSERT_TRUE(writeFileBytes(settingsFile(), QByteArray(10, '\1')));
    create();
    EXPECT_FALSE(dialog->FlipVert->isChecked());
    EXPECT_FALSE(dialog->FlipHor->isChecked());
    EXPECT_FALSE(grabber->VideoProcessingTopDown());

    // "Закрыть", the close box and Esc all close it and write the whole record.
    const std::function<void()> closings[] = {[&] { dialog->btnClose->click(); }, [&] { dialog->close(); },
                                              [&] { dialog->reject(); }};
    for (const auto &closeIt : closings) {
        // The short file is put back each time; otherwise the record written by the first closing
        // would satisfy the check for the other two.
        ASSERT_TRUE(writeFileBytes(settingsFile(), QByteArray(10, '\1')));
        dialog->show();
        closeIt();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(readFileBytes(settingsFile()), QByteArray(1288, '\0'));
    }
}

} // namespace
