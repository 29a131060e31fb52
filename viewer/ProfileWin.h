// The window "Профиль": height against distance along a line drawn across the relief, with the
// two end points, the height difference and the length; saves the plot as PNG and the samples
// as CSV.
#pragma once

#include "PlotAxis.h"
#include "Profile.h"

#include <QDialog>
#include <QWidget>

class QLabel;
class QPainter;
class QPushButton;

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
    TProfileWin(QWidget *parent, relief::Profile profile, relief::Units units);

    // The summary under the plot: ends, length and height difference.
    QString Summary() const;
    void SavePng();
    void SaveCsv();

    const relief::Profile &Data() const { return m_profile; }
    TProfilePlot *Plot = nullptr;
    QLabel *LabelSummary = nullptr;
    QPushButton *ButtonPng = nullptr;
    QPushButton *ButtonCsv = nullptr;
    QPushButton *ButtonClose = nullptr;

private:
    relief::Profile m_profile;
    relief::Units m_units;
};
