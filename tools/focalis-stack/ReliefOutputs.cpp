/*
 * Turns the relief options of the command line into checked settings and later writes the files
 * they ask for. parseReliefOptions refuses bad values, unknown formats and targets that cannot be
 * written, so that these come to light before any file is prepared. ReliefFiles then fills
 * PendingFile objects that it owns: Prepare those of the calibration and the mesh, PrepareHeights
 * those of the heights and the confidence. Pending gathers what these two have prepared, so it has
 * to be called after them.
 */
#include "ReliefOutputs.h"

#include "FloatTiff.h"
#include "HeightFiles.h"
#include "diskfile.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <cmath>
#include <limits>

namespace {

// The names are shared by the declaration of the options and their look-up, since the parser finds
// an option by its exact name.
const QString kPixel = QStringLiteral("um-per-pixel");
const QString kLayer = QStringLiteral("um-per-layer");
const QString kMesh = QStringLiteral("mesh");
const QString kVertices = QStringLiteral("mesh-vertices");
const QString kHeights = QStringLiteral("heights");
const QString kConfidence = QStringLiteral("confidence");

// Goes by the last suffix in any case, so "map.TIF" and "a.b.tiff" count; the file need not exist.
bool isTiff(const QString &file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    return suffix == QLatin1String("tif") || suffix == QLatin1String("tiff");
}

bool isGsf(const QString &file)
{
    return QFileInfo(file).suffix().toLower() == QLatin1String("gsf");
}

std::optional<double> positive(const QString &text)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) && value > 0.0 ? std::optional<double>(value) : std::nullopt;
}

// Sizes beyond these make vertices infinite or collapse them into one point in a float.
constexpr double kLeastMicrometres = 1e-6;
constexpr double kMostMicrometres = 1e6;

// A refused option value: only its words tell.
bool refuse(Failure *why, const QString &text)
{
    return Fail(why, Failure(Failure::Cause::Other, text));
}

// Both ends are allowed: 1e-06 and 1e+06 pass, 2e+06 is refused. The text is the user's own
// spelling, for the message.
bool checkCalibrationRange(double value, const QString &text, Failure *why)
{
    if (value >= kLeastMicrometres && value <= kMostMicrometres)
        return true;
    return refuse(why, QStringLiteral("calibration %1: must be from %2 to %3 micrometres")
                           .arg(text, QString::number(kLeastMicrometres), QString::number(kMostMicrometres)));
}

// A FIFO, a device or a file its owner made read-only is found before the merge, not after it.
bool checkWritable(const QString &file, const char *what, Failure *why)
{
    // Caught in a local first, so that the option and the file name can be put before its words.
    Failure reason;
    if (imgtools::CheckWritable(imgtools::NativeName(file), &reason))
        return true;
    return Fail(
        why, reason.withDetail(QStringLiteral("%1 %2: %3").arg(QLatin1String(what), file, reason.english())));
}

} // namespace

// The vertex budget has a default text, so parseReliefOptions can convert its value whether or not
// the option was given.
QList<QCommandLineOption> reliefOptions()
{
    return {
        QCommandLineOption(kPixel,
                           "Calibration: micrometres per pixel, 1e-06 to 1e+06 (with --um-per-layer).", "um"),
        QCommandLineOption(
            kLayer, "Calibration: micrometres per focus step, 1e-06 to 1e+06 (with --um-per-pixel).", "um"),
        QCommandLineOption(kMesh, "Write the relief as a mesh to <file> (.stl, .ply or .obj).", "file"),
        QCommandLineOption(kVertices, "Vertex budget of the mesh (default 1000000, 0: full resolution).",
                           "count", QString::number(relief::kDefaultVertexBudget)),
        QCommandLineOption(kHeights,
                           "Write the heights between layers to <file>: .gsf (Gwyddion Simple Field) or .tif "
                           "(32-bit float); in layers, or metres when calibrated.",
                           "file"),
        QCommandLineOption(kConfidence,
                           "Write the confidence of each height (0 to 1) to <file>, .gsf or .tif.", "file"),
    };
}

// Stops at the first refusal with its words in `why`. Fields set before that stay set, so
// `outputs` is complete only when this returns true.
bool parseReliefOptions(const QCommandLineParser &parser, const QString &model, ReliefOutputs &outputs,
                        Failure *why)
{
    // True for just one of the pair: a calibration needs both the pixel and the layer size.
    const bool pixel = parser.isSet(kPixel);
    if (pixel != parser.isSet(kLayer))
        return refuse(why, QStringLiteral("give --um-per-pixel and --um-per-layer together"));
    if (pixel) {
        const auto perPixel = positive(parser.value(kPixel));
        const auto perLayer = positive(parser.value(kLayer));
        if (!perPixel || !perLayer)
            return refuse(why, QStringLiteral("calibration %1, %2: must be numbers above zero")
                                   .arg(parser.value(kPixel), parser.value(kLayer)));
        if (!checkCalibrationRange(*perPixel, parser.value(kPixel), why) ||
            !checkCalibrationRange(*perLayer, parser.value(kLayer), why))
            return false;
        // A calibration needs something to act on: a model to lie beside, or a mesh or heights to
        // scale. The confidence does not count, as it is written without one.
        if (model.isEmpty() && !parser.isSet(kMesh) && !parser.isSet(kHeights))
            return refuse(why, QStringLiteral("the calibration is stored beside the model: give -m MODEL"));
        outputs.calibration = relief::Calibration{*perPixel, *perLayer};
    }
    // Empty when the option is absent, which is how the later steps know that no mesh is wanted.
    outputs.mesh = parser.value(kMesh);
    bool ok = false;
    const qint64 vertices = parser.value(kVertices).toLongLong(&ok);
    // Refuses text that is not a whole number, negative numbers, and 1 to 3; 0 and 4 pass.
    if (!ok || vertices < 0 || (vertices > 0 && vertices < 4))
        return refuse(why, QStringLiteral("mesh vertices %1: must be 0 (full resolution) or at least 4")
                               .arg(parser.value(kVertices)));
    // "Full resolution" becomes the largest qint64, a budget that no relief reaches, so the mesh
    // writer needs no special case for 0.
    outputs.meshVertices = vertices == 0 ? std::numeric_limits<qint64>::max() : vertices;
    if (!outputs.mesh.isEmpty()) {
        if (!relief::MeshFormatOf(outputs.mesh))
            return refuse(
                why,
                QStringLiteral("mesh %1: unknown mesh format (use .stl, .ply or .obj)").arg(outputs.mesh));
        // For a bare name such as "part.stl" this is the current folder. It is tested ahead of
        // checkWritable so that a missing folder gets its own cause and words.
        const QFileInfo folder(QFileInfo(outputs.mesh).absolutePath());
        if (!folder.isDir())
            return Fail(
                why,
                Failure(
                    Failure::Cause::NoFolder,
                    QStringLiteral("mesh %1: folder %2 does not exist").arg(outputs.mesh, folder.filePath()),
                    folder.filePath()));
        if (QFileInfo(outputs.mesh).isDir())
            return Fail(why, Failure(Failure::Cause::IsFolder,
                                     QStringLiteral("mesh %1: is a folder").arg(outputs.mesh), outputs.mesh));
        // One mesh can mean several files, such as a texture and a material beside it, and each
        // has to be writable.
        for (const QString &file : relief::MeshFileNames(outputs.mesh))
            if (!checkWritable(file, "mesh", why))
                return false;
    }
    // Without a model the calibration only scales the mesh and the heights and gets no file of its
    // own, so there is nothing to test.
    if (outputs.calibration && !model.isEmpty())
        if (!checkWritable(relief::CalibrationFileName(model), "calibration", why))
            return false;
    outputs.heights = parser.value(kHeights);
    outputs.confidence = parser.value(kConfidence);
    // Both files follow the same rules; the second member is the option's name for the messages.
    for (const auto &[file, what] :
         {std::pair{outputs.heights, "heights"}, std::pair{outputs.confidence, "confidence"}}) {
        if (file.isEmpty())
            continue;
        if (!isGsf(file) && !isTiff(file))
            return refuse(
                why,
                QStringLiteral("%1 %2: unknown format (use .gsf or .tif)").arg(QLatin1String(what), file));
        if (!checkWritable(file, what, why))
            return false;
    }
    return true;
}

// Writes the calibration first and then the mesh, each only if asked for. When the mesh fails, the
// calibration stays prepared in this object, so the caller must heed the false result before using
// Pending.
bool ReliefFiles::Prepare(const ReliefOutputs &outputs, const QString &model, const QImage &heights,
                          const QImage &sharp, Failure *why)
{
    if (outputs.calibration && !model.isEmpty()) {
        const QString file = relief::CalibrationFileName(model);
        Failure reason;
        if (!m_calibration.Write(imgtools::NativeName(file), relief::CalibrationText(*outputs.calibration),
                                 &reason)) {
            return Fail(why,
                        reason.withDetail(QStringLiteral("cannot write %1: %2").arg(file, reason.english())));
        }
        // Set only after the write succeeded, so that Pending does not hand out a calibration file
        // that was not prepared.
        m_hasCalibration = true;
    }
    if (!outputs.mesh.isEmpty()) {
        relief::MeshOptions options;
        // The calibration may be absent here; the units are made from the optional itself.
        options.units = relief::Units(outputs.calibration);
        options.vertexBudget = outputs.meshVertices;
        Failure reason;
        if (!m_mesh.Write(outputs.mesh, heights, sharp, options, &reason)) {
            return Fail(why, reason.withDetail(
                                 QStringLiteral("cannot write %1: %2").arg(outputs.mesh, reason.english())));
        }
    }
    return true;
}

// Handles both fields in one loop, the heights before the confidence, and stops at the first
// failure.
bool ReliefFiles::PrepareHeights(const ReliefOutputs &outputs, const HeightEstimate &estimate, Failure *why)
{
    // The confidence is a share, on the same grid as the heights.
    const std::optional<relief::Calibration> none;
    // The members refer to `outputs`, `estimate` and `none`, which all outlive the loop, so the
    // values of a whole frame are not copied.
    const struct
    {
        const QString &file;
        const HeightValues &values;
        const std::optional<relief::Calibration> &calibration;
    } files[] = {{outputs.heights, estimate.layers, outputs.calibration},
                 {outputs.confidence, estimate.confidence, none}};
    for (const auto &output : files) {
        if (output.file.isEmpty())
            continue;
        // Held by pointer so that its address stays the same while m_heights grows, as Pending
        // gives out plain pointers.
        auto pending = std::make_unique<imgtools::PendingFile>();
        Failure reason;
        // A TIFF is built whole in memory and written in one call, unlike the .gsf below, which
        // needs Begin, its data and Finish in that order.
        if (isTiff(output.file)) {
            QString tiffReason;
            const QByteArray bytes = metrology::FloatTiffBytes(
                metrology::FieldFromLayers(estimate.width, estimate.height, output.values.data(),
                                           output.calibration),
                &tiffReason);
            // No bytes means that the TIFF could not be built; the reason then comes as plain text
            // and not as a Failure.
            if (bytes.isEmpty()) {
                return refuse(why, QStringLiteral("cannot write %1: %2").arg(output.file, tiffReason));
            }
            if (!pending->Write(imgtools::NativeName(output.file), bytes, &reason)) {
                return Fail(why,
                            reason.withDetail(
                                QStringLiteral("cannot write %1: %2").arg(output.file, reason.english())));
            }
        } else if (!pending->Begin(imgtools::NativeName(output.file), &reason) ||
                   !metrology::AppendGsf(*pending, estimate.width, estimate.height, output.values.data(),
                                         output.calibration, QFileInfo(output.file).completeBaseName(),
                                         &reason) ||
                   !pending->Finish(&reason)) {
            // A .gsf is streamed: a frame's heights are not held whole a second time.
            return Fail(why, reason.withDetail(
                                 QStringLiteral("cannot write %1: %2").arg(output.file, reason.english())));
        }
        // Only a file written to its end joins the list. One that fails is dropped on return,
        // while those before it stay.
        m_heights.push_back(std::move(pending));
    }
    return true;
}

// The pointers still belong to this object and must not outlive it. The heights and the confidence
// come first, then the calibration, then the mesh's files.
std::vector<imgtools::PendingFile *> ReliefFiles::Pending()
{
    std::vector<imgtools::PendingFile *> files;
    for (const auto &file : m_heights)
        files.push_back(file.get());
    if (m_hasCalibration)
        files.push_back(&m_calibration);
    for (imgtools::PendingFile *file : m_mesh.Pending())
        files.push_back(file);
    return files;
}
