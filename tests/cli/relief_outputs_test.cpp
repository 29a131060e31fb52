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
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test a fresh temporary folder with three 40 x 30 frames, f0.png to f2.png, each from
// its own seed and with its own last argument: 0.3, 0.6 and 0.9. The folder and whatever a run
// wrote there go away with the fixture.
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
        // The frames follow the options, so a test passes the options alone. A test that needs
        // another order of frames has to call runProgram itself.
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
    // The calibration takes its name from the height map, with the suffix replaced:
    // sharp_model.bmp gives sharp_model.cal.
    EXPECT_EQ(relief::ReadCalibration(path("sharp_model.cal")), (relief::Calibration{2.5, 40.0}));
    // 40 x 30 vertices: 2 triangles per cell, 3 per boundary segment (two walls, one of the base).
    const QByteArray stl = readFileBytes(path("relief.stl"));
    // A binary STL has an 80-byte header and a 4-byte triangle count, so a shorter file must stop
    // the test before the count is copied from offset 80.
    ASSERT_GE(stl.size(), 84);
    std::uint32_t triangles = 0;
    std::memcpy(&triangles, stl.constData() + 80, 4);
    // With 39 x 29 cells and 136 boundary segments this is 2262 + 408 = 2670 triangles, and at 50
    // bytes each the file has 84 + 133500 = 133584 bytes.
    EXPECT_EQ(triangles, 2u * 39 * 29 + 3u * (2 * 39 + 2 * 29));
    EXPECT_EQ(stl.size(), 84 + 50 * qsizetype(triangles));
    // In micrometres: the far corner is at 39 x 2.5 by 29 x 2.5.
    float x = 0;
    float far = 0;
    // Begins past the 84 leading bytes and the first record's 12-byte normal. Three vertices of 12
    // bytes follow, x first in each, and a step of 50 reaches the first vertex of the next record.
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
    // The frame has 1200 pixels for a budget of 300 vertices. The expected grid comes from the
    // library's own GridFor, so the test checks that the tool uses that grid and that it keeps
    // within the budget, without fixing its exact shape.
    const relief::MeshGrid grid = relief::GridFor(40, 30, 300);
    const QByteArray ply = readFileBytes(path("relief.ply"));
    EXPECT_TRUE(
        ply.contains(QByteArray("element vertex ") + QByteArray::number(grid.columns * grid.rows) + '\n'));
    EXPECT_LE(grid.columns * grid.rows, 300);
    // Without a calibration the mesh names pixels as its unit.
    EXPECT_TRUE(ply.contains("pixels"));
    // No calibration was asked for.
    EXPECT_FALSE(QFile::exists(path("sharp.cal")));
}

struct BadCase
{
    std::string name;
    // An argument that starts with '@' names a file in the test's folder, which isn't known yet
    // when the table is built.
    QStringList arguments;
    QString message;
    // False leaves out -m, for the case in which the missing height map is itself the error.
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
    // Counts what the folder holds before the run: the three frames, and the FIFO in the one case
    // that names pipe.stl.
    int before = int(frames.size());
    if (arguments.contains(path("pipe.stl"))) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.stl")).constData(), 0600), 0);
        ++before;
    }
    const ProgramRun r = run(arguments);
    // Bad options end with 2, and the message must show which check refused them, since another
    // check could end with the same code.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(GetParam().message)) << r.err.toStdString();
    // QDir::System is needed for the FIFO to be listed. An unchanged count shows that the refused
    // run added no output to the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(),
              before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadReliefOptions,
    testing::Values(
        BadCase{"PixelWithoutLayer", {"--um-per-pixel", "2"}, "together"},
        BadCase{"LayerWithoutPixel", {"--um-per-layer", "2"}, "together"},
        BadCase{"ZeroPixel", {"--um-per-pixel", "0", "--um-per-layer", "2"}, "above zero"},
        BadCase{"NegativeLayer", {"--um-per-pixel", "1", "--um-per-layer", "-2"}, "above zero"},
        BadCase{"NotANumber", {"--um-per-pixel", "x", "--um-per-layer", "2"}, "above zero"},
        // Vertices of 1e308 x 40 are infinite, of 1e-320 x 40 all one point.
        BadCase{"HugePixel", {"--um-per-pixel", "1e308", "--um-per-layer", "2"}, "from 1e-06 to 1e+06"},
        BadCase{"TinyPixel", {"--um-per-pixel", "1e-320", "--um-per-layer", "2"}, "from 1e-06 to 1e+06"},
        BadCase{"HugeLayer", {"--um-per-pixel", "1", "--um-per-layer", "2e6"}, "from 1e-06 to 1e+06"},
        BadCase{"TinyLayer", {"--um-per-pixel", "1", "--um-per-layer", "1e-7"}, "from 1e-06 to 1e+06"},
        BadCase{"CalibrationWithoutModel", {"--um-per-pixel", "1", "--um-per-layer", "1"}, "-m MODEL", false},
        BadCase{"UnknownMeshFormat", {"--mesh", "@relief.gif"}, "unknown mesh format"},
        BadCase{"MeshFolderMissing", {"--mesh", "@none/relief.stl"}, "does not exist"},
        // Found before the merge, not when the mesh is written after it.
        BadCase{"MeshIsAFifo", {"--mesh", "@pipe.stl"}, "not a regular file"},
        BadCase{"TooFewVertices", {"--mesh", "@relief.stl", "--mesh-vertices", "3"}, "at least 4"},
        BadCase{"VerticesNotANumber", {"--mesh", "@relief.stl", "--mesh-vertices", "many"}, "at least 4"}),
    [](const auto &info) { return info.param.name; });

// Runs that write to the same names at once: the files found afterwards all come from one run.
TEST_F(StackReliefOutputs, ConcurrentRunsLeaveTheOutputsOfOneRun)
{
    // Eight runs share three frame orders, so runs 0, 3 and 6 merge in the same order; the pixel
    // size k + 1 is what tells all eight apart.
    constexpr int kRuns = 8;
    const QStringList outputs{"sharp.png", "model.png", "model.cal", "relief.ply"};
    // Run k: its own calibration, which names it, and its own order of the frames.
    const auto arguments = [&](int k, const QString &folder) {
        QStringList a{"-o",
                      folder + "/sharp.png",
                      "-m",
                      folder + "/model.png",
                      "--um-per-pixel",
                      QString::number(k + 1),
                      "--um-per-layer",
                      "10",
                      "--mesh",
                      folder + "/relief.ply"};
        // Rotates the list by k: run 1 gets f1, f2, f0. The frames are added here, so these runs
        // go to the program directly and not through run(), which would append them a second time.
        for (qsizetype f = 0; f < frames.size(); ++f)
            a << frames[(f + k) % frames.size()];
        return a;
    };
    // Indexed by run and then by position in outputs; the comparison at the end relies on that
    // same order.
    std::vector<std::vector<QByteArray>> expected(kRuns);
    // Each run first works alone in a folder of its own. Its files are the reference, which
    // requires that the same options and frames give the same bytes each time.
    for (int k = 0; k < kRuns; ++k) {
        const QString folder = path(QString::number(k));
        ASSERT_TRUE(QDir().mkdir(folder));
        ASSERT_EQ(runProgram(QStringLiteral(FOCALIS_STACK), arguments(k, folder)).exitCode, 0);
        for (const QString &name : outputs)
            expected[k].push_back(readFileBytes(folder + '/' + name));
    }
    // The rounds reuse the same names, so from the second one on the runs also replace a complete
    // set left by the round before.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int k = 0; k < kRuns; ++k) {
            runs.push_back(std::make_unique<QProcess>());
            // start() doesn't wait for the program to end, so the eight runs overlap and compete
            // for the same four names.
            runs.back()->start(QStringLiteral(FOCALIS_STACK), arguments(k, dir.path()));
        }
        // All runs must have ended before a file is read, or a late one could still replace an
        // output during the comparison.
        for (auto &process : runs) {
            ASSERT_TRUE(process->waitForFinished(60000));
            ASSERT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
        }
        const std::optional<relief::Calibration> calibration = relief::ReadCalibration(path("model.cal"));
        ASSERT_TRUE(calibration);
        // The calibration tells whose files were left: 4 um per pixel means run 3. The range is
        // checked next, because k then indexes expected.
        const int k = int(calibration->umPerPixel) - 1;
        ASSERT_TRUE(k >= 0 && k < kRuns);
        // One file from another run is enough to fail, even if that file is complete in itself.
        for (int n = 0; n < outputs.size(); ++n)
            EXPECT_TRUE(readFileBytes(path(outputs[n])) == expected[k][n])
                << outputs[n].toStdString() << " is not of run " << k << " (round " << round << ")";
    }
}

// Every file in the folder (hidden ones too) with its bytes; a link as "-> target".
std::map<QString, QByteArray> folderState(const QString &folder)
{
    std::map<QString, QByteArray> state;
    // QDir::System also keeps links whose target doesn't exist. A link is recorded by its target,
    // since reading it would give the bytes of the file behind it and hide that the link had been
    // replaced.
    for (const QFileInfo &entry :
         QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        state[entry.fileName()] = entry.isSymLink() ? "-> " + QFile::encodeName(entry.symLinkTarget())
                                                    : readFileBytes(entry.filePath());
    return state;
}

// Outputs that would replace another output or a frame: refused before a frame is read, with
// every file left as it was. `@` stands for the test's folder; the frames are f0..f2.png.
struct ClashCase
{
    std::string name;
    // Here '@' is replaced wherever it stands, in the arguments and in the message alike, so an
    // expected message can contain a full path.
    QStringList arguments;
    QString message;
    // Sets up links in the folder before the run; by default it does nothing.
    std::function<void(const QString &folder)> prepare = [](const QString &) {};
    friend void PrintTo(const ClashCase &c, std::ostream *os) { *os << c.name; }
};

class ClashingOutputs : public StackReliefOutputs, public testing::WithParamInterface<ClashCase>
{
};

TEST_P(ClashingOutputs, AreRefusedAndNothingChanges)
{
    const ClashCase &c = GetParam();
    // The links and the earlier relief.png must exist before the snapshot is taken, or they would
    // count as changes made by the run.
    c.prepare(dir.path());
    // Gives the run something to lose: relief.png is the texture that goes with relief.obj, so a
    // refusal that came too late would show as changed bytes.
    ASSERT_TRUE(writeFileBytes(path("relief.png"), "the height map of an earlier run"));
    const std::map<QString, QByteArray> before = folderState(dir.path());
    QStringList arguments;
    for (const QString &a : c.arguments)
        arguments << QString(a).replace('@', dir.path() + '/');
    const ProgramRun r = run(arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(QString::fromUtf8(r.err).contains(QString(c.message).replace('@', dir.path() + '/')))
        << r.err.toStdString();
    // Compares names and contents, so an added, removed or rewritten file fails the test, and so
    // does a link turned into a plain file.
    EXPECT_EQ(folderState(dir.path()), before);
}

// Messages count frames from 1, so f1.png is frame 2. Some clashes show only after a name is
// derived: relief.obj brings relief.png and relief.mtl, and relief.bmp brings relief.cal. In the
// last case relief.mtl is a link to relief.cal, which doesn't exist yet, so the clash has to be
// found without a file to look at.
INSTANTIATE_TEST_SUITE_P(
    Table, ClashingOutputs,
    testing::Values(
        ClashCase{"ObjTextureIsTheModel",
                  {"-o", "@sharp.png", "-m", "@relief.png", "--mesh", "@relief.obj"},
                  "the height map and the mesh's texture cannot share the file @relief.png"},
        ClashCase{"ObjTextureIsTheSharpImage",
                  {"-o", "@relief.png", "--mesh", "@relief.obj"},
                  "the sharp image and the mesh's texture cannot share the file"},
        ClashCase{"ObjTextureIsAFrame",
                  {"-o", "@sharp.png", "--mesh", "@f1.obj"},
                  "the mesh's texture and frame 2 cannot share the file @f1.png"},
        ClashCase{"SharpImageIsAFrame", {"-o", "@f0.png"}, "the sharp image and frame 1 cannot share"},
        ClashCase{"ModelIsAFrameThroughAHardLink",
                  {"-o", "@sharp.png", "-m", "@hard.png"},
                  "the height map and frame 3 cannot share",
                  [](const QString &folder) {
                      // A hard link is a second name for the same file, with no target path to
                      // follow, so comparing resolved paths wouldn't reveal that hard.png is
                      // f2.png.
                      ASSERT_EQ(::link(QFile::encodeName(folder + "/f2.png").constData(),
                                       QFile::encodeName(folder + "/hard.png").constData()),
                                0);
                  }},
        ClashCase{"MeshIsAFrameThroughALink",
                  {"-o", "@sharp.png", "--mesh", "@link.stl"},
                  "the mesh and frame 1 cannot share",
                  [](const QString &folder) { ASSERT_TRUE(QFile::link("f0.png", folder + "/link.stl")); }},
        ClashCase{
            "MaterialIsTheCalibration",
            {"-o", "@sharp.png", "-m", "@relief.bmp", "--um-per-pixel", "2", "--um-per-layer", "3", "--mesh",
             "@relief.obj"},
            "the calibration and the mesh's material cannot share",
            [](const QString &folder) { ASSERT_TRUE(QFile::link("relief.cal", folder + "/relief.mtl")); }}),
    [](const auto &info) { return info.param.name; });

} // namespace
