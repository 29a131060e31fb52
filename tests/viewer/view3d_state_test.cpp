// TView3D's state: the statistics and status texts after construction, the track bar, zoom,
// automatic rotation, the check-style buttons and the mouse drag.
#include "Viewer3D.h"
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct StatsCase
{
    std::string name;
    std::function<QImage()> heights;
    QString panel0;
    int position;
    int minimum;
    int maximum;
    float heightCentre;
    float planeZ;
    QString urov;
    QString panel1;
    friend void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }
};

// 18 everywhere except one sample of 0 and one of 45: the weighted sum is 17.36.
QImage MinZeroMaxFortyFive()
{
    QImage map = viewtest::Flat(640, 480, 18);
    map.setPixelColor(0, 0, QColor(0, 0, 0));
    map.setPixelColor(5, 5, QColor(45, 45, 45));
    return map;
}

class BuildStatsTest : public testing::TestWithParam<StatsCase>
{
};

TEST_P(BuildStatsTest, SetsTrackBarPanelsAndCentre)
{
    const StatsCase &c = GetParam();
    const QImage heights = c.heights();
    TView3D view(nullptr, heights, viewtest::Filled(heights.width(), heights.height(), Qt::gray));
    EXPECT_EQ(view.StatusBar->Text(0), c.panel0);
    EXPECT_EQ(view.TrackPlast->value(), c.position);
    EXPECT_EQ(view.TrackPlast->minimum(), c.minimum);
    EXPECT_EQ(view.TrackPlast->maximum(), c.maximum);
    EXPECT_FLOAT_EQ(view.HeightCentre, c.heightCentre);
    // The float sum of 12065 terms is a little off the exact quotient.
    EXPECT_NEAR(view.PlaneZ, c.planeZ, 1e-3);
    EXPECT_EQ(view.Urov->text(), c.urov);
    EXPECT_EQ(view.StatusBar->Text(1), c.panel1);
    EXPECT_EQ(view.StatusBar->Text(2), QStringLiteral("Угол X(-45) Y(0) Z(0)"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuildStatsTest,
    testing::Values(
        // Flat h: the sum h * 12065 / 12513 truncates below h, the new minimum h - 1 pulls it up.
        StatsCase{"Flat100", [] { return viewtest::Flat(640, 480, 100); }, "Min:100 Max:100 sH:99", 99, 99,
                  101, 100.0f, -1.0f, "99", "Уровень : 99"},
        StatsCase{"Flat255", [] { return viewtest::Flat(640, 480, 255); }, "Min:255 Max:255 sH:254", 254, 254,
                  256, 255.0f, -1.0f, "254", "Уровень : 254"},
        // Flat 1: the position stays 0, no change handling runs, Urov keeps its design caption
        // and PlaneZ is the weighted sum less the centre.
        StatsCase{"Flat1", [] { return viewtest::Flat(640, 480, 1); }, "Min:1 Max:1 sH:0", 0, 0, 2, 1.0f,
                  12065.0f / 12513.0f - 1.0f, "255", "Уровень : 0"},
        StatsCase{"Flat0", [] { return viewtest::Flat(640, 480, 0); }, "Min:0 Max:0 sH:0", 0, -1, 1, 0.0f,
                  0.0f, "255", "Уровень : 0"},
        // No samples: the minimum 254 pulls the position, the maximum 1 is ignored.
        StatsCase{"Narrow", [] { return viewtest::Flat(5, 100, 77); }, "Min:255 Max:0 sH:254", 254, 254, 260,
                  127.5f, 126.5f, "254", "Уровень : 254"},
        StatsCase{"Low", [] { return viewtest::Flat(100, 5, 77); }, "Min:255 Max:0 sH:254", 254, 254, 260,
                  127.5f, 126.5f, "254", "Уровень : 254"},
        StatsCase{"MinZeroMaxFortyFive", MinZeroMaxFortyFive, "Min:0 Max:45 sH:17", 17, -1, 46, 22.5f, -5.5f,
                  "17", "Уровень : 17"}),
    [](const auto &info) { return info.param.name; });

class ViewState : public testing::Test
{
protected:
    TView3D view{nullptr, viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red)};
};

TEST_F(ViewState, ToolBarHoldsTheButtonsInOrder)
{
    QStringList hints;
    for (QAction *action : view.ToolBar->actions()) {
        if (action->isSeparator()) {
            hints << QStringLiteral("|");
            continue;
        }
        QWidget *widget = view.ToolBar->widgetForAction(action);
        if (auto *button = qobject_cast<QToolButton *>(widget)) {
            const bool picture = button->toolButtonStyle() == Qt::ToolButtonIconOnly;
            if (picture) {
                EXPECT_EQ(button->size(), QSize(39, 38));
                EXPECT_EQ(button->iconSize(), QSize(32, 32));
            }
            hints << (button->isCheckable() ? QStringLiteral("check:") : QStringLiteral("push:")) +
                         (picture ? button->toolTip() : button->text());
        } else if (widget == view.Panel1) {
            hints << QStringLiteral("Panel1");
        } else {
            EXPECT_EQ(widget, view.ExaggerationBox);
            hints << QStringLiteral("exaggeration");
        }
    }
    // The viewer's own buttons, then the measuring additions after the close button.
    EXPECT_EQ(hints, QStringList({"push:Сохранить проекцию 3D профиля",
                                  "push:Распечатать проекцию 3D профиля",
                                  "|",
                                  "push:Увеличить масштаб просмотра",
                                  "push:Исходный масштаб просмотра",
                                  "push:Уменьшить масштаб просмотра",
                                  "|",
                                  "check:Режим автоматического вращения",
                                  "|",
                                  "check:Режим внешней подсветки",
                                  "check:Наложение эффекта тумана",
                                  "|",
                                  "check:Показать координатную сетку",
                                  "check:Показать секущую плоскость",
                                  "Panel1",
                                  "|",
                                  "push:Закрыть трёхмерный просмотр",
                                  "|",
                                  "push:Калибровка",
                                  "push:Экспорт модели",
                                  "check:Рельефное освещение",
                                  "exaggeration",
                                  "check:Инверсия",
                                  "check:Текстура",
                                  "push:Исходный вид",
                                  "check:Шкала и легенда",
                                  "push:Измерения",
                                  "check:Цвет по высоте",
                                  "push:Карта высот"}));
    // Every addition is off at opening.
    for (QToolButton *b :
         {view.ReliefLightBtn, view.InvertBtn, view.TextureBtn, view.ScaleLegendBtn, view.HeightColourBtn})
        EXPECT_FALSE(b->isChecked());
    EXPECT_EQ(view.ExaggerationBox->value(), 1.0);
    EXPECT_EQ(view.ExaggerationBox->minimum(), 0.25);
    EXPECT_EQ(view.ExaggerationBox->maximum(), 20.0);
    EXPECT_EQ(view.Panel1->size(), QSize(315, 38));
    EXPECT_FALSE(view.PlastPanel->isVisibleTo(view.Panel1));
    EXPECT_EQ(view.TrackPlast->toolTip(), QStringLiteral("Уровень секущей плоскости"));
    EXPECT_EQ(view.Timer->interval(), 50);
    EXPECT_FALSE(view.Timer->isActive());
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Трёхмерный просмотр"));
    EXPECT_EQ(view.minimumSize(), QSize(800, 600));
}

TEST_F(ViewState, ZoomStepsStopAtTheLimits)
{
    for (const float expected : {2.0f, 4.0f, 4.0f}) {
        view.ToolButton2->click();
        EXPECT_EQ(view.ViewZoom, expected);
    }
    view.ToolButton3->click();
    EXPECT_EQ(view.ViewZoom, 1.0f);
    for (const float expected : {0.5f, 0.25f, 0.125f, 0.125f}) {
        view.ToolButton5->click();
        EXPECT_EQ(view.ViewZoom, expected);
    }
    view.ToolButton3->click();
    EXPECT_EQ(view.ViewZoom, 1.0f);
}

TEST_F(ViewState, AutomaticRotationWrapsAbove360AndRearmsTheTimer)
{
    view.AutoRotate->click();
    ASSERT_TRUE(view.Timer->isActive());
    view.AngleZ = 355;
    view.TimerTimer();
    EXPECT_EQ(view.AngleZ, 360);
    EXPECT_TRUE(view.Timer->isActive());
    view.TimerTimer();
    EXPECT_EQ(view.AngleZ, 5);
    EXPECT_EQ(view.StatusBar->Text(2), QStringLiteral("Угол X(-45) Y(0) Z(5)"));
    view.AutoRotate->click();
    EXPECT_FALSE(view.Timer->isActive());
}

TEST_F(ViewState, PlaneFollowsTheTrackBar)
{
    view.PlastBtn->click();
    EXPECT_TRUE(view.PlaneShown);
    EXPECT_TRUE(view.PlastPanel->isVisibleTo(view.Panel1));
    // The flat map's range is 99..101: a level outside it is pulled in.
    for (const auto &[wanted, level] : {std::pair{101, 101}, {100, 100}, {30, 99}}) {
        view.TrackPlast->setValue(wanted);
        EXPECT_FLOAT_EQ(view.PlaneZ, static_cast<float>(level) - 100.0f);
        EXPECT_EQ(view.Urov->text(), QString::number(level));
        EXPECT_EQ(view.StatusBar->Text(1), QStringLiteral("Уровень : %1").arg(level));
    }
    view.PlastBtn->click();
    EXPECT_FALSE(view.PlaneShown);
    EXPECT_FALSE(view.PlastPanel->isVisibleTo(view.Panel1));
}

// With XPToggle the handler flips the button itself, on top of the click's own flip.
TEST(ViewXPToggle, CheckButtonsActOnTheFlippedState)
{
    for (const bool xp : {false, true}) {
        TView3D view(nullptr, viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red));
        view.XPToggle = xp;
        view.AutoRotate->click();
        EXPECT_EQ(view.AutoRotate->isChecked(), !xp);
        EXPECT_EQ(view.Timer->isActive(), !xp);
        view.PlastBtn->click();
        EXPECT_EQ(view.PlastBtn->isChecked(), !xp);
        EXPECT_EQ(view.PlaneShown, !xp);
        EXPECT_EQ(view.PlastPanel->isVisibleTo(view.Panel1), !xp);
        view.SkelBtn->click();
        EXPECT_EQ(view.SkelBtn->isChecked(), !xp);
    }
}

// A viewer shown at an outer size of 800 x 600 (a bare Xvfb has no window frame).
std::unique_ptr<TView3D> ShownAt800x600()
{
    auto view = viewtest::ShownView(viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red));
    if (!view)
        return nullptr;
    view->setWindowState(Qt::WindowNoState);
    view->resize(800, 600);
    QApplication::processEvents();
    if (view->frameGeometry().size() != QSize(800, 600))
        return nullptr;
    return view;
}

class WindowDragTest : public testing::TestWithParam<viewtest::DragCase>
{
};

// The drag works in the window's client coordinates and divides by its outer size, not by the
// drawing area's.
TEST_P(WindowDragTest, StepsWithTheWindowsOuterSize)
{
    const viewtest::DragCase &c = GetParam();
    auto view = ShownAt800x600();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->ViewWidth, 800.0f);
    EXPECT_EQ(view->ViewHeight, 600.0f);
    QWidget *area = view->View;
    const QPoint origin = area->mapTo(view.get(), QPoint(0, 0));
    const Qt::MouseButton button = c.aboutHeightAxis ? Qt::LeftButton : Qt::RightButton;
    std::int32_t &angle = c.aboutHeightAxis ? view->AngleZ : view->AngleX;
    angle = c.angle;
    viewtest::SendMouse(area, QEvent::MouseButtonPress, c.from - origin, button);
    EXPECT_EQ(view->DragFrom, c.from);
    viewtest::SendMouse(area, QEvent::MouseMove, c.to - origin, button);
    EXPECT_EQ(angle, c.expected);
    EXPECT_EQ(view->DragFrom, c.to);
    viewtest::SendMouse(area, QEvent::MouseButtonRelease, c.to - origin, button);
    EXPECT_FALSE(view->Dragging);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowDragTest, testing::ValuesIn(viewtest::DragCases()),
                         [](const auto &info) { return info.param.name; });

TEST(ViewDrag, MovesWithoutAPressedButtonTurnNothing)
{
    auto view = ShownAt800x600();
    ASSERT_TRUE(view);
    QWidget *area = view->View;
    viewtest::SendMouse(area, QEvent::MouseMove, {100, 100}, Qt::NoButton);
    viewtest::SendMouse(area, QEvent::MouseButtonPress, {500, 100}, Qt::LeftButton);
    viewtest::SendMouse(area, QEvent::MouseButtonRelease, {500, 100}, Qt::LeftButton);
    viewtest::SendMouse(area, QEvent::MouseMove, {100, 100}, Qt::NoButton);
    EXPECT_EQ(view->AngleZ, 0);
    EXPECT_EQ(view->AngleX, -45);
}

// A click followed quickly by a press-and-drag: Qt reports the second press as a double click.
TEST(ViewDrag, DoubleClickPressStartsADrag)
{
    auto view = ShownAt800x600();
    ASSERT_TRUE(view);
    QWidget *area = view->View;
    const QPoint origin = area->mapTo(view.get(), QPoint(0, 0));
    // Above the centre, 400 pixels to the right: clockwise, 90 degrees less.
    const QPoint from = QPoint(200, 100) - origin;
    const QPoint to = QPoint(600, 100) - origin;
    viewtest::SendMouse(area, QEvent::MouseButtonPress, from, Qt::LeftButton);
    viewtest::SendMouse(area, QEvent::MouseButtonRelease, from, Qt::LeftButton);
    viewtest::SendMouse(area, QEvent::MouseButtonDblClick, from, Qt::LeftButton);
    EXPECT_TRUE(view->Dragging);
    viewtest::SendMouse(area, QEvent::MouseMove, to, Qt::LeftButton);
    EXPECT_EQ(view->AngleZ, 270);
    EXPECT_EQ(view->StatusBar->Text(2), QStringLiteral("Угол X(-45) Y(0) Z(270)"));
}

// Every way of closing ends the modal run through FormClose, which frees the bitmaps.
struct CloseCase
{
    std::string name;
    std::function<void(TView3D &)> close;
    friend void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }
};

class ViewCloseTest : public testing::TestWithParam<CloseCase>
{
};

TEST_P(ViewCloseTest, EndsTheModalRunAndFreesTheBitmaps)
{
    TView3D view(nullptr, viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red));
    bool ran = false;
    QTimer::singleShot(0, &view, [&] {
        ran = true;
        GetParam().close(view);
    });
    // A run that the way of closing does not end is ended here, and the test fails.
    QTimer::singleShot(5000, &view, [&] { view.done(QDialog::Accepted); });
    const int result = view.exec();
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(view.HeightBmp);
    EXPECT_FALSE(view.ImageBmp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewCloseTest,
    testing::Values(CloseCase{"CloseButton", [](TView3D &view) { view.ToolButton8->click(); }},
                    // The window manager's close box reaches the window as a close event.
                    CloseCase{"CloseBox",
                              [](TView3D &view) {
                                  QCloseEvent event;
                                  QApplication::sendEvent(view.windowHandle(), &event);
                              }},
                    CloseCase{"Escape", [](TView3D &view) { QTest::keyClick(&view, Qt::Key_Escape); }}),
    [](const auto &info) { return info.param.name; });

// A click in the track bar's groove beside the thumb moves the level by the page size of 2.
TEST(ViewTrackBar, GrooveClickMovesTheLevelByTwo)
{
    // Heights 0..200: the range is -1..201, the level starts near the weighted mean.
    const QImage heights = viewtest::Terrace();
    auto view = viewtest::ShownView(heights, viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    view->PlastBtn->click();
    QApplication::processEvents();
    TTrackBar *bar = view->TrackPlast;
    ASSERT_TRUE(bar->isVisible());
    const int start = bar->value();
    ASSERT_GT(start, bar->minimum() + 10);
    ASSERT_LT(start, bar->maximum() - 10);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() - 3, bar->height() / 2));
    EXPECT_EQ(bar->value(), start + 2);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(3, bar->height() / 2));
    EXPECT_EQ(bar->value(), start);
    EXPECT_EQ(view->Urov->text(), QString::number(start));
}

} // namespace
