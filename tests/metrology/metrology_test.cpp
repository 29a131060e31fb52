// The measurements on generated surfaces whose parameters are known in closed form.
#include "Features.h"
#include "Levelling.h"
#include "ProfileParameters.h"
#include "Report.h"
#include "SurfaceParameters.h"
#include "Surfaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace metrology;

namespace {

constexpr double kPi = std::numbers::pi;

SurfaceParameters surface(const HeightField &field, QRect region = QRect())
{
    Failure why;
    const std::optional<SurfaceParameters> p = MeasureSurface(field, region, &why);
    EXPECT_TRUE(p) << why.english().toStdString();
    return p.value_or(SurfaceParameters{});
}

HeightField level(const HeightField &field, const Levelling &levelling)
{
    Failure why;
    const std::optional<HeightField> levelled = Level(field, levelling, &why);
    EXPECT_TRUE(levelled) << why.english().toStdString();
    return levelled.value_or(field);
}

Levelling levelBy(LevelKind kind, QRect region = QRect())
{
    Levelling l;
    l.kind = kind;
    l.region = region;
    return l;
}

// --- Areal parameters ----------------------------------------------------------------------

// A sine of amplitude A: Sa = 2A/π, Sq = A/√2, Sp = Sv = A, Ssk = 0, Sku = 1.5, whether or not
// a plane was levelled off it, and on a tilt it is levelled off.
TEST(SurfaceParametersTest, SineSurfaceHasTheClosedFormValues)
{
    const double a = 2.5;
    const int width = 400; // four periods of 100 pixels
    const auto sine = sineAcross(a, 100.0, width);
    struct Case
    {
        const char *name;
        std::function<double(int, int)> z;
        LevelKind kind;
    };
    const Case cases[] = {
        {"as it is", sine, LevelKind::None},
        {"plane levelled", sine, LevelKind::Plane},
        {"tilted, plane levelled", [&](int x, int y) { return sine(x, y) + 0.03 * x - 0.02 * y + 7.0; },
         LevelKind::Plane},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SurfaceParameters p = surface(level(makeSurface(width, 80, c.z), levelBy(c.kind)));
        EXPECT_NEAR(p.Sa, 2.0 * a / kPi, 1e-3 * a);
        EXPECT_NEAR(p.Sq, a / std::sqrt(2.0), 1e-3 * a);
        EXPECT_NEAR(p.Sp, a, 2e-3 * a);
        EXPECT_NEAR(p.Sv, a, 2e-3 * a);
        EXPECT_NEAR(p.Sz, 2.0 * a, 4e-3 * a);
        EXPECT_NEAR(p.Ssk, 0.0, 1e-3);
        EXPECT_NEAR(p.Sku, 1.5, 2e-3);
    }
}

TEST(SurfaceParametersTest, TiltedPlaneLevelsToZeroAndItsAreaIsTheSlopes)
{
    const double bx = 0.75, by = -0.5; // height per pixel
    const HeightField tilted = makeSurface(120, 90, [&](int x, int y) { return 3.0 + bx * x + by * y; });
    const SurfaceParameters raw = surface(tilted);
    EXPECT_DOUBLE_EQ(raw.projectedArea, 120.0 * 90.0);
    // A plane's area is its projection times sqrt(1 + bx² + by²); only the border pixels, whose
    // outer corners repeat the edge, fall short of it.
    EXPECT_NEAR(raw.developedArea / raw.projectedArea, std::sqrt(1.0 + bx * bx + by * by), 0.01);

    Levelling three = levelBy(LevelKind::ThreePoints);
    three.points = {QPoint(0, 0), QPoint(119, 10), QPoint(30, 89)};
    for (const Levelling &l : {levelBy(LevelKind::Plane), levelBy(LevelKind::Polynomial2), three,
                               levelBy(LevelKind::Plane, QRect(10, 20, 5, 5))}) {
        SCOPED_TRACE(LevelKindName(l.kind).toStdString());
        const SurfaceParameters p = surface(level(tilted, l));
        EXPECT_NEAR(p.Sa, 0.0, 1e-9);
        EXPECT_NEAR(p.Sz, 0.0, 1e-9);
        EXPECT_NEAR(p.mean, 0.0, 1e-9);
        EXPECT_NEAR(p.Sdr, 0.0, 1e-9);
        EXPECT_TRUE(std::isnan(p.Ssk) && std::isnan(p.Sku)) << "a flat region has no skewness or kurtosis";
    }
}

// A second-order surface is the polynomial's own form: it levels to zero, a plane does not.
TEST(SurfaceParametersTest, SecondOrderSurfaceLevelsToZeroWithThePolynomial)
{
    const HeightField bowl = makeSurface(150, 80, [](int x, int y) {
        return 2.0 + 0.01 * x - 0.3 * y + 1e-3 * x * x - 4e-4 * x * y + 2e-3 * y * y;
    });
    EXPECT_NEAR(surface(level(bowl, levelBy(LevelKind::Polynomial2))).Sz, 0.0, 1e-8);
    EXPECT_GT(surface(level(bowl, levelBy(LevelKind::Plane))).Sz, 1.0);
    // Fitted to a corner only, it still takes the whole form off.
    EXPECT_NEAR(surface(level(bowl, levelBy(LevelKind::Polynomial2, QRect(0, 0, 20, 20)))).Sz, 0.0, 1e-6);
}

// The plane comes from the region it is fitted to: fitted away from a bump, it leaves the base
// at zero; fitted over the bump, it is pulled up by it.
TEST(SurfaceParametersTest, PlaneFittedToARegionLevelsThatRegion)
{
    const HeightField field = makeSurface(100, 100, [](int x, int y) {
        return 0.2 * x + 0.1 * y + ((x - 70) * (x - 70) + (y - 70) * (y - 70) < 200 ? 10.0 : 0.0);
    });
    const QRect base(0, 0, 40, 100);
    const HeightField byBase = level(field, levelBy(LevelKind::Plane, base));
    EXPECT_NEAR(surface(byBase, base).Sq, 0.0, 1e-9);
    EXPECT_NEAR(byBase.at(99, 0), 0.0, 1e-9);
    const HeightField byAll = level(field, levelBy(LevelKind::Plane));
    EXPECT_GT(std::abs(byAll.at(99, 0)), 0.1);
    // The source heights are left as they were.
    EXPECT_DOUBLE_EQ(field.at(99, 0), 0.2 * 99);
}

TEST(SurfaceParametersTest, RegionTakesOnlyItsPixels)
{
    // Left half a sine, right half flat at 5: the right half alone is flat, the left alone the sine.
    const auto sine = sineAcross(1.0, 20.0, 101);
    const HeightField field = makeSurface(200, 50, [&](int x, int y) { return x < 101 ? sine(x, y) : 5.0; });
    const SurfaceParameters right = surface(field, QRect(101, 0, 99, 50));
    EXPECT_EQ(right.region, QRect(101, 0, 99, 50));
    EXPECT_DOUBLE_EQ(right.Sq, 0.0);
    EXPECT_DOUBLE_EQ(right.mean, 5.0);
    EXPECT_DOUBLE_EQ(right.projectedArea, 99.0 * 50.0);
    const SurfaceParameters left = surface(field, QRect(0, 0, 101, 50));
    EXPECT_NEAR(left.Sq, 1.0 / std::sqrt(2.0), 0.01);
    EXPECT_EQ(surface(field).region, field.Whole()) << "an empty region is the whole field";
}

TEST(SurfaceParametersTest, CalibrationScalesLengthsAndAreas)
{
    const auto z = [](int x, int y) { return roughness(x, y); };
    const SurfaceParameters px = surface(makeSurface(60, 40, z));
    // The same heights in micrometres, on pixels of 0.5 µm.
    const SurfaceParameters um = surface(makeSurface(60, 40, z, 0.5, true));
    EXPECT_DOUBLE_EQ(um.Sa, px.Sa);
    EXPECT_DOUBLE_EQ(um.projectedArea, 0.25 * 60 * 40);
    EXPECT_GT(um.Sdr, px.Sdr) << "the same heights over smaller pixels are steeper";
}

TEST(SurfaceParametersTest, RegionOutsideTheFieldIsRefused)
{
    const HeightField field = MakeField(50, 40);
    for (const QRect &region : {QRect(45, 0, 10, 10), QRect(-1, 0, 5, 5), QRect(0, 0, 0, 5)}) {
        Failure why;
        EXPECT_FALSE(MeasureSurface(field, region, &why));
        EXPECT_TRUE(why.english().contains(QStringLiteral("does not lie inside")))
            << why.english().toStdString();
    }
}

TEST(LevellingTest, FitsThatCannotBeMadeAreRefusedWithTheReason)
{
    const HeightField field = makeSurface(30, 30, roughness);
    struct Case
    {
        const char *name;
        Levelling levelling;
        const char *reason;
    };
    Levelling collinear = levelBy(LevelKind::ThreePoints);
    collinear.points = {QPoint(1, 1), QPoint(5, 5), QPoint(20, 20)};
    Levelling outside = levelBy(LevelKind::ThreePoints);
    outside.points = {QPoint(1, 1), QPoint(5, 2), QPoint(30, 20)};
    const Case cases[] = {
        {"collinear points", collinear, "one line"},
        {"point outside", outside, "outside"},
        {"one-row plane", levelBy(LevelKind::Plane, QRect(0, 3, 30, 1)), "too small"},
        {"2x2 polynomial", levelBy(LevelKind::Polynomial2, QRect(0, 0, 2, 2)), "too small"},
        {"region outside", levelBy(LevelKind::Plane, QRect(20, 20, 20, 20)), "does not lie inside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Failure why;
        EXPECT_FALSE(Level(field, c.levelling, &why));
        EXPECT_TRUE(why.english().contains(QLatin1String(c.reason))) << why.english().toStdString();
    }
}

// --- Step, volume, distance, area ----------------------------------------------------------

TEST(FeaturesTest, StepHeightIsTheDifferenceOfTheLevelledMeans)
{
    const double step = 3.5;
    // A step on a tilt, with roughness on both sides; a plane fitted to the lower side takes
    // the tilt off.
    const HeightField field = makeSurface(200, 100, [&](int x, int y) {
        return 0.01 * x + 0.02 * y + (x >= 100 ? step : 0.0) + 0.1 * roughness(x, y);
    });
    const HeightField levelled = level(field, levelBy(LevelKind::Plane, QRect(0, 0, 95, 100)));
    Failure why;
    const std::optional<StepHeight> s =
        MeasureStep(levelled, QRect(10, 10, 80, 80), QRect(110, 10, 80, 80), &why);
    ASSERT_TRUE(s) << why.english().toStdString();
    EXPECT_NEAR(s->height, step, 0.02);
    EXPECT_EQ(s->lower.region, QRect(10, 10, 80, 80));
    // The spread is the roughness's: same on both sides, far below the step.
    EXPECT_GT(s->lower.deviation, 0.01);
    EXPECT_LT(s->lower.deviation, 0.05);
    EXPECT_NEAR(s->upper.deviation, s->lower.deviation, 0.01);
    EXPECT_FALSE(MeasureStep(levelled, QRect(10, 10, 80, 80), QRect(150, 10, 80, 80), &why));
}

TEST(FeaturesTest, CylinderVolumeAboveAndBelowTheReference)
{
    const double radius = 60.0, h = 4.0, pixel = 0.5; // µm per pixel
    // A cylinder standing on a tilted base; three points of the base level it off.
    const HeightField field = makeSurface(
        200, 200,
        [&](int x, int y) {
            const bool inside = (x - 100) * (x - 100) + (y - 100) * (y - 100) <= radius * radius;
            return 0.05 * x - 0.03 * y + (inside ? h : 0.0);
        },
        pixel, true);
    Levelling three = levelBy(LevelKind::ThreePoints);
    three.points = {QPoint(2, 2), QPoint(197, 2), QPoint(2, 197)};
    const HeightField levelled = level(field, three);
    const double cylinder = kPi * radius * radius * pixel * pixel * h;
    Failure why;
    std::optional<Volume> v = MeasureVolume(levelled, QRect(), 0.0, &why);
    ASSERT_TRUE(v) << why.english().toStdString();
    EXPECT_NEAR(v->above, cylinder, 0.005 * cylinder);
    EXPECT_NEAR(v->below, 0.0, 1e-6);
    // Halfway up, the top half of the cylinder is above and the space around its bottom half below.
    v = MeasureVolume(levelled, QRect(), h / 2, &why);
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(v->reference, h / 2);
    EXPECT_NEAR(v->above, cylinder / 2, 0.005 * cylinder);
    const double field_area = 200.0 * 200.0 * pixel * pixel;
    EXPECT_NEAR(v->below, (field_area - kPi * radius * radius * pixel * pixel) * h / 2, 0.005 * cylinder);
    // A region beside the cylinder holds nothing above the base.
    v = MeasureVolume(levelled, QRect(0, 0, 30, 30), 0.0, &why);
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->above + v->below, 0.0, 1e-6);
}

TEST(FeaturesTest, DistanceBetweenSurfacePointsAndPolygonArea)
{
    // Heights rise by 0.1 µm per pixel across; pixels of 0.5 µm.
    const HeightField field = makeSurface(
        100, 100, [](int x, int) { return 0.1 * x; }, 0.5, true);
    const Distance d = MeasureDistance(field, QPointF(10, 10), QPointF(40, 50));
    EXPECT_DOUBLE_EQ(d.across, 25.0); // 50 pixels
    EXPECT_NEAR(d.rise, 3.0, 1e-12);
    EXPECT_NEAR(d.spatial, std::hypot(25.0, 3.0), 1e-12);
    // Between pixels the height is interpolated.
    EXPECT_NEAR(MeasureDistance(field, QPointF(10, 10), QPointF(10.5, 10)).rise, 0.05, 1e-12);

    EXPECT_DOUBLE_EQ(PolygonArea(field, QPolygonF({{0, 0}, {40, 0}, {40, 20}, {0, 20}})), 800.0 * 0.25);
    EXPECT_DOUBLE_EQ(PolygonArea(field, QPolygonF({{0, 0}, {0, 20}, {40, 0}})), 400.0 * 0.25)
        << "either winding";
    EXPECT_DOUBLE_EQ(PolygonArea(MakeField(10, 10), QPolygonF({{0, 0}, {4, 0}, {4, 3}})), 6.0);
}

// --- Profiles ------------------------------------------------------------------------------

ProfileLine sineProfile(double a, double wavelength, double spacing, int samples,
                        const std::function<double(double)> &extra = nullptr)
{
    ProfileLine line;
    line.spacing = spacing;
    for (int i = 0; i < samples; ++i) {
        const double x = i * spacing;
        line.heights.push_back(a * std::sin(2.0 * kPi * x / wavelength) + (extra ? extra(x) : 0.0));
    }
    return line;
}

ProfileParameters profile(const ProfileLine &line, std::optional<double> cutoff)
{
    Failure why;
    const std::optional<ProfileParameters> p = MeasureProfile(line, cutoff, &why);
    EXPECT_TRUE(p) << why.english().toStdString();
    return p.value_or(ProfileParameters{});
}

TEST(ProfileParametersTest, SineProfileHasTheClosedFormValues)
{
    const double a = 1.5;
    // 25 µm waves, 0.25 µm apart, over 2 mm; a cut-off of 0.8 mm passes none of them into the mean line.
    const ProfileParameters p = profile(sineProfile(a, 25.0, 0.25, 8001), 800.0);
    EXPECT_NEAR(p.length, 2000.0, 1e-9);
    EXPECT_NEAR(p.Pa, 2.0 * a / kPi, 1e-3 * a);
    EXPECT_NEAR(p.Pq, a / std::sqrt(2.0), 1e-3 * a);
    EXPECT_NEAR(p.Pp, a, 1e-3 * a);
    EXPECT_NEAR(p.Pv, a, 1e-3 * a);
    EXPECT_NEAR(p.Pt, 2.0 * a, 2e-3 * a);
    ASSERT_TRUE(p.roughness);
    EXPECT_NEAR(p.roughness->Ra, 2.0 * a / kPi, 1e-3 * a);
    EXPECT_NEAR(p.roughness->Rq, a / std::sqrt(2.0), 1e-3 * a);
    EXPECT_NEAR(p.roughness->Rz, 2.0 * a, 2e-3 * a);
    EXPECT_NEAR(p.roughness->evaluationLength, 1200.0, 0.5);
    EXPECT_EQ(p.roughness->sections, 1);
}

TEST(ProfileParametersTest, GaussianFilterSeparatesWavinessFromRoughness)
{
    const double a = 0.5, waviness = 20.0, cutoff = 80.0;
    // A long wave of 2000 µm under the 25 µm roughness: in the primary profile, gone from the
    // roughness (its transmission is exp(-π α² λc² / λ²), 99.6 %).
    const ProfileParameters p =
        profile(sineProfile(a, 25.0, 0.25, 16001,
                            [&](double x) { return waviness * std::sin(2.0 * kPi * x / 2000.0); }),
                cutoff);
    EXPECT_GT(p.Pt, 2.0 * waviness);
    ASSERT_TRUE(p.roughness);
    EXPECT_NEAR(p.roughness->Rq, a / std::sqrt(2.0), 0.02 * a);
    EXPECT_NEAR(p.roughness->Rz, 2.0 * a, 0.04 * a);
    EXPECT_EQ(p.roughness->sections, int((4000.0 - cutoff) / cutoff));

    // A wave of the cut-off's own length keeps half its amplitude in the roughness.
    const ProfileParameters half = profile(sineProfile(a, cutoff, 0.25, 16001), cutoff);
    ASSERT_TRUE(half.roughness);
    EXPECT_NEAR(half.roughness->Rq, 0.5 * a / std::sqrt(2.0), 0.005 * a);
}

TEST(ProfileParametersTest, LineAcrossTheFieldSamplesEveryPixel)
{
    const HeightField field = makeSurface(101, 20, sineAcross(2.0, 25.0, 101), 0.4, true);
    const ProfileLine line = SampleLine(field, QPointF(0, 10), QPointF(100, 10));
    ASSERT_EQ(line.heights.size(), 101u);
    EXPECT_DOUBLE_EQ(line.spacing, 0.4);
    EXPECT_DOUBLE_EQ(line.heights[37], field.at(37, 10));
    // Along a diagonal the steps are a pixel long and the spacing follows the calibration.
    const ProfileLine diagonal = SampleLine(field, QPointF(0, 0), QPointF(12, 16));
    EXPECT_EQ(diagonal.heights.size(), 21u);
    EXPECT_NEAR(diagonal.Length(), 20 * 0.4, 1e-12);
}

TEST(ProfileParametersTest, ProfilesThatCannotBeMeasuredAreRefused)
{
    Failure why;
    EXPECT_FALSE(MeasureProfile(ProfileLine{{1.0}, 1.0}, std::nullopt, &why));
    EXPECT_FALSE(MeasureProfile(sineProfile(1, 10, 1, 101), 0.0, &why));
    EXPECT_TRUE(why.english().contains(QLatin1String("above zero"))) << why.english().toStdString();
    EXPECT_FALSE(MeasureProfile(sineProfile(1, 10, 1, 101), 80.0, &why));
    EXPECT_TRUE(why.english().contains(QLatin1String("twice the cut-off"))) << why.english().toStdString();
    EXPECT_TRUE(MeasureProfile(sineProfile(1, 10, 1, 101), std::nullopt, &why))
        << "without a cut-off, no limit";
}

// --- Report --------------------------------------------------------------------------------

QStringList csvLines(const Report &report)
{
    return QString::fromUtf8(report.Csv()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(ReportTest, NamesTheUnitsOfEveryValue)
{
    const auto z = [](int x, int y) { return roughness(x, y); };
    struct Case
    {
        const char *name;
        HeightField field;
        QStringList expected;
    };
    HeightField model = makeSurface(40, 30, z, 1.5, true);
    model.umPerLayer = 2.0;
    const Case cases[] = {
        {"uncalibrated",
         makeSurface(40, 30, z),
         {"calibration,none,", "Sa,", ",layer", "Spar,1200,px²", "Sdar,", ",px²", "Sdr,", ",%",
          "volume above,", ",voxel", "distance,", ",px"}},
        {"calibrated",
         model,
         {"pixel width,1.5,µm", "layer height,2,µm", "Sa,", ",µm", "Spar,2700,µm²", "volume above,", ",µm³"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Report report(QStringLiteral("probe, second.png"), c.field, QRect(0, 0, 40, 30), LevelKind::Plane);
        report.AddSurface(surface(c.field), c.field);
        Failure why;
        report.AddVolume(*MeasureVolume(c.field, QRect(), 0.0, &why), c.field);
        report.AddDistance(MeasureDistance(c.field, QPointF(0, 0), QPointF(3, 4)), c.field);
        const QString csv = QString::fromUtf8(report.Csv());
        EXPECT_TRUE(csv.startsWith(QStringLiteral("name,value,unit\nresult,\"probe, second.png\",\n")))
            << csv.toStdString();
        for (const QString &part : c.expected)
            EXPECT_TRUE(csv.contains(part)) << part.toStdString() << " missing from\n" << csv.toStdString();
        // Every line has three fields (the quoted name holds one comma more).
        for (const QString &line : csvLines(report))
            EXPECT_EQ(line.count(QLatin1Char(',')) - (line.contains(QLatin1String("probe, second")) ? 1 : 0),
                      2)
                << line.toStdString();
        EXPECT_TRUE(
            csv.contains(QLatin1String("region width,40,px\nregion height,30,px\nlevelling,plane,\n")));
    }
}

TEST(ReportTest, ProfileAndStepRows)
{
    const HeightField field = makeSurface(
        400, 20, [](int x, int) { return x >= 200 ? 2.0 : 0.0; }, 1.0, true);
    Report report(QStringLiteral("step"), field, field.Whole(), LevelKind::None);
    Failure why;
    report.AddStep(*MeasureStep(field, QRect(0, 0, 100, 20), QRect(300, 0, 100, 20), &why), field);
    report.AddProfile(profile(SampleLine(field, QPointF(0, 5), QPointF(399, 5)), 100.0), field);
    const QString csv = QString::fromUtf8(report.Csv());
    for (const char *part :
         {"step height,2,µm", "first region deviation,0,µm", "Pt,2,µm", "cut-off,100,µm", "Ra,", "Rz,"})
        EXPECT_TRUE(csv.contains(QString::fromUtf8(part))) << part << " missing from\n" << csv.toStdString();
    EXPECT_EQ(ReportNumber(std::nan("")), QStringLiteral("nan"));
    EXPECT_EQ(ReportNumber(-0.0), QStringLiteral("0"));
}

} // namespace
