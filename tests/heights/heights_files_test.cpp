// focalis-stack --heights and --confidence: the heights between layers as metrology tools read
// them (a Gwyddion Simple Field, a 32-bit float TIFF), in layers or in metres, beside results
// that stay byte for byte those of a run without them.
#include "FloatTiff.h"
#include "HeightFiles.h"
#include "ReliefScenes.h"
#include "imgtools.h"

#include "FileBytes.h"
#include "RunProgram.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Side of the square test frames in pixels. The plateau's corners and the margins below are fixed
// numbers chosen to fit inside it, so they have to move along with it.
constexpr int kSize = 128;

// A tilted plane with a plateau at 4.4 standing on it.
scenes::Scene planeAndPlateau()
{
    // Nine layers are photographed at focus 0 to 8. The floor climbs from 1.2 at the top left
    // corner to 1.2 + 2 * 254 / 256, about 3.18, at the bottom right, so both surfaces keep whole
    // layers below and above them.
    return scenes::MakeScene(kSize, kSize, 9, [](int x, int y) {
        if (x >= 72 && x < 112 && y >= 24 && y < 64)
            return 4.4f;
        return 1.2f + 2.0f * float(x + y) / float(2 * kSize);
    });
}

// True within 10 pixels of the plateau's edge on either side, where defocused light mixes the two
// levels. The outer box spans x 62 to 121 and y 14 to 73; the inner box cut out of it leaves 20 x
// 20 plateau pixels, x 82 to 101 and y 34 to 53, that still count.
bool nearStep(int x, int y)
{
    return x >= 72 - 10 && x < 112 + 10 && y >= 24 - 10 && y < 64 + 10 &&
           !(x >= 82 && x < 102 && y >= 34 && y < 54);
}

// The scene is rendered and saved once for the suite, and each test runs the real program on those
// same frame files. What a run writes goes into `dir`, which is new for each test because gtest
// builds a fresh fixture object each time, so no test finds another's results.
class HeightFiles : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        scene = new scenes::Scene(planeAndPlateau());
        frameDir = new QTemporaryDir;
        const std::vector<QImage> images = scenes::RenderSeries(*scene);
        // Names are collected in focus order, and the program receives them in that order, so
        // frame k is layer k and the heights can be compared with the scene's depth directly.
        for (std::size_t k = 0; k < images.size(); ++k) {
            const QString name = frameDir->filePath(QStringLiteral("f%1.png").arg(k));
            ASSERT_TRUE(imgtools::SaveImage(name, images[k]));
            frames << name;
        }
    }
    static void TearDownTestSuite()
    {
        delete scene;
        // Destroying the QTemporaryDir also removes the frame files in it. The list is emptied as
        // well, since setup appends to it and a repeated suite would otherwise pass stale names.
        delete frameDir;
        frames.clear();
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    ProgramRun stack(const QStringList &arguments) const
    {
        // The options come first and the frames follow as the trailing arguments.
        return runProgram(QStringLiteral(FOCALIS_STACK), arguments + frames);
    }
    metrology::HeightField readGsf(const QString &name) const
    {
        Failure why;
        const std::optional<metrology::HeightField> field = metrology::ReadGsf(path(name), &why);
        // A fatal assertion cannot be used in a function that returns a value, so a failed read is
        // recorded here and an empty field is returned. Callers assert on its size or calibration
        // before indexing into it.
        EXPECT_TRUE(field) << why.english().toStdString();
        return field.value_or(metrology::HeightField{});
    }

    static scenes::Scene *scene;
    static QTemporaryDir *frameDir;
    static QStringList frames;
    QTemporaryDir dir;
};

scenes::Scene *HeightFiles::scene = nullptr;
QTemporaryDir *HeightFiles::frameDir = nullptr;
QStringList HeightFiles::frames;

} // namespace

TEST_F(HeightFiles, GsfHoldsTheHeightsBetweenLayersInLayers)
{
    const ProgramRun r = stack({"-o", path("sharp.png"), "--heights", path("h.gsf")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray bytes = readFileBytes(path("h.gsf"));
    ASSERT_TRUE(bytes.startsWith("Gwyddion Simple Field 1.0\n"));
    // Without a calibration the lateral size is the pixel count and no unit line is written, which
    // is what the next check and `calibrated` confirm.
    EXPECT_TRUE(bytes.contains("XReal = 128\n")) << "the size in pixels";
    EXPECT_FALSE(bytes.contains("Units"));
    const metrology::HeightField field = readGsf("h.gsf");
    ASSERT_EQ(field.width, kSize);
    ASSERT_EQ(field.height, kSize);
    EXPECT_FALSE(field.calibrated);
    double squares = 0.0;
    int pixels = 0;
    std::vector<double> plateau;
    // The outermost 8 pixels are left out of the score, as are the bands around the plateau's
    // edge.
    for (int y = 8; y < kSize - 8; ++y)
        for (int x = 8; x < kSize - 8; ++x) {
            if (nearStep(x, y))
                continue;
            const double error = field.at(x, y) - scene->DepthAt(x, y);
            squares += error * error;
            ++pixels;
            // Exact comparison is sound here: the depth map stores this very float constant for
            // the plateau, and the floor stays below 3.2.
            if (scene->DepthAt(x, y) == 4.4f)
                plateau.push_back(field.at(x, y));
        }
    // In layers. Rounding to whole layers could not pass: on the plateau alone it would be 0.4
    // off.
    EXPECT_LE(std::sqrt(squares / pixels), 0.1);
    ASSERT_FALSE(plateau.empty());
    // The median of the plateau, so a few stray pixels do not decide the result. nth_element puts
    // only the middle value in its place, which is all that is read.
    std::nth_element(plateau.begin(), plateau.begin() + plateau.size() / 2, plateau.end());
    EXPECT_NEAR(plateau[plateau.size() / 2], 4.4, 0.1);
}

TEST_F(HeightFiles, CalibrationGivesMetresAndTiffTheSameHeights)
{
    // Three separate runs over the same frames, so the comparisons below also need the program to
    // give the same heights each time.
    ProgramRun r = stack(
        {"-o", path("sharp.png"), "--heights", path("layers.gsf"), "--confidence", path("confidence.tif")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = stack({"-o", path("sharp2.png"), "--heights", path("metres.gsf"), "--um-per-pixel", "2",
               "--um-per-layer", "10"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = stack({"-o", path("sharp3.png"), "--heights", path("layers.tif")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    const QByteArray metresBytes = readFileBytes(path("metres.gsf"));
    EXPECT_TRUE(metresBytes.contains("XYUnits = m\nZUnits = m\n"));
    const metrology::HeightField layers = readGsf("layers.gsf");
    const metrology::HeightField metres = readGsf("metres.gsf");
    ASSERT_TRUE(metres.calibrated);
    // The field read back is in micrometres although the file's units are metres, so the 2 given
    // on the command line returns as 2.
    EXPECT_DOUBLE_EQ(metres.dx, 2.0);
    QString why;
    const auto tiff = metrology::ParseFloatTiff(readFileBytes(path("layers.tif")), &why);
    ASSERT_TRUE(tiff) << why.toStdString();
    const auto confidence = metrology::ParseFloatTiff(readFileBytes(path("confidence.tif")), &why);
    ASSERT_TRUE(confidence) << why.toStdString();
    // The loop indexes all four arrays with one k, so their sizes must agree first.
    ASSERT_EQ(layers.z.size(), metres.z.size());
    ASSERT_EQ(layers.z.size(), tiff->z.size());
    ASSERT_EQ(layers.z.size(), confidence->z.size());
    for (std::size_t k = 0; k < layers.z.size(); ++k) {
        // With 10 micrometres per layer, a height of 4.4 layers must read back as 44. The small
        // tolerance allows for rounding in the conversion to metres and back.
        ASSERT_NEAR(metres.z[k], layers.z[k] * 10.0, 1e-4) << k; // micrometres
        // No conversion separates these two files, so the values must be equal, not merely close.
        ASSERT_EQ(tiff->z[k], layers.z[k]) << k;
        // Both comparisons are false for a NaN, so one in the confidence fails here too.
        ASSERT_TRUE(confidence->z[k] >= 0.0 && confidence->z[k] <= 1.0) << k;
    }
}

TEST_F(HeightFiles, TheSharpImageAndTheModelAreThoseOfAPlainRun)
{
    ProgramRun r = stack({"-o", path("plain.png"), "-m", path("plain.bmp")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = stack({"-o", path("fine.png"), "-m", path("fine.bmp"), "--heights", path("h.gsf"), "--confidence",
               path("c.gsf")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Whole files are compared, so a difference in encoding or metadata would fail as well as one
    // in the pixels.
    EXPECT_EQ(readFileBytes(path("plain.png")), readFileBytes(path("fine.png")));
    EXPECT_EQ(readFileBytes(path("plain.bmp")), readFileBytes(path("fine.bmp")));
}

TEST_F(HeightFiles, ClashesAndUnknownFormatsAreRefusedBeforeAnythingIsWritten)
{
    const struct
    {
        QStringList arguments;
        // Only a part of the expected error text. The search finds it anywhere in the output, so
        // the temporary folder in front of a file name does not matter.
        const char *message;
    } cases[] = {
        {{"--heights", path("sharp.tif")}, "the sharp image and the heights cannot share the file"},
        {{"--heights", path("h.gsf"), "--confidence", path("h.gsf")},
         "the heights and the confidence cannot share"},
        {{"--heights", path("h.txt")}, "h.txt: unknown format (use .gsf or .tif)"},
        {{"--confidence", path("c.bmp")}, "c.bmp: unknown format (use .gsf or .tif)"},
    };
    for (const auto &c : cases) {
        // The sharp image is a .tif because the heights accept that format too: the first case is
        // then refused for the shared name and not for its extension.
        const ProgramRun r = stack(QStringList{"-o", path("sharp.tif")} + c.arguments);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.indexOf(c.message), -1) << r.err.toStdString();
        // The folder starts empty for this test, so a file found here was written by a run that
        // should have been refused.
        EXPECT_FALSE(QFileInfo::exists(path("sharp.tif")));
        EXPECT_FALSE(QFileInfo::exists(path("h.gsf")));
    }
}
