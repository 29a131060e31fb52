/*
 * Plays a V4L2 capture device in memory: it answers open, close, mmap, munmap and ioctl for paths
 * registered with addNode, and reports errors through errno and -1 or MAP_FAILED. A client sets
 * the format first, because REQBUFS sizes the buffers from it, then maps and queues them and turns
 * streaming on. The test's fill then copies a payload into the oldest queued buffer and writes a
 * byte to a pipe whose read end is the client's descriptor; DQBUF takes both back out. Format,
 * controls and buffers belong to the node and are shared by its open descriptors, while log
 * records settings made or refused.
 */
#include "EmulatedV4l2.h"

#include <QBuffer>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace emu {

namespace {

// QUERYBUF multiplies a buffer's index by this and mmap divides by it again: buffer 2 has offset
// 0x2000000, which leads back to 2.
constexpr std::uint32_t kBufferSpacing = 0x1000000; // mmap offsets of the buffers

// Cuts text that is too long and keeps the last byte zero: a 32-byte field takes at most 31
// characters. The size must not be 0, as size - 1 would wrap round.
void copyText(__u8 *target, std::size_t size, const std::string &text)
{
    std::memset(target, 0, size);
    std::memcpy(target, text.data(), std::min(size - 1, text.size()));
}

// Exposure needs its own test because it is a menu, where manual is the nonzero value 1 and full
// automatic is 0. For the boolean controls nonzero means on.
bool autoOn(const Control &c)
{
    return c.id == V4L2_CID_EXPOSURE_AUTO ? c.value != V4L2_EXPOSURE_MANUAL : c.value != 0;
}

// The packed 4:2:2 formats take 2 bytes per pixel. Motion-JPEG falls into the same branch, where
// the 2 just sets how large a compressed frame may be.
std::uint32_t bytesPerPixel(std::uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_BGR24 || fourcc == V4L2_PIX_FMT_RGB24 ? 3 : 2;
}

// A zeroed structure with the caller's fields copied in by `keep`: drivers fill every field.
template <typename T, typename Keep> T withFields(Keep keep)
{
    // Built as a separate object, so `keep` can still read the caller's structure that the result
    // is about to overwrite.
    T t;
    std::memset(&t, 0, sizeof t);
    keep(t);
    return t;
}

// Lets a handler set errno and return the failure in one statement.
int fail(int code)
{
    errno = code;
    return -1;
}

// The default is passed twice because a control starts at its default value. An autoId of 0 means
// no other control can lock this one.
Control integer(std::uint32_t id, const char *name, int min, int max, int step, int def,
                std::uint32_t autoId = 0)
{
    return {id, V4L2_CTRL_TYPE_INTEGER, name, min, max, step, def, def, {}, autoId};
}

Control boolean(std::uint32_t id, const char *name, int def)
{
    return {id, V4L2_CTRL_TYPE_BOOLEAN, name, 0, 1, 1, def, def, {}, 0};
}

} // namespace

Profile Webcam()
{
    Profile p;
    p.card = "USB Microscope Camera";
    // The first format is the one the node starts in. The sizes are out of order on purpose of
    // neither side: adjustFormat compares areas and doesn't rely on their order.
    p.formats = {{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {QSize(640, 480), QSize(160, 120), QSize(320, 240)}},
                 {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {QSize(1280, 720), QSize(640, 480)}}};
    p.startSize = QSize(640, 480);
    p.inputs = {{"Camera 1", {}}};
    // Hue, white balance and exposure start under automatic control, so setting their manual
    // values is refused until the automatic is turned off; focus starts manual. The links go by
    // id, so a control may precede its automatic in the list, as focus does.
    p.controls = {
        integer(V4L2_CID_BRIGHTNESS, "Brightness", 0, 255, 1, 128),
        integer(V4L2_CID_CONTRAST, "Contrast", 0, 95, 1, 32),
        integer(V4L2_CID_SATURATION, "Saturation", 0, 100, 1, 64),
        boolean(V4L2_CID_HUE_AUTO, "Hue, Auto", 1),
        integer(V4L2_CID_HUE, "Hue", -180, 180, 1, 0, V4L2_CID_HUE_AUTO),
        integer(V4L2_CID_GAMMA, "Gamma", 100, 300, 1, 100),
        integer(V4L2_CID_GAIN, "Gain", 0, 100, 1, 0),
        integer(V4L2_CID_SHARPNESS, "Sharpness", 0, 7, 1, 2),
        boolean(V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", 1),
        integer(V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", 2800, 6500, 10, 4600,
                V4L2_CID_AUTO_WHITE_BALANCE),
        // UVC cameras offer manual and aperture priority only.
        {V4L2_CID_EXPOSURE_AUTO, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, 3, 3, {1, 3}, 0},
        integer(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", 3, 2047, 1, 250,
                V4L2_CID_EXPOSURE_AUTO),
        integer(V4L2_CID_FOCUS_ABSOLUTE, "Focus, Absolute", 0, 250, 5, 0, V4L2_CID_FOCUS_AUTO),
        boolean(V4L2_CID_FOCUS_AUTO, "Focus, Automatic Continuous", 0),
    };
    return p;
}

Profile AnalogCard()
{
    Profile p;
    p.card = "BT878 video (Hauppauge)";
    p.busyWhileStreaming = true;
    // With neither a size list nor a step, adjustFormat accepts any even width up to maxSize, and
    // asking for the frame sizes fails with ENOTTY.
    p.formats = {{V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {}}};
    p.maxSize = QSize(720, 576);
    p.startSize = QSize(720, 576);
    // PAL comes first, which makes it the standard the node starts with.
    const std::vector<std::pair<v4l2_std_id, std::string>> standards{{V4L2_STD_PAL, "PAL"},
                                                                     {V4L2_STD_NTSC, "NTSC"}};
    p.inputs = {{"Composite", standards}, {"S-Video", standards}};
    p.controls = {
        integer(V4L2_CID_BRIGHTNESS, "Brightness", 0, 65535, 256, 32768),
        integer(V4L2_CID_CONTRAST, "Contrast", 0, 65535, 256, 27648),
        integer(V4L2_CID_SATURATION, "Saturation", 0, 65535, 256, 32768),
        integer(V4L2_CID_HUE, "Hue", 0, 65535, 256, 32768),
    };
    return p;
}

Device::Device() = default;

Device::~Device()
{
    // Closes the pipes a test left open. The write end is -1 once the device has been unplugged.
    for (auto &[fd, file] : m_files) {
        ::close(fd);
        if (file.wakeFd >= 0)
            ::close(file.wakeFd);
    }
    // libv4lconvert keeps its own control values in shared memory named after the bus and card.
    const QDir shm(QStringLiteral("/dev/shm"));
    // The pattern contains the bus_info that QUERYCAP reports, so the two must be changed
    // together. Files left behind would carry control values from one test into the next.
    for (const QString &name : shm.entryList({QStringLiteral("libv4l-*:platform:emulated:*")}, QDir::Files))
        QFile::remove(shm.filePath(name));
}

// Add a path once, before it is opened: open files keep a plain pointer to the Node, and a second
// call would replace the Node and list the path twice.
void Device::addNode(const QString &path, Profile profile)
{
    auto node = std::make_unique<Node>();
    node->profile = std::move(profile);
    node->fmt.pixelformat =
        node->profile.formats.empty() ? V4L2_PIX_FMT_YUYV : node->profile.formats[0].fourcc;
    node->fmt.width = std::uint32_t(node->profile.startSize.width());
    node->fmt.height = std::uint32_t(node->profile.startSize.height());
    // Completes the start format with its derived fields: 640x480 in YUYV gets 1280 bytes per line
    // and 614400 per image.
    adjustFormat(*node, node->fmt);
    if (!node->profile.inputs.empty() && !node->profile.inputs[0].standards.empty())
        node->std = node->profile.inputs[0].standards[0].first;
    m_order.push_back(path);
    m_nodes[path] = std::move(node);
}

QStringList Device::nodes()
{
    QStringList list;
    for (const QString &p : m_order)
        list << p;
    return list;
}

// Returns a real descriptor, the read end of a pipe, so the client can wait on it with poll or
// select as on a device. The open flags are ignored.
int Device::open(const QString &path, int)
{
    auto it = m_nodes.find(path);
    if (it == m_nodes.end())
        return fail(ENOENT);
    if (it->second->profile.busyOnOpen)
        return fail(EBUSY);
    if (it->second->unplugged)
        return fail(ENODEV);
    int ends[2];
    // Non-blocking, because drainWake reads until the pipe is empty and would otherwise hang
    // there. If the call fails, its own errno is passed on.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) < 0)
        return -1;
    // The read end is the key that the other calls look up; the write end stays private to fill
    // and unplug.
    m_files[ends[0]] = {it->second.get(), ends[0], ends[1]};
    return ends[0];
}

int Device::close(int fd)
{
    auto it = m_files.find(fd);
    if (it == m_files.end())
        return fail(EBADF);
    ::close(fd);
    if (it->second.wakeFd >= 0)
        ::close(it->second.wakeFd);
    // Closing a descriptor stops the node's stream and frees its buffers, so a frame mapped from
    // them must not be touched afterwards. Format, input and control values stay in the node, and
    // a later open finds them as they were left.
    Node &node = *it->second.node;
    node.streaming = false;
    node.buffers.clear();
    node.queued.clear();
    node.done.clear();
    m_files.erase(it);
    return 0;
}

void *Device::mmap(std::size_t length, int, int, int fd, off_t offset)
{
    auto it = m_files.find(fd);
    if (it == m_files.end())
        return (errno = EBADF, MAP_FAILED);
    Node &node = *it->second.node;
    // The offset comes from QUERYBUF. An index without a buffer or a length beyond the buffer is
    // refused with EINVAL.
    const std::size_t index = std::size_t(offset) / kBufferSpacing;
    if (node.unplugged || index >= node.buffers.size() || length > node.buffers[index].data.size())
        return (errno = EINVAL, MAP_FAILED);
    // Hands out the buffer's own memory, so what fill copies there is visible to the client at
    // once. The address holds until REQBUFS or close replaces the buffers.
    void *address = node.buffers[index].data.data();
    m_mapped[address] = length;
    return address;
}

// Only forgets the address, because the memory belongs to the node. An address that isn't mapped,
// or was already unmapped, gives EINVAL.
int Device::munmap(void *address, std::size_t)
{
    return m_mapped.erase(address) ? 0 : fail(EINVAL);
}

// Frames can be had only through the mapped buffers.
ssize_t Device::read(int, void *, std::size_t)
{
    return fail(EINVAL);
}

int Device::ioctl(int fd, unsigned long request, void *arg)
{
    auto it = m_files.find(fd);
    if (it == m_files.end())
        return fail(EBADF);
    // Checked ahead of the dispatch, so after unplugging no request can read or change the node,
    // whatever it is.
    if (it->second.node->unplugged)
        return fail(ENODEV);
    return handle(*it->second.node, it->second, request, arg);
}

// Like a driver, changes the request to something it can deliver instead of refusing it. An
// unknown pixel format becomes the profile's first one; the size then follows the format's step
// range, the profile's maximum or the format's size list.
bool Device::adjustFormat(const Node &node, v4l2_pix_format &pix) const
{
    const auto &formats = node.profile.formats;
    auto f = std::find_if(formats.begin(), formats.end(),
                          [&](const Format &x) { return x.fourcc == pix.pixelformat; });
    if (f == formats.end())
        f = formats.begin();
    pix.pixelformat = f->fourcc;
    if (!f->step.isEmpty()) {
        const auto snap = [](std::uint32_t v, int min, int max, int step) {
            // Rounds to the nearest step above the minimum: with min 160 and step 16, 650 gives
            // (490 + 8) / 16 = 31 and so 656. The result stays within max when max - min is a
            // multiple of the step.
            const int n = (std::clamp(int(v), min, max) - min + step / 2) / step;
            return std::uint32_t(min + n * step);
        };
        pix.width = snap(pix.width, f->min.width(), f->max.width(), f->step.width());
        pix.height = snap(pix.height, f->min.height(), f->max.height(), f->step.height());
    } else if (f->sizes.empty()) {
        // Clearing the lowest bit makes the width even, since 4:2:2 pixels share their colour in
        // pairs: 321 becomes 320.
        pix.width =
            std::clamp<std::uint32_t>(pix.width & ~1u, 2, std::uint32_t(node.profile.maxSize.width()));
        pix.height = std::clamp<std::uint32_t>(pix.height, 2, std::uint32_t(node.profile.maxSize.height()));
    } else {
        // The largest size that fits, else the smallest.
        QSize best;
        // Both sides must fit: of the webcam's YUYV sizes, 600x480 gets 320x240, and 100x100 fits
        // none and gets 160x120. An unset QSize is -1 by -1 with a product of 1, which a real size
        // exceeds.
        for (QSize s : f->sizes)
            if (std::uint32_t(s.width()) <= pix.width && std::uint32_t(s.height()) <= pix.height &&
                s.width() * s.height() > best.width() * best.height())
                best = s;
        if (best.isEmpty())
            best = *std::min_element(f->sizes.begin(), f->sizes.end(), [](QSize a, QSize b) {
                return a.width() * a.height() < b.width() * b.height();
            });
        pix.width = std::uint32_t(best.width());
        pix.height = std::uint32_t(best.height());
    }
    pix.field = V4L2_FIELD_NONE;
    // Compressed data has no fixed line length, hence 0.
    pix.bytesperline = f->fourcc == V4L2_PIX_FMT_MJPEG ? 0 : pix.width * bytesPerPixel(f->fourcc);
    // Sets the size of the buffers REQBUFS allocates. For Motion-JPEG it is an upper bound, at
    // which fill cuts a longer payload.
    pix.sizeimage = pix.width * pix.height * bytesPerPixel(f->fourcc);
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    return true;
}

// Points into the node's own list, so S_CTRL changes the control through it. Null means the
// profile has no such control.
Control *Device::findControl(Node &node, std::uint32_t id)
{
    for (Control &c : node.profile.controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

void Device::drainWake(const File &file)
{
    // Ends when the pipe is empty, where the non-blocking read gives -1, or when the write end is
    // closed, where it gives 0.
    char byte;
    while (::read(file.readFd, &byte, 1) == 1) {
    }
}

int Device::handle(Node &node, File &file, unsigned long request, void *arg)
{
    const Profile &p = node.profile;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        *cap = {};
        copyText(cap->driver, sizeof cap->driver, "emulated");
        copyText(cap->card, sizeof cap->card, p.card);
        copyText(cap->bus_info, sizeof cap->bus_info, "platform:emulated");
        cap->version = 0x060100;
        cap->device_caps = p.caps;
        // The added flag tells the client that device_caps is filled in.
        cap->capabilities = p.caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        // EINVAL for an index past the end is how a client learns that the enumeration is over;
        // the other enumerations here end the same way.
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= p.formats.size())
            return fail(EINVAL);
        const Format &f = p.formats[d->index];
        *d = withFields<v4l2_fmtdesc>([&](v4l2_fmtdesc &x) { x.index = d->index, x.type = d->type; });
        d->pixelformat = f.fourcc;
        d->flags = f.fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        copyText(d->description, sizeof d->description, f.description);
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        f->fmt.pix = node.fmt;
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // Existing buffers were sized for the present format, so it can't change until streaming
        // is off and REQBUFS with a count of 0 has freed them. TRY_FMT changes nothing in the node
        // and is answered even then.
        if (request == VIDIOC_S_FMT && (node.streaming || !node.buffers.empty() || p.heldElsewhere)) {
            log.push_back("S_FMT refused");
            return fail(EBUSY);
        }
        adjustFormat(node, f->fmt.pix);
        if (request == VIDIOC_S_FMT) {
            node.fmt = f->fmt.pix;
            log.push_back("S_FMT");
        }
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *e = static_cast<v4l2_frmsizeenum *>(arg);
        auto f = std::find_if(p.formats.begin(), p.formats.end(),
                              [&](const Format &x) { return x.fourcc == e->pixel_format; });
        // A stepwise range is described by one entry, so index 0 gets all of it and a higher index
        // ends the enumeration.
        if (f != p.formats.end() && !f->step.isEmpty()) {
            if (e->index > 0)
                return fail(EINVAL);
            *e = withFields<v4l2_frmsizeenum>([&](v4l2_frmsizeenum &x) { x.pixel_format = e->pixel_format; });
            e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            e->stepwise = {std::uint32_t(f->min.width()),  std::uint32_t(f->max.width()),
                           std::uint32_t(f->step.width()), std::uint32_t(f->min.height()),
                           std::uint32_t(f->max.height()), std::uint32_t(f->step.height())};
            return 0;
        }
        // ENOTTY says that a known format has no size list, as with the analog card. An unknown
        // format or an index past the end gives EINVAL.
        if (f == p.formats.end() || f->sizes.empty() || e->index >= f->sizes.size())
            return fail(f != p.formats.end() && f->sizes.empty() ? ENOTTY : EINVAL);
        *e = withFields<v4l2_frmsizeenum>(
            [&](v4l2_frmsizeenum &x) { x.index = e->index, x.pixel_format = e->pixel_format; });
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete.width = std::uint32_t(f->sizes[e->index].width());
        e->discrete.height = std::uint32_t(f->sizes[e->index].height());
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto *in = static_cast<v4l2_input *>(arg);
        if (in->index >= p.inputs.size())
            return fail(EINVAL);
        const Input &i = p.inputs[in->index];
        // A driver fills every field; libv4lconvert reads the status for the picture's orientation.
        *in = withFields<v4l2_input>([&](v4l2_input &x) { x.index = in->index; });
        copyText(in->name, sizeof in->name, i.name);
        in->type = V4L2_INPUT_TYPE_CAMERA;
        // The standards are bit sets, so joining them tells the client all that this input
        // accepts.
        in->std = 0;
        for (const auto &s : i.standards)
            in->std |= s.first;
        in->capabilities = i.standards.empty() ? 0 : V4L2_IN_CAP_STD;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int *>(arg) = node.input;
        return 0;
    case VIDIOC_S_INPUT: {
        const int index = *static_cast<int *>(arg);
        if (index < 0 || index >= int(p.inputs.size()))
            return fail(EINVAL);
        if (p.busyWhileStreaming && node.streaming) {
            log.push_back("S_INPUT refused");
            return fail(EBUSY);
        }
        node.input = index;
        const auto &stds = p.inputs[std::size_t(index)].standards;
        // A standard that the new input also offers is kept. Otherwise the input's first one is
        // taken, or 0 if it has none, and G_STD then answers ENODATA.
        if (std::none_of(stds.begin(), stds.end(), [&](const auto &s) { return s.first == node.std; }))
            node.std = stds.empty() ? 0 : stds[0].first;
        log.push_back("S_INPUT");
        return 0;
    }
    case VIDIOC_ENUMSTD: {
        auto *s = static_cast<v4l2_standard *>(arg);
        // One branch makes a temporary, so the expression yields a copy; the const reference keeps
        // it alive to the end of the block.
        const auto &stds = p.inputs.empty() ? std::vector<std::pair<v4l2_std_id, std::string>>{}
                                            : p.inputs[std::size_t(node.input)].standards;
        if (stds.empty())
            return fail(ENODATA);
        if (s->index >= stds.size())
            return fail(EINVAL);
        *s = withFields<v4l2_standard>([&](v4l2_standard &x) { x.index = s->index; });
        s->id = stds[s->index].first;
        copyText(s->name, sizeof s->name, stds[s->index].second);
        // Seconds per frame as a fraction: 1/30 for NTSC, 1/25 otherwise.
        s->frameperiod = {1, s->id & V4L2_STD_NTSC ? 30u : 25u};
        return 0;
    }
    case VIDIOC_G_STD:
        if (node.std == 0)
            return fail(ENODATA);
        *static_cast<v4l2_std_id *>(arg) = node.std;
        return 0;
    case VIDIOC_S_STD: {
        const v4l2_std_id id = *static_cast<v4l2_std_id *>(arg);
        const auto &stds = p.inputs[std::size_t(node.input)].standards;
        // One shared bit is enough, so a single variant of PAL passes on an input that lists
        // V4L2_STD_PAL. The id is stored as the client gave it, and G_STD returns that narrower
        // value.
        if (std::none_of(stds.begin(), stds.end(), [&](const auto &s) { return (s.first & id) != 0; }))
            return fail(stds.empty() ? ENODATA : EINVAL);
        if (p.busyWhileStreaming && node.streaming) {
            log.push_back("S_STD refused");
            return fail(EBUSY);
        }
        node.std = id;
        log.push_back("S_STD");
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto *q = static_cast<v4l2_queryctrl *>(arg);
        const Control *found = nullptr;
        // Steps through the controls by id: the smallest id above the given one is chosen, so the
        // profile may list them in any order. After the last one nothing is found and EINVAL ends
        // the walk.
        if (q->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
            const std::uint32_t after = q->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
            for (const Control &c : p.controls)
                if (c.id > after && (!found || c.id < found->id))
                    found = &c;
        } else {
            found = findControl(node, q->id);
        }
        if (!found)
            return fail(EINVAL);
        *q = {};
        q->id = found->id;
        q->type = found->type;
        copyText(q->name, sizeof q->name, found->name);
        q->minimum = found->min;
        q->maximum = found->max;
        q->step = std::uint32_t(found->step);
        q->default_value = found->def;
        // Worked out at each query, so the control becomes active as soon as its automatic is
        // switched off. An automatic that the profile lacks locks nothing.
        if (found->autoId) {
            const Control *a = findControl(node, found->autoId);
            if (a && autoOn(*a))
                q->flags |= V4L2_CTRL_FLAG_INACTIVE;
        }
        return 0;
    }
    case VIDIOC_QUERYMENU: {
        auto *m = static_cast<v4l2_querymenu *>(arg);
        const Control *c = findControl(node, m->id);
        // Menus may have gaps: the webcam's exposure runs from 0 to 3 but offers just 1 and 3, so
        // 0 and 2 give EINVAL and a client has to skip them.
        if (!c || c->type != V4L2_CTRL_TYPE_MENU ||
            std::find(c->menu.begin(), c->menu.end(), int(m->index)) == c->menu.end())
            return fail(EINVAL);
        *m = withFields<v4l2_querymenu>([&](v4l2_querymenu &x) { x.id = m->id, x.index = m->index; });
        copyText(m->name, sizeof m->name, "Mode " + std::to_string(m->index));
        return 0;
    }
    case VIDIOC_G_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        const Control *found = findControl(node, c->id);
        if (!found)
            return fail(EINVAL);
        c->value = found->value;
        return 0;
    }
    case VIDIOC_S_CTRL: {
        auto *c = static_cast<v4l2_control *>(arg);
        Control *found = findControl(node, c->id);
        if (!found)
            return fail(EINVAL);
        // Made before the checks, so a refused attempt is logged with the same id and value as an
        // accepted one.
        const std::string entry = "S_CTRL " + std::to_string(c->id) + "=" + std::to_string(c->value);
        const Control *automatic = found->autoId ? findControl(node, found->autoId) : nullptr;
        // The range alone isn't enough for a menu: exposure mode 2 lies between 0 and 3 but is not
        // offered.
        const bool badMenu = found->type == V4L2_CTRL_TYPE_MENU &&
                             std::find(found->menu.begin(), found->menu.end(), c->value) == found->menu.end();
        if ((automatic && autoOn(*automatic)) || c->value < found->min || c->value > found->max || badMenu) {
            log.push_back(entry + " refused");
            // A locked control reports EBUSY even if the value is also out of range.
            return fail(automatic && autoOn(*automatic) ? EBUSY : ERANGE);
        }
        found->value = c->value;
        log.push_back(entry);
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (node.streaming || p.heldElsewhere)
            return fail(EBUSY);
        // Grants at most 8 buffers and writes the real number back below. A count of 0 frees them
        // all, which allows S_FMT again. Addresses mapped earlier are no longer valid after this.
        node.buffers.assign(std::min<std::uint32_t>(r->count, 8), Buffer{});
        for (Buffer &b : node.buffers)
            b.data.assign(node.fmt.sizeimage, 0);
        // The indices in both queues refer to the buffers just replaced.
        node.queued.clear();
        node.done.clear();
        r->count = std::uint32_t(node.buffers.size());
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= node.buffers.size())
            return fail(EINVAL);
        b->length = std::uint32_t(node.buffers[b->index].data.size());
        b->m.offset = b->index * kBufferSpacing;
        if (request == VIDIOC_QBUF) {
            // A buffer queued twice would be filled a second time while the client still held the
            // first frame.
            if (std::find(node.queued.begin(), node.queued.end(), b->index) != node.queued.end())
                return fail(EINVAL);
            node.queued.push_back(b->index);
        }
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!node.streaming)
            return fail(EINVAL);
        // Never waits: with no finished frame the client gets EAGAIN and has to poll the
        // descriptor.
        if (node.done.empty())
            return fail(EAGAIN);
        char byte;
        // Takes one byte per frame, matching the one fill wrote, so the descriptor stays readable
        // while more frames wait and goes quiet after the last.
        [[maybe_unused]] const auto n = ::read(file.readFd, &byte, 1);
        const std::uint32_t index = node.done.front();
        node.done.pop_front();
        const Buffer &buf = node.buffers[index];
        b->index = index;
        b->bytesused = buf.bytesused;
        b->flags = buf.flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        b->timestamp = buf.stamp;
        // Counts frames as they are handed over, so a payload that fill turned down leaves no gap.
        b->sequence = node.sequence++;
        b->field = V4L2_FIELD_NONE;
        b->length = std::uint32_t(buf.data.size());
        return 0;
    }
    case VIDIOC_STREAMON:
        if (node.buffers.empty())
            return fail(EINVAL);
        node.streaming = true;
        log.push_back("STREAMON");
        return 0;
    case VIDIOC_STREAMOFF:
        node.streaming = false;
        // Buffers go back to the client, which has to queue them again before the next frame.
        node.queued.clear();
        node.done.clear();
        // Without this, bytes of the dropped frames would keep the descriptor readable, and DQBUF
        // would find nothing behind them.
        drainWake(file);
        log.push_back("STREAMOFF");
        return 0;
    default:
        // The answer a kernel driver gives to a request it doesn't implement.
        return fail(ENOTTY);
    }
}

// Delivers one frame as the hardware would. It returns false and drops the payload if the node
// isn't streaming or the client has queued no buffer. The path must have been added, since `at`
// throws for an unknown one.
bool Device::fill(const QString &path, const std::vector<std::uint8_t> &payload, std::uint32_t flags)
{
    Node &node = *m_nodes.at(path);
    if (!node.streaming || node.queued.empty())
        return false;
    const std::uint32_t index = node.queued.front();
    node.queued.pop_front();
    Buffer &buf = node.buffers[index];
    // A payload longer than the buffer is cut. After a shorter one the rest of the buffer keeps
    // its old bytes, and bytesused tells the client where the frame ends.
    const std::size_t n = std::min(payload.size(), buf.data.size());
    std::copy_n(payload.begin(), n, buf.data.begin());
    buf.bytesused = std::uint32_t(n);
    buf.flags = flags;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock gives nanoseconds and timeval holds microseconds: 1500000 ns becomes 1500. The
    // clock has to be the monotonic one, because DQBUF flags the stamp as such.
    buf.stamp = {ts.tv_sec, ts.tv_nsec / 1000};
    node.done.push_back(index);
    // Wakes each descriptor open on this node, not just the one that started the stream.
    for (const auto &[fd, file] : m_files)
        if (file.node == &node) {
            const char byte = 1;
            [[maybe_unused]] const auto w = ::write(file.wakeFd, &byte, 1);
        }
    return true;
}

void Device::unplug(const QString &path)
{
    Node &node = *m_nodes.at(path);
    // From here on, requests on open files and new opens fail with ENODEV. The path itself stays
    // in nodes().
    node.unplugged = true;
    // The reader's end hangs up.
    for (auto &[fd, file] : m_files)
        if (file.node == &node && file.wakeFd >= 0) {
            ::close(file.wakeFd);
            // Keeps close and the destructor from closing the number again, when it might already
            // belong to another file.
            file.wakeFd = -1;
        }
}

void Device::takeOver(const QString &path)
{
    // Makes S_FMT and REQBUFS answer EBUSY, as if another program had the device, while queries
    // and controls go on working.
    m_nodes.at(path)->profile.heldElsewhere = true;
}

v4l2_pix_format Device::format(const QString &path) const
{
    return m_nodes.at(path)->fmt;
}

int Device::queuedBuffers(const QString &path) const
{
    return int(m_nodes.at(path)->queued.size());
}

int Device::controlValue(const QString &path, std::uint32_t id) const
{
    for (const Control &c : m_nodes.at(path)->profile.controls)
        if (c.id == id)
            return c.value;
    // Also a value that a control such as Hue can really have, so for those -1 doesn't prove that
    // the control is absent.
    return -1;
}

// A frame of one colour. Four bytes carry two pixels, which share u and v, so the loop runs once
// per pair: 4x2 pixels give 4 groups and 16 bytes. The pixel count should be even.
std::vector<std::uint8_t> Yuyv(QSize size, std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    std::vector<std::uint8_t> data;
    data.reserve(std::size_t(size.width() * size.height() * 2));
    for (int i = 0; i < size.width() * size.height() / 2; ++i)
        data.insert(data.end(), {y, u, y, v});
    return data;
}

// The same layout with the colour bytes first, so brightness sits at the odd positions.
std::vector<std::uint8_t> Uyvy(QSize size, std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    std::vector<std::uint8_t> data;
    data.reserve(std::size_t(size.width() * size.height() * 2));
    for (int i = 0; i < size.width() * size.height() / 2; ++i)
        data.insert(data.end(), {u, y, v, y});
    return data;
}

std::vector<std::uint8_t> Jpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Quality 95 still loses a little, so decoded pixels should be compared with a tolerance.
    image.save(&buffer, "JPG", 95);
    return {bytes.begin(), bytes.end()};
}

} // namespace emu
