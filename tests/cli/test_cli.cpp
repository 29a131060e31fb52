// focalis-stack, run as a program: its results equal the engine's, and every bad argument or
// unreadable frame fails with a message and leaves the output files alone.
#include "FrameAligner.h"
#include "Metods3d.h"
#include "MovingSeries.h"
#include "StackRun.h"
#include "TestFrames.h"
#include "diskfile.h"
#include "imgtools.h"

#include "FileBytes.h"
#include "RunProgram.h"
#include "ScratchDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
};

void writeAll(const QString &path, const QByteArray &data)
{
    ASSERT_TRUE(writeFileBytes(path, data)) << path.toStdString();
}

class FocalisStack : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    Outcome run(const QStringList &arguments) const
    {
        const ProgramRun r = runProgram(QStringLiteral(FOCALIS_STACK), arguments);
        EXPECT_NE(r.exitCode, -1) << "focalis-stack did not run to its end";
        return {r.exitCode, QString::fromUtf8(r.out), QString::fromUtf8(r.err)};
    }

    // Frames of a small series, saved losslessly and as JPEG, sharp in different places.
    QStringList writeSeries()
    {
        QStringList names;
        const double detail[] = {0.2, 0.9, 0.5, 0.7};
        const char *suffix[] = {"png", "bmp", "jpg", "png"};
        for (int k = 0; k < 4; ++k) {
            QImage frame = testframes::texture(48, 36, unsigned(k + 1), detail[k]);
            // Each frame has a patch of its own, sharper than the others there.
            const QImage patch = testframes::noise(10, 10, unsigned(k + 10));
            for (int r = 0; r < 10; ++r)
                std::memcpy(frame.scanLine(4 + 7 * k + r) + 3 * (6 + 9 * k), patch.constScanLine(r), 30);
            const QString name = path(QStringLiteral("frame%1.%2").arg(k).arg(suffix[k]));
            EXPECT_TRUE(SaveImage(name, frame));
            names << name;
        }
        return names;
    }

    QTemporaryDir dir;
};

TEST_F(FocalisStack, ResultsEqualTheEngineOnTheSameFiles)
{
    const QStringList frames = writeSeries();
    // The program's file run: LoadImage, the first frame starts the stack, layer k is merged
    // with StackLayerIndex(k).
    QImage image;
    ASSERT_TRUE(LoadImage(frames[0], image));
    PlastStruct stack(image, 3);
    for (int k = 1; k < frames.size(); ++k) {
        ASSERT_TRUE(LoadImage(frames[k], image));
        AddLayer(image, stack, 3, StackLayerIndex(k));
    }
    // Threads and memory for frames read ahead (1 MB: one frame at a time) change no bit.
    for (const QStringList &how : QList<QStringList>{{"-j", "1"},
                                                     {"-j", "0"},
                                                     {"-j", "5"},
                                                     {"--memory", "1"},
                                                     {"-j", "2", "--memory", "1"},
                                                     {"--memory", "4000"}}) {
        const QString threads = how.join(' ');
        const Outcome o =
            run(QStringList{"-o", path("sharp.bmp"), "-m", path("model.png"), "-z", "3"} + how + frames);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        EXPECT_TRUE(o.err.isEmpty()) << "stderr is no terminal, so no progress: " << o.err.toStdString();
        QImage sharp, model;
        ASSERT_TRUE(LoadImage(path("sharp.bmp"), sharp));
        ASSERT_TRUE(LoadImage(path("model.png"), model));
        EXPECT_EQ(sharp, stack.SharpBmp) << "threads " << threads.toStdString();
        EXPECT_EQ(model, stack.ModelBmp) << "threads " << threads.toStdString();
    }
    // Every layer supplied some pixels.
    std::set<int> codes;
    for (int r = 0; r < stack.ModelBmp.height(); ++r)
        for (int c = 0; c < stack.ModelBmp.width(); ++c)
            codes.insert(stack.ModelBmp.constScanLine(r)[3 * c]);
    EXPECT_EQ(codes, (std::set<int>{0, 5, 10, 15}));
}

TEST_F(FocalisStack, DefaultZoneIsFive)
{
    const QStringList frames = writeSeries();
    ASSERT_EQ(run(QStringList{"-o", path("default.bmp"), "-m", path("default_m.bmp")} + frames).exitCode, 0);
    ASSERT_EQ(run(QStringList{"-o", path("five.bmp"), "-m", path("five_m.bmp"), "-z", "5"} + frames).exitCode,
              0);
    ASSERT_EQ(run(QStringList{"-o", path("one.bmp"), "-m", path("one_m.bmp"), "-z", "1"} + frames).exitCode,
              0);
    EXPECT_EQ(readFileBytes(path("default_m.bmp")), readFileBytes(path("five_m.bmp")));
    EXPECT_NE(readFileBytes(path("default_m.bmp")), readFileBytes(path("one_m.bmp")));
}

// Every PNG level and thread count gives the pixels of the BMP run; the file's bytes follow the
// level alone, and a higher level gives no larger file.
TEST_F(FocalisStack, PngLevelsGiveTheSamePixels)
{
    const QStringList frames = writeSeries();
    ASSERT_EQ(run(QStringList{"-o", path("sharp.bmp")} + frames).exitCode, 0);
    QImage expected;
    ASSERT_TRUE(LoadImage(path("sharp.bmp"), expected));
    std::map<QString, QByteArray> files;
    for (const QStringList &how : QList<QStringList>{
             {}, {"-j", "1"}, {"--png-level", "0"}, {"--png-level", "9", "-j", "1"}, {"--png-level", "9"}}) {
        const QString name = path(QStringLiteral("sharp%1.png").arg(files.size()));
        const Outcome o = run(QStringList{"-o", name} + how + frames);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        QImage sharp;
        ASSERT_TRUE(LoadImage(name, sharp));
        EXPECT_EQ(sharp, expected) << how.join(' ').toStdString();
        files[how.join(' ')] = readFileBytes(name);
    }
    EXPECT_EQ(files[""], files["-j 1"]);
    EXPECT_EQ(files["--png-level 9"], files["--png-level 9 -j 1"]);
    EXPECT_NE(files["--png-level 9"], files[""]) << "the level reaches the encoder";
    EXPECT_LE(files["--png-level 9"].size(), files[""].size());
    EXPECT_LT(files[""].size(), files["--png-level 0"].size());
}

TEST_F(FocalisStack, MoreThan52FramesSucceedWithOneNotice)
{
    const QString frame = path("f.bmp");
    ASSERT_TRUE(SaveImage(frame, testframes::texture(6, 5, 1, 0.5)));
    QStringList args{"-o", path("sharp.png")};
    for (int k = 0; k < 60; ++k)
        args << frame;
    const Outcome o = run(args);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(
        o.err.count(QStringLiteral("Рельеф различает не более 52 уровней: слои, начиная с 52-го, получают "
                                   "верхний уровень.")),
        1)
        << o.err.toStdString();
    EXPECT_TRUE(QFile::exists(path("sharp.png")));

    const Outcome few = run(QStringList{"-o", path("sharp2.png")} + args.mid(2, 52));
    EXPECT_EQ(few.exitCode, 0);
    EXPECT_TRUE(few.err.isEmpty()) << few.err.toStdString();
}

TEST_F(FocalisStack, HelpNamesTheOptions)
{
    const Outcome o = run({"--help"});
    EXPECT_EQ(o.exitCode, 0);
    for (const char *option : {"-o", "-m", "-z", "-j", "--memory", "--align", "--png-level"})
        EXPECT_TRUE(o.out.contains(option)) << option;
}

// A breathing, drifting series as PNG files; frame `odd` (if any) replaced by a flat grey one.
QStringList writeMovingSeries(const QString &folder, int odd = -1)
{
    const sampleseries::MovingSeries series(240, 180, 4, 3, sampleseries::SeriesMotion{0.008, 2.0, -1.5});
    QStringList names;
    for (int k = 0; k < 4; ++k) {
        names << folder + QStringLiteral("/moving%1.png").arg(k);
        EXPECT_TRUE(
            SaveImage(names.back(), k == odd ? testframes::grey(240, 180, 90) : series.renderFrame(k)));
    }
    return names;
}

// The engine's aligned merge of the files, laid bilinearly as the runs laid them before.
std::unique_ptr<PlastStruct> alignedStack(const QStringList &frames, int zone)
{
    FrameAligner aligner(AlignKernel::Linear);
    std::unique_ptr<PlastStruct> stack;
    for (int k = 0; k < frames.size(); ++k) {
        QImage image;
        EXPECT_TRUE(LoadImage(frames[k], image));
        const AlignedFrame aligned = AlignFrame(&aligner, image);
        if (!stack)
            stack = std::make_unique<PlastStruct>(aligned.image, zone);
        else
            AddLayer(aligned.image, aligned.coverage, *stack, zone, StackLayerIndex(k));
    }
    return stack;
}

TEST_F(FocalisStack, AlignMergesTheFramesLaidOntoTheFirst)
{
    const QStringList frames = writeMovingSeries(dir.path());
    const std::unique_ptr<PlastStruct> expected = alignedStack(frames, 5);
    for (const QString threads : {"1", "0"}) {
        const Outcome o = run(QStringList{"--align", "--reference", "0", "--resample", "linear", "-j",
                                          threads, "-o", path("sharp.png"), "-m", path("model.png")} +
                              frames);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
        QImage sharp, model;
        ASSERT_TRUE(LoadImage(path("sharp.png"), sharp));
        ASSERT_TRUE(LoadImage(path("model.png"), model));
        EXPECT_EQ(sharp, expected->SharpBmp) << "threads " << threads.toStdString();
        EXPECT_EQ(model, expected->ModelBmp) << "threads " << threads.toStdString();
    }
    ASSERT_EQ(run(QStringList{"-o", path("plain.png")} + frames).exitCode, 0);
    EXPECT_NE(readFileBytes(path("plain.png")), readFileBytes(path("sharp.png")));
}

// The engine's two-pass aligned merge (the tool's defaults: the reference chosen by the frames,
// the cubic layout), frames decoded here.
std::unique_ptr<PlastStruct> layoutStack(const QStringList &frames, int zone)
{
    std::vector<QImage> images;
    SeriesMeasurer measurer(int(frames.size()));
    for (int k = 0; k < int(frames.size()); ++k) {
        QImage image;
        EXPECT_TRUE(LoadImage(frames[k], image));
        images.push_back(image.convertToFormat(QImage::Format_BGR888));
        measurer.Add(images.back(), k);
    }
    const SeriesLayout layout(measurer.Finish(), images.front().size(), AlignSettings());
    StackRun run(zone, 0);
    for (int k = 0; k < int(images.size()); ++k)
        run.Merge(layout.Lay(images[std::size_t(k)], k), k);
    return run.Take();
}

// Frames kept from the first reading (the default), some read again (a read-ahead budget of one
// megabyte keeps three of these four) or all read again (-j 1, one frame at a time), the steps'
// sums shared over all threads, three or none: the same result.
TEST_F(FocalisStack, AlignedRunGivesOneResultWhicheverFramesAreReadAgain)
{
    const QStringList frames = writeMovingSeries(dir.path());
    const std::unique_ptr<PlastStruct> expected = layoutStack(frames, 5);
    for (const QStringList &options : {QStringList{}, QStringList{"--memory", "1"}, QStringList{"-j", "1"},
                                       QStringList{"-j", "1", "--memory", "1"}, QStringList{"-j", "3"}}) {
        const Outcome o =
            run(QStringList{"--align", "-o", path("sharp.png"), "-m", path("model.png")} + options + frames);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        QImage sharp, model;
        ASSERT_TRUE(LoadImage(path("sharp.png"), sharp));
        ASSERT_TRUE(LoadImage(path("model.png"), model));
        EXPECT_EQ(sharp, expected->SharpBmp) << options.join(' ').toStdString();
        EXPECT_EQ(model, expected->ModelBmp) << options.join(' ').toStdString();
    }
}

TEST_F(FocalisStack, AlignNamesAFrameItCannotAlignAndMergesItAsItIs)
{
    const QStringList frames = writeMovingSeries(dir.path(), 2);
    const Outcome o = run(
        QStringList{"--align", "--reference", "0", "--resample", "linear", "-o", path("sharp.png")} + frames);
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    EXPECT_EQ(o.err,
              QStringLiteral("focalis-stack: %1 could not be aligned (too little texture); merged as it is\n")
                  .arg(frames[2]));
    QImage sharp;
    ASSERT_TRUE(LoadImage(path("sharp.png"), sharp));
    EXPECT_EQ(sharp, alignedStack(frames, 5)->SharpBmp);
}

// The aligner is a module beside the program, loaded only for --align: a copy of the program
// without it still merges, and refuses to align with the reason.
TEST_F(FocalisStack, AlignWithoutTheModuleFailsWithAMessageWhileAPlainRunWorks)
{
    const QStringList frames = writeMovingSeries(dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkdir("bin"));
    const QString program = path("bin/focalis-stack");
    ASSERT_TRUE(QFile::copy(QStringLiteral(FOCALIS_STACK), program));
    const ProgramRun aligned = runProgram(program, QStringList{"--align", "-o", path("sharp.png")} + frames);
    EXPECT_EQ(aligned.exitCode, 1);
    EXPECT_TRUE(QString::fromUtf8(aligned.err)
                    .startsWith("focalis-stack: cannot align without the module focalis-align.so: "))
        << aligned.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("sharp.png")));
    const ProgramRun plain = runProgram(program, QStringList{"-o", path("sharp.png")} + frames);
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("sharp.png")));
}

// Installed, the module lies in the package's library folder, not beside the program.
TEST_F(FocalisStack, AlignFindsTheModuleInTheInstalledLibraryFolder)
{
    const QStringList frames = writeMovingSeries(dir.path());
    const QString moduleDir = QDir::cleanPath(path("bin/" FOCALIS_PKGLIB_FROM_BINDIR));
    ASSERT_TRUE(QDir().mkpath(moduleDir));
    ASSERT_TRUE(QDir().mkpath(path("bin")));
    const QString program = path("bin/focalis-stack");
    ASSERT_TRUE(QFile::copy(QStringLiteral(FOCALIS_STACK), program));
    ASSERT_TRUE(QFile::copy(QStringLiteral(FOCALIS_ALIGN_MODULE), moduleDir + "/focalis-align.so"));
    const ProgramRun aligned = runProgram(
        program,
        QStringList{"--align", "--reference", "0", "--resample", "linear", "-o", path("sharp.png")} + frames);
    EXPECT_EQ(aligned.exitCode, 0) << aligned.err.toStdString();
    QImage sharp;
    ASSERT_TRUE(LoadImage(path("sharp.png"), sharp));
    EXPECT_EQ(sharp, alignedStack(frames, 5)->SharpBmp);
}

QString systemReason(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Flat grey frames: their sharp image packs into a few hundred bytes of PNG, while the height
// map as BMP takes three bytes a pixel.
QStringList writeFlatSeries(const QString &folder)
{
    QStringList names;
    for (int k = 0; k < 3; ++k) {
        names << folder + QStringLiteral("/flat%1.png").arg(k);
        EXPECT_TRUE(SaveImage(names.back(), testframes::grey(300, 200, std::uint8_t(100 + k))));
    }
    return names;
}

TEST_F(FocalisStack, ModelOnAFullDiskLeavesBothResultsAsTheyWere)
{
    constexpr qint64 kDiskBytes = 64 * 1024;
    const QStringList frames = writeFlatSeries(dir.path());
    const QString disk = path("disk");
    ASSERT_TRUE(QDir().mkdir(disk));
    const ScratchMount mount(disk, kDiskBytes);
    const QString sharp = path("sharp.png"), model = disk + "/model.bmp";
    writeAll(sharp, "previous sharp image");
    writeAll(model, "previous height map");

    const QStringList arguments = QStringList{"-o", sharp, "-m", model} + frames;
    Outcome o;
    if (mount.mounted()) {
        o = run(arguments);
    } else {
        // Without a mount the limit covers every file the tool writes; the sharp PNG stays below it.
        const ProgramRun r =
            runProgram("/bin/sh", QStringList{"-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" \"$@\"",
                                              QStringLiteral(FOCALIS_STACK)} +
                                      arguments);
        o = {r.exitCode, QString::fromUtf8(r.out), QString::fromUtf8(r.err)};
    }
    EXPECT_NE(o.exitCode, 0);
    EXPECT_TRUE(o.err.contains(model)) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(systemReason(mount.mounted() ? ENOSPC : EFBIG))) << o.err.toStdString();
    EXPECT_EQ(readFileBytes(sharp), "previous sharp image");
    EXPECT_EQ(readFileBytes(model), "previous height map");
    QStringList names{"sharp.png"};
    for (const QString &frame : frames)
        names << QFileInfo(frame).fileName();
    EXPECT_EQ(strayFiles(dir.path(), names), "");
    EXPECT_EQ(strayFiles(disk, {"model.bmp"}), "");
}

TEST_F(FocalisStack, ReadOnlyModelFolderIsRefusedBeforeAnyFrameIsRead)
{
    const QString locked = path("locked");
    ASSERT_TRUE(QDir().mkdir(locked));
    ScratchMount mount(locked, 64 * 1024);
    const QString sharp = path("sharp.png"), model = locked + "/model.bmp";
    writeAll(sharp, "previous sharp image");
    writeAll(model, "previous height map");
    int reason = EROFS;
    if (mount.mounted()) {
        ASSERT_TRUE(mount.makeReadOnly());
    } else if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
        reason = EACCES;
    } else {
        GTEST_SKIP() << "root writes into a folder whatever its permission bits, and this system lets the "
                        "test mount no read-only file system";
    }
    // The last frame is missing: a check made only after merging would report it instead.
    const Outcome o = run(QStringList{"-o", sharp, "-m", model} + writeFlatSeries(dir.path()) +
                          QStringList{path("missing.png")});
    ::chmod(QFile::encodeName(locked).constData(), 0755);
    EXPECT_NE(o.exitCode, 0);
    EXPECT_TRUE(o.err.contains(locked) && o.err.contains(systemReason(reason))) << o.err.toStdString();
    EXPECT_FALSE(o.err.contains("missing.png")) << o.err.toStdString();
    EXPECT_EQ(readFileBytes(sharp), "previous sharp image");
    EXPECT_EQ(readFileBytes(model), "previous height map");
}

// Names in another locale's encoding (here Latin-1 "é", byte 0xE9, which is no UTF-8): the
// frames are read and the results written under exactly the bytes the shell passed.
TEST_F(FocalisStack, NamesThatAreNotUtf8AreTakenAsGiven)
{
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray frame = folder + "/fr\xE9me.png", sharp = folder + "/r\xE9sultat.png";
    ASSERT_TRUE(SaveImage(path("frame.png"), testframes::texture(40, 30, 1, 0.5)));
    ASSERT_EQ(::rename(QFile::encodeName(path("frame.png")).constData(), frame.constData()), 0);
    // printf turns the octal escape into the raw byte: QProcess would pass the names as UTF-8.
    const ProgramRun r = runProgram(
        "/bin/sh", {"-c",
                    "exec \"$0\" -o \"$(printf '%s/r\\351sultat.png' \"$1\")\" "
                    "\"$(printf '%s/fr\\351me.png' \"$1\")\" \"$(printf '%s/fr\\351me.png' \"$1\")\"",
                    QStringLiteral(FOCALIS_STACK), dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QImage result;
    EXPECT_TRUE(imgtools::LoadNativeImage(sharp, result));
    EXPECT_EQ(result.size(), QSize(40, 30));
    ::unlink(frame.constData()); // QTemporaryDir cannot remove what its text paths cannot name
    ::unlink(sharp.constData());
}

// The relief files beside the model (calibration, mesh and the OBJ's material and texture) keep
// such names too, and the OBJ and its material name their companions by those bytes.
TEST_F(FocalisStack, ReliefFilesWithNamesThatAreNotUtf8AreTakenAsGiven)
{
    const QByteArray folder = QFile::encodeName(dir.path());
    ASSERT_TRUE(SaveImage(path("frame.png"), testframes::texture(40, 30, 1, 0.5)));
    const ProgramRun r = runProgram(
        "/bin/sh", {"-c",
                    "exec \"$0\" -o \"$1/sharp.png\" -m \"$(printf '%s/mod\\351le.bmp' \"$1\")\" "
                    "--um-per-pixel 2 --um-per-layer 3 --mesh \"$(printf '%s/r\\351lief.obj' \"$1\")\" "
                    "\"$1/frame.png\" \"$1/frame.png\"",
                    QStringLiteral(FOCALIS_STACK), dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const char *name :
         {"/mod\xE9le.bmp", "/mod\xE9le.cal", "/r\xE9lief.obj", "/r\xE9lief.mtl", "/r\xE9lief.png"})
        EXPECT_EQ(::access((folder + name).constData(), F_OK), 0) << name;
    QByteArray obj, mtl;
    ASSERT_TRUE(imgtools::ReadRegularFile(folder + "/r\xE9lief.obj", obj, nullptr));
    ASSERT_TRUE(imgtools::ReadRegularFile(folder + "/r\xE9lief.mtl", mtl, nullptr));
    EXPECT_TRUE(obj.contains("mtllib r\xE9lief.mtl\n"));
    EXPECT_TRUE(mtl.contains("map_Kd r\xE9lief.png\n"));
    // QTemporaryDir cannot remove what its text paths cannot name.
    for (const char *name :
         {"/mod\xE9le.bmp", "/mod\xE9le.cal", "/r\xE9lief.obj", "/r\xE9lief.mtl", "/r\xE9lief.png"})
        ::unlink((folder + name).constData());
}

// A failing run: which arguments, and what the message must name.
struct FailureCase
{
    std::string name;
    std::function<QStringList(const QStringList &frames, const QString &bad)> arguments;
    QString expected; // "%bad" stands for the bad frame's path
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
};

class FocalisStackFailure : public FocalisStack, public testing::WithParamInterface<FailureCase>
{
protected:
    // A bad frame of each kind, placed among good ones.
    QString badFrame(const std::string &kind)
    {
        const QImage picture = testframes::noise(40, 30, 3);
        if (kind == "TruncatedBmp" || kind == "TruncatedJpeg") {
            const QString name = path(kind == "TruncatedBmp" ? "cut.bmp" : "cut.jpg");
            EXPECT_TRUE(SaveImage(name, picture));
            const QByteArray whole = readFileBytes(name);
            writeAll(name, whole.left(whole.size() * 6 / 10));
            return name;
        }
        if (kind == "FifoFrame") {
            EXPECT_EQ(::mkfifo(QFile::encodeName(path("pipe.png")).constData(), 0600), 0);
            return path("pipe.png");
        }
        // Names for the model that are not a file the tool can write, or that name the sharp image.
        if (kind == "ModelIsAFolder") {
            EXPECT_TRUE(QDir(dir.path()).mkdir("folder.bmp"));
            return path("folder.bmp");
        }
        if (kind == "ModelAliasThroughLink") {
            EXPECT_TRUE(QFile::link("sharp.bmp", path("alias.bmp")));
            return path("alias.bmp");
        }
        // ".." after a link climbs from the link's target: this names the sharp image, though
        // the name read as text points a folder higher.
        if (kind == "ModelAliasThroughDotDot") {
            EXPECT_TRUE(QDir(dir.path()).mkpath("deep/er"));
            EXPECT_TRUE(QFile::link(path("deep/er"), path("down")));
            return path("down/../../sharp.bmp");
        }
        if (kind == "EmptyFile") {
            writeAll(path("empty.png"), {});
            return path("empty.png");
        }
        return path("missing.png");
    }
};

TEST_P(FocalisStackFailure, ExitsWithAMessageAndWritesNothing)
{
    const FailureCase &p = GetParam();
    const QStringList frames = writeSeries();
    const QString bad = badFrame(p.name);
    const QString expected = QString(p.expected).replace("%bad", bad);
    const QString sharp = path("sharp.bmp");
    const QString model = path("model.bmp");

    // No output files yet: none are created.
    Outcome o = run(p.arguments(frames, bad));
    EXPECT_NE(o.exitCode, 0);
    EXPECT_TRUE(o.err.contains(expected)) << o.err.toStdString();
    EXPECT_FALSE(QFile::exists(sharp));
    EXPECT_FALSE(QFile::exists(model));

    // Existing output files: left as they were.
    writeAll(sharp, "previous sharp image");
    writeAll(model, "previous height map");
    o = run(p.arguments(frames, bad));
    EXPECT_NE(o.exitCode, 0);
    EXPECT_EQ(readFileBytes(sharp), "previous sharp image");
    EXPECT_EQ(readFileBytes(model), "previous height map");
}

QStringList outputs(const QString &folder)
{
    return {"-o", folder + "/sharp.bmp", "-m", folder + "/model.bmp"};
}

QString folderOf(const QStringList &frames)
{
    return QFileInfo(frames[0]).path();
}

// The bad frame sits in the middle of the series, so that the first frames were already merged.
QStringList withBadFrame(const QStringList &frames, const QString &bad)
{
    return outputs(folderOf(frames)) + frames.mid(0, 2) + QStringList{bad} + frames.mid(2);
}

// The bad name is the model's.
QStringList withBadModel(const QStringList &frames, const QString &bad)
{
    return QStringList{"-o", folderOf(frames) + "/sharp.bmp", "-m", bad} + frames;
}

// Both outputs and every frame fine, with `options` added.
auto withOptions(const QStringList &options)
{
    return [options](const QStringList &frames, const QString &) {
        return outputs(folderOf(frames)) + options + frames;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FocalisStackFailure,
    testing::Values(
        FailureCase{"MissingFile", withBadFrame, "%bad"}, FailureCase{"FifoFrame", withBadFrame, "%bad"},
        FailureCase{"ModelIsAFolder", withBadModel, "%bad"},
        FailureCase{"ModelAliasThroughLink", withBadModel, "cannot share"},
        FailureCase{"ModelAliasThroughDotDot", withBadModel, "cannot share"},
        FailureCase{"TruncatedBmp", withBadFrame, "%bad"}, FailureCase{"TruncatedJpeg", withBadFrame, "%bad"},
        FailureCase{"EmptyFile", withBadFrame, "%bad"},
        FailureCase{"ZoneZero", withOptions({"-z", "0"}), "zone 0"},
        FailureCase{"Zone31", withOptions({"-z", "31"}), "zone 31"},
        FailureCase{"ZoneNotANumber", withOptions({"-z", "5x"}), "zone 5x"},
        FailureCase{"NegativeMemory", withOptions({"--memory", "-5"}), "memory -5"},
        FailureCase{"MemoryNotANumber", withOptions({"--memory", "lots"}), "memory lots"},
        FailureCase{"PngLevelTen", withOptions({"--png-level", "10"}), "png-level 10"},
        FailureCase{"PngLevelNotANumber", withOptions({"--png-level", "best"}), "png-level best"},
        FailureCase{"NoFrames", [](const QStringList &f, const QString &) { return outputs(folderOf(f)); },
                    "no frames"},
        FailureCase{"NoOutput", [](const QStringList &f, const QString &) { return f; }, "-o"},
        FailureCase{
            "UnknownOutputFormat",
            [](const QStringList &f, const QString &) {
                return QStringList{"-o", folderOf(f) + "/sharp.xyz", "-m", folderOf(f) + "/model.bmp"} + f;
            },
            "sharp.xyz"},
        FailureCase{
            "UnknownModelFormat",
            [](const QStringList &f, const QString &) {
                return QStringList{"-o", folderOf(f) + "/sharp.bmp", "-m", folderOf(f) + "/model.gif"} + f;
            },
            "model.gif"},
        FailureCase{"UnknownOption", withOptions({"--fast"}), "fast"}),
    [](const auto &info) { return info.param.name; });

} // namespace
