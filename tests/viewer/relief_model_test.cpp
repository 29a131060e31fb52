// The relief's model: calibration and its file, heights in units, profiles, mesh files.
#include "Calibration.h"
#include "FileBytes.h"
#include "MeshExport.h"
#include "PlotAxis.h"
#include "Profile.h"
#include "ViewerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace {

using relief::Calibration;

// A scale is the known length divided by the drawn length, so 1000 micrometres over 200 pixels
// gives 5 micrometres per pixel.
TEST(Calibration, FromADrawnLineOfKnownLength)
{
    // A stage micrometer: 1 mm over 200 pixels.
    const float pixels = relief::PixelLine(40, 30, 240, 30);
    EXPECT_EQ(pixels, 200.0f);
    EXPECT_FLOAT_EQ(relief::CalibrPixel(pixels, 1000.0f), 5.0f);
    // A slanted line: 3-4-5.
    EXPECT_EQ(relief::PixelLine(10, 10, 130, 170), 200.0f);
    // Swapping the ends must not change the length, since a user may draw the line in either
    // direction.
    EXPECT_EQ(relief::PixelLine(130, 170, 10, 10), 200.0f);
}

TEST(Calibration, FileLivesBesideTheModel)
{
    EXPECT_EQ(relief::CalibrationFileName(QStringLiteral("/data/Model3D/probe_model.bmp")),
              QStringLiteral("/data/Model3D/probe_model.cal"));
    // Only the last extension is replaced; an earlier dot in the name stays, so "a.b_model" is
    // kept whole.
    EXPECT_EQ(relief::CalibrationFileName(QStringLiteral("/data/a.b_model.bmp")),
              QStringLiteral("/data/a.b_model.cal"));
}

// Gives each test a temporary folder of its own, removed with the fixture, so a calibration
// written by one test can't be read by another.
class CalibrationFile : public testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes to a path built
    // from an invalid folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath(QStringLiteral("probe_model.cal")); }
    // Puts raw bytes in the calibration's place, bypassing WriteCalibration, so that the reader
    // can be given content the writer would not produce. The local QFile closes on return, which
    // flushes the bytes before a test reads them. It must return void because the ASSERT macros
    // return without a value.
    void write(const QByteArray &bytes)
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    QTemporaryDir dir;
};

TEST_F(CalibrationFile, RoundTripsExactly)
{
    // The values include a long fraction, so a writer that rounds to a few digits fails the exact
    // comparison below.
    for (const Calibration c :
         {Calibration{5.0, 2.5}, Calibration{0.1234567890123, 1e-3}, Calibration{1e4, 250.0}}) {
        Failure why;
        ASSERT_TRUE(relief::WriteCalibration(path(), c, &why)) << why.english().toStdString();
        const auto back = relief::ReadCalibration(path());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c);
    }
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("probe_model.cal")});
}

TEST_F(CalibrationFile, InvalidSizesAreNotWritten)
{
    // A valid file goes in first, so that the last check can show that the refused writes left it
    // untouched.
    ASSERT_TRUE(relief::WriteCalibration(path(), {5.0, 2.5}));
    // NAN needs a case of its own: each ordered comparison with it is false, so a test for "zero
    // or less" alone would let it through.
    for (const Calibration c : {Calibration{0.0, 2.5}, Calibration{5.0, -1.0}, Calibration{NAN, 1.0}}) {
        Failure why;
        EXPECT_FALSE(relief::WriteCalibration(path(), c, &why));
        EXPECT_FALSE(why.english().isEmpty());
    }
    EXPECT_EQ(relief::ReadCalibration(path()), (Calibration{5.0, 2.5}));
}

// One broken file content and its label. The label becomes part of the test's name, so it must be
// unique in the table and hold only letters, digits and underscores.
struct DamagedCase
{
    std::string name;
    QByteArray bytes;
    // GoogleTest finds this by argument lookup and prints the label in place of the raw bytes.
    friend void PrintTo(const DamagedCase &c, std::ostream *os) { *os << c.name; }
};

class DamagedCalibration : public CalibrationFile, public testing::WithParamInterface<DamagedCase>
{
};

TEST_P(DamagedCalibration, MeansNotCalibrated)
{
    write(GetParam().bytes);
    // The reader returns an optional, so damage of each kind in the table must yield no value at
    // all, not a partly filled calibration.
    EXPECT_FALSE(relief::ReadCalibration(path()));
}

// Most rows depart from a well-formed file in one way. "inf" is accepted by common number parsers,
// so parsing alone can't reject it. "Binary" passes its length of 4 because a plain C string would
// end at the leading zero byte. "TooLong" is a well-formed file followed by 5000 line breaks.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedCalibration,
    testing::Values(
        DamagedCase{"Empty", ""}, DamagedCase{"HeaderOnly", "Focalis 3D calibration\n"},
        DamagedCase{"WrongHeader", "calibration\num_per_pixel 5\num_per_layer 2\n"},
        DamagedCase{"MissingLayer", "Focalis 3D calibration\num_per_pixel 5\n"},
        DamagedCase{"Truncated", "Focalis 3D calibration\num_per_pixel 5\num_per_la"},
        DamagedCase{"NotANumber", "Focalis 3D calibration\num_per_pixel five\num_per_layer 2\n"},
        DamagedCase{"Zero", "Focalis 3D calibration\num_per_pixel 0\num_per_layer 2\n"},
        DamagedCase{"Negative", "Focalis 3D calibration\num_per_pixel 5\num_per_layer -2\n"},
        DamagedCase{"Infinite", "Focalis 3D calibration\num_per_pixel inf\num_per_layer 2\n"},
        DamagedCase{"Twice", "Focalis 3D calibration\num_per_pixel 5\num_per_pixel 6\num_per_layer 2\n"},
        DamagedCase{"UnknownKey", "Focalis 3D calibration\num_per_pixel 5\num_per_layer 2\nzoom 3\n"},
        DamagedCase{"ExtraField", "Focalis 3D calibration\num_per_pixel 5 6\num_per_layer 2\n"},
        DamagedCase{"Binary", QByteArray("\x00\xff\x10\x42", 4)},
        DamagedCase{"TooLong",
                    "Focalis 3D calibration\num_per_pixel 5\num_per_layer 2\n" + QByteArray(5000, '\n')}),
    [](const auto &info) { return info.param.name; });

TEST_F(CalibrationFile, MissingFileOrAFolderMeansNotCalibrated)
{
    EXPECT_FALSE(relief::ReadCalibration(path()));
    // A folder now takes the file's exact name, so the path exists but can't be read as a file.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("probe_model.cal")));
    EXPECT_FALSE(relief::ReadCalibration(path()));
}

TEST(Units, CalibratedInMicrometresElseLayersAndPixels)
{
    const relief::Units raw;
    EXPECT_FALSE(raw.Calibrated());
    // Five codes make one layer: code 50 is layer 10. With 2.5 micrometres per layer the same code
    // gives 25 below.
    EXPECT_EQ(raw.Height(50), 10.0);
    EXPECT_EQ(raw.Length(200), 200.0);
    const relief::Units um(Calibration{5.0, 2.5});
    EXPECT_EQ(um.Height(50), 25.0);
    EXPECT_EQ(um.Length(200), 1000.0);
    // Taken from the top down: mirrored about the middle of codes 20..120.
    const relief::Units inverted(Calibration{5.0, 2.5}, true, 140.0);
    // The third argument is the sum of the range's ends, 20 + 120 = 140, and a code becomes 140
    // minus itself. Code 20 turns into 120, which is 24 layers or 60 micrometres; code 120 turns
    // into 20, which is 4 layers or 10 micrometres.
    EXPECT_EQ(inverted.Height(20), 60.0);
    EXPECT_EQ(inverted.Height(120), 10.0);
    // An invalid calibration is none.
    EXPECT_FALSE(relief::Units(Calibration{0.0, 1.0}).Calibrated());
}

TEST(Profile, AcrossAStepGivesItsHeight)
{
    const QImage map = viewtest::Step(200, 50);
    const relief::Units units(Calibration{2.0, 3.0});
    const relief::Profile profile = relief::SampleProfile(map, {20, 10}, {180, 40}, units);
    // The rise is the last height minus the first: the line runs from 15 to 45 micrometres, or
    // from layer 5 to layer 15 at 3 micrometres each.
    EXPECT_DOUBLE_EQ(profile.rise, 30.0);
    EXPECT_DOUBLE_EQ(profile.length, 2.0 * std::hypot(160.0, 30.0));
    // The line is hypot(160, 30) = 162.8 pixels long. Rounded up that is 163 intervals of at most
    // a pixel, and so 164 samples with both ends included.
    ASSERT_EQ(profile.samples.size(), 164u);
    EXPECT_EQ(profile.samples.front().distance, 0.0);
    EXPECT_DOUBLE_EQ(profile.samples.back().distance, profile.length);
    int low = 0;
    for (const relief::ProfileSample &s : profile.samples) {
        // Only the two levels of the step may occur, so a sampler that blends neighbouring pixels
        // across the edge would fail here.
        EXPECT_TRUE(s.height == 15.0 || s.height == 45.0) << s.height;
        low += s.height == 15.0;
    }
    // Half the line lies left of the step.
    EXPECT_NEAR(low, 82, 1);
    const QList<QByteArray> csv = relief::ProfileCsv(profile, units).split('\n');
    // The header in the interface's language, each column with its unit.
    EXPECT_EQ(csv.front().toStdString(), "расстояние (мкм),высота (мкм)");
    EXPECT_EQ(csv[1], QByteArray("0,15"));

    // The same line drawn backwards and without calibration: the rise changes sign and is counted
    // in layers, 5 - 15 = -10, while the length is in pixels.
    const relief::Profile raw = relief::SampleProfile(map, {180, 40}, {20, 10}, relief::Units());
    EXPECT_DOUBLE_EQ(raw.rise, -10.0);
    EXPECT_DOUBLE_EQ(raw.length, std::hypot(160.0, 30.0));
    const QList<QByteArray> rawCsv = relief::ProfileCsv(raw, relief::Units()).split('\n');
    EXPECT_EQ(rawCsv.front().toStdString(), "расстояние (пикс.),высота (слоёв)");
    // The same text as in the calibrated case but a different height: here 15 is the layer on the
    // high side, where this line starts; above it was 15 micrometres on the low side.
    EXPECT_EQ(rawCsv[1], QByteArray("0,15"));
}

struct AxisCase
{
    std::string name;
    double low;
    double high;
    // Limits how finely the range is divided. The expected steps are the smallest round ones not
    // below range / most: 326.2 / 8 = 40.8 gives 50. It doesn't cap the ticks themselves, since 30
    // to 80 with a limit of 5 has six.
    int most;
    bool widen;
    std::vector<std::string> labels; // of the ticks, low to high
    friend void PrintTo(const AxisCase &c, std::ostream *os) { *os << c.name; }
};

class RoundAxisTest : public testing::TestWithParam<AxisCase>
{
};

// Ticks fall on whole multiples of 1, 2 or 5 times a power of ten, not on quarters of the range
// (30, 42.5, 55, ...); a widened axis ends on ticks.
TEST_P(RoundAxisTest, TicksAtRoundSteps)
{
    const AxisCase &c = GetParam();
    const relief::PlotAxis axis = relief::RoundAxis(c.low, c.high, c.most, c.widen);
    std::vector<std::string> labels;
    for (const double tick : axis.ticks)
        labels.push_back(axis.Label(tick).toStdString());
    // Comparing labels as text checks the number, order and values of the ticks together, and also
    // that no floating-point residue shows in them.
    EXPECT_EQ(labels, c.labels);
    EXPECT_LE(axis.low, c.low);
    EXPECT_GE(axis.high, c.high);
    if (c.widen) {
        EXPECT_DOUBLE_EQ(axis.low, axis.ticks.front());
        EXPECT_DOUBLE_EQ(axis.high, axis.ticks.back());
    } else {
        // An axis that isn't widened ends where the data ends, past its last tick: at 326.2 with
        // the last tick at 300.
        EXPECT_EQ(axis.low, c.low);
        EXPECT_EQ(axis.high, c.high);
    }
}

// Steps traced: 30 / 5 = 6 becomes 10, 2 / 5 = 0.4 becomes 0.5, 19.4 / 5 = 3.88 becomes 5, and 9 /
// 8 = 1.125 becomes 2.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundAxisTest,
    testing::Values(
        AxisCase{"HeightsThirtyToEighty", 30, 80, 5, true, {"30", "40", "50", "60", "70", "80"}},
        AxisCase{"StepWidenedToTens", 15, 45, 5, true, {"10", "20", "30", "40", "50"}},
        AxisCase{"FlatLineHalves", 14, 16, 5, true, {"14", "14.5", "15", "15.5", "16"}},
        AxisCase{"AcrossZero", -7.3, 12.1, 5, true, {"-10", "-5", "0", "5", "10", "15"}},
        AxisCase{"Thousandths", 0.0012, 0.0041, 5, true, {"0.001", "0.002", "0.003", "0.004", "0.005"}},
        AxisCase{"DistanceByFifties", 0, 326.2, 8, false, {"0", "50", "100", "150", "200", "250", "300"}},
        AxisCase{"DistanceByTwos", 0, 9, 8, false, {"0", "2", "4", "6", "8"}}),
    [](const auto &info) { return info.param.name; });

// --- Mesh files -------------------------------------------------------------------------------

using Vertex = std::array<float, 3>;

// The common form into which the three readers below bring their formats, so that the tests can
// compare geometry alike. Faces hold indices into the vertices, counted from zero. Colours are
// filled only from PLY and texture coordinates only from OBJ.
struct Mesh
{
    std::vector<Vertex> vertices;
    std::vector<std::array<std::size_t, 3>> faces;
    std::vector<std::array<int, 3>> colours;
    std::vector<std::array<float, 2>> texture;
    QByteArray header;
};

// Reads one value at the position and moves on. The position advances even when too few bytes are
// left, in which case the value is zero; a caller can thus detect a short file by a position
// beyond its end. Copying avoids unaligned access, and the bytes are taken in the machine's own
// order.
template <typename T> T Take(const QByteArray &bytes, qsizetype &at)
{
    T value{};
    if (at + qsizetype(sizeof value) <= bytes.size())
        std::memcpy(&value, bytes.constData() + at, sizeof value);
    at += sizeof value;
    return value;
}

// Binary STL: the triangles' corners, each corner a vertex of its own.
Mesh ReadStl(const QByteArray &bytes)
{
    Mesh mesh;
    qsizetype at = 80;
    const auto count = Take<std::uint32_t>(bytes, at);
    // 80 bytes of header and 4 of count, then 50 per triangle: 12 for the normal, 36 for three
    // corners and 2 for the attribute.
    EXPECT_EQ(bytes.size(), 84 + 50 * qsizetype(count));
    // The second condition ends the loop at the end of the data, so a wrong count can't make it
    // run on.
    for (std::uint32_t t = 0; t < count && at < bytes.size(); ++t) {
        at += 12; // the normal
        std::array<std::size_t, 3> face{};
        for (std::size_t &corner : face) {
            Vertex v;
            for (float &x : v)
                x = Take<float>(bytes, at);
            // The index is taken before the vertex is added, so it is the index the new vertex
            // will get.
            corner = mesh.vertices.size();
            mesh.vertices.push_back(v);
        }
        at += 2;
        mesh.faces.push_back(face);
    }
    return mesh;
}

Mesh ReadPly(const QByteArray &bytes)
{
    Mesh mesh;
    const qsizetype end = bytes.indexOf("end_header\n");
    EXPECT_GT(end, 0);
    mesh.header = bytes.left(end);
    std::size_t vertices = 0;
    std::size_t faces = 0;
    for (const QByteArray &line : mesh.header.split('\n')) {
        // 15 and, below, 13 are the lengths of the prefixes, so what remains of the line is the
        // count.
        if (line.startsWith("element vertex "))
            vertices = line.mid(15).toULongLong();
        if (line.startsWith("element face "))
            faces = line.mid(13).toULongLong();
    }
    // Skips "end_header" and its line break, 11 bytes, to the first vertex.
    qsizetype at = end + 11;
    for (std::size_t i = 0; i < vertices; ++i) {
        Vertex v;
        for (float &x : v)
            x = Take<float>(bytes, at);
        mesh.vertices.push_back(v);
        std::array<int, 3> rgb{};
        for (int &c : rgb)
            c = Take<std::uint8_t>(bytes, at);
        mesh.colours.push_back(rgb);
    }
    for (std::size_t i = 0; i < faces; ++i) {
        // Each face is a count byte followed by three 4-byte indices; only triangles are expected.
        EXPECT_EQ(Take<std::uint8_t>(bytes, at), 3);
        std::array<std::size_t, 3> face{};
        for (std::size_t &index : face)
            index = static_cast<std::size_t>(Take<std::int32_t>(bytes, at));
        mesh.faces.push_back(face);
    }
    // Landing exactly on the end proves that the header's counts match the data: missing bytes
    // leave the position beyond it, extra ones before it.
    EXPECT_EQ(at, bytes.size());
    return mesh;
}

Mesh ReadObj(const QByteArray &bytes)
{
    Mesh mesh;
    for (const QByteArray &line : bytes.split('\n')) {
        // Splitting an empty line still gives one empty field, so the first field can be read
        // without a check.
        const QList<QByteArray> f = line.split(' ');
        if (f[0] == "v" && f.size() == 4)
            mesh.vertices.push_back({f[1].toFloat(), f[2].toFloat(), f[3].toFloat()});
        else if (f[0] == "vt" && f.size() == 3)
            mesh.texture.push_back({f[1].toFloat(), f[2].toFloat()});
        else if (f[0] == "f" && f.size() == 4) {
            std::array<std::size_t, 3> face{};
            for (int k = 0; k < 3; ++k) {
                const QList<QByteArray> refs = f[k + 1].split('/');
                EXPECT_EQ(refs.size(), 2);
                // A corner names its vertex and its texture point by the same number, so both
                // lists must run in parallel.
                EXPECT_EQ(refs[0], refs[1]);
                // OBJ counts from 1, the mesh here from 0.
                face[k] = refs[0].toULongLong() - 1;
            }
            mesh.faces.push_back(face);
        } else if (!line.isEmpty() && !line.startsWith('#'))
            mesh.header += line + '\n';
    }
    return mesh;
}

struct Bounds
{
    // The limits start inside out, so the first vertex sets both; an empty list leaves low above
    // high.
    Vertex low{INFINITY, INFINITY, INFINITY};
    Vertex high{-INFINITY, -INFINITY, -INFINITY};
};

Bounds BoundsOf(const std::vector<Vertex> &vertices)
{
    Bounds b;
    for (const Vertex &v : vertices)
        for (int k = 0; k < 3; ++k) {
            b.low[k] = std::min(b.low[k], v[k]);
            b.high[k] = std::max(b.high[k], v[k]);
        }
    return b;
}

// A ramp: code 5 x (column / 10) (layer column / 10), so that heights differ across the map;
// colours encode the pixel.
std::pair<QImage, QImage> RampSpecimen(int width, int height)
{
    QImage map(width, height, QImage::Format_BGR888);
    QImage image(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer division makes steps ten columns wide. Column 57 has code 25, layer 5;
            // column 100, the last of a 101-wide map, has code 50, layer 10.
            const int code = 5 * (x / 10);
            map.setPixelColor(x, y, QColor(code, code, code));
            image.setPixelColor(x, y, QColor(x % 256, y % 256, 7));
        }
    return {map, image};
}

class MeshExport : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Exports the 101 by 61 ramp under the given name, whose extension picks the format, and
    // returns the file's bytes. The grid sizes and bounds in the tests rest on that size.
    QByteArray exported(const QString &name, const relief::MeshOptions &options)
    {
        const auto [map, image] = RampSpecimen(101, 61);
        Failure why;
        EXPECT_TRUE(relief::ExportMesh(dir.filePath(name), map, image, options, &why))
            << why.english().toStdString();
        return readFileBytes(dir.filePath(name));
    }
    QTemporaryDir dir;
};

TEST_F(MeshExport, PlyHoldsTheGridWithColoursInPixelsAndLayers)
{
    const Mesh mesh = ReadPly(exported(QStringLiteral("relief.ply"), relief::MeshOptions()));
    ASSERT_EQ(mesh.vertices.size(), 101u * 61u);
    // 100 by 60 cells lie between the 101 by 61 vertices, with two triangles in each.
    EXPECT_EQ(mesh.faces.size(), 2u * 100u * 60u);
    const Bounds b = BoundsOf(mesh.vertices);
    EXPECT_EQ(b.low, (Vertex{0, 0, 0}));
    EXPECT_EQ(b.high, (Vertex{100, 60, 10}));
    // Vertex 0 is the bottom-left pixel (row 60): its colour and height.
    EXPECT_EQ(mesh.colours[0], (std::array<int, 3>{0, 60, 7}));
    // Column 57 of the bottom row: layer 5; column 57 of the top row has green 0.
    EXPECT_EQ(mesh.vertices[57], (Vertex{57, 0, 5}));
    // Mesh rows run upwards while image rows run downwards, so the mesh's last row, 60, is the
    // image's row 0.
    EXPECT_EQ(mesh.colours[60 * 101 + 57], (std::array<int, 3>{57, 0, 7}));
    EXPECT_TRUE(mesh.header.contains("pixels"));
}

TEST_F(MeshExport, CalibratedCoordinatesAreMicrometres)
{
    relief::MeshOptions options;
    options.units = relief::Units(Calibration{2.0, 3.0});
    ASSERT_TRUE(options.units.Calibrated());
    const QByteArray bytes = exported(QStringLiteral("relief.obj"), options);
    const Mesh mesh = ReadObj(bytes);
    ASSERT_EQ(mesh.vertices.size(), 101u * 61u);
    ASSERT_EQ(mesh.texture.size(), mesh.vertices.size());
    EXPECT_EQ(mesh.faces.size(), 2u * 100u * 60u);
    const Bounds b = BoundsOf(mesh.vertices);
    EXPECT_EQ(b.low, (Vertex{0, 0, 0}));
    // Pixel distances are scaled by 2 and layers by 3: 100 and 60 pixels become 200 and 120, and
    // 10 layers become 30.
    EXPECT_EQ(b.high, (Vertex{200, 120, 30}));
    EXPECT_TRUE(mesh.header.contains("mtllib relief.mtl"));
    // Searched in the raw bytes, because ReadObj drops comment lines.
    EXPECT_TRUE(bytes.contains("micrometres"));
    // The material names the texture, which is the image.
    QFile material(dir.filePath(QStringLiteral("relief.mtl")));
    ASSERT_TRUE(material.open(QIODevice::ReadOnly));
    EXPECT_TRUE(material.readAll().contains("map_Kd relief.png"));
    const QImage texture(dir.filePath(QStringLiteral("relief.png")));
    // The loaded PNG may come in another pixel format, so it is converted before the comparison,
    // which tolerates no change in any pixel.
    EXPECT_EQ(texture.convertToFormat(QImage::Format_BGR888), RampSpecimen(101, 61).second);
    // The bottom-left vertex samples the bottom-left pixel's centre.
    EXPECT_NEAR(mesh.texture[0][0], 0.5f / 101, 1e-6);
    EXPECT_NEAR(mesh.texture[0][1], 0.5f / 61, 1e-6);
}

// "mtllib" and "map_Kd" take names without spaces (readers split them there): a mesh named with
// spaces gets companions whose names have "_" instead, and the lines name those.
TEST_F(MeshExport, CompanionsOfANameWithSpacesHaveNone)
{
    const QByteArray bytes = exported(QStringLiteral("мой рельеф 1.obj"), relief::MeshOptions());
    EXPECT_TRUE(ReadObj(bytes).header.contains("mtllib мой_рельеф_1.mtl"));
    QFile material(dir.filePath(QStringLiteral("мой_рельеф_1.mtl")));
    ASSERT_TRUE(material.open(QIODevice::ReadOnly));
    EXPECT_TRUE(material.readAll().contains("map_Kd мой_рельеф_1.png\n"));
    EXPECT_FALSE(QImage(dir.filePath(QStringLiteral("мой_рельеф_1.png"))).isNull());
    // The order counts in this comparison: texture, material, then the mesh itself, which alone
    // keeps its spaces.
    EXPECT_EQ(relief::MeshFileNames(dir.filePath(QStringLiteral("мой рельеф 1.obj"))),
              QStringList({dir.filePath(QStringLiteral("мой_рельеф_1.png")),
                           dir.filePath(QStringLiteral("мой_рельеф_1.mtl")),
                           dir.filePath(QStringLiteral("мой рельеф 1.obj"))}));
}

TEST_F(MeshExport, DecimatedToTheBudgetKeepsTheEdges)
{
    relief::MeshOptions options;
    options.vertexBudget = 1000;
    const Mesh mesh = ReadPly(exported(QStringLiteral("relief.ply"), options));
    EXPECT_LE(mesh.vertices.size(), 1000u);
    // The lower bound catches a mesh made much coarser than the budget requires.
    EXPECT_GT(mesh.vertices.size(), 500u);
    const Bounds b = BoundsOf(mesh.vertices);
    // The last column and row must stay in the grid even when the decimation step doesn't divide
    // 100 or 60; otherwise the relief would shrink.
    EXPECT_EQ(b.high[0], 100.0f);
    EXPECT_EQ(b.high[1], 60.0f);
    const relief::MeshGrid grid = relief::GridFor(101, 61, 1000);
    EXPECT_EQ(mesh.vertices.size(), std::size_t(grid.columns) * grid.rows);
}

// Every edge of a closed, consistently oriented surface is used once in each direction.
TEST_F(MeshExport, StlIsAClosedSolid)
{
    relief::MeshOptions options;
    options.vertexBudget = 2000;
    const Mesh mesh = ReadStl(exported(QStringLiteral("relief.stl"), options));
    const relief::MeshGrid grid = relief::GridFor(101, 61, 2000);
    // The number of edges along the grid's outline, where the top surface needs walls.
    const std::size_t ring = 2 * (grid.columns - 1) + 2 * (grid.rows - 1);
    // Two triangles per cell make the top. The remaining three per outline edge fit two for the
    // wall and one for the base.
    ASSERT_EQ(mesh.faces.size(), 2 * std::size_t(grid.columns - 1) * (grid.rows - 1) + 3 * ring);
    // Keyed by coordinates, since STL repeats each shared corner as a vertex of its own. Corners
    // match only if the exporter writes exactly equal floats for them.
    std::map<std::pair<Vertex, Vertex>, int> directed;
    for (const auto &face : mesh.faces)
        for (int k = 0; k < 3; ++k)
            ++directed[{mesh.vertices[face[k]], mesh.vertices[face[(k + 1) % 3]]}];
    for (const auto &[edge, count] : directed) {
        // A second use in the same direction would mean a doubled triangle or a neighbour facing
        // the wrong way; a missing reverse edge, checked next, would mean a hole.
        EXPECT_EQ(count, 1);
        EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
    }
    const Bounds b = BoundsOf(mesh.vertices);
    EXPECT_EQ(b.high, (Vertex{100, 60, 10}));
    // The base lies a tenth of the height range below the lowest point.
    EXPECT_EQ(b.low, (Vertex{0, 0, -1}));
}

TEST_F(MeshExport, RefusesUnknownFormatsAndKeepsOlderFilesOnFailure)
{
    const auto [map, image] = RampSpecimen(20, 20);
    Failure why;
    EXPECT_FALSE(relief::ExportMesh(dir.filePath(QStringLiteral("relief.gif")), map, image,
                                    relief::MeshOptions(), &why));
    EXPECT_FALSE(why.english().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("relief.gif"))));
    // The format is known here, so the size is what must be refused: a map one pixel wide has no
    // cell to build triangles from.
    EXPECT_FALSE(relief::ExportMesh(dir.filePath(QStringLiteral("tiny.stl")), map.copy(0, 0, 1, 5),
                                    image.copy(0, 0, 1, 5), relief::MeshOptions(), &why));
    // The exporter is expected to fail on a missing folder, not to create it.
    EXPECT_FALSE(relief::ExportMesh(dir.filePath(QStringLiteral("no/such/folder.stl")), map, image,
                                    relief::MeshOptions(), &why));
    EXPECT_FALSE(why.english().isEmpty());
}

// The OBJ's texture written through a link onto the OBJ would be lost when the OBJ takes its name.
TEST_F(MeshExport, RefusesAnObjWhoseFilesAreOneFile)
{
    const auto [map, image] = RampSpecimen(20, 20);
    // The link's relative target resolves within the same folder, so the texture's path leads to
    // the OBJ, which doesn't exist yet.
    ASSERT_TRUE(QFile::link(QStringLiteral("relief.obj"), dir.filePath(QStringLiteral("relief.png"))));
    Failure why;
    EXPECT_FALSE(relief::ExportMesh(dir.filePath(QStringLiteral("relief.obj")), map, image,
                                    relief::MeshOptions(), &why));
    EXPECT_TRUE(why.english().contains(QStringLiteral("one file"))) << why.english().toStdString();
    // The Hidden and System filters make the listing show dot files and the dangling link too.
    // Only the link may be there, so the refusal must come before anything is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("relief.png")});
}

} // namespace
