#include "imageneed.h"

#include "codec.h"
#include "diskfile.h"

#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace imgtools {
namespace {

// Sizes beyond this many pixels a side are refused whatever the format; below it every
// product here fits 64 bits.
constexpr std::int64_t kLargestSide = std::int64_t(1) << 24;

std::int64_t bitmapBytes(std::int64_t width, std::int64_t height)
{
    // A Format_BGR888 row is padded to 4 bytes; PNG's whole-image path uses one byte more.
    return (width * 3 + 4) / 4 * 4 * height;
}

unsigned be16(const unsigned char *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

std::uint32_t be32(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

unsigned le16(const unsigned char *p)
{
    return unsigned(p[0]) | unsigned(p[1]) << 8;
}

void setSize(ImageNeed &need, std::int64_t width, std::int64_t height)
{
    need.width = int(std::min(width, kLargestSide));
    need.height = int(std::min(height, kLargestSide));
}

// The header's segments up to the first scan: the frame's size and sampling, whether the
// decoder keeps every coefficient of the picture (progressive or several scans), and the
// EXIF turn, which costs a second bitmap.
void measureJpeg(const RegularFile &file, ImageNeed &need)
{
    QByteArray header("\xFF\xD8", 2); // the segments read, for the orientation
    struct Component
    {
        int h = 1, v = 1;
    };
    Component components[4];
    int count = 0, width = 0, height = 0;
    bool wholeCoefficients = false, frame = false;
    qint64 at = 2;
    for (int segments = 0; segments < 100000 && at + 4 <= file.Size(); ++segments) {
        unsigned char marker[4];
        if (file.ReadAt(at, reinterpret_cast<char *>(marker), 4) != 4 || marker[0] != 0xFF)
            break;
        if (marker[1] == 0xFF) {
            ++at; // fill byte
            continue;
        }
        const unsigned type = marker[1];
        if (type == 0x01 || (type >= 0xD0 && type <= 0xD8)) {
            at += 2; // a marker without a segment
            continue;
        }
        const unsigned length = be16(marker + 2);
        if (length < 2)
            break;
        QByteArray segment(qsizetype(length) + 2, Qt::Uninitialized);
        if (file.ReadAt(at, segment.data(), segment.size()) != segment.size())
            break;
        const auto *s = reinterpret_cast<const unsigned char *>(segment.constData()) + 4;
        const bool sof = type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
        if (sof && !frame && length >= 8) {
            frame = true;
            height = int(be16(s + 1));
            width = int(be16(s + 3));
            count = std::min<int>(s[5], 4);
            for (int c = 0; c < count && 6 + 3 * c + 2 < int(length); ++c)
                components[c] = {std::max(1, s[7 + 3 * c] >> 4), std::max(1, s[7 + 3 * c] & 15)};
            // Progressive frames (SOF2, 6, 10, 14) keep all coefficients until the last scan.
            wholeCoefficients = type == 0xC2 || type == 0xC6 || type == 0xCA || type == 0xCE;
        }
        if (type == 0xDA) {
            // A first scan without every component means more scans to come, kept the same way.
            if (frame && length >= 3 && s[0] < count)
                wholeCoefficients = true;
            break;
        }
        if (type == 0xD9)
            break;
        if (header.size() < (1 << 20))
            header += segment;
        at += 2 + length;
    }
    if (!frame || width <= 0 || height <= 0)
        return;
    const QImageIOHandler::Transformations turn = codecs::JpegOrientation(header);
    const bool turned = turn != QImageIOHandler::TransformationNone;
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        setSize(need, height, width);
    else
        setSize(need, width, height);
    const std::int64_t bitmap = bitmapBytes(width, height);
    std::int64_t coefficients = 0;
    if (wholeCoefficients) {
        int hMax = 1, vMax = 1;
        for (int c = 0; c < count; ++c) {
            hMax = std::max(hMax, components[c].h);
            vMax = std::max(vMax, components[c].v);
        }
        // As libjpeg sizes them: blocks of 64 two-byte coefficients, rounded up to whole MCUs.
        for (int c = 0; c < count; ++c) {
            const std::int64_t h = components[c].h, v = components[c].v;
            const std::int64_t columns = (std::int64_t(width) * h + hMax - 1) / hMax;
            const std::int64_t rows = (std::int64_t(height) * v + vMax - 1) / vMax;
            const std::int64_t blocksAcross = ((columns + 7) / 8 + h - 1) / h * h;
            const std::int64_t blocksDown = ((rows + 7) / 8 + v - 1) / v * v;
            coefficients += blocksAcross * blocksDown * 128;
        }
    }
    // The decoder's row buffers: a few MCU rows of every component.
    const std::int64_t rows = std::int64_t(width) * std::max(count, 1) * 64;
    need.peakBytes = bitmap + coefficients + rows + (turned ? bitmap : 0);
    need.keptBytes = bitmap;
}

// Qt's readers give a picture of their own format first, which is then converted.
std::int64_t qtImageBytes(std::int64_t width, std::int64_t height, int bytesPerPixel)
{
    return (width * bytesPerPixel + 3) / 4 * 4 * height;
}

void measurePng(const RegularFile &file, ImageNeed &need, Decoders decoders)
{
    unsigned char ihdr[29];
    if (file.ReadAt(0, reinterpret_cast<char *>(ihdr), sizeof ihdr) != qint64(sizeof ihdr))
        return;
    const std::int64_t width = be32(ihdr + 16), height = be32(ihdr + 20);
    const int depth = ihdr[24], colour = ihdr[25], interlace = ihdr[28];
    if (width <= 0 || height <= 0)
        return;
    setSize(need, width, height);
    if (width > kLargestSide || height > kLargestSide) {
        need.peakBytes = std::numeric_limits<std::int64_t>::max();
        return;
    }
    // Chunks that send the file to Qt's reader (see imgcodecs.h), up to the end chunk, after
    // which nothing belongs to the picture.
    bool qt = decoders == Decoders::QtReaders || (colour & 4) || depth == 16;
    for (qint64 at = 8; at + 8 <= file.Size();) {
        unsigned char chunk[8];
        if (file.ReadAt(at, reinterpret_cast<char *>(chunk), 8) != 8)
            break;
        const char *type = reinterpret_cast<const char *>(chunk + 4);
        for (const char *extra :
             {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "oFFs", "sBIT", "tEXt", "zTXt", "iTXt"})
            qt = qt || std::memcmp(type, extra, 4) == 0;
        at += 12 + qint64(be32(chunk));
        if (std::memcmp(type, "IEND", 4) == 0) {
            need.fileBytes = std::min<std::int64_t>(need.fileBytes, at);
            break;
        }
    }
    const std::int64_t bitmap = bitmapBytes(width, height);
    need.peakBytes = need.fileBytes + bitmap + (qt ? qtImageBytes(width, height, depth == 16 ? 8 : 4) : 0);
    need.keptBytes = need.fileBytes + bitmap;
    need.shared = !qt && depth == 8 && colour == 2 && interlace == 0;
}

void measureBmp(const RegularFile &file, ImageNeed &need, Decoders decoders)
{
    unsigned char h[38] = {};
    const qint64 got = file.ReadAt(0, reinterpret_cast<char *>(h), sizeof h);
    if (got < 26)
        return;
    const std::uint32_t infoSize = le32(h + 14);
    std::int64_t width = 0, height = 0;
    unsigned bits = 0;
    std::uint32_t compression = 0;
    if (infoSize == 12) {
        width = le16(h + 18);
        height = le16(h + 20);
        bits = le16(h + 24);
    } else if (got >= 34) {
        width = std::int32_t(le32(h + 18));
        height = std::int32_t(le32(h + 22));
        bits = le16(h + 28);
        compression = le32(h + 30);
    } else {
        return;
    }
    width = width < 0 ? -width : width;
    height = height < 0 ? -height : height;
    if (width == 0 || height == 0)
        return;
    // Plain pixels end where the rows do; run-length data where the header's image size says.
    const std::int64_t offBits = le32(h + 10);
    const std::int64_t imageSize = got >= 38 ? std::int64_t(le32(h + 34)) : 0;
    if ((compression == 0 || compression == 3 || compression == 6) && width <= kLargestSide &&
        height <= kLargestSide)
        need.fileBytes = std::min(need.fileBytes, offBits + (width * bits + 31) / 32 * 4 * height);
    else if ((compression == 1 || compression == 2) && imageSize > 0)
        need.fileBytes = std::min(need.fileBytes, offBits + imageSize);
    setSize(need, width, height);
    if (width > kLargestSide || height > kLargestSide) {
        need.peakBytes = std::numeric_limits<std::int64_t>::max();
        return;
    }
    const bool direct = decoders == Decoders::Direct && infoSize >= 40 && compression == 0 &&
                        (bits == 24 || (bits == 32 && infoSize == 40));
    const std::int64_t bitmap = bitmapBytes(width, height);
    // The kinds the direct decoder takes (see codecs::ReadBmp) are read row by row from the
    // file: nothing of the file is held.
    if (direct && got >= 30 && le16(h + 26) == 1 && std::int32_t(le32(h + 18)) > 0 &&
        offBits >= 14 + std::int64_t(infoSize) && file.Size() >= 54) {
        need.source = ImageSource::BmpRows;
        need.shared = true;
        need.peakBytes = bitmap + (bits == 32 ? codecs::kBmpRowChunkBytes : 0);
        need.keptBytes = bitmap;
        return;
    }
    // Qt's reader gives indexed pixels for palettes, 32-bit ones otherwise.
    const std::int64_t qt = direct ? 0 : qtImageBytes(width, height, bits <= 8 ? 1 : 4);
    need.peakBytes = need.fileBytes + bitmap + qt;
    need.keptBytes = need.fileBytes + bitmap;
}

// Any other format: Qt's reader tells the size and format from the header.
void measureOther(const RegularFile &file, ImageNeed &need)
{
    QFile device;
    if (!device.open(file.Descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return;
    const qint64 start = device.pos();
    {
        QImageReader reader(&device);
        const QSize size = reader.size();
        if (size.width() > 0 && size.height() > 0) {
            setSize(need, size.width(), size.height());
            const int depth =
                std::max(unsigned(QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel()), 32u);
            need.peakBytes = qtImageBytes(size.width(), size.height(), int(depth / 8)) +
                             bitmapBytes(size.width(), size.height());
            need.keptBytes = bitmapBytes(size.width(), size.height());
        }
    }
    device.seek(start);
}

} // namespace

bool ImageNeed::Fits() const
{
    return peakBytes <= codecs::AllocationLimit();
}

Failure TooLargeReason(const ImageNeed &need)
{
    if (!need.Known())
        return Failure(Failure::Cause::PictureTooLarge,
                       QStringLiteral("the file is too large (%1 MB)").arg(need.fileBytes >> 20));
    return Failure(Failure::Cause::PictureTooLarge,
                   QStringLiteral("the picture is too large (%1 x %2)").arg(need.width).arg(need.height));
}

bool MeasureImage(const RegularFile &file, ImageNeed &need, Failure *error, Decoders decoders)
{
    need = ImageNeed();
    char signature[8] = {};
    const qint64 got = file.ReadAt(0, signature, sizeof signature);
    if (got < 0)
        return Fail(error, Failure::FromErrno(errno));
    const QByteArray start(signature, qsizetype(got));
    if (start.startsWith("\xFF\xD8")) {
        need.source = ImageSource::Jpeg;
        measureJpeg(file, need);
    } else if (start.startsWith("\x89PNG\r\n\x1A\n")) {
        need.source = ImageSource::WholeFile;
        need.fileBytes = file.Size();
        measurePng(file, need, decoders);
    } else if (start.startsWith("BM")) {
        need.source = ImageSource::WholeFile;
        need.fileBytes = file.Size();
        measureBmp(file, need, decoders);
    } else if (start.startsWith("GIF8")) {
        // Qt's reader takes a cut GIF as whole: its blocks are walked first, which needs them all.
        need.source = ImageSource::WholeFile;
        need.fileBytes = file.Size();
        measureOther(file, need);
    } else {
        need.source = ImageSource::QtStream;
        measureOther(file, need);
    }
    if (!need.Known())
        need.peakBytes = need.keptBytes = need.fileBytes;
    return true;
}

bool MeasureImage(const QByteArray &nativeName, ImageNeed &need, Failure *error, Decoders decoders)
{
    RegularFile file;
    return file.Open(nativeName, error) && MeasureImage(file, need, error, decoders);
}

} // namespace imgtools
