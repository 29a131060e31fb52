/*
 * Shows a height map as a relief that can be turned, zoomed and cut by a plane, with tools to
 * read, measure, export and print it. Input handlers change plain fields such as the angles and
 * the zoom, then call Redraw; the paint event leads to PaintFrame, where DrawScene builds a scene
 * from those fields, picks a mesh step and draws from cached lists or meshes. PickAt goes the
 * other way, from the depth buffer to an image pixel. Work on the lists needs the view's context
 * current. Closing the window frees the images, so code that may run later tests for null.
 */
#include "Viewer3D.h"

#include "CalibrDlg.h"
#include "ExportDlg.h"
#include "FineHeightsFile.h"
#include "Glyphs.h"
#include "HeightColours.h"
#include "HeightFiles.h"
#include "MeasureWin.h"
#include "MeshExport.h"
#include "Messages.h"
#include "Prerpintdlg.h"
#include "ProfileWin.h"
#include "ReliefGL.h"
#include "ReliefMath.h"
#include "ScaleOverlay.h"
#include "ThumbLength.h"
#include "ViewerDialogs.h"
#include "diskfile.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace viewer {

namespace {

// Adds the time of its scope to `total`: what building lists, meshes and textures takes is no
// part of what drawing them costs.
class BuildTime
{
public:
    explicit BuildTime(qint64 &total) : m_total(total) { m_clock.start(); }
    ~BuildTime() { m_total += m_clock.nsecsElapsed(); }
    // A copy would add the same time twice. For the same reason two of these must not be nested on
    // one total.
    BuildTime(const BuildTime &) = delete;
    BuildTime &operator=(const BuildTime &) = delete;

private:
    qint64 &m_total;
    QElapsedTimer m_clock;
};

// Tries the format on a throwaway context and an offscreen surface, so that buildForm knows
// whether a GL view can work before it creates one. Both objects are gone on return.
ContextProbe RealContextProbe(const QSurfaceFormat &format)
{
    QOpenGLContext context;
    context.setFormat(format);
    if (!context.create())
        return ContextProbe::NoContext;
    QOffscreenSurface surface;
    // The surface takes the format the context really got, which may differ from the one asked
    // for; the two must be compatible for makeCurrent to succeed.
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface))
        return ContextProbe::NotCurrent;
    // A core-profile context cannot run the fixed-function calls: it is no rendering context here.
    QOpenGLFunctions_1_1 gl;
    const bool fixedFunction = gl.initializeOpenGLFunctions();
    context.doneCurrent();
    return fixedFunction ? ContextProbe::Ok : ContextProbe::NoContext;
}

// Null stands for RealContextProbe. buildForm reads it once for each window, so a change affects
// only windows built afterwards.
ContextProbeFunction currentProbe = nullptr;

} // namespace

void SetContextProbe(ContextProbeFunction probe)
{
    currentProbe = probe;
}

QSurfaceFormat ViewFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setDepthBufferSize(24);
    format.setAlphaBufferSize(0);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    return format;
}

} // namespace viewer

// --- TGLView ---------------------------------------------------------------------------------

TGLView::TGLView(TView3D *owner) : QOpenGLWidget(owner), m_owner(owner)
{
    setFormat(viewer::ViewFormat());
}

// Runs with the context current, the first moment at which GL functions can be resolved and lists
// compiled. If resolving fails, m_ready stays false, and paintGL and makeViewCurrent then leave GL
// alone.
void TGLView::initializeGL()
{
    m_ready = m_gl.initializeOpenGLFunctions();
    if (m_ready)
        m_owner->CompileModelLists();
}

void TGLView::paintGL()
{
    if (m_ready)
        m_owner->PaintFrame();
}

// --- TTrackBar -------------------------------------------------------------------------------

TTrackBar::TTrackBar(QWidget *parent) : QSlider(Qt::Horizontal, parent) {}

// QSlider clamps its value into a new range and emits valueChanged only on a real change; the
// rules of which range change is accepted are the track bar's.
void TTrackBar::SetMin(int min)
{
    // The present state goes into a TrackRange, which decides whether the new minimum is taken;
    // both ends are then read back, since the slider must show that decision and not the raw
    // argument.
    relief::TrackRange range(minimum(), maximum(), value());
    range.setMin(min);
    setRange(range.min(), range.max());
}

void TTrackBar::SetMax(int max)
{
    relief::TrackRange range(minimum(), maximum(), value());
    range.setMax(max);
    setRange(range.min(), range.max());
}

void TTrackBar::SetPosition(int position)
{
    setValue(position);
}

// --- TStatusPanels ---------------------------------------------------------------------------

TStatusPanels::TStatusPanels(std::initializer_list<int> widths, QWidget *parent, int stretching)
    : QFrame(parent)
{
    // A negative index picks the last panel as the one that takes the spare width.
    if (stretching < 0)
        stretching = static_cast<int>(widths.size()) - 1;
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    std::size_t i = 0;
    for (const int width : widths) {
        auto *panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // The stretching panel gets its width as a minimum and the layout's only non-zero stretch
        // factor; the others keep a fixed width, so a long text cannot push its neighbours.
        const bool last = static_cast<int>(i++) == stretching;
        if (last)
            panel->setMinimumWidth(width);
        else
            panel->setFixedWidth(width);
        layout->addWidget(panel, last ? 1 : 0);
        m_panels.push_back(panel);
    }
}

void TStatusPanels::SetText(int panel, const QString &text)
{
    // at() throws on a panel index out of range.
    m_panels.at(static_cast<std::size_t>(panel))->setText(text);
}

QString TStatusPanels::Text(int panel) const
{
    return m_panels.at(static_cast<std::size_t>(panel))->text();
}

// --- TView3D: construction -------------------------------------------------------------------

TView3D::TView3D(QObject *owner, const QImage &heights, const QImage &image,
                 std::optional<relief::HeightMap> fine)
    : QDialog(nullptr), HeightBmp(std::make_unique<QImage>(heights.convertToFormat(QImage::Format_BGR888))),
      ImageBmp(std::make_unique<QImage>(image.convertToFormat(QImage::Format_BGR888))), m_owner(owner)
{
    // The finer heights are addressed by the same rows and columns as the bitmap, so a map of
    // another size is dropped and the bitmap's own heights are used.
    if (fine && fine->width() == HeightBmp->width() && fine->height() == HeightBmp->height())
        FineHeights = std::move(fine);
    // The order counts: FormCreate fills widgets that buildForm makes, and most handlers are
    // connected only afterwards, so that setting the initial values does not run them. The plane's
    // track bar is the exception, connected inside FormCreate.
    buildForm();
    FormCreate();
    connectHandlers();
    updateStatusUnits();
}

TView3D::~TView3D()
{
    // FormDestroy: the lists go with the context; delete them while it is current.
    if (m_listsBuilt && makeViewCurrent()) {
        GLView->Gl().glDeleteLists(relief::kReliefList, 1);
        GLView->Gl().glDeleteLists(relief::kPlaneList, 1);
        // glDeleteLists and glDeleteTextures act on whichever context is current, so this has to
        // come before doneCurrent.
        dropExtraLists();
        if (m_texture)
            GLView->Gl().glDeleteTextures(1, &m_texture);
        GLView->doneCurrent();
    }
}

void TView3D::ModalOver(QWidget *window)
{
    if (!window)
        return;
    // Asking for the id forces the native window into being; before that windowHandle() would be
    // null and no transient parent could be set.
    winId();
    if (QWindow *handle = windowHandle())
        handle->setTransientParent(window->window()->windowHandle());
    setWindowModality(Qt::ApplicationModal);
}

QToolButton *TView3D::newButton(const QString &hint, bool check)
{
    auto *button = new QToolButton(ToolBar);
    button->setToolTip(hint);
    button->setAutoRaise(true);
    button->setCheckable(check);
    // Without a focus policy of its own a clicked button leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QToolButton *TView3D::addButton(int picture, const QString &hint, bool check)
{
    QToolButton *button = newButton(hint, check);
    button->setFixedSize(39, 38);
    button->setIconSize(QSize(32, 32));
    button->setIcon(glyphs::ViewerGlyph(picture));
    ToolBar->addWidget(button);
    return button;
}

QToolButton *TView3D::addTextButton(const QString &text, const QString &hint, bool check)
{
    QToolButton *button = newButton(hint, check);
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setFixedHeight(38);
    ToolBar->addWidget(button);
    return button;
}

void TView3D::buildForm()
{
    setWindowTitle(QStringLiteral("Трёхмерный просмотр"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setMinimumSize(800, 600);
    resize(994, 600);
    setWindowState(windowState() | Qt::WindowMaximized);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    ToolBar = new QToolBar(this);
    ToolBar->setFixedHeight(45);
    ToolBar->setIconSize(QSize(32, 32));
    ToolBar->setMovable(false);
    ToolButton6 = addButton(8, QStringLiteral("Сохранить проекцию 3D профиля"), false);
    ToolButton7 = addButton(10, QStringLiteral("Распечатать проекцию 3D профиля"), false);
    ToolBar->addSeparator();
    ToolButton2 = addButton(5, QStringLiteral("Увеличить масштаб просмотра"), false);
    ToolButton3 = addButton(4, QStringLiteral("Исходный масштаб просмотра"), false);
    ToolButton5 = addButton(6, QStringLiteral("Уменьшить масштаб просмотра"), false);
    ToolBar->addSeparator();
    AutoRotate = addButton(7, QStringLiteral("Режим автоматического вращения"), true);
    ToolBar->addSeparator();
    RiLight = addButton(1, QStringLiteral("Режим внешней подсветки"), true);
    FogBtn = addButton(0, QStringLiteral("Наложение эффекта тумана"), true);
    ToolBar->addSeparator();
    SkelBtn = addButton(2, QStringLiteral("Показать координатную сетку"), true);
    PlastBtn = addButton(3, QStringLiteral("Показать секущую плоскость"), true);

    // The outer panel has a fixed size and stays in place, so hiding and showing PlastPanel inside
    // it does not shift the buttons to its right.
    Panel1 = new QWidget(ToolBar);
    Panel1->setFixedSize(315, 38);
    auto *panelLayout = new QHBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    PlastPanel = new QWidget(Panel1);
    panelLayout->addWidget(PlastPanel);
    auto *plastLayout = new QHBoxLayout(PlastPanel);
    plastLayout->setContentsMargins(2, 0, 2, 0);
    TrackPlast = new TTrackBar(PlastPanel);
    TrackPlast->setToolTip(QStringLiteral("Уровень секущей плоскости"));
    TrackPlast->setFixedWidth(279);
    // A provisional range; BuildModelLists replaces it with one that reaches a level past the
    // lowest and the highest height.
    TrackPlast->setRange(-1, 260);
    TrackPlast->setValue(0);
    TrackPlast->setTickPosition(QSlider::TicksBothSides);
    TrackPlast->setTickInterval(2);
    // A click in the groove moves by the class library's page size, not Qt's 10.
    TrackPlast->setPageStep(2);
    TrackPlast->setFocusPolicy(Qt::NoFocus);
    SetThumbLength(TrackPlast, 15);
    plastLayout->addWidget(TrackPlast);
    Urov = new QLabel(QStringLiteral("255"), PlastPanel);
    plastLayout->addWidget(Urov, 1);
    PlastPanel->hide();
    ToolBar->addWidget(Panel1);
    ToolBar->addSeparator();
    ToolButton8 = addButton(9, QStringLiteral("Закрыть трёхмерный просмотр"), false);
    ToolBar->addSeparator();
    CalibrBtn = addTextButton(QStringLiteral("Калибровка"),
                              QStringLiteral("Калибровка: мкм на пиксель и на слой"), false);
    ExportBtn = addTextButton(QStringLiteral("Экспорт модели"),
                              QStringLiteral("Экспорт модели в STL, PLY или OBJ"), false);
    ReliefLightBtn =
        addTextButton(QStringLiteral("Рельефное освещение"),
                      QStringLiteral("Рельефное освещение (Shift + перетаскивание двигает свет)"), true);
    ExaggerationBox = new QDoubleSpinBox(ToolBar);
    ExaggerationBox->setToolTip(QStringLiteral("Вертикальное увеличение рельефа"));
    ExaggerationBox->setPrefix(QStringLiteral("×"));
    ExaggerationBox->setRange(0.25, 20.0);
    ExaggerationBox->setSingleStep(0.25);
    ExaggerationBox->setValue(1.0);
    ExaggerationBox->setFocusPolicy(Qt::ClickFocus);
    ToolBar->addWidget(ExaggerationBox);
    InvertBtn = addTextButton(QStringLiteral("Инверсия"),
                              QStringLiteral("Инвертировать рельеф (серия снята сверху вниз)"), true);
    TextureBtn =
        addTextButton(QStringLiteral("Текстура"), QStringLiteral("Изображение в полном разрешении"), true);
    ResetViewBtn = addTextButton(QStringLiteral("Исходный вид"),
                                 QStringLiteral("Исходный вид: поворот, масштаб и сдвиг"), false);
    ScaleLegendBtn = addTextButton(QStringLiteral("Шкала и легенда"),
                                   QStringLiteral("Масштабная линейка и шкала высот на проекции"), true);
    MeasureBtn =
        addTextButton(QStringLiteral("Измерения"),
                      QStringLiteral("Измерения: выравнивание, шероховатость, ступень, объём, отчёт"), false);
    HeightColourBtn = addTextButton(QStringLiteral("Цвет по высоте"),
                                    QStringLiteral("Рельеф в условных цветах высоты, с легендой"), true);
    HeightMapBtn =
        addTextButton(QStringLiteral("Карта высот"),
                      QStringLiteral("Сохранить карту высот в условных цветах с легендой (PNG)"), false);
    layout->addWidget(ToolBar);

    // Unless the probe succeeds, a message is shown and GLView stays unset. The window still opens
    // with a plain widget as its View, which is why drawing and picking test GLView, directly or
    // through makeViewCurrent.
    switch ((viewer::currentProbe ? viewer::currentProbe : viewer::RealContextProbe)(viewer::ViewFormat())) {
    case viewer::ContextProbe::Ok:
        GLView = new TGLView(this);
        View = GLView;
        break;
    case viewer::ContextProbe::NoContext:
        appmsg::Show(QMessageBox::NoIcon, QStringLiteral("Focalis 3D"), QStringLiteral(":-)~ hrc == NULL"),
                     QMessageBox::Ok);
        break;
    case viewer::ContextProbe::NotCurrent:
        appmsg::Show(QMessageBox::NoIcon, QStringLiteral("Focalis 3D"),
                     QStringLiteral("Could not MakeCurrent"), QMessageBox::Ok);
        break;
    }
    if (!View)
        View = new QWidget(this);
    // Moves without a button show the height under the cursor.
    View->setMouseTracking(true);
    // The view's mouse and wheel events reach viewMouseEvent through this filter, whichever of the
    // two kinds of widget View is.
    View->installEventFilter(this);
    // The legend stands beside the view, hidden until the heights are shown in colours.
    auto *viewRow = new QHBoxLayout;
    viewRow->setContentsMargins(0, 0, 0, 0);
    viewRow->setSpacing(0);
    viewRow->addWidget(View, 1);
    Legend = new QLabel(this);
    Legend->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    Legend->setStyleSheet(QStringLiteral("background: white"));
    Legend->hide();
    viewRow->addWidget(Legend);
    layout->addLayout(viewRow, 1);

    // Level, angles and statistics, then the height under the cursor.
    StatusBar = new TStatusPanels({150, 100, 50, 300}, this, 2);
    StatusBar->setFixedHeight(19);
    layout->addWidget(StatusBar);

    Timer = new QTimer(this);
    Timer->setInterval(50);
    // One shot: interactionStep restarts it at each step of a drag or a zoom, and settle runs once
    // the steps stop.
    m_settleTimer = new QTimer(this);
    m_settleTimer->setSingleShot(true);

    layout->activate();
}

void TView3D::connectHandlers()
{
    connect(ToolButton6, &QToolButton::clicked, this, &TView3D::ToolButtonSave);
    connect(ToolButton7, &QToolButton::clicked, this, &TView3D::ToolButtonPrint);
    connect(ToolButton2, &QToolButton::clicked, this, &TView3D::ToolButtonViewPlus);
    connect(ToolButton3, &QToolButton::clicked, this, &TView3D::ToolButtonViewNorm);
    connect(ToolButton5, &QToolButton::clicked, this, &TView3D::ToolButtonViewMin);
    // Check-style handlers on clicked, not toggled: the XPToggle flip toggles the button again.
    connect(AutoRotate, &QToolButton::clicked, this, &TView3D::AutoRotateClick);
    connect(RiLight, &QToolButton::clicked, this, &TView3D::RiLightClick);
    connect(FogBtn, &QToolButton::clicked, this, &TView3D::FogBtnClick);
    connect(SkelBtn, &QToolButton::clicked, this, &TView3D::SkelBtnClick);
    connect(PlastBtn, &QToolButton::clicked, this, &TView3D::PlastBtnClick);
    connect(ToolButton8, &QToolButton::clicked, this, &TView3D::ToolButtonCancel);
    connect(Timer, &QTimer::timeout, this, &TView3D::TimerTimer);
    connect(m_settleTimer, &QTimer::timeout, this, &TView3D::settle);
    connect(CalibrBtn, &QToolButton::clicked, this, &TView3D::CalibrBtnClick);
    connect(ExportBtn, &QToolButton::clicked, this, &TView3D::ExportBtnClick);
    connect(ReliefLightBtn, &QToolButton::clicked, this, &TView3D::ReliefLightClick);
    connect(InvertBtn, &QToolButton::clicked, this, &TView3D::InvertBtnClick);
    connect(TextureBtn, &QToolButton::clicked, this, &TView3D::TextureBtnClick);
    connect(ResetViewBtn, &QToolButton::clicked, this, &TView3D::ResetViewClick);
    connect(ScaleLegendBtn, &QToolButton::clicked, this, &TView3D::ScaleLegendClick);
    connect(MeasureBtn, &QToolButton::clicked, this, &TView3D::MeasureBtnClick);
    connect(ExaggerationBox, &QDoubleSpinBox::valueChanged, this, &TView3D::ExaggerationChanged);
    connect(HeightColourBtn, &QToolButton::clicked, this, &TView3D::HeightColourClick);
    connect(HeightMapBtn, &QToolButton::clicked, this, &TView3D::HeightMapSaveClick);
}

void TView3D::FormCreate()
{
    FormResize();
    // The track bar's changes during the build already run TrackPlastChange.
    connect(TrackPlast, &QSlider::valueChanged, this, &TView3D::TrackPlastChange);
    // Computes levels and texts only. The GL lists come later, from initializeGL, when the view
    // first has a context.
    BuildModelLists();
}

// --- The mesh --------------------------------------------------------------------------------

void TView3D::BuildModelLists()
{
    const relief::HeightStats stats = relief::SampleHeights(Heights());
    // PlaneZ holds the weighted sum until the track bar's change handling replaces it.
    PlaneZ = stats.weightedSum;

    TrackPlast->SetPosition(static_cast<int>(PlaneZ));
    TrackPlast->SetMin(static_cast<int>(stats.min - 1.0f));
    TrackPlast->SetMax(static_cast<int>(stats.max + 1.0f));

    StatusBar->SetText(0, QStringLiteral("Min:%1 Max:%2 sH:%3")
                              .arg(static_cast<int>(stats.min))
                              .arg(static_cast<int>(stats.max))
                              .arg(static_cast<int>(PlaneZ)));

    // The middle of the range becomes z = 0 of the mesh. It must be set before the relief is
    // compiled, as each list and mesh is built with it; rebuildRelief keeps that order.
    HeightCentre = (stats.min + stats.max) * 0.5f;
    PlaneZ = PlaneZ - HeightCentre;
    ShowLevelAndAngles();
}

// Called by initializeGL with the context current. Setting m_listsBuilt at the end opens the way
// for PaintFrame, PickAt and the clean-up in the destructor, which do nothing to the lists before
// that.
void TView3D::CompileModelLists()
{
    QOpenGLFunctions_1_1 &gl = GLView->Gl();
    gl.glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    if (!HeightBmp || !ImageBmp)
        return;
    relief::CompileReliefList(gl, Heights(), *ImageBmp, HeightCentre);
    relief::CompilePlaneList(gl, HeightBmp->width(), HeightBmp->height());
    relief::SetFogParameters(gl);
    m_listsBuilt = true;
}

// The heights as they were given: the finer map if there is one, else the codes of the bitmap,
// else an empty map once the window has closed.
relief::HeightMap TView3D::SourceHeights() const
{
    if (FineHeights)
        return *FineHeights;
    return HeightBmp ? relief::HeightMap(*HeightBmp) : relief::HeightMap();
}

// What the relief, the profile, the legend and the exports work from. Levelled heights replace the
// source for as long as ShowLevelled holds them.
relief::HeightMap TView3D::Heights() const
{
    return m_levelled ? *m_levelled : SourceHeights();
}

void TView3D::ShowLevelled(std::optional<relief::HeightMap> levelled)
{
    // Nothing is drawn once the window has closed.
    if (!HeightBmp || !ImageBmp) {
        m_levelled.reset();
        return;
    }
    // A map of another size would not fit the bitmap's rows and columns; it counts as none, which
    // brings the source heights back.
    if (levelled && (levelled->width() != HeightBmp->width() || levelled->height() != HeightBmp->height()))
        levelled.reset();
    // Without levelled heights before or after, nothing changes and the costly rebuild is skipped.
    if (!levelled && !m_levelled)
        return;
    m_levelled = std::move(levelled);
    rebuildRelief();
}

void TView3D::rebuildRelief()
{
    // All three caches depend on the heights, which a scene does not record. Were m_painted kept,
    // PickAt could find an equal scene and read depths of the old relief.
    m_codeRange.reset();
    m_heightColours = QImage();
    m_painted.reset();
    BuildModelLists();
    if (m_listsBuilt && makeViewCurrent()) {
        // The extra lists and meshes hold the old heights; DrawScene builds them again when it
        // next needs them. The base list is compiled anew at once, under its fixed number.
        dropExtraLists();
        relief::CompileReliefList(GLView->Gl(), Heights(), *ImageBmp, HeightCentre);
    }
    Urov->setText(levelText(TrackPlast->value()));
    updateLegend();
    Redraw();
}

QString TView3D::levelText(int position) const
{
    // Uncalibrated, the level is the bare slider position, the same whether or not the relief is
    // inverted.
    if (!Calibr)
        return QString::number(position);
    return relief::Number(Units().Height(position), 2);
}

void TView3D::ShowLevelAndAngles()
{
    // Adding the centre undoes the shift made when PlaneZ was set: with heights from 40 to 200 the
    // centre is 120, and a plane at z = 30 is level 150.
    const int level = static_cast<int>(std::trunc(PlaneZ + HeightCentre));
    StatusBar->SetText(1, Calibr ? QStringLiteral("Уровень : %1 мкм").arg(levelText(level))
                                 : QStringLiteral("Уровень : %1").arg(level));
    StatusBar->SetText(2, QStringLiteral("Угол X(%1) Y(%2) Z(%3)").arg(AngleX).arg(AngleY).arg(AngleZ));
}

// --- Drawing ---------------------------------------------------------------------------------

bool TView3D::makeViewCurrent()
{
    // False without a GL view or before initializeGL succeeded. Callers skip their GL work then,
    // so this has to be asked before the lists, the texture or the GL state are touched.
    if (!GLView || !GLView->Ready())
        return false;
    GLView->makeCurrent();
    return true;
}

void TView3D::Redraw()
{
    // Runs paintGL at once, unless Qt holds it back while the window composes the last frame;
    // nothing happens before the view has a context.
    if (GLView) {
        m_redrawPending = true;
        GLView->repaint();
    }
}

// Draws straight into the view's framebuffer without waiting for a paint event.
void TView3D::RenderNow()
{
    if (makeViewCurrent())
        PaintFrame();
}

// Draws one frame in layers: the relief, then the profile line being dragged, then the scale
// overlay. The context must be current. Afterwards it records which scene and view size the frame
// shows, for PickAt, and how long it took, for the choice of the next turning step. glFinish comes
// before the clock is read because GL calls may return before their work is done.
void TView3D::PaintFrame()
{
    QElapsedTimer clock;
    clock.start();
    m_redrawPending = false;
    QOpenGLFunctions_1_1 &gl = GLView->Gl();
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!m_listsBuilt)
        return;
    // Measurements of one way of drawing say nothing about another.
    const DetailKind kind = detailKind();
    if (m_detailKind != kind) {
        m_detail.Reset();
        m_detailKind = kind;
    }
    // Cleared for each frame; the BuildTime scopes below add to it while DrawScene builds what it
    // lacks.
    m_buildNsecs = 0;
    m_detail.SetBudget(TurningBudget);
    // The projection spans the view's own size, so the picture keeps its proportions; the
    // viewport is in device pixels.
    const qreal ratio = GLView->devicePixelRatioF();
    const auto width = static_cast<float>(GLView->width());
    const auto height = static_cast<float>(GLView->height());
    // At a ratio of 1.5 a view of 800 x 600 gets a viewport of 1200 x 900 and a projection of 800
    // x 600.
    relief::SetProjection(gl, static_cast<int>(std::trunc(width * ratio)),
                          static_cast<int>(std::trunc(height * ratio)), width, height);
    DrawScene();
    if (m_profileLine)
        relief::DrawViewLine(gl, width, height, static_cast<float>(ratio), m_profileLine->p1(),
                             m_profileLine->p2());
    if (ScaleLegendBtn->isChecked() && HeightBmp) {
        // The range is searched once and kept, since going over every height in each frame would
        // be slow; rebuildRelief clears it. The max keeps the upper end from lying below the lower
        // one.
        if (!m_codeRange) {
            const relief::HeightRange range = relief::RangeOf(Heights());
            m_codeRange = std::make_pair(range.low, std::max(range.low, range.high));
        }
        // Size and scale are both multiplied by the ratio, as DrawOverlay copies the image to
        // device pixels without scaling it.
        QImage overlay = viewer::ScaleLegendImage(
            GLView->size() * ratio, viewer::PixelsPerImagePixel(CurrentScene(), GLView->size()) * ratio,
            Units(), m_codeRange->first, m_codeRange->second);
        viewer::DrawOverlay(gl, overlay);
    }
    m_painted = CurrentScene();
    m_paintedSize = GLView->size();
    // The widget composes and swaps its own frames.
    gl.glFinish();
    // What building a mesh took is no part of what drawing it costs.
    const double seconds =
        static_cast<double>(std::max<qint64>(0, clock.nsecsElapsed() - m_buildNsecs)) * 1e-9;
    // DrawScene has set the step and the cell count of this very frame. Frames drawn for a grab
    // are measured too, at the step they used.
    if (AdaptiveDetail)
        m_detail.Measured(m_paintedStep, m_paintedCells, seconds);
}

// The conditions under which frame times can be compared, listed in the order of DetailKind's
// fields. When any of them changes, PaintFrame discards the measurements. A new switch that alters
// the cost of a frame belongs here, or its times would mix with the old ones.
TView3D::DetailKind TView3D::detailKind()
{
    return {SkelBtn->isChecked(), ReliefLightBtn->isChecked(), RiLight->isChecked(),
            FogBtn->isChecked(),  TextureBtn->isChecked(),     HeightColourBtn->isChecked(),
            PlaneShown,           ScaleLegendBtn->isChecked(), GLView->size()};
}

// Collects the window's state into a scene. PaintFrame, the overlay and PickAt use the same
// collection, so a picked point is traced back through the turns that were drawn. The lists, mesh
// and texture are added by DrawScene to its own copy and do not take part in the comparison with
// m_painted.
relief::Scene TView3D::CurrentScene()
{
    relief::Scene scene;
    scene.angleX = AngleX;
    scene.angleY = AngleY;
    scene.angleZ = AngleZ;
    scene.zoom = ViewZoom;
    scene.outline = SkelBtn->isChecked();
    scene.planeShown = PlaneShown;
    scene.planeZ = PlaneZ;
    scene.panX = PanX;
    scene.panY = PanY;
    // Calibrated, a height is drawn to the scale of the lengths (x, y and z in micrometres).
    scene.heightScale = (Inverted ? -Exaggeration : Exaggeration) * relief::TrueHeightScale(Calibr);
    scene.reliefLight = ReliefLightBtn->isChecked();
    scene.light = LightDirection;
    return scene;
}

void TView3D::DrawScene()
{
    relief::Scene scene = CurrentScene();
    // On big results a coarser mesh where a cell would be smaller than 3 pixels on screen (grid
    // lines, 2 wide and smoothed: than 8), so that turning stays fluid: tiny primitives cost
    // the software renderer the most.
    relief::MeshLook look;
    const int width = HeightBmp ? HeightBmp->width() : 0;
    const int height = HeightBmp ? HeightBmp->height() : 0;
    // Switched off, the step stays at MeshLook's default.
    if (LevelOfDetail)
        look.step = relief::LevelOfDetailStep(ViewZoom, scene.outline ? 8.0f : 3.0f, width, height);
    // The step a still picture has at this zoom. Comparing the drawn step with it tells
    // redrawIfCoarse whether a finer frame is still owed.
    const int stillStep = look.step;
    // The two rules build on each other: the result of CoarseStep is the finest step m_detail may
    // choose, so the adaptive choice can only coarsen it further. A frame for saving or printing
    // skips both.
    if (Turning() && !m_stillFrame) {
        if (CoarseWhileTurning)
            look.step = relief::CoarseStep(
                look.step, ViewZoom, scene.outline ? relief::kTurningGridPixels : relief::kTurningCellPixels);
        // No coarser than a mesh of kTurningMinCells cells along the image's longer side.
        if (AdaptiveDetail)
            look.step = m_detail.Step(look.step, std::max(width, height) / kTurningMinCells);
    }
    look.normals = scene.reliefLight;
    // The normals are those of the mesh in its own units: the heights' scale, calibrated to
    // the true proportions, tilts them as it stretches the relief.
    look.heightColours = HeightColourBtn->isChecked();
    // Height colours win over the texture when both buttons are pressed, as both would colour the
    // same surface.
    if (TextureBtn->isChecked() && ImageBmp && !look.heightColours) {
        if (!m_textureTried) {
            const viewer::BuildTime building(m_buildNsecs);
            // Set before the upload, so that a failed one, which leaves m_texture at 0, is not
            // repeated in every frame. The relief is then drawn untextured.
            m_textureTried = true;
            m_texture = relief::UploadTexture(GLView->Gl(), *ImageBmp);
        }
        look.textured = m_texture != 0;
        scene.texture = m_texture;
    }
    if (Culling)
        scene.mesh = meshFor(look);
    // A list is chosen even when there is a mesh, so the scene carries a valid list in either
    // case.
    scene.reliefList = listFor(look);
    relief::DrawScene(GLView->Gl(), scene);
    m_paintedStep = look.step;
    m_paintedCoarser = look.step != stillStep;
    // A mesh reports the cells it drew, which culling can make fewer than the whole grid; a list
    // counts as the full grid at its step. The count is read after the drawing it describes.
    m_paintedCells = scene.mesh ? scene.mesh->DrawnQuads() : relief::QuadCount(width, height, look.step);
}

// Returns the display list for a look, compiling it on first use. Looks that count as part lists
// share the base list, and so does any look once the images are gone. The context must be current.
unsigned TView3D::listFor(const relief::MeshLook &look)
{
    if (look.IsPartList() || !HeightBmp || !ImageBmp)
        return relief::kReliefList;
    const auto found = m_extraLists.find(look);
    if (found != m_extraLists.end())
        return found->second;
    const viewer::BuildTime building(m_buildNsecs);
    QOpenGLFunctions_1_1 &gl = GLView->Gl();
    const unsigned list = gl.glGenLists(1);
    // No list number was free: the base list stands in. Nothing is cached, so the next frame tries
    // again.
    if (list == 0)
        return relief::kReliefList;
    relief::CompileMeshList(gl, list, Heights(), look.heightColours ? heightColourImage() : *ImageBmp,
                            HeightCentre, look);
    m_extraLists.emplace(look, list);
    return list;
}

// Returns the mesh for a look, built on first use and owned by m_meshes. The pointer holds only
// until dropExtraLists clears that map.
const relief::ReliefMesh *TView3D::meshFor(const relief::MeshLook &look)
{
    if (!HeightBmp || !ImageBmp)
        return nullptr;
    auto found = m_meshes.find(look);
    if (found == m_meshes.end()) {
        const viewer::BuildTime building(m_buildNsecs);
        found = m_meshes
                    .emplace(look, std::make_unique<relief::ReliefMesh>(
                                       Heights(), look.heightColours ? heightColourImage() : *ImageBmp,
                                       HeightCentre, look))
                    .first;
    }
    // A mesh that is not ready stays in the map, so it is not built again for each frame; the null
    // makes the scene fall back on its list.
    return found->second->Ready() ? found->second.get() : nullptr;
}

const QImage &TView3D::heightColourImage()
{
    // Coloured once over the full range of the heights and then shared by all looks; rebuildRelief
    // nulls the image when the heights change.
    if (m_heightColours.isNull())
        m_heightColours = relief::HeightColourImage(Heights(), relief::RangeOf(Heights()));
    return m_heightColours;
}

// The caller must have made the context current. The base list, the plane's list and the texture
// stay.
void TView3D::dropExtraLists()
{
    for (const auto &[look, list] : m_extraLists)
        GLView->Gl().glDeleteLists(list, 1);
    m_extraLists.clear();
    m_meshes.clear();
}

// A grab renders a fresh frame. The flag makes DrawScene ignore that the relief may be turning, so
// a picture taken during automatic rotation has the still picture's mesh.
QImage TView3D::grabStill()
{
    m_stillFrame = true;
    const QImage frame = GrabView();
    m_stillFrame = false;
    return frame;
}

QImage TView3D::GrabView()
{
    // From the framebuffer: a window lying over the view does not get into the picture.
    const QImage frame = GLView ? GLView->grabFramebuffer() : View->grab().toImage();
    return frame.convertToFormat(QImage::Format_BGR888);
}

// --- Events ----------------------------------------------------------------------------------

bool TView3D::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == View && viewMouseEvent(event))
        return true;
    return QDialog::eventFilter(watched, event);
}

// Returns true for the events it has used up, which stops Qt from handing them to the view. A
// press chooses a gesture or starts a turning drag; moves and the release go by what the press
// chose, whatever modifiers are held by then.
bool TView3D::viewMouseEvent(QEvent *event)
{
    const auto type = event->type();
    if (type == QEvent::Wheel) {
        WheelZoom(static_cast<QWheelEvent *>(event)->angleDelta().y());
        return true;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
        type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    const QPoint pos = mouse->position().toPoint();
    // The turning drag works in the window's client coordinates.
    const QPoint client = View->mapTo(this, pos);
    switch (type) {
    // Qt reports a second press within the double-click time as a double click: it is a press
    // all the same.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // A plain press of any button keeps turning the relief (the middle button tilts it);
        // the measuring gestures need a modifier, and the light moves only while it is shown.
        if (mouse->button() == Qt::LeftButton && mouse->modifiers() == Qt::ControlModifier)
            m_gesture = Gesture::Profile;
        else if (mouse->button() == Qt::LeftButton && mouse->modifiers() == Qt::ShiftModifier &&
                 ReliefLightBtn->isChecked())
            m_gesture = Gesture::Light;
        else if (mouse->button() == Qt::MiddleButton && mouse->modifiers() == Qt::ShiftModifier)
            m_gesture = Gesture::Pan;
        else {
            // The modifiers are compared as a whole, so Ctrl and Shift held together match no
            // gesture and the press turns the relief.
            FormMouseDown(mouse->button(), client);
            return true;
        }
        // m_gestureFrom keeps the start of the profile line, while m_gestureTo follows each move,
        // so that panning and lighting work from the distance since the last one.
        m_gestureFrom = m_gestureTo = pos;
        return true;
    case QEvent::MouseMove:
        if (m_gesture == Gesture::None) {
            FormMouseMove(client);
            // Reading the depth under the cursor is left out during a drag, when the relief moves
            // with each event.
            if (!Dragging)
                ShowCursorHeight(pos);
            return true;
        }
        if (m_gesture == Gesture::Profile) {
            m_profileLine = QLine(m_gestureFrom, pos);
            Redraw();
        } else if (m_gesture == Gesture::Pan) {
            PanX += static_cast<float>(pos.x() - m_gestureTo.x());
            // Widget y grows downwards and the scene's y upwards: 10 pixels down lowers PanY by
            // 10.
            PanY -= static_cast<float>(pos.y() - m_gestureTo.y());
            Redraw();
        } else if (m_gesture == Gesture::Light) {
            // The light follows the pointer: half the view across turns it by 90 degrees.
            QMatrix4x4 turn;
            // In a view 800 pixels wide a move of 100 pixels turns the light by 22.5 degrees. The
            // max avoids a division by zero in a view without width.
            turn.rotate(180.0f * (pos.x() - m_gestureTo.x()) / std::max(1, View->width()), 0.0f, 1.0f, 0.0f);
            turn.rotate(180.0f * (pos.y() - m_gestureTo.y()) / std::max(1, View->height()), 1.0f, 0.0f, 0.0f);
            LightDirection = turn.map(LightDirection).normalized();
            // Keeps the light on the viewer's side of the relief. Without the floor a long drag
            // would carry it behind the surface and leave the relief lit from the back.
            if (LightDirection.z() < 0.05f)
                LightDirection = QVector3D(LightDirection.x(), LightDirection.y(), 0.05f).normalized();
            Redraw();
        }
        m_gestureTo = pos;
        return true;
    case QEvent::MouseButtonRelease:
        if (m_gesture == Gesture::None) {
            FormMouseUp();
            return true;
        }
        if (m_gesture == Gesture::Profile) {
            // The line is cleared and the view redrawn before the profile window opens, so the
            // line does not stay on the picture behind it.
            m_profileLine.reset();
            Redraw();
            ShowProfile(m_gestureFrom, pos);
        }
        m_gesture = Gesture::None;
        return true;
    default:
        return false;
    }
}

void TView3D::closeEvent(QCloseEvent *event)
{
    FormClose();
    QDialog::closeEvent(event);
}

void TView3D::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    FormResize();
}

void TView3D::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The frame is known once the window is on screen.
    FormResize();
}

void TView3D::keyPressEvent(QKeyEvent *event)
{
    // Esc closes the window the way its close box does (the dialog's own Esc would hide it
    // without FormClose).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Takes the outer frame, title bar included, not the view. FormMouseMove passes these sizes to
// RotateStep.
void TView3D::FormResize()
{
    const QRect outer = frameGeometry();
    ViewWidth = static_cast<float>(outer.width());
    ViewHeight = static_cast<float>(outer.height());
    // The view repaints itself when its own size changes.
}

// Frees the images and height maps when the window closes, though the object itself may live on.
// The GL lists are left to the destructor, and later calls find null images and return early.
void TView3D::FormClose()
{
    HeightBmp.reset();
    ImageBmp.reset();
    FineHeights.reset();
    m_levelled.reset();
}

// The left button turns about Z and any other about X. The choice is fixed here for the whole
// drag.
void TView3D::FormMouseDown(Qt::MouseButton button, const QPoint &pos)
{
    Dragging = true;
    DragFrom = pos;
    DragTo = pos;
    DragTurnsZ = button == Qt::LeftButton;
    interactionStep();
}

void TView3D::FormMouseMove(const QPoint &pos)
{
    if (!Dragging)
        return;
    DragTo = pos;
    const int w = static_cast<int>(ViewWidth);
    const int h = static_cast<int>(ViewHeight);
    if (DragTurnsZ)
        AngleZ = relief::RotateStep(AngleZ, DragFrom, DragTo, w, h, true);
    else
        AngleX = relief::RotateStep(AngleX, DragFrom, DragTo, w, h, false);
    // Has to come before Redraw: it clears m_settled, so Turning() is true again and the frame may
    // use the coarser mesh even after a pause in the drag.
    interactionStep();
    Redraw();
    ShowLevelAndAngles();
    // The next move is measured from here; otherwise the whole drag so far would be added again
    // each time.
    DragFrom = DragTo;
}

void TView3D::FormMouseUp()
{
    // Cleared first, because redrawIfCoarse does nothing while Turning() still holds.
    Dragging = false;
    redrawIfCoarse();
}

// True while the picture keeps changing: during a drag or a wheel zoom until the settle timer
// fires, and for as long as automatic rotation is on. A drag held still counts as over, and its
// next move makes it count again.
bool TView3D::Turning() const
{
    return (Dragging && !m_settled) || m_zooming || (AutoRotate && AutoRotate->isChecked());
}

// Sets three switches from one optional choice. Left open, the adaptive step and the level of
// detail are on and the fixed coarsening off; true turns all three on, and false turns all three
// off, which draws the relief at the default step even while it turns.
void TView3D::ApplyCoarsening(std::optional<bool> coarseWhileTurning)
{
    AdaptiveDetail = coarseWhileTurning.value_or(true);
    CoarseWhileTurning = coarseWhileTurning.value_or(false);
    LevelOfDetail = coarseWhileTurning.value_or(true);
}

void TView3D::interactionStep()
{
    m_settled = false;
    // Starting a running timer begins its interval again, so it fires SettleMs after the last
    // step, not after the first.
    m_settleTimer->start(SettleMs);
}

// Replaces a coarse last frame by a full one as soon as nothing moves; a last frame that was
// already at the still step is kept.
void TView3D::redrawIfCoarse()
{
    if (m_paintedCoarser && !Turning())
        Redraw();
}

void TView3D::settle()
{
    m_settled = true;
    m_zooming = false;
    redrawIfCoarse();
}

// --- Tool buttons ----------------------------------------------------------------------------

namespace {

// The pressed state a check-style handler acts on: with XPToggle the handler flips it itself.
bool Pressed(QToolButton *button, bool xpToggle)
{
    if (xpToggle)
        button->setChecked(!button->isChecked());
    return button->isChecked();
}

} // namespace

void TView3D::ToolButtonViewPlus()
{
    // The wheel leaves zooms between the steps: a step never goes past the limit.
    if (ViewZoom < 4.0f) {
        // A zoom of 3 left by the wheel becomes 4, not 6.
        ViewZoom = std::min(ViewZoom * 2.0f, 4.0f);
        Redraw();
    }
}

void TView3D::ToolButtonViewNorm()
{
    ViewZoom = 1.0f;
    Redraw();
}

void TView3D::ToolButtonViewMin()
{
    if (ViewZoom > 0.125f) {
        ViewZoom = std::max(ViewZoom * 0.5f, 0.125f);
        Redraw();
    }
}

void TView3D::AutoRotateClick()
{
    if (Pressed(AutoRotate, XPToggle))
        Timer->start();
    else {
        Timer->stop();
        // The button is already up here, so unless a drag or a zoom goes on, the still picture's
        // mesh is drawn.
        redrawIfCoarse();
    }
}

void TView3D::TimerTimer()
{
    // Off for the length of the step, so that ticks do not pile up behind a slow frame.
    Timer->stop();
    AngleZ = relief::AutoRotateStep(AngleZ);
    Redraw();
    ShowLevelAndAngles();
    // The interval of 50 ms starts only after the frame, so a frame that takes 100 ms gives one
    // step every 150 ms.
    Timer->start();
}

void TView3D::RiLightClick()
{
    const bool on = Pressed(RiLight, XPToggle);
    // The lights are GL state that lasts from frame to frame and no part of the scene, so they are
    // set in the context here, once per click.
    if (makeViewCurrent())
        relief::SetLights(GLView->Gl(), on);
    Redraw();
}

void TView3D::FogBtnClick()
{
    const bool on = Pressed(FogBtn, XPToggle);
    // As with the lights, fog stays in the context until the next click; its parameters were set
    // when the lists were compiled.
    if (makeViewCurrent()) {
        if (on)
            GLView->Gl().glEnable(GL_FOG);
        else
            GLView->Gl().glDisable(GL_FOG);
    }
    Redraw();
}

void TView3D::SkelBtnClick()
{
    Pressed(SkelBtn, XPToggle);
    Redraw();
}

void TView3D::PlastBtnClick()
{
    const bool on = Pressed(PlastBtn, XPToggle);
    PlastPanel->setVisible(on);
    PlaneShown = on;
    Redraw();
}

void TView3D::TrackPlastChange()
{
    // The slider holds a height code, while the mesh has its zero at the centre: at a centre of
    // 120, position 150 puts the plane at 30.
    PlaneZ = static_cast<float>(TrackPlast->value()) - HeightCentre;
    Urov->setText(levelText(TrackPlast->value()));
    Redraw();
    ShowLevelAndAngles();
}

void TView3D::ToolButtonCancel()
{
    close();
}

// --- Measuring -------------------------------------------------------------------------------

void TView3D::SetCalibrationFiles(const QString &file, const QString &defaultFile)
{
    CalibrationFile = file;
    // The default file is only remembered here; CalibrBtnClick reads it to fill the dialog when
    // the result has no calibration of its own.
    DefaultCalibrationFile = defaultFile;
    Calibr = file.isEmpty() ? std::nullopt : relief::ReadCalibration(file);
    updateStatusUnits();
    if (Calibr)
        Urov->setText(levelText(TrackPlast->value()));
    ShowLevelAndAngles();
}

relief::Units TView3D::Units() const
{
    // Twice the centre is the lowest plus the highest height. For 40 to 200 that is 240, and 240
    // minus a code maps the range onto itself upside down.
    return relief::Units(Calibr, Inverted, 2.0 * HeightCentre);
}

void TView3D::updateStatusUnits()
{
    StatusBar->SetText(
        3, Calibr ? QStringLiteral("%1 мкм/пикс., %2 мкм/слой")
                        .arg(relief::Number(Calibr->umPerPixel, 4), relief::Number(Calibr->umPerLayer, 4))
                  : QStringLiteral("Без калибровки: высота в слоях"));
}

// Finds the image pixel under a point of the view: it reads the depth drawn there, takes the
// screen point with that depth back through the inverse of the scene's matrices, and rounds the
// mesh coordinates to a column and a row. Empty when the point is outside the view, on the
// background or beyond the image, and also before the lists exist or after closing.
std::optional<TView3D::Pick> TView3D::PickAt(QPoint viewPos)
{
    if (!m_listsBuilt || !HeightBmp || !makeViewCurrent())
        return std::nullopt;
    const qreal ratio = GLView->devicePixelRatioF();
    const int width = static_cast<int>(GLView->width() * ratio);
    const int height = static_cast<int>(GLView->height() * ratio);
    const int x = static_cast<int>(viewPos.x() * ratio);
    // GL counts rows from the bottom: in a view 600 device pixels high, row 0 of the widget is y =
    // 599.
    const int y = height - 1 - static_cast<int>(viewPos.y() * ratio);
    if (x < 0 || y < 0 || x >= width || y >= height)
        return std::nullopt;
    // Qt may hold a repaint back while the window's last frame is being composed: the depth
    // buffer must be that of the scene as it is now.
    const relief::Scene scene = CurrentScene();
    // PaintFrame is called directly, since a repaint could be held back again and leave an old
    // depth buffer.
    if (m_painted != scene || m_paintedSize != GLView->size())
        PaintFrame();
    GLfloat depth = 1.0f;
    GLView->Gl().glReadPixels(x, y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    if (depth >= 1.0f)
        return std::nullopt; // the background
    const QMatrix4x4 toScreen =
        relief::ProjectionMatrix(static_cast<float>(GLView->width()), static_cast<float>(GLView->height())) *
        relief::SceneMatrix(scene);
    bool invertible = false;
    const QMatrix4x4 back = toScreen.inverted(&invertible);
    if (!invertible)
        return std::nullopt;
    // The half pixel aims at the pixel's centre, and all three values go from their own range to
    // -1..1: at a width of 800, x = 400 becomes 0.00125, and a depth of 0.5 becomes 0.
    const QVector3D mesh = back.map(
        QVector3D(2.0f * (x + 0.5f) / width - 1.0f, 2.0f * (y + 0.5f) / height - 1.0f, 2.0f * depth - 1.0f));
    // Column c lies at x = c - W div 2, row r at y = H div 2 + 4 - r.
    const int w = HeightBmp->width();
    const int h = HeightBmp->height();
    // w / 2 is an integer division, matching the layout of the mesh: for 5 columns it is 2, and x
    // = -2 is column 0. In the same way, with 480 rows, y = 244 is row 0.
    const int column = static_cast<int>(std::lround(mesh.x() + w / 2));
    const int row = static_cast<int>(std::lround(h / 2 + 4 - mesh.y()));
    if (column < 0 || row < 0 || column >= w || row >= h)
        return std::nullopt;
    // Two readings of one pixel: the code stored in the bitmap, three bytes to a pixel, and the
    // height the relief is drawn from, which may be finer or levelled.
    return Pick{{column, row},
                relief::PixelHeight(HeightBmp->constScanLine(row) + 3 * column),
                Heights().At(row, column)};
}

void TView3D::ShowCursorHeight(QPoint viewPos)
{
    const std::optional<Pick> pick = PickAt(viewPos);
    if (!pick) {
        // Off the relief the panel goes back to the calibration text, so no stale height stays on
        // show.
        updateStatusUnits();
        return;
    }
    const relief::Units units = Units();
    QString text = QStringLiteral("x: %1 y: %2 высота: %3 %4")
                       .arg(pick->pixel.x())
                       .arg(pick->pixel.y())
                       .arg(relief::Number(units.Height(pick->height)), units.HeightUnit());
    // Without a calibration the code is added. It is the bitmap's whole number, unless finer or
    // levelled heights are in use, whose fractions it would hide.
    if (!units.Calibrated())
        text +=
            QStringLiteral(" (код %1)")
                .arg(FineHeights || m_levelled ? relief::Number(pick->height) : QString::number(pick->code));
    StatusBar->SetText(3, text);
}

// Opens a window with the heights along the line between two view points, or returns null when
// either end misses the relief. The window deletes itself on closing, so a caller must not keep
// the pointer beyond that.
TProfileWin *TView3D::ShowProfile(QPoint fromView, QPoint toView)
{
    const std::optional<Pick> from = PickAt(fromView);
    const std::optional<Pick> to = PickAt(toView);
    if (!from || !to || !HeightBmp)
        return nullptr;
    const relief::Units units = Units();
    auto *window = new TProfileWin(this, relief::SampleProfile(Heights(), from->pixel, to->pixel, units),
                                   units, ProfileFilter);
    // A filter chosen in one profile window is kept for the next one opened from this view.
    connect(window, &TProfileWin::FilterChanged, this,
            [this](viewer::RoughnessFilter filter) { ProfileFilter = filter; });
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

void TView3D::WheelZoom(int angleDelta)
{
    if (angleDelta == 0)
        return;
    // One notch of 120 is a factor of the square root of 2, within the zoom buttons' limits.
    ViewZoom = std::clamp(ViewZoom * std::pow(2.0f, angleDelta / 240.0f), 0.125f, 4.0f);
    // Set before Redraw, so that this frame already counts as turning; settle clears it once the
    // wheel rests.
    m_zooming = true;
    interactionStep();
    Redraw();
}

// Puts back the turns, the zoom and the shift only. The exaggeration, the inversion and the
// direction of the light stay as they are.
void TView3D::ResetViewClick()
{
    AngleX = -45;
    AngleY = 0;
    AngleZ = 0;
    ViewZoom = 1.0f;
    PanX = 0.0f;
    PanY = 0.0f;
    Redraw();
    ShowLevelAndAngles();
}

void TView3D::CalibrBtnClick()
{
    // The dialog starts from the calibration in force, or else from the default one. Cancelling it
    // leaves everything unchanged.
    const std::optional<relief::Calibration> start =
        Calibr ? Calibr : relief::ReadCalibration(DefaultCalibrationFile);
    const std::optional<relief::Calibration> chosen = AskCalibration(this, start);
    if (!chosen)
        return;
    StoreCalibration(CalibrationFile, DefaultCalibrationFile, *chosen);
    Calibr = chosen;
    // The extra lists are built again when next needed.
    if (makeViewCurrent())
        dropExtraLists();
    updateStatusUnits();
    Urov->setText(levelText(TrackPlast->value()));
    ShowLevelAndAngles();
    // The legend is labelled in the calibration's units, so it has to be drawn again even though
    // the colours stay.
    updateLegend();
    Redraw();
}

namespace {

// Why an export to `name` cannot be written: one of its files would replace one of `sources`
// or another of its own files (an OBJ writes its texture and material under its own name).
std::optional<QString> ExportClash(const QString &name, const QStringList &sources)
{
    const QStringList written = relief::MeshFileNames(name);
    const std::optional<imgtools::SharedFile> shared = imgtools::FindSharedFile(written, sources);
    if (!shared)
        return std::nullopt;
    // `first` is an index into the written names. `second` points into the sources when
    // secondIsRead is set, and into the written names otherwise, so the flag must be tested before
    // it is used.
    const QString first = written[int(shared->first)];
    QString text =
        shared->secondIsRead
            ? QStringLiteral("Экспорт модели не выполнен: файл\n%1\nзаменил бы файл результата\n%2")
                  .arg(first, sources[int(shared->second)])
            : QStringLiteral("Экспорт модели не выполнен: файлы\n%1\n%2\n— это один файл")
                  .arg(first, written[int(shared->second)]);
    if (written.size() > 1)
        text += QStringLiteral(
            "\nМодель OBJ пишет рядом с собой текстуру .png и материал .mtl под своим именем.");
    return text + QStringLiteral("\nВыберите другое имя.");
}

} // namespace

// Asks for the name, checks it against the source files, asks for the vertex budget and only then
// writes; leaving at any of these points writes nothing. The heights exported are those on show,
// levelled if the view is.
void TView3D::ExportBtnClick()
{
    if (!HeightBmp || !ImageBmp)
        return;
    const QString name = viewer::SaveFileDialog(QStringLiteral("Экспорт модели"), QString(),
                                                QStringLiteral("STL (*.stl);;PLY (*.ply);;OBJ (*.obj)"));
    if (name.isNull())
        return;
    if (const std::optional<QString> clash = ExportClash(name, SourceFiles)) {
        appmsg::Warn(*clash);
        return;
    }
    // The width is widened before the product: 50000 x 50000 pixels are 2.5 thousand million, more
    // than an int holds.
    const std::optional<qint64> budget =
        AskVertexBudget(this, static_cast<qint64>(HeightBmp->width()) * HeightBmp->height());
    if (!budget)
        return;
    relief::MeshOptions options;
    options.units = Units();
    options.vertexBudget = *budget;
    Failure why;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool written = relief::ExportMesh(name, Heights(), *ImageBmp, options, &why);
    // The cursor is put back before a warning can appear, and on success and failure alike, as
    // override cursors are stacked.
    QApplication::restoreOverrideCursor();
    if (!written)
        appmsg::WarnUnsaved(name, why.russian());
}

viewer::TMeasureWin *TView3D::MeasureBtnClick()
{
    if (!HeightBmp || !ImageBmp)
        return nullptr;
    // The heights the relief is drawn from when it is not levelled: the finer ones when given.
    const relief::HeightMap source = SourceHeights();
    // The field is made from the source heights, not from Heights(), which may be levelled
    // already. The handler below keeps its own copy of them, so each levelling starts from the
    // same map.
    std::optional<metrology::HeightField> field = metrology::FieldFromHeights(source, Calibr);
    if (!field) {
        appmsg::Warn(QStringLiteral("Измерения невозможны: карта высот меньше 2 × 2 пикселей."));
        return nullptr;
    }
    auto *window = new viewer::TMeasureWin(this, std::move(*field), *ImageBmp, ImageName, SourceFiles);
    // The relief shows the window's levelled heights while it asks for that, and its own again
    // when the window goes.
    connect(window, &viewer::TMeasureWin::ViewedHeightsChanged, this, [this, window, source] {
        const metrology::HeightField *levelled = window->ViewedLevelled();
        ShowLevelled(levelled ? std::optional(viewer::LevelledCodes(source, window->Source(), *levelled))
                              : std::nullopt);
    });
    connect(window, &QDialog::finished, this, [this] { ShowLevelled(std::nullopt); });
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

// Nothing else to do: CurrentScene reads the button's state, and listFor or meshFor supplies a
// relief with normals when the frame is drawn.
void TView3D::ReliefLightClick()
{
    Redraw();
}

void TView3D::InvertBtnClick()
{
    Inverted = InvertBtn->isChecked();
    // Only calibrated levels change with the inversion; uncalibrated ones show the slider's
    // position. The mesh needs no rebuild, as the inversion is just the sign of the height scale.
    if (Calibr) {
        Urov->setText(levelText(TrackPlast->value()));
        ShowLevelAndAngles();
    }
    updateLegend();
    Redraw();
}

void TView3D::updateLegend()
{
    const bool shown = HeightColourBtn->isChecked() && HeightBmp;
    if (shown) {
        // Half the view's height within limits: 300 pixels for a view of 600, and 400 for one of
        // 1000.
        const int bar = std::clamp(View->height() / 2, 100, 400);
        Legend->setPixmap(QPixmap::fromImage(relief::HeightLegend(relief::RangeOf(Heights()), Units(), bar)));
    }
    Legend->setVisible(shown);
    // The view takes its new width at once, before the frame is drawn.
    layout()->activate();
}

void TView3D::HeightColourClick()
{
    updateLegend();
    Redraw();
}

// Saves the whole height map as a flat picture, whatever the turn and zoom of the view. As with
// the model export, a name that would overwrite a source file is refused before anything is
// written.
void TView3D::HeightMapSaveClick()
{
    if (!HeightBmp)
        return;
    const QString name = viewer::SaveFileDialog(QStringLiteral("Сохранить карту высот"), QString(),
                                                QStringLiteral("PNG (*.png)"));
    if (name.isNull())
        return;
    if (const std::optional<imgtools::SharedFile> shared =
            imgtools::FindSharedFile(QStringList{name}, SourceFiles)) {
        appmsg::Warn(QStringLiteral("Карта высот не сохранена: файл\n%1\nзаменил бы файл результата\n%2\n"
                                    "Выберите другое имя.")
                         .arg(name, SourceFiles[int(shared->second)]));
        return;
    }
    Failure why;
    if (!SaveImage(name, relief::HeightMapPicture(Heights(), Units()), &why))
        appmsg::WarnUnsaved(name, why.russian());
}

// The redraw suffices: DrawScene uploads the texture the first time it is wanted.
void TView3D::TextureBtnClick()
{
    Redraw();
}

void TView3D::ScaleLegendClick()
{
    Redraw();
}

void TView3D::ExaggerationChanged(double value)
{
    // Enters the scene's height scale, so the lists and meshes are stretched when drawn and need
    // no rebuild.
    Exaggeration = static_cast<float>(value);
    Redraw();
}

// --- Projection export -----------------------------------------------------------------------

void TView3D::ToolButtonSave()
{
    // Taken before the dialog opens, so the file shows the view as it was at the click, even if
    // the relief goes on rotating meanwhile.
    const QImage bitmap = grabStill();
    // The title's first letter is a Latin capital C (U+0043).
    const QString name = SaveImageDialog(QStringLiteral("Cохранить изображение"), QStringLiteral(""));
    if (name.isNull())
        return;
    Failure why;
    if (!SaveImage(name, bitmap, &why))
        appmsg::WarnUnsaved(name, why.russian());
}

void TView3D::ToolButtonPrint()
{
    // The capture comes first, so that the options dialog is not on the picture.
    const QImage bitmap = grabStill();
    // The open measurements' report goes on the page under the picture's name.
    QStringList notes;
    if (const auto *measures = findChild<viewer::TMeasureWin *>())
        notes = measures->ReportLines();
    if (PrePrint && PrePrint->exec() == QDialog::Accepted)
        PrePrint->PrintPicture(bitmap, ImageName, QSize(), notes);
}
