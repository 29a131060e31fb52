/*
 * Turns the current view into a legend image and puts it on the GL frame in three stages. The
 * first measures how far one image pixel reaches on screen, the second paints the bar and the
 * ruler into a transparent image, and the third copies that image to the viewport pixel for pixel.
 * RoundLength picks both the bar's length and the spacing of the ruler's ticks. No state is kept
 * between calls.
 */
#include "ScaleOverlay.h"

#include <QMatrix4x4>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace viewer {

double PixelsPerImagePixel(const relief::Scene &scene, QSize view)
{
    const QMatrix4x4 m =
        relief::ProjectionMatrix(float(view.width()), float(view.height())) * relief::SceneMatrix(scene);
    // The two in-plane axes on screen, in pixels; the longest image of a unit vector of the
    // plane is the larger singular value of that 2 x 2 map.
    const QVector3D o = m.map(QVector3D(0, 0, 0));
    const QVector3D ex = m.map(QVector3D(1, 0, 0)) - o;
    const QVector3D ey = m.map(QVector3D(0, 1, 0)) - o;
    const double a = ex.x() * view.width() / 2.0, c = ex.y() * view.height() / 2.0;
    const double b = ey.x() * view.width() / 2.0, d = ey.y() * view.height() / 2.0;
    // s is the sum of the squared singular values and det their product up to sign, so the formula
    // below yields the larger one. With a = 3, d = 2 and b = c = 0, s is 13 and det is 6; the
    // inner root is 5 and the result sqrt((13 + 5) / 2) = 3. The max keeps rounding from putting a
    // negative number under the root.
    const double s = a * a + b * b + c * c + d * d;
    const double det = a * d - b * c;
    return std::sqrt((s + std::sqrt(std::max(0.0, s * s - 4.0 * det * det))) / 2.0);
}

double RoundLength(double most)
{
    if (!(most > 0.0) || !std::isfinite(most))
        return 0.0;
    const double power = std::pow(10.0, std::floor(std::log10(most)));
    // For 37 the power is 10: 50 is too long, so 20 is returned.
    for (const double f : {5.0, 2.0, 1.0})
        if (f * power <= most)
            return f * power;
    // Reached when rounding in log10 or pow leaves the power just above `most`.
    return power;
}

QImage ScaleLegendImage(QSize view, double pixelsPerImagePixel, const relief::Units &units, double lowCode,
                        double highCode)
{
    QImage image(view, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    if (view.width() < 80 || view.height() < 80 || !(pixelsPerImagePixel > 0.0))
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);
    const QColor ink(0, 0, 0);
    const QColor paper(255, 255, 255, 200);

    // The bar: a round length of at most a fifth of the view.
    const double perPixel = units.Length(1.0);
    const double length = RoundLength(view.width() / 5.0 / pixelsPerImagePixel * perPixel);
    if (length > 0.0) {
        // The rounded length goes back to screen pixels, so the bar is as long as its label says.
        const double barPixels = length / perPixel * pixelsPerImagePixel;
        const QRectF box(10, view.height() - 46, barPixels + 20, 36);
        painter.fillRect(box, paper);
        painter.fillRect(QRectF(box.left() + 10, box.bottom() - 14, barPixels, 5), ink);
        painter.setPen(ink);
        painter.drawText(QRectF(box.left(), box.top() + 2, box.width(), 16), Qt::AlignHCenter,
                         QStringLiteral("%1 %2").arg(relief::Number(length, 6), units.LengthUnit()));
    }

    // The ruler of heights, highest at the top.
    const double low = units.Height(lowCode);
    const double high = units.Height(highCode);
    const double bottom = std::min(low, high), top = std::max(low, high);
    const QRectF box(view.width() - 130, view.height() - 190, 120, 180);
    painter.fillRect(box, paper);
    painter.setPen(ink);
    painter.drawText(QRectF(box.left(), box.top() + 2, box.width(), 16), Qt::AlignHCenter,
                     QStringLiteral("высота, %1").arg(units.HeightUnit()));
    const QLineF ruler(box.left() + 20, box.bottom() - 10, box.left() + 20, box.top() + 26);
    painter.drawLine(ruler);
    const double span = top - bottom;
    const double step = span > 0.0 ? RoundLength(span / 3.0) : 0.0;
    const auto tick = [&](double value) {
        // Equal heights would divide by zero; their mark goes to the middle instead.
        const double t = span > 0.0 ? (value - bottom) / span : 0.5;
        const double y = ruler.y1() + (ruler.y2() - ruler.y1()) * t;
        painter.drawLine(QPointF(ruler.x1() - 4, y), QPointF(ruler.x1() + 4, y));
        painter.drawText(QRectF(ruler.x1() + 8, y - 8, box.right() - ruler.x1() - 10, 16), Qt::AlignLeft,
                         relief::Number(value, 3));
    };
    tick(bottom);
    tick(top);
    // Ticks closer than 0.3 of a step to either end are left out to keep the numbers apart. From 0
    // to 100 the step is 20, and the ticks fall at 20, 40, 60 and 80.
    if (step > 0.0)
        for (double v = std::ceil(bottom / step) * step; v < top - step * 0.3; v += step)
            if (v > bottom + step * 0.3)
                tick(v);
    return image;
}

void DrawOverlay(QOpenGLFunctions_1_1 &gl, const QImage &overlay)
{
    if (overlay.isNull())
        return;
    // glDrawPixels fills rows from the bottom up, while QImage stores the top row first.
    const QImage rows = overlay.convertToFormat(QImage::Format_RGBA8888).mirrored();
    gl.glPushAttrib(GL_ALL_ATTRIB_BITS);
    gl.glMatrixMode(GL_PROJECTION);
    gl.glPushMatrix();
    gl.glLoadIdentity();
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glPushMatrix();
    gl.glLoadIdentity();
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_LIGHTING);
    gl.glDisable(GL_FOG);
    gl.glDisable(GL_TEXTURE_2D);
    gl.glEnable(GL_BLEND);
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, rows.bytesPerLine() / 4);
    gl.glRasterPos2f(-1.0f, -1.0f);
    gl.glDrawPixels(rows.width(), rows.height(), GL_RGBA, GL_UNSIGNED_BYTE, rows.constBits());
    // glPushAttrib does not save the pixel store state, so the row length is put back to its
    // default by hand.
    gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.glPopMatrix();
    gl.glMatrixMode(GL_PROJECTION);
    gl.glPopMatrix();
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glPopAttrib();
}

} // namespace viewer
