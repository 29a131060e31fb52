// The window "Измерения" of the relief viewer: the result's heights as a flat map on which the
// user marks regions, points, a polygon and a line; levelling of those heights; the areal
// parameters, a step height, volumes, a distance, a polygon's area and a profile's parameters
// of the levelled heights, collected in a report that is copied or saved as CSV. The result's
// own files are never written: the levelled heights go only to a .gsf file the user names.
#pragma once

#include "Features.h"
#include "HeightField.h"
#include "Levelling.h"
#include "ProfileParameters.h"
#include "Report.h"

#include <QDialog>
#include <QImage>
#include <QLine>
#include <QPolygonF>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace viewer {

// What a mouse gesture on the map marks.
enum class MarkTool
{
    FirstRegion,  // drag a rectangle
    SecondRegion, // drag a rectangle (the other side of a step)
    Points,       // click: the last three points are kept
    Polygon,      // click: a corner; a double click closes it and starts anew with the next
    Line,         // drag a line for a profile
};

// The marks on a map, in field pixels.
struct Marks
{
    std::optional<QRect> first;
    std::optional<QRect> second;
    std::vector<QPoint> points;
    QPolygonF polygon;
    std::optional<QLine> line;
};

// False colours of heights from `low` (dark blue) to `high` (dark red).
QRgb HeightColour(double z, double low, double high);
// The field in false colours, one image pixel per field pixel.
QImage FalseColour(const metrology::HeightField &field, double *low = nullptr, double *high = nullptr);

// The height map or the image, fitted into the widget with its proportions; gestures mark the
// current tool's marks and the marks are drawn over it.
class THeightMapView : public QWidget
{
    Q_OBJECT
public:
    explicit THeightMapView(QWidget *parent = nullptr);
    void SetPicture(const QImage &picture);
    void SetTool(MarkTool tool) { m_tool = tool; }
    MarkTool Tool() const { return m_tool; }
    Marks &Marked() { return m_marks; }
    // A field pixel under a widget point and back (the pixel's centre).
    QPointF ToField(QPointF widgetPos) const;
    QPointF ToWidget(QPointF fieldPos) const;

signals:
    void MarksChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QRectF pictureRect() const;
    QPoint pixelAt(QPointF widgetPos) const;
    QImage m_picture;
    MarkTool m_tool = MarkTool::FirstRegion;
    Marks m_marks;
    std::optional<QPoint> m_dragFrom;
    bool m_polygonClosed = false;
};

class TMeasureWin : public QDialog
{
    Q_OBJECT
public:
    // `field` holds the result's heights (in micrometres or layers), `image` its picture (the
    // map's pixels are its top-left ones), `resultName` names it in the report, and `sources`
    // are the result's files, never written over.
    TMeasureWin(QWidget *parent, metrology::HeightField field, const QImage &image, const QString &resultName,
                const QStringList &sources);

    // The heights as shown and measured: levelled when a levelling has been applied.
    const metrology::HeightField &Heights() const { return m_levelled ? *m_levelled : m_field; }
    const metrology::HeightField &Source() const { return m_field; }
    metrology::LevelKind Levelled() const { return m_levelled ? m_levelKind : metrology::LevelKind::None; }
    const std::optional<metrology::Report> &CurrentReport() const { return m_report; }
    // The levelled heights the relief view is to draw: while "Показать рельеф выровненным" is
    // ticked and a levelling applied; nullptr otherwise (the view draws the result's own).
    const metrology::HeightField *ViewedLevelled() const;
    Marks &Marked() { return Map->Marked(); }

    // Handlers: each reports a failure (a missing mark, a region outside) in a message box and
    // changes nothing then.
    void LevelClick();
    void UnlevelClick();
    void SurfaceClick();
    void StepClick();
    void VolumeClick();
    void DistanceClick();
    void PolygonClick();
    void ProfileClick();
    void ClearReportClick();
    void CopyClick();
    void SaveCsvClick();
    void SaveLevelledClick();

    // The report as copied: a line per row, name, value and unit as the table shows them,
    // separated by tabs, under a header line.
    QString ClipboardText() const;
    // The report for a printed page: "name: value unit" a row; empty without a report.
    QStringList ReportLines() const;

    THeightMapView *Map = nullptr;
    QComboBox *ToolBox = nullptr;
    QComboBox *ShowBox = nullptr;
    QComboBox *LevelBox = nullptr;
    QComboBox *FitRegionBox = nullptr;
    QPushButton *LevelButton = nullptr;
    QPushButton *UnlevelButton = nullptr;
    QCheckBox *ShowLevelledBox = nullptr; // off: the relief view keeps the result's heights
    QPushButton *SurfaceButton = nullptr;
    QPushButton *StepButton = nullptr;
    QComboBox *ReferenceBox = nullptr;
    QDoubleSpinBox *ReferenceHeight = nullptr;
    QPushButton *VolumeButton = nullptr;
    QPushButton *DistanceButton = nullptr;
    QPushButton *PolygonButton = nullptr;
    QCheckBox *FilterBox = nullptr;
    QDoubleSpinBox *CutoffBox = nullptr;
    QPushButton *ProfileButton = nullptr;
    QTableWidget *Table = nullptr;
    QPushButton *CopyButton = nullptr;
    QPushButton *CsvButton = nullptr;
    QPushButton *LevelledButton = nullptr;
    QPushButton *ClearButton = nullptr;
    QPushButton *CloseButton = nullptr;
    QLabel *StatusLabel = nullptr;

signals:
    // What ViewedLevelled gives has changed: levelled again, unlevelled, the box flipped.
    void ViewedHeightsChanged();

private:
    void buildForm();
    void showPicture();
    // The report, begun when the first measurement is added.
    metrology::Report &report(const QRect &region);
    void addMeasurement(const QString &what, const QRect &region);
    void fillTable();
    bool fail(const QString &text);
    QRect firstRegionOrWhole() const;

    metrology::HeightField m_field;
    std::optional<metrology::HeightField> m_levelled;
    metrology::LevelKind m_levelKind = metrology::LevelKind::None;
    metrology::LevelKind m_reportedLevel = metrology::LevelKind::None;
    QImage m_image;
    QString m_resultName;
    QStringList m_sources;
    std::optional<metrology::Report> m_report;
};

// The Russian name of a report row's name, as the table shows it.
QString ReportRowLabel(const QString &name);

// A profile's parameters as the windows show them, one value a line, with units.
QString ProfileSummary(const metrology::ProfileParameters &p, const metrology::HeightField &field);

} // namespace viewer
