#include "imgtools.h"

#include "diskfile.h"
#include "framecheck.h"
#include "imageneed.h"
#include "imgcodecs.h"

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

// The picture through Qt's reader from `device`, as Format_BGR888.
bool readWithQt(QIODevice &device, QImage &image, QString *why)
{
    // The limit is process-wide; set it once, so that frames may be read on several threads.
    static const bool limited = (QImageReader::setAllocationLimit(kAllocationLimitMb), true);
    Q_UNUSED(limited);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    if (!reader.read(&image) || image.isNull()) {
        *why = reader.errorString();
        return false;
    }
    image.convertTo(QImage::Format_BGR888);
    if (image.isNull()) {
        *why = QStringLiteral("not enough memory for the picture");
        return false;
    }
    return true;
}

// A file read whole (PNG, BMP): with the direct decoders straight into the bitmap where they
// can; the PNG kinds that Qt's reader gets wrong through libpng with either decoders; Qt's
// readers otherwise. After LooksComplete.
bool decodeWhole(QByteArray &data, QImage &image, QString *why, Decoders decoders)
{
    codecs::Outcome outcome = codecs::Outcome::NotHandled;
    if (data.startsWith("\x89PNG\r\n\x1A\n"))
        outcome = codecs::ReadPng(data, image, *why,
                                  decoders == Decoders::Direct ? codecs::PngKinds::Any
                                                               : codecs::PngKinds::QtMisread);
    else if (data.startsWith("BM") && decoders == Decoders::Direct)
        outcome = codecs::ReadBmp(data, image, *why);
    if (outcome != codecs::Outcome::NotHandled)
        return outcome == codecs::Outcome::Read;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return readWithQt(buffer, image, why);
}

} // namespace

bool LoadImage(const QString &fileName, QImage &bmp, QString *error, Decoders decoders)
{
    return LoadNativeImage(QFile::encodeName(fileName), bmp, error, decoders);
}

bool LoadNativeImage(const QByteArray &nativeName, QImage &bmp, QString *error, Decoders decoders)
{
    QImage image;
    if (!ReadNativeImage(nativeName, image, error, decoders))
        return false;
    bmp = std::move(image);
    return true;
}

bool ReadImage(const QString &fileName, QImage &buffer, QString *error, Decoders decoders)
{
    return ReadNativeImage(QFile::encodeName(fileName), buffer, error, decoders);
}

bool ReadNativeImage(const QByteArray &nativeName, QImage &buffer, QString *error, Decoders decoders,
                     QByteArray *fileBuffer)
{
    QString why;
    RegularFile file;
    ImageNeed need;
    if (!file.Open(nativeName, &why) || !MeasureImage(file, need, &why, decoders)) {
        setError(error, why);
        return false;
    }
    if (file.Size() == 0) {
        setError(error, QStringLiteral("the file is empty"));
        return false;
    }
    bool read = false;
    switch (need.source) {
    case ImageSource::Jpeg: {
        // JPEG goes through libjpeg, which tells lost data from harmless notices.
        if (!need.Fits()) {
            why = TooLargeReason(need);
            break;
        }
        QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone;
        read = DecodeJpeg(file, buffer, &why, &turn);
        if (read && turn != QImageIOHandler::TransformationNone)
            buffer = oriented(std::move(buffer), turn);
        break;
    }
    case ImageSource::WholeFile: {
        // Its checks need the picture's whole extent: one larger than a picture may take is not
        // read, nor what follows the picture.
        if (need.fileBytes > codecs::AllocationLimit()) {
            why = QStringLiteral("the file is too large (%1 MB)").arg(need.fileBytes >> 20);
            break;
        }
        QByteArray local;
        QByteArray &data = fileBuffer ? *fileBuffer : local;
        read = file.ReadAll(data, &why, need.fileBytes) && LooksComplete(data, &why);
        if (read && !need.Fits()) {
            why = TooLargeReason(need);
            read = false;
        }
        read = read && decodeWhole(data, buffer, &why, decoders);
        break;
    }
    case ImageSource::QtStream: {
        if (!need.Fits()) {
            why = TooLargeReason(need);
            break;
        }
        QFile device;
        read = device.open(file.Descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        if (!read)
            why = device.errorString();
        read = read && readWithQt(device, buffer, &why);
        break;
    }
    }
    if (!read) {
        setError(error, why);
        return false;
    }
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
    // For a file already there CheckWritable also tries creating a file in its folder.
    if (target.exists()) {
        if (!CheckWritable(QFile::encodeName(fileName), &check.reason))
            check.problem = SaveTargetProblem::NotReplaceable;
        return check;
    }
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
    // libjpeg's own limit; Qt's writer reports only "Unknown error" beyond it.
    constexpr int kJpegMaxSide = 65500;
    if (format == "JPEG" && (bmp.width() > kJpegMaxSide || bmp.height() > kJpegMaxSide)) {
        setError(error, QStringLiteral("JPEG holds at most 65,500 pixels a side; the picture is %1 x %2")
                            .arg(bmp.width())
                            .arg(bmp.height()));
        return false;
    }
    // Encoded in memory first: the codec's errors, including its last flush, are then the
    // codec's alone, and the disk sees one plain write that is checked to the end.
    QByteArray encoded;
    // A BMP's size is known: its bytes go into one allocation instead of a growing one.
    if (format == "BMP")
        encoded.reserve(54 + qsizetype((bmp.width() * 3 + 3) / 4 * 4) * bmp.height());
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (format == "JPEG")
        writer.setQuality(95);
    if (format == "BMP") {
        // Rows go into the file straight from the 24-bit bitmap.
        const QImage out =
            bmp.format() == QImage::Format_BGR888 ? bmp : bmp.convertToFormat(QImage::Format_BGR888);
        if (out.isNull() || !codecs::WriteBmp(buffer, out)) {
            setError(error, QStringLiteral("not enough memory for the picture"));
            return false;
        }
    } else if (!writer.write(bmp)) {
        setError(error, writer.errorString());
        return false;
    }
    bytes = std::move(encoded);
    return true;
}

namespace {
std::function<void(const QString &)> &beforeSave()
{
    static std::function<void(const QString &)> hook;
    return hook;
}
} // namespace

void SetBeforeSave(std::function<void(const QString &fileName)> hook)
{
    beforeSave() = std::move(hook);
}

bool SaveImage(const QString &fileName, const QImage &bmp, QString *error)
{
    if (beforeSave())
        beforeSave()(fileName);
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
