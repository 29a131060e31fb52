// The image layer's own PNG and TIFF writers: every file decodes, through libpng, libtiff and
// Qt's readers alike, to the picture it was made of, whatever the row size and however the
// blocks of a PNG were shared out; TIFF is Qt's own file; JPEG stays Qt's writer's.
#include "FileBytes.h"
#include "imgtools.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <tiffio.h>

namespace {

// Smooth gradients with noise over them, as a photograph has: every filter case and long and
// short matches alike.
QImage picture(int w, int h, unsigned seed, QImage::Format format = QImage::Format_BGR888)
{
    QImage image(w, h, format);
    std::mt19937 random(seed);
    for (int y = 0; y < h; ++y) {
        std::uint8_t *row = image.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const unsigned noise = random() % 24;
            row[3 * x] = std::uint8_t(x * 7 + y + noise);
            row[3 * x + 1] = std::uint8_t(y * 3 + noise);
            row[3 * x + 2] = std::uint8_t((x ^ y) + (random() % 255 == 0 ? 128 : 0));
        }
    }
    return image;
}

// Tasks on four threads of their own, the last ones started first: the file must not depend
// on which block is done when.
void onThreads(int count, const std::function<void(int)> &task)
{
    std::atomic<int> next{count - 1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k; (k = next.fetch_sub(1)) >= 0;)
                task(k);
        });
    for (std::thread &thread : threads)
        thread.join();
}

QByteArray encoded(const char *name, const QImage &image, const imgtools::EncodeOptions &options = {})
{
    QByteArray bytes;
    Failure why;
    EXPECT_TRUE(imgtools::EncodeImage(QString::fromLatin1(name), image, bytes, &why, options))
        << why.english().toStdString();
    return bytes;
}

QByteArray qtWriter(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

QImage qtReader(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image = reader.read();
    return image.convertToFormat(QImage::Format_BGR888);
}

// libpng's simplified reader, which checks every CRC and the stream's Adler-32; an empty image
// on any error or warning (data after the picture's end among them).
QImage libpngReader(const QByteArray &bytes)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.constData(), std::size_t(bytes.size())))
        return {};
    image.format = PNG_FORMAT_BGR;
    QImage out(int(image.width), int(image.height), QImage::Format_BGR888);
    const bool read =
        png_image_finish_read(&image, nullptr, out.bits(), png_int_32(out.bytesPerLine()), nullptr);
    const bool clean = read && image.warning_or_error == 0;
    png_image_free(&image);
    return clean ? out : QImage();
}

// libtiff's own reading of the file, row by row.
QImage libtiffReader(const QString &path)
{
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff)
        return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    QImage out(int(w), int(h), QImage::Format_RGB888);
    bool read = !out.isNull() && TIFFScanlineSize(tiff) == tmsize_t(w) * 3;
    for (std::uint32_t y = 0; read && y < h; ++y)
        read = TIFFReadScanline(tiff, out.scanLine(int(y)), y) == 1;
    TIFFClose(tiff);
    return read ? out.convertToFormat(QImage::Format_BGR888) : QImage();
}

struct Size
{
    int w, h;
};

void PrintTo(const Size &size, std::ostream *out)
{
    *out << size.w << "x" << size.h;
}

// Row sizes of every remainder in the filter's eight-byte steps, pictures of one block and of
// several (a block holds about half a megabyte), the last one short or a single row.
const Size kSizes[] = {{1, 1},     {1, 300001}, {2, 3},      {3, 1},      {5, 70000}, {7, 9},     {8, 1},
                       {85, 4000}, {1001, 523}, {2731, 200}, {4096, 129}, {9999, 17}, {10000, 61}};

class PngWriterTest : public testing::TestWithParam<Size>
{
};

TEST_P(PngWriterTest, StreamReadsBackThroughEveryReader)
{
    const Size size = GetParam();
    for (const QImage::Format format : {QImage::Format_BGR888, QImage::Format_RGB888}) {
        const QImage image = picture(size.w, size.h, unsigned(size.w), format);
        const QImage expected = image.convertToFormat(QImage::Format_BGR888);
        imgtools::EncodeOptions shared;
        shared.parallel = onThreads;
        const QByteArray png = encoded("a.png", image, shared);
        EXPECT_EQ(png, encoded("a.png", image)) << "the same file on one thread";
        EXPECT_TRUE(libpngReader(png) == expected) << "libpng";
        EXPECT_TRUE(qtReader(png) == expected) << "Qt's reader";
        QTemporaryDir dir;
        const QString path = dir.filePath("a.png");
        ASSERT_TRUE(writeFileBytes(path, png));
        QImage direct;
        ASSERT_TRUE(imgtools::LoadImage(path, direct));
        EXPECT_TRUE(direct == expected) << "the direct decoder";
        EXPECT_EQ(direct.dotsPerMeterX(), image.dotsPerMeterX());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngWriterTest, testing::ValuesIn(kSizes), [](const auto &info) {
    return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
});

TEST(PngWriterLevels, GiveThePictureAndTheResolution)
{
    QImage image = picture(700, 900, 3);
    image.setDotsPerMeterX(5000);
    image.setDotsPerMeterY(2500);
    std::vector<qsizetype> sizes;
    for (int level = 0; level <= 9; ++level) {
        imgtools::EncodeOptions options;
        options.pngLevel = level;
        options.parallel = onThreads;
        const QByteArray png = encoded("a.png", image, options);
        const QImage back = qtReader(png);
        EXPECT_TRUE(back == image) << "level " << level;
        EXPECT_EQ(back.dotsPerMeterX(), 5000) << "level " << level;
        EXPECT_EQ(back.dotsPerMeterY(), 2500) << "level " << level;
        sizes.push_back(png.size());
    }
    EXPECT_LT(sizes[1], sizes[0]) << "level 1 compresses";
    EXPECT_LT(sizes[9], sizes[1]) << "level 9 compresses more";
}

// Pictures that Qt's writer gives more than 24-bit pixels (alpha, grey), or a text the PNG
// cannot name, are still its files.
TEST(PngWriterLevels, OtherPicturesAreQtsFiles)
{
    QImage unnamed = picture(40, 30, 7);
    unnamed.setText("", "no keyword");
    for (const QImage &image : {picture(40, 30, 4).convertToFormat(QImage::Format_ARGB32),
                                picture(40, 30, 4).convertToFormat(QImage::Format_Grayscale8), unnamed})
        EXPECT_EQ(encoded("a.png", image), qtWriter(image, "PNG"));
}

// A picture with a colour space and texts (as photographs of other programs are read) is
// written by the program's own encoder, and reads back with all that Qt's writer keeps.
TEST(PngWriterLevels, ColourSpaceAndTextsReadBackAsFromQtsFile)
{
    QImage image = picture(1001, 37, 5);
    image.setText("Comment", "kept");
    image.setText("date:create", "2026-12-19T10:00:00+00:00");
    image.setText("Title", QString::fromUtf8("Плата, 5 мкм"));
    image.setColorSpace(QColorSpace::DisplayP3);
    imgtools::EncodeOptions options;
    options.parallel = onThreads;
    const QByteArray png = encoded("a.png", image, options);
    EXPECT_NE(png, qtWriter(image, "PNG"));
    const QImage ours = qtReader(png), qts = qtReader(qtWriter(image, "PNG"));
    EXPECT_TRUE(ours == image);
    EXPECT_EQ(ours.colorSpace(), qts.colorSpace());
    EXPECT_TRUE(ours.colorSpace().isValid());
    EXPECT_EQ(ours.text(), qts.text());
    EXPECT_EQ(ours.text("Title"), QString::fromUtf8("Плата, 5 мкм"));
}

class TiffWriterTest : public testing::TestWithParam<Size>
{
};

// Qt's own file, byte for byte, at both of its resolution units, of one strip and of several;
// libtiff reads it.
TEST_P(TiffWriterTest, WritesQtsFile)
{
    const Size size = GetParam();
    QTemporaryDir dir;
    for (const int dpm : {3780, 4000, 0}) {
        QImage image = picture(size.w, size.h, 11);
        image.setDotsPerMeterX(dpm);
        image.setDotsPerMeterY(dpm / 2);
        imgtools::EncodeOptions shared;
        shared.parallel = onThreads;
        const QByteArray tiff = encoded("a.tif", image, shared);
        const QByteArray qt = qtWriter(image, "TIFF");
        EXPECT_TRUE(tiff == qt) << dpm << " dots per metre";
        EXPECT_EQ(encoded("a.tiff", image.convertToFormat(QImage::Format_RGB888)), tiff);
        const QString path = dir.filePath("a.tif");
        ASSERT_TRUE(writeFileBytes(path, tiff));
        EXPECT_TRUE(libtiffReader(path) == image) << "libtiff";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TiffWriterTest,
                         testing::Values(Size{1, 1}, Size{2, 3}, Size{37, 23}, Size{2731, 200}, Size{5000, 3},
                                         Size{5000, 600}, Size{70000, 1}),
                         [](const auto &info) {
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// JPEG stays Qt's writer at quality 95, byte for byte.
TEST(JpegWriter, IsQtsAtQuality95)
{
    for (const Size size : {Size{1, 1}, Size{37, 23}, Size{640, 480}}) {
        const QImage image = picture(size.w, size.h, 2);
        EXPECT_EQ(encoded("a.jpg", image), qtWriter(image, "JPEG", 95));
    }
}

} // namespace
