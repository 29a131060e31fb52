// The relief view of a result with heights between layers, its calibrated proportions and its
// heights in false colours, on rendered frames (Mesa under Xvfb).
#include "Calibration.h"
#include "FineHeightsFile.h"
#include "HeightColours.h"
#include "HeightFiles.h"
#include "ProfileWin.h"
#include "ReliefMath.h"
#include "Viewer3D.h"
#include "ViewerDialogs.h"
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using viewtest::Near;
using viewtest::Pixel;

// Codes row by row of `width` x `height`, column by column from `columnCode`.
relief::HeightMap Codes(int width, int height, const std::function<float(int)> &columnCode)
{
    auto codes = std::make_shared<std::vector<float>>(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            (*codes)[std::size_t(y) * std::size_t(width) + std::size_t(x)] = columnCode(x);
    return relief::HeightMap(width, height, std::move(codes));
}

std::unique_ptr<TView3D> Shown(const QImage &map, const QImage &image, std::optional<relief::HeightMap> fine)
{
    auto view = std::make_unique<TView3D>(nullptr, map, image, std::move(fine));
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    QApplication::processEvents();
    // The top view: a pixel lies where the image has it, whatever its height.
    view->AngleX = 0;
    view->Redraw();
    return view;
}

// Column c at x = c - W/2, row r at y = H/2 + 4 - r in the top view, in view coordinates.
QPoint TopViewPoint(const TView3D &view, int column, int row)
{
    const int w = view.HeightBmp->width();
    const int h = view.HeightBmp->height();
    return {view.GLView->width() / 2 + (column - w / 2), view.GLView->height() / 2 - (h / 2 + 4 - row)};
}

class Answered : public viewer::SaveFileProvider
{
public:
    Answered() { viewer::SetSaveFileProvider(this); }
    ~Answered() override { viewer::SetSaveFileProvider(nullptr); }
    QString saveFile(const QString &title, const QString &, const QString &filters) override
    {
        questions << title + QLatin1Char('|') + filters;
        return answer;
    }
    QString answer;
    QStringList questions;
};

class FineView : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

// A plateau at 4.4 layers, whose map says 4 (code 20): the readout gives the finer height.
TEST_F(FineView, ReadoutGivesTheHeightBetweenLayers)
{
    const QImage map = viewtest::Flat(200, 160, 20);
    const QImage image = viewtest::Filled(200, 160, Qt::red);
    struct Case
    {
        std::optional<relief::HeightMap> fine;
        std::optional<relief::Calibration> calibration;
        QString readout;
        float centre;
    };
    const relief::HeightMap plateau = Codes(200, 160, [](int) { return 22.0f; });
    for (const Case &c :
         {Case{plateau, std::nullopt, QStringLiteral("x: 100 y: 80 высота: 4.4 слоёв (код 22)"), 22.0f},
          Case{plateau, relief::Calibration{2.0, 3.0}, QStringLiteral("x: 100 y: 80 высота: 13.2 мкм"),
               22.0f},
          Case{std::nullopt, std::nullopt, QStringLiteral("x: 100 y: 80 высота: 4 слоёв (код 20)"), 20.0f}}) {
        auto view = Shown(map, image, c.fine);
        ASSERT_TRUE(view);
        if (c.calibration) {
            ASSERT_TRUE(relief::WriteCalibration(file("probe_model.cal"), *c.calibration));
        }
        view->SetCalibrationFiles(c.calibration ? file("probe_model.cal") : QString(), QString());
        // The mesh stands at the finer heights.
        EXPECT_FLOAT_EQ(view->HeightCentre, c.centre);
        viewtest::SendMouse(view->View, QEvent::MouseMove, TopViewPoint(*view, 100, 80), Qt::NoButton);
        EXPECT_EQ(view->StatusBar->Text(3), c.readout);
    }
}

// A step from 4.4 to 13.3 layers (the map's codes 25 and 75: 5 and 15 layers).
TEST_F(FineView, ProfileSamplesTheHeightsBetweenLayers)
{
    const relief::HeightMap step = Codes(200, 160, [](int x) { return x < 100 ? 22.0f : 66.5f; });
    for (const bool fine : {true, false}) {
        auto view = Shown(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::red),
                          fine ? std::optional(step) : std::nullopt);
        ASSERT_TRUE(view);
        TProfileWin *window = view->ShowProfile(TopViewPoint(*view, 20, 80), TopViewPoint(*view, 180, 80));
        ASSERT_NE(window, nullptr);
        const relief::Profile &profile = window->Data();
        EXPECT_NEAR(profile.samples.front().height, fine ? 4.4 : 5.0, 1e-5);
        EXPECT_NEAR(profile.samples.back().height, fine ? 13.3 : 15.0, 1e-5);
        EXPECT_NEAR(profile.rise, fine ? 8.9 : 10.0, 1e-5);
        window->close();
    }
}

TEST_F(FineView, CalibratedReliefStandsToItsTrueProportions)
{
    auto view = Shown(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::red), std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->CurrentScene().heightScale, 1.0f);
    view->TrackPlast->setValue(50);
    EXPECT_EQ(view->StatusBar->Text(1), QStringLiteral("Уровень : 50"));
    EXPECT_EQ(view->Urov->text(), QStringLiteral("50"));

    // 0.5 um a pixel, 10 um a layer: a code (a fifth of a layer) is 4 pixels high.
    ASSERT_TRUE(relief::WriteCalibration(file("probe_model.cal"), {0.5, 10.0}));
    view->SetCalibrationFiles(file("probe_model.cal"), QString());
    EXPECT_EQ(view->CurrentScene().heightScale, 4.0f);
    view->ExaggerationBox->setValue(2.0);
    EXPECT_EQ(view->CurrentScene().heightScale, 8.0f);
    view->InvertBtn->click();
    EXPECT_EQ(view->CurrentScene().heightScale, -8.0f);
    view->InvertBtn->click();
    // The level in micrometres: code 50 is 10 layers, 100 um.
    EXPECT_EQ(view->StatusBar->Text(1), QStringLiteral("Уровень : 100 мкм"));
    EXPECT_EQ(view->Urov->text(), QStringLiteral("100"));
    view->TrackPlast->setValue(51);
    EXPECT_EQ(view->StatusBar->Text(1), QStringLiteral("Уровень : 102 мкм"));

    // Drawn so: the 10-layer step stands 10 x 20 = 200 pixels high at x1.00, where the
    // uncalibrated view gives it 50; tilted by 60 degrees it shows sin 60 of that.
    view->ExaggerationBox->setValue(1.0);
    view->AngleX = -60;
    view->Redraw();
    const int tall = viewtest::Drawn(view->GrabView()).height();
    view->SetCalibrationFiles(QString(), QString());
    view->Redraw();
    const int flat = viewtest::Drawn(view->GrabView()).height();
    EXPECT_NEAR(tall - flat, 150 * std::sqrt(3.0) / 2, 6) << tall << " " << flat;
}

TEST_F(FineView, HeightsInFalseColoursFollowTheLegend)
{
    auto view = Shown(viewtest::Step(200, 160), viewtest::Quadrants(200, 160), std::nullopt);
    ASSERT_TRUE(view);
    const QImage before = view->GrabView();
    EXPECT_FALSE(view->HeightColourBtn->isChecked());
    EXPECT_FALSE(view->Legend->isVisible());

    view->HeightColourBtn->click();
    EXPECT_TRUE(view->Legend->isVisible());
    const QImage coloured = view->GrabView();
    const relief::HeightRange range{25.0f, 75.0f};
    const QPoint low = TopViewPoint(*view, 50, 30), high = TopViewPoint(*view, 150, 130);
    EXPECT_TRUE(Near(Pixel(coloured, low.x(), low.y()), relief::HeightColour(25.0f, range)))
        << Pixel(coloured, low.x(), low.y()).name().toStdString();
    EXPECT_TRUE(Near(Pixel(coloured, high.x(), high.y()), relief::HeightColour(75.0f, range)))
        << Pixel(coloured, high.x(), high.y()).name().toStdString();

    view->HeightColourBtn->click();
    EXPECT_FALSE(view->Legend->isVisible());
    EXPECT_TRUE(view->GrabView() == before);
}

// Three plateaus at 4.4, 8.1 and 13.2 layers: each shows in the picture in the colour the legend
// gives its height.
TEST_F(FineView, HeightMapPictureColoursFollowTheLegendsScale)
{
    const relief::HeightMap terraces = Codes(200, 160, [](int x) {
        return x < 70 ? 22.0f : x < 140 ? 40.5f : 66.0f;
    });
    auto view = Shown(viewtest::Flat(200, 160, 20), viewtest::Quadrants(200, 160), terraces);
    ASSERT_TRUE(view);
    Answered saves;
    viewtest::RecordedMessages messages;
    saves.answer = file("map.png");
    view->HeightMapBtn->click();
    EXPECT_EQ(saves.questions, QStringList{QStringLiteral("Сохранить карту высот|PNG (*.png)")});
    EXPECT_TRUE(messages.messages.empty());
    const QImage picture = QImage(saves.answer).convertToFormat(QImage::Format_BGR888);
    ASSERT_FALSE(picture.isNull());
    ASSERT_GT(picture.width(), 200 + relief::kLegendMargin + relief::kLegendBarWidth);
    // The legend's bar beside the map, as high as the map less its margins.
    const int barX = 200 + relief::kLegendMargin + relief::kLegendBarWidth / 2;
    const int bar = 160 - 2 * relief::kLegendMargin;
    const relief::HeightRange range{22.0f, 66.0f};
    QColor seen[3];
    int k = 0;
    for (const auto &[column, code] : {std::pair{30, 22.0f}, std::pair{100, 40.5f}, std::pair{170, 66.0f}}) {
        const QColor onMap = Pixel(picture, column, 80);
        const QColor inLegend = Pixel(picture, barX, relief::LegendRow(code, range, bar));
        EXPECT_TRUE(Near(onMap, inLegend, 10))
            << code << " " << onMap.name().toStdString() << " " << inLegend.name().toStdString();
        seen[k++] = onMap;
    }
    EXPECT_FALSE(Near(seen[0], seen[1], 40));
    EXPECT_FALSE(Near(seen[1], seen[2], 40));
    // The lowest at the bar's foot, the highest at its top.
    EXPECT_TRUE(Near(seen[0], Pixel(picture, barX, relief::kLegendMargin + bar - 1)));
    EXPECT_TRUE(Near(seen[2], Pixel(picture, barX, relief::kLegendMargin)));

    // A cancelled dialog writes nothing.
    saves.answer = QString();
    QFile::remove(file("map.png"));
    view->HeightMapBtn->click();
    EXPECT_FALSE(QFile::exists(file("map.png")));
}

} // namespace
