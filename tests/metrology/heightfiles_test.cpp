// Height files: Gwyddion Simple Fields written and read back, relief models with and without
// their calibration file, and the damaged files that must give a clear error.
#include "FileBytes.h"
#include "FloatTiff.h"
#include "HeightFiles.h"
#include "Surfaces.h"
#include "imgtools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cstring>

using namespace metrology;

namespace {

// A simple field as another program writes it: header lines, NULs to a multiple of 4, floats.
QByteArray gsf(const QByteArray &headerLines, const std::vector<float> &values)
{
    QByteArray bytes = "Gwyddion Simple Field 1.0\n" + headerLines;
    // The padding is never empty: the 44-byte header of a field with only XRes = 2 and YRes = 1
    // gets four NULs, and its floats start at byte 48.
    bytes += QByteArray(4 - bytes.size() % 4, '\0');
    for (float v : values) {
        char le[4];
        qToLittleEndian(v, le);
        bytes.append(le, 4);
    }
    return bytes;
}

// Each test gets its own temporary directory, removed with its files when the fixture goes, so
// equal file names in different tests do not meet.
class HeightFilesTest : public testing::Test
{
protected:
    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

// Covers the conversion from metres, both spellings of the exponent (e-6 and e-06) and a Title
// line, which must not disturb the reading.
TEST_F(HeightFilesTest, SimpleFieldInMetresReadsAsMicrometres)
{
    // 3 x 2 heights on pixels of 2 µm across and 4 µm down, heights of a few micrometres.
    const QByteArray bytes = gsf("XRes = 3\nYRes = 2\nXReal = 6e-6\nYReal = 8e-06\nXYUnits = m\nZUnits = m\n"
                                 "Title = probe\n",
                                 {1e-6f, 2e-6f, 3e-6f, -1e-6f, 0.0f, 2.5e-6f});
    Failure why;
    const std::optional<HeightField> field = ParseGsf(bytes, &why);
    ASSERT_TRUE(field) << why.english().toStdString();
    EXPECT_EQ(field->width, 3);
    EXPECT_EQ(field->height, 2);
    EXPECT_TRUE(field->calibrated);
    // The pixel size is the extent divided by the count: 6e-6 m over 3 columns is 2 µm, and 8e-6 m
    // over 2 rows is 4 µm. Different values across and down would show the two axes being swapped.
    EXPECT_DOUBLE_EQ(field->dx, 2.0);
    EXPECT_DOUBLE_EQ(field->dy, 4.0);
    // The floats run row by row, so (2, 0) is the third value and (0, 1) the fourth. The tolerance
    // is for float32, which cannot hold 3e-6 exactly.
    EXPECT_NEAR(field->at(2, 0), 3.0, 1e-6) << "rows from the top";
    EXPECT_NEAR(field->at(0, 1), -1.0, 1e-6);
    EXPECT_EQ(field->HeightUnit(), Unit::Micrometre);
}

// With neither unit nor extent in the header, the numbers are kept as they stand: a pixel spacing
// of 1 and heights counted in layers.
TEST_F(HeightFilesTest, SimpleFieldWithoutUnitsIsPixelsAndLayers)
{
    Failure why;
    const std::optional<HeightField> field = ParseGsf(gsf("XRes = 2\nYRes = 1\n", {4.0f, 5.0f}), &why);
    ASSERT_TRUE(field) << why.english().toStdString();
    EXPECT_FALSE(field->calibrated);
    EXPECT_DOUBLE_EQ(field->dx, 1.0);
    EXPECT_DOUBLE_EQ(field->at(1, 0), 5.0);
    EXPECT_EQ(field->LengthUnit(), Unit::Pixel);
    EXPECT_EQ(field->HeightUnit(), Unit::Layer);
}

TEST_F(HeightFilesTest, WrittenFieldReadsBack)
{
    // Both states are written, because the file has to carry whether the heights are in
    // micrometres or layers for the reader to restore it.
    for (const bool calibrated : {true, false}) {
        SCOPED_TRACE(calibrated ? "calibrated" : "uncalibrated");
        HeightField field = makeSurface(37, 11, roughness, calibrated ? 0.35 : 1.0, calibrated);
        const QString file = path(QStringLiteral("levelled.gsf"));
        Failure why;
        ASSERT_TRUE(WriteGsf(file, field, &why)) << why.english().toStdString();
        const QByteArray bytes = readFileBytes(file);
        EXPECT_TRUE(bytes.startsWith("Gwyddion Simple Field 1.0\nXRes = 37\nYRes = 11\n"));
        // Taking off the 37 x 11 floats of 4 bytes, 1628 in all, leaves the header with its NULs,
        // which must end on a multiple of 4.
        EXPECT_EQ((bytes.size() - 37 * 11 * 4) % 4, 0);
        const std::optional<HeightField> back = ReadGsf(file, &why);
        ASSERT_TRUE(back) << why.english().toStdString();
        EXPECT_EQ(back->calibrated, calibrated);
        EXPECT_NEAR(back->dx, field.dx, 1e-12);
        ASSERT_EQ(back->z.size(), field.z.size());
        // The limit is relative with a small floor: a height of 0.5 may be off by about 5e-7, and
        // one at zero by 1e-9. Without the floor, heights near zero would be held to almost no
        // error.
        for (std::size_t k = 0; k < field.z.size(); ++k)
            ASSERT_NEAR(back->z[k], field.z[k], 1e-6 * (std::abs(field.z[k]) + 1e-3)) << k; // float32
    }
}

// The float TIFF of the stacker's --heights reads back as heights with its units, not as a
// model picture (which libtiff's image reader cannot even decode).
TEST_F(HeightFilesTest, FloatTiffReadsBackAsHeightsWithItsUnits)
{
    for (const bool calibrated : {true, false}) {
        SCOPED_TRACE(calibrated ? "calibrated" : "uncalibrated");
        const HeightField field = makeSurface(37, 11, roughness, calibrated ? 0.35 : 1.0, calibrated);
        QString reason;
        const QByteArray bytes = FloatTiffBytes(field, &reason);
        ASSERT_FALSE(bytes.isEmpty()) << reason.toStdString();
        const QString file = path(QStringLiteral("heights.tif"));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closing writes out what QFile still buffers; ReadHeights opens the file by name and
        // would otherwise find it incomplete.
        out.close();
        Failure why;
        // Reads through the general entry point instead of a TIFF reader, so recognising the file
        // as heights is tested along with decoding it.
        const std::optional<HeightField> back = ReadHeights(file, &why);
        ASSERT_TRUE(back) << why.english().toStdString();
        EXPECT_EQ(back->calibrated, calibrated);
        // The limit is relative, 3.5e-7 for a pixel of 0.35, and far wider than the 1e-12 asked of
        // the simple field.
        EXPECT_NEAR(back->dx, field.dx, 1e-6 * field.dx);
        EXPECT_EQ(back->HeightUnit(), calibrated ? Unit::Micrometre : Unit::Layer);
        ASSERT_EQ(back->z.size(), field.z.size());
        for (std::size_t k = 0; k < field.z.size(); ++k)
            ASSERT_NEAR(back->z[k], field.z[k], 1e-6 * (std::abs(field.z[k]) + 1e-3)) << k; // float32
    }
}

TEST_F(HeightFilesTest, DamagedSimpleFieldsAreRefusedWithTheReason)
{
    // A valid file of 64 bytes, a 48-byte padded header and four floats; the truncated and
    // overlong cases are made from it.
    const QByteArray good = gsf("XRes = 2\nYRes = 2\n", {1, 2, 3, 4});
    struct Case
    {
        const char *name;
        QByteArray bytes;
        const char *reason;
    };
    // Each reason is a fragment of the message, enough to show which check refused the file. The
    // huge case asks for 10^10 heights, more than a 32-bit int holds, and carries no data, so the
    // limit on size must be reported ahead of the missing bytes. The half calibrated case gives a
    // unit for the plane but none for the heights, which is refused instead of being read as
    // either kind.
    const Case cases[] = {
        {"empty", QByteArray(), "Gwyddion Simple Field 1.0"},
        {"another format", "P5\n2 2\n255\n", "Gwyddion Simple Field 1.0"},
        {"header without end", "Gwyddion Simple Field 1.0\nXRes = 2\nYRes = 2\n", "does not end"},
        {"truncated data", good.left(good.size() - 3), "header promises"},
        {"bytes after the data", good + "abcd", "header promises"},
        {"no XRes", gsf("YRes = 2\n", {1, 2}), "XRes and YRes"},
        {"zero YRes", gsf("XRes = 2\nYRes = 0\n", {}), "XRes and YRes"},
        {"XRes no number", gsf("XRes = two\nYRes = 1\n", {1, 2}), "no number"},
        {"line without =", gsf("XRes = 2\nYRes 1\n", {1, 2}), "Key = Value"},
        {"huge", gsf("XRes = 100000\nYRes = 100000\n", {}), "more than"},
        {"not a number", gsf("XRes = 2\nYRes = 1\n", {1.0f, std::nanf("")}), "not a number"},
        {"other unit", gsf("XRes = 1\nYRes = 1\nXYUnits = m\nZUnits = V\n", {1}), "only m"},
        {"half calibrated", gsf("XRes = 1\nYRes = 1\nXYUnits = m\nXReal = 1e-6\nYReal = 1e-6\n", {1}),
         "both"},
        {"metres without size", gsf("XRes = 1\nYRes = 1\nXYUnits = m\nZUnits = m\n", {1}), "XReal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Failure why;
        EXPECT_FALSE(ParseGsf(c.bytes, &why));
        EXPECT_TRUE(why.english().contains(QLatin1String(c.reason))) << why.english().toStdString();
    }
}

TEST_F(HeightFilesTest, ModelHeightsAreLayersOrMicrometresWithItsCalibration)
{
    // Codes 5 x layer; the last row and column of a model hold no height and are left out.
    QImage map(4, 3, QImage::Format_BGR888);
    // A new QImage has undefined pixels, and the loop below leaves the last row and column alone,
    // so they are set here.
    map.fill(Qt::black);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            // Layers count up row by row from 0 to 5, so each height is different and a swapped or
            // shifted read shows. Pixel (2, 1) gets code 25, layer 5.
            const int code = 5 * (x + 3 * y);
            std::memset(map.scanLine(y) + 3 * x, code, 3);
        }
    const QString model = path(QStringLiteral("probe_model.bmp"));
    ASSERT_TRUE(imgtools::SaveImage(model, map));
    Failure why;
    QString warning;
    // No calibration file exists yet. That is a normal state: the heights stay in layers and no
    // warning is given.
    std::optional<HeightField> field = ReadHeights(model, &why, &warning);
    ASSERT_TRUE(field) << why.english().toStdString();
    EXPECT_EQ(field->width, 3);
    EXPECT_EQ(field->height, 2);
    EXPECT_FALSE(field->calibrated);
    EXPECT_DOUBLE_EQ(field->at(2, 1), 5.0) << "layer 5";
    EXPECT_TRUE(warning.isEmpty());

    // Only the calibration file is new; the model is untouched. Layer 5 at 2.5 µm per layer now
    // reads as 12.5.
    ASSERT_TRUE(relief::WriteCalibration(relief::CalibrationFileName(model), relief::Calibration{0.8, 2.5}));
    field = ReadHeights(model, &why, &warning);
    ASSERT_TRUE(field) << why.english().toStdString();
    EXPECT_TRUE(field->calibrated);
    EXPECT_DOUBLE_EQ(field->dx, 0.8);
    EXPECT_DOUBLE_EQ(field->umPerLayer, 2.5);
    EXPECT_DOUBLE_EQ(field->at(2, 1), 12.5);

    // A damaged calibration file: the heights are in layers again, and the caller is told.
    ASSERT_TRUE(
        writeFileBytes(relief::CalibrationFileName(model), "Focalis 3D calibration\num_per_pixel x\n"));
    // Damage to the calibration does not fail the read: the field is still returned, and the
    // trouble goes into the warning, which names the file.
    field = ReadHeights(model, &why, &warning);
    ASSERT_TRUE(field);
    EXPECT_FALSE(field->calibrated);
    EXPECT_TRUE(warning.contains(QLatin1String("probe_model.cal"))) << warning.toStdString();
}

// The heights a relief view draws, finer than whole layers: laid out as the model's map (last
// row and column left out), in layers or micrometres, the fractions kept.
TEST_F(HeightFilesTest, FinerHeightsAreTakenAsTheyAre)
{
    // The values are codes, five to a layer, as in a model picture, but with fractions: 22 is 4.4
    // layers, 23.5 is 4.7 and 7 is 1.4. Of the 3 x 3 codes, the upper left 2 x 2 become heights.
    auto codes = std::make_shared<std::vector<float>>(std::vector<float>{22.0f, 23.5f, 0.0f, //
                                                                         7.0f, 1.0f, 0.0f,   //
                                                                         0.0f, 0.0f, 0.0f});
    const relief::HeightMap fine(3, 3, codes);
    std::optional<HeightField> field = FieldFromHeights(fine, std::nullopt);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->width, 2);
    EXPECT_EQ(field->height, 2);
    EXPECT_FALSE(field->calibrated);
    EXPECT_NEAR(field->at(0, 0), 4.4, 1e-6);
    EXPECT_NEAR(field->at(1, 0), 4.7, 1e-6);
    EXPECT_NEAR(field->at(0, 1), 1.4, 1e-6);
    field = FieldFromHeights(fine, relief::Calibration{0.8, 2.5});
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->calibrated);
    EXPECT_DOUBLE_EQ(field->dx, 0.8);
    EXPECT_DOUBLE_EQ(field->umPerLayer, 2.5);
    // 4.4 layers at 2.5 µm each make 11 µm; rounding to whole layers first would give 10.
    EXPECT_NEAR(field->at(0, 0), 11.0, 1e-5);
    // With a single column, nothing is left once the last one is dropped, so there is no field.
    EXPECT_FALSE(FieldFromHeights(relief::HeightMap(1, 3, codes), std::nullopt));

    // A map's whole codes give what the model's map gives.
    QImage map(4, 3, QImage::Format_BGR888);
    // Most of these codes are no multiples of 5, such as 13 at (1, 1), which is 2.6 layers, so
    // both routes have to treat part layers alike. The comparison below is exact, without a
    // tolerance.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            std::memset(map.scanLine(y) + 3 * x, 10 * x + 3 * y, 3);
    EXPECT_EQ(FieldFromHeights(relief::HeightMap(map), std::nullopt)->z,
              FieldFromModel(map, std::nullopt)->z);
}

TEST_F(HeightFilesTest, MissingOrUnreadableFilesNameThemselves)
{
    struct Case
    {
        const char *name;
        QString file;
        QByteArray bytes; // written unless empty
        const char *reason;
        Failure::Cause cause; // what the program's message box would tell
    };
    // Empty bytes mean that the loop writes nothing: the missing file must stay absent, the folder
    // already exists, and the tiny model is saved as a picture below.
    const Case cases[] = {
        {"missing", path(QStringLiteral("none.gsf")), {}, "No such file", Failure::Cause::NotFound},
        {"folder", dir.path(), {}, "cannot read", Failure::Cause::IsFolder},
        {"gsf name, other bytes", path(QStringLiteral("x.gsf")), "not a field", "Gwyddion Simple Field",
         Failure::Cause::Damaged},
        {"truncated model", path(QStringLiteral("cut_model.bmp")), "BM\x36\x00\x00\x00", "cannot read",
         Failure::Cause::Damaged},
        {"tiny model", path(QStringLiteral("tiny_model.png")), {}, "2 x 2", Failure::Cause::Damaged},
    };
    // One column is below the smallest model of 2 x 2, although the picture itself can be read. It
    // must be saved before the loop, under the name used in the table.
    QImage tiny(1, 5, QImage::Format_BGR888);
    tiny.fill(Qt::white);
    ASSERT_TRUE(imgtools::SaveImage(path(QStringLiteral("tiny_model.png")), tiny));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(writeFileBytes(c.file, c.bytes));
        }
        Failure why;
        EXPECT_FALSE(ReadHeights(c.file, &why));
        EXPECT_TRUE(why.english().contains(QLatin1String(c.reason))) << why.english().toStdString();
        // The message has to name the file as well as the reason, since the caller may show it
        // with nothing else around it.
        EXPECT_TRUE(why.english().contains(QFileInfo(c.file).fileName())) << why.english().toStdString();
        // The cause is checked apart from the text: a missing file, a folder and damaged contents
        // must stay distinguishable without parsing the message.
        EXPECT_EQ(why.cause(), c.cause) << why.english().toStdString();
    }
}

} // namespace
