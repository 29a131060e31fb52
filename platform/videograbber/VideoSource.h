// One opened video device as the grabber widget drives it: its standards, inputs, frame sizes,
// picture settings and streaming. Implemented by the V4L2 device and the built-in test camera.
//
// Threads: UI thread only. Frames are delivered through `onFrame` from the event loop while
// streaming; a device that goes away reports through `onFailure` once, after it has stopped and
// released everything.
//
// Contracts every backend keeps:
// - Frames: `onFrame` gets a Format_BGR888 image that the receiver may keep (QImage shares it).
//   The backend must never write into a frame the receiver still holds: before filling its
//   buffer again it checks `isDetached()` and takes a fresh image when it is not.
// - Messages: the failures that `start` and `onFailure` give carry the text built by the
//   backend, in Russian, as their `russian()`, ready to be shown to the user as it stands; the
//   owner adds nothing but the box. Their cause is DeviceBusy for a device another program
//   holds and DeviceGone for one unplugged.
// - Formats: `formats()` may begin with an entry of fourcc 0, "automatic": the backend picks the
//   pixel format itself (the V4L2 device does; the test camera has one fixed format only).
// - Geometry: `setSize`, `setFormat`, `setFrameRate` take effect at the next `start()`;
//   `setStandard` and `setInput` may restart a running stream themselves.
// - After `onFailure` the source is out of use: every call returns false or empty, and its
//   owner frees it once the call that reported has returned.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace videograbber {

// The picture settings the program drives: the eight video quality ones, then exposure and focus.
enum class Setting
{
    Brightness,
    Contrast,
    Hue,
    Saturation,
    Sharpness,
    Gamma,
    WhiteBalance,
    Gain,
    Exposure,
    Focus,
};
inline constexpr int kSettingCount = 10;

struct SettingRange
{
    bool available = false;
    bool hasAuto = false;
    int min = 0;
    int max = 0;
    int step = 0;
    int def = 0;
};

// One of the device's own controls, as its property dialog lists them.
struct DeviceControl
{
    enum class Kind
    {
        Integer,
        Boolean,
        Menu,
        Button
    };
    std::uint32_t id = 0;
    QString name;
    Kind kind = Kind::Integer;
    int min = 0;
    int max = 0;
    int step = 1;
    int def = 0;
    int value = 0;
    bool readOnly = false;
    bool inactive = false;
    QList<QPair<int, QString>> menu; // menu entries: value and name
};

// A pixel format the device offers, with its frame sizes and rates for the stream dialog.
struct StreamFormat
{
    std::uint32_t fourcc = 0;
    QString description;
};

class VideoSource
{
public:
    using FrameHandler = std::function<void(const QImage &bgr, std::int64_t stampUs)>;
    using FailureHandler = std::function<void(const Failure &failure)>;

    virtual ~VideoSource() = default;

    virtual QStringList standards() const = 0;
    virtual int standard() const = 0;
    virtual bool setStandard(int index) = 0;

    virtual QStringList inputs() const = 0;
    virtual int input() const = 0;
    virtual bool setInput(int index) = 0;

    // Ascending; the selection takes effect at the next start.
    virtual QList<QSize> sizes() const = 0;
    virtual int size() const = 0;
    virtual void setSize(int index) = 0;

    // Starts streaming; false with `why` set when the device refuses.
    virtual bool start(Failure *why = nullptr) = 0;
    virtual void stop() = 0;
    virtual bool streaming() const = 0;
    // The size of the frames delivered (after start).
    virtual QSize frameSize() const = 0;

    virtual SettingRange range(Setting s) const = 0;
    virtual bool isAuto(Setting s) const = 0;
    virtual int value(Setting s) const = 0;
    virtual bool set(Setting s, bool autoMode, bool restoreDefault, int value) = 0;

    // The device property page: every control the device has.
    virtual std::vector<DeviceControl> controls() const = 0;
    virtual bool setControl(std::uint32_t id, int value) = 0;

    // The stream format page: pixel formats and the frame rate (frames per second, 0 unknown).
    virtual std::vector<StreamFormat> formats() const = 0;
    virtual int format() const = 0;
    virtual void setFormat(int index) = 0; // takes effect at the next start, sizes may change
    virtual QList<double> frameRates() const = 0;
    virtual double frameRate() const = 0;
    virtual void setFrameRate(double fps) = 0; // at the next start

    FrameHandler onFrame;
    FailureHandler onFailure;
};

// A device the grabber can offer: its name and how to open it.
struct DeviceEntry
{
    QString name;
    // Opens the device; nullptr with `why` set when it cannot be opened.
    std::function<std::unique_ptr<VideoSource>(Failure *why)> open;
};

// Monotonic clock in microseconds, the time base of frame stamps and capture requests.
std::int64_t MonotonicMicros();

} // namespace videograbber
