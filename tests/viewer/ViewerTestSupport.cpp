#include "ViewerTestSupport.h"

#include "Viewer3D.h"

#include <QApplication>
#include <QTest>

#include <cstdlib>

namespace viewtest {

QImage Filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_BGR888);
    image.fill(colour);
    return image;
}

QImage Flat(int width, int height, int h)
{
    return Filled(width, height, QColor(h, h, h));
}

QImage Quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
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

bool Near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QRect Drawn(const QImage &image)
{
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

std::unique_ptr<TView3D> ShownView(const QImage &heights, const QImage &image)
{
    auto view = std::make_unique<TView3D>(nullptr, heights, image);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    QApplication::processEvents();
    return view;
}

QMessageBox::StandardButton RecordedMessages::show(QMessageBox::Icon icon, const QString &caption,
                                                   const QString &text, QMessageBox::StandardButtons buttons)
{
    messages.push_back({icon, caption, text, buttons});
    return QMessageBox::Ok;
}

QString AnsweredDialogs::saveImage(const QString &title, const QString &defaultName)
{
    questions << QStringLiteral("save|%1|%2").arg(title, defaultName);
    return saveAnswer;
}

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
