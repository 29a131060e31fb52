/*
 * Paints the tool bar pictures, the program icon and the splash picture in code. The functions in
 * the two picture tables each draw on a 32 x 32 grid; render scales that grid to a pixel size, hot
 * and disabled derive two more states from the result, and makeIcon bundles them. MainGlyph and
 * ViewerGlyph pick a picture by its index and keep finished icons in caches that fill one icon at
 * a time and are freed together. SplashPicture takes its own path through a shaded relief,
 * computed from a height function and painted from back to front.
 */
#include "Glyphs.h"

#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace glyphs {
namespace {

// Every picture is drawn on a 32 x 32 grid and rendered at 32 and 64 pixels (high-DPI screens).
using DrawFn = void (*)(QPainter &);

const QColor kOutline(38, 44, 58);

// Round joins keep sharp corners from growing spikes, which would be conspicuous at 32 pixels.
QPen outlinePen(qreal width = 1.0, QColor colour = kOutline)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The limits are in the picture's own coordinates, not relative to the shape, so callers pass the
// shape's top and bottom. Beyond them the end colours continue.
QLinearGradient vertical(qreal top, qreal bottom, QColor a, QColor b)
{
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    return g;
}

QLinearGradient diagonal(QRectF r, QColor a, QColor b)
{
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    return g;
}

// Closing the subpath joins the last point to the first, so the outline has no gap there.
QPainterPath polygonPath(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    path.closeSubpath();
    return path;
}

// --- shared pieces ------------------------------------------------------------------------

void floppy(QPainter &p)
{
    // Edges lie on half units: a line one unit wide centred on 3.5 covers 3 to 4, which is one
    // whole pixel at size 32 and stays sharp.
    QPainterPath body;
    body.moveTo(5, 3.5);
    body.lineTo(25, 3.5);
    body.lineTo(28.5, 7);
    body.lineTo(28.5, 27);
    body.quadTo(28.5, 28.5, 27, 28.5);
    body.lineTo(5, 28.5);
    body.quadTo(3.5, 28.5, 3.5, 27);
    body.lineTo(3.5, 5);
    body.quadTo(3.5, 3.5, 5, 3.5);
    p.setPen(outlinePen(1.0, QColor(16, 34, 80)));
    p.setBrush(diagonal(QRectF(3, 3, 26, 26), QColor(86, 138, 226), QColor(28, 64, 156)));
    p.drawPath(body);
    // Metal shutter with its slot.
    p.setPen(outlinePen(0.8, QColor(70, 76, 90)));
    p.setBrush(vertical(3.5, 12, QColor(236, 238, 242), QColor(168, 174, 186)));
    p.drawRect(QRectF(9.5, 3.5, 13, 8.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 56, 96));
    p.drawRect(QRectF(17.5, 5, 3, 5.5));
}

// Kept apart from floppy so that each save picture can put its own content on the label; it must
// be called after floppy, which would otherwise cover it.
void floppyLabel(QPainter &p)
{
    p.setPen(outlinePen(0.8, QColor(120, 126, 140)));
    p.setBrush(QColor(250, 250, 246));
    p.drawRoundedRect(QRectF(7.5, 15.5, 17, 11.5), 1, 1);
}

// The lens is centred on (13, 13), and the zoom pictures place their signs around that point after
// calling this. Pen and brush are left changed, so callers set their own.
void magnifier(QPainter &p)
{
    // Handle first, so the rim covers its end.
    p.setPen(QPen(QColor(58, 40, 26), 5.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(20.5, 20.5), QPointF(27.5, 27.5));
    // A lighter stroke half as wide over the dark one leaves a dark border of 1.3 units on each
    // side of the handle.
    p.setPen(QPen(QColor(150, 104, 62), 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(21, 21), QPointF(27, 27));
    // The gradient's centre lies up and to the left of the lens centre, which reads as a
    // reflection on curved glass.
    QRadialGradient glass(QPointF(10.5, 9.5), 12);
    glass.setColorAt(0, QColor(255, 255, 255, 250));
    glass.setColorAt(0.45, QColor(210, 234, 252, 235));
    glass.setColorAt(1, QColor(132, 184, 230, 235));
    p.setBrush(glass);
    p.setPen(QPen(QColor(70, 78, 92), 2.4));
    p.drawEllipse(QPointF(13, 13), 9.2, 9.2);
    p.setPen(QPen(QColor(190, 198, 210), 0.8));
    p.setBrush(Qt::NoBrush);
    // The rim covers radii 8 to 10.4; this thin light line at 10.3 brightens its outer edge.
    p.drawEllipse(QPointF(13, 13), 10.3, 10.3);
}

// One colour for the signs inside the lens keeps the three zoom pictures alike; only the width is
// varied.
QPen symbolPen(qreal width = 2.6)
{
    return QPen(QColor(20, 60, 150), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void printer(QPainter &p)
{
    // Paper waiting at the top.
    p.setPen(outlinePen(0.8, QColor(110, 114, 124)));
    p.setBrush(QColor(252, 252, 252));
    // The sheet reaches down to 13.5 while the body starts at 11.5, so the body, drawn next, hides
    // its lower end.
    p.drawRect(QRectF(9, 3.5, 14, 10));
    // Body.
    p.setPen(outlinePen(1.0));
    p.setBrush(vertical(11, 24, QColor(214, 218, 226), QColor(120, 126, 140)));
    p.drawRoundedRect(QRectF(3.5, 11.5, 25, 12), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 74, 84));
    p.drawRect(QRectF(7.5, 19, 17, 2));
    p.setBrush(QColor(60, 210, 80));
    p.drawEllipse(QPointF(24.5, 15), 1.4, 1.4);
    // The printed sheet.
    p.setPen(outlinePen(0.8, QColor(110, 114, 124)));
    p.setBrush(QColor(255, 255, 255));
    // The sheet starts at 20, within the dark slot from 19 to 21, and so seems to come out of it.
    p.drawRect(QRectF(8.5, 20, 15, 9));
    p.setPen(QPen(QColor(80, 130, 210), 1.1));
    p.drawLine(QPointF(11, 23.2), QPointF(21, 23.2));
    p.drawLine(QPointF(11, 26), QPointF(18, 26));
}

// A landscape picture in a white frame.
void picture(QPainter &p, QRectF r)
{
    p.setPen(outlinePen(1.0, QColor(70, 78, 96)));
    p.setBrush(QColor(252, 252, 252));
    p.drawRect(r);
    // Everything inside the frame is placed as a fraction of this inner rectangle, which lets the
    // close pictures use the same landscape at different sizes.
    const QRectF in = r.adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(in.top(), in.bottom(), QColor(110, 180, 246), QColor(200, 230, 252)));
    p.drawRect(in);
    p.setBrush(QColor(255, 206, 60));
    // Both radii come from the height, so the sun stays round whatever the rectangle's
    // proportions.
    p.drawEllipse(QPointF(in.right() - in.width() * 0.25, in.top() + in.height() * 0.3), in.height() * 0.16,
                  in.height() * 0.16);
    QPainterPath hills;
    hills.moveTo(in.left(), in.bottom());
    hills.lineTo(in.left(), in.top() + in.height() * 0.7);
    hills.quadTo(in.left() + in.width() * 0.3, in.top() + in.height() * 0.2, in.left() + in.width() * 0.55,
                 in.top() + in.height() * 0.65);
    hills.quadTo(in.left() + in.width() * 0.8, in.top() + in.height() * 0.45, in.right(),
                 in.top() + in.height() * 0.6);
    hills.lineTo(in.right(), in.bottom());
    hills.closeSubpath();
    p.setBrush(vertical(in.top(), in.bottom(), QColor(70, 170, 70), QColor(30, 110, 40)));
    p.drawPath(hills);
}

// White cross on a red disc.
void redCross(QPainter &p, QPointF centre, qreal radius)
{
    QRadialGradient red(centre - QPointF(radius * 0.35, radius * 0.35), radius * 1.4);
    red.setColorAt(0, QColor(255, 120, 100));
    red.setColorAt(1, QColor(178, 20, 20));
    p.setPen(outlinePen(1.0, QColor(110, 10, 10)));
    p.setBrush(red);
    p.drawEllipse(centre, radius, radius);
    // All measures follow the radius. At 10 the arms end 4.2 units from the centre on each axis,
    // about 5.9 along the diagonal, and the stroke is 3.2 wide, which stays well inside the disc.
    const qreal a = radius * 0.42;
    p.setPen(QPen(Qt::white, radius * 0.32, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(-a, -a), centre + QPointF(a, a));
    p.drawLine(centre + QPointF(-a, a), centre + QPointF(a, -a));
}

// Colour of a relief height 0..1, from deep blue through green and yellow to red.
QColor heightColour(double h)
{
    static const std::array<QColor, 5> stops = {QColor(28, 60, 170), QColor(0, 160, 210), QColor(50, 186, 80),
                                                QColor(240, 210, 50), QColor(222, 72, 40)};
    h = std::clamp(h, 0.0, 1.0) * (stops.size() - 1);
    // The limit keeps h = 1 in the last interval with t = 1 and so avoids reading past the final
    // stop. For 0.6 the scaled value is 2.4, so i = 2 and t = 0.4, giving the colour (126, 196,
    // 68) between green and yellow.
    const auto i = std::min<std::size_t>(std::size_t(h), stops.size() - 2);
    const double t = h - double(i);
    auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
    return QColor(mix(stops[i].red(), stops[i + 1].red()), mix(stops[i].green(), stops[i + 1].green()),
                  mix(stops[i].blue(), stops[i + 1].blue()));
}

// A small hill in false colours standing in rect's lower part.
void hill(QPainter &p, QRectF r)
{
    QPainterPath path;
    path.moveTo(r.left(), r.bottom());
    // The control points lie level with the curve's ends, so the slope is flat at the foot and at
    // the summit, and the two halves meet without a corner.
    path.cubicTo(r.left() + r.width() * 0.25, r.bottom(), r.left() + r.width() * 0.2, r.top(), r.center().x(),
                 r.top());
    path.cubicTo(r.right() - r.width() * 0.2, r.top(), r.right() - r.width() * 0.25, r.bottom(), r.right(),
                 r.bottom());
    path.closeSubpath();
    // The gradient runs upwards from the bottom, so its position equals the relative height; the
    // five stops fall exactly on those of heightColour.
    QLinearGradient g(0, r.bottom(), 0, r.top());
    for (int i = 0; i <= 4; ++i)
        g.setColorAt(i / 4.0, heightColour(i / 4.0));
    p.setPen(outlinePen(0.8, QColor(40, 40, 60)));
    p.setBrush(g);
    p.drawPath(path);
}

// --- main window pictures -----------------------------------------------------------------

void drawSaveAs(QPainter &p)
{
    floppy(p);
    floppyLabel(p);
    p.setPen(QPen(QColor(150, 160, 180), 1.0));
    p.drawLine(QPointF(10, 19), QPointF(22, 19));
    p.drawLine(QPointF(10, 22), QPointF(22, 22));
    // The pencil of "save as".
    p.save();
    // The pencil is drawn upright around the origin and then turned, so its coordinates stay
    // simple. Its tip at (0, 6) lands near (26.2, 26.2). The save and restore around it keep the
    // turn from affecting anything drawn afterwards.
    p.translate(22, 22);
    p.rotate(-45);
    p.setPen(outlinePen(0.8));
    p.setBrush(QColor(250, 190, 60));
    p.drawRect(QRectF(-2, -9, 4, 11));
    p.setBrush(QColor(240, 208, 160));
    p.drawPath(polygonPath({{-2, 2}, {2, 2}, {0, 6}}));
    p.setBrush(QColor(230, 110, 120));
    p.drawRect(QRectF(-2, -11, 4, 2));
    p.restore();
}

void drawAbout(QPainter &p)
{
    QRadialGradient blue(QPointF(11, 9), 20);
    blue.setColorAt(0, QColor(130, 186, 255));
    blue.setColorAt(1, QColor(16, 74, 176));
    p.setPen(outlinePen(1.0, QColor(10, 40, 110)));
    p.setBrush(blue);
    p.drawEllipse(QPointF(16, 16), 13.5, 13.5);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(16, 9), 2.5, 2.5);
    // Stem, foot and serif of the letter i form one polygon; separate rectangles could show faint
    // seams under antialiasing.
    p.drawPath(polygonPath({{12.5, 13.5},
                            {18, 13.5},
                            {18, 22.5},
                            {20, 22.5},
                            {20, 25},
                            {12, 25},
                            {12, 22.5},
                            {14, 22.5},
                            {14, 16},
                            {12.5, 16}}));
}

void drawExit(QPainter &p)
{
    QRadialGradient red(QPointF(11, 9), 22);
    red.setColorAt(0, QColor(255, 128, 108));
    red.setColorAt(1, QColor(170, 18, 18));
    p.setPen(outlinePen(1.0, QColor(100, 8, 8)));
    p.setBrush(red);
    p.drawEllipse(QPointF(16, 16), 13.5, 13.5);
    p.setPen(QPen(Qt::white, 2.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. From 125
    // degrees a run of 290 ends at 55, leaving a gap of 70 degrees centred on the top for the
    // vertical stroke.
    p.drawArc(QRectF(8.5, 9.5, 15, 15), 125 * 16, 290 * 16);
    p.drawLine(QPointF(16, 7), QPointF(16, 15.5));
}

void drawOpen(QPainter &p)
{
    // Back of the folder with its tab.
    p.setPen(outlinePen(1.0, QColor(120, 80, 10)));
    p.setBrush(vertical(5, 27, QColor(232, 176, 52), QColor(190, 128, 20)));
    p.drawPath(polygonPath({{3, 7}, {11, 7}, {13.5, 9.5}, {26, 9.5}, {26, 27}, {3, 27}}));
    // A sheet inside.
    p.setPen(outlinePen(0.7, QColor(140, 140, 140)));
    p.setBrush(QColor(255, 255, 255));
    p.drawRect(QRectF(6.5, 11.5, 17, 12));
    // The open front flap.
    p.setPen(outlinePen(1.0, QColor(120, 80, 10)));
    p.setBrush(vertical(14, 27, QColor(255, 226, 120), QColor(236, 174, 44)));
    // The flap shares the folder's bottom left corner but leans to the right at the top, which
    // makes the folder look open. It is painted last and covers the lower part of the sheet.
    p.drawPath(polygonPath({{7.5, 14.5}, {30, 14.5}, {25.5, 27}, {3, 27}}));
}

void drawPrint(QPainter &p)
{
    printer(p);
}

void drawCloseImage(QPainter &p)
{
    picture(p, QRectF(2.5, 4.5, 22, 18));
    // The disc overlaps the picture's lower right corner and must be drawn after it.
    redCross(p, QPointF(23, 23), 6.8);
}

void drawZoomIn(QPainter &p)
{
    magnifier(p);
    p.setPen(symbolPen());
    p.drawLine(QPointF(8.5, 13), QPointF(17.5, 13));
    p.drawLine(QPointF(13, 8.5), QPointF(13, 17.5));
}

void drawOriginalScale(QPainter &p)
{
    magnifier(p);
    // A thinner pen than for the plus and minus, since two digits and a colon have to fit into the
    // same lens.
    p.setPen(symbolPen(1.9));
    // "1:1"
    p.drawLine(QPointF(8.4, 9.8), QPointF(10, 8.6));
    p.drawLine(QPointF(10, 8.6), QPointF(10, 17.4));
    p.drawLine(QPointF(15.9, 9.8), QPointF(17.5, 8.6));
    p.drawLine(QPointF(17.5, 8.6), QPointF(17.5, 17.4));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 60, 150));
    p.drawEllipse(QPointF(13.6, 11), 1.15, 1.15);
    p.drawEllipse(QPointF(13.6, 15.5), 1.15, 1.15);
}

void drawZoomOut(QPainter &p)
{
    magnifier(p);
    p.setPen(symbolPen());
    p.drawLine(QPointF(8.5, 13), QPointF(17.5, 13));
}

// y is the height of the plate's left and right corners; the top face reaches 6 units above and
// below it.
void layerPlate(QPainter &p, qreal y, QColor colour)
{
    const QColor side = colour.darker(150);
    p.setPen(outlinePen(0.8, colour.darker(260)));
    p.setBrush(side);
    // The side is a band 2.2 units deep below the two front edges. The top face is painted
    // afterwards along the same edges and closes the join.
    p.drawPath(
        polygonPath({{2.5, y}, {16, y + 6}, {29.5, y}, {29.5, y + 2.2}, {16, y + 8.2}, {2.5, y + 2.2}}));
    QLinearGradient top(2.5, y - 6, 29.5, y + 6);
    top.setColorAt(0, colour.lighter(135));
    top.setColorAt(1, colour);
    p.setBrush(top);
    p.drawPath(polygonPath({{2.5, y}, {16, y - 6}, {29.5, y}, {16, y + 6}}));
}

void drawLayers(QPainter &p)
{
    // The plates go from the lowest to the highest so that each covers part of the one beneath.
    // Their distance of 6 exceeds the thickness of 2.2, which leaves a visible gap.
    layerPlate(p, 22, QColor(40, 90, 200));
    layerPlate(p, 16, QColor(40, 170, 90));
    layerPlate(p, 10, QColor(236, 150, 30));
    // The sharp result on top: a dot of focus.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawEllipse(QPointF(16, 10), 3.2, 1.6);
}

void drawView3D(QPainter &p)
{
    // The three visible faces share the centre corner, and the seven named points are reused for
    // the grid lines, so moving one keeps faces and lines together.
    const QPointF top(16, 3), left(3.5, 10), right(28.5, 10), centre(16, 17);
    const QPointF bottomLeft(3.5, 23), bottomRight(28.5, 23), bottom(16, 30);
    p.setPen(outlinePen(1.0, QColor(14, 40, 96)));
    p.setBrush(vertical(10, 30, QColor(76, 146, 236), QColor(36, 96, 196)));
    p.drawPath(polygonPath({left, centre, bottom, bottomLeft}));
    p.setBrush(vertical(10, 30, QColor(40, 98, 196), QColor(18, 58, 140)));
    p.drawPath(polygonPath({centre, right, bottomRight, bottom}));
    QLinearGradient lid(left, right);
    lid.setColorAt(0, QColor(196, 230, 255));
    lid.setColorAt(1, QColor(120, 186, 250));
    p.setBrush(lid);
    p.drawPath(polygonPath({top, right, centre, left}));
    // Grid lines over the faces give the depth away at small sizes.
    p.setPen(QPen(QColor(255, 255, 255, 110), 0.7));
    // Two lines at one and two thirds in each direction split every face into nine fields. Each
    // line joins points at the same fraction of two opposite edges and so follows the slant of the
    // face.
    for (int i = 1; i < 3; ++i) {
        const qreal t = i / 3.0;
        p.drawLine(left + (centre - left) * t, bottomLeft + (bottom - bottomLeft) * t);
        p.drawLine(centre + (right - centre) * t, bottom + (bottomRight - bottom) * t);
        p.drawLine(left + (bottomLeft - left) * t, centre + (bottom - centre) * t);
        p.drawLine(centre + (bottom - centre) * t, right + (bottomRight - right) * t);
        p.drawLine(left + (top - left) * t, centre + (right - centre) * t);
        p.drawLine(top + (right - top) * t, left + (centre - left) * t);
    }
}

void drawScan(QPainter &p)
{
    // The lid, raised at the back.
    p.setPen(outlinePen(1.0));
    p.setBrush(vertical(3, 13, QColor(244, 246, 250), QColor(178, 184, 198)));
    p.drawPath(polygonPath({{7.5, 3.5}, {24.5, 3.5}, {27, 12.5}, {5, 12.5}}));
    // Glass on top of the body, a document on it and the green scanning light across.
    p.setBrush(vertical(12, 19, QColor(54, 78, 120), QColor(24, 36, 62)));
    p.drawPath(polygonPath({{5, 12.5}, {27, 12.5}, {29.5, 19.5}, {2.5, 19.5}}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 250, 250));
    p.drawPath(polygonPath({{7.5, 13.5}, {17, 13.5}, {17.8, 18.5}, {6, 18.5}}));
    // The wide translucent stroke beneath the narrow bright one gives a glow. Flat caps end the
    // light exactly at the given x, just inside the slanting edges of the glass; round ones would
    // stick out.
    p.setPen(QPen(QColor(110, 255, 130, 110), 3.2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(4.1, 16), QPointF(27.9, 16));
    p.setPen(QPen(QColor(170, 255, 180), 1.1, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(4.1, 16), QPointF(27.9, 16));
    // Front of the body.
    p.setPen(outlinePen(1.0));
    p.setBrush(vertical(19, 28, QColor(206, 210, 220), QColor(116, 122, 138)));
    p.drawRoundedRect(QRectF(2.5, 19.5, 27, 8), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 220, 90));
    p.drawEllipse(QPointF(25.5, 23.5), 1.3, 1.3);
    p.setBrush(QColor(84, 90, 104));
    p.drawRect(QRectF(5.5, 22.8, 10, 1.5));
}

void drawCapturing(QPainter &p)
{
    p.setPen(outlinePen(1.0, QColor(20, 22, 28)));
    p.setBrush(vertical(6, 27, QColor(120, 126, 140), QColor(44, 48, 58)));
    // The viewfinder hump reaches down to 10.5 and the body starts at 8.5, so drawing the body
    // second hides the hump's lower edge.
    p.drawRoundedRect(QRectF(8.5, 5.5, 10, 5), 1.5, 1.5);
    p.drawRoundedRect(QRectF(2.5, 8.5, 27, 19), 3, 3);
    QRadialGradient lens(QPointF(13.5, 16), 8);
    lens.setColorAt(0, QColor(140, 190, 255));
    lens.setColorAt(0.5, QColor(30, 60, 120));
    lens.setColorAt(1, QColor(8, 12, 24));
    p.setPen(QPen(QColor(190, 196, 210), 1.6));
    p.setBrush(lens);
    p.drawEllipse(QPointF(15, 18), 6.3, 6.3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(13, 16), 1.5, 1.5);
    // The red recording light.
    QRadialGradient glow(QPointF(25, 12.5), 4.5);
    glow.setColorAt(0, QColor(255, 90, 70));
    glow.setColorAt(0.6, QColor(230, 20, 20));
    glow.setColorAt(1, QColor(160, 0, 0));
    p.setPen(outlinePen(0.8, QColor(90, 0, 0)));
    p.setBrush(glow);
    p.drawEllipse(QPointF(25, 12.5), 3.2, 3.2);
}

void drawSettings(QPainter &p)
{
    constexpr int teeth = 8;
    QPainterPath gear;
    // Eight teeth of four points make 32 points, 11.25 degrees apart. In each group the second and
    // third lie on the outer radius of 13.5 and the other two on 10.2.
    for (int i = 0; i < teeth * 4; ++i) {
        // Each tooth: rise, top, fall, root.
        const double angle = (i - 0.5) * std::numbers::pi / (teeth * 2);
        const double radius = (i % 4 == 1 || i % 4 == 2) ? 13.5 : 10.2;
        const QPointF point(16 + radius * std::cos(angle), 16 + radius * std::sin(angle));
        if (i == 0)
            gear.moveTo(point);
        else
            gear.lineTo(point);
    }
    gear.closeSubpath();
    gear.addEllipse(QPointF(16, 16), 4.2, 4.2);
    // With the odd-even rule the ellipse inside the outline stays unfilled, whichever way either
    // of them runs, and becomes the hole in the hub.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(outlinePen(1.0, QColor(30, 36, 50)));
    p.setBrush(diagonal(QRectF(3, 3, 26, 26), QColor(206, 214, 228), QColor(92, 104, 128)));
    p.drawPath(gear);
    p.setPen(QPen(QColor(255, 255, 255, 120), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(16, 16), 7.2, 7.2);
}

void drawCloseAll(QPainter &p)
{
    picture(p, QRectF(1.5, 2.5, 19, 15));
    picture(p, QRectF(6.5, 8.5, 19, 15));
    redCross(p, QPointF(23.5, 23.5), 6.8);
}

// --- relief viewer pictures ---------------------------------------------------------------

void drawFog(QPainter &p)
{
    hill(p, QRectF(1.5, 6, 29, 22));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const qreal y = 15 + i * 5;
        QPainterPath wave;
        wave.moveTo(2, y);
        wave.cubicTo(8, y - 3, 12, y + 3, 17, y);
        wave.cubicTo(22, y - 3, 26, y + 3, 30, y);
        // Each band is stroked twice along the same path: the darker, wider stroke leaves a rim of
        // 0.7 units around the light one, so the fog stands out from the hill and from a pale tool
        // bar.
        p.setPen(QPen(QColor(120, 130, 146, 200), 3.6, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(wave);
        p.setPen(QPen(QColor(246, 248, 252, 235), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(wave);
    }
}

void drawLight(QPainter &p)
{
    // Rays.
    p.setPen(QPen(QColor(255, 160, 20), 1.8, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 7; ++i) {
        // The angles run from 180 to 360 degrees in steps of 30. As y grows downwards, their sines
        // point up, so the rays fan out over the upper half and leave the base free.
        const double angle = std::numbers::pi * (1.0 + i / 6.0);
        const QPointF dir(std::cos(angle), std::sin(angle));
        p.drawLine(QPointF(16, 12) + dir * 10.5, QPointF(16, 12) + dir * 13.5);
    }
    // Glass.
    QRadialGradient glass(QPointF(13.5, 9), 10);
    glass.setColorAt(0, QColor(255, 255, 230));
    glass.setColorAt(0.6, QColor(255, 226, 80));
    glass.setColorAt(1, QColor(236, 160, 10));
    p.setPen(outlinePen(1.0, QColor(140, 90, 0)));
    p.setBrush(glass);
    QPainterPath bulb;
    bulb.moveTo(12.5, 21);
    bulb.cubicTo(12.5, 17, 8, 16, 8, 11.5);
    bulb.cubicTo(8, 7, 11.5, 4, 16, 4);
    bulb.cubicTo(20.5, 4, 24, 7, 24, 11.5);
    bulb.cubicTo(24, 16, 19.5, 17, 19.5, 21);
    bulb.closeSubpath();
    p.drawPath(bulb);
    // Screw base.
    p.setPen(outlinePen(0.8, QColor(50, 54, 64)));
    p.setBrush(vertical(21, 28, QColor(210, 214, 222), QColor(110, 116, 128)));
    p.drawRoundedRect(QRectF(12, 21, 8, 5.5), 1, 1);
    p.drawLine(QPointF(12, 23.7), QPointF(20, 23.7));
    p.setBrush(QColor(60, 64, 72));
    p.drawRoundedRect(QRectF(14, 26.5, 4, 2.5), 1, 1);
}

// A wavy surface seen from above at an angle, as the outline mode draws it.
QPointF surfacePoint(double u, double v)
{
    // A rounded bump, 6.5 units high at the middle and fading towards the edges. It is subtracted
    // from y below because the screen's y grows downwards; u = v = 0.5 lands on (16, 16).
    const double z = 6.5 * std::exp(-((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5)) * 9.0);
    const double x = 1.5 + u * 21 + v * 8;
    const double y = 27.5 - v * 13 + u * 3 - z;
    return QPointF(x, y);
}

void drawGrid(QPainter &p)
{
    constexpr int lines = 6;
    constexpr int steps = 24;
    p.setBrush(Qt::NoBrush);
    // All the white halos are drawn before any blue line. Drawing each line complete in turn would
    // let a later halo cut through the blue lines already there.
    for (int pass = 0; pass < 2; ++pass) {
        p.setPen(pass == 0 ? QPen(QColor(255, 255, 255, 220), 2.8) : QPen(QColor(20, 76, 180), 1.3));
        for (int i = 0; i <= lines; ++i) {
            QPainterPath along, across;
            for (int s = 0; s <= steps; ++s) {
                // k selects the grid line and t moves along it. Swapping the two gives the
                // crossing line, so one loop builds both families of seven.
                const double t = double(s) / steps, k = double(i) / lines;
                if (s == 0) {
                    along.moveTo(surfacePoint(t, k));
                    across.moveTo(surfacePoint(k, t));
                } else {
                    along.lineTo(surfacePoint(t, k));
                    across.lineTo(surfacePoint(k, t));
                }
            }
            p.drawPath(along);
            p.drawPath(across);
        }
    }
}

void drawCuttingPlane(QPainter &p)
{
    hill(p, QRectF(1.5, 5, 29, 23));
    // A translucent level plane through the hill.
    p.setPen(outlinePen(1.0, QColor(0, 90, 120)));
    // The brush's partial opacity lets the hill, painted first, show through the plane.
    p.setBrush(QColor(120, 230, 255, 150));
    p.drawPath(polygonPath({{1.5, 19}, {8.5, 13}, {30.5, 13}, {23.5, 19}}));
    p.setPen(QPen(QColor(255, 255, 255, 200), 0.8));
    p.drawLine(QPointF(9.5, 13.8), QPointF(29, 13.8));
}

void drawAutoRotation(QPainter &p)
{
    // A flat cap ends the arc exactly where the base of the arrow head begins.
    QPen arc(QColor(20, 130, 60), 3.0, Qt::SolidLine, Qt::FlatCap);
    p.setPen(arc);
    p.setBrush(Qt::NoBrush);
    const QRectF ring(4, 4, 24, 24);
    p.drawArc(ring, 200 * 16, 290 * 16);
    // Arrow head where the arc ends, at 130 degrees, pointing along its counter-clockwise run.
    const double end = (200.0 + 290.0) * std::numbers::pi / 180.0;
    // The sine is subtracted because Qt's angles run counter-clockwise while y grows downwards. At
    // 130 degrees this gives about (8.3, 6.8).
    const QPointF tip(16 + 12 * std::cos(end), 16 - 12 * std::sin(end));
    const QPointF tangent(-std::sin(end), -std::cos(end)); // direction of travel on screen
    const QPointF normal(tangent.y(), -tangent.x());
    p.setPen(outlinePen(0.8, QColor(10, 80, 30)));
    p.setBrush(QColor(30, 170, 80));
    // The variable tip marks the middle of the head's base; the point itself lies 5 units further
    // along the direction of travel.
    p.drawPath(polygonPath({tip + tangent * 5, tip + normal * 4.2, tip - normal * 4.2}));
    // The relief being turned.
    hill(p, QRectF(9.5, 10, 13, 11));
}

void drawSaveProjection(QPainter &p)
{
    floppy(p);
    floppyLabel(p);
    // The hill takes the place of written lines and fits inside the label, which spans 7.5 to 24.5
    // across and 15.5 to 27 down.
    hill(p, QRectF(9, 17, 14, 9));
}

void drawClose(QPainter &p)
{
    redCross(p, QPointF(16, 16), 13.5);
}

// Indexed as the tool bars use them.
const std::array<DrawFn, kMainCount> kMainPictures = {
    drawSaveAs,     drawAbout,  drawExit,          drawOpen,     drawPrint,
    drawCloseImage, drawZoomIn, drawOriginalScale, drawZoomOut,  drawLayers,
    drawView3D,     drawScan,   drawCapturing,     drawSettings, drawCloseAll};

// The position in the table is the index passed to ViewerGlyph, so reordering changes which button
// shows which picture. With fewer entries than kViewerCount the rest would be null pointers, and
// cachedIcon would call them.
const std::array<DrawFn, kViewerCount> kViewerPictures = {
    drawFog,     drawLight,        drawGrid,           drawCuttingPlane, drawOriginalScale, drawZoomIn,
    drawZoomOut, drawAutoRotation, drawSaveProjection, drawClose,        drawPrint};

// --- states -------------------------------------------------------------------------------

QImage render(DrawFn draw, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything is painted with
    // transparency.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // This maps the 32-unit grid to the wanted size: at 64 pixels a unit covers two. The shapes
    // are drawn afresh at each size rather than enlarged from a bitmap.
    p.scale(size / 32.0, size / 32.0);
    draw(p);
    return image;
}

// Hot: lighter and a little more vivid, so the picture under the pointer lights up.
QImage hot(const QImage &normal)
{
    // The rendered image has its colours multiplied by their opacity. Converting to plain ARGB
    // restores the true colours, so half-transparent edge pixels are brightened by the same rule
    // as solid ones, and it leaves the normal image untouched.
    QImage image = normal.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            QColor c = QColor::fromRgba(row[x]);
            if (c.alpha() == 0)
                continue;
            float h, s, v, a;
            c.getHsvF(&h, &s, &v, &a);
            // A value of 0.5 rises to 0.65. The constant part lifts black as well, and the limits
            // hold bright colours at 1. A grey has zero saturation, which the factor leaves at
            // zero, so it gains no tint.
            c.setHsvF(h, std::min(1.0f, s * 1.1f), std::min(1.0f, v * 1.18f + 0.06f), a);
            row[x] = c.rgba();
        }
    }
    return image;
}

// Disabled: flat grey at reduced contrast and opacity.
QImage disabled(const QImage &normal)
{
    QImage image = normal.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = row[x];
            // Black becomes 120 and white 220, which squeezes the contrast into the middle greys;
            // full opacity of 255 drops to 153.
            const int grey = 120 + qGray(px) * 100 / 255;
            row[x] = qRgba(grey, grey, grey, qAlpha(px) * 3 / 5);
        }
    }
    return image;
}

QIcon makeIcon(DrawFn draw)
{
    QIcon icon;
    // The larger size is there for screens that draw the icon with more pixels. Each size gets all
    // three states, six pixmaps in total.
    for (int size : {32, 64}) {
        const QImage normal = render(draw, size);
        icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal);
        icon.addPixmap(QPixmap::fromImage(hot(normal)), QIcon::Active);
        icon.addPixmap(QPixmap::fromImage(disabled(normal)), QIcon::Disabled);
    }
    return icon;
}

// Built on first use, on the UI thread; freed with the application (pixmaps must not outlive it).
std::array<QIcon, kMainCount> *mainCache = nullptr;
std::array<QIcon, kViewerCount> *viewerCache = nullptr;

// Runs when the application object is destroyed. Resetting the pointers leaves both caches in
// their unused state, so a later request would build them again instead of reading freed memory.
void freeCaches()
{
    delete mainCache;
    mainCache = nullptr;
    delete viewerCache;
    viewerCache = nullptr;
}

// The cache pointer is taken by reference so that the first call can set it. Sharing N ties the
// table and its cache to the same length at compile time.
template <std::size_t N>
QIcon cachedIcon(std::array<QIcon, N> *&cache, const std::array<DrawFn, N> &pictures, int index)
{
    // The sign is tested before the conversion to an unsigned type. An index outside the table
    // gives an empty icon and does not create the cache.
    if (index < 0 || std::size_t(index) >= N)
        return QIcon();
    if (cache == nullptr) {
        // With both caches absent nothing has been registered yet. When the second cache is
        // created the first already exists, so the clean-up is not registered twice.
        if (mainCache == nullptr && viewerCache == nullptr)
            qAddPostRoutine(freeCaches);
        cache = new std::array<QIcon, N>;
    }
    QIcon &icon = (*cache)[std::size_t(index)];
    // Only the icon asked for is drawn; a null entry means that it has not been needed so far.
    if (icon.isNull())
        icon = makeIcon(pictures[std::size_t(index)]);
    return icon;
}

// --- splash picture -----------------------------------------------------------------------

// Deterministic lattice noise in 0..1.
double hash2(int x, int y)
{
    // Unsigned arithmetic wraps by definition, so negative and large coordinates give repeatable
    // values too.
    std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    // The lowest 24 bits are divided by their largest value, so both 0 and 1 can occur.
    return double((h ^ (h >> 16)) & 0xffffff) / double(0xffffff);
}

double valueNoise(double x, double y)
{
    // Floor, unlike a plain cast, rounds negative values down: -0.3 belongs to cell -1 with a
    // fraction of 0.7, so the noise stays continuous across zero.
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    const double fx = x - ix, fy = y - iy;
    // The curve 3t² - 2t³ has no slope at 0 and 1, so neighbouring cells join without visible
    // creases; 0.25 becomes about 0.156.
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double a = hash2(ix, iy), b = hash2(ix + 1, iy), c = hash2(ix, iy + 1), d = hash2(ix + 1, iy + 1);
    return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

// The result is 1 inside lo..hi and 0 outside, with soft flanks lying inside the limits: for 0.36,
// 0.64 and an edge of 0.05 the full value holds from 0.41 to 0.59. The edge must be above zero.
double smoothBox(double u, double lo, double hi, double edge)
{
    auto step = [](double t) {
        t = std::clamp(t, 0.0, 1.0);
        return t * t * (3 - 2 * t);
    };
    return step((u - lo) / edge) * step((hi - u) / edge);
}

// The specimen: a chip on a board with solder bumps, tracks and a grainy surface; 0..1.
double specimenHeight(double u, double v)
{
    double h = 0.1 + 0.04 * std::sin(u * 7.0) * std::cos(v * 5.0);
    h += 0.45 * smoothBox(u, 0.36, 0.64, 0.05) * smoothBox(v, 0.38, 0.66, 0.05);
    static constexpr double bumps[][2] = {{0.18, 0.24}, {0.18, 0.52}, {0.18, 0.8},
                                          {0.82, 0.24}, {0.82, 0.52}, {0.82, 0.8}};
    for (const auto &b : bumps) {
        const double du = u - b[0], dv = v - b[1];
        h += 0.32 * std::exp(-(du * du + dv * dv) / (2 * 0.045 * 0.045));
    }
    for (double track : {0.24, 0.52, 0.8}) {
        // The second factor removes the track where the chip stands, so the tracks run from the
        // bumps to the chip and do not add to its height.
        const double along = smoothBox(u, 0.2, 0.8, 0.02) * (1 - smoothBox(u, 0.36, 0.64, 0.02));
        h += 0.07 * along * smoothBox(v, track - 0.02, track + 0.02, 0.012);
    }
    // Taking 0.5 off centres the noise, so the grain roughens the surface by up to 0.025 and
    // 0.0125 either way without raising it.
    h += 0.05 * (valueNoise(u * 38, v * 38) - 0.5) + 0.025 * (valueNoise(u * 90, v * 90) - 0.5);
    return std::clamp(h, 0.0, 1.0);
}

struct Vec3
{
    double x, y, z;
};

// The vector must not be zero, as its length is the divisor.
Vec3 normalised(Vec3 a)
{
    const double n = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return {a.x / n, a.y / n, a.z / n};
}

double dot(Vec3 a, Vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

void drawRelief(QPainter &p)
{
    constexpr int nu = 150, nv = 110;
    constexpr double width = 2.0, depth = 1.5, amplitude = 0.4;
    const double yaw = 0.5, elevation = 0.62;
    const double cy = std::cos(yaw), sy = std::sin(yaw), ce = std::cos(elevation), se = std::sin(elevation);
    const Vec3 light = normalised({-0.55, -0.35, 0.75});
    const Vec3 eye = {0, -ce, se}; // towards the viewer

    // The heights belong to the corners of the cells, hence one more than nu and nv in each
    // direction.
    std::vector<double> heights((nu + 1) * (nv + 1));
    for (int j = 0; j <= nv; ++j)
        for (int i = 0; i <= nu; ++i)
            heights[j * (nu + 1) + i] = specimenHeight(double(i) / nu, double(j) / nv);
    // The grid becomes coordinates centred on the origin, so the turn runs about the specimen's
    // middle. Row 0 gets the largest y, the far side before turning.
    auto world = [&](int i, int j) {
        return Vec3{(double(i) / nu - 0.5) * width, (0.5 - double(j) / nv) * depth,
                    heights[j * (nu + 1) + i] * amplitude};
    };
    auto rotate = [&](Vec3 w) { return Vec3{w.x * cy - w.y * sy, w.x * sy + w.y * cy, w.z}; };
    auto screen = [&](Vec3 w) {
        // A parallel projection without perspective: after the turn, height and distance both move
        // a point up the screen in proportions set by the elevation, at 138 units to one unit of
        // the model.
        const Vec3 r = rotate(w);
        return QPointF(204 + 138 * r.x, 200 - 138 * (r.y * se + r.z * ce));
    };

    struct Quad
    {
        double depth;
        int i, j;
    };
    std::vector<Quad> quads;
    quads.reserve(nu * nv);
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            // The stored depth is the negative of the position along the direction to the viewer,
            // so larger means further away. It is taken at one corner of the cell.
            const Vec3 r = rotate(world(i, j));
            quads.push_back({r.y * ce - r.z * se, i, j});
        }
    // Far cells come first so that nearer ones paint over them, which takes the place of a depth
    // buffer. The stable sort keeps cells of equal depth in grid order, so the picture comes out
    // the same each time.
    std::stable_sort(quads.begin(), quads.end(),
                     [](const Quad &a, const Quad &b) { return a.depth > b.depth; });

    // Smoothed edges of adjoining cells would let the background shine through as a fine mesh. The
    // outline in the cell's own colour covers remaining gaps.
    p.setRenderHint(QPainter::Antialiasing, false);
    for (const Quad &q : quads) {
        const Vec3 a = world(q.i, q.j), b = world(q.i + 1, q.j), c = world(q.i + 1, q.j + 1),
                   d = world(q.i, q.j + 1);
        // The four corners need not lie in one plane, so the normal is taken from the cell's two
        // diagonals, which uses all of them.
        const Vec3 du{c.x - a.x, c.y - a.y, c.z - a.z}, dv{b.x - d.x, b.y - d.y, b.z - d.z};
        const Vec3 n = normalised(
            rotate({du.y * dv.z - du.z * dv.y, du.z * dv.x - du.x * dv.z, du.x * dv.y - du.y * dv.x}));
        // The light turns with the specimen, so changing the yaw keeps the same slopes lit.
        const Vec3 l = rotate(light);
        const double diffuse = std::max(0.0, dot(n, l) * (n.z < 0 ? -1 : 1));
        // The highlight peaks where the normal lies halfway between the light and the viewer. The
        // power of 40 keeps it narrow, and the factor limits it to 0.35.
        const Vec3 half = normalised({l.x + eye.x, l.y + eye.y, l.z + eye.z});
        const double specular = std::pow(std::max(0.0, dot(n, half)), 40) * 0.35;
        const double h = heights[q.j * (nu + 1) + q.i];
        // Heights from 0.04 to 0.6 are stretched over the whole colour scale; heightColour clamps
        // whatever falls outside.
        const QColor base = heightColour((h - 0.04) / 0.56);
        const double grain = 0.92 + 0.16 * valueNoise(q.i * 0.9, q.j * 0.9);
        const double shade = (0.28 + 0.8 * diffuse) * grain;
        // The shade scales the base colour, while the highlight adds the same amount to each
        // channel and so tends to white. The clamp is needed because the sum can pass 255.
        auto channel = [&](int v) { return std::clamp(int(v * shade + 255 * specular), 0, 255); };
        const QColor colour(channel(base.red()), channel(base.green()), channel(base.blue()));
        p.setPen(QPen(colour, 0.9));
        p.setBrush(colour);
        p.drawPolygon(QPolygonF({screen(a), screen(b), screen(c), screen(d)}));
    }
    // Smoothing is switched back on because the title and the line are painted with the same
    // painter afterwards.
    p.setRenderHint(QPainter::Antialiasing, true);
}

void drawSplash(QPainter &p)
{
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(16, 30, 62));
    sky.setColorAt(0.55, QColor(8, 16, 36));
    sky.setColorAt(1, QColor(2, 6, 14));
    p.fillRect(QRectF(0, 0, 400, 300), sky);
    QRadialGradient halo(QPointF(200, 210), 210);
    // The outer stop keeps the same colour at zero opacity, so the halo fades into the sky without
    // a visible rim.
    halo.setColorAt(0, QColor(60, 110, 190, 90));
    halo.setColorAt(1, QColor(60, 110, 190, 0));
    p.fillRect(QRectF(0, 0, 400, 300), halo);

    drawRelief(p);

    QFont title(QStringLiteral("DejaVu Sans"));
    // Sizes in pixels rather than points keep the text in proportion to the picture whatever the
    // screen's resolution setting.
    title.setPixelSize(30);
    title.setBold(true);
    QFont subtitle(QStringLiteral("DejaVu Sans"));
    subtitle.setPixelSize(15);
    const QString name = QStringLiteral("VARNIK Focalis 3D");
    const QString method = QStringLiteral("Метод послойной микроскопии");
    p.setFont(title);
    // The dark copy, offset by two units, goes first and becomes the shadow of the bright text.
    p.setPen(QColor(0, 0, 0, 160));
    p.drawText(QPointF(23, 49), name);
    p.setPen(QColor(240, 244, 252));
    p.drawText(QPointF(21, 47), name);
    p.setFont(subtitle);
    p.setPen(QColor(150, 200, 255));
    p.drawText(QPointF(23, 72), method);
    p.setPen(QPen(QColor(150, 200, 255, 140), 1.0));
    p.drawLine(QPointF(22, 82), QPointF(300, 82));
}

} // namespace

QIcon MainGlyph(int index)
{
    return cachedIcon(mainCache, kMainPictures, index);
}

// An index outside the table yields an empty icon. Must be called while the application object
// exists, since icons hold pixmaps.
QIcon ViewerGlyph(int index)
{
    return cachedIcon(viewerCache, kViewerPictures, index);
}

QImage ProgramIcon(int size)
{
    // Rendered on each call at exactly the requested size, without the caches or the other button
    // states.
    return render(drawView3D, size);
}

QImage SplashPicture()
{
    // Drawn at twice the size and reduced, which smooths the relief's facets.
    QImage large(800, 600, QImage::Format_RGB32);
    {
        // The inner block ends the painter before the image is read for scaling. The picture is
        // laid out in 400 x 300 units, and the factor of 2 fills the larger image.
        QPainter p(&large);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(2, 2);
        drawSplash(p);
    }
    // Each resulting pixel blends about four drawn ones, which supplies the smoothing that
    // drawRelief switches off for its cells.
    return large.scaled(400, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace glyphs
