// focalis-measure run as its users run it: on simple fields and relief models, with regions and
// levelling, and with the arguments and files it must refuse.
#include "FileBytes.h"
#include "HeightFiles.h"
#include "RunProgram.h"
#include "Surfaces.h"
#include "imgtools.h"

#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>
#include <numbers>

using namespace metrology;

namespace {

// Runs the measuring program on files written for the purpose and checks its exit code, its output
// and the files it leaves. The fixture's helpers write a height field or a relief model into a
// temporary folder, measure() hands the arguments to the program, and rows() turns the CSV on
// standard output into a map from row name to Row. The tests compare those rows with closed-form
// values, with small hand-worked ones or with a second run's. A refused run is judged by exit code
// 2, an empty standard output and the message on standard error.
struct Row
{
    // Zero when the text is no number, as in the levelling row, so such rows are compared by text.
    // Looking up a name the report lacks also gives zero, with empty text and unit.
    double value = 0.0;
    QString text;
    QString unit;
};

// The report's rows by name (the tool's names and units hold no comma or quote).
QMap<QString, Row> rows(const QByteArray &csv)
{
    QMap<QString, Row> out;
    const QStringList lines = QString::fromUtf8(csv).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_FALSE(lines.isEmpty());
    // ASSERT_ macros need a void function, so a failure here is only recorded and front() must be
    // guarded by hand.
    if (!lines.isEmpty()) {
        EXPECT_EQ(lines.front(), QStringLiteral("name,value,unit"));
    }
    // Starts at 1 to pass over the header.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Empty parts are kept here, unlike in the split into lines: a row without a unit, such as
        // Ssk's, ends in a comma and still gives three fields.
        const QStringList f = lines[i].split(QLatin1Char(','));
        EXPECT_EQ(f.size(), 3) << lines[i].toStdString();
        if (f.size() == 3)
            out.insert(f[0], Row{f[1].toDouble(), f[1], f[2]});
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so tests share no files and may reuse names. The
// write helpers return a path even when writing failed; the failure is recorded and the test goes
// on.
class MeasureCliTest : public testing::Test
{
protected:
    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }
    ProgramRun measure(const QStringList &arguments)
    {
        // FOCALIS_MEASURE has to be a string literal set by the build, or QStringLiteral does not
        // compile.
        return runProgram(QStringLiteral(FOCALIS_MEASURE), arguments);
    }
    QString writeField(const QString &name, const HeightField &field)
    {
        const QString file = path(name);
        Failure why;
        EXPECT_TRUE(WriteGsf(file, field, &why)) << why.english().toStdString();
        return file;
    }
    // A model of height codes 5 x layer, with its calibration file when given.
    QString writeModel(const QString &name, const std::function<int(int, int)> &layer, int width, int height,
                       std::optional<relief::Calibration> calibration)
    {
        // The image starts uninitialised; the loops below set every pixel. Rows are reached
        // through scanLine because QImage pads them to four bytes: 101 pixels take 303 bytes but
        // 304 in memory.
        QImage map(width, height, QImage::Format_BGR888);
        // The same byte goes into all three channels, which makes a grey: layer 2 becomes code 10,
        // layer 8 code 40. Layers must stay within 0 to 51, since memset keeps only the low byte
        // of 5 x layer.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                std::memset(map.scanLine(y) + 3 * x, 5 * layer(x, y), 3);
        const QString file = path(name);
        EXPECT_TRUE(imgtools::SaveImage(file, map));
        if (calibration) {
            // The program is given the image's path alone, so it has to find this file by its
            // derived name.
            EXPECT_TRUE(relief::WriteCalibration(relief::CalibrationFileName(file), *calibration));
        }
        return file;
    }
    // Deletes the folder and its files when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(MeasureCliTest, SineFieldGivesItsParametersInMicrometres)
{
    const double a = 1.25;
    // On a tilt, which the default plane levelling takes off.
    const auto sine = sineAcross(a, 50.0, 300);
    const QString file =
        writeField(QStringLiteral("sine.gsf"),
                   makeSurface(
                       300, 60, [&](int x, int y) { return sine(x, y) + 0.01 * x + 0.02 * y; }, 0.2, true));
    const ProgramRun run = measure({file});
    // Without a successful run there is no report to compare, so the test stops here.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    const QMap<QString, Row> r = rows(run.out);
    // The report names the file without its folder, although the full path was passed.
    EXPECT_EQ(r.value(QStringLiteral("result")).text, QStringLiteral("sine.gsf"));
    EXPECT_EQ(r.value(QStringLiteral("levelling")).text, QStringLiteral("plane"));
    EXPECT_NEAR(r.value(QStringLiteral("pixel width")).value, 0.2, 1e-9);
    // The 300 pixels hold six whole waves of 50, so the closed forms for a full period apply: Sa
    // is 2.5/π, about 0.796, and Sq 1.25/√2, about 0.884.
    EXPECT_NEAR(r.value(QStringLiteral("Sa")).value, 2.0 * a / std::numbers::pi, 1e-3 * a);
    EXPECT_NEAR(r.value(QStringLiteral("Sq")).value, a / std::sqrt(2.0), 1e-3 * a);
    // For a sine the mean fourth power is 3/8 and the mean square 1/2, so Sku is (3/8)/(1/4) = 1.5
    // at any amplitude.
    EXPECT_NEAR(r.value(QStringLiteral("Sku")).value, 1.5, 3e-3);
    // Pixels of 0.2 µm cover 0.04 µm² each, 720 µm² in all.
    EXPECT_NEAR(r.value(QStringLiteral("Spar")).value, 300 * 60 * 0.04, 1e-6);
    for (const char *name : {"Sa", "Sq", "Sp", "Sv", "Sz", "mean height"})
        EXPECT_EQ(r.value(QLatin1String(name)).unit, QStringLiteral("µm")) << name;
    EXPECT_EQ(r.value(QStringLiteral("Ssk")).unit, QString());
    EXPECT_EQ(r.value(QStringLiteral("Sdar")).unit, QStringLiteral("µm²"));
    EXPECT_EQ(r.value(QStringLiteral("Sdr")).unit, QStringLiteral("%"));

    // Unlevelled, the tilt is part of the roughness.
    const QMap<QString, Row> raw =
        rows(measure({file, QStringLiteral("--level"), QStringLiteral("none")}).out);
    EXPECT_EQ(raw.value(QStringLiteral("levelling")).text, QStringLiteral("none"));
    // The tilt climbs about 3 µm across and 1.2 µm down, more than the sine's amplitude.
    EXPECT_GT(raw.value(QStringLiteral("Sa")).value, r.value(QStringLiteral("Sa")).value + 0.1);
}

TEST_F(MeasureCliTest, ModelIsMeasuredInLayersOrWithItsCalibration)
{
    // A step of 6 layers between the left and the right half (the last row and column are no heights).
    const auto layer = [](int x, int) { return x < 50 ? 2 : 8; };
    // Dropping the last column leaves 50 columns on either side of the step, so the mean is
    // exactly (2 + 8) / 2 = 5 layers.
    const QString plain = writeModel(QStringLiteral("plain_model.bmp"), layer, 101, 41, std::nullopt);
    const QString calibrated =
        writeModel(QStringLiteral("calibrated_model.png"), layer, 101, 41, relief::Calibration{1.5, 4.0});
    struct Case
    {
        const char *name;
        QString file;
        double scale; // µm per layer, 1 uncalibrated
        QString height, area;
    };
    const Case cases[] = {
        {"uncalibrated", plain, 1.0, QStringLiteral("layer"), QStringLiteral("px²")},
        {"calibrated", calibrated, 4.0, QStringLiteral("µm"), QStringLiteral("µm²")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = measure({c.file, QStringLiteral("--level"), QStringLiteral("none")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QMap<QString, Row> r = rows(run.out);
        EXPECT_EQ(r.value(QStringLiteral("region width")).value, 100);
        EXPECT_EQ(r.value(QStringLiteral("region height")).value, 40);
        // Half the pixels 3 layers above the mean, half 3 below.
        EXPECT_NEAR(r.value(QStringLiteral("Sa")).value, 3.0 * c.scale, 1e-9);
        // From the lowest to the highest height: 6 layers, or 24 µm at 4 µm a layer.
        EXPECT_NEAR(r.value(QStringLiteral("Sz")).value, 6.0 * c.scale, 1e-9);
        EXPECT_EQ(r.value(QStringLiteral("Sa")).unit, c.height);
        EXPECT_EQ(r.value(QStringLiteral("Spar")).unit, c.area);
        // The calibration row appears only for the uncalibrated model, where it says there is
        // none.
        EXPECT_EQ(r.contains(QStringLiteral("calibration")), c.scale == 1.0);
        // The flat right half alone.
        const QMap<QString, Row> half =
            rows(measure({c.file, QStringLiteral("--region"), QStringLiteral("60,0,40,40")}).out);
        EXPECT_EQ(half.value(QStringLiteral("region x")).value, 60);
        // No --level is given, so the default plane applies. It must be fitted to the region
        // alone: fitted across the step it would slope and leave this flat half tilted.
        EXPECT_NEAR(half.value(QStringLiteral("Sz")).value, 0.0, 1e-9);
        // The 40 x 40 pixels are 1600 px², or 3600 µm² with pixels of 1.5 µm, as 1.5² is 2.25.
        EXPECT_NEAR(half.value(QStringLiteral("Spar")).value, 1600.0 * (c.scale == 1.0 ? 1.0 : 2.25), 1e-9);
    }
}

TEST_F(MeasureCliTest, SavedLevelledHeightsLeaveTheInputAsItWas)
{
    const QString file =
        writeField(QStringLiteral("tilt.gsf"),
                   makeSurface(
                       80, 50, [](int x, int y) { return 0.3 * x - 0.1 * y + roughness(x, y); }, 0.5, true));
    // Read before the run, to compare byte for byte afterwards.
    const QByteArray before = readFileBytes(file);
    const QString out = path(QStringLiteral("levelled.gsf"));
    const ProgramRun run = measure({file, QStringLiteral("--save-levelled"), out});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(readFileBytes(file), before);
    // Measured again without levelling, the saved heights give the same values.
    const ProgramRun again = measure({out, QStringLiteral("--level"), QStringLiteral("none")});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const QMap<QString, Row> first = rows(run.out), second = rows(again.out);
    // GSF stores 32-bit floats, so the values agree only to rounding. The added 1e-3 keeps the
    // tolerance above zero when a value, such as Ssk, is itself near zero.
    for (const char *name : {"Sa", "Sq", "Sz", "Ssk", "Sdar"})
        EXPECT_NEAR(second.value(QLatin1String(name)).value, first.value(QLatin1String(name)).value,
                    1e-5 * (std::abs(first.value(QLatin1String(name)).value) + 1e-3))
            << name;
    // Heights left by a least-squares plane average to zero, and saving must keep that.
    EXPECT_NEAR(second.value(QStringLiteral("mean height")).value, 0.0, 1e-6);
}

TEST_F(MeasureCliTest, BadArgumentsAndUnreadableFilesExitWithTwo)
{
    const QString good = writeField(QStringLiteral("good.gsf"), makeSurface(20, 10, roughness));
    const QString damaged = path(QStringLiteral("damaged.gsf"));
    QByteArray bytes = readFileBytes(good);
    // The header stays whole but the last ten bytes of heights are gone, so the size no longer
    // fits what it declares.
    ASSERT_TRUE(writeFileBytes(damaged, bytes.left(bytes.size() - 10)));
    const QString notImage = path(QStringLiteral("notes_model.bmp"));
    ASSERT_TRUE(writeFileBytes(notImage, "hello"));
    struct Case
    {
        const char *name;
        QStringList arguments;
        const char *message;
    };
    // Option cases use the good field, so that only the option can be at fault. The region
    // 15,0,10,5 would reach column 25 of 20; 0,0,20,1 lies inside, but a single row cannot fix a
    // plane's slope down the field.
    const Case cases[] = {
        {"no file", {}, "no height file"},
        {"two files", {good, good}, "one height file"},
        {"unknown option", {good, QStringLiteral("--colour")}, "colour"},
        {"region not four numbers", {good, QStringLiteral("--region"), QStringLiteral("1,2,3")}, "X,Y,W,H"},
        {"region of no width", {good, QStringLiteral("--region"), QStringLiteral("0,0,0,5")}, "X,Y,W,H"},
        {"region outside",
         {good, QStringLiteral("--region"), QStringLiteral("15,0,10,5")},
         "does not lie inside"},
        {"region too thin to level",
         {good, QStringLiteral("--region"), QStringLiteral("0,0,20,1")},
         "cannot level"},
        {"bad levelling", {good, QStringLiteral("--level"), QStringLiteral("cubic")}, "plane or none"},
        {"levelled not gsf",
         {good, QStringLiteral("--save-levelled"), path(QStringLiteral("x.png"))},
         ".gsf"},
        {"levelled over input", {good, QStringLiteral("--save-levelled"), good}, "would replace"},
        {"missing file", {path(QStringLiteral("missing.gsf"))}, "missing.gsf"},
        {"damaged field", {damaged}, "damaged.gsf is no readable Gwyddion Simple Field"},
        {"not an image", {notImage}, "notes_model.bmp"},
        {"folder", {dir.path()}, "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = measure(c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.startsWith("focalis-measure: ")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
    // The bytes were read before the runs, so this also covers the case that names the input as
    // its own output.
    EXPECT_EQ(readFileBytes(good), bytes) << "nothing is written on a refused run";
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x.png"))));
}

TEST_F(MeasureCliTest, HelpListsTheOptions)
{
    const ProgramRun run = measure({QStringLiteral("--help")});
    ASSERT_EQ(run.exitCode, 0);
    // The text must be on standard output. "--save-levelled" cannot stand in for "--level", having
    // a single dash before "levelled".
    for (const char *option : {"--region", "--level", "--save-levelled", "HEIGHTS"})
        EXPECT_TRUE(run.out.contains(option)) << option;
}

} // namespace
