// The image layer's own JPEG, PNG and BMP decoders give exactly the pixels of Qt's readers, and
// the BMP writer exactly Qt's file.
#include "FileBytes.h"
#include "imgtools.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace {

QImage pattern(int w, int h, QImage::Format format = QImage::Format_RGB32)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb((x * 37 + y) % 256, (y * 53) % 256, (x * y) % 256));
    return img.convertToFormat(format);
}

QByteArray encode(const QImage &image, const char *format,
                  const std::function<void(QImageWriter &)> &setup = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (setup)
        setup(writer);
    return writer.write(image) ? bytes : QByteArray();
}

// A four-component JPEG, which Qt reads through its own CMYK conversion.
QByteArray cmykJpeg(int w, int h)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(std::size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                row[std::size_t(x) * 4 + k] = (unsigned char)((x * 11 + y * 7 + k * 60) % 256);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

void put32(QByteArray &bytes, int at, qint32 value)
{
    for (int k = 0; k < 4; ++k)
        bytes[at + k] = char(quint32(value) >> (8 * k));
}

// A BMP of `image` with 32 bits per pixel (the fourth byte set, as some writers leave it).
QByteArray bmp32(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QByteArray bytes(54, 0);
    bytes[0] = 'B', bytes[1] = 'M';
    put32(bytes, 2, 54 + 4 * rgb.width() * rgb.height());
    put32(bytes, 10, 54);
    put32(bytes, 14, 40);
    put32(bytes, 18, rgb.width());
    put32(bytes, 22, rgb.height());
    bytes[26] = 1, bytes[28] = 32;
    put32(bytes, 38, 3780);
    put32(bytes, 42, 1890);
    for (int y = rgb.height() - 1; y >= 0; --y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = rgb.pixel(x, y);
            bytes.append(char(qBlue(p))).append(char(qGreen(p))).append(char(qRed(p))).append(char(0x80));
        }
    return bytes;
}

// The 24-bit BMP turned into a top-down one: negative height, rows from the top.
QByteArray topDown(const QByteArray &bottomUp, int width, int height)
{
    const int stride = (width * 3 + 3) / 4 * 4;
    QByteArray bytes = bottomUp.left(54);
    put32(bytes, 22, -height);
    for (int k = height - 1; k >= 0; --k)
        bytes.append(bottomUp.mid(54 + k * stride, stride));
    return bytes;
}

// Rows of an 8-bit RGB picture's image data with the given filter types over arbitrary bytes
// (any bytes are a valid filtered row), each behind its filter byte.
QByteArray filteredRows(int w, const std::vector<int> &filters)
{
    QByteArray raw;
    for (int y = 0; y < int(filters.size()); ++y) {
        raw += char(filters[std::size_t(y)]);
        for (int x = 0; x < w * 3; ++x)
            raw += char((x * 73 + y * 151 + (x * y) % 29) % 256);
    }
    return raw;
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (24 - 8 * k));
    return b;
}

QByteArray pngChunk(const char *type, const QByteArray &payload)
{
    const QByteArray body = QByteArray(type, 4) + payload;
    const auto crc = quint32(crc32(0L, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size())));
    return be32(quint32(payload.size())) + body + be32(crc);
}

// The file of a w x h 8-bit RGB picture with these IDAT chunks.
QByteArray rgbPng(int w, int h, const QList<QByteArray> &idats)
{
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    png += pngChunk("IHDR", be32(quint32(w)) + be32(quint32(h)) + QByteArray("\x08\x02\x00\x00\x00", 5));
    for (const QByteArray &idat : idats)
        png += pngChunk("IDAT", idat);
    return png + pngChunk("IEND", QByteArray());
}

// An 8-bit RGB PNG whose rows carry the given filter types over arbitrary bytes, its image
// data cut into IDAT chunks of `chunk` bytes. `damage` spoils it on purpose: 1 a wrong IDAT
// checksum, 2 the last row missing; 3 adds a row more than the header's (which readers ignore).
QByteArray filteredPng(int w, const std::vector<int> &filters, int chunk, int damage = 0)
{
    const int h = int(filters.size());
    QByteArray raw = filteredRows(w, filters);
    if (damage == 2)
        raw.chop(w * 3 + 1);
    if (damage == 3)
        raw += raw.right(w * 3 + 1);
    const QByteArray stream = qCompress(raw).mid(4); // a zlib stream behind Qt's length
    QList<QByteArray> idats;
    for (int at = 0; at < stream.size(); at += chunk)
        idats.append(stream.mid(at, chunk));
    QByteArray png = rgbPng(w, h, idats);
    if (damage == 1)
        png[33 + 8 + idats.front().size()] = char(png[33 + 8 + idats.front().size()] ^ 1);
    return png;
}

// A picture of these filtered rows (`raw`) with its image data in pieces of `rows` rows, the
// stream flushed after each (`flush`: Z_FULL_FLUSH, so that a piece refers to nothing before
// it, as this layer's writer makes them, or Z_SYNC_FLUSH, which lets it refer back), each piece
// an IDAT chunk of its own; the first of `firstRows` rows where given. `damage` 1 spoils the
// stream's Adler-32.
QByteArray piecedPng(int w, const QByteArray &raw, int rows, int flush, int damage = 0, int firstRows = 0)
{
    const int rowBytes = w * 3 + 1;
    const int height = int(raw.size() / rowBytes);
    z_stream z{};
    deflateInit(&z, 6);
    QList<QByteArray> idats;
    for (int first = 0, next = firstRows > 0 ? firstRows : rows; first < height; first = next, next += rows) {
        const QByteArray piece = raw.mid(qsizetype(first) * rowBytes, qsizetype(next - first) * rowBytes);
        const bool last = next >= height;
        QByteArray out(int(deflateBound(&z, uLong(piece.size()))) + 64, 0);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.constData()));
        z.avail_in = uInt(piece.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, last ? Z_FINISH : flush);
        out.truncate(out.size() - qsizetype(z.avail_out));
        idats.append(out);
    }
    deflateEnd(&z);
    if (damage == 1)
        idats.back()[idats.back().size() - 1] = char(idats.back().back() ^ 1);
    return rgbPng(w, height, idats);
}

// Filters of every type, runs of Paeth rows of every length up to past four, after each other
// type and at the end.
const std::vector<int> kFilterRows = {4, 4, 4, 4, 4, 0, 4, 1, 4, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4,
                                      4, 4, 4, 4, 1, 2, 3, 0, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 4, 4};

struct Fixture
{
    const char *name;
    std::function<QByteArray()> bytes;
};

void PrintTo(const Fixture &fixture, std::ostream *out)
{
    *out << fixture.name;
}

class DirectDecodersTest : public testing::TestWithParam<Fixture>
{
protected:
    QTemporaryDir dir;
};

TEST_P(DirectDecodersTest, GiveQtsBitmap)
{
    const QString file = dir.path() + "/" + GetParam().name;
    const QByteArray bytes = GetParam().bytes();
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(writeFileBytes(file, bytes));
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QImage qt = reader.read().convertToFormat(QImage::Format_BGR888);
    ASSERT_FALSE(qt.isNull());
    for (const auto decoders : {imgtools::Decoders::Direct, imgtools::Decoders::QtReaders}) {
        QImage image;
        Failure error;
        ASSERT_TRUE(LoadImage(file, image, &error, decoders)) << error.english().toStdString();
        EXPECT_EQ(image.format(), QImage::Format_BGR888);
        EXPECT_EQ(image.size(), qt.size());
        EXPECT_TRUE(image == qt) << "pixels differ";
    }
    // Every decoder keeps the resolution that Qt's reader gives, as the files written of the
    // frames carry it.
    for (const auto decoders : {imgtools::Decoders::Direct, imgtools::Decoders::QtReaders}) {
        QImage image;
        ASSERT_TRUE(LoadImage(file, image, nullptr, decoders));
        EXPECT_EQ(image.dotsPerMeterX(), qt.dotsPerMeterX());
        EXPECT_EQ(image.dotsPerMeterY(), qt.dotsPerMeterY());
    }
}

QImage withResolution(QImage image, int x, int y)
{
    image.setDotsPerMeterX(x);
    image.setDotsPerMeterY(y);
    return image;
}

// A JPEG with an EXIF block whose orientation tag is `orientation`, in either byte order.
QByteArray exifJpeg(int orientation, bool bigEndian)
{
    const QByteArray plain = encode(pattern(41, 23), "jpeg");
    const auto bytes2 = [](unsigned first, unsigned second) {
        return QByteArray(1, char(first)) + QByteArray(1, char(second));
    };
    const auto u16 = [&](unsigned v) { return bigEndian ? bytes2(v >> 8, v) : bytes2(v, v >> 8); };
    const auto u32 = [&](quint32 v) {
        return bigEndian ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16);
    };
    QByteArray tiff = QByteArray(bigEndian ? "MM" : "II") + u16(42) + u32(8);
    tiff += u16(1) + u16(0x0112) + u16(3) + u32(1) + u16(unsigned(orientation)) + u16(0) + u32(0);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    const QByteArray segment = QByteArray("\xFF\xE1", 2) +
                               bytes2(unsigned(payload.size() + 2) >> 8, unsigned(payload.size() + 2)) +
                               payload;
    return plain.left(2) + segment + plain.mid(2);
}

Fixture exifFixture(const char *name, int orientation, bool bigEndian = false)
{
    return Fixture{name, [=] { return exifJpeg(orientation, bigEndian); }};
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DirectDecodersTest,
    testing::Values(
        Fixture{"plain.jpg", [] { return encode(withResolution(pattern(61, 37), 3780, 1890), "jpeg"); }},
        exifFixture("upright.jpg", 1), exifFixture("mirrored.jpg", 2), exifFixture("turned180.jpg", 3),
        exifFixture("flipped.jpg", 4), exifFixture("flip90.jpg", 5), exifFixture("turned90.jpg", 6),
        exifFixture("mirror90.jpg", 7), exifFixture("turned270.jpg", 8), exifFixture("motorola.jpg", 6, true),
        exifFixture("badtag.jpg", 9),
        Fixture{"progressive.jpg",
                [] {
                    return encode(pattern(80, 50), "jpeg",
                                  [](QImageWriter &w) { w.setProgressiveScanWrite(true); });
                }},
        Fixture{"grey.jpg", [] { return encode(pattern(33, 21, QImage::Format_Grayscale8), "jpeg"); }},
        Fixture{"described.jpg",
                [] {
                    QImage image = pattern(20, 10);
                    image.setText("Description", "a switch");
                    return encode(image, "jpeg");
                }},
        Fixture{"cmyk.jpg", [] { return cmykJpeg(30, 20); }},
        Fixture{"rgb.png", [] { return encode(withResolution(pattern(45, 31), 5000, 4000), "png"); }},
        Fixture{"filters.png", [] { return filteredPng(37, kFilterRows, 4096); }},
        Fixture{"chunks.png", [] { return filteredPng(40, kFilterRows, 7); }},
        Fixture{"onerow.png", [] { return filteredPng(5, {4}, 100); }},
        Fixture{"width38.png", [] { return filteredPng(38, kFilterRows, 4096); }},
        Fixture{"width39.png", [] { return filteredPng(39, kFilterRows, 4096); }},
        Fixture{"extrarow.png", [] { return filteredPng(37, kFilterRows, 4096, 3); }},
        Fixture{"deep.png", [] { return encode(pattern(25, 17, QImage::Format_RGBX64), "png"); }},
        Fixture{"grey.png", [] { return encode(pattern(29, 13, QImage::Format_Grayscale8), "png"); }},
        Fixture{"mono.png", [] { return encode(pattern(29, 13, QImage::Format_Mono), "png"); }},
        Fixture{"palette.png", [] { return encode(pattern(30, 20, QImage::Format_Indexed8), "png"); }},
        Fixture{"alpha.png",
                [] {
                    QImage image = pattern(30, 20, QImage::Format_ARGB32);
                    image.setPixel(3, 4, qRgba(200, 100, 50, 128));
                    return encode(image, "png");
                }},
        Fixture{"bgr24.bmp", [] { return encode(withResolution(pattern(37, 23), 3000, 2000), "bmp"); }},
        Fixture{"bgr32.bmp", [] { return bmp32(pattern(37, 23)); }},
        Fixture{"topdown.bmp", [] { return topDown(encode(pattern(37, 23), "bmp"), 37, 23); }},
        Fixture{"indexed.bmp", [] { return encode(pattern(37, 23, QImage::Format_Indexed8), "bmp"); }}),
    [](const testing::TestParamInfo<Fixture> &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A series read into one bitmap reuses its memory frame after frame: the decoders write into it
// instead of allocating (and page-faulting) a new one.
TEST(ReadImageTest, ReusesTheBitmapOfTheSameSize)
{
    QTemporaryDir dir;
    for (const char *format : {"jpeg", "png", "bmp"}) {
        const QString first = dir.path() + "/first." + format, second = dir.path() + "/second." + format;
        ASSERT_TRUE(writeFileBytes(first, encode(pattern(64, 40), format)));
        ASSERT_TRUE(writeFileBytes(second, encode(pattern(64, 40).mirrored(), format)));
        QImage buffer;
        ASSERT_TRUE(imgtools::ReadImage(first, buffer));
        const uchar *memory = buffer.constBits();
        QImage expected;
        ASSERT_TRUE(LoadImage(second, expected, nullptr, imgtools::Decoders::QtReaders));
        ASSERT_TRUE(imgtools::ReadImage(second, buffer));
        EXPECT_EQ(buffer.constBits(), memory) << format;
        EXPECT_TRUE(buffer == expected) << format;
        // A shared bitmap is never written through: its other holder keeps its picture.
        const QImage held = buffer;
        ASSERT_TRUE(imgtools::ReadImage(first, buffer));
        EXPECT_TRUE(held == expected) << format;
    }
}

// Plain BMP rows are read straight from the file, in bands when the caller shares the work out:
// the bands, run in any order, give Qt's bitmap, and a file that ends among its rows is refused
// whichever band meets the end.
TEST(BmpRowsTest, BandsGiveQtsBitmap)
{
    QTemporaryDir dir;
    const QImage picture = pattern(37, 301);
    const imgtools::ParallelFor backwards = [](int count, const std::function<void(int)> &task) {
        for (int k = count - 1; k >= 0; --k)
            task(k);
    };
    const std::vector<Fixture> files = {
        {"bgr24.bmp", [&] { return encode(picture, "bmp"); }},
        {"bgr32.bmp", [&] { return bmp32(picture); }},
        {"topdown.bmp", [&] { return topDown(encode(picture, "bmp"), 37, 301); }}};
    for (const Fixture &fixture : files) {
        const QString file = dir.path() + "/" + fixture.name;
        const QByteArray bytes = fixture.bytes();
        ASSERT_TRUE(writeFileBytes(file, bytes));
        const QImage qt = QImage(file).convertToFormat(QImage::Format_BGR888);
        ASSERT_FALSE(qt.isNull());
        for (const imgtools::ParallelFor &parallel : {imgtools::ParallelFor(), backwards}) {
            QImage image;
            Failure error;
            ASSERT_TRUE(imgtools::ReadNativeImage(QFile::encodeName(file), image, &error,
                                                  imgtools::Decoders::Direct, nullptr, parallel))
                << fixture.name << ": " << error.english().toStdString();
            EXPECT_TRUE(image == qt) << fixture.name;
            EXPECT_EQ(image.dotsPerMeterX(), qt.dotsPerMeterX()) << fixture.name;
        }
        for (const qsizetype cut : {qsizetype(54 + 10), bytes.size() / 2, bytes.size() - 1}) {
            ASSERT_TRUE(writeFileBytes(file, bytes.left(cut)));
            for (const imgtools::ParallelFor &parallel : {imgtools::ParallelFor(), backwards}) {
                QImage image;
                Failure error;
                EXPECT_FALSE(imgtools::ReadNativeImage(QFile::encodeName(file), image, &error,
                                                       imgtools::Decoders::Direct, nullptr, parallel))
                    << fixture.name << " cut at " << cut;
                EXPECT_TRUE(error.english().contains("cut short")) << error.english().toStdString();
            }
        }
    }
}

// The 24-bit writer gives Qt's own BMP file, byte for byte, at every row padding.
TEST(BmpWriterTest, WritesQtsFile)
{
    QTemporaryDir dir;
    for (const int width : {1, 2, 3, 4, 37}) {
        for (const int dpm : {0, 3780}) {
            QImage image = pattern(width, 5, QImage::Format_BGR888);
            if (dpm)
                image = withResolution(image, dpm, dpm / 2);
            const QString file = dir.path() + "/out.bmp";
            ASSERT_TRUE(SaveImage(file, image));
            EXPECT_EQ(readFileBytes(file), encode(image.convertToFormat(QImage::Format_RGB32), "bmp"))
                << width << " pixels wide, " << dpm << " dots per metre";
        }
    }
}

} // namespace

// Damaged image data of a PNG that the direct decoder reads itself is refused with a reason,
// as Qt's reader refuses it.
TEST(DirectDecodersTest, RefuseDamagedPngData)
{
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    std::vector<int> badFilter = kFilterRows;
    badFilter[9] = 5;
    for (const Case &c : {Case{"crc.png", filteredPng(37, kFilterRows, 4096, 1)},
                          Case{"short.png", filteredPng(37, kFilterRows, 4096, 2)},
                          Case{"filter.png", filteredPng(37, badFilter, 4096)}}) {
        const QString file = dir.path() + "/" + c.name;
        ASSERT_TRUE(writeFileBytes(file, c.bytes));
        EXPECT_TRUE(QImageReader(file).read().isNull()) << c.name;
        QImage image;
        Failure error;
        EXPECT_FALSE(LoadImage(file, image, &error, imgtools::Decoders::Direct)) << c.name;
        EXPECT_FALSE(error.english().isEmpty()) << c.name;
    }
}

namespace {

// Tasks taken in increasing order by `threads` threads at once, as a pool gives them out.
imgtools::ParallelFor threadsFor(int threads)
{
    return [threads](int count, const std::function<void(int)> &task) {
        std::atomic<int> next{0};
        const auto take = [&] {
            for (int k; (k = next.fetch_add(1)) < count;)
                task(k);
        };
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back(take);
        take();
        for (std::thread &helper : helpers)
            helper.join();
    };
}

// Filter types in an order of their own: every type after every other, Paeth runs of every
// length, over `rows` rows.
std::vector<int> mixedFilters(int rows)
{
    std::vector<int> filters;
    for (int y = 0; y < rows; ++y)
        filters.push_back(y % 11 < 6 ? 4 : (y * 7 + y / 11) % 5);
    return filters;
}

} // namespace

// An 8-bit RGB PNG read over threads gives the bitmap that Qt's reader gives and that it gives
// on one thread, its image data inflated in pieces where the chunks hold pieces that stand
// alone: odd widths, every filter, pieces of a row or of several, the files of this layer's
// writer. Pieces that refer back or differ in size go the whole stream's way; damaged data is
// refused either way.
TEST(DirectDecodersTest, PngOverThreadsGivesQtsBitmap)
{
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        QByteArray bytes;
    };
    const std::vector<int> tall = mixedFilters(59), single = mixedFilters(1), allPaeth(23, 4);
    const QByteArray rows = filteredRows(601, tall);
    // The same row over and over: each piece refers back to the one before.
    const QByteArray repeated = filteredRows(601, {4}).repeated(59);
    const std::vector<Case> cases = {
        {"onestream.png", filteredPng(601, tall, 1 << 20)},
        {"chunked.png", filteredPng(777, tall, 5000)},
        {"paeth.png", filteredPng(1031, allPaeth, 1 << 20)},
        {"narrow.png", filteredPng(37, kFilterRows, 4096)},
        {"onerow.png", filteredPng(900, single, 4096)},
        {"pieces.png", piecedPng(601, rows, 5, Z_FULL_FLUSH)},
        {"rowpieces.png", piecedPng(513, filteredRows(513, tall), 1, Z_FULL_FLUSH)},
        {"onepiece.png", piecedPng(601, rows, 59, Z_FULL_FLUSH)},
        {"referring.png", piecedPng(601, repeated, 3, Z_SYNC_FLUSH)},
        {"unequal.png", piecedPng(601, rows, 5, Z_FULL_FLUSH, 0, 7)},
        {"shortfirst.png", piecedPng(601, rows, 5, Z_FULL_FLUSH, 0, 2)},
        {"written.png", QByteArray()}, // this layer's own writer, below
    };
    for (const Case &c : cases) {
        const QString file = dir.path() + "/" + c.name;
        QImage qt;
        if (c.bytes.isEmpty()) {
            QImage picture = pattern(1203, 301, QImage::Format_BGR888);
            ASSERT_TRUE(imgtools::SaveImage(file, picture)) << c.name;
            qt = picture;
        } else {
            ASSERT_TRUE(writeFileBytes(file, c.bytes)) << c.name;
            qt = QImageReader(file).read().convertToFormat(QImage::Format_BGR888);
        }
        ASSERT_FALSE(qt.isNull()) << c.name;
        for (const int threads : {1, 2, 5}) {
            QImage image;
            Failure error;
            ASSERT_TRUE(imgtools::ReadNativeImage(QFile::encodeName(file), image, &error,
                                                  imgtools::Decoders::Direct, nullptr, threadsFor(threads)))
                << c.name << ": " << error.english().toStdString();
            EXPECT_EQ(image.format(), QImage::Format_BGR888) << c.name;
            EXPECT_TRUE(image == qt) << c.name << " on " << threads << " threads";
        }
    }
    // Damaged image data is refused over threads as on one thread.
    std::vector<int> badFilter = tall;
    badFilter[41] = 5;
    for (const Case &c : {Case{"adler.png", piecedPng(601, rows, 5, Z_FULL_FLUSH, 1)},
                          Case{"filter.png", piecedPng(601, filteredRows(601, badFilter), 5, Z_FULL_FLUSH)},
                          Case{"short.png", filteredPng(601, tall, 4096, 2)}}) {
        const QString file = dir.path() + "/" + c.name;
        ASSERT_TRUE(writeFileBytes(file, c.bytes));
        EXPECT_TRUE(QImageReader(file).read().isNull()) << c.name;
        for (const int threads : {1, 5}) {
            QImage image;
            Failure error;
            EXPECT_FALSE(imgtools::ReadNativeImage(QFile::encodeName(file), image, &error,
                                                   imgtools::Decoders::Direct, nullptr, threadsFor(threads)))
                << c.name << " on " << threads << " threads";
            EXPECT_FALSE(error.english().isEmpty()) << c.name;
        }
    }
}

namespace {

// ---- PNG of every kind, written with libpng from known samples ----------------------------------

struct PngKind
{
    const char *name;
    int colourType;
    int depth;
    bool transparentColour = false; // a tRNS chunk: a key colour, or alphas of the palette
    bool interlaced = false;
    int background = -1; // a bKGD chunk: -1 none, 0 black, 1 green
    bool extras = false; // gAMA and cHRM before the picture, text after it
    int width = 33, height = 11;
};

int channels(int colourType)
{
    switch (colourType) {
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// Sample k of pixel (x, y); every fifth pixel of a kind with a key colour has that colour.
unsigned pngSample(const PngKind &kind, int x, int y, int k)
{
    const unsigned max = (1u << kind.depth) - 1;
    const bool keyed = kind.transparentColour && kind.colourType != PNG_COLOR_TYPE_PALETTE && x % 5 == 1;
    if (keyed)
        y = 0, x = 1;
    return (unsigned(x * 37 + y * 91 + k * 53 + (x * y) % 13) * 2654435761u >> 7) % (max + 1);
}

png_color paletteColour(unsigned index)
{
    return png_color{png_byte(index * 7), png_byte(255 - index * 3), png_byte(index * 53)};
}

void appendPng(png_structp png, png_bytep bytes, png_size_t length)
{
    static_cast<QByteArray *>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char *>(bytes), qsizetype(length));
}

QByteArray writePng(const PngKind &kind)
{
    QByteArray file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &file, appendPng, nullptr);
    png_set_IHDR(png, info, png_uint_32(kind.width), png_uint_32(kind.height), kind.depth, kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    const unsigned max = (1u << kind.depth) - 1;
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (unsigned k = 0; k <= max; ++k) {
            palette.push_back(paletteColour(k));
            alphas.push_back(png_byte(k * 41));
        }
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (kind.transparentColour) {
        png_color_16 key{};
        key.gray = key.red = png_uint_16(pngSample(kind, 1, 0, 0));
        key.green = png_uint_16(pngSample(kind, 1, 0, 1));
        key.blue = png_uint_16(pngSample(kind, 1, 0, 2));
        png_set_tRNS(png, info, alphas.empty() ? nullptr : alphas.data(),
                     int(alphas.size()) - (max > 3 ? 1 : 0), &key);
    }
    if (kind.background >= 0) {
        png_color_16 background{};
        background.index = 1;
        background.green = png_uint_16(kind.background == 1 ? max : 0);
        background.gray = png_uint_16(max / 3);
        png_set_bKGD(png, info, &background);
    }
    if (kind.extras) {
        png_set_gAMA(png, info, 0.5);
        png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
    }
    png_write_info(png, info);
    const int samples = channels(kind.colourType);
    const std::size_t rowBytes = (std::size_t(kind.width) * std::size_t(samples * kind.depth) + 7) / 8;
    std::vector<std::vector<png_byte>> rows(std::size_t(kind.height), std::vector<png_byte>(rowBytes));
    for (int y = 0; y < kind.height; ++y)
        for (int x = 0; x < kind.width; ++x)
            for (int k = 0; k < samples; ++k) {
                const unsigned v = pngSample(kind, x, y, k);
                const std::size_t bit =
                    (std::size_t(x) * std::size_t(samples) + std::size_t(k)) * std::size_t(kind.depth);
                png_byte *row = rows[std::size_t(y)].data();
                if (kind.depth == 16) {
                    row[bit / 8] = png_byte(v >> 8);
                    row[bit / 8 + 1] = png_byte(v);
                } else {
                    row[bit / 8] = png_byte(row[bit / 8] | v << (8 - kind.depth - int(bit % 8)));
                }
            }
    std::vector<png_bytep> rowPointers;
    for (auto &row : rows)
        rowPointers.push_back(row.data());
    png_write_image(png, rowPointers.data());
    png_text text{};
    if (kind.extras) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Description");
        text.text = const_cast<char *>("a switch");
        png_set_text(png, info, &text, 1);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return file;
}

// The picture as the image layer gives every PNG: samples scaled to 8 bits, grey as three equal
// values, palette indices as their colours, and alpha (a channel or tRNS) dropped: a pixel keeps
// the colour stored under it.
QImage expectedPicture(const PngKind &kind)
{
    QImage image(kind.width, kind.height, QImage::Format_BGR888);
    const unsigned max = (1u << kind.depth) - 1;
    const auto to8 = [max](unsigned v) { return int((v * 255u + max / 2) / max); };
    for (int y = 0; y < kind.height; ++y)
        for (int x = 0; x < kind.width; ++x) {
            QRgb rgb = 0;
            if (kind.colourType == PNG_COLOR_TYPE_PALETTE) {
                const png_color c = paletteColour(pngSample(kind, x, y, 0));
                rgb = qRgb(c.red, c.green, c.blue);
            } else if (channels(kind.colourType) >= 3) {
                rgb = qRgb(to8(pngSample(kind, x, y, 0)), to8(pngSample(kind, x, y, 1)),
                           to8(pngSample(kind, x, y, 2)));
            } else {
                const int grey = to8(pngSample(kind, x, y, 0));
                rgb = qRgb(grey, grey, grey);
            }
            uchar *p = image.scanLine(y) + 3 * x;
            p[0] = uchar(qBlue(rgb)), p[1] = uchar(qGreen(rgb)), p[2] = uchar(qRed(rgb));
        }
    return image;
}

void PrintTo(const PngKind &kind, std::ostream *out)
{
    *out << kind.name;
}

class PngKindsTest : public testing::TestWithParam<PngKind>
{
protected:
    QTemporaryDir dir;
};

// Every kind of PNG gives its picture, whichever decoders read it: the kinds that Qt's reader
// gets wrong (16-bit RGB and grey with a transparent colour) included.
TEST_P(PngKindsTest, GiveTheirPicture)
{
    const PngKind &kind = GetParam();
    const QString file = dir.path() + "/" + kind.name;
    ASSERT_TRUE(writeFileBytes(file, writePng(kind)));
    const QImage expected = expectedPicture(kind);
    const QImage qt = QImageReader(file).read();
    for (const auto decoders : {imgtools::Decoders::Direct, imgtools::Decoders::QtReaders}) {
        QImage image;
        Failure error;
        ASSERT_TRUE(LoadImage(file, image, &error, decoders)) << error.english().toStdString();
        EXPECT_EQ(image.format(), QImage::Format_BGR888);
        ASSERT_EQ(image.size(), expected.size());
        int wrong = 0;
        for (int y = 0; y < expected.height(); ++y)
            wrong += std::memcmp(image.constScanLine(y), expected.constScanLine(y),
                                 std::size_t(expected.width()) * 3) != 0;
        EXPECT_EQ(wrong, 0) << "rows differ, decoders " << int(decoders);
        // What Qt's reader gives beside the pixels stays: the colour space and the text.
        EXPECT_EQ(image.colorSpace(), qt.colorSpace());
        EXPECT_EQ(image.text(), qt.text());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngKindsTest,
                         testing::Values(
                             // PngSuite's ftbbn2c16 and ftbgn2c16: 32 x 32, 16-bit RGB, a transparent colour,
                             // a black or green background.
                             PngKind{"ftbbn2c16.png", PNG_COLOR_TYPE_RGB, 16, true, false, 0, false, 32, 32},
                             PngKind{"ftbgn2c16.png", PNG_COLOR_TYPE_RGB, 16, true, false, 1, false, 32, 32},
                             PngKind{"rgb16key_interlaced.png", PNG_COLOR_TYPE_RGB, 16, true, true},
                             PngKind{"rgb16key_described.png", PNG_COLOR_TYPE_RGB, 16, true, false, -1, true},
                             PngKind{"grey1key.png", PNG_COLOR_TYPE_GRAY, 1, true},
                             PngKind{"grey2key.png", PNG_COLOR_TYPE_GRAY, 2, true},
                             PngKind{"grey4key.png", PNG_COLOR_TYPE_GRAY, 4, true, false, 1},
                             PngKind{"grey8key.png", PNG_COLOR_TYPE_GRAY, 8, true},
                             PngKind{"grey8key_interlaced.png", PNG_COLOR_TYPE_GRAY, 8, true, true},
                             PngKind{"grey8key_described.png", PNG_COLOR_TYPE_GRAY, 8, true, false, -1, true},
                             PngKind{"grey16key.png", PNG_COLOR_TYPE_GRAY, 16, true},
                             // Kinds that Qt's reader reads right, for the same rule.
                             PngKind{"rgb8key.png", PNG_COLOR_TYPE_RGB, 8, true, false, 0},
                             PngKind{"rgb16.png", PNG_COLOR_TYPE_RGB, 16},
                             PngKind{"rgb8_interlaced.png", PNG_COLOR_TYPE_RGB, 8, false, true},
                             PngKind{"grey2.png", PNG_COLOR_TYPE_GRAY, 2},
                             PngKind{"grey16.png", PNG_COLOR_TYPE_GRAY, 16, false, true},
                             PngKind{"palette4alphas.png", PNG_COLOR_TYPE_PALETTE, 4, true},
                             PngKind{"palette8alphas.png", PNG_COLOR_TYPE_PALETTE, 8, true, true},
                             PngKind{"greyalpha8.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                             PngKind{"greyalpha16.png", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, true},
                             PngKind{"rgba8.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, 1},
                             PngKind{"rgba16.png", PNG_COLOR_TYPE_RGB_ALPHA, 16}),
                         [](const testing::TestParamInfo<PngKind> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace

namespace {

// ---- GIF ----------------------------------------------------------------------------------------

// The colour index of pixel (x, y) of the GIF below, and the colour of index k in its table.
unsigned gifIndex(int x, int y)
{
    return unsigned(x * 3 + y * 5 + (x / 7) * (y / 11)) % 256;
}

QRgb gifColour(unsigned k)
{
    return qRgb(int(k), int(255 - k), int(k * 7 % 256));
}

// A GIF89a of one w x h picture over a 256-colour table, its LZW codes all 9 bits wide (a clear
// code before the table would grow), in sub-blocks of 255 bytes, ended by the trailer.
QByteArray writeGif(int w, int h)
{
    const auto le16 = [](int v) { return QByteArray(1, char(v)) + QByteArray(1, char(v >> 8)); };
    QByteArray gif = QByteArray("GIF89a") + le16(w) + le16(h) + QByteArray("\xF7\x00\x00", 3);
    for (int k = 0; k < 256; ++k)
        gif += QByteArray(1, char(qRed(gifColour(unsigned(k))))) +
               QByteArray(1, char(qGreen(gifColour(unsigned(k))))) +
               QByteArray(1, char(qBlue(gifColour(unsigned(k)))));
    gif += QByteArray("\x2C", 1) + le16(0) + le16(0) + le16(w) + le16(h) + QByteArray("\x00\x08", 2);
    QByteArray codes;
    quint32 bits = 0;
    int count = 0;
    const auto put = [&](unsigned code) {
        bits |= code << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    constexpr unsigned kClear = 256, kEnd = 257;
    for (int i = 0; i < w * h; ++i) {
        if (i % 200 == 0)
            put(kClear);
        put(gifIndex(i % w, i / w));
    }
    put(kEnd);
    if (count > 0)
        codes += char(bits & 0xFF);
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        gif += char(block.size()) + block;
    }
    return gif + QByteArray("\x00\x3B", 2);
}

// A GIF whose data ends early is refused, as every other format is (Qt's reader fills the rest
// of the picture black); one that lacks only its trailer holds the whole picture.
TEST(GifTest, RefusesCutFiles)
{
    QTemporaryDir dir;
    const QByteArray whole = writeGif(400, 300);
    const QString file = dir.path() + "/picture.gif";
    ASSERT_TRUE(writeFileBytes(file, whole));
    const QImage qt = QImageReader(file).read().convertToFormat(QImage::Format_BGR888);
    ASSERT_EQ(qt.size(), QSize(400, 300));
    for (const QPoint at : {QPoint(0, 0), QPoint(200, 150), QPoint(399, 299)})
        ASSERT_EQ(qt.pixel(at), gifColour(gifIndex(at.x(), at.y())));
    for (const qsizetype length : {whole.size(), whole.size() - 1}) {
        QImage image;
        Failure error;
        ASSERT_TRUE(writeFileBytes(file, whole.left(length)));
        EXPECT_TRUE(LoadImage(file, image, &error)) << length << " bytes: " << error.english().toStdString();
        EXPECT_TRUE(image == qt) << length << " bytes";
    }
    const qsizetype imageData = 13 + 768 + 10 + 1;
    for (const qsizetype length :
         {qsizetype(6), qsizetype(12), qsizetype(13 + 300), qsizetype(13 + 768 + 4), imageData, imageData + 1,
          imageData + 256, whole.size() / 2, whole.size() - 2}) {
        QImage image;
        Failure error;
        ASSERT_TRUE(writeFileBytes(file, whole.left(length)));
        EXPECT_FALSE(LoadImage(file, image, &error)) << length << " bytes";
        EXPECT_FALSE(error.english().isEmpty()) << length << " bytes";
    }
}

} // namespace

namespace {

// ---- Crafted headers ----------------------------------------------------------------------------

// A 60-byte PNG whose header claims w x h pixels of the given kind.
QByteArray claimingPng(quint32 w, quint32 h, int depth, int colourType)
{
    const QByteArray header = be32(w) + be32(h) + char(depth) + char(colourType) + QByteArray(3, 0);
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", QByteArray("\x78\x9C\x03", 3)) + pngChunk("IEND", QByteArray());
}

// A 60-byte BMP whose header claims the given layout.
QByteArray claimingBmp(qint32 w, qint32 h, int bits, quint32 compression, quint32 infoSize, quint32 offBits)
{
    QByteArray bytes(60, 0);
    bytes[0] = 'B', bytes[1] = 'M';
    put32(bytes, 2, 60);
    put32(bytes, 10, qint32(offBits));
    put32(bytes, 14, qint32(infoSize));
    put32(bytes, 18, w);
    put32(bytes, 22, h);
    bytes[26] = 1;
    bytes[28] = char(bits), bytes[29] = char(bits >> 8);
    put32(bytes, 30, qint32(compression));
    return bytes;
}

// Headers that claim pictures far beyond the file are refused, whatever their sizes multiply
// to: a picture read from them is no larger than the file's bits. (Signed overflow on the way
// shows in a build with FOCALIS_UBSAN.)
TEST(CraftedHeadersTest, AreRefused)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/crafted";
    std::vector<QByteArray> files;
    for (const quint32 side : {0x7FFFFFFFu, 0x40000000u, 0x10000u})
        for (const auto &[depth, colourType] : {std::pair{8, 2}, {16, 6}, {8, 0}, {1, 3}})
            files.push_back(claimingPng(side, side, depth, colourType));
    for (const qint32 w : {1, 0x7FFFFFFF, -0x7FFFFFFF - 1})
        for (const qint32 h : {1, 0x7FFFFFFF, -0x7FFFFFFF - 1})
            for (const int bits : {1, 8, 24, 32, 0xFFFF})
                for (const quint32 compression : {0u, 1u, 3u, 0xFFFFFFFFu})
                    for (const quint32 infoSize : {12u, 40u, 0xFFFFFFF2u})
                        for (const quint32 offBits : {54u, 0xFFFFFFFFu})
                            files.push_back(claimingBmp(w, h, bits, compression, infoSize, offBits));
    for (const QByteArray &bytes : files) {
        ASSERT_TRUE(writeFileBytes(file, bytes));
        for (const auto decoders : {imgtools::Decoders::Direct, imgtools::Decoders::QtReaders}) {
            QImage image;
            if (LoadImage(file, image, nullptr, decoders)) {
                EXPECT_LE(qint64(image.width()) * image.height(), bytes.size() * 8)
                    << bytes.toHex().toStdString();
            }
        }
    }
}

} // namespace
