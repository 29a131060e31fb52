/*
 * Turns a printed PDF into things a test can measure, by running the command-line tools pdftoppm,
 * pdftotext and pdfimages. A tool that fails yields a null or empty result instead of an error, so
 * a caller has to check for that before trusting a comparison. The tests render a page, find its
 * ink with inkBox, and compare that box with onRendering's answer for the same dpi.
 */
#include "PdfPage.h"

#include <QDir>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace {

QByteArray runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

} // namespace

QImage renderPdf(const QString &pdf, int dpi)
{
    // The PNG lives in this folder, so it has to be loaded before the function returns.
    QTemporaryDir dir;
    const QString stem = dir.path() + QStringLiteral("/page");
    QProcess process;
    process.start(QStringLiteral("pdftoppm"),
                  {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-png"),
                   QStringLiteral("-singlefile"), pdf, stem});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    // inkBox reads each row as QRgb, so the pixels must be 32 bits wide.
    return QImage(stem + QStringLiteral(".png")).convertToFormat(QImage::Format_RGB32);
}

QString pdfText(const QString &pdf)
{
    return QString::fromUtf8(runTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}));
}

QString pdfImageEncodings(const QString &pdf)
{
    // Columns: page num type width height color comp bpc enc ...; two header lines.
    const QStringList rows =
        QString::fromUtf8(runTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf}))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList encodings;
    for (qsizetype i = 2; i < rows.size(); ++i) {
        const QStringList columns = rows[i].simplified().split(QLatin1Char(' '));
        if (columns.size() > 8)
            encodings << columns[8];
    }
    return encodings.join(QLatin1Char('\n'));
}

QRect inkBox(const QImage &page, const std::function<bool(QRgb)> &match, QRect within)
{
    if (within.isNull())
        within = page.rect();
    // A search area may reach past the page; clipping keeps the scan inside the image's rows.
    within &= page.rect();
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(page.constScanLine(y));
        for (int x = within.left(); x <= within.right(); ++x) {
            if (!match(row[x]))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // right is still -1 when no pixel matched.
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect onRendering(const QPrinter &printer, const QRect &device, int dpi)
{
    const QRect paint = printer.pageLayout().paintRectPixels(printer.resolution());
    const double scale = double(dpi) / printer.resolution();
    const auto at = [scale](int v) { return int(std::lround(v * scale)); };
    const QRect page = device.translated(paint.topLeft());
    // Rounds the edge just past the last pixel, then steps back by one. At 1200 dpi shown at 100,
    // page pixels 0 to 1199 become 0 to 99.
    return QRect(QPoint(at(page.left()), at(page.top())),
                 QPoint(at(page.right() + 1) - 1, at(page.bottom() + 1) - 1));
}
