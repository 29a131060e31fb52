// Helpers of the printing suites: a printed PDF page rendered to pixels, where its ink lies,
// and the expected place of a layout rectangle on that rendering.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

class QPrinter;

// Renders the first page of `pdf` with pdftoppm at `dpi`; a null image when that fails.
QImage renderPdf(const QString &pdf, int dpi);
// Text of the PDF (pdftotext), empty when it cannot be read.
QString pdfText(const QString &pdf);
// The encodings of the PDF's images, one a line (pdfimages -list).
QString pdfImageEncodings(const QString &pdf);
// Bounding box of the pixels that `match`, inside `within` (the whole page when null).
QRect inkBox(const QImage &page, const std::function<bool(QRgb)> &match, QRect within = QRect());
// A rectangle in printer device pixels of the paint area, as pixels of a rendering at `dpi`.
QRect onRendering(const QPrinter &printer, const QRect &device, int dpi);

inline bool isRed(QRgb p)
{
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
}
inline bool isDark(QRgb p)
{
    return qRed(p) < 128 && qGreen(p) < 128 && qBlue(p) < 128;
}
