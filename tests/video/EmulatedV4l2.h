// An emulated V4L2 driver behind the backend's seam: device nodes with formats, sizes, inputs,
// standards and controls, memory-mapped buffers the test fills, and a real pipe per open
// descriptor so that the socket notifier wakes as it would on a device.
#pragma once

#include "V4l2Seam.h"

#include <QImage>
#include <QSize>

#include <linux/videodev2.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

struct Control
{
    std::uint32_t id;
    std::uint32_t type; // V4L2_CTRL_TYPE_*
    std::string name;
    int min, max, step, def;
    int value;
    std::vector<int> menu;    // the menu indexes offered
    std::uint32_t autoId = 0; // writes are refused while this automatic control is on
};

struct Format
{
    std::uint32_t fourcc;
    std::string description;
    std::vector<QSize> sizes; // empty: no size enumeration, any size up to `maxSize`
    // A stepwise range instead of `sizes` when `step` is not empty: min + k * step up to max.
    QSize min{}, max{}, step{};
};

struct Input
{
    std::string name;
    std::vector<std::pair<v4l2_std_id, std::string>> standards;
};

struct Profile
{
    std::string card;
    std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    bool busyOnOpen = false;
    bool heldElsewhere = false;      // another program streams: S_FMT and REQBUFS refused
    bool busyWhileStreaming = false; // S_STD and S_INPUT refused while streaming
    std::vector<Format> formats;
    QSize maxSize{720, 576};
    QSize startSize{640, 480};
    std::vector<Input> inputs;
    std::vector<Control> controls;
};

// A USB webcam: YUYV and MJPEG sizes, one input, automatic hue and exposure.
Profile Webcam();
// An analogue capture card: two inputs with PAL and NTSC, UYVY at any size up to 720x576 without
// a size list, busy while streaming, no focus.
Profile AnalogCard();

class Device : public videograbber::V4l2Seam
{
public:
    Device();
    ~Device() override;

    void addNode(const QString &path, Profile profile);

    // Fills the first queued buffer of the streaming node with `payload` (cut to the buffer)
    // and wakes the reader; false when no buffer is queued.
    bool fill(const QString &path, const std::vector<std::uint8_t> &payload, std::uint32_t flags = 0);
    // The device goes away: every call fails with ENODEV and the descriptors hang up.
    void unplug(const QString &path);
    // Another program takes the device: from now on it is held elsewhere (S_FMT and REQBUFS refused).
    void takeOver(const QString &path);

    // The format set last, the buffers queued, mapped and the descriptors open.
    v4l2_pix_format format(const QString &path) const;
    int queuedBuffers(const QString &path) const;
    int mappedBuffers() const { return int(m_mapped.size()); }
    int openDescriptors() const { return int(m_files.size()); }
    int controlValue(const QString &path, std::uint32_t id) const;

    // Writes the program made: "S_STD", "S_INPUT", "S_FMT", "STREAMON", "STREAMOFF",
    // "S_CTRL <id>=<value>"; refused ones end in " refused".
    std::vector<std::string> log;

    QStringList nodes() override;
    int open(const QString &path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    void *mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void *address, std::size_t length) override;
    ssize_t read(int fd, void *buffer, std::size_t length) override;

private:
    struct Buffer
    {
        std::vector<std::uint8_t> data;
        std::uint32_t bytesused = 0;
        std::uint32_t flags = 0;
        timeval stamp{};
    };
    struct Node
    {
        Profile profile;
        bool unplugged = false;
        v4l2_pix_format fmt{};
        int input = 0;
        v4l2_std_id std = 0;
        bool streaming = false;
        std::vector<Buffer> buffers;
        std::deque<std::uint32_t> queued;
        std::deque<std::uint32_t> done;
        std::uint32_t sequence = 0;
    };
    struct File
    {
        Node *node;
        int readFd; // the pipe's read end, the descriptor the program holds
        int wakeFd; // its write end
    };

    int handle(Node &node, File &file, unsigned long request, void *arg);
    bool adjustFormat(const Node &node, v4l2_pix_format &pix) const;
    Control *findControl(Node &node, std::uint32_t id);
    void drainWake(const File &file);

    std::map<QString, std::unique_ptr<Node>> m_nodes;
    std::vector<QString> m_order;
    std::map<int, File> m_files;
    std::map<void *, std::size_t> m_mapped;
};

// Frame payloads.
std::vector<std::uint8_t> Yuyv(QSize size, std::uint8_t y, std::uint8_t u, std::uint8_t v);
std::vector<std::uint8_t> Uyvy(QSize size, std::uint8_t y, std::uint8_t u, std::uint8_t v);
std::vector<std::uint8_t> Jpeg(const QImage &image);

} // namespace emu
