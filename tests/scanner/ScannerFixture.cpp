/*
 * Sets up scans against SANE's test backend and runs one from start to finish. The configuration
 * folder has to be in the environment before SANE first initialises, because SANE reads it then.
 * After that, settings are built as an ordered option list, handed to the scanner layer, and the
 * acquired picture is copied out. The layer keeps its settings, transfer mode and source between
 * calls, so each scan sets the first two and closes the last.
 */
#include "ScannerFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

void UseTestBackend()
{
    // The lambda runs on the first call only; later calls set the variable to the same folder
    // again.
    static QTemporaryDir *dir = [] {
        auto *d = new QTemporaryDir;
        // Without the backend's own settings file its resolution range is broken.
        QFile conf(d->filePath(QStringLiteral("test.conf")));
        if (conf.open(QIODevice::WriteOnly)) {
            // Two devices make test:0 valid, while test:9 stays a missing one.
            conf.write("number_of_devices 2\nmode Gray\ndepth 8\nhand-scanner false\nthree-pass false\n"
                       "three-pass-order RGB\nresolution_min 1.0\nresolution_max 1200.0\n"
                       "resolution_quant 1.0\nresolution 50.0\ntest-picture \"Solid black\"\n"
                       "invert-endianess false\nread-limit false\nread-limit-size 1\nread-delay false\n"
                       "read-delay-duration 1000\nread-status-code \"Default\"\nfuzzy-parameters false\n"
                       "ppl-loss 0\nnon-blocking false\nselect-fd false\nenable-test-options false\n"
                       "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\n"
                       "br_x 80.0\nbr_y 100.0\n");
        }
        QFile dll(d->filePath(QStringLiteral("dll.conf")));
        if (dll.open(QIODevice::WriteOnly))
            dll.write("test\n");
        // Both QFile objects close on return, so their buffered text is on disk before SANE is
        // pointed here.
        return d;
    }();
    // No trailing colon: with one, the system's folder would be searched too.
    qputenv("SANE_CONFIG_DIR", QFile::encodeName(dir->path()));
}

scanner::SourceSettings testSource(const QString &source, const OptionList &extra)
{
    // The area below gives 78 x 98 pixels: 80 mm / 25.4 * 25 dpi = 78.7, cut to 78.
    scanner::SourceSettings s;
    s.device = QStringLiteral("test:0");
    // The backend keeps its option values between openings: every test sets all it relies on.
    s.options = {{QStringLiteral("hand-scanner"), QStringLiteral("false")},
                 {QStringLiteral("source"), source},
                 {QStringLiteral("mode"), QStringLiteral("Color")},
                 {QStringLiteral("depth"), QStringLiteral("8")},
                 {QStringLiteral("three-pass"), QStringLiteral("false")},
                 {QStringLiteral("resolution"), QStringLiteral("25")},
                 {QStringLiteral("tl-x"), QStringLiteral("0")},
                 {QStringLiteral("tl-y"), QStringLiteral("0")},
                 {QStringLiteral("br-x"), QStringLiteral("80")},
                 {QStringLiteral("br-y"), QStringLiteral("100")},
                 {QStringLiteral("test-picture"), QStringLiteral("Color pattern")},
                 {QStringLiteral("read-return-value"), QStringLiteral("Default")},
                 {QStringLiteral("non-blocking"), QStringLiteral("false")},
                 {QStringLiteral("select-fd"), QStringLiteral("false")},
                 {QStringLiteral("read-limit"), QStringLiteral("false")},
                 {QStringLiteral("read-delay"), QStringLiteral("false")}};
    // Nothing is replaced: an extra mode of Gray leaves two mode entries, Color then Gray, and the
    // later one prevails.
    s.options.append(extra);
    return s;
}

QImage scanOnce(const scanner::SourceSettings &settings, Failure *why)
{
    scanner::SetSourceSettings(settings);
    scanner::SetMultiTransfer(false);
    const scanner::ImageHandle handle = scanner::AcquireNext(why);
    QImage image;
    // A zero handle means no image came, and the result stays null.
    if (handle) {
        image = QImage(scanner::ImageWidth(handle), scanner::ImageHeight(handle), QImage::Format_BGR888);
        scanner::DrawImage(image, 0, 0, image.width(), image.height(), handle);
    }
    scanner::ReleaseImage(handle);
    scanner::CloseSource();
    return image;
}
