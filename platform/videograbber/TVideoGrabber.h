// The live video component: a widget that shows the picture of the selected capture device and
// offers the device, standard, input, frame size, picture settings, flips, the device's dialogs
// and frame capture. Devices are the V4L2 capture nodes and, with FOCALIS_TEST_CAMERA=1 in the
// environment, the built-in test cameras.
//
// Threads and events: everything runs on the thread that created the widget (the UI thread);
// frames arrive there through the event loop (a socket notifier on the device, a timer for the
// test camera). No call blocks waiting for a frame.
// - OnVideoDeviceSelected is raised synchronously: inside StartPreview when it selects the
//   initial device (device 0, the first time there is any device), and inside SetVideoDevice for
//   every valid index (an index of -1 or past the list is ignored and raises nothing). The device
//   lists can be read inside the handler and right after the call.
// - OnFrameCaptureCompleted is always queued: never raised inside CaptureFrameTo. "The next frame"
//   is the first good frame stamped after the request; its deep copy (Format_BGR888, flips
//   applied) is handed over by a queued call from the event loop. FrameBitmap points to a QImage
//   that is valid only during the handler: the receiver copies what it keeps. Handlers may call
//   any operation of the widget.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QMenu;

namespace videograbber {
class VideoSource;
struct DeviceEntry;
} // namespace videograbber

// Kinds of ShowDialog (the values are the component's).
enum TDialog
{
    dlg_VideoDevice = 0,
    dlg_StreamConfig = 3,
    dlg_VideoCrossbar = 7,
};

// Destinations of CaptureFrameTo and of the frame-captured event.
enum TFrameCaptureDest
{
    fc_TBitmap = 0,
    fc_BmpFile = 1,
    fc_JpegFile = 2,
    fc_Clipboard = 3,
};

// Video processing amplifier settings.
enum TVideoQuality
{
    vq_Brightness = 0,
    vq_Contrast = 1,
    vq_Hue = 2,
    vq_Saturation = 3,
    vq_Sharpness = 4,
    vq_Gamma = 5,
    vq_ColorEnable = 6,
    vq_WhiteBalance = 7,
    vq_BacklightCompensation = 8,
    vq_Gain = 9,
};

// Camera control settings.
enum TCameraControl
{
    cc_Pan = 0,
    cc_Tilt = 1,
    cc_Roll = 2,
    cc_Zoom = 3,
    cc_Exposure = 4,
    cc_Iris = 5,
    cc_Focus = 6,
};

class TVideoGrabber;

using TOnVideoDeviceSelected = std::function<void(TVideoGrabber *Sender)>;
using TOnFrameCaptureCompleted = std::function<void(
    TVideoGrabber *Sender, void *FrameBitmap, std::int32_t BitmapWidth, std::int32_t BitmapHeight,
    std::uint32_t FrameNumber, std::int64_t FrameTime, TFrameCaptureDest DestType, const QString &FileName,
    bool Success, std::int32_t FrameId)>;

class TVideoGrabber : public QWidget
{
    Q_OBJECT
public:
    explicit TVideoGrabber(QWidget *parent = nullptr);
    ~TVideoGrabber() override;

    // Events (see the top of this file for how they are delivered).
    TOnVideoDeviceSelected OnVideoDeviceSelected;
    TOnFrameCaptureCompleted OnFrameCaptureCompleted;

    // Preview. StartPreview selects device 0 when none is selected yet; it does nothing without
    // devices. A failure to open or stream is reported by `failed`.
    bool StartPreview();
    void StopPreview();
    bool IsPreviewing() const;

    // Devices: one name per line, line n naming device n. The list is taken when the widget is
    // created; SetVideoDevice switches devices while the preview runs, keeping it running.
    QString GetVideoDevices() const;
    int VideoDevice() const;
    void SetVideoDevice(int index);

    // Analogue standards of the current input ("PAL", "NTSC", ...); an input without standards
    // gives an empty list and index -1. Changes take effect at once, the preview keeps running.
    QString GetAnalogVideoStandards() const;
    int AnalogVideoStandard() const;
    void SetAnalogVideoStandard(int index);
    bool GetIsAnalogVideoDecoderAvailable() const;

    // Inputs of the device; selectable (the crossbar is available) with two or more.
    QString GetVideoInputs() const;
    int VideoInput() const;
    void SetVideoInput(int index);
    bool GetIsVideoCrossbarAvailable() const;

    // Frame sizes as "640x480", ascending; a new size takes effect at the next StartPreview.
    QString GetVideoSizes() const;
    int VideoSize() const;
    void SetVideoSize(int index);

    // The displayed picture is `percent` of the frame size (truncated); with the display
    // auto-size on (the default) the widget takes that size.
    void SetPreviewZoomSize(int percent);
    int PreviewZoomSize() const;
    void SetDisplayAutoSize(bool on);
    bool DisplayAutoSize() const;

    // Folder for the component's own files (captures to a file with an empty name go there).
    void SetStoragePath(const QString &folder);
    QString StoragePath() const;

    // Shows the device's own dialog of that kind, modal; returns when the user has closed it.
    // False when there is no device or the kind is unknown.
    bool ShowDialog(TDialog dialog);

    // Asks for the next frame (see the top of this file); false without a running preview.
    // fc_BmpFile and fc_JpegFile also write the frame to `fileName` (or a numbered file in the
    // storage folder when it is empty) and report the name and the result in the event.
    bool CaptureFrameTo(TFrameCaptureDest dest, const QString &fileName);

    // Picture settings of the current device. Unavailable settings report false and 0.
    bool IsVideoQualitySettingAvailable(TVideoQuality setting) const;
    bool VideoQualityAuto(TVideoQuality setting) const;
    int VideoQualityMin(TVideoQuality setting) const;
    int VideoQualityMax(TVideoQuality setting) const;
    int VideoQualityStep(TVideoQuality setting) const;
    int VideoQualityDefault(TVideoQuality setting) const;
    int VideoQualityValue(TVideoQuality setting) const;
    // Automatic mode on writes only the automatic mode; off sets manual and then the value;
    // restoreDefault writes the device's default value (after manual mode when off).
    bool SetVideoQuality(TVideoQuality setting, bool autoMode, bool restoreDefault, int value);

    bool IsCameraControlSettingAvailable(TCameraControl setting) const;
    bool CameraControlAuto(TCameraControl setting) const;
    int CameraControlMin(TCameraControl setting) const;
    int CameraControlMax(TCameraControl setting) const;
    int CameraControlStep(TCameraControl setting) const;
    int CameraControlDefault(TCameraControl setting) const;
    int CameraControlValue(TCameraControl setting) const;
    bool SetCameraControl(TCameraControl setting, bool autoMode, bool restoreDefault, int value);

    // Flips of the picture, live and captured, done by the program (not in the camera).
    void SetVideoProcessingTopDown(bool on);
    void SetVideoProcessingLeftRight(bool on);
    bool VideoProcessingTopDown() const;
    bool VideoProcessingLeftRight() const;

    // The size of the frames the device delivers (0 x 0 before the first preview).
    QSize FrameSize() const;
    // Number of frames shown since the preview started.
    std::uint32_t FrameCount() const;
    // The last frame shown (flips applied), for inspection.
    QImage LastFrame() const;
    // The device's frame rate, frames per second; 0 when unknown or without a device.
    double FrameRate() const;

    QSize sizeHint() const override;

signals:
    // A device could not be opened or started, or stopped streaming; the owner shows the
    // failure's Russian words, the text for the user. Raised synchronously inside the failing
    // call (StartPreview, SetVideoDevice), or from the event loop when a running device fails.
    void failed(const Failure &failure);
    // A frame has been shown (LastFrame is it), stamped `stamp` on the MonotonicMicros clock;
    // for those that follow the picture as it changes (continuous stacking, the focus tools).
    void frameShown(qint64 stamp);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool openSource();
    void closeSource();
    void fitToPicture();
    void frameArrived(const QImage &bgr, std::int64_t stamp);
    void deliverCapture(int dest, const QString &fileName, QImage &frame, std::uint32_t number,
                        std::int64_t stamp);

    class Private;
    std::unique_ptr<Private> d;
};
