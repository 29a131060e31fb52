// Relief model files: their names, and finding the model of an image.
#include "Metods3d.h"
#include "TestFrames.h"
#include "imgtools.h"

#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

namespace {

struct NameCase
{
    std::string name;
    QString source;
    QString folder;
    QString model;
    friend void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
};

class ModelName : public testing::TestWithParam<NameCase>
{
};

TEST_P(ModelName, IsFolderPlusBaseNamePlusModelBmp)
{
    EXPECT_EQ(ModelFileName(GetParam().source, GetParam().folder), GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ModelName,
    testing::Values(NameCase{"Plain", "/data/Probe/sample01.jpg", "/opt/f/Model3D/",
                             "/opt/f/Model3D/sample01_model.bmp"},
                    NameCase{"SeveralDots", "/data/a.b.c.jpg", "/m/", "/m/a.b.c_model.bmp"},
                    NameCase{"NoExtension", "/data/sample", "/m/", "/m/sample_model.bmp"},
                    NameCase{"DotsInFolders", "/da.ta/x.y/shot.tif", "/mo.dels/", "/mo.dels/shot_model.bmp"},
                    NameCase{"CaptureFile", "/opt/f/Image/Capture.bmp", "/m/", "/m/Capture_model.bmp"},
                    NameCase{"RelativeSource", "pic.png", "/m/", "/m/pic_model.bmp"}),
    [](const auto &info) { return info.param.name; });

class LoadModelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + "/";
        source = dir.path() + "/pictures/sample.jpg";
    }
    void saveModel(const QImage &model) { ASSERT_TRUE(SaveImage(ModelFileName(source, folder), model)); }

    QTemporaryDir dir;
    QString folder;
    QString source;
    const QImage image = testframes::noise(8, 6, 1);
};

bool sameImage(const QImage &a, const QImage &b)
{
    return a.format() == QImage::Format_BGR888 && b.format() == QImage::Format_BGR888 && a == b;
}

TEST_F(LoadModelTest, MatchingModelGivesItsGreyLevels)
{
    QImage model = testframes::grey(8, 6, 0);
    std::memset(model.scanLine(2) + 9, 255, 3);
    std::memset(model.scanLine(4), 35, 6);
    saveModel(model);
    EXPECT_TRUE(sameImage(LoadModel(source, folder, image), model));
}

TEST_F(LoadModelTest, WithoutUsableModelGivesTheImage)
{
    // Missing model.
    EXPECT_TRUE(sameImage(LoadModel(source, folder, image), image));
    // A model of another size, as after the image was resized.
    saveModel(testframes::grey(9, 6, 40));
    EXPECT_TRUE(sameImage(LoadModel(source, folder, image), image));
    saveModel(testframes::grey(8, 5, 40));
    EXPECT_TRUE(sameImage(LoadModel(source, folder, image), image));
    // A model file that cannot be read.
    QFile broken(ModelFileName(source, folder));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("BM not a bitmap");
    broken.close();
    EXPECT_TRUE(sameImage(LoadModel(source, folder, image), image));
}

TEST_F(LoadModelTest, ResultIs24BitWhateverTheImageFormat)
{
    const QImage shown = image.convertToFormat(QImage::Format_RGB32);
    const QImage result = LoadModel(source, folder, shown);
    EXPECT_TRUE(sameImage(result, image));
}

// A small file whose header claims a picture of side x side pixels, a quarter of a gigabyte and
// more once decoded. BMP: 8 bits run-length encoded, the runs ending at once (a valid file).
QByteArray hugeRleBmp(int side)
{
    QByteArray file(54 + 256 * 4 + 2, '\0');
    auto *p = reinterpret_cast<uchar *>(file.data());
    p[0] = 'B';
    p[1] = 'M';
    qToLittleEndian<quint32>(quint32(file.size()), p + 2);
    qToLittleEndian<quint32>(54 + 256 * 4, p + 10);
    qToLittleEndian<quint32>(40, p + 14);
    qToLittleEndian<qint32>(side, p + 18);
    qToLittleEndian<qint32>(side, p + 22);
    qToLittleEndian<quint16>(1, p + 26);
    qToLittleEndian<quint16>(8, p + 28);
    qToLittleEndian<quint32>(1, p + 30); // BI_RLE8
    p[file.size() - 1] = 1;              // 0, 1: end of bitmap
    return file;
}

quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const char *type, const QByteArray &body)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), chunk.data());
    const QByteArray typed = QByteArray(type) + body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(typed), crc.data());
    return chunk + typed + crc;
}

// PNG: a whole black 1-bit grey picture, which deflate squeezes to a few tens of kilobytes.
QByteArray hugeBlackPng(int side)
{
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(side), header.data());
    qToBigEndian<quint32>(quint32(side), header.data() + 4);
    header[8] = 1; // bit depth; colour type 0 (grey), no interlace
    const QByteArray rows(qsizetype(side) * (1 + (side + 7) / 8), '\0');
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", qCompress(rows).mid(4)) + pngChunk("IEND", {});
}

// Peak resident memory of this process, in bytes.
long long peakMemory()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

struct HugeModelCase
{
    std::string name;
    QByteArray (*file)(int side);
    friend void PrintTo(const HugeModelCase &c, std::ostream *os) { *os << c.name; }
};

class HugeModel : public LoadModelTest, public testing::WithParamInterface<HugeModelCase>
{
};

// A model whose header gives another size is refused before its pixels are decoded: a small
// file must not make the viewer take a gigabyte. Measured in a child process, whose peak
// memory is its own.
TEST_P(HugeModel, IsRefusedFromItsHeader)
{
    const int side = 16384;
    QFile model(ModelFileName(source, folder));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    ASSERT_TRUE(model.write(GetParam().file(side)) > 0);
    model.close();
    ASSERT_EQ(QImageReader(model.fileName()).size(), QSize(side, side));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(120);
        const long long before = peakMemory();
        const QImage loaded = LoadModel(source, folder, image);
        const long long grown = peakMemory() - before;
        if (grown > 100ll * 1024 * 1024)
            std::fprintf(stderr, "LoadModel took %lld MB\n", grown >> 20);
        ::_exit(!sameImage(loaded, image) ? 2 : grown > 100ll * 1024 * 1024 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "the image itself was not used";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the model was decoded (more than 100 MB taken)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A model name that is a FIFO is no model: looking at it must not wait for a writer.
TEST_F(LoadModelTest, FifoIsNoModel)
{
    const QByteArray fifo = QFile::encodeName(ModelFileName(source, folder));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    auto loaded = std::async(std::launch::async, [&] { return LoadModel(source, folder, image); });
    if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Release the reader so that the suite ends.
        const int writer = ::open(fifo.constData(), O_WRONLY);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "LoadModel waits on a FIFO";
    }
    EXPECT_TRUE(sameImage(loaded.get(), image));
}

INSTANTIATE_TEST_SUITE_P(Headers, HugeModel,
                         testing::Values(HugeModelCase{"RunLengthBmp", hugeRleBmp},
                                         HugeModelCase{"BlackPng", hugeBlackPng}),
                         [](const auto &info) { return info.param.name; });

} // namespace
