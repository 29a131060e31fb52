/*
 * Keeps one open video source and turns its callbacks into a painted picture, events and captures.
 * StartPreview opens the source if needed and starts it; frames then enter through frameArrived,
 * which flips, stores and shows them and matches them against waiting capture requests. Captures
 * leave through queued calls to deliverCapture. A source that fails is moved aside and freed
 * later, since it reports the failure from inside its own call. This leaves the source pointer
 * null while a device is still selected, so code here checks the pointer and not the device index.
 */
#include "TVideoGrabber.h"

#include "DeviceDialogs.h"
#include "DeviceList.h"
#include "VideoSource.h"
#include "diskfile.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>

#include <time.h>

#include <deque>
#include <utility>
#include <vector>

namespace videograbber {

// Request stamps are compared with frame stamps, so both need a clock that does not jump when the
// system time is set. Nanoseconds are cut to whole microseconds: 5 s and 250000999 ns give
// 5250000.
std::int64_t MonotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace videograbber

using videograbber::Setting;

namespace {

QString joinLines(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

// The grabber's settings in the program's two enumerations, or -1 for the ones no device here has.
int qualitySetting(TVideoQuality q)
{
    switch (q) {
    case vq_Brightness:
        return int(Setting::Brightness);
    case vq_Contrast:
        return int(Setting::Contrast);
    case vq_Hue:
        return int(Setting::Hue);
    case vq_Saturation:
        return int(Setting::Saturation);
    case vq_Sharpness:
        return int(Setting::Sharpness);
    case vq_Gamma:
        return int(Setting::Gamma);
    case vq_WhiteBalance:
        return int(Setting::WhiteBalance);
    case vq_Gain:
        return int(Setting::Gain);
    // ColorEnable and BacklightCompensation end here; Private's accessors treat -1 as an
    // unavailable setting.
    default:
        return -1;
    }
}

// Exposure and Focus have a counterpart; Pan, Tilt, Roll, Zoom and Iris give -1.
int cameraSetting(TCameraControl c)
{
    switch (c) {
    case cc_Exposure:
        return int(Setting::Exposure);
    case cc_Focus:
        return int(Setting::Focus);
    default:
        return -1;
    }
}

} // namespace

class TVideoGrabber::Private
{
public:
    struct Request
    {
        TFrameCaptureDest dest;
        QString fileName;
        // When the request was made; a frame must be stamped later than this to satisfy it.
        std::int64_t stamp;
    };

    std::vector<videograbber::DeviceEntry> devices;
    // Index into `devices`, -1 until one is selected. It stays set when opening fails or the
    // source breaks down.
    int device = -1;
    // Null before the first open, after a failed open and after a running source has failed.
    std::unique_ptr<videograbber::VideoSource> source;
    std::vector<std::unique_ptr<videograbber::VideoSource>> failed; // until their calls return
    int dialogsOpen = 0; // device dialogs that hold the source; a failed one lives until they close

    // Does nothing while a device dialog is open, because that dialog may hold a reference to one
    // of these sources. ShowDialog calls it again on the way out.
    void releaseFailed()
    {
        if (dialogsOpen == 0)
            failed.clear();
    }
    bool previewing = false;
    int zoom = 100;
    bool autoSize = true;
    QString storagePath;
    bool flipVertical = false;
    bool flipHorizontal = false;
    // The last picture shown, flips already applied; null before the first frame.
    QImage frame;
    QSize frameSize;
    // Starts again from 0 whenever StartPreview starts the stream.
    std::uint32_t frameCount = 0;
    // Not reset by a new preview, so numbered capture files of one widget keep different names.
    std::uint32_t frameNumber = 0;
    // Oldest first; frameArrived relies on this order.
    std::deque<Request> requests;

    // Setting `s` (-1 for one no device here offers) of the open device; unavailable ones
    // report false and 0 and take no writes.
    videograbber::SettingRange range(int s) const
    {
        // The one place that checks for a missing source or setting; the three accessors below go
        // through it before they touch the source.
        return s >= 0 && source ? source->range(Setting(s)) : videograbber::SettingRange{};
    }
    bool isAuto(int s) const { return range(s).available && source->isAuto(Setting(s)); }
    int value(int s) const { return range(s).available ? source->value(Setting(s)) : 0; }
    bool set(int s, bool autoMode, bool restoreDefault, int v)
    {
        return range(s).available && source->set(Setting(s), autoMode, restoreDefault, v);
    }
};

TVideoGrabber::TVideoGrabber(QWidget *parent) : QWidget(parent), d(std::make_unique<Private>())
{
    d->devices = videograbber::AvailableDevices();
    // paintEvent fills the whole widget, so Qt need not erase it before each frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    resize(320, 240);
}

// The source's callbacks point at this widget, so it is stopped while the widget's data is still
// whole.
TVideoGrabber::~TVideoGrabber()
{
    if (d->source)
        d->source->stop();
}

QSize TVideoGrabber::sizeHint() const
{
    return size();
}

// Returns true when the stream runs, also if it already did. A source that opened but would not
// start is kept, and a later call tries it again.
bool TVideoGrabber::StartPreview()
{
    if (d->devices.empty())
        return false;
    if (d->device < 0) {
        // Opens the device and raises OnVideoDeviceSelected before returning, so the handler may
        // have started the preview already; the streaming check below covers that.
        SetVideoDevice(0);
        if (!d->source)
            return false;
    }
    // A device is selected but its source is gone, after a failed open or a breakdown: open it
    // again.
    if (!d->source && !openSource())
        return false;
    if (d->source->streaming()) {
        d->previewing = true;
        return true;
    }
    d->frameCount = 0;
    Failure why;
    if (!d->source->start(&why)) {
        emit failed(why);
        return false;
    }
    d->previewing = true;
    // Read after start, because a newly chosen size takes effect only then.
    d->frameSize = d->source->frameSize();
    fitToPicture();
    return true;
}

// Waiting capture requests are dropped without an event. Captures already queued for delivery
// still arrive.
void TVideoGrabber::StopPreview()
{
    d->previewing = false;
    d->requests.clear();
    if (d->source)
        d->source->stop();
}

bool TVideoGrabber::IsPreviewing() const
{
    return d->previewing;
}

QString TVideoGrabber::GetVideoDevices() const
{
    QStringList names;
    for (const auto &e : d->devices)
        names << e.name;
    return joinLines(names);
}

int TVideoGrabber::VideoDevice() const
{
    return d->device;
}

void TVideoGrabber::SetVideoDevice(int index)
{
    if (index < 0 || index >= int(d->devices.size()))
        return;
    // Read first, since closeSource stops the preview and clears the flag.
    const bool wasPreviewing = d->previewing;
    // The old source is closed before the new one opens, so selecting the current index again
    // reopens the same device.
    closeSource();
    d->device = index;
    openSource();
    // Raised even when the open failed; the handler then finds the standard, input and size lists
    // empty.
    if (OnVideoDeviceSelected)
        OnVideoDeviceSelected(this);
    // The handler may have started the preview itself, in which case it is not started twice.
    if (wasPreviewing && d->source && !d->source->streaming())
        StartPreview();
}

QString TVideoGrabber::GetAnalogVideoStandards() const
{
    return d->source ? joinLines(d->source->standards()) : QString();
}

int TVideoGrabber::AnalogVideoStandard() const
{
    return d->source ? d->source->standard() : -1;
}

void TVideoGrabber::SetAnalogVideoStandard(int index)
{
    if (d->source && index >= 0)
        d->source->setStandard(index);
}

bool TVideoGrabber::GetIsAnalogVideoDecoderAvailable() const
{
    return d->source && !d->source->standards().isEmpty();
}

QString TVideoGrabber::GetVideoInputs() const
{
    return d->source ? joinLines(d->source->inputs()) : QString();
}

int TVideoGrabber::VideoInput() const
{
    return d->source ? d->source->input() : -1;
}

void TVideoGrabber::SetVideoInput(int index)
{
    if (d->source && index >= 0)
        d->source->setInput(index);
}

bool TVideoGrabber::GetIsVideoCrossbarAvailable() const
{
    return d->source && d->source->inputs().size() >= 2;
}

QString TVideoGrabber::GetVideoSizes() const
{
    QStringList lines;
    if (d->source)
        for (const QSize &s : d->source->sizes())
            lines << QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
    return joinLines(lines);
}

int TVideoGrabber::VideoSize() const
{
    return d->source ? d->source->size() : -1;
}

void TVideoGrabber::SetVideoSize(int index)
{
    if (d->source && index >= 0)
        d->source->setSize(index);
}

void TVideoGrabber::SetPreviewZoomSize(int percent)
{
    // Zero and negative percentages count as 1.
    d->zoom = std::max(percent, 1);
    fitToPicture();
    update();
}

int TVideoGrabber::PreviewZoomSize() const
{
    return d->zoom;
}

void TVideoGrabber::SetDisplayAutoSize(bool on)
{
    d->autoSize = on;
    fitToPicture();
}

bool TVideoGrabber::DisplayAutoSize() const
{
    return d->autoSize;
}

void TVideoGrabber::SetStoragePath(const QString &folder)
{
    d->storagePath = folder;
}

QString TVideoGrabber::StoragePath() const
{
    return d->storagePath;
}

bool TVideoGrabber::ShowDialog(TDialog dialog)
{
    if (!d->source)
        return false;
    // The dialog keeps the source while its own event loop runs; a source that fails meanwhile
    // is out of use but is freed only once the dialog has closed.
    videograbber::VideoSource &source = *d->source;
    // A count and not a flag: the dialog runs an event loop, from which another dialog can be
    // opened.
    ++d->dialogsOpen;
    bool shown = true;
    switch (dialog) {
    case dlg_VideoDevice:
        videograbber::ShowDevicePropertiesDialog(source, this);
        break;
    case dlg_StreamConfig:
        videograbber::ShowStreamFormatDialog(source, this);
        break;
    case dlg_VideoCrossbar:
        videograbber::ShowInputDialog(source, this);
        break;
    default:
        shown = false;
    }
    --d->dialogsOpen;
    // A source that failed during the dialog was kept by its own queued release, so it is freed
    // here.
    d->releaseFailed();
    return shown;
}

// The request only joins the queue. Its stamp rules out frames taken before the call, even if they
// arrive after it.
bool TVideoGrabber::CaptureFrameTo(TFrameCaptureDest dest, const QString &fileName)
{
    if (!d->previewing || !d->source)
        return false;
    d->requests.push_back({dest, fileName, videograbber::MonotonicMicros()});
    return true;
}

// This and the following accessors translate the enumeration value and leave the checks to
// Private, so they can be called with no device open.
bool TVideoGrabber::IsVideoQualitySettingAvailable(TVideoQuality setting) const
{
    return d->range(qualitySetting(setting)).available;
}

bool TVideoGrabber::VideoQualityAuto(TVideoQuality setting) const
{
    return d->isAuto(qualitySetting(setting));
}

int TVideoGrabber::VideoQualityMin(TVideoQuality setting) const
{
    return d->range(qualitySetting(setting)).min;
}

int TVideoGrabber::VideoQualityMax(TVideoQuality setting) const
{
    return d->range(qualitySetting(setting)).max;
}

int TVideoGrabber::VideoQualityStep(TVideoQuality setting) const
{
    return d->range(qualitySetting(setting)).step;
}

int TVideoGrabber::VideoQualityDefault(TVideoQuality setting) const
{
    return d->range(qualitySetting(setting)).def;
}

int TVideoGrabber::VideoQualityValue(TVideoQuality setting) const
{
    return d->value(qualitySetting(setting));
}

// False when the setting is unavailable; otherwise the source's own result.
bool TVideoGrabber::SetVideoQuality(TVideoQuality setting, bool autoMode, bool restoreDefault, int value)
{
    return d->set(qualitySetting(setting), autoMode, restoreDefault, value);
}

bool TVideoGrabber::IsCameraControlSettingAvailable(TCameraControl setting) const
{
    return d->range(cameraSetting(setting)).available;
}

bool TVideoGrabber::CameraControlAuto(TCameraControl setting) const
{
    return d->isAuto(cameraSetting(setting));
}

int TVideoGrabber::CameraControlMin(TCameraControl setting) const
{
    return d->range(cameraSetting(setting)).min;
}

int TVideoGrabber::CameraControlMax(TCameraControl setting) const
{
    return d->range(cameraSetting(setting)).max;
}

int TVideoGrabber::CameraControlStep(TCameraControl setting) const
{
    return d->range(cameraSetting(setting)).step;
}

int TVideoGrabber::CameraControlDefault(TCameraControl setting) const
{
    return d->range(cameraSetting(setting)).def;
}

int TVideoGrabber::CameraControlValue(TCameraControl setting) const
{
    return d->value(cameraSetting(setting));
}

bool TVideoGrabber::SetCameraControl(TCameraControl setting, bool autoMode, bool restoreDefault, int value)
{
    return d->set(cameraSetting(setting), autoMode, restoreDefault, value);
}

// Either flip shows from the next frame on; the picture already on screen is not redrawn.
void TVideoGrabber::SetVideoProcessingTopDown(bool on)
{
    d->flipVertical = on;
}

void TVideoGrabber::SetVideoProcessingLeftRight(bool on)
{
    d->flipHorizontal = on;
}

bool TVideoGrabber::VideoProcessingTopDown() const
{
    return d->flipVertical;
}

bool TVideoGrabber::VideoProcessingLeftRight() const
{
    return d->flipHorizontal;
}

QSize TVideoGrabber::FrameSize() const
{
    return d->frameSize;
}

double TVideoGrabber::FrameRate() const
{
    return d->source ? d->source->frameRate() : 0.0;
}

std::uint32_t TVideoGrabber::FrameCount() const
{
    return d->frameCount;
}

QImage TVideoGrabber::LastFrame() const
{
    return d->frame;
}

void TVideoGrabber::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (d->frame.isNull())
        return;
    // Truncates just as fitToPicture does, so picture and widget agree: 641 pixels at 50 % become
    // 320.
    const QRect target(0, 0, d->frame.width() * d->zoom / 100, d->frame.height() * d->zoom / 100);
    // A small frame can shrink to nothing: 48 lines at 1 % give 0.
    if (target.isEmpty())
        return;
    // Smoothing is for shrinking only; an enlarged picture keeps hard pixel edges.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, d->zoom < 100);
    painter.drawImage(target, d->frame);
}

// Creates the source for the selected device and connects its callbacks, without starting it. On
// failure the source stays null and `failed` is emitted before the return.
bool TVideoGrabber::openSource()
{
    if (d->device < 0)
        return false;
    const auto &entry = d->devices[std::size_t(d->device)];
    Failure why;
    d->source = entry.open(&why);
    if (!d->source) {
        emit failed(why);
        return false;
    }
    d->source->onFrame = [this](const QImage &bgr, std::int64_t stamp) { frameArrived(bgr, stamp); };
    // `failing` is only compared, never dereferenced, so it may outlive the source it names.
    d->source->onFailure = [this, failing = d->source.get()](const Failure &failure) {
        // The source has already let the device go and is out of use from now on; it is still
        // inside its own call, so it is freed from the event loop. A source opened meanwhile
        // is another one and stays.
        if (d->source.get() != failing)
            return;
        d->previewing = false;
        d->requests.clear();
        // Moving the source out leaves d->source null, so the next StartPreview opens the device
        // afresh.
        d->failed.push_back(std::move(d->source));
        QMetaObject::invokeMethod(
            this,
            [this, failure] {
                d->releaseFailed();
                emit failed(failure);
            },
            Qt::QueuedConnection);
    };
    return true;
}

// Stopping first also clears the preview flag and the waiting requests, so none of them carries
// over to the next source.
void TVideoGrabber::closeSource()
{
    StopPreview();
    d->source.reset();
}

void TVideoGrabber::fitToPicture()
{
    // The frame size is empty until a preview has started, and the widget then keeps its own size.
    if (!d->autoSize || d->frameSize.isEmpty())
        return;
    // For example, 640x480 at 150 % makes the widget 960x720.
    resize(d->frameSize.width() * d->zoom / 100, d->frameSize.height() * d->zoom / 100);
}

void TVideoGrabber::frameArrived(const QImage &bgr, std::int64_t stamp)
{
    // Drops a frame that arrives after the preview was stopped.
    if (!d->previewing)
        return;
    // mirrored takes the horizontal flag first. Without flips the image shares its pixels with
    // `bgr`.
    d->frame = d->flipVertical || d->flipHorizontal ? bgr.mirrored(d->flipHorizontal, d->flipVertical) : bgr;
    ++d->frameCount;
    const std::uint32_t number = ++d->frameNumber;
    // The frames may differ in size from what the source reported at the start; the widget follows
    // the frames.
    if (d->frame.size() != d->frameSize) {
        d->frameSize = d->frame.size();
        fitToPicture();
    }
    update();
    // One frame serves every request made before it. The comparison is strict: a request at 1000
    // is met by a frame at 1001, not at 1000. The queue is in time order, so the loop can stop at
    // the first request that is too new.
    while (!d->requests.empty() && d->requests.front().stamp < stamp) {
        Private::Request request = std::move(d->requests.front());
        d->requests.pop_front();
        // A deep copy for each request, so a handler that alters its bitmap affects neither the
        // live picture nor another capture.
        QImage copy = d->frame.copy();
        QPointer<TVideoGrabber> self(this);
        // Queued, so handlers run outside the source's frame callback and are free to stop the
        // preview or switch devices.
        QMetaObject::invokeMethod(
            this,
            [self, request, copy, number, stamp]() mutable {
                if (self)
                    self->deliverCapture(request.dest, request.fileName, copy, number, stamp);
            },
            Qt::QueuedConnection);
    }
    // Last: a receiver may change the device's settings, or the preview, right away.
    emit frameShown(stamp);
}

// Carries out one capture and reports it. A failure to encode or write still raises the event,
// with Success false.
void TVideoGrabber::deliverCapture(int dest, const QString &fileName, QImage &frame, std::uint32_t number,
                                   std::int64_t stamp)
{
    bool success = true;
    QString name = fileName;
    const auto kind = TFrameCaptureDest(dest);
    if (kind == fc_BmpFile || kind == fc_JpegFile) {
        if (name.isEmpty()) {
            const QString folder = d->storagePath.isEmpty() ? QDir::currentPath() : d->storagePath;
            // Frame 12 as a bitmap becomes Frame12.bmp in the storage folder, or in the current
            // directory if no folder is set.
            name = QDir(folder).filePath(
                QStringLiteral("Frame%1.%2")
                    .arg(number)
                    .arg(kind == fc_BmpFile ? QStringLiteral("bmp") : QStringLiteral("jpg")));
        }
        // Encoded in memory, then written whole or not at all, as every file of the program.
        QByteArray bytes;
        QBuffer buffer(&bytes);
        // The steps stop at the first failure, so a picture that cannot be encoded never reaches
        // the disk.
        success = buffer.open(QIODevice::WriteOnly) &&
                  frame.save(&buffer, kind == fc_BmpFile ? "BMP" : "JPG") &&
                  imgtools::WriteFileAtomically(QFile::encodeName(name), bytes, nullptr);
    } else if (kind == fc_Clipboard) {
        QGuiApplication::clipboard()->setImage(frame);
    }
    // The bitmap pointer refers to the queued call's own copy, which is gone once the handler
    // returns; destinations other than fc_TBitmap get null. `name` is the file name actually used,
    // including a generated one.
    if (OnFrameCaptureCompleted)
        OnFrameCaptureCompleted(this, kind == fc_TBitmap ? static_cast<void *>(&frame) : nullptr,
                                frame.width(), frame.height(), number, stamp, kind, name, success,
                                std::int32_t(number));
}
