#include "codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace imgtools::codecs {
namespace {

std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

unsigned le16(const std::uint8_t *p)
{
    return unsigned(p[0] | p[1] << 8);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = std::uint8_t(v >> (8 * k));
}

void put16(std::uint8_t *p, unsigned v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

constexpr int kBmpFileHeader = 14;
constexpr int kBmpInfoHeader = 40;

constexpr quint32 kRle8 = 1;
constexpr quint32 kRle4 = 2;

// Walks the run-length codes: the data must reach the end-of-bitmap code, or end all rows,
// before it ends.
bool rleComplete(const QByteArray &data, qint64 start, qint64 rows, quint32 compression)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qint64 size = data.size();
    qint64 at = start;
    qint64 row = 0;
    while (row < rows) {
        if (at + 2 > size)
            return false;
        const unsigned count = p[at], code = p[at + 1];
        at += 2;
        if (count != 0)
            continue; // a run of one value
        if (code == 0) {
            ++row; // end of line
        } else if (code == 1) {
            return true; // end of bitmap
        } else if (code == 2) {
            if (at + 2 > size)
                return false;
            row += p[at + 1]; // a move right and down
            at += 2;
        } else {
            // `code` literal pixels, padded to a whole 16-bit word.
            const qint64 bytes = compression == kRle8 ? code : (code + 1) / 2;
            at += (bytes + 1) & ~qint64(1);
            if (at > size)
                return false;
        }
    }
    return true;
}

} // namespace

bool BmpComplete(const QByteArray &data, Failure *why)
{
    if (data.size() < 26)
        return Refuse(why, "BMP header is cut short");
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    const qint64 offBits = le32(bytes + 10);
    const quint32 infoSize = le32(bytes + 14);
    qint64 width = 0, height = 0;
    quint32 bits = 0, compression = 0;
    if (infoSize == 12) {
        width = le16(bytes + 18);
        height = le16(bytes + 20);
        bits = le16(bytes + 24);
    } else if (data.size() >= 34) {
        width = qint32(le32(bytes + 18));
        height = qint32(le32(bytes + 22));
        bits = le16(bytes + 28);
        compression = le32(bytes + 30);
    } else {
        return Refuse(why, "BMP header is cut short");
    }
    width = std::llabs(width);
    height = std::llabs(height);
    if (offBits > data.size())
        return Refuse(why, "BMP pixel data is cut short");
    if ((compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4)) {
        if (!rleComplete(data, offBits, height, compression))
            return Refuse(why, "BMP run-length data ends early");
        return true;
    }
    if (compression != 0 && compression != 3 && compression != 6)
        return true; // no size follows from the header; the decoder judges
    // The header's values reach 2^31 each: compare by division, which cannot overflow.
    const qint64 stride = ((width * bits + 31) / 32) * 4; // below 2^53
    const qint64 available = data.size() - offBits;
    if (height > 0 && stride > available / height)
        return Refuse(why, "BMP pixel data is cut short");
    return true;
}

Outcome ReadBmp(const QByteArray &data, QImage &buffer, Failure &error)
{
    if (data.size() < kBmpFileHeader + kBmpInfoHeader)
        return Outcome::NotHandled; // small headers of old formats
    const auto *header = reinterpret_cast<const std::uint8_t *>(data.constData());
    const std::uint32_t offBits = le32(header + 10);
    const std::uint32_t infoSize = le32(header + 14);
    const std::int64_t width = std::int32_t(le32(header + 18));
    const std::int64_t signedHeight = std::int32_t(le32(header + 22));
    const unsigned planes = le16(header + 26);
    const unsigned bits = le16(header + 28);
    const std::uint32_t compression = le32(header + 30);
    // 24 bits, or 32 without masks: the kinds whose pixels are plain blue, green, red.
    const bool plain = infoSize >= kBmpInfoHeader && planes == 1 && compression == 0 &&
                       (bits == 24 || (bits == 32 && infoSize == kBmpInfoHeader));
    if (!plain || width <= 0 || signedHeight == 0)
        return Outcome::NotHandled;
    const bool topDown = signedHeight < 0;
    const std::int64_t height = topDown ? -signedHeight : signedHeight;
    const std::int64_t stride = (width * bits + 31) / 32 * 4;
    // Compared by division: the header's stride and height multiply past 2^63.
    if (std::int64_t(offBits) < kBmpFileHeader + std::int64_t(infoSize) || offBits > data.size() ||
        stride > (data.size() - std::int64_t(offBits)) / height) {
        error = Failure(Failure::Cause::Damaged, QStringLiteral("BMP pixel data is cut short"));
        return Outcome::Failed;
    }
    if (!PrepareBitmap(buffer, int(width), int(height))) {
        error = Failure(Failure::Cause::PictureTooLarge,
                        QStringLiteral("the picture is too large (%1 x %2)").arg(width).arg(height));
        return Outcome::Failed;
    }
    const int w = int(width), h = int(height);
    for (int k = 0; k < h; ++k) {
        const std::uint8_t *from = header + offBits + std::size_t(k) * std::size_t(stride);
        std::uint8_t *line = buffer.scanLine(topDown ? k : h - 1 - k);
        if (bits == 24)
            std::memcpy(line, from, std::size_t(w) * 3);
        else
            for (int c = 0; c < w; ++c)
                std::memcpy(line + 3 * c, from + 4 * c, 3);
    }
    buffer.setDotsPerMeterX(int(std::int32_t(le32(header + 38))));
    buffer.setDotsPerMeterY(int(std::int32_t(le32(header + 42))));
    return Outcome::Read;
}

bool WriteBmp(QIODevice &device, const QImage &image)
{
    const int width = image.width(), height = image.height();
    const std::uint32_t stride = (std::uint32_t(width) * 24 + 31) / 32 * 4;
    std::uint8_t header[kBmpFileHeader + kBmpInfoHeader] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, kBmpFileHeader + kBmpInfoHeader + stride * std::uint32_t(height));
    put32(header + 10, kBmpFileHeader + kBmpInfoHeader);
    put32(header + 14, kBmpInfoHeader);
    put32(header + 18, std::uint32_t(width));
    put32(header + 22, std::uint32_t(height));
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, stride * std::uint32_t(height));
    // Qt's writer gives a bitmap without resolution 72 dots per inch.
    put32(header + 38, std::uint32_t(image.dotsPerMeterX() ? image.dotsPerMeterX() : 2834));
    put32(header + 42, std::uint32_t(image.dotsPerMeterY() ? image.dotsPerMeterY() : 2834));
    if (device.write(reinterpret_cast<const char *>(header), sizeof header) != qint64(sizeof header))
        return false;
    // Rows bottom up, many to a write.
    const std::size_t rowsPerChunk = std::max<std::size_t>(1, (std::size_t(1) << 20) / stride);
    std::vector<char> chunk(rowsPerChunk * stride, 0);
    for (int y = height - 1; y >= 0;) {
        std::size_t filled = 0;
        for (; y >= 0 && filled < rowsPerChunk; --y, ++filled)
            std::memcpy(chunk.data() + filled * stride, image.constScanLine(y), std::size_t(width) * 3);
        const qint64 bytes = qint64(filled * stride);
        if (device.write(chunk.data(), bytes) != bytes)
            return false;
    }
    return true;
}

} // namespace imgtools::codecs
