// The relief view's window "Измерения": its numbers on height maps of known shape agree with the
// metrology library, its report goes to the clipboard and to CSV as shown, the levelled heights
// are saved as .gsf without touching the result's model, and every value names its unit.
#include "Calibration.h"
#include "FileBytes.h"
#include "FineHeightsFile.h"
#include "HeightColours.h"
#include "HeightFiles.h"
#include "MeasureWin.h"
#include "Prerpintdlg.h"
#include "ProfileWin.h"
#include "ScaleOverlay.h"
#include "SurfaceParameters.h"
#include "Viewer3D.h"
#include "ViewerDialogs.h"
#include "ViewerTestSupport.h"
#include "imgtools.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cmath>
#include <memory>

namespace {

class AnsweredSaves : public viewer::SaveFileProvider
{
public:
    AnsweredSaves() { viewer::SetSaveFileProvider(this); }
    ~AnsweredSaves() override { viewer::SetSaveFileProvider(nullptr); }
    QString saveFile(const QString &title, const QString &defaultName, const QString &) override
    {
        questions << title + QLatin1Char('|') + defaultName;
        return answer;
    }
    QString answer;
    QStringList questions;
};

// A height map (all three bytes equal) of code(x, y).
template <typename Code> QImage Map(int width, int height, Code code)
{
    QImage map(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y) {
        uchar *row = map.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const int c = code(x, y);
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uchar(c);
        }
    }
    return map;
}

// The value and the unit the table shows for the row named `label`; the last such row.
struct Shown
{
    double value = NAN;
    QString unit;
};
Shown TableValue(const viewer::TMeasureWin &window, const QString &label)
{
    Shown shown;
    for (int i = 0; i < window.Table->rowCount(); ++i)
        if (window.Table->item(i, 0)->text() == label)
            shown = {window.Table->item(i, 1)->text().toDouble(), window.Table->item(i, 2)->text()};
    return shown;
}

// The value text of the last row named `label`; a null string without one.
QString TableText(const viewer::TMeasureWin &window, const QString &label)
{
    QString text;
    for (int i = 0; i < window.Table->rowCount(); ++i)
        if (window.Table->item(i, 0)->text() == label)
            text = window.Table->item(i, 1)->text();
    return text;
}

QString LevelText(int kind)
{
    return kind == 0   ? QStringLiteral("плоскость")
           : kind == 1 ? QStringLiteral("по трём точкам")
                       : QStringLiteral("полином 2-го порядка");
}

class MeasurePanel : public ::testing::Test
{
protected:
    // The window as the tool bar's button opens it, on `heights` with a grey picture.
    viewer::TMeasureWin *Open(const QImage &heights,
                              std::optional<relief::Calibration> calibration = std::nullopt,
                              std::optional<relief::HeightMap> fine = std::nullopt)
    {
        view = std::make_unique<TView3D>(
            nullptr, heights, viewtest::Filled(heights.width(), heights.height(), Qt::gray), std::move(fine));
        view->ImageName = QStringLiteral("probe.bmp");
        view->SourceFiles << dir.filePath(QStringLiteral("probe.bmp"))
                          << dir.filePath(QStringLiteral("probe_model.bmp"));
        view->Calibr = calibration;
        view->MeasureBtn->click();
        auto *window = view->findChild<viewer::TMeasureWin *>();
        EXPECT_NE(window, nullptr);
        return window;
    }
    QTemporaryDir dir;
    viewtest::RecordedMessages messages;
    std::unique_ptr<TView3D> view;
};

// Codes 25 left of column 100 and 75 from it on: 10 layers, 2000 um at 200 um a layer.
TEST_F(MeasurePanel, StepHeightOfTwoRegionsInLayersOrMicrometres)
{
    struct Case
    {
        std::optional<relief::Calibration> calibration;
        double height;
        const char *unit;
    };
    for (const Case &c :
         {Case{std::nullopt, 10.0, "слоёв"}, Case{relief::Calibration{5.0, 200.0}, 2000.0, "мкм"}}) {
        viewer::TMeasureWin *window = Open(viewtest::Step(200, 160), c.calibration);
        ASSERT_NE(window, nullptr);
        window->Marked().first = QRect(10, 10, 60, 100);
        window->Marked().second = QRect(120, 10, 60, 100);
        window->StepClick();
        EXPECT_TRUE(messages.messages.empty());
        const Shown step = TableValue(*window, QStringLiteral("Высота ступени"));
        EXPECT_DOUBLE_EQ(step.value, c.height);
        EXPECT_EQ(step.unit, QString::fromUtf8(c.unit));
        EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Область 1: СКО")).value, 0.0);
        if (c.calibration) {
            EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Ширина пикселя")).value, 5.0);
            EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Шаг слоя")).value, 200.0);
        } else {
            EXPECT_EQ(TableText(*window, QStringLiteral("Калибровка")), QStringLiteral("нет"));
        }
        EXPECT_EQ(window->StatusLabel->text().contains(QString::fromUtf8(c.unit)), true);
    }
}

TEST_F(MeasurePanel, StepWithoutTheSecondRegionIsRefusedAndAddsNothing)
{
    viewer::TMeasureWin *window = Open(viewtest::Step(200, 160));
    ASSERT_NE(window, nullptr);
    window->Marked().first = QRect(10, 10, 60, 100);
    window->StepClick();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_FALSE(window->CurrentReport());
    EXPECT_EQ(window->Table->rowCount(), 0);
}

// Code x + y: a tilted plane (a fifth of a layer a pixel each way). Levelled by the fitted plane,
// by three points on it or by the second-order fit, it is flat at zero.
TEST_F(MeasurePanel, TiltedPlaneLevelsToZero)
{
    const QImage tilted = Map(150, 100, [](int x, int y) { return x + y; });
    for (const int kind : {0, 1, 2}) {
        viewer::TMeasureWin *window = Open(tilted);
        ASSERT_NE(window, nullptr);
        window->Marked().points = {QPoint(10, 10), QPoint(140, 20), QPoint(40, 90)};
        window->LevelBox->setCurrentIndex(kind);
        window->SurfaceClick();
        const double before = TableValue(*window, QStringLiteral("Sz")).value;
        EXPECT_GT(before, 40.0);
        window->LevelClick();
        ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text.toStdString();
        window->SurfaceClick();
        EXPECT_EQ(window->Levelled(), kind == 0   ? metrology::LevelKind::Plane
                                      : kind == 1 ? metrology::LevelKind::ThreePoints
                                                  : metrology::LevelKind::Polynomial2);
        EXPECT_LT(TableValue(*window, QStringLiteral("Sz")).value, 1e-6) << kind;
        EXPECT_LT(std::abs(TableValue(*window, QStringLiteral("Средняя высота")).value), 1e-6) << kind;
        EXPECT_EQ(TableText(*window, QStringLiteral("Выравнивание")), LevelText(kind));
        // The source heights stay as they were.
        EXPECT_NEAR(window->Source().at(148, 0) - window->Source().at(0, 0), 148.0 / 5.0, 1e-9);
    }
}

// A sine of amplitude 100 codes (20 layers) and period 40 pixels across: Sa as the library has it,
// near 2A/π.
TEST_F(MeasurePanel, SineSaMatchesTheLibrary)
{
    const QImage sine = Map(201, 121, [](int x, int) {
        return int(std::lround(120.0 + 100.0 * std::sin(2.0 * M_PI * x / 40.0)));
    });
    viewer::TMeasureWin *window = Open(sine);
    ASSERT_NE(window, nullptr);
    window->Marked().first = QRect(0, 0, 200, 120);
    window->SurfaceClick();
    const std::optional<metrology::HeightField> field = metrology::FieldFromModel(sine, std::nullopt);
    const std::optional<metrology::SurfaceParameters> expected =
        metrology::MeasureSurface(*field, QRect(0, 0, 200, 120), nullptr);
    ASSERT_TRUE(expected);
    const Shown sa = TableValue(*window, QStringLiteral("Sa"));
    EXPECT_NEAR(sa.value, expected->Sa, 1e-8);
    EXPECT_NEAR(sa.value, 2.0 * 20.0 / M_PI, 0.05);
    EXPECT_EQ(sa.unit, QStringLiteral("слоёв"));
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Sq")).value, expected->Sq, 1e-8);
    EXPECT_EQ(TableValue(*window, QStringLiteral("Проекционная площадь")).unit, QStringLiteral("пикс.²"));
}

// Step map, heights 5 and 15 layers: the volume above and below 10 layers, a distance and an area.
TEST_F(MeasurePanel, VolumeDistanceAndAreaInTheirUnits)
{
    viewer::TMeasureWin *window = Open(viewtest::Step(200, 160), relief::Calibration{2.0, 3.0});
    ASSERT_NE(window, nullptr);
    window->Marked().first = QRect(90, 0, 20, 10); // 10 columns each side of the step
    window->ReferenceBox->setCurrentIndex(2);
    window->ReferenceHeight->setValue(30.0); // half way: 15 and 45 um
    window->VolumeClick();
    EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Объём выше")).value, 100 * 4.0 * 15.0);
    EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Объём ниже")).value, 100 * 4.0 * 15.0);
    EXPECT_EQ(TableValue(*window, QStringLiteral("Объём выше")).unit, QStringLiteral("мкм³"));

    window->Marked().points = {QPoint(10, 50), QPoint(150, 50)};
    window->DistanceClick();
    EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Расстояние в плане")).value, 280.0);
    EXPECT_DOUBLE_EQ(TableValue(*window, QStringLiteral("Перепад высот")).value, 30.0);
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Расстояние в пространстве")).value,
                std::hypot(280.0, 30.0), 1e-6);

    window->Marked().polygon = QPolygonF({QPointF(0, 0), QPointF(10, 0), QPointF(10, 20), QPointF(0, 20)});
    window->PolygonClick();
    const Shown area = TableValue(*window, QStringLiteral("Площадь многоугольника"));
    EXPECT_DOUBLE_EQ(area.value, 200.0 * 4.0);
    EXPECT_EQ(area.unit, QStringLiteral("мкм²"));
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(MeasurePanel, ProfileParametersOfALine)
{
    const QImage sine = Map(201, 41, [](int x, int) {
        return int(std::lround(120.0 + 100.0 * std::sin(2.0 * M_PI * x / 20.0)));
    });
    viewer::TMeasureWin *window = Open(sine);
    ASSERT_NE(window, nullptr);
    window->Marked().line = QLine(0, 20, 199, 20);
    window->FilterBox->setChecked(true);
    window->CutoffBox->setValue(50.0);
    window->ProfileClick();
    ASSERT_TRUE(messages.messages.empty());
    const std::optional<metrology::HeightField> field = metrology::FieldFromModel(sine, std::nullopt);
    const std::optional<metrology::ProfileParameters> expected = metrology::MeasureProfile(
        metrology::SampleLine(*field, QPointF(0, 20), QPointF(199, 20)), 50.0, nullptr);
    ASSERT_TRUE(expected && expected->roughness);
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Pt")).value, expected->Pt, 1e-8);
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Ra")).value, expected->roughness->Ra, 1e-8);
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Rz")).value, expected->roughness->Rz, 1e-8);
    EXPECT_NEAR(TableValue(*window, QStringLiteral("Pt")).value, 40.0, 0.1);
}

// A plateau at 4.4 layers on ground at 1 layer in the heights file beside the model, whose map
// has them rounded to whole layers (codes 20 and 5): the window measures the file's heights, in
// micrometres when calibrated and layers otherwise.
TEST_F(MeasurePanel, FinerHeightsFileIsWhatIsMeasured)
{
    metrology::HeightField layers = metrology::MakeField(60, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x)
            layers.at(x, y) = x >= 20 && x < 40 ? 4.4 : 1.0;
    const QString file = dir.filePath(QStringLiteral("probe_heights.gsf"));
    ASSERT_TRUE(metrology::WriteGsf(file, layers, nullptr));
    const QImage map = Map(60, 40, [](int x, int) { return x >= 20 && x < 40 ? 20 : 5; });
    struct Case
    {
        std::optional<relief::Calibration> calibration;
        double perLayer;
        const char *unit;
    };
    for (const Case &c :
         {Case{std::nullopt, 1.0, "слоёв"}, Case{relief::Calibration{0.5, 2.5}, 2.5, "мкм"}}) {
        // The file holds layers: the view takes it in any calibration.
        viewer::TMeasureWin *window =
            Open(map, c.calibration, viewer::ReadFineHeights(file, map.size(), std::nullopt));
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(view->FineHeights);
        window->Marked().first = QRect(2, 5, 16, 30);
        window->Marked().second = QRect(22, 5, 16, 30);
        window->StepClick();
        window->Marked().first = window->Marked().second;
        window->SurfaceClick();
        ASSERT_TRUE(messages.messages.empty());
        const Shown mean = TableValue(*window, QStringLiteral("Средняя высота"));
        EXPECT_NEAR(mean.value, 4.4 * c.perLayer, 1e-5);
        EXPECT_EQ(mean.unit, QString::fromUtf8(c.unit));
        const Shown step = TableValue(*window, QStringLiteral("Высота ступени"));
        EXPECT_NEAR(step.value, 3.4 * c.perLayer, 1e-5);
        EXPECT_EQ(step.unit, QString::fromUtf8(c.unit));
        EXPECT_TRUE(window->StatusLabel->text().contains(QString::fromUtf8(c.unit)));
    }
}

// A tilted plane, finer heights given: ticked, the relief is drawn from the levelled heights,
// flat to the map's edges, and the frame changes; unticked, unlevelled or with the window
// closed, it is drawn as before. The result's heights and the file stay as they were.
TEST_F(MeasurePanel, LevelledReliefIsDrawnFlatWhileAskedFor)
{
    const int w = 120, h = 90;
    metrology::HeightField layers = metrology::MakeField(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            layers.at(x, y) = 2.0 + 0.2 * x + 0.1 * y;
    const QString file = dir.filePath(QStringLiteral("probe_heights.gsf"));
    ASSERT_TRUE(metrology::WriteGsf(file, layers, nullptr));
    const QByteArray bytes = readFileBytes(file);
    const QImage map = Map(w, h, [](int x, int y) { return int(10.0 + x + 0.5 * y); });
    auto shown = std::make_unique<TView3D>(nullptr, map, viewtest::Quadrants(w, h),
                                           viewer::ReadFineHeights(file, map.size(), std::nullopt));
    ASSERT_TRUE(shown->FineHeights);
    shown->Calibr = relief::Calibration{1.0, 2.0};
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.get()));
    ASSERT_TRUE(shown->GLView);
    shown->Redraw();
    shown->ShowLevelled(std::nullopt); // nothing levelled: nothing to do
    EXPECT_FALSE(shown->ShowsLevelled());
    const QImage before = shown->GrabView();
    const relief::HeightRange tilted = relief::RangeOf(shown->Heights());
    EXPECT_GT(tilted.high - tilted.low, 100.0f);

    viewer::TMeasureWin *window = shown->MeasureBtnClick();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->ShowLevelledBox->isChecked());
    window->LevelClick();
    ASSERT_TRUE(messages.messages.empty());
    EXPECT_FALSE(shown->ShowsLevelled()) << "levelling alone leaves the view alone";
    EXPECT_EQ(shown->GrabView(), before);

    window->ShowLevelledBox->setChecked(true);
    ASSERT_TRUE(shown->ShowsLevelled());
    const relief::HeightRange flat = relief::RangeOf(shown->Heights());
    EXPECT_LT(flat.high - flat.low, 1e-3f);
    EXPECT_NE(shown->GrabView(), before);
    // The levelled plane in three points, the map's last row and column among them.
    for (const QPoint p : {QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(w - 1, 3)})
        EXPECT_NEAR(shown->Heights().At(p.y(), p.x()), shown->Heights().At(0, 0), 1e-3)
            << p.x() << "," << p.y();

    window->ShowLevelledBox->setChecked(false);
    EXPECT_FALSE(shown->ShowsLevelled());
    EXPECT_EQ(shown->GrabView(), before);
    window->ShowLevelledBox->setChecked(true);
    EXPECT_TRUE(shown->ShowsLevelled());
    window->UnlevelClick();
    EXPECT_FALSE(shown->ShowsLevelled());
    EXPECT_EQ(shown->GrabView(), before);
    window->LevelClick();
    EXPECT_TRUE(shown->ShowsLevelled());
    window->CloseButton->click();
    EXPECT_FALSE(shown->ShowsLevelled());
    EXPECT_EQ(shown->GrabView(), before);

    EXPECT_NEAR(shown->SourceHeights().At(h - 1, w - 1), 5.0 * (2.0 + 0.2 * (w - 1) + 0.1 * (h - 1)), 1e-3);
    EXPECT_EQ(readFileBytes(file), bytes);
}

// The value after "name = " in a label's text; NaN without one.
double LabelValue(const QLabel &label, const QString &name)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\b%1 = ([-0-9.e]+)").arg(name)).match(label.text());
    return m.hasMatch() ? m.captured(1).toDouble() : NAN;
}

// A profile of `count` samples `spacing` apart of a sine of amplitude `a` and wavelength `wave`.
relief::Profile SineProfile(int count, double spacing, double a, double wave)
{
    relief::Profile profile;
    profile.from = QPoint(0, 0);
    profile.to = QPoint(count - 1, 0);
    for (int i = 0; i < count; ++i)
        profile.samples.push_back({i * spacing, a * std::sin(2.0 * M_PI * i * spacing / wave)});
    profile.length = (count - 1) * spacing;
    return profile;
}

// Ten whole waves of amplitude 3 um: the window shows Pa = 2A/π and Pq = A/√2 in micrometres;
// the roughness follows the cut-off, is refused for a profile shorter than two cut-offs, and the
// parameters go to their own CSV (the samples' CSV is unchanged).
TEST(ProfileWindow, ShowsTheParametersOfTheProfileAndTheRoughnessOfTheCutoff)
{
    AnsweredSaves saves;
    QTemporaryDir dir;
    viewtest::RecordedMessages messages;
    const relief::Units units(relief::Calibration{0.5, 2.5});
    TProfileWin window(nullptr, SineProfile(401, 0.5, 3.0, 20.0), units);
    viewer::RoughnessFilter remembered;
    QObject::connect(&window, &TProfileWin::FilterChanged,
                     [&remembered](viewer::RoughnessFilter f) { remembered = f; });
    const QLabel &shown = *window.LabelParameters;
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Pa")), 2.0 * 3.0 / M_PI, 0.01);
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Pq")), 3.0 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Pt")), 6.0, 0.01);
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Pp")), 3.0, 0.01);
    EXPECT_TRUE(shown.text().contains(QStringLiteral("Pa = ")) &&
                shown.text().contains(QStringLiteral(" мкм")));

    // On by default at 80 um: the 20 um waves pass the filter nearly whole.
    ASSERT_TRUE(window.FilterBox->isChecked());
    EXPECT_DOUBLE_EQ(window.CutoffBox->value(), 80.0);
    const double wide = LabelValue(shown, QStringLiteral("Ra"));
    EXPECT_NEAR(wide, 2.0 * 3.0 / M_PI, 0.05);
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Rq")), 3.0 / std::sqrt(2.0), 0.05);
    EXPECT_GT(LabelValue(shown, QStringLiteral("Rz")), 5.5);
    // A cut-off below the wavelength takes most of the waves into the mean line.
    window.CutoffBox->setValue(8.0);
    const double narrow = LabelValue(shown, QStringLiteral("Ra"));
    EXPECT_LT(narrow, wide / 2.0);
    EXPECT_NEAR(narrow, window.Parameters()->roughness->Ra, 1e-4);
    EXPECT_TRUE(remembered.on);
    EXPECT_DOUBLE_EQ(remembered.cutoff, 8.0);
    EXPECT_TRUE(remembered.calibrated);
    // 200 um is shorter than twice 150 um: no roughness, and the window says why.
    window.CutoffBox->setValue(150.0);
    EXPECT_TRUE(std::isnan(LabelValue(shown, QStringLiteral("Ra"))));
    EXPECT_TRUE(shown.text().contains(QStringLiteral("короче двух λc")));
    EXPECT_NEAR(LabelValue(shown, QStringLiteral("Pa")), 2.0 * 3.0 / M_PI, 0.01);
    window.FilterBox->setChecked(false);
    EXPECT_FALSE(window.CutoffBox->isEnabled());
    EXPECT_FALSE(shown.text().contains(QStringLiteral("λc")));
    EXPECT_FALSE(remembered.on);

    window.FilterBox->setChecked(true);
    window.CutoffBox->setValue(8.0);
    saves.answer = dir.filePath(QStringLiteral("parameters.csv"));
    window.ButtonParameters->click();
    const QString csv = QString::fromUtf8(readFileBytes(saves.answer));
    EXPECT_TRUE(csv.startsWith(QStringLiteral("величина,значение,единица\nдлина профиля,200,мкм\nPa,")))
        << csv.toStdString();
    EXPECT_TRUE(csv.contains(QStringLiteral("\nλc,8,мкм\nRa,") +
                             QString::number(window.Parameters()->roughness->Ra, 'g', 10) + QLatin1Char(',')))
        << csv.toStdString();
    saves.answer = dir.filePath(QStringLiteral("samples.csv"));
    window.ButtonCsv->click();
    EXPECT_EQ(readFileBytes(saves.answer), relief::ProfileCsv(window.Data(), units));
    EXPECT_TRUE(messages.messages.empty());

    // A new window starts with the filter it is given, in its own units only.
    TProfileWin next(nullptr, SineProfile(401, 0.5, 3.0, 20.0), units, window.Filter());
    EXPECT_DOUBLE_EQ(next.CutoffBox->value(), 8.0);
    TProfileWin pixels(nullptr, SineProfile(401, 1.0, 3.0, 20.0), relief::Units(), window.Filter());
    EXPECT_DOUBLE_EQ(pixels.CutoffBox->value(), 16.0);
    EXPECT_TRUE(pixels.LabelParameters->text().contains(QStringLiteral(" слоёв")));
}

TEST_F(MeasurePanel, ReportGoesToTheClipboardAndToCsvAsShown)
{
    viewer::TMeasureWin *window = Open(viewtest::Step(200, 160));
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->CopyButton->isEnabled());
    window->Marked().first = QRect(10, 10, 60, 100);
    window->Marked().second = QRect(120, 10, 60, 100);
    window->StepClick();
    window->CopyButton->click();
    const QString copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith(QStringLiteral("Величина\tЗначение\tЕдиница\nРезультат\tprobe.bmp\t\n")))
        << copied.toStdString();
    EXPECT_TRUE(copied.contains(QStringLiteral("\nВысота ступени\t10\tслоёв\n"))) << copied.toStdString();
    EXPECT_TRUE(copied.contains(QStringLiteral("\nКалибровка\tнет\t\n")));

    AnsweredSaves saves;
    saves.answer = dir.filePath(QStringLiteral("report.csv"));
    window->CsvButton->click();
    const QByteArray csv = readFileBytes(saves.answer);
    EXPECT_EQ(csv, window->CurrentReport()->Csv());
    EXPECT_TRUE(csv.startsWith("name,value,unit\nresult,probe.bmp,\ncalibration,none,\n"))
        << csv.toStdString();
    EXPECT_TRUE(csv.contains("\nstep height,10,layer\n"));
    EXPECT_TRUE(csv.contains("\nsecond region,120 10 60 100,\n"));
    EXPECT_EQ(saves.questions, QStringList{QStringLiteral("Сохранить отчёт измерений|probe.csv")});

    window->ClearButton->click();
    EXPECT_EQ(window->Table->rowCount(), 0);
    EXPECT_FALSE(window->CsvButton->isEnabled());
}

TEST_F(MeasurePanel, LevelledHeightsAreSavedAndTheModelIsUntouched)
{
    const QImage tilted = Map(120, 80, [](int x, int) { return 2 * x; });
    const QString model = dir.filePath(QStringLiteral("probe_model.bmp"));
    ASSERT_TRUE(imgtools::SaveImage(model, tilted));
    const QByteArray modelBytes = readFileBytes(model);
    viewer::TMeasureWin *window = Open(tilted, relief::Calibration{5.0, 200.0});
    ASSERT_NE(window, nullptr);
    window->LevelClick();

    AnsweredSaves saves;
    // The model's own name is refused.
    saves.answer = model;
    window->LevelledButton->click();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(readFileBytes(model), modelBytes);

    saves.answer = dir.filePath(QStringLiteral("levelled.gsf"));
    window->LevelledButton->click();
    EXPECT_EQ(messages.messages.size(), 1u);
    Failure why;
    const std::optional<metrology::HeightField> saved = metrology::ReadGsf(saves.answer, &why);
    ASSERT_TRUE(saved) << why.english().toStdString();
    ASSERT_EQ(saved->width, 119);
    ASSERT_EQ(saved->height, 79);
    EXPECT_TRUE(saved->calibrated);
    EXPECT_NEAR(saved->dx, 5.0, 1e-6);
    for (const double z : saved->z)
        ASSERT_NEAR(z, 0.0, 1e-3); // float32 in the file
    EXPECT_EQ(readFileBytes(model), modelBytes);
    EXPECT_EQ(saves.questions.last(), QStringLiteral("Сохранить выровненные высоты|probe_levelled.gsf"));
}

} // namespace

namespace {

// The bar's arithmetic: one image pixel is `zoom` screen pixels along the screen's horizontal at
// every turn, and the bar takes a round length.
TEST(ScaleLegend, BarLengthFollowsZoomAtEveryTurn)
{
    for (const int angleZ : {0, 30, 90, 200})
        for (const float zoom : {0.5f, 1.0f, 4.0f}) {
            relief::Scene scene;
            scene.angleZ = angleZ;
            scene.zoom = zoom;
            scene.heightScale = 3.0f;
            EXPECT_NEAR(viewer::PixelsPerImagePixel(scene, QSize(800, 600)), zoom, 1e-4) << angleZ;
        }
    EXPECT_DOUBLE_EQ(viewer::RoundLength(730.0), 500.0);
    EXPECT_DOUBLE_EQ(viewer::RoundLength(0.31), 0.2);
    EXPECT_DOUBLE_EQ(viewer::RoundLength(10.0), 10.0);
    EXPECT_DOUBLE_EQ(viewer::RoundLength(0.0), 0.0);
}

// Off by default; on, the bar and the ruler are in the view's frame (and so in the saved
// projection), off again the frame is as before.
TEST(ScaleLegend, OptInOverlayIsInTheGrabbedProjection)
{
    std::unique_ptr<TView3D> view =
        viewtest::ShownView(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::gray));
    ASSERT_TRUE(view && view->GLView);
    EXPECT_FALSE(view->ScaleLegendBtn->isChecked());
    const QImage before = view->GrabView();
    view->ScaleLegendBtn->click();
    const QImage with = view->GrabView();
    ASSERT_EQ(with.size(), before.size());
    EXPECT_NE(with, before);
    // The bar lies in the lower left corner, the ruler in the lower right; the middle is as before.
    const QRect changed = [&] {
        QRect r;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x)
                if (with.pixel(x, y) != before.pixel(x, y))
                    r |= QRect(x, y, 1, 1);
        return r;
    }();
    EXPECT_GT(changed.top(), with.height() - 200);
    view->ScaleLegendBtn->click();
    EXPECT_EQ(view->GrabView(), before);
}

// The ruler reads the heights the view draws: with finer heights from 4.4 to 4.7 layers on a map
// of whole layers (4), its labels are those of the finer range.
TEST(ScaleLegend, RulerTakesTheFinerHeights)
{
    const QImage map = viewtest::Flat(200, 160, 20);
    auto codes = std::make_shared<std::vector<float>>(200 * 160);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            (*codes)[std::size_t(y) * 200 + std::size_t(x)] = 22.0f + 1.5f * float(x) / 199.0f;
    // The ruler's box in the lower right corner of the view, away from the relief.
    const auto ruler = [&](std::optional<relief::HeightMap> fine) {
        auto view =
            std::make_unique<TView3D>(nullptr, map, viewtest::Filled(200, 160, Qt::gray), std::move(fine));
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->AngleX = 0;
        view->ScaleLegendBtn->click();
        const QImage frame = view->GrabView();
        return frame.copy(frame.width() - 130, frame.height() - 190, 120, 180);
    };
    const QImage whole = ruler(std::nullopt);
    const QImage finer = ruler(relief::HeightMap(200, 160, codes));
    // Finer heights of the map's own whole layers draw the map's ruler; a finer range another.
    EXPECT_NE(finer, whole);
    auto flat = std::make_shared<std::vector<float>>(200 * 160, 20.0f);
    EXPECT_EQ(ruler(relief::HeightMap(200, 160, flat)), whole);
}

} // namespace

namespace {

void ConfirmPrintOptions(TPrePrint &options)
{
    auto *timer = new QTimer(&options);
    QObject::connect(timer, &QTimer::timeout, &options, [&options, timer] {
        if (!options.isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        options.Button1->click();
    });
    timer->start(10);
}

// The text of the printed page, or a null string when pdftotext cannot be run.
QString PageText(const QString &pdf)
{
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    if (!text.waitForFinished(30000) || text.exitCode() != 0)
        return QString();
    return QString::fromUtf8(text.readAllStandardOutput());
}

// The projection's page carries the open measurements' report under its name, and nothing more
// without one.
TEST(MeasureReportPrint, ReportIsOnTheProjectionsPage)
{
    QTemporaryDir dir;
    viewtest::RecordedMessages messages;
    viewtest::AnsweredDialogs dialogs;
    TPrePrint options;
    PrePrint = &options;
    std::unique_ptr<TView3D> view =
        viewtest::ShownView(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::gray));
    ASSERT_TRUE(view);
    view->ImageName = QStringLiteral("probe.bmp");

    dialogs.pdfAnswer = dir.filePath(QStringLiteral("plain.pdf"));
    ConfirmPrintOptions(options);
    view->ToolButton7->click();
    const QString plain = PageText(dialogs.pdfAnswer);
    if (plain.isNull())
        GTEST_SKIP() << "pdftotext is not available";
    EXPECT_TRUE(plain.contains(QStringLiteral("probe.bmp")));
    EXPECT_FALSE(plain.contains(QStringLiteral("Высота ступени")));

    viewer::TMeasureWin *window = view->MeasureBtnClick();
    ASSERT_NE(window, nullptr);
    window->Marked().first = QRect(10, 10, 60, 100);
    window->Marked().second = QRect(120, 10, 60, 100);
    window->StepClick();
    dialogs.pdfAnswer = dir.filePath(QStringLiteral("report.pdf"));
    ConfirmPrintOptions(options);
    view->ToolButton7->click();
    const QString withReport = PageText(dialogs.pdfAnswer);
    EXPECT_TRUE(withReport.contains(QStringLiteral("probe.bmp")));
    EXPECT_TRUE(withReport.contains(QStringLiteral("Высота ступени: 10 слоёв"))) << withReport.toStdString();
    EXPECT_TRUE(messages.messages.empty());
    PrePrint = nullptr;
}

} // namespace
