// The interactive level of detail of the shown view (Mesa under Xvfb): a slow renderer is stood
// for by a frame budget no frame can meet, a fast one by a budget every frame meets. Frames are
// read from the view's framebuffer as it was last drawn.
#include "ReliefMath.h"
#include "Viewer3D.h"
#include "ViewerTestSupport.h"
#include "imgtools.h"

#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kSlowRenderer = 1e-9; // seconds a frame may take: none fits
constexpr double kFastRenderer = 1e3;  // every frame fits

// 1500 x 1100: more cells than the level of detail keeps at small zooms.
std::pair<QImage, QImage> Specimen()
{
    QImage heights(1500, 1100, QImage::Format_BGR888);
    QImage image(1500, 1100, QImage::Format_BGR888);
    for (int y = 0; y < heights.height(); ++y) {
        uchar *h = heights.scanLine(y);
        uchar *c = image.scanLine(y);
        for (int x = 0; x < heights.width(); ++x) {
            const auto level = static_cast<uchar>(127.5 + 127.0 * std::sin(x * 0.02) * std::cos(y * 0.017));
            h[3 * x] = h[3 * x + 1] = h[3 * x + 2] = level;
            c[3 * x] = static_cast<uchar>(y * 255 / 1100);
            c[3 * x + 1] = level;
            c[3 * x + 2] = static_cast<uchar>(x * 255 / 1500);
        }
    }
    return {heights, image};
}

// A way of drawing: the zoom and the buttons pressed.
struct Mode
{
    std::string name;
    float zoom;
    std::vector<QToolButton * TView3D::*> buttons;
};

std::vector<Mode> Modes()
{
    return {{"filled", 1.0f, {}},
            {"grid", 1.0f, {&TView3D::SkelBtn}},
            {"grid at a small zoom", 0.25f, {&TView3D::SkelBtn}},
            {"filled at a small zoom", 0.25f, {}},
            {"lights", 2.0f, {&TView3D::RiLight}},
            {"relief light", 1.0f, {&TView3D::ReliefLightBtn}},
            {"cutting plane over the grid", 0.5f, {&TView3D::PlastBtn, &TView3D::SkelBtn}}};
}

// A turned view, the coarsening as the opener sets it without a stored setting, and a view that
// is never turned, both in `mode`.
struct Views
{
    std::unique_ptr<TView3D> turned;
    std::unique_ptr<TView3D> still;
};

Views ShownViews(const Mode &mode, double budget, std::optional<bool> setting = std::nullopt)
{
    static const auto specimen = Specimen();
    Views views{viewtest::ShownView(specimen.first, specimen.second),
                viewtest::ShownView(specimen.first, specimen.second)};
    if (!views.turned || !views.still)
        return {};
    // Side by side: a window under another is not drawn when it asks to be.
    views.still->move(views.turned->x(), views.turned->frameGeometry().bottom() + 1);
    if (!QTest::qWaitForWindowExposed(views.turned.get()) || !QTest::qWaitForWindowExposed(views.still.get()))
        return {};
    for (TView3D *view : {views.turned.get(), views.still.get()}) {
        view->ApplyCoarsening(setting);
        view->TurningBudget = budget;
        // A loaded machine does not hold the pointer still for the view unless a test asks it to.
        view->SettleMs = 60000;
        view->ViewZoom = mode.zoom;
        view->AngleZ = 10;
        for (QToolButton *TView3D::*button : mode.buttons)
            (view->*button)->click();
        // The picture before the turn, which the view measures as it draws it.
        view->Redraw();
    }
    return views;
}

// The still view's frame at the turned view's angles and zoom.
QImage StillFrame(TView3D &still, const TView3D &turned)
{
    still.AngleX = turned.AngleX;
    still.AngleZ = turned.AngleZ;
    still.ViewZoom = turned.ViewZoom;
    still.Redraw();
    return viewtest::ShownFrame(still);
}

// The mesh step of the frame the view shows, once its last Redraw is drawn.
int StepShown(TView3D &view)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.RedrawPending(); }, 5000));
    return view.PaintedStep();
}

QPoint DragStart(const TView3D &view)
{
    return {view.View->width() / 2 + 150, view.View->height() / 2 - 100};
}

void Press(TView3D &view)
{
    viewtest::SendMouse(view.View, QEvent::MouseButtonPress, DragStart(view), Qt::LeftButton);
}

void Move(TView3D &view, QPoint by)
{
    viewtest::SendMouse(view.View, QEvent::MouseMove, DragStart(view) + by, Qt::LeftButton);
}

void Release(TView3D &view, QPoint by)
{
    viewtest::SendMouse(view.View, QEvent::MouseButtonRelease, DragStart(view) + by, Qt::LeftButton);
}

// A slow renderer turns a coarser mesh in every way of drawing; once the button is released the
// frame is, pixel for pixel, the one of a view that never turned.
TEST(ViewTurning, AfterATurnTheFrameIsTheUnturnedOne)
{
    for (const Mode &mode : Modes()) {
        Views views = ShownViews(mode, kSlowRenderer);
        ASSERT_TRUE(views.turned) << mode.name;
        TView3D &turned = *views.turned;
        const QImage before = StillFrame(*views.still, turned);
        const int stillStep = StepShown(*views.still);

        Press(turned);
        for (const QPoint by : {QPoint(-30, 20), QPoint(-60, 50)}) {
            Move(turned, by);
            EXPECT_GT(StepShown(turned), stillStep) << mode.name;
            EXPECT_NE(viewtest::ShownFrame(turned), StillFrame(*views.still, turned)) << mode.name;
        }
        ASSERT_NE(turned.AngleZ, 10) << mode.name;
        Release(turned, QPoint(-60, 50));
        EXPECT_EQ(StepShown(turned), stillStep) << mode.name;
        const QImage after = StillFrame(*views.still, turned);
        EXPECT_NE(after, before) << mode.name << ": the relief turned";
        EXPECT_TRUE(viewtest::ShownFrame(turned) == after) << mode.name;
    }
}

// Each way of turning ends in the full picture by itself: the pointer held still, the wheel
// left alone, the automatic rotation switched off.
TEST(ViewTurning, EveryWayOfTurningEndsInTheFullPicture)
{
    struct Turn
    {
        std::string name;
        std::function<void(TView3D &)> start;
        std::function<void(TView3D &)> end; // nothing: the view settles by itself
    };
    const std::vector<Turn> turns{
        {"drag held still",
         [](TView3D &v) {
             Press(v);
             Move(v, QPoint(-40, 30));
         },
         nullptr},
        {"wheel", [](TView3D &v) { v.WheelZoom(120); }, nullptr},
        {"automatic rotation",
         [](TView3D &v) {
             v.AutoRotate->click();
             v.TimerTimer();
         },
         [](TView3D &v) { v.AutoRotate->click(); }},
    };
    const Mode grid = Modes()[1];
    for (const Turn &turn : turns) {
        Views views = ShownViews(grid, kSlowRenderer);
        ASSERT_TRUE(views.turned) << turn.name;
        TView3D &turned = *views.turned;
        turn.start(turned);
        const int coarse = StepShown(turned);
        StillFrame(*views.still, turned);
        ASSERT_GT(coarse, StepShown(*views.still)) << turn.name;
        if (turn.end)
            turn.end(turned);
        else {
            // Once more, and then nothing for a fifth of a second.
            turned.SettleMs = 200;
            turn.start(turned);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !turned.Turning() && !turned.RedrawPending(); }, 5000))
                << turn.name;
        }
        const QImage still = StillFrame(*views.still, turned);
        EXPECT_EQ(StepShown(turned), StepShown(*views.still)) << turn.name;
        EXPECT_TRUE(viewtest::ShownFrame(turned) == still) << turn.name;
        if (turned.Dragging)
            Release(turned, QPoint(-40, 30));
    }
}

// A projection saved while the view turns is the full picture, and the view goes on turning.
TEST(ViewTurning, SavedProjectionIsTheFullPicture)
{
    QTemporaryDir dir;
    viewtest::AnsweredDialogs dialogs;
    dialogs.saveAnswer = dir.filePath(QStringLiteral("projection.png"));
    Views views = ShownViews(Modes()[1], kSlowRenderer);
    ASSERT_TRUE(views.turned);
    TView3D &turned = *views.turned;
    turned.AutoRotate->click();
    turned.TimerTimer();
    ASSERT_GT(StepShown(turned), relief::kSampleStep * 2);
    turned.ToolButton6->click();
    QImage saved;
    ASSERT_TRUE(imgtools::LoadImage(dialogs.saveAnswer, saved));
    EXPECT_TRUE(saved.convertToFormat(QImage::Format_BGR888) == StillFrame(*views.still, turned));
    turned.TimerTimer();
    EXPECT_GT(StepShown(turned), relief::kSampleStep * 2);
    turned.AutoRotate->click();
}

// With frames that fit the budget nothing changes: every turning frame is the full picture.
TEST(ViewTurning, FastFramesTurnAtFullDetail)
{
    for (const Mode &mode : Modes()) {
        Views views = ShownViews(mode, kFastRenderer);
        ASSERT_TRUE(views.turned) << mode.name;
        TView3D &turned = *views.turned;
        Press(turned);
        for (const QPoint by : {QPoint(-30, 20), QPoint(-60, 50)}) {
            Move(turned, by);
            EXPECT_TRUE(viewtest::ShownFrame(turned) == StillFrame(*views.still, turned)) << mode.name;
            EXPECT_EQ(StepShown(turned), StepShown(*views.still)) << mode.name;
        }
        Release(turned, QPoint(-60, 50));
    }
}

// coarseWhileTurning=false: however slow the frames, every one of them, turning or not, small
// zoom or not, is the mesh of every fifth pixel.
TEST(ViewTurning, CoarseningOffNeverDrawsACoarserMesh)
{
    for (const Mode &mode : Modes()) {
        Views views = ShownViews(mode, kSlowRenderer, false);
        ASSERT_TRUE(views.turned) << mode.name;
        TView3D &turned = *views.turned;
        turned.Redraw();
        EXPECT_EQ(StepShown(turned), relief::kSampleStep) << mode.name;
        Press(turned);
        for (const QPoint by : {QPoint(-30, 20), QPoint(-60, 50)}) {
            Move(turned, by);
            EXPECT_EQ(StepShown(turned), relief::kSampleStep) << mode.name;
        }
        EXPECT_TRUE(viewtest::ShownFrame(turned) == StillFrame(*views.still, turned)) << mode.name;
        Release(turned, QPoint(-60, 50));
        turned.WheelZoom(-120);
        EXPECT_EQ(StepShown(turned), relief::kSampleStep) << mode.name;
        turned.AutoRotate->click();
        turned.TimerTimer();
        EXPECT_EQ(StepShown(turned), relief::kSampleStep) << mode.name;
        turned.AutoRotate->click();
    }
}

} // namespace
