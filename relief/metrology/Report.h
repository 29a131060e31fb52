// A measurement report: what was measured (the result's name, its calibration, the region, the
// levelling) and the values with their units, as CSV text of three columns, name, value, unit.
#pragma once

#include "Features.h"
#include "HeightField.h"
#include "Levelling.h"
#include "ProfileParameters.h"
#include "SurfaceParameters.h"

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace metrology {

struct ReportRow
{
    QString name;
    QString value;
    Unit unit = Unit::None;
};

class Report
{
public:
    // The rows that say what was measured: "result", the calibration ("pixel width", "pixel
    // height", "layer height" or "calibration" "none"), the region and the levelling.
    Report(const QString &resultName, const HeightField &field, const QRect &region, LevelKind levelling);

    void Add(const QString &name, double value, Unit unit);
    void AddText(const QString &name, const QString &value);

    void AddSurface(const SurfaceParameters &p, const HeightField &field);
    void AddProfile(const ProfileParameters &p, const HeightField &field);
    void AddStep(const StepHeight &step, const HeightField &field);
    void AddVolume(const Volume &volume, const HeightField &field);
    void AddDistance(const Distance &distance, const HeightField &field);

    const std::vector<ReportRow> &Rows() const { return m_rows; }
    // UTF-8, the header "name,value,unit" and a line per row; numbers with up to ten
    // significant digits in the C locale, "nan" for an undefined one; fields holding a comma or
    // a quote quoted.
    QByteArray Csv() const;

private:
    std::vector<ReportRow> m_rows;
};

// A number as reports write it.
QString ReportNumber(double value);

// A profile's parameters as the windows show them, "Pa = 1.23 мкм", numbers written by `number`:
// the P parameters, and with a cut-off "λc = …" and Ra, Rq, Rz (both empty without one).
struct ProfileTexts
{
    QStringList primary;
    QString cutoff;
    QStringList roughness;
};
ProfileTexts ProfileParameterTexts(const ProfileParameters &p, const QString &heightUnit,
                                   const QString &lengthUnit, const std::function<QString(double)> &number);

} // namespace metrology
