/*
 * Runs the measuring dialog: a map of heights on the left where the user marks regions, points, a
 * polygon or a line, and buttons on the right that measure what is marked. Mouse events reach the
 * map widget, which turns widget positions into field pixels and keeps the marks. A button handler
 * reads those marks, measures the current heights and, only on success, appends rows to one
 * growing report, from which the table is refilled. Levelling is always computed from the field
 * given to the constructor and kept beside it, so it can be dropped at will. The widgets must be
 * built before the picture or the table is filled.
 */
#include "MeasureWin.h"

#include "HeightFiles.h"
#include "Messages.h"
#include "SurfaceParameters.h"
#include "ViewerDialogs.h"
#include "diskfile.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

namespace viewer {

// --- False colours ---------------------------------------------------------------------------

QRgb HeightColour(double z, double low, double high)
{
    // Dark blue, blue, cyan, yellow, red, dark red: heights read without a legend's help.
    static const QColor stops[] = {QColor(20, 20, 110),  QColor(30, 90, 220), QColor(40, 200, 210),
                                   QColor(240, 230, 50), QColor(230, 70, 30), QColor(120, 10, 10)};
    // The index of the last stop is also the number of intervals between stops, so a position
    // along the scale runs from 0 to 5.
    constexpr int last = int(std::size(stops)) - 1;
    // A flat field has no range to divide by, so it takes the middle of the scale: 0.5 becomes
    // 2.5, halfway between cyan and yellow.
    double t = high > low ? (z - low) / (high - low) : 0.5;
    // A height or limit that is not finite can make the quotient NaN; clamping would let that
    // through, and converting it to int below is undefined.
    if (!std::isfinite(t))
        t = 0.5;
    // Heights outside the limits take the end colours. For z = 25 between 0 and 100, t becomes
    // 0.25 * 5 = 1.25.
    t = std::clamp(t, 0.0, 1.0) * last;
    // At the top of the range t is exactly 5, and stops[i + 1] would lie past the array. Holding i
    // at 4 leaves f = 1, which gives the last stop itself.
    const int i = std::min(int(t), last - 1);
    const double f = t - i;
    // Linear blend of one channel. With t = 1.25 the pair is stops 1 and 2 and f = 0.25, so red is
    // 30 + 10 * 0.25 = 32.5, rounded to 33.
    const auto mix = [f](int a, int b) { return int(std::lround(a + (b - a) * f)); };
    return qRgb(mix(stops[i].red(), stops[i + 1].red()), mix(stops[i].green(), stops[i + 1].green()),
                mix(stops[i].blue(), stops[i + 1].blue()));
}

// Colours each pixel by its place between the lowest and highest height of the whole field, so the
// scale stretches to whatever field is given and the same height may change colour after
// levelling. Either output pointer may be null.
QImage FalseColour(const metrology::HeightField &field, double *lowOut, double *highOut)
{
    QImage image(field.width, field.height, QImage::Format_RGB32);
    // Without heights there is no minimum or maximum to dereference. The outputs are then left as
    // the caller set them, which is why showPicture starts its limits at zero.
    if (field.z.empty())
        return image;
    const auto [lowIt, highIt] = std::minmax_element(field.z.begin(), field.z.end());
    const double low = *lowIt, high = *highIt;
    for (int y = 0; y < field.height; ++y) {
        // Format_RGB32 stores one 32-bit QRgb per pixel, so a scan line can be written as an array
        // of them.
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < field.width; ++x)
            row[x] = HeightColour(field.at(x, y), low, high);
    }
    if (lowOut)
        *lowOut = low;
    if (highOut)
        *highOut = high;
    return image;
}

// --- THeightMapView --------------------------------------------------------------------------

THeightMapView::THeightMapView(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    // Move events come only while a button is held, which is all that dragging a mark needs.
    setMouseTracking(false);
}

void THeightMapView::SetPicture(const QImage &picture)
{
    m_picture = picture;
    update();
}

// The part of the widget the picture fills: scaled to fit with its proportions kept, and centred.
// A 200 × 100 picture in a 400 × 400 widget gives a 400 × 200 rectangle at (0, 100). Painting and
// both coordinate conversions go through it, so marks stay on their pixels when the widget is
// resized.
QRectF THeightMapView::pictureRect() const
{
    if (m_picture.isNull())
        return QRectF();
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
}

QPointF THeightMapView::ToField(QPointF widgetPos) const
{
    const QRectF area = pictureRect();
    // Covers both a missing picture and a widget with no area, where the scale below would be a
    // division by zero or zero itself.
    if (area.isEmpty())
        return QPointF();
    const double scale = area.width() / m_picture.width();
    return QPointF((widgetPos.x() - area.left()) / scale - 0.5, (widgetPos.y() - area.top()) / scale - 0.5);
}

// The inverse of ToField: adds the half pixel back before scaling, so field (0, 0) lands on the
// middle of the first drawn pixel, not on its corner.
QPointF THeightMapView::ToWidget(QPointF fieldPos) const
{
    const QRectF area = pictureRect();
    // Without a picture the width would be a zero divisor, so a scale of one stands in.
    const double scale = m_picture.isNull() ? 1.0 : area.width() / m_picture.width();
    return QPointF(area.left() + (fieldPos.x() + 0.5) * scale, area.top() + (fieldPos.y() + 0.5) * scale);
}

// The nearest field pixel to a widget position. Positions in the margin or outside the widget are
// pulled to the closest edge pixel, so a drag may run past the picture and the mark still stays
// inside it.
QPoint THeightMapView::pixelAt(QPointF widgetPos) const
{
    const QPointF f = ToField(widgetPos);
    // The inner max keeps the upper bound from falling to -1 for a null picture, since std::clamp
    // requires its bounds in order.
    return QPoint(std::clamp(int(std::lround(f.x())), 0, std::max(0, m_picture.width() - 1)),
                  std::clamp(int(std::lround(f.y())), 0, std::max(0, m_picture.height() - 1)));
}

void THeightMapView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    if (m_picture.isNull())
        return;
    const QRectF area = pictureRect();
    painter.drawImage(area, m_picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const double scale = area.width() / m_picture.width();
    // ToWidget returns the centre of the top left pixel, so half a pixel is taken off to reach its
    // outer corner, and the frame then encloses whole pixels. At scale 2 a region starting at x =
    // 10 and 5 wide has its centre at 21, its left edge at 20 and a width of 10.
    const auto box = [&](const QRect &r) {
        return QRectF(ToWidget(r.topLeft()) - QPointF(scale / 2, scale / 2),
                      QSizeF(r.width(), r.height()) * scale);
    };
    painter.setBrush(Qt::NoBrush);
    if (m_marks.first) {
        painter.setPen(QPen(Qt::white, 2));
        painter.drawRect(box(*m_marks.first));
        painter.drawText(box(*m_marks.first).topLeft() + QPointF(4, 14), QStringLiteral("1"));
    }
    if (m_marks.second) {
        painter.setPen(QPen(Qt::magenta, 2));
        painter.drawRect(box(*m_marks.second));
        painter.drawText(box(*m_marks.second).topLeft() + QPointF(4, 14), QStringLiteral("2"));
    }
    if (!m_marks.polygon.isEmpty()) {
        // The corners are kept in field coordinates and converted at each paint, so they follow
        // the current size of the widget.
        QPolygonF shown;
        for (const QPointF &p : m_marks.polygon)
            shown << ToWidget(p);
        painter.setPen(QPen(Qt::green, 2));
        // While corners are still being added the last edge is left open; the double click that
        // closes the polygon brings in the joining edge.
        if (m_polygonClosed)
            painter.drawPolygon(shown);
        else
            painter.drawPolyline(shown);
    }
    if (m_marks.line) {
        painter.setPen(QPen(Qt::black, 2));
        painter.drawLine(ToWidget(m_marks.line->p1()), ToWidget(m_marks.line->p2()));
    }
    // The crosses have a fixed size in widget pixels whatever the picture's scale, and come last
    // so that no other mark covers them.
    painter.setPen(QPen(Qt::red, 2));
    for (std::size_t i = 0; i < m_marks.points.size(); ++i) {
        const QPointF c = ToWidget(m_marks.points[i]);
        painter.drawLine(c - QPointF(6, 0), c + QPointF(6, 0));
        painter.drawLine(c - QPointF(0, 6), c + QPointF(0, 6));
        // Numbered from one in the order they are stored, the same numbering the buttons use when
        // they speak of point 1 and point 2.
        painter.drawText(c + QPointF(5, -5), QString::number(i + 1));
    }
}

// Points and polygon corners are complete at the press and announced at once. The other tools only
// remember where the drag began: their mark is set by the move and release handlers.
void THeightMapView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_picture.isNull())
        return;
    const QPoint pixel = pixelAt(event->position());
    switch (m_tool) {
    case MarkTool::Points:
        m_marks.points.push_back(pixel);
        // At most three points are kept. A fourth pushes out the oldest and the rest move down:
        // after A, B, C and then D, point 1 is B and point 3 is D.
        if (m_marks.points.size() > 3)
            m_marks.points.erase(m_marks.points.begin());
        break;
    case MarkTool::Polygon:
        // A press after the polygon was closed begins a new one, with this pixel as its first
        // corner.
        if (m_polygonClosed) {
            m_marks.polygon.clear();
            m_polygonClosed = false;
        }
        m_marks.polygon << QPointF(pixel);
        break;
    default:
        m_dragFrom = pixel;
        // Leaves before the signal, since nothing has been marked yet; MarksChanged follows when
        // the button is released.
        return;
    }
    update();
    emit MarksChanged();
}

// Rewrites the dragged mark from the fixed start and the current pixel. It repaints but does not
// emit MarksChanged, so listeners hear of a drag once, at its end.
void THeightMapView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom)
        return;
    const QPoint pixel = pixelAt(event->position());
    // Both corner pixels belong to the rectangle, so a press and release on the same pixel marks a
    // region of 1 × 1. Normalising lets the drag go up or to the left.
    const QRect region = QRect(*m_dragFrom, pixel).normalized();
    if (m_tool == MarkTool::FirstRegion)
        m_marks.first = region;
    else if (m_tool == MarkTool::SecondRegion)
        m_marks.second = region;
    else if (m_tool == MarkTool::Line)
        m_marks.line = QLine(*m_dragFrom, pixel);
    update();
}

void THeightMapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragFrom || event->button() != Qt::LeftButton)
        return;
    // Takes in the release position, which may differ from the last move or be the only one after
    // the press. It must run before the start is reset, because the move handler does nothing
    // without it.
    mouseMoveEvent(event);
    m_dragFrom.reset();
    emit MarksChanged();
}

void THeightMapView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The double click's press already added its corner twice over: once is enough.
    if (m_tool == MarkTool::Polygon && event->button() == Qt::LeftButton) {
        // Two corners are needed before the last can be compared with its neighbour. Only an exact
        // repeat is dropped, so a last corner that differs by a pixel stays.
        if (m_marks.polygon.size() > 1 &&
            m_marks.polygon.last() == m_marks.polygon[m_marks.polygon.size() - 2])
            m_marks.polygon.removeLast();
        m_polygonClosed = true;
        update();
        emit MarksChanged();
        return;
    }
    // Qt sends a double click in place of the second press, so for the other tools, and other
    // buttons, it is handled as a press. Two quick clicks with the points tool thus add two
    // points.
    mousePressEvent(event);
}

// --- Texts -----------------------------------------------------------------------------------

QString ReportRowLabel(const QString &name)
{
    static const std::map<QString, QString> labels = {
        {QStringLiteral("result"), QStringLiteral("Результат")},
        {QStringLiteral("calibration"), QStringLiteral("Калибровка")},
        {QStringLiteral("pixel width"), QStringLiteral("Ширина пикселя")},
        {QStringLiteral("pixel height"), QStringLiteral("Высота пикселя")},
        {QStringLiteral("layer height"), QStringLiteral("Шаг слоя")},
        {QStringLiteral("region x"), QStringLiteral("Область: x")},
        {QStringLiteral("region y"), QStringLiteral("Область: y")},
        {QStringLiteral("region width"), QStringLiteral("Область: ширина")},
        {QStringLiteral("region height"), QStringLiteral("Область: высота")},
        {QStringLiteral("levelling"), QStringLiteral("Выравнивание")},
        {QStringLiteral("measurement"), QStringLiteral("Измерение")},
        {QStringLiteral("mean height"), QStringLiteral("Средняя высота")},
        {QStringLiteral("Spar"), QStringLiteral("Проекционная площадь")},
        {QStringLiteral("Sdar"), QStringLiteral("Развёрнутая площадь")},
        {QStringLiteral("Sdr"), QStringLiteral("Sdr (прирост площади)")},
        {QStringLiteral("step height"), QStringLiteral("Высота ступени")},
        {QStringLiteral("first region mean"), QStringLiteral("Область 1: средняя высота")},
        {QStringLiteral("first region deviation"), QStringLiteral("Область 1: СКО")},
        {QStringLiteral("second region mean"), QStringLiteral("Область 2: средняя высота")},
        {QStringLiteral("second region deviation"), QStringLiteral("Область 2: СКО")},
        {QStringLiteral("second region"), QStringLiteral("Область 2")},
        {QStringLiteral("reference height"), QStringLiteral("Опорная высота")},
        {QStringLiteral("volume above"), QStringLiteral("Объём выше")},
        {QStringLiteral("volume below"), QStringLiteral("Объём ниже")},
        {QStringLiteral("distance across"), QStringLiteral("Расстояние в плане")},
        {QStringLiteral("rise"), QStringLiteral("Перепад высот")},
        {QStringLiteral("distance"), QStringLiteral("Расстояние в пространстве")},
        {QStringLiteral("points"), QStringLiteral("Точки")},
        {QStringLiteral("polygon area"), QStringLiteral("Площадь многоугольника")},
        {QStringLiteral("polygon"), QStringLiteral("Многоугольник")},
        {QStringLiteral("profile"), QStringLiteral("Профиль")},
        {QStringLiteral("profile length"), QStringLiteral("Длина профиля")},
        {QStringLiteral("cut-off"), QStringLiteral("Отсечка λc")},
        {QStringLiteral("evaluation length"), QStringLiteral("Длина оценки")},
    };
    const auto found = labels.find(name);
    return found == labels.end() ? name : found->second;
}

namespace {

// Translates the word values of a report row. The table passes each value through here, and those
// without an entry, numbers among them, come back unchanged.
QString ValueLabel(const QString &value)
{
    static const std::map<QString, QString> labels = {
        {QStringLiteral("none"), QStringLiteral("нет")},
        {QStringLiteral("plane"), QStringLiteral("плоскость")},
        {QStringLiteral("three points"), QStringLiteral("по трём точкам")},
        {QStringLiteral("polynomial 2"), QStringLiteral("полином 2-го порядка")},
        {QStringLiteral("surface"), QStringLiteral("параметры поверхности")},
        {QStringLiteral("step"), QStringLiteral("высота ступени")},
        {QStringLiteral("volume"), QStringLiteral("объём")},
        {QStringLiteral("nan"), QStringLiteral("не определено")},
    };
    const auto found = labels.find(value);
    return found == labels.end() ? value : found->second;
}

QString RegionText(const QRect &r)
{
    // Each arg fills the lowest marker left, so the order is x, y, width, height: a region at (10,
    // 20) of 30 × 40 reads "10 20 30 40".
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString PointText(QPointF p)
{
    return QStringLiteral("%1 %2").arg(metrology::ReportNumber(p.x()), metrology::ReportNumber(p.y()));
}

} // namespace

// One line of text for a profile, its parts joined by semicolons. Heights and lengths are labelled
// in the field's own units.
QString ProfileSummary(const metrology::ProfileParameters &p, const metrology::HeightField &field)
{
    const metrology::ProfileTexts texts =
        metrology::ProfileParameterTexts(p, metrology::UnitLabel(field.HeightUnit()),
                                         metrology::UnitLabel(field.LengthUnit()), metrology::ReportNumber);
    QStringList lines = texts.primary;
    // The roughness part exists only when the parameters hold roughness values, and its cut-off is
    // named first.
    if (p.roughness)
        lines << texts.cutoff << texts.roughness;
    return lines.join(QStringLiteral("; "));
}

// --- TMeasureWin -----------------------------------------------------------------------------

TMeasureWin::TMeasureWin(QWidget *parent, metrology::HeightField field, const QImage &image,
                         const QString &resultName, const QStringList &sources)
    : QDialog(parent), m_field(std::move(field)), m_image(image), m_resultName(resultName), m_sources(sources)
{
    setWindowTitle(QStringLiteral("Измерения"));
    // This order matters: showPicture uses the map, the picture selector and the status label, and
    // fillTable uses the table and its buttons, which buildForm creates. buildForm in turn reads
    // units from m_field, already set in the initialiser list.
    buildForm();
    showPicture();
    fillTable();
    resize(1100, 700);
}

void TMeasureWin::buildForm()
{
    auto *layout = new QHBoxLayout(this);
    auto *left = new QVBoxLayout;
    auto *marking = new QHBoxLayout;
    marking->addWidget(new QLabel(QStringLiteral("Отметить:"), this));
    ToolBox = new QComboBox(this);
    // The index of an entry is cast straight to MarkTool in the connection below, so entries must
    // stand in the order of that enum.
    ToolBox->addItems({QStringLiteral("Область 1 (прямоугольник)"),
                       QStringLiteral("Область 2 (прямоугольник)"), QStringLiteral("Точки (до трёх)"),
                       QStringLiteral("Многоугольник (двойной щелчок замыкает)"),
                       QStringLiteral("Линия профиля")});
    marking->addWidget(ToolBox, 1);
    ShowBox = new QComboBox(this);
    ShowBox->addItems({QStringLiteral("Высоты (ложные цвета)"), QStringLiteral("Изображение")});
    marking->addWidget(ShowBox);
    left->addLayout(marking);
    Map = new THeightMapView(this);
    left->addWidget(Map, 1);
    StatusLabel = new QLabel(this);
    left->addWidget(StatusLabel);
    layout->addLayout(left, 3);

    auto *right = new QVBoxLayout;
    const auto button = [this](const QString &text) {
        auto *b = new QPushButton(text, this);
        // Buttons in a QDialog are auto-default otherwise, and Enter typed in a spin box would
        // press one of them.
        b->setAutoDefault(false);
        return b;
    };

    auto *levelGroup = new QGroupBox(QStringLiteral("Выравнивание"), this);
    auto *levelForm = new QFormLayout(levelGroup);
    LevelBox = new QComboBox(levelGroup);
    // LevelClick picks the form by index: 1 is three points, 2 is the polynomial, and anything
    // else the plane.
    LevelBox->addItems({QStringLiteral("Плоскость (наименьшие квадраты)"),
                        QStringLiteral("Плоскость по трём точкам"), QStringLiteral("Полином 2-го порядка")});
    levelForm->addRow(QStringLiteral("Форма:"), LevelBox);
    FitRegionBox = new QComboBox(levelGroup);
    // Also read by index in LevelClick, where 0 means no region is set for the fit.
    FitRegionBox->addItems(
        {QStringLiteral("весь рельеф"), QStringLiteral("область 1"), QStringLiteral("область 2")});
    levelForm->addRow(QStringLiteral("Вписать по:"), FitRegionBox);
    auto *levelButtons = new QHBoxLayout;
    LevelButton = button(QStringLiteral("Выровнять"));
    UnlevelButton = button(QStringLiteral("Исходные высоты"));
    levelButtons->addWidget(LevelButton);
    levelButtons->addWidget(UnlevelButton);
    levelForm->addRow(levelButtons);
    ShowLevelledBox = new QCheckBox(QStringLiteral("Показать рельеф выровненным"), levelGroup);
    ShowLevelledBox->setToolTip(
        QStringLiteral("Рельеф в окне 3D рисуется по выровненным высотам; файлы результата не меняются"));
    levelForm->addRow(ShowLevelledBox);
    right->addWidget(levelGroup);

    auto *measureGroup = new QGroupBox(QStringLiteral("Измерить"), this);
    auto *measureForm = new QFormLayout(measureGroup);
    SurfaceButton = button(QStringLiteral("Параметры поверхности (область 1 или весь рельеф)"));
    measureForm->addRow(SurfaceButton);
    StepButton = button(QStringLiteral("Высота ступени (область 1 → область 2)"));
    measureForm->addRow(StepButton);
    ReferenceBox = new QComboBox(measureGroup);
    // VolumeClick reads this by index: 0 is height zero, 1 the height at the first point, 2 the
    // value typed below.
    ReferenceBox->addItems({QStringLiteral("ноль выравнивания"), QStringLiteral("высота точки 1"),
                            QStringLiteral("заданная высота")});
    measureForm->addRow(QStringLiteral("Опорная плоскость:"), ReferenceBox);
    ReferenceHeight = new QDoubleSpinBox(measureGroup);
    ReferenceHeight->setRange(-1e7, 1e7);
    ReferenceHeight->setDecimals(3);
    ReferenceHeight->setSuffix(QLatin1Char(' ') + metrology::UnitLabel(m_field.HeightUnit()));
    measureForm->addRow(QStringLiteral("Заданная высота:"), ReferenceHeight);
    VolumeButton = button(QStringLiteral("Объём (область 1 или весь рельеф)"));
    measureForm->addRow(VolumeButton);
    DistanceButton = button(QStringLiteral("Расстояние (точки 1 и 2)"));
    measureForm->addRow(DistanceButton);
    PolygonButton = button(QStringLiteral("Площадь многоугольника"));
    measureForm->addRow(PolygonButton);
    auto *filterRow = new QHBoxLayout;
    FilterBox = new QCheckBox(QStringLiteral("Фильтр Гаусса, λc:"), measureGroup);
    CutoffBox = new QDoubleSpinBox(measureGroup);
    // The lower limit keeps the cut-off above zero.
    CutoffBox->setRange(0.001, 1e6);
    CutoffBox->setDecimals(3);
    // The number is in the field's own length unit, shown by the suffix, so a calibrated and an
    // uncalibrated field start from different values.
    CutoffBox->setValue(m_field.calibrated ? 80.0 : 16.0);
    CutoffBox->setSuffix(QLatin1Char(' ') + metrology::UnitLabel(m_field.LengthUnit()));
    filterRow->addWidget(FilterBox);
    filterRow->addWidget(CutoffBox, 1);
    measureForm->addRow(filterRow);
    ProfileButton = button(QStringLiteral("Параметры профиля (линия)"));
    measureForm->addRow(ProfileButton);
    right->addWidget(measureGroup);

    Table = new QTableWidget(0, 3, this);
    Table->setHorizontalHeaderLabels(
        {QStringLiteral("Величина"), QStringLiteral("Значение"), QStringLiteral("Единица")});
    Table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    Table->verticalHeader()->hide();
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    right->addWidget(Table, 1);

    auto *reportButtons = new QHBoxLayout;
    CopyButton = button(QStringLiteral("Копировать"));
    CsvButton = button(QStringLiteral("Сохранить CSV…"));
    LevelledButton = button(QStringLiteral("Сохранить выровненные высоты…"));
    ClearButton = button(QStringLiteral("Очистить"));
    for (QPushButton *b : {CopyButton, CsvButton, LevelledButton, ClearButton})
        reportButtons->addWidget(b);
    right->addLayout(reportButtons);
    CloseButton = button(QStringLiteral("Закрыть"));
    right->addWidget(CloseButton, 0, Qt::AlignRight);
    layout->addLayout(right, 2);

    // activated fires when the user picks an entry, not when code changes the selection.
    connect(ToolBox, &QComboBox::activated, this, [this](int i) { Map->SetTool(MarkTool(i)); });
    connect(ShowBox, &QComboBox::activated, this, &TMeasureWin::showPicture);
    connect(LevelButton, &QPushButton::clicked, this, &TMeasureWin::LevelClick);
    connect(UnlevelButton, &QPushButton::clicked, this, &TMeasureWin::UnlevelClick);
    // The check box itself changes no heights here: it only announces that ViewedLevelled may now
    // give another answer.
    connect(ShowLevelledBox, &QCheckBox::toggled, this, &TMeasureWin::ViewedHeightsChanged);
    connect(SurfaceButton, &QPushButton::clicked, this, &TMeasureWin::SurfaceClick);
    connect(StepButton, &QPushButton::clicked, this, &TMeasureWin::StepClick);
    connect(VolumeButton, &QPushButton::clicked, this, &TMeasureWin::VolumeClick);
    connect(DistanceButton, &QPushButton::clicked, this, &TMeasureWin::DistanceClick);
    connect(PolygonButton, &QPushButton::clicked, this, &TMeasureWin::PolygonClick);
    connect(ProfileButton, &QPushButton::clicked, this, &TMeasureWin::ProfileClick);
    connect(CopyButton, &QPushButton::clicked, this, &TMeasureWin::CopyClick);
    connect(CsvButton, &QPushButton::clicked, this, &TMeasureWin::SaveCsvClick);
    connect(LevelledButton, &QPushButton::clicked, this, &TMeasureWin::SaveLevelledClick);
    connect(ClearButton, &QPushButton::clicked, this, &TMeasureWin::ClearReportClick);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
}

// Shows either the coloured heights or the image, and describes the current heights below. Called
// again after each change of levelling, because both colours and limits depend on it.
void TMeasureWin::showPicture()
{
    const metrology::HeightField &heights = Heights();
    double low = 0.0, high = 0.0;
    // Computed even when the image is shown, since the status line needs the lowest and highest
    // heights.
    QImage picture = FalseColour(heights, &low, &high);
    if (ShowBox->currentIndex() == 1 && !m_image.isNull())
        picture = m_image.copy(0, 0, heights.width, heights.height);
    Map->SetPicture(picture);
    const QString unit = metrology::UnitLabel(heights.HeightUnit());
    StatusLabel->setText(QStringLiteral("%1 × %2 пикс.; высоты от %3 до %4 %5; %6")
                             .arg(heights.width)
                             .arg(heights.height)
                             .arg(metrology::ReportNumber(low), metrology::ReportNumber(high), unit)
                             .arg(m_levelled ? QStringLiteral("выровнено: ") +
                                                   ValueLabel(metrology::LevelKindName(m_levelKind))
                                             : QStringLiteral("без выравнивания")));
}

// Shows the warning and returns false. The handlers here ignore that value and return by
// themselves, so calling this alone does not stop them.
bool TMeasureWin::fail(const QString &text)
{
    appmsg::Warn(text);
    return false;
}

QRect TMeasureWin::firstRegionOrWhole() const
{
    // Marked() is not available on a const object, hence the cast; the marks are only read.
    const Marks &marks = const_cast<TMeasureWin *>(this)->Marked();
    return marks.first ? *marks.first : m_field.Whole();
}

void TMeasureWin::LevelClick()
{
    metrology::Levelling levelling;
    const int kind = LevelBox->currentIndex();
    levelling.kind = kind == 1   ? metrology::LevelKind::ThreePoints
                     : kind == 2 ? metrology::LevelKind::Polynomial2
                                 : metrology::LevelKind::Plane;
    const Marks &marks = Marked();
    // Three points define the plane by themselves, so the choice of region is not looked at in
    // this branch.
    if (levelling.kind == metrology::LevelKind::ThreePoints) {
        if (marks.points.size() < 3) {
            fail(QStringLiteral("Для выравнивания по трём точкам отметьте три точки."));
            return;
        }
        // The destination has room fixed by its type, so exactly three are copied, in the order
        // they were marked.
        std::copy(marks.points.begin(), marks.points.begin() + 3, levelling.points.begin());
    } else if (FitRegionBox->currentIndex() > 0) {
        const std::optional<QRect> &region = FitRegionBox->currentIndex() == 1 ? marks.first : marks.second;
        if (!region) {
            fail(QStringLiteral("Отметьте область, по которой вписывается форма."));
            return;
        }
        levelling.region = *region;
    }
    // The form is always taken from the heights as they came, never from levelled ones.
    Failure why;
    // Worked out in a local first: if it fails, the levelling already in force, its kind and the
    // picture all stay as they were.
    std::optional<metrology::HeightField> levelled = metrology::Level(m_field, levelling, &why);
    if (!levelled) {
        fail(QStringLiteral("Выравнивание не выполнено: %1").arg(why.russian()));
        return;
    }
    m_levelled = std::move(levelled);
    m_levelKind = levelling.kind;
    showPicture();
    // The outside view uses levelled heights only while the box is ticked, so otherwise nothing
    // changes for it.
    if (ShowLevelledBox->isChecked())
        emit ViewedHeightsChanged();
}

void TMeasureWin::UnlevelClick()
{
    // Asked before the reset, because afterwards ViewedLevelled returns null in any case. The
    // signal is sent only if levelled heights were on view.
    const bool viewed = ViewedLevelled() != nullptr;
    m_levelled.reset();
    m_levelKind = metrology::LevelKind::None;
    showPicture();
    if (viewed)
        emit ViewedHeightsChanged();
}

// The levelled field the outside view should draw, or null when the box is off or nothing is
// levelled. The pointer leads into m_levelled, so it must not be kept past the next levelling or
// its removal; ViewedHeightsChanged tells when to ask again.
const metrology::HeightField *TMeasureWin::ViewedLevelled() const
{
    return ShowLevelledBox->isChecked() && m_levelled ? &*m_levelled : nullptr;
}

// Returns the one report of this dialog, creating it at the first measurement. The region matters
// only then: a null one stands for the whole field, and later calls ignore it.
metrology::Report &TMeasureWin::report(const QRect &region)
{
    if (!m_report) {
        m_report.emplace(m_resultName, Heights(), region.isNull() ? Heights().Whole() : region, Levelled());
        // Remembered so that addMeasurement can tell when the levelling has changed since it was
        // last written down.
        m_reportedLevel = Levelled();
    }
    return *m_report;
}

// Opens a new section of the report; handlers call it after their measurement has succeeded, so a
// failure leaves no rows. It also guarantees that m_report exists, which they rely on when they
// add the results through it.
void TMeasureWin::addMeasurement(const QString &what, const QRect &region)
{
    // Must be read before report() is called, since that creates the report and the answer would
    // always be no.
    const bool fresh = !m_report;
    metrology::Report &r = report(region);
    if (!fresh) {
        // Rows below one another may come from differently levelled heights. Measuring, then
        // levelling by a plane, then measuring again puts a "levelling" row between the two
        // sections; a third measurement with the same levelling adds none.
        if (m_reportedLevel != Levelled()) {
            r.AddText(QStringLiteral("levelling"), metrology::LevelKindName(Levelled()));
            m_reportedLevel = Levelled();
        }
    }
    r.AddText(QStringLiteral("measurement"), what);
    // A new report was already given the region through its constructor. A null region comes from
    // measurements that use points, a polygon or a line, and adds no rows.
    if (!fresh && !region.isNull()) {
        r.Add(QStringLiteral("region x"), region.x(), metrology::Unit::Pixel);
        r.Add(QStringLiteral("region y"), region.y(), metrology::Unit::Pixel);
        r.Add(QStringLiteral("region width"), region.width(), metrology::Unit::Pixel);
        r.Add(QStringLiteral("region height"), region.height(), metrology::Unit::Pixel);
    }
}

void TMeasureWin::SurfaceClick()
{
    const QRect region = firstRegionOrWhole();
    Failure why;
    const std::optional<metrology::SurfaceParameters> p = metrology::MeasureSurface(Heights(), region, &why);
    if (!p) {
        fail(QStringLiteral("Измерение не выполнено: %1").arg(why.russian()));
        return;
    }
    addMeasurement(QStringLiteral("surface"), region);
    m_report->AddSurface(*p, Heights());
    fillTable();
}

void TMeasureWin::StepClick()
{
    const Marks &marks = Marked();
    if (!marks.first || !marks.second) {
        fail(QStringLiteral("Для высоты ступени отметьте область 1 и область 2."));
        return;
    }
    Failure why;
    const std::optional<metrology::StepHeight> step =
        metrology::MeasureStep(Heights(), *marks.first, *marks.second, &why);
    if (!step) {
        fail(QStringLiteral("Измерение не выполнено: %1").arg(why.russian()));
        return;
    }
    // The report's region is the first one; the second has no rows of its own kind and is added as
    // a single text of four numbers.
    addMeasurement(QStringLiteral("step"), *marks.first);
    m_report->AddText(QStringLiteral("second region"), RegionText(*marks.second));
    m_report->AddStep(*step, Heights());
    fillTable();
}

void TMeasureWin::VolumeClick()
{
    const QRect region = firstRegionOrWhole();
    const Marks &marks = Marked();
    // Zero is kept when the first entry is chosen: volumes are then counted from height zero.
    double reference = 0.0;
    if (ReferenceBox->currentIndex() == 1) {
        if (marks.points.empty()) {
            fail(QStringLiteral("Отметьте точку 1: её высота задаёт опорную плоскость."));
            return;
        }
        // Read from the same heights that are measured, so the reference follows the levelling
        // too.
        reference = Heights().Interpolated(marks.points.front());
    } else if (ReferenceBox->currentIndex() == 2) {
        reference = ReferenceHeight->value();
    }
    Failure why;
    const std::optional<metrology::Volume> volume =
        metrology::MeasureVolume(Heights(), region, reference, &why);
    if (!volume) {
        fail(QStringLiteral("Измерение не выполнено: %1").arg(why.russian()));
        return;
    }
    addMeasurement(QStringLiteral("volume"), region);
    m_report->AddVolume(*volume, Heights());
    fillTable();
}

void TMeasureWin::DistanceClick()
{
    const Marks &marks = Marked();
    // Only points 1 and 2 are used; a third may be marked and is left alone.
    if (marks.points.size() < 2) {
        fail(QStringLiteral("Для расстояния отметьте две точки."));
        return;
    }
    const QPointF from = marks.points[0];
    const QPointF to = marks.points[1];
    // The null region says that this measurement belongs to no rectangle.
    addMeasurement(QStringLiteral("distance"), QRect());
    m_report->AddText(QStringLiteral("points"), PointText(from) + QStringLiteral(", ") + PointText(to));
    m_report->AddDistance(metrology::MeasureDistance(Heights(), from, to), Heights());
    fillTable();
}

void TMeasureWin::PolygonClick()
{
    const Marks &marks = Marked();
    // Only the number of corners is checked, not whether the polygon was closed with a double
    // click.
    if (marks.polygon.size() < 3) {
        fail(QStringLiteral("Для площади нарисуйте многоугольник: не меньше трёх вершин."));
        return;
    }
    addMeasurement(QStringLiteral("polygon area"), QRect());
    QStringList corners;
    for (const QPointF &p : marks.polygon)
        corners << PointText(p);
    // The corners go into the report as pairs in the order they were marked, so the area can be
    // traced back to its outline.
    m_report->AddText(QStringLiteral("polygon"), corners.join(QStringLiteral(", ")));
    m_report->Add(QStringLiteral("polygon area"), metrology::PolygonArea(Heights(), marks.polygon),
                  Heights().AreaUnit());
    fillTable();
}

void TMeasureWin::ProfileClick()
{
    const Marks &marks = Marked();
    if (!marks.line) {
        fail(QStringLiteral("Для параметров профиля проведите линию."));
        return;
    }
    const metrology::ProfileLine line = metrology::SampleLine(Heights(), marks.line->p1(), marks.line->p2());
    // Left empty when the filter is off, which differs from any number in the box: the profile is
    // then measured without a cut-off.
    std::optional<double> cutoff;
    if (FilterBox->isChecked())
        cutoff = CutoffBox->value();
    Failure why;
    const std::optional<metrology::ProfileParameters> p = metrology::MeasureProfile(line, cutoff, &why);
    if (!p) {
        fail(QStringLiteral("Измерение не выполнено: %1").arg(why.russian()));
        return;
    }
    addMeasurement(QStringLiteral("profile"), QRect());
    m_report->AddText(QStringLiteral("points"),
                      PointText(marks.line->p1()) + QStringLiteral(", ") + PointText(marks.line->p2()));
    m_report->AddProfile(*p, Heights());
    fillTable();
}

// Dropping the report, not just its rows, makes the next measurement start a new one with its own
// region and levelling. The marks and the levelled heights are kept.
void TMeasureWin::ClearReportClick()
{
    m_report.reset();
    fillTable();
}

// Rebuilds the table from the report, or empties it when there is none. Called after each change
// to the report, since the table does not follow it by itself.
void TMeasureWin::fillTable()
{
    const std::vector<metrology::ReportRow> rows =
        m_report ? m_report->Rows() : std::vector<metrology::ReportRow>();
    Table->setRowCount(int(rows.size()));
    for (int i = 0; i < int(rows.size()); ++i) {
        const metrology::ReportRow &row = rows[std::size_t(i)];
        // The table owns the items and deletes the one it replaces. Each row gets three, which
        // ClipboardText and ReportLines count on when they read cells without a null check.
        Table->setItem(i, 0, new QTableWidgetItem(ReportRowLabel(row.name)));
        Table->setItem(i, 1, new QTableWidgetItem(ValueLabel(row.value)));
        Table->setItem(i, 2, new QTableWidgetItem(metrology::UnitLabel(row.unit)));
    }
    // The newest results are at the end, so they are brought into view.
    if (!rows.empty())
        Table->scrollToBottom();
    const bool any = !rows.empty();
    CopyButton->setEnabled(any);
    CsvButton->setEnabled(any);
}

// The table as shown, with translated labels, one line per row and tabs between columns, so that
// it pastes into a spreadsheet as cells.
QString TMeasureWin::ClipboardText() const
{
    QString text = QStringLiteral("Величина\tЗначение\tЕдиница\n");
    for (int i = 0; i < Table->rowCount(); ++i)
        text += Table->item(i, 0)->text() + QLatin1Char('\t') + Table->item(i, 1)->text() +
                QLatin1Char('\t') + Table->item(i, 2)->text() + QLatin1Char('\n');
    return text;
}

QStringList TMeasureWin::ReportLines() const
{
    QStringList lines;
    for (int i = 0; i < Table->rowCount(); ++i)
        lines << QStringLiteral("%1: %2 %3")
                     .arg(Table->item(i, 0)->text(), Table->item(i, 1)->text(), Table->item(i, 2)->text())
                     .trimmed();
    return lines;
}

void TMeasureWin::CopyClick()
{
    if (m_report)
        QApplication::clipboard()->setText(ClipboardText());
}

namespace {

// Why `name` may not be written: it is one of the result's own files.
bool IsSourceFile(const QString &name, const QStringList &sources)
{
    return imgtools::FindSharedFile(QStringList{name}, sources).has_value();
}

} // namespace

void TMeasureWin::SaveCsvClick()
{
    if (!m_report)
        return;
    // The suggested name drops only the last suffix of the result's name: "a.b.png" gives
    // "a.b.csv". A null answer ends the save without a message.
    const QString name = viewer::SaveFileDialog(
        QStringLiteral("Сохранить отчёт измерений"),
        QFileInfo(m_resultName).completeBaseName() + QStringLiteral(".csv"), QStringLiteral("CSV (*.csv)"));
    if (name.isNull())
        return;
    // Checked before anything is written, because saving would replace the file the measurements
    // come from.
    if (IsSourceFile(name, m_sources)) {
        fail(
            QStringLiteral("Отчёт не сохранён: файл\n%1\n— файл результата. Выберите другое имя.").arg(name));
        return;
    }
    Failure why;
    // Written from the report, not from the table, so the translated labels of the table play no
    // part.
    if (!imgtools::WriteFileAtomically(QFile::encodeName(name), m_report->Csv(), &why))
        appmsg::WarnUnsaved(name, why.russian());
}

// Saves the current heights, levelled or not; the button stays usable in both cases, and only the
// suggested name tells them apart.
void TMeasureWin::SaveLevelledClick()
{
    const QString name =
        viewer::SaveFileDialog(QStringLiteral("Сохранить выровненные высоты"),
                               QFileInfo(m_resultName).completeBaseName() +
                                   (m_levelled ? QStringLiteral("_levelled.gsf") : QStringLiteral(".gsf")),
                               QStringLiteral("Gwyddion Simple Field (*.gsf)"));
    if (name.isNull())
        return;
    if (IsSourceFile(name, m_sources)) {
        fail(QStringLiteral("Высоты не сохранены: файл\n%1\n— файл результата. Выберите другое имя.")
                 .arg(name));
        return;
    }
    Failure why;
    if (!metrology::WriteGsf(name, Heights(), &why))
        appmsg::WarnUnsaved(name, why.russian());
}

} // namespace viewer
