// The arithmetic of the finer heights and the calibrated proportions, without a window: the
// heights file read into height codes, the true height scale, the false-colour scale and the
// mesh export from the finer heights.
#include "FineHeightsFile.h"
#include "HeightColours.h"
#include "HeightFiles.h"
#include "MeshExport.h"
#include "ReliefMath.h"
#include "ViewerTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A field of `layers` everywhere, in pixels and layers, or in micrometres at `umPerPixel`.
metrology::HeightField Layers(int width, int height, double value, double umPerPixel = 0.0)
{
    metrology::HeightField field = umPerPixel > 0.0
                                       ? metrology::MakeField(width, height, umPerPixel, umPerPixel, true)
                                       : metrology::MakeField(width, height);
    std::fill(field.z.begin(), field.z.end(), value);
    return field;
}

TEST(FineHeights, FileGivesCodesBetweenLayers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString layers = dir.filePath(QStringLiteral("probe_heights.gsf"));
    ASSERT_TRUE(metrology::WriteGsf(layers, Layers(40, 30, 4.4), nullptr));
    // 4.4 layers of 2.5 um, in micrometres.
    const QString metres = dir.filePath(QStringLiteral("calibrated_heights.gsf"));
    ASSERT_TRUE(metrology::WriteGsf(metres, Layers(40, 30, 11.0, 0.5), nullptr));
    const relief::Calibration calibration{0.5, 2.5};

    const auto fine = viewer::ReadFineHeights(layers, {40, 30}, std::nullopt);
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->Fine());
    EXPECT_NEAR(fine->At(0, 0), 22.0f, 1e-4f);
    EXPECT_NEAR(fine->At(29, 39), 22.0f, 1e-4f);
    const auto calibrated = viewer::ReadFineHeights(metres, {40, 30}, calibration);
    ASSERT_TRUE(calibrated);
    EXPECT_NEAR(calibrated->At(10, 10), 22.0f, 1e-4f);

    // The map serves where the file does not fit: another size, no calibration for micrometres,
    // no file, a damaged one.
    EXPECT_FALSE(viewer::ReadFineHeights(layers, {41, 30}, std::nullopt));
    EXPECT_FALSE(viewer::ReadFineHeights(metres, {40, 30}, std::nullopt));
    EXPECT_FALSE(
        viewer::ReadFineHeights(dir.filePath(QStringLiteral("none_heights.gsf")), {40, 30}, std::nullopt));
    QFile damaged(dir.filePath(QStringLiteral("damaged_heights.gsf")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("Gwyddion Simple Field 1.0\nXRes = 40\n");
    damaged.close();
    EXPECT_FALSE(viewer::ReadFineHeights(damaged.fileName(), {40, 30}, std::nullopt));
}

// The runs write the heights in micrometres of the calibration they had; a relief calibrated
// again since (another focus step, another pixel) still reads them as the same layers, as its
// height map's whole codes stay the same layers.
TEST(FineHeights, RunsHeightsKeepTheirLayersWhenTheReliefIsCalibratedAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("run_heights.gsf"));
    const std::vector<float> layers(40 * 30, 4.4f);
    const relief::Calibration atRun{0.5, 2.5};
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(metrology::GsfBytes(40, 30, layers.data(), atRun, QStringLiteral("run")));
    out.close();

    for (const relief::Calibration now :
         {atRun, relief::Calibration{0.5, 10.0}, relief::Calibration{2.0, 1.0}}) {
        SCOPED_TRACE(testing::Message()
                     << now.umPerPixel << " um a pixel, " << now.umPerLayer << " um a layer");
        const auto fine = viewer::ReadFineHeights(file, {40, 30}, now);
        ASSERT_TRUE(fine);
        EXPECT_NEAR(fine->At(10, 10), 22.0f, 1e-3f);
    }
    // Without any calibration now the file's own step still gives its layers.
    const auto uncalibrated = viewer::ReadFineHeights(file, {40, 30}, std::nullopt);
    ASSERT_TRUE(uncalibrated);
    EXPECT_NEAR(uncalibrated->At(10, 10), 22.0f, 1e-3f);
}

TEST(FineHeights, MapWithoutThemReadsTheWholeCodes)
{
    QImage map = viewtest::Flat(20, 10, 35);
    map.setPixelColor(3, 2, QColor(40, 50, 60)); // mean 50
    const relief::HeightMap heights(map);
    EXPECT_FALSE(heights.Fine());
    EXPECT_EQ(heights.width(), 20);
    EXPECT_EQ(heights.height(), 10);
    EXPECT_EQ(heights.At(2, 3), 50.0f);
    EXPECT_EQ(heights.At(9, 19), 35.0f);
}

struct ScaleCase
{
    std::string name;
    std::optional<relief::Calibration> calibration;
    float perLayer; // mesh units (pixels) a layer is high at x1.00
};

class TrueScale : public testing::TestWithParam<ScaleCase>
{
};

// At x1.00 one layer is as high as umPerLayer / umPerPixel pixels are long: 0.5 um a pixel and
// 10 um a layer draw a layer 20 pixels high, four times the 5 of the uncalibrated view.
TEST_P(TrueScale, LayerIsAsHighAsItsMicrometresAcross)
{
    EXPECT_FLOAT_EQ(relief::TrueHeightScale(GetParam().calibration) * relief::kCodesPerLayer,
                    GetParam().perLayer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrueScale,
    testing::Values(ScaleCase{"Uncalibrated", std::nullopt, 5.0f},
                    ScaleCase{"HalfMicronPixelsTenMicronLayers", relief::Calibration{0.5, 10.0}, 20.0f},
                    ScaleCase{"TwoMicronPixelsThreeMicronLayers", relief::Calibration{2.0, 3.0}, 1.5f},
                    ScaleCase{"FivePerLayerIsTheOldView", relief::Calibration{1.0, 5.0}, 5.0f},
                    ScaleCase{"InvalidIsUncalibrated", relief::Calibration{0.0, 3.0}, 5.0f}),
    [](const auto &info) { return info.param.name; });

TEST(HeightColours, ScaleRunsFromBlueToRedThroughTheLegend)
{
    const relief::HeightRange range{22.0f, 66.0f};
    EXPECT_EQ(relief::HeightColour(22.0f, range), relief::ScaleColour(0.0));
    EXPECT_EQ(relief::HeightColour(66.0f, range), relief::ScaleColour(1.0));
    EXPECT_EQ(relief::HeightColour(44.0f, range), relief::ScaleColour(0.5));
    const QColor low = relief::ScaleColour(0.0), high = relief::ScaleColour(1.0);
    EXPECT_GT(low.blue(), low.red());
    EXPECT_GT(high.red(), high.blue());
    // Outside the range the ends; a flat map takes the middle.
    EXPECT_EQ(relief::HeightColour(0.0f, range), low);
    EXPECT_EQ(relief::HeightColour(100.0f, range), high);
    EXPECT_EQ(relief::HeightColour(30.0f, relief::HeightRange{30.0f, 30.0f}), relief::ScaleColour(0.5));
    // The legend's rows: the highest at the top of the bar.
    EXPECT_EQ(relief::LegendRow(66.0f, range, 101), relief::kLegendMargin);
    EXPECT_EQ(relief::LegendRow(22.0f, range, 101), relief::kLegendMargin + 100);
    EXPECT_EQ(relief::LegendRow(44.0f, range, 101), relief::kLegendMargin + 50);
}

TEST(HeightColours, RangeLeavesOutTheLastRowAndColumn)
{
    QImage map = viewtest::Flat(20, 10, 30);
    map.setPixelColor(5, 5, QColor(60, 60, 60));
    for (int x = 0; x < 20; ++x)
        map.setPixelColor(x, 9, QColor(0, 0, 0));
    const relief::HeightRange range = relief::RangeOf(map);
    EXPECT_EQ(range.low, 30.0f);
    EXPECT_EQ(range.high, 60.0f);
}

// The z of every vertex of a binary STL.
std::vector<float> StlHeights(const QByteArray &stl)
{
    std::vector<float> z;
    const quint32 triangles = qFromLittleEndian<quint32>(stl.constData() + 80);
    for (quint32 t = 0; t < triangles; ++t) {
        const char *triangle = stl.constData() + 84 + 50 * t;
        for (int v = 0; v < 3; ++v)
            z.push_back(qFromLittleEndian<float>(triangle + 12 + 12 * v + 8));
    }
    return z;
}

TEST(FineHeights, MeshExportTakesThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QImage map = viewtest::Flat(40, 30, 20);
    const QImage image = viewtest::Filled(40, 30, Qt::red);
    const auto fine = viewer::FineCodes(Layers(40, 30, 4.4), {40, 30}, std::nullopt);
    ASSERT_TRUE(fine);
    const auto top = [&](const relief::HeightMap &heights) {
        const QString path = dir.filePath(QStringLiteral("relief.stl"));
        EXPECT_TRUE(relief::ExportMesh(path, heights, image, relief::MeshOptions{}));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const std::vector<float> z = StlHeights(file.readAll());
        return z.empty() ? -1.0f : *std::max_element(z.begin(), z.end());
    };
    EXPECT_NEAR(top(*fine), 4.4f, 1e-5f);
    EXPECT_EQ(top(map), 4.0f);
}

} // namespace
