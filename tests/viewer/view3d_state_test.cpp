// TView3D's state: the statistics and status texts after construction, the track bar, zoom,
// automatic rotation, the check-style buttons and the mouse drag.
#include "Viewer3D.h"
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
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
            EXPECT_EQ(button->size(), QSize(39, 38));
            EXPECT_EQ(button->iconSize(), QSize(32, 32));
            hints << (button->isCheckable() ? QStringLiteral("check:") : QStringLiteral("push:")) +
                         button->toolTip();
        } else {
            EXPECT_EQ(widget, view.Panel1);
            hints << QStringLiteral("Panel1");
        }
    }
    EXPECT_EQ(hints,
              QStringList({"push:Сохранить проекцию 3D профиля", "push:Распечатать проекцию 3D профиля", "|",
                           "push:Увеличить масштаб просмотра", "push:Исходный масштаб просмотра",
                           "push:Уменьшить масштаб просмотра", "|", "check:Режим автоматического вращения",
                           "|", "check:Режим внешней подсветки", "check:Наложение эффекта тумана", "|",
                           "check:Показать координатную сетку", "check:Показать секущую плоскость", "Panel1",
                           "|", "push:Закрыть трёхмерный просмотр"}));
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

void SendMouse(QWidget *widget, QEvent::Type type, QPoint pos, Qt::MouseButton button)
{
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)),
                      type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// The drag measures the view's own size and centre, in the view's coordinates.
TEST(ViewDrag, TurnsAboutTheHeightAxisWithLeftAndTiltsWithOtherButtons)
{
    auto view = viewtest::ShownView(viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red));
    ASSERT_TRUE(view);
    QWidget *area = view->View;
    const int w = area->width();
    const int h = area->height();
    ASSERT_EQ(view->ViewWidth, static_cast<float>(w));
    ASSERT_EQ(view->ViewHeight, static_cast<float>(h));

    // Without a pressed button nothing turns.
    SendMouse(area, QEvent::MouseMove, {w / 2, h / 4}, Qt::NoButton);
    EXPECT_EQ(view->AngleZ, 0);

    // Half the width to the right above the centre: clockwise, 90 degrees less.
    SendMouse(area, QEvent::MouseButtonPress, {w / 4, h / 4}, Qt::LeftButton);
    EXPECT_TRUE(view->Dragging);
    EXPECT_TRUE(view->DragTurnsZ);
    SendMouse(area, QEvent::MouseMove, {w / 4 + w / 2, h / 4}, Qt::LeftButton);
    const int turned = static_cast<int>(std::trunc(0 - 180.0 * (w / 2) / w)) + 360;
    EXPECT_EQ(view->AngleZ, turned);
    EXPECT_EQ(view->DragFrom, QPoint(w / 4 + w / 2, h / 4));
    SendMouse(area, QEvent::MouseButtonRelease, {w / 4 + w / 2, h / 4}, Qt::LeftButton);
    EXPECT_FALSE(view->Dragging);
    SendMouse(area, QEvent::MouseMove, {0, 0}, Qt::NoButton);
    EXPECT_EQ(view->AngleZ, turned);

    // Right of the centre downwards by half the height with the right button: clockwise tilt.
    SendMouse(area, QEvent::MouseButtonPress, {3 * w / 4, h / 4}, Qt::RightButton);
    EXPECT_FALSE(view->DragTurnsZ);
    SendMouse(area, QEvent::MouseMove, {3 * w / 4, h / 4 + h / 2}, Qt::RightButton);
    EXPECT_EQ(view->AngleX, static_cast<int>(std::trunc(-45 - 180.0 * (h / 2) / h)) + 360);
    EXPECT_EQ(view->AngleZ, turned);
    EXPECT_EQ(view->StatusBar->Text(2),
              QStringLiteral("Угол X(%1) Y(0) Z(%2)").arg(view->AngleX).arg(turned));
    SendMouse(area, QEvent::MouseButtonRelease, {3 * w / 4, h / 4 + h / 2}, Qt::RightButton);
}

TEST(ViewClose, CloseButtonEndsTheModalRunAndFreesTheBitmaps)
{
    TView3D view(nullptr, viewtest::Flat(64, 48, 100), viewtest::Filled(64, 48, Qt::red));
    QTimer::singleShot(0, view.ToolButton8, &QToolButton::click);
    view.exec();
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(view.HeightBmp);
    EXPECT_FALSE(view.ImageBmp);
}

} // namespace
