#include "codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imgtools::codecs {
namespace {

void put16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, std::uint16_t(v));
    put16(p + 2, std::uint16_t(v >> 16));
}

enum Type : std::uint16_t
{
    kShort = 3,
    kLong = 4,
    kRational = 5
};

// The entries of the file's one directory, written in the order of their tags.
class Directory
{
public:
    Directory(std::uint8_t *at, int entries) : m_entry(at + 2)
    {
        put16(at, std::uint16_t(entries));
        put32(m_entry + 12 * entries, 0); // no next directory
    }

    void Short(std::uint16_t tag, std::uint16_t value) { entry(tag, kShort, 1, value); }
    // As libtiff writes sizes: SHORT when the value fits.
    void ShortOrLong(std::uint16_t tag, std::uint32_t value)
    {
        entry(tag, value <= 0xFFFF ? kShort : kLong, 1, value);
    }
    // `count` values of `type` at `offset`, or a single LONG in the entry itself.
    void Values(std::uint16_t tag, Type type, std::uint32_t count, std::uint32_t offsetOrValue)
    {
        entry(tag, type, count, offsetOrValue);
    }

private:
    void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value)
    {
        put16(m_entry, tag);
        put16(m_entry + 2, type);
        put32(m_entry + 4, count);
        put32(m_entry + 8, 0);
        if (type == kShort && count == 1)
            put16(m_entry + 8, std::uint16_t(value));
        else
            put32(m_entry + 8, value);
        m_entry += 12;
    }

    std::uint8_t *m_entry;
};

constexpr int kEntries = 14;

// Rows put in place at a time, about this many bytes.
constexpr std::size_t kTaskBytes = 1 << 20;

} // namespace

bool WriteTiff(const QImage &image, const ParallelFor &parallel, QByteArray &file)
{
    const std::uint32_t width = std::uint32_t(image.width()), height = std::uint32_t(image.height());
    const std::uint64_t rowBytes = std::uint64_t(width) * 3;
    // Strips of about 4 MB, as Qt's writer asks libtiff for, at least a row.
    const std::uint32_t rowsPerStrip = std::uint32_t(std::max<std::uint64_t>(1, (4 << 20) / rowBytes));
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    const std::uint64_t pixels = rowBytes * height;
    const std::uint64_t directory = (8 + pixels + 1) / 2 * 2; // on a word boundary
    const std::uint64_t arrays = strips > 1 ? 8 * std::uint64_t(strips) : 0;
    const std::uint64_t size = directory + 2 + 12 * kEntries + 4 + 16 + 6 + arrays;
    if (size > 0xFFFFFFFFu)
        return false;
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (out.isNull() || std::uint64_t(out.size()) != size)
        return false;
    auto *bytes = reinterpret_cast<std::uint8_t *>(out.data());

    bytes[0] = 'I';
    bytes[1] = 'I';
    put16(bytes + 2, 42);
    put32(bytes + 4, std::uint32_t(directory));
    if (directory > 8 + pixels)
        bytes[8 + pixels] = 0;

    // As Qt's writer: whole dots per centimetre when both resolutions are, dots per inch otherwise.
    const int dpmX = image.dotsPerMeterX(), dpmY = image.dotsPerMeterY();
    const bool perCm = dpmX % 100 == 0 && dpmY % 100 == 0;
    // The values that do not fit into their entries follow the directory in libtiff's order.
    const std::uint32_t xResolution = std::uint32_t(directory) + 2 + 12 * kEntries + 4;
    const std::uint32_t yResolution = xResolution + 8, bitsPerSample = yResolution + 8;
    const std::uint32_t byteCounts = bitsPerSample + 6, offsets = byteCounts + 4 * strips;
    const auto stripBytes = [&](std::uint32_t k) {
        return std::uint32_t(rowBytes * std::min(rowsPerStrip, height - rowsPerStrip * k));
    };
    const auto stripOffset = [&](std::uint32_t k) { return std::uint32_t(8 + rowBytes * rowsPerStrip * k); };
    Directory ifd(bytes + directory, kEntries);
    ifd.ShortOrLong(256, width);
    ifd.ShortOrLong(257, height);
    ifd.Values(258, kShort, 3, bitsPerSample);
    ifd.Short(259, 1); // no compression
    ifd.Short(262, 2); // RGB
    ifd.Values(273, kLong, strips, strips > 1 ? offsets : stripOffset(0));
    ifd.Short(274, 1); // top left
    ifd.Short(277, 3);
    ifd.ShortOrLong(278, rowsPerStrip);
    ifd.Values(279, kLong, strips, strips > 1 ? byteCounts : stripBytes(0));
    ifd.Values(282, kRational, 1, xResolution);
    ifd.Values(283, kRational, 1, yResolution);
    ifd.Short(284, 1); // pixels interleaved
    ifd.Short(296, perCm ? 3 : 2);
    put32(bytes + xResolution, std::uint32_t(perCm ? dpmX / 100 : image.logicalDpiX()));
    put32(bytes + xResolution + 4, 1);
    put32(bytes + yResolution, std::uint32_t(perCm ? dpmY / 100 : image.logicalDpiY()));
    put32(bytes + yResolution + 4, 1);
    for (int k = 0; k < 3; ++k)
        put16(bytes + bitsPerSample + 2 * k, 8);
    if (strips > 1) {
        for (std::uint32_t k = 0; k < strips; ++k) {
            put32(bytes + byteCounts + 4 * k, stripBytes(k));
            put32(bytes + offsets + 4 * k, stripOffset(k));
        }
    }

    const bool bgr = image.format() == QImage::Format_BGR888;
    const int rowsPerTask = int(std::max<std::uint64_t>(1, kTaskBytes / rowBytes));
    const int tasks = int((height + std::uint32_t(rowsPerTask) - 1) / std::uint32_t(rowsPerTask));
    ForEach(parallel, tasks, [&](int task) {
        const int end = std::min(int(height), (task + 1) * rowsPerTask);
        for (int y = task * rowsPerTask; y < end; ++y) {
            const std::uint8_t *in = image.constScanLine(y);
            std::uint8_t *to = bytes + 8 + rowBytes * std::uint64_t(y);
            if (bgr)
                SwapRedBlue(in, to, width);
            else
                std::memcpy(to, in, rowBytes);
        }
    });
    file = std::move(out);
    return true;
}

} // namespace imgtools::codecs
