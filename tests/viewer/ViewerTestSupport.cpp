/*
 * Builds the synthetic height maps and pictures the viewer's suites compare against, replays mouse
 * input into a widget, reads back the pixels a shown view has drawn, and answers message boxes and
 * file dialogs. Images returned here are Format_BGR888, and Drawn relies on that by walking raw
 * bytes three to a pixel. ShownView puts a window on screen, after which ShownFrame can read its
 * framebuffer. The two providers append each request to a list, so a suite can check afterwards
 * what was asked.
 */
#include "ViewerTestSupport.h"

#include "Viewer3D.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>

namespace viewtest {

QImage Filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_BGR888);
    image.fill(colour);
    return image;
}

// `h` has to lie in 0..255, the range QColor accepts for a channel.
QImage Flat(int width, int height, int h)
{
    return Filled(width, height, QColor(h, h, h));
}

QImage Terrace()
{
    QImage heights = Flat(200, 160, 0);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x)
            heights.setPixelColor(x, y, QColor(200, 200, 200));
    return heights;
}

QImage Step(int width, int height)
{
    // Five codes make a layer, so (75 - 25) / 5 gives the 10 layers. A map no wider than 100 stays
    // flat at 25, since the inner loop never runs.
    QImage map = Flat(width, height, 25);
    for (int y = 0; y < height; ++y)
        for (int x = 100; x < width; ++x)
            map.setPixelColor(x, y, QColor(75, 75, 75));
    return map;
}

void SendMouse(QWidget *widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::KeyboardModifiers modifiers)
{
    // A released button no longer counts as held. During a move `button` is the one held, while
    // the event's own button is NoButton, as Qt reports moves.
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(pos), widget->mapToGlobal(QPointF(pos)),
                      type == QEvent::MouseMove ? Qt::NoButton : button, buttons, modifiers);
    // Delivery is synchronous: the widget's handlers have run by the time this returns.
    QApplication::sendEvent(widget, &event);
}

QImage Quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer halves give the odd column or row to the right or bottom: width 5 has
            // columns 0..1 left and 2..4 right.
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            const QColor colour = bottom ? (right ? QColor(255, 255, 0) : QColor(0, 0, 255))
                                         : (right ? QColor(0, 255, 0) : QColor(255, 0, 0));
            image.setPixelColor(x, y, colour);
        }
    return image;
}

QColor Pixel(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y);
}

// The tolerance is inclusive (with 3, 100 matches 103 but not 104), and alpha is ignored.
bool Near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QRect Drawn(const QImage &image)
{
    // Starts null, and uniting with a null rectangle yields the other one, so an all-white image
    // returns a null box.
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const uchar *row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const uchar *p = row + 3 * x;
            if (p[0] != 255 || p[1] != 255 || p[2] != 255)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// Centre (400, 300); 180 degrees per 800 pixels across, per 600 up.
std::vector<DragCase> DragCases()
{
    // Fractions are dropped after the turn is added, before the wrap: 10 - 67.5 = -57.5 becomes
    // -57, then 303. The wrap starts only above 360: 315 + 45 stays 360, while 350 + 45 = 395
    // becomes 35.
    return {
        // One pixel is 0.225 degrees; right of the centre going up is counter-clockwise.
        DragCase{"SubDegreeUpKeepsAngle", 10, {500, 300}, {501, 299}, true, 10},
        DragCase{"SubDegreeDownLowersByOne", 10, {500, 300}, {501, 301}, true, 9},
        DragCase{"SubDegreeDownAtZeroStaysZero", 0, {500, 300}, {501, 301}, true, 0},
        DragCase{"SubDegreeUpAtZeroStaysZero", 0, {500, 300}, {501, 299}, true, 0},
        DragCase{"LeftButtonVerticalMoveUp", 30, {500, 300}, {500, 200}, true, 30},
        DragCase{"LeftButtonVerticalMoveDown", 30, {500, 300}, {500, 400}, true, 30},
        // Collinear with the centre: turn = 0 counts as clockwise; 200 pixels are 45 degrees.
        DragCase{"ThroughTheCentreLowers", 100, {300, 200}, {500, 400}, true, 55},
        // Across the width uses the width: 300 pixels are 67.5 degrees, truncated toward zero.
        DragCase{"HorizontalStepUsesWidth", 10, {600, 200}, {300, 200}, true, 77},
        DragCase{"NegativeTruncatesTowardZeroThenWraps", 10, {300, 200}, {600, 200}, true, 303},
        DragCase{"WrapAbove360", 350, {600, 200}, {400, 200}, true, 35},
        DragCase{"ExactlyThreeSixtyStays", 315, {600, 200}, {400, 200}, true, 360},
        // Other buttons: the vertical distance over the height, 150 pixels are 45 degrees.
        DragCase{"RightButtonUpTiltsFromMinus45ToZero", -45, {600, 300}, {600, 150}, false, 0},
        DragCase{"RightButtonDownWraps", -45, {600, 300}, {600, 450}, false, 270},
        DragCase{"RightButtonHorizontalMove", 20, {600, 300}, {100, 300}, false, 20},
        // The wrap subtracts 360 once only.
        DragCase{"FarAboveOneTurn", 700, {600, 300}, {600, 150}, false, 385},
    };
}

QImage ShownFrame(TView3D &view)
{
    if (!view.GLView || !view.GLView->Ready())
        return {};
    // Waiting runs the event loop so the pending redraw can happen; reading at once could return
    // the frame before it.
    if (!QTest::qWaitFor([&] { return !view.RedrawPending(); }, 5000))
        return {};
    view.GLView->makeCurrent();
    const qreal ratio = view.GLView->devicePixelRatioF();
    const int width = static_cast<int>(view.GLView->width() * ratio);
    const int height = static_cast<int>(view.GLView->height() * ratio);
    QImage frame(width, height, QImage::Format_RGBA8888);
    // RGBA rows are whole multiples of 4 bytes, so GL's packing matches QImage's rows without
    // padding.
    view.GLView->Gl().glPixelStorei(GL_PACK_ALIGNMENT, 4);
    view.GLView->Gl().glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, frame.bits());
    // GL's rows run from the bottom up.
    return frame.mirrored().convertToFormat(QImage::Format_BGR888);
}

std::unique_ptr<TView3D> ShownView(const QImage &heights, const QImage &image)
{
    auto view = std::make_unique<TView3D>(nullptr, heights, image);
    view->show();
    // Null when the window is not exposed in time, so callers check the pointer before using it.
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    QApplication::processEvents();
    return view;
}

// The answer is OK even if `buttons` does not offer it.
QMessageBox::StandardButton RecordedMessages::show(QMessageBox::Icon icon, const QString &caption,
                                                   const QString &text, QMessageBox::StandardButtons buttons)
{
    messages.push_back({icon, caption, text, buttons});
    return QMessageBox::Ok;
}

QString AnsweredDialogs::saveImage(const QString &title, const QString &defaultName)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside the title is left
    // alone.
    questions << QStringLiteral("save|%1|%2").arg(title, defaultName);
    return saveAnswer;
}

// Returns a null string whatever the other answers hold; the question is still recorded, under
// "open".
QString AnsweredDialogs::openImages(const QString &title, const QString &initialDir)
{
    questions << QStringLiteral("open|%1|%2").arg(title, initialDir);
    return QString();
}

QString AnsweredDialogs::printToPdf(const QString &title, const QString &defaultName)
{
    questions << QStringLiteral("pdf|%1|%2").arg(title, defaultName);
    return pdfAnswer;
}

} // namespace viewtest
