// Pixels of the rendered view (Mesa under Xvfb), read back with GrabView after the window shows.
#include "Viewer3D.h"
#include "ViewerTestSupport.h"

#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using viewtest::Near;
using viewtest::Pixel;

constexpr double kCos45 = 0.70710678;

// Mesh point (x, y, z) at the default view (tilted -45 degrees about the screen's horizontal
// axis, zoom 1) lands at column w/2 + x, row h/2 - cos45 * (y + z) of the grabbed frame.
QPoint OnScreen(const QImage &frame, double x, double y, double z = 0.0)
{
    return {frame.width() / 2 + static_cast<int>(x), frame.height() / 2 - static_cast<int>(kCos45 * (y + z))};
}

QColor At(const QImage &frame, QPoint p)
{
    return Pixel(frame, p.x(), p.y());
}

TEST(ViewRender, DefaultViewShowsTheImageUprightOnWhite)
{
    // Image row r lies at y = 84 - r, column c at x = c - 100.
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Quadrants(200, 160));
    ASSERT_TRUE(view);
    const QImage frame = view->GrabView();
    ASSERT_EQ(frame.format(), QImage::Format_BGR888);
    ASSERT_EQ(frame.size(), view->View->size() * view->View->devicePixelRatio());

    const QColor white(255, 255, 255);
    for (const QPoint corner : {QPoint(0, 0), QPoint(frame.width() - 1, 0), QPoint(0, frame.height() - 1),
                                QPoint(frame.width() - 1, frame.height() - 1)})
        EXPECT_TRUE(Near(At(frame, corner), white, 0)) << corner.x() << "," << corner.y();

    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -50, 44)), Qt::red));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 50, 44)), Qt::green));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -50, -36)), Qt::blue));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 50, -36)), Qt::yellow));
}

// One mesh unit is one pixel both ways: seen from straight above the 195 x 155 units of the
// quads of a 200 x 160 image keep their proportions.
TEST(ViewRender, ProjectionKeepsTheProportions)
{
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    view->AngleX = 0;
    view->Redraw();
    const QImage frame = view->GrabView();
    const QRect drawn = viewtest::Drawn(frame);
    EXPECT_NEAR(drawn.width(), 195, 1);
    EXPECT_NEAR(drawn.height(), 155, 1);
    EXPECT_NEAR(drawn.left(), frame.width() / 2 - 100, 1);
    EXPECT_NEAR(drawn.top(), frame.height() / 2 - 84, 1);
}

// The top edge leans away and higher points stand higher: rows 0..79 at height 200 and the rest
// at 0 (centre 100) put the top edge at cos45 * (84 + 100) above the centre.
TEST(ViewRender, HigherPointsStandHigher)
{
    const QImage heights = viewtest::Terrace();
    auto view = viewtest::ShownView(heights, viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    ASSERT_EQ(view->HeightCentre, 100.0f);
    const QImage frame = view->GrabView();
    EXPECT_NEAR(viewtest::Drawn(frame).top(), OnScreen(frame, 0, 84, 100).y(), 2);
    EXPECT_NEAR(viewtest::Drawn(frame).bottom(), OnScreen(frame, 0, -71, -100).y(), 2);
}

TEST(ViewRender, PlaneTintsTheReliefBelowTheCuttingLevel)
{
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    view->PlastBtn->click();
    ASSERT_TRUE(view->PlaneShown);
    // Level 99: the plane lies 1 unit below the relief and shows only in its 20-unit margin:
    // 0.6 white + 0.4 (0, 0.5, 0.5).
    const QColor tintedWhite(153, 204, 204);
    const QColor tintedRed(153, 51, 51);
    QImage frame = view->GrabView();
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 0, 0)), Qt::red));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -110, 0)), tintedWhite));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 0, 95)), tintedWhite));

    view->TrackPlast->setValue(101);
    frame = view->GrabView();
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 0, 0)), tintedRed));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -50, 40)), tintedRed));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -110, 0)), tintedWhite));

    view->PlastBtn->click();
    frame = view->GrabView();
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, 0, 0)), Qt::red));
    EXPECT_TRUE(Near(At(frame, OnScreen(frame, -110, 0)), Qt::white, 0));
}

// Fraction of white and of reddish pixels along the frame's middle row, 300 pixels each side.
std::pair<double, double> WhiteAndRed(const QImage &frame)
{
    int white = 0;
    int red = 0;
    const int y = frame.height() / 2;
    for (int x = frame.width() / 2 - 300; x < frame.width() / 2 + 300; ++x) {
        const QColor c = Pixel(frame, x, y);
        if (c.red() > 240 && c.green() > 240 && c.blue() > 240)
            ++white;
        else if (c.red() > 200 && c.green() < 200)
            ++red;
    }
    return {white / 600.0, red / 600.0};
}

TEST(ViewRender, OutlineModeLeavesBackgroundBetweenGridLines)
{
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    view->ToolButton2->click();
    view->ToolButton2->click();
    ASSERT_EQ(view->ViewZoom, 4.0f);
    const auto [whiteFilled, redFilled] = WhiteAndRed(view->GrabView());
    EXPECT_EQ(whiteFilled, 0.0);
    EXPECT_GT(redFilled, 0.99);

    view->SkelBtn->click();
    const auto [whiteGrid, redGrid] = WhiteAndRed(view->GrabView());
    // Lines 2 wide on a 20-pixel grid.
    EXPECT_GT(whiteGrid, 0.5);
    EXPECT_GT(redGrid, 0.05);

    view->SkelBtn->click();
    EXPECT_EQ(WhiteAndRed(view->GrabView()).first, 0.0);
}

TEST(ViewRender, FogGreysTheFarPartOfTheRelief)
{
    const QColor colour(200, 50, 50);
    auto view = viewtest::ShownView(viewtest::Flat(400, 300, 100), viewtest::Filled(400, 300, colour));
    ASSERT_TRUE(view);
    // Image row 10 lies 102 units away from the eye's plane: fog factor exp(-1.02) = 0.36.
    QImage frame = view->GrabView();
    const QPoint far = OnScreen(frame, 0, 144);
    ASSERT_TRUE(Near(At(frame, far), colour));

    view->FogBtn->click();
    frame = view->GrabView();
    const QColor fogged = At(frame, far);
    EXPECT_TRUE(Near(fogged, QColor(154, 100, 100), 12)) << fogged.name().toStdString();
    EXPECT_TRUE(Near(At(frame, {0, 0}), Qt::white, 0));

    view->FogBtn->click();
    EXPECT_TRUE(Near(At(view->GrabView(), far), colour));
}

TEST(ViewRender, LightsAddBlueFromTheRightAndRedFromTheLeft)
{
    const QColor grey(200, 200, 200);
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Filled(200, 160, grey));
    ASSERT_TRUE(view);
    QImage frame = view->GrabView();
    const QPoint centre = OnScreen(frame, 0, 0);
    ASSERT_TRUE(Near(At(frame, centre), grey));

    // Ambient 0.5 of the colour plus each light's diffuse 0.5 at N.L = 0.63.
    view->RiLight->click();
    frame = view->GrabView();
    const QColor lit = At(frame, centre);
    EXPECT_TRUE(Near(lit, QColor(163, 100, 163), 8)) << lit.name().toStdString();
    // The blue light stands on the right: more blue than red there, the reverse on the left.
    const QColor right = At(frame, OnScreen(frame, 90, 0));
    const QColor left = At(frame, OnScreen(frame, -90, 0));
    EXPECT_GT(right.blue(), right.red());
    EXPECT_GT(left.red(), left.blue());

    view->RiLight->click();
    EXPECT_TRUE(Near(At(view->GrabView(), centre), grey));
    // Pressed again, the parameters are sent again and lighting comes back the same.
    view->RiLight->click();
    EXPECT_TRUE(Near(At(view->GrabView(), centre), lit, 1));
}

// Lighting keeps the image's colours at every zoom: each channel of the lit centre is the unlit
// one times the ambient 0.5 plus its light's diffuse 0.5 at N.L = 0.63 (red and blue; green has
// no light), whatever the zoom does to the modelview.
class LitZoomTest : public testing::TestWithParam<float>
{
};

TEST_P(LitZoomTest, LitViewFollowsTheUnlitColours)
{
    const QColor colour(200, 160, 120);
    auto view = viewtest::ShownView(viewtest::Flat(400, 300, 100), viewtest::Filled(400, 300, colour));
    ASSERT_TRUE(view);
    view->ViewZoom = GetParam();
    view->Redraw();
    QImage frame = view->GrabView();
    const QPoint centre = OnScreen(frame, 0, 0);
    const QColor unlit = At(frame, centre);
    ASSERT_TRUE(Near(unlit, colour));

    view->RiLight->click();
    frame = view->GrabView();
    const QColor lit = At(frame, centre);
    const double diffuse = 0.5 + 0.5 * 0.632;
    const QColor expected(static_cast<int>(unlit.red() * diffuse), unlit.green() / 2,
                          static_cast<int>(unlit.blue() * diffuse));
    EXPECT_TRUE(Near(lit, expected, 4))
        << lit.name().toStdString() << " expected " << expected.name().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Zooms, LitZoomTest, testing::Values(0.125f, 1.0f, 4.0f), [](const auto &info) {
    return "Zoom" + std::to_string(static_cast<int>(info.param * 1000));
});

// 1500 x 1100 waves, coloured by position and height: big enough for the coarser meshes at
// small zooms.
std::pair<QImage, QImage> WavySpecimen()
{
    QImage heights(1500, 1100, QImage::Format_BGR888);
    QImage image(1500, 1100, QImage::Format_BGR888);
    for (int y = 0; y < heights.height(); ++y)
        for (int x = 0; x < heights.width(); ++x) {
            const int h = static_cast<int>(127.5 + 127.0 * std::sin(x * 0.02) * std::cos(y * 0.017));
            heights.setPixelColor(x, y, QColor(h, h, h));
            image.setPixelColor(x, y, QColor(x * 255 / 1500, h, y * 255 / 1100));
        }
    return {heights, image};
}

// Drawing the mesh from vertex arrays and leaving out what lies off screen changes no pixel: a
// relief that reaches beyond the view at big zooms, the coarser meshes of small zooms pushed
// partly out of the view, in every look the view has.
TEST(ViewRender, CulledMeshDrawsTheListsPicture)
{
    const auto [heights, image] = WavySpecimen();
    auto view = viewtest::ShownView(heights, image);
    ASSERT_TRUE(view);
    struct Look
    {
        const char *name;
        float zoom;
        int angleX;
        int angleZ;
        QToolButton *button;
        float panX = 0.0f;
    };
    // Each button stays pressed for the rows after it.
    for (const Look &look :
         {Look{"default", 1.0f, -45, 0, nullptr}, Look{"zoom 4", 4.0f, -45, 30, nullptr},
          Look{"small zoom", 0.25f, -60, 10, nullptr},
          Look{"small zoom half out", 0.25f, -45, 20, nullptr, 420.0f},
          Look{"grid", 2.0f, -45, 75, view->SkelBtn}, Look{"grid from above", 4.0f, 0, 0, nullptr},
          Look{"coarse grid half out", 0.5f, -45, 160, nullptr, -300.0f},
          Look{"lights", 2.0f, -30, 200, view->RiLight},
          Look{"lights, small zoom", 0.25f, -45, 250, nullptr, 400.0f},
          Look{"relief light", 1.0f, -45, 300, view->ReliefLightBtn},
          Look{"relief light, small zoom", 0.125f, -45, 30, nullptr, -100.0f},
          Look{"texture", 4.0f, -45, 120, view->TextureBtn},
          Look{"plane and fog", 2.0f, -70, 45, view->PlastBtn}, Look{"fog", 0.5f, -45, 90, view->FogBtn}}) {
        if (look.button)
            look.button->click();
        view->ViewZoom = look.zoom;
        view->AngleX = look.angleX;
        view->AngleZ = look.angleZ;
        view->PanX = look.panX;
        view->Culling = false;
        view->Redraw();
        const QImage whole = view->GrabView();
        view->Culling = true;
        view->Redraw();
        const QImage culled = view->GrabView();
        EXPECT_FALSE(viewtest::Drawn(whole).isEmpty()) << look.name;
        int differ = 0;
        QPoint first;
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x)
                if (whole.pixel(x, y) != culled.pixel(x, y) && differ++ == 0)
                    first = QPoint(x, y);
        EXPECT_TRUE(culled == whole) << look.name << ": " << differ << " pixels differ, first at "
                                     << first.x() << "," << first.y() << " " << std::hex << whole.pixel(first)
                                     << " " << culled.pixel(first);
    }
}

// How a coarser picture of the relief compares with the full one: the pixels both show the
// relief at, the holes of the coarser one (background with its relief on both sides along the
// row and along the column), and the mean difference of a channel where both show it.
struct Likeness
{
    long inside = 0;
    long holes = 0;
    double meanDifference = 0.0;
};

Likeness Compare(const QImage &full, const QImage &coarse)
{
    const auto background = [](const QImage &frame, int x, int y) { return frame.pixel(x, y) == 0xffffffff; };
    // A hole: background in the coarse picture with its relief on both sides along the row
    // and along the column.
    const int w = coarse.width(), h = coarse.height();
    std::vector<int> rowFirst(h, w), rowLast(h, -1), columnFirst(w, h), columnLast(w, -1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (!background(coarse, x, y)) {
                rowFirst[y] = std::min(rowFirst[y], x);
                rowLast[y] = std::max(rowLast[y], x);
                columnFirst[x] = std::min(columnFirst[x], y);
                columnLast[x] = std::max(columnLast[x], y);
            }
    long inside = 0, holes = 0;
    double difference = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (background(coarse, x, y)) {
                holes += x > rowFirst[y] && x < rowLast[y] && y > columnFirst[x] && y < columnLast[x];
                continue;
            }
            if (background(full, x, y))
                continue;
            ++inside;
            const QColor a = viewtest::Pixel(full, x, y);
            const QColor b = viewtest::Pixel(coarse, x, y);
            difference +=
                std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        }
    return {inside, holes, inside ? difference / (3.0 * inside) : 0.0};
}

// Where a cell of the full mesh would be smaller than the screen shows, the coarser mesh gives
// nearly the same picture: about the same outline, no holes, colours close on average, lit or
// not (the grid's coarser spacing is meant to differ).
TEST(ViewRender, CoarserMeshAtSmallZoomsIsCloseToTheFullOne)
{
    const auto [heights, image] = WavySpecimen();
    auto view = viewtest::ShownView(heights, image);
    ASSERT_TRUE(view);
    struct Look
    {
        const char *name;
        float zoom;
        int angleZ;
        QToolButton *button;
    };
    for (const Look &look :
         {Look{"zoom 1/8", 0.125f, 0, nullptr}, Look{"zoom 1/4 turned", 0.25f, 40, nullptr},
          Look{"zoom 1/2 turned", 0.5f, 110, nullptr},
          Look{"relief light", 0.25f, 200, view->ReliefLightBtn}}) {
        if (look.button)
            look.button->click();
        view->ViewZoom = look.zoom;
        view->AngleZ = look.angleZ;
        view->LevelOfDetail = false;
        view->Redraw();
        const QImage full = view->GrabView();
        view->LevelOfDetail = true;
        view->Redraw();
        const QImage coarse = view->GrabView();
        ASSERT_FALSE(viewtest::Drawn(full).isEmpty()) << look.name;
        const auto [inside, holes, meanDifference] = Compare(full, coarse);
        ASSERT_GT(inside, 1000) << look.name;
        EXPECT_EQ(holes, 0) << look.name;
        EXPECT_LT(meanDifference, 4.0) << look.name;
        const QRect a = viewtest::Drawn(full);
        const QRect b = viewtest::Drawn(coarse);
        EXPECT_LE(std::abs(a.left() - b.left()) + std::abs(a.top() - b.top()) +
                      std::abs(a.right() - b.right()) + std::abs(a.bottom() - b.bottom()),
                  8)
            << look.name;
    }
}

// The coarser meshes already made for small zooms are made again from the heights the view is
// given to show: filled and as a grid, the picture is that of a view opened with those heights.
TEST(ViewRender, CoarserMeshesFollowTheHeightsShown)
{
    const auto [heights, image] = WavySpecimen();
    QImage other = heights.mirrored(true, false);
    for (int y = 0; y < other.height(); ++y)
        for (int x = 0; x < other.width(); ++x)
            if ((x / 100 + y / 100) % 2 == 0)
                other.setPixelColor(x, y, QColor(20, 20, 20));
    auto view = viewtest::ShownView(heights, image);
    auto fresh = viewtest::ShownView(other, image);
    ASSERT_TRUE(view && fresh);
    const auto frame = [](TView3D &v, bool grid) {
        v.ViewZoom = 0.25f;
        v.AngleZ = 30;
        if (v.SkelBtn->isChecked() != grid)
            v.SkelBtn->click();
        v.Redraw();
        return v.GrabView();
    };
    // Both coarser meshes of the first heights exist before the heights change.
    const QImage filledBefore = frame(*view, false);
    const QImage gridBefore = frame(*view, true);
    view->ShowLevelled(relief::HeightMap(other));
    ASSERT_TRUE(view->ShowsLevelled());
    for (const bool grid : {true, false}) {
        const QImage shown = frame(*view, grid);
        EXPECT_NE(shown, grid ? gridBefore : filledBefore) << grid;
        EXPECT_TRUE(shown == frame(*fresh, grid)) << grid;
    }
}

// Asked for, a turning drag shows a coarser mesh close to the full one, and the full picture
// comes back when the drag ends; not asked for, the drag shows the full picture.
TEST(ViewRender, CoarserMeshWhileTurningOnlyWhenAskedFor)
{
    const auto [heights, image] = WavySpecimen();
    auto view = viewtest::ShownView(heights, image);
    ASSERT_TRUE(view);
    QWidget *area = view->View;
    const QPoint from(area->width() / 2 + 100, area->height() / 2 - 100);
    const QPoint to = from + QPoint(40, 30);
    const auto dragged = [&] {
        view->AngleX = -45;
        view->AngleZ = 10;
        viewtest::SendMouse(area, QEvent::MouseButtonPress, from, Qt::LeftButton);
        viewtest::SendMouse(area, QEvent::MouseMove, to, Qt::LeftButton);
        return view->GrabView();
    };
    const auto released = [&] {
        viewtest::SendMouse(area, QEvent::MouseButtonRelease, to, Qt::LeftButton);
        return view->GrabView();
    };
    for (QToolButton *button : {static_cast<QToolButton *>(nullptr), view->SkelBtn}) {
        if (button)
            button->click();
        view->CoarseWhileTurning = false;
        const QImage plain = dragged();
        const std::int32_t turned = view->AngleZ;
        ASSERT_NE(turned, 10);
        EXPECT_TRUE(released() == plain);

        view->CoarseWhileTurning = true;
        const QImage coarse = dragged();
        EXPECT_EQ(view->AngleZ, turned);
        EXPECT_FALSE(coarse == plain) << "the drag draws the coarser mesh";
        if (!button) {
            const Likeness likeness = Compare(plain, coarse);
            ASSERT_GT(likeness.inside, 1000);
            EXPECT_EQ(likeness.holes, 0);
            EXPECT_LT(likeness.meanDifference, 4.0);
        }
        EXPECT_TRUE(released() == plain) << "the full picture once the drag ends";
    }
}

} // namespace
