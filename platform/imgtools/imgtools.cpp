#include "imgtools.h"

#include "diskfile.h"
#include "framecheck.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryFile>
#include <QTransform>

namespace imgtools {
namespace {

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

constexpr qint64 kAllocationLimit = qint64(kAllocationLimitMb) << 20;

// Turns the picture as the file's EXIF orientation asks: mirrored or flipped first, then a
// quarter turn clockwise.
QImage oriented(QImage image, QImageIOHandler::Transformations turn)
{
    image = image.mirrored(turn.testFlag(QImageIOHandler::TransformationMirror),
                           turn.testFlag(QImageIOHandler::TransformationFlip));
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        image = image.transformed(QTransform().rotate(90));
    return image;
}

// JPEG goes through libjpeg, which tells lost data from harmless notices; the other formats
// through Qt's readers, after LooksComplete.
bool decode(const QByteArray &data, QImage &image, QString *why)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The limit is process-wide; set it once, so that frames may be read on several threads.
    static const bool limited = (QImageReader::setAllocationLimit(kAllocationLimitMb), true);
    Q_UNUSED(limited);
    QImageReader reader(&buffer);
    if (data.startsWith("\xFF\xD8")) {
        QImage picture;
        if (!DecodeJpeg(data, picture, why, kAllocationLimit))
            return false;
        image = oriented(std::move(picture), reader.transformation());
    } else {
        reader.setAutoTransform(true);
        if (!reader.read(&image) || image.isNull()) {
            *why = reader.errorString();
            return false;
        }
        image.convertTo(QImage::Format_BGR888);
    }
    if (image.isNull()) {
        *why = QStringLiteral("not enough memory for the picture");
        return false;
    }
    return true;
}

} // namespace

bool LoadImage(const QString &fileName, QImage &bmp, QString *error)
{
    return LoadNativeImage(QFile::encodeName(fileName), bmp, error);
}

bool LoadNativeImage(const QByteArray &nativeName, QImage &bmp, QString *error)
{
    QByteArray data;
    QString why;
    if (!ReadRegularFile(nativeName, data, &why)) {
        setError(error, why);
        return false;
    }
    if (data.isEmpty()) {
        setError(error, QStringLiteral("the file is empty"));
        return false;
    }
    if (!LooksComplete(data, &why)) {
        setError(error, why);
        return false;
    }
    QImage image;
    if (!decode(data, image, &why)) {
        setError(error, why);
        return false;
    }
    bmp = std::move(image);
    return true;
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

bool EncodeImage(const QString &fileName, const QImage &bmp, QByteArray &bytes, QString *error)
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
    // Encoded in memory first: the codec's errors, including its last flush, are then the
    // codec's alone, and the disk sees one plain write that is checked to the end.
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (format == "JPEG")
        writer.setQuality(95);
    // Qt's BMP writer stores 32-bit images as 24 bits per pixel, without loss.
    const QImage out = format == "BMP" ? bmp.convertToFormat(QImage::Format_RGB32) : bmp;
    if (out.isNull()) {
        setError(error, QStringLiteral("not enough memory for the picture"));
        return false;
    }
    if (!writer.write(out)) {
        setError(error, writer.errorString());
        return false;
    }
    bytes = std::move(encoded);
    return true;
}

bool SaveImage(const QString &fileName, const QImage &bmp, QString *error)
{
    return SaveNativeImage(QFile::encodeName(fileName), bmp, error);
}

bool SaveNativeImage(const QByteArray &nativeName, const QImage &bmp, QString *error)
{
    QByteArray bytes;
    return EncodeImage(QFile::decodeName(nativeName), bmp, bytes, error) &&
           WriteFileAtomically(nativeName, bytes, error);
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
