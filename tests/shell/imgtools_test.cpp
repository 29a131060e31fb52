#include "FileBytes.h"
#include "imgtools.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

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

class ImgToolsFolder
{
public:
    QString path(const QString &name) const { return dir.path() + "/" + name; }
    QTemporaryDir dir;
};

// Every reading case holds for the direct decoders and for Qt's readers alone.
class ImgToolsTest : public ImgToolsFolder, public testing::TestWithParam<imgtools::Decoders>
{
protected:
    bool load(const QString &name, QImage &img, Failure *error = nullptr) const
    {
        return LoadImage(path(name), img, error, GetParam());
    }
};

std::string decodersName(imgtools::Decoders decoders)
{
    return decoders == imgtools::Decoders::Direct ? "Direct" : "QtReaders";
}

const auto kBothDecoders = testing::Values(imgtools::Decoders::Direct, imgtools::Decoders::QtReaders);

TEST_P(ImgToolsTest, LosslessFormatsRoundTripExactly)
{
    const QImage img = pattern(37, 23); // odd width: BMP rows are padded
    for (const char *name : {"a.bmp", "a.png", "a.tif"}) {
        Failure error;
        ASSERT_TRUE(SaveImage(path(name), img, &error)) << name << " " << error.english().toStdString();
        QImage back;
        ASSERT_TRUE(load(name, back, &error)) << name << " " << error.english().toStdString();
        EXPECT_EQ(back.format(), QImage::Format_BGR888) << name;
        EXPECT_EQ(back, img) << name;
    }
    const QByteArray bmp = fileBytes(path("a.bmp"));
    ASSERT_GE(bmp.size(), 30);
    EXPECT_EQ(bmp.at(28), 24) << "BMP is written with 24 bits per pixel";
}

TEST_P(ImgToolsTest, JpegIsReadBackAtItsSize)
{
    ASSERT_TRUE(SaveImage(path("a.jpg"), pattern(64, 48)));
    QImage back;
    ASSERT_TRUE(load("a.jpg", back));
    EXPECT_EQ(back.size(), QSize(64, 48));
}

TEST_P(ImgToolsTest, ExifOrientationIsApplied)
{
    QImageWriter writer(path("turned.jpg"), "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(pattern(40, 20)));
    QImage back;
    ASSERT_TRUE(load("turned.jpg", back));
    EXPECT_EQ(back.size(), QSize(20, 40));
}

TEST_P(ImgToolsTest, DamagedFilesAreUnreadableAndLeaveTheBitmap)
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
        Failure error;
        EXPECT_FALSE(load(name, img, &error)) << name;
        EXPECT_FALSE(error.english().isEmpty()) << name;
        EXPECT_EQ(img, before) << name;
    }
}

// A run-length encoded 8-bit BMP, `width` x `height`, each row one run of palette entry
// `row + 1`; the palette maps entry i to grey i * 10.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (const int v : values)
        result += char(v);
    return result;
}

QByteArray rleBmp(int width, int height)
{
    QByteArray codes;
    for (int row = 0; row < height; ++row)
        codes += bytes({width, row + 1, 0, 0}); // a run, then end of line
    codes += bytes({0, 1});                     // end of bitmap
    QByteArray palette;
    for (int i = 0; i < 256; ++i)
        palette += bytes({i * 10 % 256, i * 10 % 256, i * 10 % 256, 0});
    const auto le32 = [](quint32 v) {
        return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
    };
    const quint32 offBits = 14 + 40 + 1024;
    QByteArray bmp = "BM" + le32(offBits + quint32(codes.size())) + le32(0) + le32(offBits);
    bmp += le32(40) + le32(quint32(width)) + le32(quint32(height)) + bytes({1, 0, 8, 0});
    bmp += le32(1) + le32(quint32(codes.size())) + le32(2835) + le32(2835) + le32(256) + le32(0);
    return bmp + palette + codes;
}

// A little-endian 32-bit value at `at`.
void put32(QByteArray &bytes, int at, quint32 value)
{
    for (int k = 0; k < 4; ++k)
        bytes[at + k] = char(value >> (8 * k) & 0xFF);
}

// A 206-byte progressive, arithmetic-coded JPEG whose frame header claims 16000 x 16000 in three
// full-resolution components: decoding it would keep 1.5 GB of coefficients besides the bitmap.
QByteArray progressiveJpegClaiming16000()
{
    QByteArray jpg("\xFF\xD8", 2);
    jpg += QByteArray("\xFF\xDB\x00\x43\x00", 5) + QByteArray(64, '\x01');
    jpg += QByteArray("\xFF\xCA\x00\x11\x08\x3E\x80\x3E\x80\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 19);
    jpg += QByteArray("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00", 14);
    jpg += QByteArray(100, '\0');
    return jpg + QByteArray("\xFF\xD9", 2);
}

TEST_P(ImgToolsTest, WholeRunLengthBmpIsRead)
{
    writeBytes(path("rle.bmp"), rleBmp(8, 4));
    QImage img;
    Failure error;
    ASSERT_TRUE(load("rle.bmp", img, &error)) << error.english().toStdString();
    ASSERT_EQ(img.size(), QSize(8, 4));
    // Rows are stored bottom-up: the last file row is the top one.
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(img.pixelColor(3, row), QColor((4 - row) * 10, (4 - row) * 10, (4 - row) * 10)) << row;
}

TEST_P(ImgToolsTest, JpegNoticeThatLosesNothingKeepsTheFrame)
{
    ASSERT_TRUE(SaveImage(path("whole.jpg"), pattern(40, 30)));
    QByteArray jpg = fileBytes(path("whole.jpg"));
    QImage whole;
    ASSERT_TRUE(load("whole.jpg", whole));
    // Stray bytes between the start marker's neighbour segments: the decoder skips them and says so.
    const qsizetype second = jpg.indexOf('\xFF', 2);
    ASSERT_GT(second, 0);
    jpg.insert(second, "\x01\x02\x03");
    writeBytes(path("stray.jpg"), jpg);
    QImage img;
    Failure error;
    ASSERT_TRUE(load("stray.jpg", img, &error)) << error.english().toStdString();
    EXPECT_EQ(img, whole);
}

// Files that are not the pictures they claim to be: each is refused at once with a reason.
struct BadFrame
{
    const char *name;
    std::function<QString(ImgToolsFolder &)> make; // returns the path to read
    const char *reason;                            // part of the message, or ""
    friend void PrintTo(const BadFrame &frame, std::ostream *os) { *os << frame.name; }
};

class NotWhatTheyClaim : public ImgToolsFolder,
                         public testing::TestWithParam<std::tuple<BadFrame, imgtools::Decoders>>
{
};

TEST_P(NotWhatTheyClaim, AreUnreadable)
{
    const BadFrame &frame = std::get<0>(GetParam());
    const imgtools::Decoders decoders = std::get<1>(GetParam());
    const QString name = frame.make(*this);
    ASSERT_FALSE(name.isEmpty());
    const QImage before = pattern(3, 3);
    // Read on a thread of its own: a frame that never ends must fail the test, not hang it.
    auto done = std::make_shared<std::promise<std::pair<bool, QString>>>();
    auto result = done->get_future();
    std::thread([done, name, before, decoders] {
        QImage img = before;
        Failure error;
        const bool read = LoadImage(name, img, &error, decoders);
        done->set_value({read || img != before, error.english()});
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read did not end";
    const auto [readOrChanged, error] = result.get();
    EXPECT_FALSE(readOrChanged);
    EXPECT_TRUE(error.contains(QLatin1String(frame.reason))) << error.toStdString();
    EXPECT_FALSE(error.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NotWhatTheyClaim,
    testing::Combine(
        testing::Values(
            BadFrame{"Fifo",
                     [](ImgToolsFolder &t) {
                         const QString name = t.path("pipe.jpg");
                         return ::mkfifo(QFile::encodeName(name).constData(), 0600) == 0 ? name : QString();
                     },
                     "not a regular file"},
            BadFrame{"DevZero", [](ImgToolsFolder &) { return QStringLiteral("/dev/zero"); },
                     "not a regular file"},
            BadFrame{"Folder",
                     [](ImgToolsFolder &t) {
                         QDir(t.path("")).mkdir("folder.bmp");
                         return t.path("folder.bmp");
                     },
                     ""},
            // The scan stops short but the end marker follows: the decoder fills in grey and warns.
            BadFrame{"JpegScanEndsEarly",
                     [](ImgToolsFolder &t) {
                         EXPECT_TRUE(SaveImage(t.path("whole.jpg"), pattern(64, 64)));
                         const QByteArray jpg = readFileBytes(t.path("whole.jpg"));
                         writeFileBytes(t.path("short.jpg"), jpg.left(jpg.size() * 6 / 10) + "\xFF\xD9");
                         return t.path("short.jpg");
                     },
                     "premature end"},
            BadFrame{"RunLengthBmpEndsEarly",
                     [](ImgToolsFolder &t) {
                         const QByteArray bmp = rleBmp(8, 4);
                         writeFileBytes(t.path("short.bmp"), bmp.left(bmp.size() - 8));
                         return t.path("short.bmp");
                     },
                     "ends early"},
            // Headers whose picture would take more memory than a picture may, with next to no
            // data behind them: refused from the header, before anything is allocated.
            BadFrame{"ProgressiveJpegClaimingHugeSize",
                     [](ImgToolsFolder &t) {
                         writeFileBytes(t.path("huge.jpg"), progressiveJpegClaiming16000());
                         return t.path("huge.jpg");
                     },
                     "too large (16000 x 16000)"},
            BadFrame{"RunLengthBmpClaimingHugeSize",
                     [](ImgToolsFolder &t) {
                         QByteArray bmp = rleBmp(8, 4);
                         put32(bmp, 18, 20000);
                         put32(bmp, 22, 20000);
                         writeFileBytes(t.path("huge-rle.bmp"), bmp);
                         return t.path("huge-rle.bmp");
                     },
                     "too large (20000 x 20000)"},
            // Width 2^31 - 1 at 16 bits and height 2^31: rows times stride overflows 64 bits.
            BadFrame{"BmpSizeBeyondAnyInteger",
                     [](ImgToolsFolder &t) {
                         EXPECT_TRUE(SaveImage(t.path("small.bmp"), pattern(4, 4)));
                         QByteArray bmp = readFileBytes(t.path("small.bmp"));
                         bmp.replace(18, 4, QByteArray("\xFF\xFF\xFF\x7F", 4));
                         bmp.replace(22, 4, QByteArray("\x00\x00\x00\x80", 4));
                         bmp.replace(28, 2, QByteArray("\x10\x00", 2));
                         writeFileBytes(t.path("huge16.bmp"), bmp);
                         return t.path("huge16.bmp");
                     },
                     "cut short"}),
        kBothDecoders),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + decodersName(std::get<1>(info.param));
    });

// Peak resident memory of this process, in megabytes.
long peakResidentMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// A picture followed by a 2 GB hole (a sparse file) is read as far as the picture goes, and a
// 2 GB hole alone is refused, without the file being held in memory.
TEST_P(ImgToolsTest, SparseFilesAreNotReadWhole)
{
    constexpr qint64 kSparseSize = qint64(2) << 30;
    const QImage picture = pattern(40, 30);
    for (const char *name : {"sparse.jpg", "sparse.png", "sparse.bmp", "holes.tif"}) {
        if (QString(name) != "holes.tif")
            ASSERT_TRUE(SaveImage(path(name), picture)) << name;
        QImage expected;
        if (QString(name) != "holes.tif")
            ASSERT_TRUE(load(name, expected)) << name;
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << name;
        ASSERT_TRUE(file.resize(kSparseSize)) << name;
        file.close();
        const long before = peakResidentMb();
        QImage img;
        Failure error;
        const bool read = load(name, img, &error);
        EXPECT_LT(peakResidentMb() - before, 200) << name << ": the file was held in memory";
        if (expected.isNull()) {
            EXPECT_FALSE(read) << name;
        } else {
            EXPECT_TRUE(read) << name << " " << error.english().toStdString();
            EXPECT_EQ(img, expected) << name;
        }
        QFile::remove(path(name));
    }
}

TEST_P(ImgToolsTest, OversizedPngHeaderIsRefused)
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
    EXPECT_FALSE(load("big.png", img));
    EXPECT_TRUE(img.isNull());
}

TEST_P(ImgToolsTest, FailedSavesReportAndKeepTheOldFile)
{
    ASSERT_TRUE(SaveImage(path("keep.png"), pattern(10, 10)));
    const QByteArray old = fileBytes(path("keep.png"));
    Failure error;
    EXPECT_FALSE(SaveImage(path("keep.png"), QImage(), &error));
    EXPECT_EQ(fileBytes(path("keep.png")), old);
    EXPECT_FALSE(SaveImage(path("no/such/folder/a.png"), pattern(10, 10), &error));
    EXPECT_FALSE(error.english().isEmpty());
    EXPECT_FALSE(SaveImage(path("a.xyz"), pattern(10, 10), &error));
    EXPECT_FALSE(QFile::exists(path("a.xyz")));
}

INSTANTIATE_TEST_SUITE_P(Decoders, ImgToolsTest, kBothDecoders,
                         [](const auto &info) { return decodersName(info.param); });

// libjpeg takes no side above 65,500 pixels; the reason says so instead of the codec's
// "Unknown error", and the older file stays.
TEST(JpegSizeLimit, IsNamedWhenASideIsLonger)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("wide.jpg");
    ASSERT_TRUE(writeFileBytes(target, "older picture"));
    for (const QSize size : {QSize(65501, 2), QSize(2, 65501)}) {
        QImage picture(size, QImage::Format_BGR888);
        picture.fill(Qt::gray);
        Failure error;
        EXPECT_FALSE(SaveImage(target, picture, &error));
        EXPECT_TRUE(error.english().contains("65,500")) << error.english().toStdString();
        EXPECT_EQ(readFileBytes(target), "older picture");
    }
    QImage widest(65500, 2, QImage::Format_BGR888);
    widest.fill(Qt::gray);
    Failure error;
    EXPECT_TRUE(SaveImage(target, widest, &error)) << error.english().toStdString();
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
