// focalis-sample run as a program: the files it writes and the arguments it refuses.
#include "MovingSeries.h"

#include <gtest/gtest.h>

#include "RunProgram.h"
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <QTemporaryDir>

namespace {

// Runs the built program as a separate process, so a test sees just its exit code, its output and
// the files it leaves. FOCALIS_SAMPLE_PATH must expand to a string literal, as QStringLiteral
// takes nothing else.
ProgramRun runTool(const QStringList &args)
{
    return runProgram(QStringLiteral(FOCALIS_SAMPLE_PATH), args);
}

// Brings a file to the format the specimen renders in. QImage's equality also compares the format,
// so an image left in its loader's own format would differ even with equal colours. An unreadable
// file gives a null image, which then fails the comparison instead of crashing the test.
QImage loadBgr(const QString &path)
{
    QImage img(path);
    return img.isNull() ? img : img.convertToFormat(QImage::Format_BGR888);
}

// gtest builds a new fixture for each test, so each one has its own temporary folder, removed with
// the fixture. Names such as "plain" or "series" can't clash between tests.
class FocalisSampleTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    // Only joins the name to the temporary folder and creates nothing: the output folders passed
    // to the program don't exist unless a test makes them first.
    QString path(const QString &name) const { return m_tmp.filePath(name); }
    QTemporaryDir m_tmp;
};

TEST_F(FocalisSampleTest, WritesTheSpecimensFramesAndHeightMapLosslessly)
{
    const QString out = path("series");
    const ProgramRun r =
        runTool({"-o", out, "-n", "3", "-W", "64", "-H", "48", "--seed", "5", "--truth", path("truth.bmp")});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();

    // Size, frame count and seed must repeat the command line above, since the images are compared
    // pixel for pixel.
    const sampleseries::SyntheticSpecimen specimen(64, 48, 3, 5);
    // Compares the whole listing, so a surplus file in the folder fails as well as a missing one.
    // The truth map goes beside the folder, not into it.
    EXPECT_EQ(QDir(out).entryList(QDir::Files, QDir::Name),
              QStringList({"sample_00.png", "sample_01.png", "sample_02.png"}));
    for (int k = 0; k < 3; ++k) {
        // The number is padded to two digits: k = 2 gives sample_02.png.
        const QString file =
            QDir(out).filePath(QStringLiteral("sample_%1.png").arg(k, 2, 10, QLatin1Char('0')));
        EXPECT_EQ(loadBgr(file), specimen.renderFrame(k)) << file.toStdString();
    }
    EXPECT_EQ(QImageReader(path("truth.bmp")).format(), "bmp");
    EXPECT_EQ(loadBgr(path("truth.bmp")), specimen.trueHeightMap());
}

TEST_F(FocalisSampleTest, MovingSeriesWritesItsFramesAndTrueTransforms)
{
    const QString out = path("moving");
    const ProgramRun r = runTool({"-o", out, "-n", "3", "-W", "64", "-H", "48", "--seed", "5", "--breathing",
                                  "1.5", "--shift", "2,-0.5", "--truth", path("truth.bmp")});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();

    // The option takes breathing in percent and the class takes a fraction, so 1.5 becomes 0.015.
    // The shift is in pixels per frame.
    const sampleseries::MovingSeries series(64, 48, 3, 5, sampleseries::SeriesMotion{0.015, 2.0, -0.5});
    QFile transforms(QDir(out).filePath("sample_transforms.txt"));
    ASSERT_TRUE(transforms.open(QIODevice::ReadOnly));
    QStringList lines;
    // Skips the comment lines and the empty piece that split leaves after the last newline.
    for (const QByteArray &line : transforms.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines << QString::fromUtf8(line);
    // Has to stop the test on a wrong count, because lines[k] is indexed below.
    ASSERT_EQ(lines.size(), 3);
    for (int k = 0; k < 3; ++k) {
        const QString name = QStringLiteral("sample_%1.png").arg(k, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(loadBgr(QDir(out).filePath(name)), series.renderFrame(k)) << name.toStdString();
        const QStringList fields = lines[k].split(' ');
        // The frame's name and six coefficients, separated by single spaces. A second space would
        // give an empty field and a count above 7.
        ASSERT_EQ(fields.size(), 7) << lines[k].toStdString();
        EXPECT_EQ(fields[0], name);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(fields[i + 1].toDouble(), series.transform(k)[std::size_t(i)])
                << lines[k].toStdString();
    }
    // Frame 2 is 1.5 % larger twice over and 4 px right, 1 px up, about the centre (31.5, 23.5).
    EXPECT_DOUBLE_EQ(series.transform(2)[0], 1.015 * 1.015);
    // Scaling by s about a centre c moves the origin by c - s * c. Here s is 1.030225, so x gives
    // 31.5 - 32.4520875 + 4 = 3.0479125.
    EXPECT_DOUBLE_EQ(series.transform(2)[2], 31.5 - 1.015 * 1.015 * 31.5 + 4.0);
    // The same for y, where up is negative: 23.5 - 24.2102875 - 1 = -1.7102875.
    EXPECT_DOUBLE_EQ(series.transform(2)[5], 23.5 - 1.015 * 1.015 * 23.5 - 1.0);
    EXPECT_EQ(loadBgr(path("truth.bmp")), series.trueHeightMap());
}

// Frames wider than the old 4096-pixel bound, in each format the frames can take.
TEST_F(FocalisSampleTest, WritesWideFramesInEachFormat)
{
    // The command below passes no seed, so the exact comparison also fixes the program's default
    // seed at 1.
    const sampleseries::SyntheticSpecimen specimen(5000, 3, 2, 1);
    for (const char *format : {"png", "bmp", "jpg"}) {
        const QString out = path(format);
        const ProgramRun r = runTool({"-o", out, "-n", "2", "-W", "5000", "-H", "3", "-f", format});
        ASSERT_EQ(r.exitCode, 0) << format << ": " << r.err.constData();
        for (int k = 0; k < 2; ++k) {
            const QString file = QDir(out).filePath(QStringLiteral("sample_0%1.%2").arg(k).arg(format));
            // JPEG loses detail, so just the size can be compared; the lossless formats must match
            // exactly.
            if (QLatin1String(format) == "jpg")
                EXPECT_EQ(QImageReader(file).size(), QSize(5000, 3)) << file.toStdString();
            else
                EXPECT_EQ(loadBgr(file), specimen.renderFrame(k)) << file.toStdString();
        }
    }
}

TEST_F(FocalisSampleTest, DefaultsToEightFramesOf800By600)
{
    const ProgramRun r = runTool({"-o", path("d")});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    const QStringList files = QDir(path("d")).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 8);
    EXPECT_EQ(files.back(), "sample_07.png");
    for (const QString &f : files)
        EXPECT_EQ(QImageReader(QDir(path("d")).filePath(f)).size(), QSize(800, 600)) << f.toStdString();
}

TEST_F(FocalisSampleTest, HelpDescribesTheOptions)
{
    const ProgramRun r = runTool({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char *option : {"-o", "-n", "-W", "-H", "-f", "--seed", "--truth", "--breathing", "--shift"})
        EXPECT_TRUE(r.out.contains(option)) << option;
}

TEST_F(FocalisSampleTest, RejectsBadArgumentsWithoutWritingAnything)
{
    // One folder name serves all the cases, so a case that created it would make the later ones
    // fail too.
    const QString out = path("never");
    // Several cases sit at a limit: 4294967296 is 2^32, one more than 32 unsigned bits hold. 20000
    // by 20000 asks for 400 million pixels although each side is well below the refused 65501. The
    // first case passes no arguments, the last leaves -o without its value.
    const QList<QStringList> cases = {
        {},
        {"-n", "3"},
        {"-o", ""},
        {"-o", out, "-n", "0"},
        {"-o", out, "-n", "101"},
        {"-o", out, "-n", "three"},
        {"-o", out, "-W", "0"},
        {"-o", out, "-W", "65501"},
        {"-o", out, "-W", "20000", "-H", "20000"},
        {"-o", out, "-f", "gif"},
        {"-o", out, "-H", "-3"},
        {"-o", out, "-H", "4x"},
        {"-o", out, "--seed", "-1"},
        {"-o", out, "--seed", "4294967296"},
        {"-o", out, "--truth", path("truth.png")},
        {"-o", out, "--bogus"},
        {"-o", out, "--breathing", "10.5"},
        {"-o", out, "--breathing", "much"},
        {"-o", out, "--shift", "3"},
        {"-o", out, "--shift", "1,2,3"},
        {"-o", out, "--shift", "1,-101"},
        {"-o", out, "extra"},
        {"-o"},
    };
    for (const QStringList &args : cases) {
        const ProgramRun r = runTool(args);
        const std::string shown = args.join(' ').toStdString();
        // 2 stands for a refused command line, unlike the 1 expected when a frame can't be saved.
        EXPECT_EQ(r.exitCode, 2) << shown;
        EXPECT_TRUE(r.err.startsWith("focalis-sample: ")) << shown << ": " << r.err.constData();
        EXPECT_FALSE(QFileInfo::exists(out)) << shown;
        EXPECT_FALSE(QFileInfo::exists(path("truth.png"))) << shown;
    }
}

TEST_F(FocalisSampleTest, FailsWhenTheOutputFolderIsAFile)
{
    // The file gets contents so that the end of the test can show they weren't overwritten.
    QFile file(path("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    const ProgramRun r = runTool({"-o", path("plain"), "-n", "1", "-W", "8", "-H", "8"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("plain")) << r.err.constData();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
}

TEST_F(FocalisSampleTest, ReportsAFrameThatCannotBeWritten)
{
    // A folder where the first frame's name should go makes its save fail.
    ASSERT_TRUE(QDir().mkpath(path("blocked/sample_00.png")));
    const ProgramRun r = runTool({"-o", path("blocked"), "-n", "2", "-W", "8", "-H", "8"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("sample_00.png")) << r.err.constData();
    // The first failed save ends the run, so the second frame is not attempted.
    EXPECT_FALSE(QFileInfo::exists(path("blocked/sample_01.png")));
}

} // namespace
