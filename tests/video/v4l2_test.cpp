// The V4L2 backend against emulated devices: discovery, format negotiation through
// libv4lconvert, streaming from mapped buffers, controls, a device that goes away, and a focus
// bracket driving the focus control.
#include "EmulatedV4l2.h"
#include "FocusSeries.h"
#include "MessageLog.h"
#include "Metods3d.h"
#include "StackRun.h"
#include "TVideoGrabber.h"
#include "V4l2Device.h"
#include "V4l2Seam.h"
#include "Watchdog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

std::string write(std::uint32_t id, int value)
{
    return "S_CTRL " + std::to_string(id) + "=" + std::to_string(value);
}

// Lets the socket notifier and the queued deliveries run.
void pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

int grey(const QImage &image, int x, int y)
{
    const std::uint8_t *p = image.constScanLine(y) + 3 * x;
    return (p[0] + p[1] + p[2]) / 3;
}

// Runs `answer` on the dialog that the next modal call opens.
void answerDialog(std::function<void(QDialog &)> answer)
{
    QTimer::singleShot(0, [answer] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        answer(*dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
}

void clickButton(QDialog &dialog, const QString &text)
{
    for (QPushButton *b : dialog.findChildren<QPushButton *>())
        if (b->text() == text)
            return b->click();
    ADD_FAILURE() << "no button " << text.toStdString();
}

// The editor of the property page's row labelled `name`.
template <typename Editor> Editor *rowEditor(QDialog &dialog, const QString &name)
{
    for (QLabel *label : dialog.findChildren<QLabel *>())
        if (label->text() == name + ':' && label->buddy())
            if (auto *editor = label->buddy()->findChild<Editor *>())
                return editor;
    return nullptr;
}

class V4l2Fixture : public testing::Test
{
protected:
    V4l2Fixture()
    {
        qunsetenv("FOCALIS_TEST_CAMERA");
        videograbber::SetV4l2Seam(&device);
    }
    ~V4l2Fixture() override
    {
        grabber.reset();
        videograbber::SetV4l2Seam(nullptr);
    }
    void makeGrabber()
    {
        grabber = std::make_unique<TVideoGrabber>();
        // The video tab shows the grabber's failures in a message box.
        QObject::connect(grabber.get(), &TVideoGrabber::failed, [this](const Failure &failure) {
            causes.push_back(failure.cause());
            appmsg::Warn(failure.russian());
        });
        grabber->OnFrameCaptureCompleted = [this](TVideoGrabber *, void *bitmap, std::int32_t, std::int32_t,
                                                  std::uint32_t, std::int64_t, TFrameCaptureDest dest,
                                                  const QString &, bool, std::int32_t) {
            captured.push_back(dest == fc_TBitmap ? static_cast<QImage *>(bitmap)->copy() : QImage());
        };
    }

    emu::Device device;
    MessageLog messages;
    std::vector<Failure::Cause> causes; // of the failures the grabber reported, in order
    std::unique_ptr<TVideoGrabber> grabber;
    std::vector<QImage> captured;
};

// One step on the picture settings: the call, the device writes it makes, the state after.
struct ControlStep
{
    bool camera; // a camera control, else a video quality setting
    int setting;
    bool autoMode;
    bool restoreDefault;
    int value;
    std::vector<std::string> writes;
    bool autoAfter;
    int valueAfter;
};

struct Profile
{
    const char *name;
    emu::Profile (*make)();
    QString card;
    QString sizes;
    int size; // chosen at start
    QString standards;
    int standard;
    QString inputs;
    bool decoder;
    bool crossbar;
    std::uint32_t startFourcc;
    std::uint32_t largestFourcc; // at the last size
    std::vector<std::uint8_t> (*greyFrame)(QSize size, std::uint8_t y);
    bool focus;
    std::vector<ControlStep> controls;
};

std::vector<std::uint8_t> yuyvGrey(QSize size, std::uint8_t y)
{
    return emu::Yuyv(size, y, 128, 128);
}

std::vector<std::uint8_t> uyvyGrey(QSize size, std::uint8_t y)
{
    return emu::Uyvy(size, y, 128, 128);
}

const Profile kWebcam{
    "Webcam",
    emu::Webcam,
    "USB Microscope Camera",
    "160x120\n320x240\n640x480\n1280x720",
    2,
    "",
    -1,
    "Camera 1",
    false,
    false,
    V4L2_PIX_FMT_YUYV,
    V4L2_PIX_FMT_MJPEG,
    yuyvGrey,
    true,
    {
        // Automatic off: manual first, then the value; automatic on: only the automatic control.
        {false, vq_Hue, false, false, 20, {write(V4L2_CID_HUE_AUTO, 0), write(V4L2_CID_HUE, 20)}, false, 20},
        {false, vq_Hue, true, false, 20, {write(V4L2_CID_HUE_AUTO, 1)}, true, 20},
        // Exposure's automatic mode is a menu without full auto here: aperture priority.
        {true,
         cc_Exposure,
         false,
         true,
         0,
         {write(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL), write(V4L2_CID_EXPOSURE_ABSOLUTE, 250)},
         false,
         250},
        {true,
         cc_Exposure,
         true,
         false,
         0,
         {write(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY)},
         true,
         250},
        {true,
         cc_Focus,
         false,
         false,
         100,
         {write(V4L2_CID_FOCUS_AUTO, 0), write(V4L2_CID_FOCUS_ABSOLUTE, 100)},
         false,
         100},
        // No automatic mode: the value is written, automatic reads false.
        {false, vq_Contrast, true, false, 40, {write(V4L2_CID_CONTRAST, 40)}, false, 40},
        {false,
         vq_WhiteBalance,
         false,
         true,
         0,
         {write(V4L2_CID_AUTO_WHITE_BALANCE, 0), write(V4L2_CID_WHITE_BALANCE_TEMPERATURE, 4600)},
         false,
         4600},
    },
};

const Profile kAnalogCard{
    "AnalogCard",
    emu::AnalogCard,
    "BT878 video (Hauppauge)",
    "160x120\n176x144\n320x240\n352x288\n640x480\n720x480\n720x576",
    6,
    "PAL\nNTSC",
    0,
    "Composite\nS-Video",
    true,
    true,
    V4L2_PIX_FMT_UYVY,
    V4L2_PIX_FMT_UYVY,
    uyvyGrey,
    false,
    {
        {false, vq_Brightness, false, false, 1024, {write(V4L2_CID_BRIGHTNESS, 1024)}, false, 1024},
        {false, vq_Hue, false, true, 0, {write(V4L2_CID_HUE, 32768)}, false, 32768},
        {true, cc_Focus, false, false, 10, {}, false, 0},
        {false, vq_Gain, true, false, 10, {}, false, 0},
    },
};

enum class Operation
{
    Enumeration,
    FormatNegotiation,
    Streaming,
    BadBuffers,
    Controls,
    Unplug
};

const char *operationName(Operation op)
{
    switch (op) {
    case Operation::Enumeration:
        return "Enumeration";
    case Operation::FormatNegotiation:
        return "FormatNegotiation";
    case Operation::Streaming:
        return "Streaming";
    case Operation::BadBuffers:
        return "BadBuffers";
    case Operation::Controls:
        return "Controls";
    case Operation::Unplug:
        return "Unplug";
    }
    return "";
}

const QString kNode = QStringLiteral("/dev/video0");

class ProfileOperationTest : public V4l2Fixture,
                             public testing::WithParamInterface<std::tuple<const Profile *, Operation>>
{
protected:
    const Profile &profile() const { return *std::get<0>(GetParam()); }
    QSize size(int index) const
    {
        const QString line = profile().sizes.split('\n').at(index);
        return QSize(line.section('x', 0, 0).toInt(), line.section('x', 1, 1).toInt());
    }
    QSize startSize() const { return size(profile().size); }

    void startPreview()
    {
        device.addNode(kNode, profile().make());
        makeGrabber();
        ASSERT_TRUE(grabber->StartPreview()) << messages.texts.join('\n').toStdString();
    }
    void fillGrey(std::uint8_t y, std::uint32_t flags = 0, std::size_t keep = SIZE_MAX)
    {
        auto payload = profile().greyFrame(startSize(), y);
        payload.resize(std::min(payload.size(), keep));
        ASSERT_TRUE(device.fill(kNode, payload, flags));
    }
};

TEST_P(ProfileOperationTest, Runs)
{
    const Profile &p = profile();
    startPreview();
    if (HasFatalFailure())
        return;
    switch (std::get<1>(GetParam())) {
    case Operation::Enumeration:
        EXPECT_EQ(grabber->GetVideoDevices(), p.card);
        EXPECT_EQ(grabber->VideoDevice(), 0);
        EXPECT_EQ(grabber->GetVideoSizes(), p.sizes);
        EXPECT_EQ(grabber->VideoSize(), p.size);
        EXPECT_EQ(grabber->GetAnalogVideoStandards(), p.standards);
        EXPECT_EQ(grabber->AnalogVideoStandard(), p.standard);
        EXPECT_EQ(grabber->GetVideoInputs(), p.inputs);
        EXPECT_EQ(grabber->VideoInput(), 0);
        EXPECT_EQ(grabber->GetIsAnalogVideoDecoderAvailable(), p.decoder);
        EXPECT_EQ(grabber->GetIsVideoCrossbarAvailable(), p.crossbar);
        break;
    case Operation::FormatNegotiation: {
        EXPECT_EQ(device.format(kNode).pixelformat, p.startFourcc);
        EXPECT_EQ(QSize(int(device.format(kNode).width), int(device.format(kNode).height)), startSize());
        EXPECT_EQ(grabber->FrameSize(), startSize());
        EXPECT_EQ(grabber->size(), startSize());
        // The largest size, on another pixel format where the first lacks it.
        const int last = int(p.sizes.count('\n'));
        grabber->StopPreview();
        grabber->SetVideoSize(last);
        ASSERT_TRUE(grabber->StartPreview());
        EXPECT_EQ(device.format(kNode).pixelformat, p.largestFourcc);
        EXPECT_EQ(grabber->FrameSize(), size(last));
        break;
    }
    case Operation::Streaming: {
        fillGrey(128);
        pump();
        ASSERT_EQ(grabber->FrameCount(), 1u);
        EXPECT_EQ(grabber->LastFrame().format(), QImage::Format_BGR888);
        EXPECT_NEAR(grey(grabber->LastFrame(), 5, 5), 128, 3);
        // A frame kept by the receiver is not overwritten by the next conversion.
        const QImage kept = grabber->LastFrame();
        // A frame already filled before the request still shows the old picture: the next one counts.
        fillGrey(40);
        ::usleep(2000);
        ASSERT_TRUE(grabber->CaptureFrameTo(fc_TBitmap, QString()));
        EXPECT_TRUE(captured.empty());
        ::usleep(2000);
        fillGrey(200);
        pump();
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].size(), startSize());
        EXPECT_NEAR(grey(captured[0], 5, 5), 200, 3);
        EXPECT_NEAR(grey(kept, 5, 5), 128, 3);
        EXPECT_EQ(device.queuedBuffers(kNode), 4);
        grabber.reset();
        EXPECT_EQ(device.mappedBuffers(), 0);
        EXPECT_EQ(device.openDescriptors(), 0);
        break;
    }
    case Operation::BadBuffers:
        fillGrey(90, V4L2_BUF_FLAG_ERROR);
        fillGrey(90, 0, std::size_t(startSize().width() * startSize().height())); // half a frame
        pump();
        EXPECT_EQ(grabber->FrameCount(), 0u);
        EXPECT_EQ(device.queuedBuffers(kNode), 4);
        fillGrey(90);
        pump();
        EXPECT_EQ(grabber->FrameCount(), 1u);
        break;
    case Operation::Controls:
        EXPECT_EQ(grabber->IsCameraControlSettingAvailable(cc_Focus), p.focus);
        for (const ControlStep &s : p.controls) {
            SCOPED_TRACE(testing::Message() << (s.camera ? "camera " : "quality ") << s.setting);
            device.log.clear();
            if (s.camera)
                grabber->SetCameraControl(TCameraControl(s.setting), s.autoMode, s.restoreDefault, s.value);
            else
                grabber->SetVideoQuality(TVideoQuality(s.setting), s.autoMode, s.restoreDefault, s.value);
            EXPECT_EQ(device.log, s.writes);
            EXPECT_EQ(s.camera ? grabber->CameraControlAuto(TCameraControl(s.setting))
                               : grabber->VideoQualityAuto(TVideoQuality(s.setting)),
                      s.autoAfter);
            EXPECT_EQ(s.camera ? grabber->CameraControlValue(TCameraControl(s.setting))
                               : grabber->VideoQualityValue(TVideoQuality(s.setting)),
                      s.valueAfter);
        }
        break;
    case Operation::Unplug:
        fillGrey(128);
        pump();
        ASSERT_EQ(grabber->FrameCount(), 1u);
        device.unplug(kNode);
        pump();
        EXPECT_EQ(messages.texts,
                  QStringList(
                      {QStringLiteral("Видеоустройство «%1» отключено. Просмотр остановлен.").arg(p.card)}));
        EXPECT_EQ(causes, std::vector<Failure::Cause>{Failure::Cause::DeviceGone});
        EXPECT_FALSE(grabber->IsPreviewing());
        EXPECT_EQ(device.mappedBuffers(), 0);
        EXPECT_EQ(device.openDescriptors(), 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProfileOperationTest,
                         testing::Combine(testing::Values(&kWebcam, &kAnalogCard),
                                          testing::Values(Operation::Enumeration,
                                                          Operation::FormatNegotiation, Operation::Streaming,
                                                          Operation::BadBuffers, Operation::Controls,
                                                          Operation::Unplug)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)->name) + "_" +
                                    operationName(std::get<1>(info.param));
                         });

// Capture nodes are listed by card, a busy one by its path; others are left out.
TEST_F(V4l2Fixture, DiscoveryAndABusyDevice)
{
    device.addNode("/dev/video0", emu::Webcam());
    emu::Profile output = emu::Webcam();
    output.card = "Video output";
    output.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    device.addNode("/dev/video1", output);
    emu::Profile busy = emu::Webcam();
    busy.busyOnOpen = true;
    device.addNode("/dev/video2", busy);
    device.addNode("/dev/video3", emu::AnalogCard());
    makeGrabber();
    EXPECT_EQ(grabber->GetVideoDevices(), "USB Microscope Camera\n/dev/video2\nBT878 video (Hauppauge)");
    EXPECT_EQ(device.openDescriptors(), 0);

    grabber->SetVideoDevice(1);
    EXPECT_EQ(messages.texts,
              QStringList({"Не удалось открыть видеоустройство «/dev/video2»: устройство занято "
                           "другой программой."}));
    EXPECT_TRUE(grabber->GetVideoSizes().isEmpty());
    EXPECT_FALSE(grabber->StartPreview());
    grabber->SetVideoDevice(2);
    EXPECT_TRUE(grabber->StartPreview());
    EXPECT_TRUE(grabber->IsPreviewing());
}

// The card refuses a new standard or input while it streams: the backend stops and restarts
// its own stream around the change, and frames keep coming.
TEST_F(V4l2Fixture, StandardAndInputChangesWhileStreaming)
{
    device.addNode(kNode, emu::AnalogCard());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    const std::vector<std::string> restart{"STREAMOFF", "", "S_FMT", "STREAMON"};
    for (const char *change : {"S_STD", "S_INPUT"}) {
        device.log.clear();
        if (std::string(change) == "S_STD")
            grabber->SetAnalogVideoStandard(1);
        else
            grabber->SetVideoInput(1);
        std::vector<std::string> expected = restart;
        expected[1] = change;
        EXPECT_EQ(device.log, expected);
        EXPECT_TRUE(grabber->IsPreviewing());
    }
    EXPECT_EQ(grabber->AnalogVideoStandard(), 1);
    EXPECT_EQ(grabber->VideoInput(), 1);
    ASSERT_TRUE(device.fill(kNode, emu::Uyvy(QSize(720, 576), 128, 128, 128)));
    pump();
    EXPECT_EQ(grabber->FrameCount(), 1u);
    EXPECT_TRUE(messages.texts.isEmpty());
}

// Another program takes the card while its stream is stopped for a new input: the restart is
// refused. The backend lets the device go before it reports, so that the report's receiver can
// open it again at once.
TEST_F(V4l2Fixture, RefusedRestartReleasesTheDeviceBeforeItReports)
{
    device.addNode(kNode, emu::AnalogCard());
    Failure why;
    auto source = videograbber::OpenV4l2Device(kNode, QStringLiteral("Card"), &why);
    ASSERT_NE(source, nullptr) << why.russian().toStdString();
    ASSERT_TRUE(source->start(&why)) << why.russian().toStdString();
    QStringList reports;
    std::vector<Failure::Cause> causes;
    int descriptorsAtReport = -1;
    int mappingsAtReport = -1;
    source->onFailure = [&](const Failure &failure) {
        reports << failure.russian();
        causes.push_back(failure.cause());
        descriptorsAtReport = device.openDescriptors();
        mappingsAtReport = device.mappedBuffers();
    };
    device.takeOver(kNode);
    EXPECT_TRUE(source->setInput(1)) << "the change itself was made";
    EXPECT_EQ(reports, QStringList({"Не удалось открыть видеоустройство «Card»: устройство занято другой "
                                    "программой."}));
    EXPECT_EQ(causes, std::vector<Failure::Cause>{Failure::Cause::DeviceBusy});
    EXPECT_EQ(descriptorsAtReport, 0);
    EXPECT_EQ(mappingsAtReport, 0);
    EXPECT_FALSE(source->streaming());
    EXPECT_FALSE(source->start()) << "a source given up stays down";
}

// A source that fails is dropped from the event loop; a device selected before that runs keeps
// its own source and goes on streaming.
TEST_F(V4l2Fixture, FailedSourceLeavesTheNextDeviceRunning)
{
    const QString second = QStringLiteral("/dev/video1");
    device.addNode(kNode, emu::AnalogCard());
    device.addNode(second, emu::Webcam());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    device.takeOver(kNode);
    grabber->SetVideoInput(1);
    EXPECT_FALSE(grabber->IsPreviewing());
    EXPECT_EQ(device.openDescriptors(), 0) << "the failed card is let go at once";
    grabber->SetVideoDevice(1);
    ASSERT_TRUE(grabber->StartPreview());
    pump();
    EXPECT_EQ(messages.texts, QStringList({"Не удалось открыть видеоустройство «BT878 video (Hauppauge)»: "
                                           "устройство занято другой программой."}));
    EXPECT_EQ(causes, std::vector<Failure::Cause>{Failure::Cause::DeviceBusy});
    EXPECT_TRUE(grabber->IsPreviewing());
    EXPECT_EQ(grabber->VideoDevice(), 1);
    EXPECT_FALSE(grabber->GetVideoSizes().isEmpty());
    EXPECT_EQ(device.openDescriptors(), 1);
    ASSERT_TRUE(device.fill(second, emu::Yuyv(grabber->FrameSize(), 128, 128, 128)));
    pump();
    EXPECT_EQ(grabber->FrameCount(), 1u);
}

// Motion-JPEG frames are decoded; flips are done by the program, not written to the camera.
TEST_F(V4l2Fixture, JpegFramesAndSoftwareFlips)
{
    device.addNode(kNode, emu::Webcam());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    grabber->StopPreview();
    grabber->SetVideoSize(3); // 1280x720, only as Motion-JPEG
    grabber->SetVideoProcessingLeftRight(true);
    ASSERT_TRUE(grabber->StartPreview());
    ASSERT_EQ(device.format(kNode).pixelformat, V4L2_PIX_FMT_MJPEG);
    // Red grows to the right, blue downwards.
    QImage picture(1280, 720, QImage::Format_RGB888);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            picture.setPixelColor(x, y, QColor(20 + x * 200 / 1280, 100, 20 + y * 200 / 720));
    device.log.clear();
    ASSERT_TRUE(device.fill(kNode, emu::Jpeg(picture)));
    pump();
    ASSERT_EQ(grabber->FrameCount(), 1u);
    const QImage shown = grabber->LastFrame();
    ASSERT_EQ(shown.size(), QSize(1280, 720));
    EXPECT_NEAR(qRed(shown.pixel(100, 360)), 20 + 1179 * 200 / 1280, 6);
    EXPECT_NEAR(qRed(shown.pixel(1180, 360)), 20 + 99 * 200 / 1280, 6);
    EXPECT_NEAR(qBlue(shown.pixel(640, 10)), 20 + 10 * 200 / 720, 6);
    EXPECT_NEAR(qBlue(shown.pixel(640, 700)), 20 + 700 * 200 / 720, 6);
    EXPECT_TRUE(device.log.empty());
}

// A device that goes away while its property page is open: the page still holds the source, so
// the source lives until the page closes, and the page's changes go nowhere (the sanitizer build
// catches a freed source here).
TEST_F(V4l2Fixture, DeviceGoneWhileItsPageIsOpenKeepsTheSourceUntilThePageCloses)
{
    device.addNode(kNode, emu::Webcam());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    answerDialog([this](QDialog &dialog) {
        QSlider *brightness = rowEditor<QSlider>(dialog, "Brightness");
        ASSERT_NE(brightness, nullptr);
        device.unplug(kNode);
        pump();
        pump();
        device.log.clear();
        brightness->setValue(201);
        EXPECT_TRUE(device.log.empty());
        clickButton(dialog, "Закрыть");
    });
    EXPECT_TRUE(grabber->ShowDialog(dlg_VideoDevice));
    pump();
    EXPECT_FALSE(grabber->IsPreviewing());
    EXPECT_EQ(messages.texts.size(), 1);
    EXPECT_EQ(device.openDescriptors(), 0);
}

// The property page lists the device's controls; changes reach the device at once, and a
// value under an automatic mode is locked until that mode is switched off.
TEST_F(V4l2Fixture, DevicePropertyPage)
{
    device.addNode(kNode, emu::Webcam());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    device.log.clear();
    answerDialog([this](QDialog &dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Свойства видеоустройства");
        QSlider *brightness = rowEditor<QSlider>(dialog, "Brightness");
        QSlider *hue = rowEditor<QSlider>(dialog, "Hue");
        QCheckBox *hueAuto = rowEditor<QCheckBox>(dialog, "Hue, Auto");
        QComboBox *exposure = rowEditor<QComboBox>(dialog, "Auto Exposure");
        ASSERT_TRUE(brightness && hue && hueAuto && exposure);
        EXPECT_EQ(brightness->value(), 128);
        EXPECT_EQ(exposure->count(), 2);
        brightness->setValue(200);
        EXPECT_FALSE(hue->isEnabled());
        EXPECT_TRUE(hueAuto->isChecked());
        hueAuto->click();
        EXPECT_TRUE(hue->isEnabled());
        clickButton(dialog, "Закрыть");
    });
    EXPECT_TRUE(grabber->ShowDialog(dlg_VideoDevice));
    EXPECT_EQ(device.log,
              (std::vector<std::string>{write(V4L2_CID_BRIGHTNESS, 200), write(V4L2_CID_HUE_AUTO, 0)}));
    EXPECT_EQ(grabber->VideoQualityValue(vq_Brightness), 200);
    EXPECT_TRUE(grabber->IsPreviewing());
}

TEST_F(V4l2Fixture, InputDialogChoosesInputAndStandard)
{
    device.addNode(kNode, emu::AnalogCard());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    answerDialog([](QDialog &dialog) {
        for (QRadioButton *r : dialog.findChildren<QRadioButton *>())
            if (r->text() == "S-Video")
                r->setChecked(true);
        dialog.findChild<QComboBox *>()->setCurrentIndex(1);
        clickButton(dialog, "ОК");
    });
    EXPECT_TRUE(grabber->ShowDialog(dlg_VideoCrossbar));
    EXPECT_EQ(grabber->VideoInput(), 1);
    EXPECT_EQ(grabber->AnalogVideoStandard(), 1);
    EXPECT_TRUE(grabber->IsPreviewing());
}

// A pixel format chosen in the stream dialog offers its own sizes and is used at the next start.
TEST_F(V4l2Fixture, StreamDialogChoosesFormatAndSize)
{
    device.addNode(kNode, emu::Webcam());
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    answerDialog([](QDialog &dialog) {
        const auto boxes = dialog.findChildren<QComboBox *>();
        ASSERT_EQ(boxes.size(), 3);
        const int mjpeg = boxes[0]->findText("Motion-JPEG (MJPG)");
        ASSERT_GT(mjpeg, 0);
        boxes[0]->setCurrentIndex(mjpeg);
        emit boxes[0]->activated(mjpeg);
        ASSERT_EQ(boxes[1]->count(), 2);
        EXPECT_EQ(boxes[1]->itemText(0), "640x480");
        boxes[1]->setCurrentIndex(0);
        clickButton(dialog, "ОК");
    });
    EXPECT_TRUE(grabber->ShowDialog(dlg_StreamConfig));
    grabber->StopPreview();
    ASSERT_TRUE(grabber->StartPreview());
    EXPECT_EQ(device.format(kNode).pixelformat, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(grabber->FrameSize(), QSize(640, 480));
    EXPECT_EQ(grabber->GetVideoSizes(), "640x480\n1280x720");
}

// A camera that offers full automatic exposure gets it; the value is locked meanwhile.
TEST_F(V4l2Fixture, FullAutomaticExposureWhereOffered)
{
    emu::Profile camera = emu::Webcam();
    for (emu::Control &c : camera.controls)
        if (c.id == V4L2_CID_EXPOSURE_AUTO)
            c.menu = {V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY};
    device.addNode(kNode, camera);
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    grabber->SetCameraControl(cc_Exposure, false, false, 500);
    device.log.clear();
    grabber->SetCameraControl(cc_Exposure, true, false, 700);
    EXPECT_EQ(device.log, std::vector<std::string>{write(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO)});
    EXPECT_TRUE(grabber->CameraControlAuto(cc_Exposure));
    EXPECT_EQ(grabber->CameraControlValue(cc_Exposure), 500);
}

// A range of sizes is offered as the common sizes the device takes exactly, and its maximum.
TEST_F(V4l2Fixture, StepwiseSizesOfferCommonSizesAndTheMaximum)
{
    emu::Profile camera = emu::Webcam();
    camera.formats = {
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {}, QSize(160, 120), QSize(1504, 1096), QSize(32, 8)}};
    device.addNode(kNode, camera);
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    EXPECT_EQ(grabber->GetVideoSizes(), "160x120\n320x240\n352x288\n640x480\n800x600\n1024x768\n1280x720\n"
                                        "1280x960\n1280x1024\n1504x1096");
    EXPECT_EQ(grabber->FrameSize(), QSize(640, 480));
}

} // namespace

namespace {

// A YUYV frame of `size` whose column band `band` (32 pixels wide) is in focus, a fine
// checkerboard, the rest faint: the band tells which focus the frame was taken at.
std::vector<std::uint8_t> bandInFocus(QSize size, int band)
{
    std::vector<std::uint8_t> data;
    data.reserve(std::size_t(size.width() * size.height() * 2));
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const int amplitude = x / 32 == band ? 60 : 3;
            data.push_back(std::uint8_t(128 + ((x + y) % 2 ? amplitude : -amplitude)));
            data.push_back(128); // U or V: grey
        }
    return data;
}

// The band of the frame with the strongest contrast between neighbouring pixels.
int sharpestBand(const QImage &frame)
{
    std::vector<long> contrast(std::size_t((frame.width() + 31) / 32), 0);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 1; x < frame.width(); ++x)
            contrast[std::size_t(x / 32)] += std::abs(grey(frame, x, y) - grey(frame, x - 1, y));
    return int(std::max_element(contrast.begin(), contrast.end()) - contrast.begin());
}

} // namespace

// A focus bracket on a V4L2 camera: the backend writes V4L2_CID_FOCUS_ABSOLUTE through the asked
// positions in order, and the bracket merges one frame per step, each taken after the move at
// its step's focus, into a stack whose model has each band at the layer of its step. The
// emulated camera streams on its own clock and renders every frame at the focus set then.
TEST_F(V4l2Fixture, FocusBracketMovesTheFocusControlAndMergesOneFramePerStep)
{
    const Watchdog watchdog("FocusBracketMovesTheFocusControlAndMergesOneFramePerStep",
                            std::chrono::seconds(60));
    device.addNode(kNode, emu::Webcam()); // focus 0 .. 250 in steps of 5
    makeGrabber();
    ASSERT_TRUE(grabber->StartPreview());
    grabber->StopPreview();
    grabber->SetVideoSize(grabber->GetVideoSizes().split('\n').indexOf(QStringLiteral("160x120")));
    ASSERT_TRUE(grabber->StartPreview());
    const QSize size = grabber->FrameSize();
    ASSERT_EQ(size, QSize(160, 120));
    const FocusRange range = FocusRange::Of(*grabber);
    ASSERT_TRUE(range.available);
    EXPECT_EQ(range.step, 5);
    BracketPlan plan;
    plan.start = 0;
    plan.end = 200;
    plan.steps = 5;
    plan.settle = 2;
    const std::vector<int> positions = BracketPositions(plan, range);
    ASSERT_EQ(positions, (std::vector<int>{0, 50, 100, 150, 200}));

    // The camera: a frame every 10 ms, rendered at the focus the device holds as it is filled.
    QTimer camera;
    QObject::connect(&camera, &QTimer::timeout, [&] {
        device.fill(kNode, bandInFocus(size, device.controlValue(kNode, V4L2_CID_FOCUS_ABSOLUTE) / 50));
    });
    camera.start(10);
    device.log.clear();

    StackRun run(3, 1);
    std::vector<int> focusAtMerge, bands;
    FocusBracket bracket(*grabber, positions, plan.settle, [&](const QImage &frame) {
        focusAtMerge.push_back(device.controlValue(kNode, V4L2_CID_FOCUS_ABSOLUTE));
        bands.push_back(sharpestBand(frame));
        run.Merge(frame.convertToFormat(QImage::Format_BGR888), int(bands.size()) - 1);
        return true;
    });
    bool complete = false, ended = false;
    QObject::connect(&bracket, &FocusBracket::finished, [&](bool done, const QString &) {
        complete = done;
        ended = true;
    });
    bracket.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 30000));
    camera.stop();
    EXPECT_TRUE(complete);
    EXPECT_TRUE(messages.texts.isEmpty()) << messages.texts.join('\n').toStdString();

    std::vector<std::string> focusWrites;
    for (const std::string &entry : device.log)
        if (entry.rfind("S_CTRL " + std::to_string(V4L2_CID_FOCUS_ABSOLUTE) + "=", 0) == 0)
            focusWrites.push_back(entry);
    std::vector<std::string> asked;
    for (const int p : positions)
        asked.push_back(write(V4L2_CID_FOCUS_ABSOLUTE, p));
    EXPECT_EQ(focusWrites, asked);
    EXPECT_EQ(device.controlValue(kNode, V4L2_CID_FOCUS_AUTO), 0);
    // One frame per step, each shot at its step's focus; the next move is made before the merge.
    EXPECT_EQ(bands, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(bracket.merged(), 5);
    EXPECT_EQ(focusAtMerge, (std::vector<int>{50, 100, 150, 200, 200}));
    const QImage &model = run.Stack()->ModelBmp;
    for (int band = 0; band < 5; ++band)
        EXPECT_EQ(qBlue(model.pixel(band * 32 + 16, 60)), HeightCode(StackLayerIndex(band))) << band;
}
