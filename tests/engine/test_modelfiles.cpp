// Relief model files: their names, and finding the model of an image.
#include "Metods3d.h"
#include "TestFrames.h"
#include "imgtools.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

} // namespace
