/*
 * Gives each test a fresh main window over a temporary folder, along with small pictures, files
 * written through SaveImage and exact pixel or byte comparisons.
 */
#include "ImageTabFixture.h"

#include "imgtools.h"

#include <QApplication>
#include <QFile>
#include <QTest>

QImage solidImage(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_BGR888);
    image.fill(colour);
    // The marker is the fill's complement: grey 90 gets a 165 pixel.
    image.setPixelColor(0, 0, QColor(255 - colour.red(), 255 - colour.green(), 255 - colour.blue()));
    return image;
}

void writeImage(const QString &path, const QImage &image)
{
    Failure error;
    // A failed assertion leaves only this function, so imageFile still returns its path.
    ASSERT_TRUE(SaveImage(path, image, &error))
        << path.toStdString() << ": " << error.english().toStdString();
}

bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_BGR888);
    const QImage y = b.convertToFormat(QImage::Format_BGR888);
    for (int row = 0; row < x.height(); ++row) {
        // Compares pixel bytes only, as scan lines are padded to four bytes: 50 pixels fill 150 of
        // 152.
        if (memcmp(x.constScanLine(row), y.constScanLine(row), std::size_t(x.width()) * 3) != 0)
            return false;
    }
    return true;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty array as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void ImageTabTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
}

void ImageTabTest::TearDown()
{
    // Destroys the window while the dialog and message providers are still installed.
    form.reset();
}

QString ImageTabTest::imageFile(const QString &name, const QImage &image)
{
    const QString path = form->ImageDir + name;
    writeImage(path, image);
    return path;
}

void ImageTabTest::showForm(int width, int height)
{
    // The minimum size is the layout's; a bare X server has no window manager to maximise.
    form->resize(width, height);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    QCoreApplication::sendPostedEvents();
}
