// focalis-measure: the areal surface parameters of a height file, as a CSV report on stdout.
//
//   focalis-measure HEIGHTS [--region X,Y,W,H] [--level plane|none] [--save-levelled FILE.gsf]
//
// HEIGHTS is a Gwyddion Simple Field (.gsf) or a relief model with its calibration file beside
// it. Bad arguments and unreadable input exit with 2, a failed write with 1, each with a message.
#include "CommandLine.h"
#include "HeightFiles.h"
#include "Levelling.h"
#include "Report.h"
#include "SurfaceParameters.h"
#include "diskfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRect>

#include <cstdio>
#include <optional>

namespace {

using cli::kRunError;
using cli::kUsageError;
using cli::Say;

// Filled in by parseArguments and then only read by main. The region stays as typed, because
// whether it fits can be judged only once the heights are read.
struct Options
{
    QString heights;
    QRect region; // null: the whole relief
    metrology::LevelKind level = metrology::LevelKind::Plane;
    // Empty unless --save-levelled was given; main tests this to decide whether to write the file.
    QString levelled;
};

// Needs exactly four whole numbers between commas, with spaces around each allowed. "10, 20, 300,
// 200" gives a rectangle 300 wide and 200 high at 10,20; "10,20,300" gives nothing, and so does
// "1,2,3,4,", whose last comma makes an empty fifth part.
std::optional<QRect> parseRegion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int k = 0; k < 4; ++k) {
        bool ok = false;
        values[k] = parts[k].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // The corner may be 0,0 but the size must be at least 1 by 1, so an accepted rectangle is
    // never the null one that stands for the whole relief.
    if (values[0] < 0 || values[1] < 0 || values[2] < 1 || values[3] < 1)
        return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

// Gives the error text, or nothing both for good arguments and for --help. The caller therefore
// has to ask the parser for the help option before it uses the options, as ReadArguments does.
std::optional<QString> parseArguments(const QStringList &arguments, QCommandLineParser &parser,
                                      Options &options)
{
    const QCommandLineOption region(
        "region", "Measure only the rectangle X,Y,W,H (pixels from the top left).", "X,Y,W,H");
    const QCommandLineOption level("level",
                                   "Levelling before measuring: plane (least squares over the region, the "
                                   "default) or none.",
                                   "plane|none", "plane");
    const QCommandLineOption levelled("save-levelled", "Also write the levelled heights to <file> (.gsf).",
                                      "file");
    parser.setApplicationDescription(
        "Prints the areal surface parameters (ISO 25178-2) of a height file as CSV: "
        "name, value, unit, one a line.");
    parser.addOptions({region, level, levelled});
    parser.addHelpOption();
    parser.addPositionalArgument("heights",
                                 "A Gwyddion Simple Field (.gsf), or a relief model (.bmp, .png) with its "
                                 "calibration file beside it.",
                                 "HEIGHTS");
    // parse() hands a failure back, where process() would print its own message and end the
    // program.
    if (!parser.parse(arguments))
        return parser.errorText();
    // Asked before the height file is, or --help alone would be refused for lacking one.
    if (parser.isSet("help"))
        return std::nullopt;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return QStringLiteral("no height file given");
    if (positional.size() > 1)
        return QStringLiteral("one height file at a time (%1 given)").arg(positional.size());
    options.heights = positional.front();
    if (parser.isSet(region)) {
        const std::optional<QRect> rect = parseRegion(parser.value(region));
        if (!rect)
            return QStringLiteral("region %1: give X,Y,W,H, whole numbers, W and H at least 1")
                .arg(parser.value(region));
        options.region = *rect;
    }
    // Without the option this is its declared default, "plane", so the chain below needs no case
    // for an absent one.
    const QString kind = parser.value(level);
    if (kind == QLatin1String("plane"))
        options.level = metrology::LevelKind::Plane;
    else if (kind == QLatin1String("none"))
        options.level = metrology::LevelKind::None;
    else
        return QStringLiteral("level %1: must be plane or none").arg(kind);
    options.levelled = parser.value(levelled);
    // Asks for the option and not for a non-empty name, so that an empty name is refused by the
    // suffix test instead of passing as "do not save".
    if (parser.isSet(levelled)) {
        if (!options.levelled.endsWith(QLatin1String(".gsf"), Qt::CaseInsensitive))
            return QStringLiteral("save-levelled %1: the levelled heights are written as .gsf")
                .arg(options.levelled);
        // Tested here so that a bad target is refused before the heights are read and measured.
        Failure why;
        if (!imgtools::CheckWritable(imgtools::NativeName(options.levelled), &why))
            return QStringLiteral("save-levelled %1: %2").arg(options.levelled, why.english());
        // The resolved targets are compared, not the names as typed, since two spellings such as
        // a.gsf and ./a.gsf can mean one file.
        if (imgtools::ResolvedTarget(imgtools::NativeName(options.levelled)) ==
            imgtools::ResolvedTarget(imgtools::NativeName(options.heights)))
            return QStringLiteral("save-levelled %1: would replace the height file read")
                .arg(options.levelled);
    }
    return std::nullopt;
}

} // namespace

// Reads, resolves the region, levels, measures, saves and reports, stopping at the first step that
// fails. The report comes last, so stdout stays empty when an earlier step fails.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("focalis-measure");
    QCommandLineParser parser;
    Options options;
    if (const std::optional<int> done = cli::ReadArguments(QStringLiteral("focalis-measure"), argc, argv,
                                                           parser, options, parseArguments))
        return *done;

    Failure why;
    QString warning;
    const std::optional<metrology::HeightField> field =
        metrology::ReadHeights(options.heights, &why, &warning);
    if (!field) {
        Say(QStringLiteral("focalis-measure: %1").arg(why.english()));
        return kUsageError;
    }
    // A warning does not stop the run; on stderr it stays out of the CSV.
    if (!warning.isEmpty())
        Say(QStringLiteral("focalis-measure: %1").arg(warning));
    // Levelling, measuring and the report must all use this one resolved rectangle, not
    // options.region, which may still be null.
    QRect region = options.region;
    if (!metrology::ResolveRegion(*field, region, &why)) {
        Say(QStringLiteral("focalis-measure: %1").arg(why.english()));
        return kUsageError;
    }
    metrology::Levelling levelling;
    levelling.kind = options.level;
    levelling.region = region;
    const std::optional<metrology::HeightField> levelled = metrology::Level(*field, levelling, &why);
    if (!levelled) {
        Say(QStringLiteral("focalis-measure: cannot level: %1").arg(why.english()));
        return kUsageError;
    }
    const std::optional<metrology::SurfaceParameters> surface =
        metrology::MeasureSurface(*levelled, region, &why);
    if (!surface) {
        Say(QStringLiteral("focalis-measure: %1").arg(why.english()));
        return kUsageError;
    }
    // Saved after measuring, so a surface that cannot be measured leaves no levelled file, and
    // before the report, so a failed save prints none.
    if (!options.levelled.isEmpty() && !metrology::WriteGsf(options.levelled, *levelled, &why)) {
        Say(QStringLiteral("focalis-measure: cannot write %1: %2").arg(options.levelled, why.english()));
        return kRunError;
    }
    metrology::Report report(QFileInfo(options.heights).fileName(), *levelled, region, options.level);
    report.AddSurface(*surface, *levelled);
    const QByteArray csv = report.Csv();
    // stdout is buffered, so a full disk may show only at the flush; a full count from fwrite
    // alone does not prove that the report was written.
    if (std::fwrite(csv.constData(), 1, std::size_t(csv.size()), stdout) != std::size_t(csv.size()) ||
        std::fflush(stdout) != 0) {
        Say(QStringLiteral("focalis-measure: cannot write the report"));
        return kRunError;
    }
    return 0;
}
