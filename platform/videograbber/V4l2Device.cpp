/*
 * Captures video from Linux V4L2 nodes and hands it on as BGR images. V4l2Devices() lists the
 * nodes and OpenV4l2Device() opens one; start() then runs negotiate() and startStreaming(), a
 * socket notifier calls readFrames() when the descriptor is readable, and each good buffer passes
 * through convert() to onFrame. Size, format and rate are only stored until the next start(),
 * while input and standard changes go to the driver at once with the stream stopped around them.
 * Device calls other than poll() go through V4l2Seam. A lost device ends in fail(), after which
 * start() refuses.
 */
#include "V4l2Device.h"

#include "V4l2Seam.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace videograbber {

namespace {

// The number asked for. The driver may grant another, and startStreaming() goes by the granted
// one.
constexpr int kBufferCount = 4;

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

Failure busyFailure(const QString &name)
{
    // A device held by another program gets this wording both when it is opened and when start()
    // meets EBUSY.
    return Failure::FromErrno(EBUSY, {}, name)
        .withRussian(
            QStringLiteral("Не удалось открыть видеоустройство «%1»: устройство занято другой программой.")
                .arg(name));
}

Failure openFailure(const QString &name, int code)
{
    // The code comes in as an argument, since building these strings may itself change errno.
    return Failure::FromErrno(code, {}, name)
        .withRussian(
            QStringLiteral("Не удалось открыть видеоустройство «%1»: %2").arg(name, systemText(code)));
}

Failure unpluggedFailure(const QString &name)
{
    return Failure(Failure::Cause::DeviceGone, {}, name)
        .withRussian(QStringLiteral("Видеоустройство «%1» отключено. Просмотр остановлен.").arg(name));
}

QString fixedText(const __u8 *text, std::size_t size)
{
    // A name may fill its array without a closing zero, so the search for the end is bounded by
    // the array's size.
    return QString::fromUtf8(reinterpret_cast<const char *>(text),
                             int(strnlen(reinterpret_cast<const char *>(text), size)));
}

bool gone(int error)
{
    // readFrames() gives the device up on these errors; on others, such as EAGAIN, it waits for
    // the next wake-up.
    return error == ENODEV || error == EIO;
}

// The value control of each setting and its automatic mode (0 where there is none).
struct SettingIds
{
    std::uint32_t value;
    std::uint32_t automatic;
};

// Indexed by casting a Setting, so the rows must keep that enum's order. Exposure differs from the
// rest: its automatic control is a menu and not a switch, which isAuto() and set() allow for.
constexpr std::array<SettingIds, kSettingCount> kIds{{
    {V4L2_CID_BRIGHTNESS, V4L2_CID_AUTOBRIGHTNESS},
    {V4L2_CID_CONTRAST, 0},
    {V4L2_CID_HUE, V4L2_CID_HUE_AUTO},
    {V4L2_CID_SATURATION, 0},
    {V4L2_CID_SHARPNESS, 0},
    {V4L2_CID_GAMMA, 0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE},
    {V4L2_CID_GAIN, V4L2_CID_AUTOGAIN},
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO},
    {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO},
}};

// Sizes offered for a device that gives ranges or no list: those of them the device accepts.
constexpr std::array<std::pair<int, int>, 16> kCommonSizes{{{160, 120},
                                                            {176, 144},
                                                            {320, 240},
                                                            {352, 288},
                                                            {640, 480},
                                                            {720, 480},
                                                            {720, 576},
                                                            {800, 600},
                                                            {1024, 768},
                                                            {1280, 720},
                                                            {1280, 960},
                                                            {1280, 1024},
                                                            {1600, 1200},
                                                            {1920, 1080},
                                                            {2592, 1944},
                                                            {3840, 2160}}};

bool sizeLess(QSize a, QSize b)
{
    // Width decides first, then height: 720 x 480 comes before 720 x 576, and both before 800 x
    // 600. The sorting in refreshSizes() and the search in init() must share this order.
    return a.width() != b.width() ? a.width() < b.width() : a.height() < b.height();
}

// The device's descriptor, closed once through the seam.
class SeamFd
{
public:
    // Takes over the descriptor; a negative one means that there is nothing to close.
    SeamFd(V4l2Seam &seam, int fd) : m_seam(&seam), m_fd(fd) {}
    ~SeamFd() { reset(); }
    SeamFd(const SeamFd &) = delete;
    SeamFd &operator=(const SeamFd &) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        // The member becomes -1 before the close, so a later reset() or the destructor does
        // nothing.
        if (m_fd >= 0)
            m_seam->close(std::exchange(m_fd, -1));
    }

private:
    V4l2Seam *m_seam;
    int m_fd;
};

// One memory-mapped capture buffer, unmapped once through the seam.
class Mapping
{
public:
    Mapping(V4l2Seam &seam, void *address, std::size_t length)
        : m_seam(&seam), m_address(address), m_length(length)
    {
    }
    // Expects a mapping that succeeded: startStreaming() tests for MAP_FAILED before it makes a
    // Mapping.
    ~Mapping() { m_seam->munmap(m_address, m_length); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(m_address); }
    std::size_t length() const { return m_length; }

private:
    V4l2Seam *m_seam;
    void *m_address;
    std::size_t m_length;
};

struct ConverterDeleter
{
    void operator()(v4lconvert_data *data) const { v4lconvert_destroy(data); }
};
using Converter = std::unique_ptr<v4lconvert_data, ConverterDeleter>;

// libv4lconvert's own ioctls go to the same seam as ours.
int forwardIoctl(void *seam, int fd, unsigned long request, void *arg)
{
    // The untyped pointer is the one init() gives to v4lconvert_create_with_dev_ops(), so that has
    // to be a V4l2Seam.
    return static_cast<V4l2Seam *>(seam)->ioctl(fd, request, arg);
}

ssize_t forwardRead(void *seam, int fd, void *buffer, size_t length)
{
    return static_cast<V4l2Seam *>(seam)->read(fd, buffer, length);
}

ssize_t refuseWrite(void *, int, const void *, size_t)
{
    // Sets errno as a failing write() would, so the library sees an ordinary error.
    errno = EINVAL;
    return -1;
}

// Named fields: the reserved ones must stay null, as the plugin API asks.
const libv4l_dev_ops kForwardOps = {
    .init = nullptr,
    .close = nullptr,
    .ioctl = forwardIoctl,
    .read = forwardRead,
    .write = refuseWrite,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
};

// The device is idle, streaming or given up. A non-null m_notifier means streaming; a null
// m_converter after a successful init() means given up, with the descriptor closed as well.
class V4l2Device final : public VideoSource
{
public:
    // Owns fd from here on, so it is closed even if init() fails. The seam is only referenced and
    // has to outlive the device.
    V4l2Device(V4l2Seam &seam, int fd, QString name) : m_seam(seam), m_fd(seam, fd), m_name(std::move(name))
    {
    }
    // The members are destroyed after this body, so the descriptor is still open for the ioctls
    // that end the stream.
    ~V4l2Device() override { stopStreaming(); }

    // Has to succeed before anything else is called: the converter, the format list and the size
    // list are all filled here.
    bool init(Failure *why)
    {
        v4l2_capability cap{};
        if (xioctl(VIDIOC_QUERYCAP, &cap) < 0)
            return Fail(why, openFailure(m_name, errno));
        m_converter.reset(v4lconvert_create_with_dev_ops(m_fd.get(), &m_seam, &kForwardOps));
        if (!m_converter)
            return Fail(why, Failure(Failure::Cause::Other, QStringLiteral("no frame conversion"), m_name)
                                 .withRussian(QStringLiteral("Не удалось открыть видеоустройство «%1»: нет "
                                                             "преобразования кадров.")
                                                  .arg(m_name)));
        v4l2_fmtdesc desc{};
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Asking past the last entry fails, and that ends the loop. Inputs and standards are
        // listed in the same way.
        for (desc.index = 0; xioctl(VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
            m_formats.push_back({desc.pixelformat, fixedText(desc.description, sizeof desc.description)});
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Starts from the size the device is set to now, or 640 x 480 if it does not tell.
        const QSize wanted = xioctl(VIDIOC_G_FMT, &current) == 0
                                 ? QSize(int(current.fmt.pix.width), int(current.fmt.pix.height))
                                 : QSize(640, 480);
        refreshSizes();
        m_size = 0;
        // The list is sorted, so the last hit is the largest size not above the wanted one: for
        // 700 x 500, a list of 320 x 240, 640 x 480 and 1280 x 720 gives 640 x 480. If all are
        // larger, the first one stays chosen.
        for (int i = 0; i < m_sizes.size(); ++i)
            if (!sizeLess(wanted, m_sizes[i]))
                m_size = i;
        return true;
    }

    // Standards of the current input.
    QStringList standards() const override
    {
        QStringList names;
        for (const auto &s : enumStandards())
            names << s.second;
        return names;
    }
    int standard() const override
    {
        v4l2_std_id id = 0;
        if (xioctl(VIDIOC_G_STD, &id) < 0)
            return -1;
        const auto list = enumStandards();
        // Standard ids are sets of bits. An exact match wins; failing that, the second loop takes
        // the first entry that shares a bit, such as one covering several PAL variants when the
        // driver names just one of them.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].first == id)
                return int(i);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].first & id)
                return int(i);
        return -1;
    }
    bool setStandard(int index) override
    {
        const auto list = enumStandards();
        if (index < 0 || index >= int(list.size()))
            return false;
        v4l2_std_id id = list[std::size_t(index)].first;
        // The result tells of the change alone; a stream that fails to restart is reported through
        // onFailure.
        return whileStopped([&] { return xioctl(VIDIOC_S_STD, &id) == 0; });
    }

    QStringList inputs() const override
    {
        QStringList names;
        v4l2_input in{};
        for (in.index = 0; xioctl(VIDIOC_ENUMINPUT, &in) == 0; ++in.index)
            names << fixedText(in.name, sizeof in.name);
        return names;
    }
    int input() const override
    {
        int index = -1;
        return xioctl(VIDIOC_G_INPUT, &index) == 0 ? index : -1;
    }
    bool setInput(int index) override
    {
        if (index < 0)
            return false;
        return whileStopped([&] { return xioctl(VIDIOC_S_INPUT, &index) == 0; });
    }

    QList<QSize> sizes() const override { return m_sizes; }
    int size() const override { return m_size; }
    void setSize(int index) override
    {
        // Stored only: negotiate() passes the size to the driver at the next start().
        if (index >= 0 && index < m_sizes.size())
            m_size = index;
    }

    bool start(Failure *why = nullptr) override
    {
        if (m_notifier)
            return true;
        // A message left from an earlier attempt would hide the real reason of a new failure.
        m_convertError.clear();
        // No ioctl is made in this case, so errno is set by hand for the report below.
        if (!m_converter) // given up after a failure
            errno = ENODEV;
        if (!m_converter || !negotiate() || !startStreaming()) {
            // Saved at once, as the ioctls in stopStreaming() may overwrite errno.
            const int code = errno;
            // Undoes whatever part of the setup was done. The descriptor and converter stay, so
            // start() can be tried again.
            stopStreaming();
            if (code == EBUSY)
                return Fail(why, busyFailure(m_name));
            const Failure failure = m_convertError.isEmpty()
                                        ? Failure::FromErrno(code, {}, m_name)
                                        : Failure(Failure::Cause::Other, m_convertError, m_name);
            return Fail(why, failure.withRussian(
                                 QStringLiteral("Не удалось запустить просмотр видеоустройства «%1»: %2")
                                     .arg(m_name, failure.english())));
        }
        return true;
    }
    void stop() override { stopStreaming(); }
    bool streaming() const override { return m_notifier != nullptr; }
    QSize frameSize() const override { return m_frame.size(); }

    SettingRange range(Setting s) const override
    {
        SettingRange r;
        v4l2_queryctrl q{};
        // Only an integer control counts as a setting with a range; a menu or switch under the
        // same id leaves the setting unavailable.
        if (!queryControl(kIds[std::size_t(s)].value, q) || q.type != V4L2_CTRL_TYPE_INTEGER)
            return r;
        r.available = true;
        r.min = q.minimum;
        r.max = q.maximum;
        r.step = q.step;
        r.def = q.default_value;
        v4l2_queryctrl a{};
        r.hasAuto = kIds[std::size_t(s)].automatic != 0 && queryControl(kIds[std::size_t(s)].automatic, a);
        return r;
    }
    bool isAuto(Setting s) const override
    {
        if (!range(s).hasAuto)
            return false;
        int value = 0;
        if (!getControl(kIds[std::size_t(s)].automatic, value))
            return false;
        // In the exposure menu full automatic is 0 and manual is 1, so a plain test for non-zero
        // would turn the two round.
        return s == Setting::Exposure ? value != V4L2_EXPOSURE_MANUAL : value != 0;
    }
    int value(Setting s) const override
    {
        int value = 0;
        return range(s).available && getControl(kIds[std::size_t(s)].value, value) ? value : 0;
    }
    bool set(Setting s, bool autoMode, bool restoreDefault, int value) override
    {
        const SettingRange r = range(s);
        if (!r.available)
            return false;
        const std::uint32_t automatic = kIds[std::size_t(s)].automatic;
        // In automatic mode neither value nor restoreDefault is looked at.
        if (r.hasAuto && autoMode)
            return setControl(automatic, s == Setting::Exposure ? exposureAutoMode() : 1);
        // Manual first: many cameras refuse the value while the automatic mode is on.
        if (r.hasAuto && !setControl(automatic, s == Setting::Exposure ? V4L2_EXPOSURE_MANUAL : 0))
            return false;
        // The value is passed on unclamped, and the driver's answer is the result. Restoring the
        // default leaves the automatic mode off too.
        return setControl(kIds[std::size_t(s)].value, restoreDefault ? r.def : value);
    }

    std::vector<DeviceControl> controls() const override
    {
        std::vector<DeviceControl> list;
        v4l2_queryctrl q{};
        // With this flag the driver answers with the next control above the given id and writes
        // that control's id into q. The flag is therefore added again on each turn, until no
        // control is left and the call fails.
        q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (xioctl(VIDIOC_QUERYCTRL, &q) == 0) {
            addControl(q, list);
            q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        if (list.empty()) {
            // Drivers without the enumeration flag: the user and camera classes by number.
            for (std::uint32_t id = V4L2_CID_BASE; id < V4L2_CID_LASTP1; ++id)
                if (queryControl(id, q, true))
                    addControl(q, list);
            // Both loops accept any type, so that buttons get through as well; addControl() then
            // drops the types it has no kind for.
            for (std::uint32_t id = V4L2_CID_CAMERA_CLASS_BASE; id < V4L2_CID_CAMERA_CLASS_BASE + 40; ++id)
                if (queryControl(id, q, true))
                    addControl(q, list);
        }
        return list;
    }
    bool setControl(std::uint32_t id, int value) override
    {
        // Goes straight to the driver: unlike set(), it does not leave an automatic mode first.
        v4l2_control c{id, value};
        return xioctl(VIDIOC_S_CTRL, &c) == 0;
    }

    std::vector<StreamFormat> formats() const override
    {
        // Entry 0 is the automatic choice, so each device format sits one place above its index in
        // m_formats.
        std::vector<StreamFormat> list{{0, QStringLiteral("Автоматический выбор")}};
        list.insert(list.end(), m_formats.begin(), m_formats.end());
        return list;
    }
    int format() const override { return m_format; }
    void setFormat(int index) override
    {
        // An index equal to the size of m_formats is valid, because entry 0 is not part of that
        // list.
        if (index < 0 || index > int(m_formats.size()) || index == m_format)
            return;
        // The size is carried over by its dimensions, since the old index may mean another size in
        // the new list. If it is missing there, indexOf() gives -1 and the first size is chosen.
        const QSize old = m_sizes.value(m_size);
        m_format = index;
        refreshSizes();
        m_size = std::max(0, int(m_sizes.indexOf(old)));
    }
    QList<double> frameRates() const override
    {
        QList<double> rates;
        v4l2_frmivalenum e{};
        e.pixel_format = sourceFourcc();
        e.width = std::uint32_t(m_sizes.value(m_size).width());
        e.height = std::uint32_t(m_sizes.value(m_size).height());
        for (e.index = 0; xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e) == 0; ++e.index) {
            if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                // The driver gives seconds per frame, so the rate is the inverse: 1/30 gives 30. A
                // zero numerator would divide by zero and is skipped.
                if (e.discrete.numerator)
                    rates << double(e.discrete.denominator) / e.discrete.numerator;
            } else {
                // A range contributes only its two ends, the shortest interval being the highest
                // rate. One answer describes the whole range, so the loop ends after it.
                if (e.stepwise.min.numerator)
                    rates << double(e.stepwise.min.denominator) / e.stepwise.min.numerator;
                if (e.stepwise.max.numerator)
                    rates << double(e.stepwise.max.denominator) / e.stepwise.max.numerator;
                break;
            }
        }
        std::sort(rates.begin(), rates.end(), std::greater<>());
        // unique() drops only equal neighbours, which the sort has brought together.
        rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
        return rates;
    }
    double frameRate() const override
    {
        // A chosen rate is given back as asked for, whatever the device made of it.
        if (m_rate > 0)
            return m_rate;
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_G_PARM, &p) < 0 || !p.parm.capture.timeperframe.numerator)
            return 0;
        return double(p.parm.capture.timeperframe.denominator) / p.parm.capture.timeperframe.numerator;
    }
    // Takes effect in negotiate() at the next start(); 0 or less leaves the device's own rate.
    void setFrameRate(double fps) override { m_rate = fps; }

private:
    int xioctl(unsigned long request, void *arg) const { return m_seam.ioctl(m_fd.get(), request, arg); }

    std::vector<std::pair<v4l2_std_id, QString>> enumStandards() const
    {
        std::vector<std::pair<v4l2_std_id, QString>> list;
        v4l2_standard s{};
        for (s.index = 0; xioctl(VIDIOC_ENUMSTD, &s) == 0; ++s.index)
            list.emplace_back(s.id, fixedText(s.name, sizeof s.name));
        return list;
    }

    // Runs a change the device refuses while streaming with its own streaming stopped around it.
    template <typename Change> bool whileStopped(Change change)
    {
        const bool wasStreaming = streaming();
        if (wasStreaming)
            stopStreaming();
        const bool ok = change();
        Failure why;
        // A stream that cannot be resumed gives the device up, even if the change itself worked;
        // ok still reports only the change.
        if (wasStreaming && !start(&why))
            fail(why);
        return ok;
    }

    bool queryControl(std::uint32_t id, v4l2_queryctrl &q, bool anyType = false) const
    {
        // Cleared first, because controls() passes the same structure in again and again.
        q = {};
        q.id = id;
        if (xioctl(VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
            return false;
        return anyType || q.type == V4L2_CTRL_TYPE_INTEGER || q.type == V4L2_CTRL_TYPE_BOOLEAN ||
               q.type == V4L2_CTRL_TYPE_MENU;
    }
    bool getControl(std::uint32_t id, int &value) const
    {
        v4l2_control c{id, 0};
        if (xioctl(VIDIOC_G_CTRL, &c) < 0)
            return false;
        value = c.value;
        return true;
    }
    // Full automatic exposure where offered, else aperture priority.
    int exposureAutoMode() const
    {
        v4l2_querymenu m{};
        m.id = V4L2_CID_EXPOSURE_AUTO;
        m.index = V4L2_EXPOSURE_AUTO;
        return xioctl(VIDIOC_QUERYMENU, &m) == 0 ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_APERTURE_PRIORITY;
    }

    void addControl(const v4l2_queryctrl &q, std::vector<DeviceControl> &list) const
    {
        if (q.flags & V4L2_CTRL_FLAG_DISABLED)
            return;
        DeviceControl c;
        c.id = q.id;
        c.name = fixedText(q.name, sizeof q.name);
        c.min = q.minimum;
        c.max = q.maximum;
        // A step of 0 from the driver is raised to 1.
        c.step = std::max<int>(q.step, 1);
        c.def = q.default_value;
        // A grabbed control cannot be changed for the time being, so it is shown as read-only like
        // a permanent one.
        c.readOnly = q.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED);
        c.inactive = q.flags & V4L2_CTRL_FLAG_INACTIVE;
        switch (q.type) {
        case V4L2_CTRL_TYPE_INTEGER:
            c.kind = DeviceControl::Kind::Integer;
            break;
        case V4L2_CTRL_TYPE_BOOLEAN:
            c.kind = DeviceControl::Kind::Boolean;
            break;
        case V4L2_CTRL_TYPE_BUTTON:
            c.kind = DeviceControl::Kind::Button;
            break;
        case V4L2_CTRL_TYPE_MENU: {
            c.kind = DeviceControl::Kind::Menu;
            v4l2_querymenu m{};
            m.id = q.id;
            // A menu may have gaps. An index the driver refuses is left out, and the others keep
            // their own number, which is the value to set.
            for (int i = q.minimum; i <= q.maximum; ++i) {
                m.index = std::uint32_t(i);
                if (xioctl(VIDIOC_QUERYMENU, &m) == 0)
                    c.menu.append({i, fixedText(m.name, sizeof m.name)});
            }
            break;
        }
        // Class headings, strings and other types without a kind get no entry.
        default:
            return;
        }
        // A button has no value to read. For the other kinds a failed read still leaves the
        // control in the list.
        if (c.kind != DeviceControl::Kind::Button)
            getControl(q.id, c.value);
        list.push_back(c);
    }

    // The pixel format chosen in the stream dialog, or 0 for libv4lconvert's choice.
    std::uint32_t sourceFourcc() const
    {
        // Entry 1 of formats() is m_formats[0], hence the step back by one.
        return m_format > 0 ? m_formats[std::size_t(m_format - 1)].fourcc : 0;
    }

    void refreshSizes()
    {
        QList<QSize> list;
        // The automatic choice gathers the sizes of all formats, a chosen format only its own.
        for (std::size_t f = 0; f < m_formats.size(); ++f)
            if (m_format == 0 || int(f) == m_format - 1)
                addSizes(m_formats[f].fourcc, list);
        // Several formats often share a size. Sorting puts the doubles side by side for unique()
        // and gives init() the order its search needs.
        std::sort(list.begin(), list.end(), sizeLess);
        list.erase(std::unique(list.begin(), list.end()), list.end());
        m_sizes = list;
    }

    void addSizes(std::uint32_t fourcc, QList<QSize> &list)
    {
        v4l2_frmsizeenum e{};
        e.pixel_format = fourcc;
        // This test has already fetched entry 0, so the loop adds it before asking for the next
        // one.
        if (xioctl(VIDIOC_ENUM_FRAMESIZES, &e) == 0 && e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            do
                list << QSize(int(e.discrete.width), int(e.discrete.height));
            while (++e.index, xioctl(VIDIOC_ENUM_FRAMESIZES, &e) == 0);
            return;
        }
        // A range, or no list at all: the common sizes the device takes as they are.
        const bool ranged =
            e.index == 0 && (e.type == V4L2_FRMSIZE_TYPE_STEPWISE || e.type == V4L2_FRMSIZE_TYPE_CONTINUOUS);
        // A range is tested before the driver is asked: with a largest size of 1280 x 1024, 1600 x
        // 1200 is passed over at once.
        for (const auto &[w, h] : kCommonSizes) {
            if (ranged &&
                (std::uint32_t(w) > e.stepwise.max_width || std::uint32_t(h) > e.stepwise.max_height ||
                 std::uint32_t(w) < e.stepwise.min_width || std::uint32_t(h) < e.stepwise.min_height))
                continue;
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f.fmt.pix.width = std::uint32_t(w);
            f.fmt.pix.height = std::uint32_t(h);
            f.fmt.pix.pixelformat = fourcc;
            f.fmt.pix.field = V4L2_FIELD_ANY;
            // TRY_FMT leaves the device as it is and may succeed with an altered size, so the call
            // counts only if the size comes back unchanged.
            if (xioctl(VIDIOC_TRY_FMT, &f) == 0 && f.fmt.pix.width == std::uint32_t(w) &&
                f.fmt.pix.height == std::uint32_t(h))
                list << QSize(w, h);
        }
        // The largest size of a range need not be a common one, so it is added by itself;
        // refreshSizes() removes it again if it is a double.
        if (ranged)
            list << QSize(int(e.stepwise.max_width), int(e.stepwise.max_height));
    }

    // Sets the device's format for BGR frames of the chosen size.
    bool negotiate()
    {
        const QSize wanted = m_sizes.value(m_size, QSize(640, 480));
        v4l2_format dest{};
        dest.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        dest.fmt.pix.width = std::uint32_t(wanted.width());
        dest.fmt.pix.height = std::uint32_t(wanted.height());
        dest.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        dest.fmt.pix.field = V4L2_FIELD_ANY;
        v4l2_format src{};
        // A chosen format becomes the source with the wanted size. Otherwise the converter picks a
        // source format that it can turn into dest and fills in src.
        if (const std::uint32_t fourcc = sourceFourcc()) {
            src = dest;
            src.fmt.pix.pixelformat = fourcc;
        } else if (v4lconvert_try_format(m_converter.get(), &dest, &src) < 0) {
            m_convertError = QString::fromLocal8Bit(v4lconvert_get_error_message(m_converter.get()));
            return false;
        }
        // The driver may adjust src in this call, so the frame's size and layout below come from
        // src and not from wanted.
        if (xioctl(VIDIOC_S_FMT, &src) < 0)
            return false;
        m_src = src;
        m_dest = dest;
        m_dest.fmt.pix.width = src.fmt.pix.width;
        m_dest.fmt.pix.height = src.fmt.pix.height;
        m_dest.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        m_dest.fmt.pix.bytesperline = src.fmt.pix.width * 3;
        // The byte count that convert() expects of a full frame: 640 x 480 gives 921600.
        m_dest.fmt.pix.sizeimage = src.fmt.pix.width * src.fmt.pix.height * 3;
        m_frame = QImage(int(src.fmt.pix.width), int(src.fmt.pix.height), QImage::Format_BGR888);
        if (m_rate > 0) {
            v4l2_streamparm p{};
            p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // The interval is written with a fixed numerator to keep three decimals of the rate:
            // 29.97 becomes 1000/29970. It is sent after the format, because the rates a device
            // offers depend on format and size.
            p.parm.capture.timeperframe = {1000, std::uint32_t(m_rate * 1000.0 + 0.5)};
            xioctl(VIDIOC_S_PARM, &p); // a device without rate control keeps its own
        }
        return true;
    }

    bool startStreaming()
    {
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(VIDIOC_REQBUFS, &req) < 0)
            return false;
        // Set as soon as the driver has agreed, so that stopStreaming() releases the buffers even
        // if a later step fails.
        m_requested = true;
        if (req.count == 0) {
            // The call itself succeeded and left no error, but start() builds its report from
            // errno.
            errno = ENOMEM;
            return false;
        }
        for (std::uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            // Fills in the length and offset that the mapping needs.
            if (xioctl(VIDIOC_QUERYBUF, &buf) < 0)
                return false;
            void *address =
                m_seam.mmap(buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), buf.m.offset);
            if (address == MAP_FAILED)
                return false;
            // Stored before QBUF can fail, so that it is unmapped in any case. Its place in
            // m_buffers equals the driver's buffer index, which convert() relies on.
            m_buffers.push_back(std::make_unique<Mapping>(m_seam, address, buf.length));
            if (xioctl(VIDIOC_QBUF, &buf) < 0)
                return false;
        }
        // All buffers are queued by now, so the driver has somewhere to put the first frames.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(VIDIOC_STREAMON, &type) < 0)
            return false;
        m_streamOn = true;
        // Made last, since streaming() reports true from the moment the notifier exists.
        m_notifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readFrames(); });
        return true;
    }

    // Notifier first (no more wake-ups), then the stream, the mappings and the buffers.
    void stopStreaming()
    {
        if (m_notifier)
            m_notifier->setEnabled(false);
        m_notifier.reset();
        // After fail() the descriptor is closed and the steps below are already done; the
        // destructor still comes through here.
        if (m_fd.get() < 0)
            return;
        if (m_streamOn) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(VIDIOC_STREAMOFF, &type);
            m_streamOn = false;
        }
        // Unmapped before the buffers are released, as a driver may refuse to free memory that is
        // still mapped.
        m_buffers.clear();
        if (m_requested) {
            // The count stays 0, which asks the driver to free its buffers.
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            xioctl(VIDIOC_REQBUFS, &req);
            m_requested = false;
        }
    }

    void unplugged() { fail(unpluggedFailure(m_name)); }

    // The device is given up: its stream, converter and descriptor go before the report, so that
    // whoever receives it may open the device again at once.
    void fail(const Failure &failure)
    {
        stopStreaming();
        m_converter.reset();
        m_fd.reset();
        if (onFailure)
            onFailure(failure);
    }

    // Dequeues every filled buffer; each good one is converted, queued again and delivered.
    void readFrames()
    {
        pollfd p{m_fd.get(), POLLIN, 0};
        // An error state with nothing to read means that the device has gone. If POLLIN is set
        // too, the dequeue below decides.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN)) {
            unplugged();
            return;
        }
        // Runs until DQBUF fails. The descriptor is non-blocking, so an empty queue gives EAGAIN
        // and not a wait, and one wake-up can deliver several frames.
        for (;;) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            if (xioctl(VIDIOC_DQBUF, &buf) < 0) {
                if (gone(errno) || errno == EPIPE)
                    unplugged();
                return;
            }
            // The index is tested before convert() uses it to find the mapping. A bad frame is not
            // delivered, but its buffer goes back all the same, or the driver would run out of
            // them.
            const bool good =
                buf.index < m_buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR) && convert(buf);
            // The pixels are in m_frame by now, so the driver gets its buffer back without waiting
            // for the receiver.
            if (xioctl(VIDIOC_QBUF, &buf) < 0 && gone(errno)) {
                unplugged();
                return;
            }
            if (good && onFrame)
                onFrame(m_frame, stampOf(buf));
            if (!m_notifier)
                return; // the frame's receiver stopped the stream
        }
    }

    bool convert(const v4l2_buffer &buf)
    {
        const Mapping &map = *m_buffers[buf.index];
        // Never reads past the mapping, whatever length the driver reports. The length also
        // decides on short frames: at two bytes per pixel, 640 x 480 needs 614400 bytes, so 600000
        // are refused, while JPEG frames vary in length and need only not be empty.
        const std::size_t used = std::min<std::size_t>(buf.bytesused, map.length());
        // A short frame of an uncompressed format would show a torn picture.
        if (used == 0 || (!(m_src.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG ||
                            m_src.fmt.pix.pixelformat == V4L2_PIX_FMT_JPEG) &&
                          used < m_src.fmt.pix.sizeimage))
            return false;
        // The receiver may keep the last frame: convert into a fresh buffer then, rather than
        // copying the old picture that is about to be overwritten.
        if (!m_frame.isDetached())
            m_frame = QImage(m_frame.size(), m_frame.format());
        const int n =
            v4lconvert_convert(m_converter.get(), &m_src, &m_dest, const_cast<std::uint8_t *>(map.data()),
                               int(used), m_frame.bits(), int(m_frame.sizeInBytes()));
        // The converter writes rows of width * 3 bytes without gaps, while QImage rounds its rows
        // up to four bytes. A frame is good only if it is complete and the two agree, as at width
        // 640 with 1920 bytes each.
        return n == int(m_dest.fmt.pix.sizeimage) &&
               m_frame.bytesPerLine() == int(m_dest.fmt.pix.bytesperline);
    }

    static std::int64_t stampOf(const v4l2_buffer &buf)
    {
        // A time from another clock could not be compared with MonotonicMicros(), so such a frame
        // is stamped on arrival. 12 s and 345678 us give 12345678; the cast comes before the
        // product so that it is done in 64 bits.
        if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC)
            return std::int64_t(buf.timestamp.tv_sec) * 1000000 + buf.timestamp.tv_usec;
        return MonotonicMicros();
    }

    V4l2Seam &m_seam;
    // Declared before m_converter and so destroyed after it, because the converter keeps using the
    // descriptor's number.
    SeamFd m_fd;
    Converter m_converter;
    QString m_name;
    QString m_convertError; // the frame converter's words for a format it cannot give
    std::vector<StreamFormat> m_formats;
    int m_format = 0;
    QList<QSize> m_sizes;
    int m_size = 0;
    double m_rate = 0;
    v4l2_format m_src{};
    v4l2_format m_dest{};
    QImage m_frame;
    // This flag and m_streamOn record how far startStreaming() got, so that stopStreaming() undoes
    // just those steps and can be called at any time.
    bool m_requested = false;
    bool m_streamOn = false;
    std::vector<std::unique_ptr<Mapping>> m_buffers;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

bool isCaptureDevice(const v4l2_capability &cap)
{
    // capabilities covers the whole physical device, device_caps just this node. A camera's second
    // node may thus show capture in the first and lack it in the second, so device_caps is used
    // where the driver fills it.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

} // namespace

std::unique_ptr<VideoSource> OpenV4l2Device(const QString &path, const QString &name, Failure *why)
{
    V4l2Seam &seam = CurrentV4l2Seam();
    // O_NONBLOCK is what lets the loop in readFrames() end once the queue is empty.
    const int fd = seam.open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved before the report is built, which may change errno.
        const int code = errno;
        Fail(why, code == EBUSY ? busyFailure(name) : openFailure(name, code));
        return nullptr;
    }
    // The descriptor belongs to the device from here on, so the failing return below closes it as
    // well.
    auto device = std::make_unique<V4l2Device>(seam, fd, name);
    if (!device->init(why))
        return nullptr;
    return device;
}

std::vector<DeviceEntry> V4l2Devices()
{
    std::vector<DeviceEntry> list;
    V4l2Seam &seam = CurrentV4l2Seam();
    for (const QString &path : seam.nodes()) {
        QString name = path;
        const int fd = seam.open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // A busy node stays in the list under its path, since its name and abilities cannot be
            // read; opening it then tells the user that it is in use. Nodes that fail in another
            // way are left out.
            if (errno != EBUSY)
                continue;
        } else {
            v4l2_capability cap{};
            const bool capture = seam.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && isCaptureDevice(cap);
            // Closed at once, so that listing the devices does not keep them from being opened.
            seam.close(fd);
            if (!capture)
                continue;
            name = fixedText(cap.card, sizeof cap.card);
        }
        // The entry keeps only the path and name. The node is opened again when the entry is used
        // and may fail then, which is what why is for.
        list.push_back({name, [path, name](Failure *why) { return OpenV4l2Device(path, name, why); }});
    }
    return list;
}

} // namespace videograbber
