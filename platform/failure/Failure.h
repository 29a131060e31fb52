// One way of reporting a failure across the image layer, the devices and the engine: functions
// return false and fill a `Failure *` (which may be null when the caller needs no reason).
//
// A failure keeps the lower layer's own English words (`english()`, what the command-line tools
// print) and the cause behind them, from which the program's message boxes get a Russian reason
// (`russian()`). System errors of the common kinds become causes of their own; any other keeps
// the system's text.
#pragma once

#include <QString>

class Failure
{
public:
    enum class Cause
    {
        Other,           // only the detail tells
        System,          // a system error of no kind below: the system's own text
        NoSpace,         // ENOSPC, EDQUOT
        AccessDenied,    // EACCES, EPERM
        ReadOnly,        // EROFS
        IsFolder,        // EISDIR, or a name that is an existing folder
        NotFound,        // ENOENT
        NoFolder,        // the folder a file goes into does not exist
        FileInPath,      // ENOTDIR, or a folder of the path that is a file
        TooLarge,        // EFBIG: the file exceeds what the file system or the process may write
        DeviceBusy,      // EBUSY
        DeviceGone,      // ENODEV, ENXIO: the device was unplugged or switched off
        NoDevice,        // no device found, or none of that name
        DeviceFault,     // the device did not deliver what it promised (its input/output failed)
        PaperJam,        // a scanner's paper jammed
        CoverOpen,       // a scanner's cover is open
        Refused,         // the device refused a setting
        NotRegularFile,  // a FIFO, a device or a socket where a file was meant
        Empty,           // a file with no bytes
        Damaged,         // a file whose data is cut short or does not decode
        UnknownFormat,   // a format that is neither read nor written here
        PictureTooLarge, // a picture larger than the image layer's allocation limit or a format's
        OutOfMemory,
        NoPicture,  // nothing to save
        NotWritten, // the file on disk is not what was written
        NoTexture,  // a frame (or its neighbour) with nothing to measure its position by
        NoMatch,    // a frame that does not match its neighbour (another scene, too large a move)
    };

    Failure() = default;
    // `detail` is the lower layer's own words; `subject` the file, folder or device it concerns
    // when that is not the one the caller names.
    explicit Failure(Cause cause, QString detail = {}, QString subject = {});
    // A system error: its cause from the number, and the system's text as the detail unless
    // one is given.
    static Failure FromErrno(int code, QString detail = {}, QString subject = {});
    static Cause CauseOfErrno(int code);

    Cause cause() const { return m_cause; }
    int systemError() const { return m_errno; } // 0 where there is none
    const QString &subject() const { return m_subject; }
    const QString &detail() const { return m_detail; }

    // The reason in English, as the command-line tools print it: the detail, or the cause's
    // English words when there is none.
    QString english() const;
    // The reason in Russian for the program's message boxes: the layer's own words where it
    // gave them (`withRussian`), else the cause, then the subject.
    QString russian() const;

    // The same failure about another file, folder or device.
    Failure about(const QString &subject) const;
    // The same failure with other English words (the tools' message around the lower one).
    Failure withDetail(const QString &detail) const;
    // The same failure told to the user in the words of a layer that speaks Russian itself
    // (a device's message naming the device): they stand as given, without the subject.
    Failure withRussian(const QString &text) const;

private:
    Cause m_cause = Cause::Other;
    int m_errno = 0;
    QString m_subject;
    QString m_detail;
    QString m_russian;
};

// Puts `failure` into `out` when the caller asked for it; always false, so that
// `return Fail(out, ...)` ends a function that failed.
bool Fail(Failure *out, Failure failure);
