/*
 * Shows one height profile as a plot and as numbers, and writes the plot, the samples and the
 * parameters to files the user names. The dialog owns the profile and the units, and its plot
 * refers to those copies. A change of the filter goes through measure(), which sets the
 * parameters, the reason for missing roughness and the label text; the parameter CSV is built from
 * the same stored result. Painting on the screen and rendering for the PNG share one drawing
 * routine, so both show the same axes and curve.
 */
#include "ProfileWin.h"

#include "Messages.h"
#include "Report.h"
#include "ViewerDialogs.h"
#include "diskfile.h"
#include "imgtools.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace viewer {

// Copies the heights and works out a single spacing for them, so the samples have to be evenly
// spaced. With fewer than two samples the spacing keeps the default of metrology::ProfileLine.
metrology::ProfileLine ProfileLineOf(const relief::Profile &profile)
{
    metrology::ProfileLine line;
    line.heights.reserve(profile.samples.size());
    for (const relief::ProfileSample &s : profile.samples)
        line.heights.push_back(s.height);
    if (line.heights.size() > 1)
        line.spacing = profile.length / double(line.heights.size() - 1);
    return line;
}

} // namespace viewer

namespace {

// The cut-off a window starts with: the filter's when it was set in these units.
double StartCutoff(const viewer::RoughnessFilter &filter, const relief::Units &units)
{
    // A cut-off set in the other units is dropped, since 80 µm would otherwise be read as 80
    // pixels. A default-made filter has a cut-off of 0 and falls through as well.
    if (filter.cutoff > 0.0 && filter.calibrated == units.Calibrated())
        return filter.cutoff;
    return units.Calibrated() ? 80.0 : 16.0;
}

} // namespace

// Keeps references to the profile and the units, so both must outlive the plot. The axes are
// worked out once, here, and would not follow a later change of the samples.
TProfilePlot::TProfilePlot(const relief::Profile &profile, const relief::Units &units, QWidget *parent)
    : QWidget(parent), m_profile(profile), m_units(units)
{
    setMinimumSize(480, 260);
    // Without samples the axes keep their default ends, and draw() stops after the white
    // background.
    if (m_profile.samples.empty())
        return;
    double low = m_profile.samples.front().height;
    double high = low;
    for (const relief::ProfileSample &s : m_profile.samples) {
        low = std::min(low, s.height);
        high = std::max(high, s.height);
    }
    // A flat line gets room on both sides: heights that are all 3 give an axis from 2 to 4 with
    // the curve in the middle. Left equal, the ends would make RoundAxis take low to low + 1, with
    // the curve at the bottom of that range.
    if (high - low < 1e-9) {
        low -= 1.0;
        high += 1.0;
    }
    // Heights from 0.3 to 7.2 need a step of at least 6.9 / 5 = 1.38, which rounds up to 2;
    // widening then gives an axis from 0 to 8.
    m_height = relief::RoundAxis(low, high, 5, true);
    // Not widened, so the curve reaches the right edge, which may have no label: a length of 47
    // gives ticks at 0, 10, 20, 30 and 40. The lower bound of 1e-9 keeps the axis span above zero,
    // as draw() divides by it.
    m_distance = relief::RoundAxis(0.0, std::max(m_profile.length, 1e-9), 8, false);
}

void TProfilePlot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    draw(painter, rect());
}

// The image starts with undefined pixels; draw() fills the whole area first, so none of them are
// left.
QImage TProfilePlot::Render(QSize size) const
{
    QImage image(size, QImage::Format_RGB888);
    QPainter painter(&image);
    draw(painter, image.rect());
    return image;
}

// Works in the coordinates of `area`, so the widget and the PNG differ in size but not in content.
// The margins hold the text: 70 on the left for the height labels, 40 below for the distance
// labels and the caption. An area too small for a plot of 10 by 10 stays blank.
void TProfilePlot::draw(QPainter &painter, QRect area) const
{
    painter.fillRect(area, Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect plot = area.adjusted(70, 16, -16, -40);
    if (m_profile.samples.empty() || plot.width() < 10 || plot.height() < 10)
        return;
    const auto xAt = [&](double distance) {
        return plot.left() + (distance - m_distance.low) / (m_distance.high - m_distance.low) * plot.width();
    };
    // Screen y grows downwards, so heights are taken off the bottom edge. In a 480 by 260 widget
    // the plot's bottom is 219 and its height 204; on an axis from 0 to 8 a height of 2 lands at
    // 219 - 0.25 * 204 = 168.
    const auto yAt = [&](double height) {
        return plot.bottom() - (height - m_height.low) / (m_height.high - m_height.low) * plot.height();
    };
    const auto at = [&](double distance, double height) { return QPointF(xAt(distance), yAt(height)); };

    // The grid goes first so that the frame and the curve lie over it.
    const QPen grid(QColor(200, 200, 200), 1);
    for (const double tick : m_height.ticks) {
        const double y = yAt(tick);
        painter.setPen(grid);
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(area.left(), y - 10, 64, 20), Qt::AlignRight | Qt::AlignVCenter,
                         m_height.Label(tick));
    }
    for (const double tick : m_distance.ticks) {
        const double x = xAt(tick);
        painter.setPen(grid);
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(x - 40, plot.bottom() + 4, 80, 18), Qt::AlignHCenter, m_distance.Label(tick));
    }
    painter.setPen(Qt::black);
    painter.drawRect(plot);
    painter.drawText(
        QRectF(plot.left(), plot.bottom() + 20, plot.width(), 18), Qt::AlignHCenter,
        QStringLiteral("расстояние, %1; высота, %2").arg(m_units.LengthUnit(), m_units.HeightUnit()));

    // The path starts at the first sample, and the loop's first step returns to the same point,
    // which adds no length.
    QPainterPath path(at(m_profile.samples.front().distance, m_profile.samples.front().height));
    for (const relief::ProfileSample &s : m_profile.samples)
        path.lineTo(at(s.distance, s.height));
    painter.setPen(QPen(QColor(0, 70, 160), 2));
    painter.drawPath(path);
}

// The order matters: the plot and the labels read the members, not the moved-from arguments; the
// signals are connected after the starting values are set, so opening the window emits no
// FilterChanged; and measure() runs once the widgets it reads and writes exist.
TProfileWin::TProfileWin(QWidget *parent, relief::Profile profile, relief::Units units,
                         viewer::RoughnessFilter filter)
    : QDialog(parent), m_profile(std::move(profile)), m_units(std::move(units))
{
    setWindowTitle(QStringLiteral("Профиль"));
    auto *layout = new QVBoxLayout(this);
    Plot = new TProfilePlot(m_profile, m_units, this);
    layout->addWidget(Plot, 1);
    LabelSummary = new QLabel(Summary(), this);
    LabelSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(LabelSummary);
    auto *filterRow = new QHBoxLayout;
    FilterBox = new QCheckBox(QStringLiteral("Фильтр Гаусса, λc:"), this);
    FilterBox->setChecked(filter.on);
    CutoffBox = new QDoubleSpinBox(this);
    // Range and decimals come before the value, because the spin box clamps and rounds what it is
    // given: under Qt's default maximum of 99.99 a cut-off of 250 would become 99.99.
    CutoffBox->setRange(0.001, 1e6);
    CutoffBox->setDecimals(3);
    CutoffBox->setValue(StartCutoff(filter, m_units));
    CutoffBox->setSuffix(QLatin1Char(' ') + m_units.LengthUnit());
    CutoffBox->setEnabled(filter.on);
    filterRow->addWidget(FilterBox);
    filterRow->addWidget(CutoffBox);
    filterRow->addStretch(1);
    layout->addLayout(filterRow);
    LabelParameters = new QLabel(this);
    LabelParameters->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(LabelParameters);
    auto *buttons = new QHBoxLayout;
    ButtonPng = new QPushButton(QStringLiteral("Сохранить график..."), this);
    ButtonCsv = new QPushButton(QStringLiteral("Сохранить данные..."), this);
    ButtonParameters = new QPushButton(QStringLiteral("Сохранить параметры..."), this);
    ButtonClose = new QPushButton(QStringLiteral("Закрыть"), this);
    for (QPushButton *button : {ButtonPng, ButtonCsv, ButtonParameters, ButtonClose}) {
        // Buttons in a QDialog are auto-default, so Enter typed in the cut-off box would otherwise
        // press one of them.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    // Index 3 lies between the parameters button and the closing one, which pushes the latter to
    // the right edge.
    buttons->insertStretch(3, 1);
    layout->addLayout(buttons);
    connect(ButtonPng, &QPushButton::clicked, this, &TProfileWin::SavePng);
    connect(ButtonCsv, &QPushButton::clicked, this, &TProfileWin::SaveCsv);
    connect(ButtonParameters, &QPushButton::clicked, this, &TProfileWin::SaveParameters);
    connect(ButtonClose, &QPushButton::clicked, this, &QDialog::accept);
    // Measures before emitting, so a listener that reads Parameters() gets the values for the new
    // filter.
    const auto filterChanged = [this] {
        CutoffBox->setEnabled(FilterBox->isChecked());
        measure();
        emit FilterChanged(Filter());
    };
    connect(FilterBox, &QCheckBox::toggled, this, filterChanged);
    connect(CutoffBox, &QDoubleSpinBox::valueChanged, this, filterChanged);
    measure();
    resize(720, 460);
}

// The kind of units goes with the cut-off, because StartCutoff compares it before using the value
// in another window.
viewer::RoughnessFilter TProfileWin::Filter() const
{
    return {FilterBox->isChecked(), CutoffBox->value(), m_units.Calibrated()};
}

// Recomputes the parameters from the stored profile and rewrites the label. Both results are
// cleared first, so nothing of the previous filter setting survives a failed measurement.
void TProfileWin::measure()
{
    const metrology::ProfileLine line = viewer::ProfileLineOf(m_profile);
    m_roughnessFailure.clear();
    m_parameters.reset();
    // With the filter the P parameters come with the R ones; a profile too short for the
    // cut-off is measured again without it.
    if (FilterBox->isChecked())
        m_parameters = metrology::MeasureProfile(line, CutoffBox->value(), nullptr);
    // Reached with the filter off, or when the filtered measurement gave nothing. The reason is
    // recorded only if the plain measurement then succeeds, for that shows the cut-off was the
    // obstacle and not the profile itself.
    if (!m_parameters) {
        m_parameters = metrology::MeasureProfile(line, std::nullopt, nullptr);
        if (m_parameters && FilterBox->isChecked())
            m_roughnessFailure = QStringLiteral("Ra, Rq, Rz: профиль (%1 %2) короче двух λc")
                                     .arg(relief::Number(line.Length(), 4), m_units.LengthUnit());
    }
    if (!m_parameters) {
        LabelParameters->setText(QStringLiteral("Параметры профиля не определены: в нём одна точка."));
        ButtonParameters->setEnabled(false);
        return;
    }
    ButtonParameters->setEnabled(true);
    const metrology::ProfileTexts texts =
        metrology::ProfileParameterTexts(*m_parameters, m_units.HeightUnit(), m_units.LengthUnit(),
                                         [](double v) { return relief::Number(v, 4); });
    QString text = texts.primary.join(QStringLiteral("; "));
    // The second line holds the roughness or the reason it is missing; with the filter off there
    // is neither, and the label has one line.
    if (m_parameters->roughness)
        text += QLatin1Char('\n') + texts.cutoff + QStringLiteral(": ") +
                texts.roughness.join(QStringLiteral("; "));
    else if (!m_roughnessFailure.isEmpty())
        text += QLatin1Char('\n') + m_roughnessFailure;
    LabelParameters->setText(text);
}

// Empty without parameters. Otherwise there are a header and six rows, and four more rows when
// roughness was measured.
QByteArray TProfileWin::ParametersCsv() const
{
    if (!m_parameters)
        return QByteArray();
    const QString h = m_units.HeightUnit();
    QString csv = QStringLiteral("величина,значение,единица\n");
    const auto row = [&csv](const QString &name, double value, const QString &unit) {
        // QString::number writes a decimal point whatever the system's locale, so a value never
        // contains the comma that separates the columns. Ten significant digits are kept, where
        // the label asks for a precision of 4.
        csv += name + QLatin1Char(',') + QString::number(value, 'g', 10) + QLatin1Char(',') + unit +
               QLatin1Char('\n');
    };
    const metrology::ProfileParameters &p = *m_parameters;
    row(QStringLiteral("длина профиля"), p.length, m_units.LengthUnit());
    row(QStringLiteral("Pa"), p.Pa, h);
    row(QStringLiteral("Pq"), p.Pq, h);
    row(QStringLiteral("Pp"), p.Pp, h);
    row(QStringLiteral("Pv"), p.Pv, h);
    row(QStringLiteral("Pt"), p.Pt, h);
    if (p.roughness) {
        row(QStringLiteral("λc"), p.roughness->cutoff, m_units.LengthUnit());
        row(QStringLiteral("Ra"), p.roughness->Ra, h);
        row(QStringLiteral("Rq"), p.roughness->Rq, h);
        row(QStringLiteral("Rz"), p.roughness->Rz, h);
    }
    return csv.toUtf8();
}

void TProfileWin::SaveParameters()
{
    if (!m_parameters)
        return;
    const QString name = viewer::SaveFileDialog(QStringLiteral("Сохранить параметры профиля"), QString(),
                                                QStringLiteral("CSV (*.csv)"));
    // A null name means the dialog was cancelled, which is no failure and gets no message.
    if (name.isNull())
        return;
    Failure why;
    if (!imgtools::WriteFileAtomically(QFile::encodeName(name), ParametersCsv(), &why))
        appmsg::WarnUnsaved(name, why.russian());
}

// Needs a profile with at least one sample, as it reads the first and the last one. Each arg()
// fills the lowest numbers still open, so the calls must follow the numbering; the height unit is
// given once as %4 and appears at all four of its places.
QString TProfileWin::Summary() const
{
    const QString length = m_units.LengthUnit();
    const QString height = m_units.HeightUnit();
    return QStringLiteral("Начало (%1, %2): %3 %4; конец (%5, %6): %7 %4; длина %8 %9; перепад высот %10 %4")
        .arg(m_profile.from.x())
        .arg(m_profile.from.y())
        .arg(relief::Number(m_profile.samples.front().height), height)
        .arg(m_profile.to.x())
        .arg(m_profile.to.y())
        .arg(relief::Number(m_profile.samples.back().height))
        .arg(relief::Number(m_profile.length), length)
        .arg(relief::Number(m_profile.rise));
}

void TProfileWin::SavePng()
{
    const QString name = viewer::SaveFileDialog(QStringLiteral("Сохранить график профиля"), QString(),
                                                QStringLiteral("PNG (*.png)"));
    if (name.isNull())
        return;
    Failure why;
    // Rendered at a fixed 1200 by 600, so the saved plot does not depend on the window's size.
    if (!imgtools::SaveImage(name, Plot->Render(QSize(1200, 600)).convertToFormat(QImage::Format_BGR888),
                             &why))
        appmsg::WarnUnsaved(name, why.russian());
}

void TProfileWin::SaveCsv()
{
    const QString name = viewer::SaveFileDialog(QStringLiteral("Сохранить данные профиля"), QString(),
                                                QStringLiteral("CSV (*.csv)"));
    if (name.isNull())
        return;
    Failure why;
    if (!imgtools::WriteFileAtomically(QFile::encodeName(name), relief::ProfileCsv(m_profile, m_units), &why))
        appmsg::WarnUnsaved(name, why.russian());
}
