#include "imgtools.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cstdint>
#include <cstdlib>

namespace imgtools {
namespace {

quint32 le32(const QByteArray &d, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(d.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint16 le16(const QByteArray &d, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(d.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

// Qt's decoders accept a file whose pixel data is cut short (they pad or only warn), so the
// structure that proves completeness is checked before decoding.
bool looksComplete(const QByteArray &data, QString *why)
{
    if (data.startsWith("BM")) {
        if (data.size() < 26) {
            *why = QStringLiteral("BMP header is cut short");
            return false;
        }
        const quint32 offBits = le32(data, 10);
        const quint32 infoSize = le32(data, 14);
        qint64 width = 0, height = 0;
        quint32 bits = 0, compression = 0;
        if (infoSize == 12) {
            width = le16(data, 18);
            height = le16(data, 20);
            bits = le16(data, 24);
        } else if (data.size() >= 34) {
            width = qint32(le32(data, 18));
            height = qint32(le32(data, 22));
            bits = le16(data, 28);
            compression = le32(data, 30);
        } else {
            *why = QStringLiteral("BMP header is cut short");
            return false;
        }
        // Run-length encoded data has no size that follows from the header.
        if (compression == 0 || compression == 3 || compression == 6) {
            const qint64 stride = ((std::llabs(width) * bits + 31) / 32) * 4;
            const qint64 needed = qint64(offBits) + stride * std::llabs(height);
            if (needed > data.size()) {
                *why = QStringLiteral("BMP pixel data is cut short");
                return false;
            }
        }
        return true;
    }
    if (data.startsWith("\xFF\xD8")) {
        // The main image's last scan must be followed by the end-of-image marker; inside
        // entropy-coded data 0xFF is always stuffed, so the markers cannot occur by chance.
        const qsizetype lastScan = data.lastIndexOf("\xFF\xDA");
        const qsizetype lastEnd = data.lastIndexOf("\xFF\xD9");
        if (lastScan < 0 || lastEnd < lastScan) {
            *why = QStringLiteral("JPEG data ends early");
            return false;
        }
        return true;
    }
    if (data.startsWith("\x89PNG\r\n\x1A\n")) {
        if (data.lastIndexOf("IEND") < data.lastIndexOf("IDAT")) {
            *why = QStringLiteral("PNG data ends early");
            return false;
        }
        return true;
    }
    return true;
}

QByteArray writerFormat(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("bmp"))
        return "BMP";
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return "JPEG";
    if (suffix == QLatin1String("png"))
        return "PNG";
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        return "TIFF";
    return {};
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

bool LoadImage(const QString &fileName, QImage &bmp, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, file.errorString());
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty()) {
        setError(error, QStringLiteral("the file is empty"));
        return false;
    }
    QString why;
    if (!looksComplete(data, &why)) {
        setError(error, why);
        return false;
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The limit is process-wide; set it once, so that frames may be read on several threads.
    static const bool limited = (QImageReader::setAllocationLimit(kAllocationLimitMb), true);
    Q_UNUSED(limited);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        setError(error, reader.errorString());
        return false;
    }
    bmp = image.convertToFormat(QImage::Format_BGR888);
    return !bmp.isNull();
}

bool CanSaveFormat(const QString &fileName)
{
    return !writerFormat(fileName).isEmpty();
}

SaveTargetCheck CheckSaveTarget(const QString &fileName)
{
    SaveTargetCheck check;
    const QFileInfo target(fileName);
    check.folder = target.absolutePath();
    if (target.isDir())
        check.problem = SaveTargetProblem::IsDirectory;
    else if (!CanSaveFormat(fileName))
        check.problem = SaveTargetProblem::UnknownFormat;
    else if (!QFileInfo(check.folder).isDir())
        check.problem = SaveTargetProblem::NoFolder;
    if (check.problem != SaveTargetProblem::None)
        return check;
    QTemporaryFile probe(check.folder + QStringLiteral("/.focalis-probe-XXXXXX"));
    if (!probe.open()) {
        check.problem = SaveTargetProblem::FolderNotWritable;
        check.reason = probe.errorString();
    }
    return check;
}

bool SaveImage(const QString &fileName, const QImage &bmp, QString *error)
{
    const QByteArray format = writerFormat(fileName);
    if (format.isEmpty()) {
        setError(error, QStringLiteral("unknown image format"));
        return false;
    }
    if (bmp.isNull()) {
        setError(error, QStringLiteral("there is no picture to save"));
        return false;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, file.errorString());
        return false;
    }
    QImageWriter writer(&file, format);
    if (format == "JPEG")
        writer.setQuality(95);
    // Qt's BMP writer stores 32-bit images as 24 bits per pixel, without loss.
    const QImage out = format == "BMP" ? bmp.convertToFormat(QImage::Format_RGB32) : bmp;
    if (!writer.write(out)) {
        setError(error, writer.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
}

bool StretchImage(const QImage &source, QImage &destination)
{
    if (source.isNull() || destination.isNull())
        return false;
    destination = source.scaled(destination.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_BGR888);
    return !destination.isNull();
}

} // namespace imgtools
