// focalis-measure against Gwyddion's own data-field statistics on the same heights: Sa, Sq,
// skewness, kurtosis (Gwyddion gives the excess, kurtosis - 3), the extremes and the surface
// area must agree within 0.1 %, on simple fields and on a relief model, whole and in a region,
// with and without the plane levelled off.
#include "Calibration.h"
#include "FileBytes.h"
#include "RunProgram.h"
#include "Surfaces.h"
#include "imgtools.h"

#include <libprocess/gwyprocess.h>

#include <QDir>
#include <QMap>
#include <QRect>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Data fields are reference-counted GObjects; this drops the reference that the creating or
// extracting call handed over.
struct FieldUnref
{
    void operator()(GwyDataField *field) const { g_object_unref(field); }
};
using GwyField = std::unique_ptr<GwyDataField, FieldUnref>;

// The reference values under the names the program reports, so that expectAgreement can pair them.
// Sdar holds the surface area itself, not a ratio.
struct Expected
{
    double Sa, Sq, Ssk, Sku, Sp, Sv, Sdar;
};

// Gwyddion's statistics of `region` of the heights (row by row, in the report's units), after
// its own least-squares plane when `level`.
Expected gwyddionStats(const std::vector<double> &z, int width, int height, double pixel, QRect region,
                       bool level)
{
    // The field takes its real size, not its pixel size: 240 pixels of 0.35 make 84. The surface
    // area depends on it. FALSE skips clearing the data, since the copy below fills it; z must
    // hold exactly width x height values, because the copy is sized by z.
    GwyField whole(gwy_data_field_new(width, height, width * pixel, height * pixel, FALSE));
    std::memcpy(gwy_data_field_get_data(whole.get()), z.data(), z.size() * sizeof(double));
    // Gwyddion caches statistics in the field, and writing through the data pointer goes round
    // that cache, so it has to be dropped by hand.
    gwy_data_field_invalidate(whole.get());
    // The region is cut out before levelling, so the plane is fitted to the region's own heights
    // and not to the whole field.
    GwyField field(
        gwy_data_field_area_extract(whole.get(), region.x(), region.y(), region.width(), region.height()));
    if (level) {
        double a = 0, bx = 0, by = 0;
        gwy_data_field_fit_plane(field.get(), &a, &bx, &by);
        gwy_data_field_plane_level(field.get(), a, bx, by);
    }
    Expected e{};
    double avg = 0, excess = 0, min = 0, max = 0;
    gwy_data_field_get_stats(field.get(), &avg, &e.Sa, &e.Sq, &e.Ssk, &excess);
    e.Sku = excess + 3.0;
    gwy_data_field_get_min_max(field.get(), &min, &max);
    // Peak and valley are counted from the mean, which is far from zero when no plane was taken
    // off. Both therefore come out as positive distances.
    e.Sp = max - avg;
    e.Sv = avg - min;
    e.Sdar = gwy_data_field_get_surface_area(field.get());
    return e;
}

// Runs the program and collects its values by name. A failed run is only recorded, as the function
// returns a value; the names it did not print are then caught in expectAgreement.
QMap<QString, double> measured(const QStringList &arguments)
{
    const ProgramRun run = runProgram(QStringLiteral(FOCALIS_MEASURE), arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QMap<QString, double> values;
    for (const QString &line : QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(','));
        // Only lines of exactly three fields count, with the name first and the number second; the
        // third is not used. Text that is no number reads as 0.
        if (f.size() == 3)
            values.insert(f[0], f[1].toDouble());
    }
    return values;
}

void expectAgreement(const QMap<QString, double> &ours, const Expected &gwy)
{
    const std::pair<const char *, double> pairs[] = {{"Sa", gwy.Sa},    {"Sq", gwy.Sq}, {"Ssk", gwy.Ssk},
                                                     {"Sku", gwy.Sku},  {"Sp", gwy.Sp}, {"Sv", gwy.Sv},
                                                     {"Sdar", gwy.Sdar}};
    for (const auto &[name, expected] : pairs) {
        // This ends the helper at the first missing name, so the remaining quantities are not
        // compared, but the calling test goes on.
        ASSERT_TRUE(ours.contains(QLatin1String(name))) << name;
        // Skewness of a symmetric surface is near zero: there the 0.1 % is of its scale, 1.
        const double scale =
            std::string(name) == "Ssk" ? std::max(1.0, std::abs(expected)) : std::abs(expected);
        // An expected Sku of 3 allows 0.003 either way. An expected Ssk of 0.01 allows 0.001,
        // where a purely relative limit would allow only 0.00001.
        EXPECT_NEAR(ours.value(QLatin1String(name)), expected, 1e-3 * scale) << name;
    }
}

// A simple field written as Gwyddion's file format describes it, independent of our writer.
QByteArray simpleField(int width, int height, double pixelMetres, const std::vector<float> &metres)
{
    // XReal and YReal are the extents of the whole field in metres, not of one pixel. Seventeen
    // significant digits let a double be read back unchanged.
    QByteArray bytes =
        QStringLiteral("Gwyddion Simple Field 1.0\nXRes = %1\nYRes = %2\nXReal = %3\nYReal = %4\n"
                       "XYUnits = m\nZUnits = m\n")
            .arg(width)
            .arg(height)
            .arg(width * pixelMetres, 0, 'g', 17)
            .arg(height * pixelMetres, 0, 'g', 17)
            .toUtf8();
    // Adds one to four NULs, never none, because a NUL must end the header even when its length is
    // already a multiple of 4: 98 bytes grow to 100, and 100 to 104.
    bytes += QByteArray(4 - bytes.size() % 4, '\0');
    for (float v : metres) {
        char le[4];
        qToLittleEndian(v, le);
        bytes.append(le, 4);
    }
    return bytes;
}

class GwyddionCrossCheck : public testing::Test
{
protected:
    QString path(const QString &name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

TEST_F(GwyddionCrossCheck, SimpleFieldsAgreeWithGwyddion)
{
    const int width = 240, height = 170;
    const double pixelUm = 0.35;
    struct Case
    {
        const char *name;
        std::function<double(int, int)> um; // heights in micrometres
    };
    const Case cases[] = {
        {"irregular roughness on a tilt",
         [](int x, int y) { return 2.0 * roughness(x, y) + 0.02 * x - 0.01 * y; }},
        {"sine", sineAcross(1.7, 37.0, width)},
        {"skewed: sparse peaks",
         [](int x, int y) { return std::pow(0.5 + 0.5 * std::sin(0.3 * x) * std::sin(0.21 * y), 6); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> metres;
        std::vector<double> um; // what the file holds, back in micrometres
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // The reference heights are taken back from the rounded float, not from the
                // formula, so both sides start from the same numbers and float32 rounding does not
                // count as disagreement.
                metres.push_back(float(c.um(x, y) * 1e-6));
                um.push_back(double(metres.back()) * 1e6);
            }
        const QString file = path(QStringLiteral("field.gsf"));
        ASSERT_TRUE(writeFileBytes(file, simpleField(width, height, pixelUm * 1e-6, metres)));
        // Must name the same rectangle as the --region text below. It covers columns 30 to 179 and
        // rows 20 to 119, inside the 240 x 170 field and off its edges.
        const QRect region(30, 20, 150, 100);
        for (const bool level : {false, true}) {
            SCOPED_TRACE(level ? "plane levelled" : "as it is");
            const QString how = level ? QStringLiteral("plane") : QStringLiteral("none");
            expectAgreement(measured({file, QStringLiteral("--level"), how}),
                            gwyddionStats(um, width, height, pixelUm, QRect(0, 0, width, height), level));
            expectAgreement(measured({file, QStringLiteral("--level"), how, QStringLiteral("--region"),
                                      QStringLiteral("30,20,150,100")}),
                            gwyddionStats(um, width, height, pixelUm, region, level));
        }
    }
}

TEST_F(GwyddionCrossCheck, ReliefModelAgreesWithGwyddion)
{
    // A model of layers 0..51 (codes 5 x layer) with its calibration beside it.
    const int width = 201, height = 151;
    const relief::Calibration calibration{1.2, 3.5};
    QImage map(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The integer divisions x / 4 and y / 4 hold the roughness constant over 4 x 4 blocks,
            // while 0.05 * x adds a tilt of 10 layers over the width. The clamp keeps 5 x layer
            // within a byte, as 5 x 51 = 255.
            const int layer =
                std::clamp(int(std::lround(25.0 + 20.0 * roughness(x / 4, y / 4) + 0.05 * x)), 0, 51);
            std::memset(map.scanLine(y) + 3 * x, 5 * layer, 3);
        }
    const QString model = path(QStringLiteral("probe_model.bmp"));
    ASSERT_TRUE(imgtools::SaveImage(model, map));
    // The calibration goes to the name derived from the model's path, and the program is given
    // only the model, so it has to find the file itself.
    ASSERT_TRUE(relief::WriteCalibration(relief::CalibrationFileName(model), calibration));
    // The model's last row and column hold no heights.
    std::vector<double> um;
    // The reference repeats the conversion by hand: code 125 is layer 25, which at 3.5 µm per
    // layer is 87.5 µm. The list has 200 x 150 heights, the size passed to gwyddionStats below.
    for (int y = 0; y < height - 1; ++y)
        for (int x = 0; x < width - 1; ++x)
            um.push_back(map.constScanLine(y)[3 * x] / 5.0 * calibration.umPerLayer);
    for (const bool level : {false, true}) {
        SCOPED_TRACE(level ? "plane levelled" : "as it is");
        expectAgreement(measured({model, QStringLiteral("--level"),
                                  level ? QStringLiteral("plane") : QStringLiteral("none")}),
                        gwyddionStats(um, width - 1, height - 1, calibration.umPerPixel,
                                      QRect(0, 0, width - 1, height - 1), level));
    }
}

} // namespace
