// SANE behind a small facade: the library initialised once per process, one open device with
// its options, and the reading of one image (all its frames) into a 24-bit bitmap. Used by the
// scanner layer and its setup dialog on the UI thread only.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace scanner {

// Why an acquisition or an option change did not go through: the cause (NoDevice, PaperJam,
// CoverOpen, DeviceBusy, DeviceFault, OutOfMemory, AccessDenied, Refused), SANE's own words
// (`detail`, the cause's when empty) and, as the Russian reason, the scanner's words that the
// scan error message quotes ("замятие бумаги").
Failure ScannerFailure(Failure::Cause cause, const QString &detail = {});

struct DeviceInfo
{
    QString name;        // what sane_open takes, e.g. "test:0"
    QString description; // vendor, model and type for the user
};

// Initialises SANE once per process (sane_exit follows at process exit); false when it fails.
bool SaneAvailable();

// sane_init on first use, sane_exit at process exit; SANE_CONFIG_DIR must be set before.
// Lists the devices found now; empty when there are none.
QList<DeviceInfo> ListDevices();

// One option as the setup dialog shows it.
struct OptionInfo
{
    enum class Kind
    {
        Other,
        Bool,
        Int,
        Fixed,
        String
    };
    QString name;
    QString title;
    Kind kind = Kind::Other;
    bool active = false;
    bool settable = false;
    QString unit;         // "mm", "dpi", "pel" or empty
    QStringList choices;  // string or number list constraint
    double minimum = 0.0; // range constraint, when hasRange
    double maximum = 0.0;
    double step = 0.0;
    bool hasRange = false;
    QString value; // the current value as text
};

// Reading one image: `progress` gets the bytes read of the current frame and the frame's size
// (0 when the device does not know its height) after every read; it pumps events. `cancelled`
// is polled between reads.
struct ReadOutcome
{
    enum class End
    {
        Image,
        NoDocuments,
        Cancelled,
        Failed
    };
    End end = End::Failed;
    Failure failure; // why, with End::Failed
    QImage image;    // Format_BGR888, only with End::Image
};

// An open device: cancel before close on every path.
class SaneDevice
{
public:
    // Opens `name`; on failure `why` says why and the object holds no device.
    explicit SaneDevice(const QString &name, Failure *why = nullptr);
    ~SaneDevice();
    SaneDevice(const SaneDevice &) = delete;
    SaneDevice &operator=(const SaneDevice &) = delete;

    bool isOpen() const { return m_handle != nullptr; }

    QList<OptionInfo> options() const;
    // Sets the option of that name from its text form (numbers with a dot, booleans as
    // "true"/"false"); false with `why` set when the device refuses it or has no such option.
    bool setOption(const QString &name, const QString &value, Failure *why = nullptr);
    QString optionValue(const QString &name) const;
    // True when the selected source feeds documents one after another.
    bool feedsDocuments() const;

    // sane_start and sane_read up to the last frame of one image; `onProgress` runs after each
    // read and may call cancel().
    ReadOutcome readImage(const std::function<void(qint64 done, qint64 total)> &onProgress);
    // Asks the device to stop; the read under way ends with "cancelled". Every readImage starts
    // afresh, so a caller that means to stop for good must not start another.
    void cancel();

private:
    int findOption(const QString &name) const;
    // The current value of the option at that index in its text form; empty when it has none.
    QString valueAt(int index) const;

    void *m_handle = nullptr;
    bool m_cancelled = false;
};

} // namespace scanner
