/*
 * Keeps the physical size of a pixel and of a layer in a small text file beside the model, and
 * works out a scale from a measured line. Writing goes through CalibrationText(), whose header and
 * two key-value lines are what ReadCalibration() accepts back. Both directions apply
 * Calibration::Valid(), so a size that is zero, negative or not finite is neither written nor
 * returned.
 */
#include "Calibration.h"

#include "diskfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cmath>

namespace relief {
namespace {

const char kHeader[] = "Focalis 3D calibration";
const char kPixelKey[] = "um_per_pixel";
const char kLayerKey[] = "um_per_layer";
// A calibration file is a few lines; anything longer is not one.
constexpr qint64 kMaxFileSize = 4096;

bool Positive(double value)
{
    return std::isfinite(value) && value > 0.0;
}

} // namespace

bool Calibration::Valid() const
{
    return Positive(umPerPixel) && Positive(umPerLayer);
}

QString CalibrationFileName(const QString &modelPath)
{
    // Only the last suffix is replaced: "scan.v2.stl" gives "scan.v2.cal" in the same directory.
    const QFileInfo model(modelPath);
    return model.dir().filePath(model.completeBaseName() + QStringLiteral(".cal"));
}

std::optional<Calibration> ReadCalibration(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The one extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one.
    const QByteArray data = file.read(kMaxFileSize + 1);
    if (data.size() > kMaxFileSize)
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    if (lines.isEmpty() || lines.front().trimmed() != QLatin1String(kHeader))
        return std::nullopt;

    std::optional<double> perPixel;
    std::optional<double> perLayer;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Trimming also drops the carriage return of a CRLF line ending.
        const QString line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = false;
        // A line without exactly two fields leaves ok false, so it is rejected just like a
        // malformed number.
        const double value = fields.size() == 2 ? fields[1].toDouble(&ok) : 0.0;
        if (!ok)
            return std::nullopt;
        const QString &key = fields[0];
        std::optional<double> *slot = key == QLatin1String(kPixelKey)   ? &perPixel
                                      : key == QLatin1String(kLayerKey) ? &perLayer
                                                                        : nullptr;
        // An unknown key or a key given twice: not a file this program wrote.
        if (!slot || *slot)
            return std::nullopt;
        *slot = value;
    }
    if (!perPixel || !perLayer)
        return std::nullopt;
    const Calibration calibration{*perPixel, *perLayer};
    if (!calibration.Valid())
        return std::nullopt;
    return calibration;
}

QByteArray CalibrationText(const Calibration &calibration)
{
    // Seventeen significant digits let a double survive the trip through text unchanged.
    return QStringLiteral("%1\n%2 %3\n%4 %5\n")
        .arg(QLatin1String(kHeader), QLatin1String(kPixelKey))
        .arg(calibration.umPerPixel, 0, 'g', 17)
        .arg(QLatin1String(kLayerKey))
        .arg(calibration.umPerLayer, 0, 'g', 17)
        .toUtf8();
}

bool WriteCalibration(const QString &path, const Calibration &calibration, Failure *why)
{
    if (!calibration.Valid()) {
        return Fail(why, Failure(Failure::Cause::Other, QStringLiteral("the sizes must be above zero")));
    }
    return imgtools::WriteFileAtomically(imgtools::NativeName(path), CalibrationText(calibration), why);
}

float PixelLine(int x1, int y1, int x2, int y2)
{
    const auto dx = static_cast<float>(x2 - x1);
    const auto dy = static_cast<float>(y2 - y1);
    // The squares are summed in double to limit rounding; (0,0) to (3,4) gives 9 + 16 = 25, hence
    // 5.
    const double s = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
    return static_cast<float>(std::sqrt(s));
}

float CalibrPixel(float pixelLength, float realLength)
{
    // A real length of 200 over 50 pixels gives 4 per pixel; a zero pixelLength gives infinity or
    // NaN, which Calibration::Valid() rejects.
    return realLength / pixelLength;
}

} // namespace relief
