#include "FileBytes.h"
#include "imgtools.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QImage pattern(int w, int h)
{
    QImage img(w, h, QImage::Format_BGR888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixelColor(x, y, QColor((x * 37) % 256, (y * 53) % 256, (x * y) % 256));
    return img;
}

QByteArray fileBytes(const QString &path)
{
    return readFileBytes(path);
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(writeFileBytes(path, bytes)) << path.toStdString();
}

class ImgToolsTest : public testing::Test
{
protected:
    QString path(const QString &name) const { return dir.path() + "/" + name; }
    QTemporaryDir dir;
};

TEST_F(ImgToolsTest, LosslessFormatsRoundTripExactly)
{
    const QImage img = pattern(37, 23); // odd width: BMP rows are padded
    for (const char *name : {"a.bmp", "a.png", "a.tif"}) {
        QString error;
        ASSERT_TRUE(SaveImage(path(name), img, &error)) << name << " " << error.toStdString();
        QImage back;
        ASSERT_TRUE(LoadImage(path(name), back, &error)) << name << " " << error.toStdString();
        EXPECT_EQ(back.format(), QImage::Format_BGR888) << name;
        EXPECT_EQ(back, img) << name;
    }
    const QByteArray bmp = fileBytes(path("a.bmp"));
    ASSERT_GE(bmp.size(), 30);
    EXPECT_EQ(bmp.at(28), 24) << "BMP is written with 24 bits per pixel";
}

TEST_F(ImgToolsTest, JpegIsReadBackAtItsSize)
{
    ASSERT_TRUE(SaveImage(path("a.jpg"), pattern(64, 48)));
    QImage back;
    ASSERT_TRUE(LoadImage(path("a.jpg"), back));
    EXPECT_EQ(back.size(), QSize(64, 48));
}

TEST_F(ImgToolsTest, ExifOrientationIsApplied)
{
    QImageWriter writer(path("turned.jpg"), "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(pattern(40, 20)));
    QImage back;
    ASSERT_TRUE(LoadImage(path("turned.jpg"), back));
    EXPECT_EQ(back.size(), QSize(20, 40));
}

TEST_F(ImgToolsTest, DamagedFilesAreUnreadableAndLeaveTheBitmap)
{
    ASSERT_TRUE(SaveImage(path("whole.bmp"), pattern(50, 40)));
    ASSERT_TRUE(SaveImage(path("whole.jpg"), pattern(50, 40)));
    ASSERT_TRUE(SaveImage(path("whole.png"), pattern(50, 40)));
    const QByteArray bmp = fileBytes(path("whole.bmp"));
    const QByteArray jpg = fileBytes(path("whole.jpg"));
    const QByteArray png = fileBytes(path("whole.png"));
    writeBytes(path("cut.bmp"), bmp.left(bmp.size() - 100));
    writeBytes(path("cut.jpg"), jpg.left(jpg.size() * 2 / 3));
    writeBytes(path("cut.png"), png.left(png.size() - 20));
    writeBytes(path("empty.jpg"), QByteArray());
    writeBytes(path("text.png"), QByteArray("not an image at all"));
    // A BMP header that asks for a 40000 x 40000 picture with almost no data behind it.
    QByteArray huge = bmp.left(54);
    huge[18] = char(0x40), huge[19] = char(0x9C), huge[20] = 0, huge[21] = 0;
    huge[22] = char(0x40), huge[23] = char(0x9C), huge[24] = 0, huge[25] = 0;
    writeBytes(path("huge.bmp"), huge);

    const QImage before = pattern(3, 3);
    for (const char *name :
         {"cut.bmp", "cut.jpg", "cut.png", "empty.jpg", "text.png", "huge.bmp", "missing.bmp"}) {
        QImage img = before;
        QString error;
        EXPECT_FALSE(LoadImage(path(name), img, &error)) << name;
        EXPECT_FALSE(error.isEmpty()) << name;
        EXPECT_EQ(img, before) << name;
    }
}

TEST_F(ImgToolsTest, OversizedPngHeaderIsRefused)
{
    // A valid PNG whose header claims 30000 x 30000: decoding it would need 3.4 GB.
    QImage small = pattern(4, 4);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(small.save(&buffer, "PNG"));
    // IHDR data starts at byte 16: width and height, big-endian; its CRC then no longer matches,
    // so patch both sizes and let the decoder refuse the file one way or the other.
    const char size[4] = {0, 0, 0x75, 0x30};
    png.replace(16, 4, QByteArray(size, 4));
    png.replace(20, 4, QByteArray(size, 4));
    writeBytes(path("big.png"), png);
    QImage img;
    EXPECT_FALSE(LoadImage(path("big.png"), img));
    EXPECT_TRUE(img.isNull());
}

TEST_F(ImgToolsTest, FailedSavesReportAndKeepTheOldFile)
{
    ASSERT_TRUE(SaveImage(path("keep.png"), pattern(10, 10)));
    const QByteArray old = fileBytes(path("keep.png"));
    QString error;
    EXPECT_FALSE(SaveImage(path("keep.png"), QImage(), &error));
    EXPECT_EQ(fileBytes(path("keep.png")), old);
    EXPECT_FALSE(SaveImage(path("no/such/folder/a.png"), pattern(10, 10), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(SaveImage(path("a.xyz"), pattern(10, 10), &error));
    EXPECT_FALSE(QFile::exists(path("a.xyz")));
}

TEST(StretchImageTest, FillsTheDestinationSize)
{
    QImage dst(12, 6, QImage::Format_BGR888);
    ASSERT_TRUE(StretchImage(pattern(100, 50), dst));
    EXPECT_EQ(dst.size(), QSize(12, 6));
    EXPECT_EQ(dst.format(), QImage::Format_BGR888);
    QImage empty;
    EXPECT_FALSE(StretchImage(pattern(10, 10), empty));
}

} // namespace

#include "imgdialogs.h"

namespace {

TEST(ImageNameFiltersTest, OfferCameraStyleUpperCaseNames)
{
    const QString filters = imgtools::imageNameFilters();
    for (const char *pattern : {"*.jpg", "*.JPG", "*.bmp", "*.BMP", "*.tif", "*.TIFF", "*.png", "*.PNG"})
        EXPECT_TRUE(filters.section(QStringLiteral(";;"), 0, 0).contains(QLatin1String(pattern))) << pattern;
}

} // namespace
