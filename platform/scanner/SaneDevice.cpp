#include "SaneDevice.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <vector>

namespace scanner {
namespace {

// sane_init once per process; sane_exit when the process ends. Devices are closed before that,
// since the scanner layer closes its source after every acquisition.
class SaneLibrary
{
public:
    static bool ready()
    {
        static SaneLibrary library;
        return library.m_ready;
    }

private:
    SaneLibrary()
    {
        SANE_Int version = 0;
        m_ready = sane_init(&version, nullptr) == SANE_STATUS_GOOD;
    }
    ~SaneLibrary()
    {
        if (m_ready)
            sane_exit();
    }
    bool m_ready = false;
};

// The cause of a status that ends an acquisition or refuses a setting; GOOD, EOF and CANCELLED
// there mean that the device did not deliver.
Failure::Cause causeOf(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_JAMMED:
        return Failure::Cause::PaperJam;
    case SANE_STATUS_COVER_OPEN:
        return Failure::Cause::CoverOpen;
    case SANE_STATUS_DEVICE_BUSY:
        return Failure::Cause::DeviceBusy;
    case SANE_STATUS_NO_MEM:
        return Failure::Cause::OutOfMemory;
    case SANE_STATUS_ACCESS_DENIED:
        return Failure::Cause::AccessDenied;
    case SANE_STATUS_INVAL:
    case SANE_STATUS_UNSUPPORTED:
        return Failure::Cause::Refused;
    default:
        // Input/output errors, a feeder that runs dry in the middle of a page, a lamp that is
        // not ready: the device did not deliver what it promised.
        return Failure::Cause::DeviceFault;
    }
}

Failure failureOf(SANE_Status status, Failure::Cause cause)
{
    return ScannerFailure(cause, QString::fromUtf8(sane_strstatus(status)));
}

Failure failureOf(SANE_Status status)
{
    return failureOf(status, causeOf(status));
}

// The scanner's own words of a cause, as the scan error message quotes them.
QString scannerText(Failure::Cause cause)
{
    switch (cause) {
    case Failure::Cause::NoDevice:
        return QStringLiteral("сканер не найден");
    case Failure::Cause::PaperJam:
        return QStringLiteral("замятие бумаги");
    case Failure::Cause::CoverOpen:
        return QStringLiteral("открыта крышка сканера");
    case Failure::Cause::DeviceBusy:
        return QStringLiteral("сканер занят");
    case Failure::Cause::DeviceFault:
        return QStringLiteral("ошибка связи со сканером");
    case Failure::Cause::OutOfMemory:
        return QStringLiteral("недостаточно памяти");
    case Failure::Cause::AccessDenied:
        return QStringLiteral("нет доступа к сканеру");
    case Failure::Cause::Refused:
        return QStringLiteral("параметры не приняты");
    default:
        return QString();
    }
}

QString unitText(SANE_Unit unit)
{
    switch (unit) {
    case SANE_UNIT_MM:
        return QStringLiteral("mm");
    case SANE_UNIT_DPI:
        return QStringLiteral("dpi");
    case SANE_UNIT_PIXEL:
        return QStringLiteral("pel");
    default:
        return QString();
    }
}

QString numberText(SANE_Value_Type type, SANE_Word word)
{
    if (type == SANE_TYPE_FIXED)
        return QString::number(SANE_UNFIX(word), 'g', 10);
    return QString::number(word);
}

bool parseBool(const QString &text, bool &value)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1")) {
        value = true;
        return true;
    }
    if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0")) {
        value = false;
        return true;
    }
    return false;
}

// One sample of a row as an 8-bit value. Samples are counted across the row, so that in an RGB
// frame the sample of pixel x and channel c is 3 * x + c. 16-bit samples come in the host's
// byte order; their high byte is kept. In a 1-bit frame a set bit is full intensity, except in
// grey (line art), where it is black.
unsigned sampleAt(const unsigned char *row, int sample, int depth, bool grey)
{
    switch (depth) {
    case 1: {
        const bool set = (row[sample / 8] >> (7 - sample % 8)) & 1;
        return set != grey ? 255u : 0u;
    }
    case 16: {
        quint16 v;
        std::memcpy(&v, row + 2 * sample, 2);
        return v >> 8;
    }
    default:
        return row[sample];
    }
}

// Byte offset of a channel inside a Format_BGR888 pixel.
int bgrOffset(SANE_Frame frame)
{
    switch (frame) {
    case SANE_FRAME_RED:
        return 2;
    case SANE_FRAME_GREEN:
        return 1;
    default:
        return 0;
    }
}

// Copies a frame's rows into `image` (already sized): grey into all three channels, RGB into
// each, and a single colour of a three-pass scan into its own channel.
void storeFrame(const SANE_Parameters &p, const QByteArray &raw, int rows, QImage &image)
{
    const int width = std::min(p.pixels_per_line, image.width());
    rows = std::min(rows, image.height());
    const auto *data = reinterpret_cast<const unsigned char *>(raw.constData());
    const bool grey = p.format == SANE_FRAME_GRAY;
    for (int y = 0; y < rows; ++y) {
        const unsigned char *src = data + qsizetype(y) * p.bytes_per_line;
        unsigned char *dst = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            unsigned char *px = dst + 3 * x;
            if (p.format == SANE_FRAME_RGB) {
                px[2] = uchar(sampleAt(src, 3 * x, p.depth, false));
                px[1] = uchar(sampleAt(src, 3 * x + 1, p.depth, false));
                px[0] = uchar(sampleAt(src, 3 * x + 2, p.depth, false));
            } else if (grey) {
                px[0] = px[1] = px[2] = uchar(sampleAt(src, x, p.depth, true));
            } else {
                px[bgrOffset(p.format)] = uchar(sampleAt(src, x, p.depth, false));
            }
        }
    }
}

bool supported(const SANE_Parameters &p)
{
    const bool format = p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB ||
                        p.format == SANE_FRAME_RED || p.format == SANE_FRAME_GREEN ||
                        p.format == SANE_FRAME_BLUE;
    const bool depth = p.depth == 1 || p.depth == 8 || p.depth == 16;
    if (!format || !depth || p.pixels_per_line <= 0)
        return false;
    const qint64 samples = qint64(p.pixels_per_line) * (p.format == SANE_FRAME_RGB ? 3 : 1);
    return qint64(p.bytes_per_line) >= (samples * p.depth + 7) / 8;
}

// Waits a little for data of a non-blocking read, on the device's descriptor where it has one.
void awaitData(int fd)
{
    if (fd >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 20);
    } else {
        QThread::msleep(2);
    }
}

} // namespace

Failure ScannerFailure(Failure::Cause cause, const QString &detail)
{
    Failure failure(cause, detail);
    const QString text = scannerText(cause);
    return text.isEmpty() ? failure : failure.withRussian(text);
}

bool SaneAvailable()
{
    return SaneLibrary::ready();
}

namespace {

// The devices sane_get_devices reports, copied before the list is given back to SANE.
QList<DeviceInfo> probeDevices()
{
    QList<DeviceInfo> devices;
    const SANE_Device **list = nullptr;
    if (sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD || !list)
        return devices;
    for (int i = 0; list[i]; ++i) {
        const SANE_Device *d = list[i];
        const QString description =
            QStringList{QString::fromUtf8(d->vendor), QString::fromUtf8(d->model), QString::fromUtf8(d->type)}
                .join(QLatin1Char(' '))
                .simplified();
        devices.append({QString::fromUtf8(d->name), description});
    }
    return devices;
}

} // namespace

QList<DeviceInfo> ListDevices()
{
    if (!SaneLibrary::ready())
        return {};
    // Backends probe USB and the network, which takes seconds: the search runs beside the UI
    // thread, which keeps the windows painted and makes no SANE call until it has the answer.
    const bool gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    if (gui)
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    std::future<QList<DeviceInfo>> found = std::async(std::launch::async, probeDevices);
    while (found.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (gui)
        QGuiApplication::restoreOverrideCursor();
    return found.get();
}

SaneDevice::SaneDevice(const QString &name, Failure *why)
{
    if (!SaneLibrary::ready()) {
        Fail(why, ScannerFailure(Failure::Cause::NoDevice));
        return;
    }
    SANE_Handle handle = nullptr;
    const SANE_Status status = sane_open(name.toUtf8().constData(), &handle);
    if (status != SANE_STATUS_GOOD || !handle) {
        // sane_open reports a name that names no device as invalid data.
        Fail(why,
             status == SANE_STATUS_INVAL ? failureOf(status, Failure::Cause::NoDevice) : failureOf(status));
        return;
    }
    m_handle = handle;
}

SaneDevice::~SaneDevice()
{
    if (m_handle) {
        sane_cancel(m_handle);
        sane_close(m_handle);
    }
}

int SaneDevice::findOption(const QString &name) const
{
    if (!m_handle)
        return -1;
    const QByteArray wanted = name.toUtf8();
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor *d = sane_get_option_descriptor(m_handle, i);
        if (!d)
            return -1;
        if (d->name && wanted == d->name)
            return i;
    }
}

QString SaneDevice::optionValue(const QString &name) const
{
    const int index = findOption(name);
    return index < 0 ? QString() : valueAt(index);
}

QString SaneDevice::valueAt(int index) const
{
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(m_handle, index);
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || d->size <= 0 || d->type == SANE_TYPE_BUTTON ||
        d->type == SANE_TYPE_GROUP)
        return QString();
    std::vector<char> buffer(std::size_t(d->size) + 1, 0);
    if (sane_control_option(m_handle, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) !=
        SANE_STATUS_GOOD)
        return QString();
    switch (d->type) {
    case SANE_TYPE_BOOL:
        return *reinterpret_cast<SANE_Bool *>(buffer.data()) ? QStringLiteral("true")
                                                             : QStringLiteral("false");
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED:
        return numberText(d->type, *reinterpret_cast<SANE_Word *>(buffer.data()));
    case SANE_TYPE_STRING:
        return QString::fromUtf8(buffer.data());
    default:
        return QString();
    }
}

QList<OptionInfo> SaneDevice::options() const
{
    QList<OptionInfo> result;
    if (!m_handle)
        return result;
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor *d = sane_get_option_descriptor(m_handle, i);
        if (!d)
            break;
        if (d->type == SANE_TYPE_GROUP || !d->name || !*d->name)
            continue;
        OptionInfo info;
        info.name = QString::fromUtf8(d->name);
        info.title = QString::fromUtf8(d->title ? d->title : d->name);
        switch (d->type) {
        case SANE_TYPE_BOOL:
            info.kind = OptionInfo::Kind::Bool;
            break;
        case SANE_TYPE_INT:
            info.kind = OptionInfo::Kind::Int;
            break;
        case SANE_TYPE_FIXED:
            info.kind = OptionInfo::Kind::Fixed;
            break;
        case SANE_TYPE_STRING:
            info.kind = OptionInfo::Kind::String;
            break;
        default:
            break;
        }
        info.active = SANE_OPTION_IS_ACTIVE(d->cap);
        info.settable = SANE_OPTION_IS_SETTABLE(d->cap);
        info.unit = unitText(d->unit);
        switch (d->constraint_type) {
        case SANE_CONSTRAINT_STRING_LIST:
            for (const SANE_String_Const *s = d->constraint.string_list; s && *s; ++s)
                info.choices << QString::fromUtf8(*s);
            break;
        case SANE_CONSTRAINT_WORD_LIST:
            for (SANE_Int k = 1; d->constraint.word_list && k <= d->constraint.word_list[0]; ++k)
                info.choices << numberText(d->type, d->constraint.word_list[k]);
            break;
        case SANE_CONSTRAINT_RANGE: {
            const SANE_Range *r = d->constraint.range;
            const bool fixed = d->type == SANE_TYPE_FIXED;
            info.hasRange = true;
            info.minimum = fixed ? SANE_UNFIX(r->min) : r->min;
            info.maximum = fixed ? SANE_UNFIX(r->max) : r->max;
            info.step = fixed ? SANE_UNFIX(r->quant) : r->quant;
            break;
        }
        default:
            break;
        }
        info.value = valueAt(i);
        result.append(info);
    }
    return result;
}

bool SaneDevice::setOption(const QString &name, const QString &value, Failure *why)
{
    const Failure refused = ScannerFailure(Failure::Cause::Refused);
    const int index = findOption(name);
    if (index < 0)
        return Fail(why, refused);
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(m_handle, index);
    if (!SANE_OPTION_IS_SETTABLE(d->cap) || !SANE_OPTION_IS_ACTIVE(d->cap) || d->size <= 0)
        return Fail(why, refused);
    // Every value goes into a buffer of the option's own size; a string that is too long is
    // refused rather than cut.
    std::vector<char> buffer(std::size_t(d->size), 0);
    bool ok = false;
    switch (d->type) {
    case SANE_TYPE_BOOL: {
        bool b = false;
        ok = parseBool(value, b);
        *reinterpret_cast<SANE_Bool *>(buffer.data()) = b ? SANE_TRUE : SANE_FALSE;
        break;
    }
    case SANE_TYPE_INT: {
        const double v = value.toDouble(&ok);
        *reinterpret_cast<SANE_Word *>(buffer.data()) = SANE_Word(v);
        break;
    }
    case SANE_TYPE_FIXED: {
        const double v = value.toDouble(&ok);
        *reinterpret_cast<SANE_Word *>(buffer.data()) = SANE_FIX(v);
        break;
    }
    case SANE_TYPE_STRING: {
        const QByteArray bytes = value.toUtf8();
        ok = bytes.size() < qsizetype(buffer.size());
        if (ok)
            std::memcpy(buffer.data(), bytes.constData(), std::size_t(bytes.size()));
        break;
    }
    default:
        break;
    }
    if (!ok)
        return Fail(why, refused);
    SANE_Int info = 0;
    const SANE_Status status =
        sane_control_option(m_handle, index, SANE_ACTION_SET_VALUE, buffer.data(), &info);
    if (status != SANE_STATUS_GOOD)
        return Fail(why, status == SANE_STATUS_EOF || status == SANE_STATUS_CANCELLED
                             ? failureOf(status, Failure::Cause::Refused)
                             : failureOf(status));
    return true;
}

bool SaneDevice::feedsDocuments() const
{
    static const QRegularExpression feeder(QStringLiteral("adf|feeder|duplex"),
                                           QRegularExpression::CaseInsensitiveOption);
    return feeder.match(optionValue(QStringLiteral(SANE_NAME_SCAN_SOURCE))).hasMatch();
}

void SaneDevice::cancel()
{
    if (m_handle) {
        m_cancelled = true;
        sane_cancel(m_handle);
    }
}

ReadOutcome SaneDevice::readImage(const std::function<void(qint64, qint64)> &onProgress)
{
    ReadOutcome out;
    if (!m_handle) {
        out.failure = ScannerFailure(Failure::Cause::NoDevice);
        return out;
    }
    const auto fail = [&out](SANE_Status status) {
        out.end = status == SANE_STATUS_CANCELLED ? ReadOutcome::End::Cancelled : ReadOutcome::End::Failed;
        if (out.end == ReadOutcome::End::Failed)
            out.failure = failureOf(status);
        return out;
    };
    m_cancelled = false;
    QImage image;
    std::vector<char> chunk(64 * 1024);
    for (bool firstFrame = true;; firstFrame = false) {
        SANE_Status status = sane_start(m_handle);
        if (status == SANE_STATUS_NO_DOCS && firstFrame) {
            out.end = ReadOutcome::End::NoDocuments;
            return out;
        }
        if (status != SANE_STATUS_GOOD)
            return fail(status);
        SANE_Parameters p{};
        status = sane_get_parameters(m_handle, &p);
        if (status != SANE_STATUS_GOOD)
            return fail(status);
        if (!supported(p))
            return fail(SANE_STATUS_INVAL);
        // Non-blocking reads keep the window painted while the device is slow; a device that
        // cannot do them blocks in each read, and events are pumped between reads.
        const bool nonBlocking = sane_set_io_mode(m_handle, SANE_TRUE) == SANE_STATUS_GOOD;
        SANE_Int fd = -1;
        if (!nonBlocking || sane_get_select_fd(m_handle, &fd) != SANE_STATUS_GOOD)
            fd = -1;
        const qint64 total = p.lines > 0 ? qint64(p.lines) * p.bytes_per_line : 0;
        QByteArray raw;
        try {
            if (total > 0)
                raw.reserve(total);
        } catch (const std::bad_alloc &) {
            return fail(SANE_STATUS_NO_MEM);
        }
        for (;;) {
            // With a descriptor, wait until it says data is there rather than asking in vain.
            if (fd >= 0)
                awaitData(fd);
            SANE_Int length = 0;
            status = sane_read(m_handle, reinterpret_cast<SANE_Byte *>(chunk.data()), SANE_Int(chunk.size()),
                               &length);
            if (status == SANE_STATUS_EOF)
                break;
            if (status == SANE_STATUS_NO_DOCS && firstFrame && raw.isEmpty()) {
                out.end = ReadOutcome::End::NoDocuments;
                return out;
            }
            if (status != SANE_STATUS_GOOD)
                return fail(m_cancelled ? SANE_STATUS_CANCELLED : status);
            if (length > 0) {
                try {
                    raw.append(chunk.data(), length);
                } catch (const std::bad_alloc &) {
                    return fail(SANE_STATUS_NO_MEM);
                }
            } else if (nonBlocking && fd < 0) {
                awaitData(fd);
            }
            if (onProgress)
                onProgress(raw.size(), total);
        }
        // A device stopped by cancel may end the frame as if it were complete.
        if (m_cancelled) {
            out.end = ReadOutcome::End::Cancelled;
            return out;
        }
        const qint64 received = raw.size() / p.bytes_per_line;
        // A frame shorter than announced is a page cut short, not an image.
        if (p.lines > 0 && received < p.lines)
            return fail(SANE_STATUS_IO_ERROR);
        const int rows = int(p.lines > 0 ? p.lines : received);
        if (rows <= 0)
            return fail(SANE_STATUS_IO_ERROR);
        if (image.isNull()) {
            image = QImage(p.pixels_per_line, rows, QImage::Format_BGR888);
            if (image.isNull())
                return fail(SANE_STATUS_NO_MEM);
            image.fill(Qt::black);
        }
        storeFrame(p, raw, rows, image);
        if (p.last_frame)
            break;
    }
    out.end = ReadOutcome::End::Image;
    out.image = image;
    return out;
}

} // namespace scanner
