#include "imgtools.h"

#include "codec.h"
#include "diskfile.h"
#include "imageneed.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>

#include <cerrno>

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
bool readWithQt(QIODevice &device, QImage &image, Failure *why)
{
    // The limit is process-wide; set it once, so that frames may be read on several threads.
    static const bool limited = (QImageReader::setAllocationLimit(kAllocationLimitMb), true);
    Q_UNUSED(limited);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    if (!reader.read(&image) || image.isNull())
        return Fail(why, Failure(reader.error() == QImageReader::UnsupportedFormatError
                                     ? Failure::Cause::UnknownFormat
                                     : Failure::Cause::Damaged,
                                 reader.errorString()));
    image.convertTo(QImage::Format_BGR888);
    if (image.isNull())
        return Fail(
            why, Failure(Failure::Cause::OutOfMemory, QStringLiteral("not enough memory for the picture")));
    return true;
}

// A file read whole (PNG, BMP): with the direct decoders straight into the bitmap where they
// can; the PNG kinds that Qt's reader gets wrong through libpng with either decoders; Qt's
// readers otherwise. After LooksComplete.
bool decodeWhole(QByteArray &data, QImage &image, Failure *why, Decoders decoders,
                 const ParallelFor &parallel)
{
    codecs::Outcome outcome = codecs::Outcome::NotHandled;
    if (data.startsWith("\x89PNG\r\n\x1A\n"))
        outcome = codecs::ReadPng(
            data, image, *why,
            decoders == Decoders::Direct ? codecs::PngKinds::Any : codecs::PngKinds::QtMisread, parallel);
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

bool LoadImage(const QString &fileName, QImage &bmp, Failure *error, Decoders decoders)
{
    return LoadNativeImage(QFile::encodeName(fileName), bmp, error, decoders);
}

bool LoadNativeImage(const QByteArray &nativeName, QImage &bmp, Failure *error, Decoders decoders)
{
    QImage image;
    if (!ReadNativeImage(nativeName, image, error, decoders))
        return false;
    bmp = std::move(image);
    return true;
}

bool ReadImage(const QString &fileName, QImage &buffer, Failure *error, Decoders decoders)
{
    return ReadNativeImage(QFile::encodeName(fileName), buffer, error, decoders);
}

namespace {

// A file whose bytes alone exceed what a picture may take, refused before it is read.
bool fileTooLarge(const ImageNeed &need, Failure &why)
{
    if (need.fileBytes <= codecs::AllocationLimit())
        return false;
    why = Failure(Failure::Cause::PictureTooLarge,
                  QStringLiteral("the file is too large (%1 MB)").arg(need.fileBytes >> 20));
    return true;
}

// Whether the picture fits what a picture may take; why not, when it does not.
bool fitsOrSays(const ImageNeed &need, Failure &why)
{
    if (need.Fits())
        return true;
    why = TooLargeReason(need);
    return false;
}

} // namespace

bool ReadNativeImage(const QByteArray &nativeName, QImage &buffer, Failure *error, Decoders decoders,
                     QByteArray *fileBuffer, const ParallelFor &parallel)
{
    Failure why;
    RegularFile file;
    ImageNeed need;
    if (!file.Open(nativeName, &why) || !MeasureImage(file, need, &why, decoders))
        return Fail(error, why);
    if (file.Size() == 0)
        return Fail(error, Failure(Failure::Cause::Empty));
    bool read = false;
    switch (need.source) {
    case ImageSource::Jpeg: {
        // JPEG goes through libjpeg, which tells lost data from harmless notices.
        if (!fitsOrSays(need, why))
            break;
        QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone;
        read = codecs::DecodeJpeg(file, buffer, &why, &turn);
        if (read && turn != QImageIOHandler::TransformationNone)
            buffer = oriented(std::move(buffer), turn);
        break;
    }
    case ImageSource::WholeFile: {
        // Its checks need the picture's whole extent: one larger than a picture may take is not
        // read, nor what follows the picture.
        if (fileTooLarge(need, why))
            break;
        QByteArray local;
        QByteArray &data = fileBuffer ? *fileBuffer : local;
        read = file.ReadAll(data, &why, need.fileBytes) && codecs::LooksComplete(data, &why) &&
               fitsOrSays(need, why) && decodeWhole(data, buffer, &why, decoders, parallel);
        break;
    }
    case ImageSource::BmpRows: {
        // The same checks, in the same order, as for the file read whole.
        if (fileTooLarge(need, why))
            break;
        read = codecs::BmpRowsComplete(file, &why) && fitsOrSays(need, why) &&
               codecs::ReadBmpRows(file, buffer, &why, parallel);
        break;
    }
    case ImageSource::QtStream: {
        if (!fitsOrSays(need, why))
            break;
        QFile device;
        read = device.open(file.Descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        if (!read)
            why = Failure(Failure::Cause::Other, device.errorString());
        read = read && readWithQt(device, buffer, &why);
        break;
    }
    }
    if (!read)
        return Fail(error, why);
    return true;
}

bool CanSaveFormat(const QString &fileName)
{
    return !writerFormat(fileName).isEmpty();
}

bool CheckSaveTarget(const QString &fileName, Failure *error)
{
    const QFileInfo target(fileName);
    if (target.isDir())
        return Fail(error, Failure::FromErrno(EISDIR));
    if (!CanSaveFormat(fileName))
        return Fail(error, Failure(Failure::Cause::UnknownFormat));
    Failure why;
    if (CheckWritable(QFile::encodeName(fileName), &why))
        return true;
    // The folder as the name gives it, not as its links resolve.
    return Fail(error, why.subject().isEmpty() ? why : why.about(target.absolutePath()));
}

bool EncodeImage(const QString &fileName, const QImage &bmp, QByteArray &bytes, Failure *error,
                 const EncodeOptions &options)
{
    const QByteArray format = writerFormat(fileName);
    if (format.isEmpty()) {
        return Fail(error, Failure(Failure::Cause::UnknownFormat));
    }
    if (bmp.isNull()) {
        return Fail(error, Failure(Failure::Cause::NoPicture));
    }
    // libjpeg's own limit; Qt's writer reports only "Unknown error" beyond it.
    constexpr int kJpegMaxSide = 65500;
    if (format == "JPEG" && (bmp.width() > kJpegMaxSide || bmp.height() > kJpegMaxSide)) {
        return Fail(error,
                    Failure(Failure::Cause::PictureTooLarge,
                            QStringLiteral("JPEG holds at most 65,500 pixels a side; the picture is %1 x %2")
                                .arg(bmp.width())
                                .arg(bmp.height())));
    }
    // Encoded in memory first: the codec's errors, including its last flush, are then the
    // codec's alone, and the disk sees one plain write that is checked to the end.
    QByteArray encoded;
    if ((format == "PNG" && codecs::WritesPngDirectly(bmp)) ||
        (format == "TIFF" && codecs::WritesDirectly(bmp))) {
        const bool written = format == "PNG"
                                 ? codecs::WritePng(bmp, options.pngLevel, options.parallel, encoded)
                                 : codecs::WriteTiff(bmp, options.parallel, encoded);
        if (!written)
            return Fail(error, Failure(Failure::Cause::OutOfMemory,
                                       QStringLiteral("not enough memory for the picture")));
        bytes = std::move(encoded);
        return true;
    }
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
            return Fail(error, Failure(Failure::Cause::OutOfMemory,
                                       QStringLiteral("not enough memory for the picture")));
        }
    } else if (!writer.write(bmp)) {
        return Fail(error, Failure(Failure::Cause::Other, writer.errorString()));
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

bool SaveImage(const QString &fileName, const QImage &bmp, Failure *error, const EncodeOptions &options)
{
    if (beforeSave())
        beforeSave()(fileName);
    return SaveNativeImage(QFile::encodeName(fileName), bmp, error, options);
}

namespace {

// Hands what a writer gives straight to a pending file; the first refusal ends the writing.
class PendingDevice final : public QIODevice
{
public:
    PendingDevice(PendingFile &file, Failure *error) : m_file(file), m_error(error)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        return m_file.Append(data, size, m_error) ? size : -1;
    }

private:
    PendingFile &m_file;
    Failure *m_error;
};

} // namespace

bool WriteImage(const QByteArray &nativeName, const QImage &bmp, PendingFile &file, Failure *error,
                const EncodeOptions &options)
{
    const QString fileName = QFile::decodeName(nativeName);
    if (writerFormat(fileName) != "BMP" || bmp.isNull()) {
        QByteArray bytes;
        return EncodeImage(fileName, bmp, bytes, error, options) && file.Write(nativeName, bytes, error);
    }
    // The rows go from the 24-bit bitmap into the file as EncodeImage would put them in memory.
    const QImage out =
        bmp.format() == QImage::Format_BGR888 ? bmp : bmp.convertToFormat(QImage::Format_BGR888);
    if (out.isNull())
        return Fail(
            error, Failure(Failure::Cause::OutOfMemory, QStringLiteral("not enough memory for the picture")));
    if (!file.Begin(nativeName, error))
        return false;
    Failure refused(Failure::Cause::Other, QStringLiteral("nothing was written"));
    PendingDevice device(file, &refused);
    if (!codecs::WriteBmp(device, out))
        return Fail(error, refused);
    return file.Finish(error);
}

bool SaveNativeImage(const QByteArray &nativeName, const QImage &bmp, Failure *error,
                     const EncodeOptions &options)
{
    PendingFile file;
    return WriteImage(nativeName, bmp, file, error, options) && file.Commit(error);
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
