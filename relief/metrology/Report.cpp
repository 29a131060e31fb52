/*
 * Collects measurement results as rows of name, text and unit, and writes them out as CSV. The
 * constructor puts in the rows that identify the measurement, so whatever is added later follows
 * them, and the output keeps the order of the calls. Numbers become text as they are added,
 * through ReportNumber, while units come from the field, so values must be passed with the field
 * they were measured on. ProfileParameterTexts stands apart from the rows and formats for display
 * with a number function given by the caller.
 */
#include "Report.h"

#include <cmath>

namespace metrology {
namespace {

QByteArray CsvField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // Commas, quotes and line breaks would otherwise split a field or a row. Quotes inside are
    // doubled before the outer pair is added: 3" disc becomes "3"" disc".
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r'))
        bytes = '"' + bytes.replace("\"", "\"\"") + '"';
    return bytes;
}

} // namespace

QString ReportNumber(double value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    // Negative zero compares equal to zero, so this one test catches both.
    if (value == 0.0)
        return QStringLiteral("0"); // and not "-0"
    // QString::number ignores the user's locale, so the decimal sign is a point and cannot clash
    // with the comma between columns. 1234.56789012 becomes 1234.56789.
    return QString::number(value, 'g', 10);
}

Report::Report(const QString &resultName, const HeightField &field, const QRect &region, LevelKind levelling)
{
    AddText(QStringLiteral("result"), resultName);
    if (field.calibrated) {
        Add(QStringLiteral("pixel width"), field.dx, Unit::Micrometre);
        Add(QStringLiteral("pixel height"), field.dy, Unit::Micrometre);
        // The layer height gets a row only when it is known to be positive; a calibrated field
        // without one still reports its pixel size.
        if (field.umPerLayer > 0.0)
            Add(QStringLiteral("layer height"), field.umPerLayer, Unit::Micrometre);
    } else {
        AddText(QStringLiteral("calibration"), QStringLiteral("none"));
    }
    Add(QStringLiteral("region x"), region.x(), Unit::Pixel);
    Add(QStringLiteral("region y"), region.y(), Unit::Pixel);
    Add(QStringLiteral("region width"), region.width(), Unit::Pixel);
    Add(QStringLiteral("region height"), region.height(), Unit::Pixel);
    AddText(QStringLiteral("levelling"), LevelKindName(levelling));
}

void Report::Add(const QString &name, double value, Unit unit)
{
    // The row keeps only the formatted text, so digits beyond the tenth are gone from here on.
    m_rows.push_back({name, ReportNumber(value), unit});
}

void Report::AddText(const QString &name, const QString &value)
{
    m_rows.push_back({name, value, Unit::None});
}

// Ssk and Sku are ratios without a dimension and so carry no unit; on a flat region they are NaN
// and appear as "nan".
void Report::AddSurface(const SurfaceParameters &p, const HeightField &field)
{
    const Unit h = field.HeightUnit();
    Add(QStringLiteral("Sa"), p.Sa, h);
    Add(QStringLiteral("Sq"), p.Sq, h);
    Add(QStringLiteral("Sp"), p.Sp, h);
    Add(QStringLiteral("Sv"), p.Sv, h);
    Add(QStringLiteral("Sz"), p.Sz, h);
    Add(QStringLiteral("Ssk"), p.Ssk, Unit::None);
    Add(QStringLiteral("Sku"), p.Sku, Unit::None);
    Add(QStringLiteral("mean height"), p.mean, h);
    Add(QStringLiteral("Spar"), p.projectedArea, field.AreaUnit());
    Add(QStringLiteral("Sdar"), p.developedArea, field.AreaUnit());
    Add(QStringLiteral("Sdr"), p.Sdr, Unit::Percent);
}

void Report::AddProfile(const ProfileParameters &p, const HeightField &field)
{
    const Unit h = field.HeightUnit();
    Add(QStringLiteral("profile length"), p.length, field.LengthUnit());
    Add(QStringLiteral("Pa"), p.Pa, h);
    Add(QStringLiteral("Pq"), p.Pq, h);
    Add(QStringLiteral("Pp"), p.Pp, h);
    Add(QStringLiteral("Pv"), p.Pv, h);
    Add(QStringLiteral("Pt"), p.Pt, h);
    // The roughness rows appear only when a cut-off was used, so the number of rows differs
    // between profiles.
    if (const auto &r = p.roughness) {
        Add(QStringLiteral("cut-off"), r->cutoff, field.LengthUnit());
        Add(QStringLiteral("evaluation length"), r->evaluationLength, field.LengthUnit());
        Add(QStringLiteral("Ra"), r->Ra, h);
        Add(QStringLiteral("Rq"), r->Rq, h);
        Add(QStringLiteral("Rz"), r->Rz, h);
    }
}

// The rows call step.lower the first region and step.upper the second, and both means and
// deviations share the height unit.
void Report::AddStep(const StepHeight &step, const HeightField &field)
{
    const Unit h = field.HeightUnit();
    Add(QStringLiteral("step height"), step.height, h);
    Add(QStringLiteral("first region mean"), step.lower.mean, h);
    Add(QStringLiteral("first region deviation"), step.lower.deviation, h);
    Add(QStringLiteral("second region mean"), step.upper.mean, h);
    Add(QStringLiteral("second region deviation"), step.upper.deviation, h);
}

void Report::AddVolume(const Volume &volume, const HeightField &field)
{
    Add(QStringLiteral("reference height"), volume.reference, field.HeightUnit());
    Add(QStringLiteral("volume above"), volume.above, field.VolumeUnit());
    Add(QStringLiteral("volume below"), volume.below, field.VolumeUnit());
}

void Report::AddDistance(const Distance &distance, const HeightField &field)
{
    Add(QStringLiteral("distance across"), distance.across, field.LengthUnit());
    Add(QStringLiteral("rise"), distance.rise, field.HeightUnit());
    Add(QStringLiteral("distance"), distance.spatial, field.LengthUnit());
}

QByteArray Report::Csv() const
{
    QByteArray csv = "name,value,unit\n";
    // Units go through CsvField like the other two columns, so a symbol containing a comma would
    // not shift the layout.
    for (const ReportRow &row : m_rows)
        csv += CsvField(row.name) + ',' + CsvField(row.value) + ',' + CsvField(UnitSymbol(row.unit)) + '\n';
    return csv;
}

ProfileTexts ProfileParameterTexts(const ProfileParameters &p, const QString &heightUnit,
                                   const QString &lengthUnit, const std::function<QString(double)> &number)
{
    const auto text = [&](const char *name, double value) {
        // Passing all three arguments in one call replaces the markers in a single pass, so a
        // percent sign inside a number or unit is not taken for a marker.
        return QStringLiteral("%1 = %2 %3").arg(QLatin1String(name), number(value), heightUnit);
    };
    ProfileTexts texts;
    texts.primary = {text("Pa", p.Pa), text("Pq", p.Pq), text("Pp", p.Pp), text("Pv", p.Pv),
                     text("Pt", p.Pt)};
    if (const auto &r = p.roughness) {
        texts.cutoff = QStringLiteral("λc = %1 %2").arg(number(r->cutoff), lengthUnit);
        texts.roughness = {text("Ra", r->Ra), text("Rq", r->Rq), text("Rz", r->Rz)};
    }
    return texts;
}

} // namespace metrology
