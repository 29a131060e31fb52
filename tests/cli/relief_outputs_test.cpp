// focalis-stack's calibration file and mesh: written beside the results on request, and every
// bad value refused before a frame is read, with nothing written.
#include "Calibration.h"
#include "MeshExport.h"
#include "TestFrames.h"
#include "imgtools.h"

#include "FileBytes.h"
#include "RunProgram.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class StackReliefOutputs : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (int k = 0; k < 3; ++k) {
            const QString name = path(QStringLiteral("f%1.png").arg(k));
            ASSERT_TRUE(SaveImage(name, testframes::texture(40, 30, unsigned(k + 1), 0.3 + 0.3 * k)));
            frames << name;
        }
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    ProgramRun run(const QStringList &arguments) const
    {
        return runProgram(QStringLiteral(FOCALIS_STACK), arguments + frames);
    }
    QTemporaryDir dir;
    QStringList frames;
};

TEST_F(StackReliefOutputs, WritesTheCalibrationBesideTheModelAndTheMesh)
{
    const ProgramRun r = run({"-o", path("sharp.png"), "-m", path("sharp_model.bmp"), "--um-per-pixel", "2.5",
                              "--um-per-layer", "40", "--mesh", path("relief.stl")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(relief::ReadCalibration(path("sharp_model.cal")), (relief::Calibration{2.5, 40.0}));
    // 40 x 30 vertices: 2 triangles per cell, 3 per boundary segment (two walls, one of the base).
    const QByteArray stl = readFileBytes(path("relief.stl"));
    ASSERT_GE(stl.size(), 84);
    std::uint32_t triangles = 0;
    std::memcpy(&triangles, stl.constData() + 80, 4);
    EXPECT_EQ(triangles, 2u * 39 * 29 + 3u * (2 * 39 + 2 * 29));
    EXPECT_EQ(stl.size(), 84 + 50 * qsizetype(triangles));
    // In micrometres: the far corner is at 39 x 2.5 by 29 x 2.5.
    float x = 0;
    float far = 0;
    for (qsizetype at = 84 + 12; at + 50 <= stl.size(); at += 50)
        for (int k = 0; k < 3; ++k) {
            std::memcpy(&x, stl.constData() + at + 12 * k, 4);
            far = std::max(far, x);
        }
    EXPECT_EQ(far, 97.5f);
}

TEST_F(StackReliefOutputs, DecimatesTheMeshToTheBudget)
{
    const ProgramRun r =
        run({"-o", path("sharp.png"), "--mesh", path("relief.ply"), "--mesh-vertices", "300"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const relief::MeshGrid grid = relief::GridFor(40, 30, 300);
    const QByteArray ply = readFileBytes(path("relief.ply"));
    EXPECT_TRUE(
        ply.contains(QByteArray("element vertex ") + QByteArray::number(grid.columns * grid.rows) + '\n'));
    EXPECT_LE(grid.columns * grid.rows, 300);
    EXPECT_TRUE(ply.contains("pixels"));
    // No calibration was asked for.
    EXPECT_FALSE(QFile::exists(path("sharp.cal")));
}

struct BadCase
{
    std::string name;
    QStringList arguments;
    QString message;
    bool withModel = true;
    friend void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }
};

class BadReliefOptions : public StackReliefOutputs, public testing::WithParamInterface<BadCase>
{
};

TEST_P(BadReliefOptions, AreRefusedBeforeAnythingIsWritten)
{
    QStringList arguments{"-o", path("sharp.png")};
    if (GetParam().withModel)
        arguments << "-m" << path("sharp_model.bmp");
    for (const QString &a : GetParam().arguments)
        arguments << (a.startsWith('@') ? path(a.mid(1)) : a);
    const ProgramRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(GetParam().message)) << r.err.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size(),
              frames.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadReliefOptions,
    testing::Values(
        BadCase{"PixelWithoutLayer", {"--um-per-pixel", "2"}, "together"},
        BadCase{"LayerWithoutPixel", {"--um-per-layer", "2"}, "together"},
        BadCase{"ZeroPixel", {"--um-per-pixel", "0", "--um-per-layer", "2"}, "above zero"},
        BadCase{"NegativeLayer", {"--um-per-pixel", "1", "--um-per-layer", "-2"}, "above zero"},
        BadCase{"NotANumber", {"--um-per-pixel", "x", "--um-per-layer", "2"}, "above zero"},
        BadCase{"CalibrationWithoutModel", {"--um-per-pixel", "1", "--um-per-layer", "1"}, "-m MODEL", false},
        BadCase{"UnknownMeshFormat", {"--mesh", "@relief.gif"}, "unknown mesh format"},
        BadCase{"MeshFolderMissing", {"--mesh", "@none/relief.stl"}, "does not exist"},
        BadCase{"TooFewVertices", {"--mesh", "@relief.stl", "--mesh-vertices", "3"}, "at least 4"},
        BadCase{"VerticesNotANumber", {"--mesh", "@relief.stl", "--mesh-vertices", "many"}, "at least 4"}),
    [](const auto &info) { return info.param.name; });

} // namespace
