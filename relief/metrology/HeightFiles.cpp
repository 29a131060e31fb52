/*
 * Reads and writes height fields as Gwyddion Simple Fields and reads them from relief models.
 * ReadHeights picks the reader by the file's first bytes and its name: ParseGsf, ParseFloatTiff,
 * or ReadModel, which loads the picture and its calibration and goes through FieldFromModel to
 * FieldFromHeights. In memory a calibrated field is in micrometres, in a .gsf in metres, so each
 * crossing scales by a million. Writing goes through gsfHeader for both sources, a HeightField or
 * a bare array of layers; convertLayers feeds the array to a byte array or a pending file.
 */
#include "HeightFiles.h"

#include "FloatTiff.h"

#include "HeightCodes.h"
#include "Heights.h"
#include "diskfile.h"
#include "imgtools.h"

#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace metrology {
namespace {

// The newline belongs to the magic: ParseGsf accepts this exact line, and gsfHeader starts its
// header with it.
const char kGsfMagic[] = "Gwyddion Simple Field 1.0\n";
// A header is a few lines; a file without a NUL this early is no simple field.
constexpr qsizetype kMaxGsfHeader = 1 << 16;
// Larger fields than this (4 GB of heights) are refused rather than allocated.
constexpr qint64 kMaxSamples = qint64(1) << 29;
constexpr double kMicrometresPerMetre = 1e6;

// A file whose content or size is refused: only the words tell.
bool Refuse(Failure *why, const QString &reason)
{
    return Fail(why, Failure(Failure::Cause::Damaged, reason));
}

} // namespace

std::optional<HeightField> FieldFromModel(const QImage &heights,
                                          const std::optional<relief::Calibration> &calibration)
{
    // The format is checked before the picture is wrapped, since HeightMap is to read its pixels
    // as height codes.
    if (heights.format() != QImage::Format_BGR888)
        return std::nullopt;
    return FieldFromHeights(relief::HeightMap(heights), calibration);
}

std::optional<HeightField> FieldFromHeights(const relief::HeightMap &heights,
                                            const std::optional<relief::Calibration> &calibration)
{
    // One row and one column are dropped, so 2 x 2 is the least that leaves a height: a 2 x 2 map
    // gives a field of 1 x 1.
    if (heights.width() < 2 || heights.height() < 2)
        return std::nullopt;
    const bool calibrated = calibration && calibration->Valid();
    const double pixel = calibrated ? calibration->umPerPixel : 1.0;
    HeightField field = MakeField(heights.width() - 1, heights.height() - 1, pixel, pixel, calibrated);
    // With 5 codes a layer and 2 µm a layer, one code is 0.4 µm and code 15 becomes 6 µm;
    // uncalibrated, it becomes 3 layers.
    const double perCode = (calibrated ? calibration->umPerLayer : 1.0) / heightcodes::kCodesPerLayer;
    if (calibrated)
        field.umPerLayer = calibration->umPerLayer;
    // Mind the order of arguments: HeightMap::At takes the row first, HeightField::at the column.
    for (int y = 0; y < field.height; ++y)
        for (int x = 0; x < field.width; ++x)
            field.at(x, y) = double(heights.At(y, x)) * perCode;
    return field;
}

// `layers` must hold width x height floats. Unlike FieldFromHeights, this keeps the last row and
// column.
HeightField FieldFromLayers(int width, int height, const float *layers,
                            const std::optional<relief::Calibration> &calibration)
{
    const bool calibrated = calibration && calibration->Valid();
    const double pixel = calibrated ? calibration->umPerPixel : 1.0;
    HeightField field = MakeField(width, height, pixel, pixel, calibrated);
    const double perLayer = calibrated ? calibration->umPerLayer : 1.0;
    if (calibrated)
        field.umPerLayer = calibration->umPerLayer;
    for (std::size_t k = 0; k < field.z.size(); ++k)
        field.z[k] = double(layers[k]) * perLayer;
    return field;
}

std::optional<HeightField> ReadModel(const QString &path, Failure *why, QString *warning)
{
    QImage image;
    Failure failure;
    if (!imgtools::LoadImage(path, image, &failure)) {
        Fail(why, failure.withDetail(QStringLiteral("cannot read %1: %2").arg(path, failure.english())));
        return std::nullopt;
    }
    const QString calibrationFile = relief::CalibrationFileName(path);
    std::optional<relief::Calibration> calibration = relief::ReadCalibration(calibrationFile);
    // A missing calibration file is normal and passes without a word. `warning` is written in this
    // one case and otherwise left as it was, so the caller should pass an empty string.
    if (!calibration && QFileInfo::exists(calibrationFile) && warning)
        *warning = QStringLiteral("the calibration file %1 cannot be read; heights are in layers")
                       .arg(calibrationFile);
    std::optional<HeightField> field = FieldFromModel(image, calibration);
    if (!field)
        Refuse(why, QStringLiteral("%1: a height map needs at least 2 x 2 pixels").arg(path));
    return field;
}

// The checks build on one another: magic, end of header, keys, sizes, exact length, padding,
// units, and the heights last. The field is allocated only after the sizes have been matched
// against the real byte count, so a short file with a huge XRes costs no memory.
std::optional<HeightField> ParseGsf(const QByteArray &bytes, Failure *why)
{
    auto fail = [why](const QString &reason) {
        Refuse(why, reason);
        return std::nullopt;
    };
    if (!bytes.startsWith(kGsfMagic))
        return fail(QStringLiteral("no \"Gwyddion Simple Field 1.0\" line at the start"));
    // The first NUL ends the header, so no header value can contain one.
    const qsizetype end = bytes.indexOf('\0');
    if (end < 0 || end > kMaxGsfHeader)
        return fail(QStringLiteral("the header does not end (no NUL padding)"));
    int xres = 0, yres = 0;
    std::optional<double> xreal, yreal, layerStep;
    QString xyUnits, zUnits;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            return fail(QStringLiteral("header line %1 is no \"Key = Value\"").arg(i + 1));
        const QByteArray key = line.left(eq).trimmed();
        const QString value = QString::fromUtf8(line.mid(eq + 1).trimmed());
        // Stays true for text values and for keys not listed here, such as Title, which are passed
        // over. When a key occurs twice, the later value wins.
        bool ok = true;
        if (key == "XRes")
            xres = value.toInt(&ok);
        else if (key == "YRes")
            yres = value.toInt(&ok);
        else if (key == "XReal")
            xreal = value.toDouble(&ok);
        else if (key == "YReal")
            yreal = value.toDouble(&ok);
        else if (key == "XYUnits")
            xyUnits = value;
        else if (key == "ZUnits")
            zUnits = value;
        else if (key == "LayerStep")
            layerStep = value.toDouble(&ok);
        if (!ok)
            return fail(QStringLiteral("%1 = %2 is no number").arg(QString::fromUtf8(key), value));
    }
    if (xres <= 0 || yres <= 0)
        return fail(QStringLiteral("XRes and YRes must be given and above zero"));
    if (qint64(xres) * yres > kMaxSamples)
        return fail(QStringLiteral("%1 x %2 heights are more than this program takes").arg(xres).arg(yres));
    // The padding is one to four NULs, up to the next multiple of four.
    const qsizetype data = (end / 4 + 1) * 4;
    const qint64 expected = data + qint64(xres) * yres * 4;
    // The exact match keeps the padding loop and the loop over the heights inside `bytes`, so it
    // has to stay ahead of both.
    if (bytes.size() != expected)
        return fail(QStringLiteral("the file holds %1 bytes, its header promises %2")
                        .arg(bytes.size())
                        .arg(expected));
    for (qsizetype k = end; k < data; ++k)
        if (bytes[k] != '\0')
            return fail(QStringLiteral("the header's padding is not NULs"));

    auto calibratedUnit = [](const QString &unit) { return unit == QLatin1String("m"); };
    const bool xyMetres = calibratedUnit(xyUnits), zMetres = calibratedUnit(zUnits);
    if ((!xyMetres && !xyUnits.isEmpty()) || (!zMetres && !zUnits.isEmpty()))
        return fail(
            QStringLiteral("units XYUnits = \"%1\", ZUnits = \"%2\": only m, or none").arg(xyUnits, zUnits));
    // A field has a single `calibrated` flag for lengths and heights together, so metres in one
    // direction only cannot be represented.
    if (xyMetres != zMetres)
        return fail(QStringLiteral("XYUnits and ZUnits must both be m, or both be left out"));
    HeightField field = MakeField(xres, yres);
    if (xyMetres) {
        // Written as !(value > 0.0) so that NaN is refused along with zero and negative sizes.
        // Without units XReal and YReal are not looked at, and a pixel stays 1.
        if (!xreal || !yreal || !(*xreal > 0.0) || !(*yreal > 0.0) || !std::isfinite(*xreal) ||
            !std::isfinite(*yreal))
            return fail(QStringLiteral("a calibrated field needs XReal and YReal above zero"));
        field.calibrated = true;
        // XReal is the width of the whole field, not of a pixel: 0.001 m over 500 columns is
        // 0.000002 m, or 2 µm a pixel.
        field.dx = *xreal / xres * kMicrometresPerMetre;
        field.dy = *yreal / yres * kMicrometresPerMetre;
        // LayerStep is an extra: a zero, negative or infinite one leaves `umPerLayer` at 0,
        // meaning unknown, and the field is still accepted.
        if (layerStep && *layerStep > 0.0 && std::isfinite(*layerStep))
            field.umPerLayer = *layerStep * kMicrometresPerMetre;
    }
    const double scale = xyMetres ? kMicrometresPerMetre : 1.0;
    const char *p = bytes.constData() + data;
    for (std::size_t k = 0; k < field.z.size(); ++k, p += 4) {
        // qFromLittleEndian works from bytes, so `p` needs no alignment and the machine's own byte
        // order does not matter.
        const float value = qFromLittleEndian<float>(p);
        if (!std::isfinite(value))
            return fail(QStringLiteral("height %1 (row %2, column %3) is not a number")
                            .arg(k)
                            .arg(k / std::size_t(xres))
                            .arg(k % std::size_t(xres)));
        field.z[k] = double(value) * scale;
    }
    return field;
}

std::optional<HeightField> ReadGsf(const QString &path, Failure *why)
{
    QByteArray bytes;
    Failure failure;
    if (!imgtools::ReadRegularFile(imgtools::NativeName(path), bytes, &failure)) {
        Fail(why, failure.withDetail(QStringLiteral("cannot read %1: %2").arg(path, failure.english())));
        return std::nullopt;
    }
    // Parsing reports into a Failure of its own, because ParseGsf does not know the path; the path
    // is added before the reason goes on to `why`.
    Failure error;
    std::optional<HeightField> field = ParseGsf(bytes, &error);
    if (!field)
        Fail(why,
             error.withDetail(
                 QStringLiteral("%1 is no readable Gwyddion Simple Field: %2").arg(path, error.english())));
    return field;
}

namespace {

// The header of a field of width x height pixels of dx x dy (micrometres when calibrated), padded
// with NULs to a multiple of four bytes. A calibrated field of layers names its focus step
// (`umPerLayer`, 0 when unknown), so that its heights read back as the same layers after the
// relief is calibrated again.
QByteArray gsfHeader(int width, int height, double dx, double dy, bool calibrated, double umPerLayer,
                     const QString &title)
{
    QByteArray header = kGsfMagic;
    header += "XRes = " + QByteArray::number(width) + '\n';
    header += "YRes = " + QByteArray::number(height) + '\n';
    const double scale = calibrated ? 1.0 / kMicrometresPerMetre : 1.0;
    // The size of the whole field is written, as ParseGsf divides by XRes again. 17 significant
    // digits are enough to give the same double back when read.
    header += "XReal = " + QByteArray::number(width * dx * scale, 'g', 17) + '\n';
    header += "YReal = " + QByteArray::number(height * dy * scale, 'g', 17) + '\n';
    if (calibrated)
        header += "XYUnits = m\nZUnits = m\n";
    if (calibrated && umPerLayer > 0.0)
        header += "LayerStep = " + QByteArray::number(umPerLayer * scale, 'g', 17) + '\n';
    QString oneLine = title;
    // A line break would start a new header line, refused by ParseGsf when it has no "=", and a
    // NUL would end the header too early.
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QChar(0));
    if (!oneLine.isEmpty())
        header += "Title = " + oneLine.toUtf8() + '\n';
    // Gives one to four NULs, never none: a header of 50 bytes gets 2, one of 52 gets 4. ParseGsf
    // computes the start of the data by the same rule, so the two must change together.
    header += QByteArray(4 - header.size() % 4, '\0');
    return header;
}

} // namespace

QByteArray GsfBytes(const HeightField &field, const QString &title)
{
    QByteArray bytes =
        gsfHeader(field.width, field.height, field.dx, field.dy, field.calibrated, field.umPerLayer, title);
    const qsizetype start = bytes.size();
    bytes.resize(start + qsizetype(field.z.size()) * 4);
    char *p = bytes.data() + start;
    const double scale = field.calibrated ? 1.0 / kMicrometresPerMetre : 1.0;
    for (double z : field.z) {
        // Scaled as a double and narrowed to float last; the file keeps float precision, so
        // heights may come back slightly rounded.
        qToLittleEndian<float>(float(z * scale), p);
        p += 4;
    }
    return bytes;
}

namespace {

// The header GsfBytes(width, height, layers, ...) starts with.
QByteArray layersHeader(int width, int height, const std::optional<relief::Calibration> &calibration,
                        const QString &title)
{
    // The same choices as in FieldFromLayers, including pixel 1 and step 0 without a valid
    // calibration; if they drift apart, the two GsfBytes overloads write different headers for the
    // same heights.
    const bool calibrated = calibration && calibration->Valid();
    const double pixel = calibrated ? calibration->umPerPixel : 1.0;
    return gsfHeader(width, height, pixel, pixel, calibrated, calibrated ? calibration->umPerLayer : 0.0,
                     title);
}

// Layers straight to metres, as FieldFromLayers and GsfBytes of the field would give them, in
// chunks of at most `kChunk` through a buffer of their own, so that the conversion runs in vector
// lanes; each chunk's little-endian bytes go to put(bytes, count of floats). False when put is.
constexpr std::size_t kChunk = 1024;

// `chunk` must have room for `chunkSize` floats, and `chunkSize` must be above 0 or the outer loop
// would not advance. Both callers pass the size of their buffer.
template <class Put>
bool convertLayers(std::size_t count, const float *layers,
                   const std::optional<relief::Calibration> &calibration, float *chunk, std::size_t chunkSize,
                   const Put &put)
{
    const bool calibrated = calibration && calibration->Valid();
    const double scale = calibrated ? calibration->umPerLayer / kMicrometresPerMetre : 1.0;
    for (std::size_t k0 = 0; k0 < count; k0 += chunkSize) {
        // For 2500 heights and a chunkSize of 1024 the pieces are 1024, 1024 and 452; the last is
        // too short for the fixed-count loop and goes through the loop after it.
        const std::size_t n = std::min(chunkSize, count - k0);
        // Whole chunks of kChunk in a loop of a fixed count, which the vectoriser takes as it is.
        std::size_t k = 0;
        for (; k + kChunk <= n; k += kChunk)
            for (std::size_t i = 0; i < kChunk; ++i)
                chunk[k + i] = float(double(layers[k0 + k + i]) * scale);
        for (; k < n; ++k)
            chunk[k] = float(double(layers[k0 + k]) * scale);
        // Converted in place: from here the buffer holds file bytes, which on a big-endian machine
        // are no longer usable as floats. `put` must take them before it returns, as the next
        // piece overwrites them.
        qToLittleEndian<float>(chunk, qsizetype(n), chunk);
        if (!put(chunk, n))
            return false;
    }
    return true;
}

} // namespace

QByteArray GsfBytes(int width, int height, const float *layers,
                    const std::optional<relief::Calibration> &calibration, const QString &title)
{
    QByteArray bytes = layersHeader(width, height, calibration, title);
    const qsizetype start = bytes.size();
    // Negative sizes count as 0, which leaves a header without heights.
    const std::size_t count = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
    bytes.resize(start + qsizetype(count) * 4);
    char *p = bytes.data() + start;
    float chunk[kChunk];
    // The copy cannot fail and the lambda returns true each time, so the result of convertLayers
    // is not looked at.
    convertLayers(count, layers, calibration, chunk, kChunk, [&](const float *from, std::size_t n) {
        std::memcpy(p, from, 4 * n);
        p += 4 * n;
        return true;
    });
    return bytes;
}

// The header goes first, then the pieces in order. On failure `file` may already hold the header
// and some of the pieces, so it must not be finished as a whole field.
bool AppendGsf(imgtools::PendingFile &file, int width, int height, const float *layers,
               const std::optional<relief::Calibration> &calibration, const QString &title, Failure *why)
{
    const QByteArray header = layersHeader(width, height, calibration, title);
    if (!file.Append(header.constData(), header.size(), why))
        return false;
    const std::size_t count = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
    // A few hundred kilobytes a write: few calls, and the buffer stays in the cache.
    constexpr std::size_t kPiece = 64 * kChunk;
    // 64 * 1024 floats are 262144 bytes; a smaller field gets a buffer of its own size. At least
    // one element is kept even for an empty field, so the chunk size passed on is not 0.
    std::vector<float> piece(std::min(kPiece, std::max<std::size_t>(count, 1)));
    return convertLayers(count, layers, calibration, piece.data(), piece.size(),
                         [&](const float *from, std::size_t n) {
                             return file.Append(reinterpret_cast<const char *>(from), qint64(4 * n), why);
                         });
}

// The Title is the file name without its last suffix: "a.b.gsf" gives "a.b".
bool WriteGsf(const QString &path, const HeightField &field, Failure *why)
{
    return imgtools::WriteFileAtomically(imgtools::NativeName(path),
                                         GsfBytes(field, QFileInfo(path).completeBaseName()), why);
}

std::optional<HeightField> ReadHeights(const QString &path, Failure *why, QString *warning)
{
    QByteArray bytes;
    Failure failure;
    if (!imgtools::ReadRegularFile(imgtools::NativeName(path), bytes, &failure)) {
        Fail(why, failure.withDetail(QStringLiteral("cannot read %1: %2").arg(path, failure.english())));
        return std::nullopt;
    }
    // The magic is compared without its version, and the name counts too, so another version or a
    // damaged .gsf fails with ParseGsf's reason instead of being tried as a picture.
    const bool gsfName = path.endsWith(QLatin1String(".gsf"), Qt::CaseInsensitive);
    if (bytes.startsWith("Gwyddion Simple Field") || gsfName) {
        Failure error;
        std::optional<HeightField> field = ParseGsf(bytes, &error);
        if (!field)
            Fail(why, error.withDetail(QStringLiteral("%1 is no readable Gwyddion Simple Field: %2")
                                           .arg(path, error.english())));
        return field;
    }
    // The float TIFF the stacker writes for --heights; any other TIFF is a model picture.
    if (bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4))) {
        QString reason;
        // A TIFF refused here is not an error yet: `reason` is dropped and the file goes on to
        // ReadModel.
        if (std::optional<HeightField> field = ParseFloatTiff(bytes, &reason))
            return field;
    }
    // ReadModel loads the file from `path` again, and it is the one branch that can set `warning`.
    return ReadModel(path, why, warning);
}

} // namespace metrology
