// The window "Профиль": height against distance along a line drawn across the relief, with the
// two end points, the height difference and the length, and the profile's parameters (primary,
// and roughness after a Gaussian filter); saves the plot as PNG, the samples and the parameters
// as CSV.
#pragma once

#include "PlotAxis.h"
#include "Profile.h"
#include "ProfileParameters.h"

#include <QDialog>
#include <QWidget>

#include <optional>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPainter;
class QPushButton;

namespace viewer {

// The Gaussian filter the roughness parameters are taken with; a cut-off of 0, or one set in
// the other units, stands for the default of the units (80 µm calibrated, 16 pixels otherwise).
struct RoughnessFilter
{
    bool on = true;
    double cutoff = 0.0;
    bool calibrated = false; // the units the cut-off was set in: micrometres or pixels
};

// A profile's samples (evenly spaced along its line) as the metrology library takes them.
metrology::ProfileLine ProfileLineOf(const relief::Profile &profile);

} // namespace viewer

// A plain plot of the profile.
class TProfilePlot : public QWidget
{
    Q_OBJECT
public:
    TProfilePlot(const relief::Profile &profile, const relief::Units &units, QWidget *parent = nullptr);
    // The plot drawn into an image of `size` (what the PNG holds).
    QImage Render(QSize size) const;
    // Height up, from the samples' lowest to their highest (widened when the line is flat) out
    // to round ticks; distance across, from 0 to the line's length.
    const relief::PlotAxis &HeightAxis() const { return m_height; }
    const relief::PlotAxis &DistanceAxis() const { return m_distance; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void draw(QPainter &painter, QRect area) const;
    const relief::Profile &m_profile;
    const relief::Units &m_units;
    relief::PlotAxis m_height;
    relief::PlotAxis m_distance;
};

class TProfileWin : public QDialog
{
    Q_OBJECT
public:
    TProfileWin(QWidget *parent, relief::Profile profile, relief::Units units,
                viewer::RoughnessFilter filter = {});

    // The summary under the plot: ends, length and height difference.
    QString Summary() const;
    void SavePng();
    void SaveCsv();
    // The parameters as CSV ("величина,значение,единица" and a row each), in the C locale.
    void SaveParameters();
    QByteArray ParametersCsv() const;

    const relief::Profile &Data() const { return m_profile; }
    // The parameters shown: the primary ones, and the roughness with the filter on and a profile
    // long enough for it; nothing for a profile of one sample.
    const std::optional<metrology::ProfileParameters> &Parameters() const { return m_parameters; }
    viewer::RoughnessFilter Filter() const;

    TProfilePlot *Plot = nullptr;
    QLabel *LabelSummary = nullptr;
    QLabel *LabelParameters = nullptr;
    QCheckBox *FilterBox = nullptr;
    QDoubleSpinBox *CutoffBox = nullptr;
    QPushButton *ButtonPng = nullptr;
    QPushButton *ButtonCsv = nullptr;
    QPushButton *ButtonParameters = nullptr;
    QPushButton *ButtonClose = nullptr;

signals:
    // The filter was changed on the window (for the next window to start with).
    void FilterChanged(viewer::RoughnessFilter filter);

private:
    void measure();
    relief::Profile m_profile;
    relief::Units m_units;
    std::optional<metrology::ProfileParameters> m_parameters;
    // Why the roughness is missing though the filter is on; empty otherwise.
    QString m_roughnessFailure;
};
