// The relief viewer: a modal window that shows the height map as a surface coloured by the
// image, turned with the mouse or a timer, zoomed, lit, fogged, drawn as a grid or cut by a
// translucent plane, and whose projection can be saved or printed. Created for each use by the
// main window's 3D button and destroyed after its modal run. UI thread only.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLine>
#include <QOpenGLFunctions_1_1>
#include <QOpenGLWidget>
#include <QPoint>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QSurfaceFormat>

#include "Calibration.h"
#include "Heights.h"
#include "ProfileWin.h"
#include "ReliefGL.h"
#include "TurningDetail.h"
#include "Units.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QDoubleSpinBox;
class QLabel;
class QTimer;
class TProfileWin;
namespace viewer {
class TMeasureWin;
}
class QToolBar;
class QToolButton;
class TView3D;

namespace viewer {

// Whether a GL context of the viewer's format can be had, found before the window builds its
// view (a QOpenGLWidget cannot report a failure at construction).
enum class ContextProbe
{
    Ok,
    NoContext,  // no context could be created (or it offers no fixed-function GL)
    NotCurrent, // the context could not be made current
};
using ContextProbeFunction = ContextProbe (*)(const QSurfaceFormat &format);

// The probe in use; nullptr restores the real one (a context made current on an offscreen
// surface). Tests replace it to take the failure path.
void SetContextProbe(ContextProbeFunction probe);

// The context the viewer asks for: 2.1 compatibility (fixed-function GL), depth buffer, no
// alpha buffer (the translucent plane would otherwise leave destination alpha below 1).
QSurfaceFormat ViewFormat();

} // namespace viewer

// The GL view area between the tool bar and the status bar. It owns the GL functions; the
// viewer window does the drawing. Mouse and resize events reach the window through its event
// filter, in the view's own coordinates.
class TGLView : public QOpenGLWidget
{
    Q_OBJECT
public:
    explicit TGLView(TView3D *owner);
    // The 1.1 functions of the current context; valid once Ready().
    QOpenGLFunctions_1_1 &Gl() { return m_gl; }
    bool Ready() const { return m_ready; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    TView3D *m_owner;
    QOpenGLFunctions_1_1 m_gl;
    bool m_ready = false;
};

// The cutting-level track bar: QSlider with the class library's rules for range changes (a new
// minimum above the maximum or maximum below the minimum is ignored; the position is pulled into
// the range). valueChanged is emitted exactly on a real change of the position.
class TTrackBar : public QSlider
{
    Q_OBJECT
public:
    explicit TTrackBar(QWidget *parent = nullptr);
    void SetMin(int min);
    void SetMax(int max);
    void SetPosition(int position);
};

// Status bar of fixed panels; one (the last unless told) stretches, at least its width.
class TStatusPanels : public QFrame
{
    Q_OBJECT
public:
    TStatusPanels(std::initializer_list<int> widths, QWidget *parent = nullptr, int stretching = -1);
    void SetText(int panel, const QString &text);
    QString Text(int panel) const;

private:
    std::vector<QLabel *> m_panels;
};

class TView3D : public QDialog
{
    Q_OBJECT
public:
    // Copies `heights` (the height map) and `image` (the colours); both Format_BGR888 of the
    // same size. Builds the window, probes the GL context (a failure is reported and the window
    // still opens with an empty view) and sets the height statistics, the track bar and the
    // status panels. The display lists are compiled when the view first gets its context.
    // `owner` is the application object: the window is top-level, with no parent widget.
    // `fine`, the heights between layers of the same size as the map when the result has them,
    // stands in for the map's whole codes in the mesh, the profiles, the readout and the export.
    TView3D(QObject *owner, const QImage &heights, const QImage &image,
            std::optional<relief::HeightMap> fine = std::nullopt);
    ~TView3D() override;

    // Keeps the window above `window` (its opener) while it runs modally.
    void ModalOver(QWidget *window);

    QObject *Owner() const { return m_owner; }

    // Set by the opener: check-style buttons flip their own pressed state first.
    bool XPToggle = false;

    std::unique_ptr<QImage> HeightBmp;
    std::unique_ptr<QImage> ImageBmp;
    std::optional<relief::HeightMap> FineHeights;
    // The result's heights: the finer ones when given, else the map's codes.
    relief::HeightMap SourceHeights() const;
    // The heights the relief is drawn, read, profiled and exported from: the levelled ones while
    // the measurements show them (ShowLevelled), else the result's.
    relief::HeightMap Heights() const;
    // Draws the relief from `levelled` (the result's heights with a levelling's form taken away,
    // of the map's size) or, with nothing, from the result's own heights again. No file changes.
    void ShowLevelled(std::optional<relief::HeightMap> levelled);
    bool ShowsLevelled() const { return m_levelled.has_value(); }
    QString ImageName;
    // Files the result came from (its image, height map, the series beside it), set by the
    // opener: a mesh export never replaces them.
    QStringList SourceFiles;
    float HeightCentre = 0.0f;
    float PlaneZ = 0.0f;
    float ViewWidth = 0.0f; // the window's outer width and height (frame included), in pixels
    float ViewHeight = 0.0f;
    std::int32_t AngleX = -45;
    std::int32_t AngleY = 0;
    std::int32_t AngleZ = 0;
    float ViewZoom = 1.0f;
    bool PlaneShown = false;
    QPoint DragFrom{0, 0};
    QPoint DragTo{0, 0};
    bool Dragging = false;
    bool DragTurnsZ = false;

    // Operations.
    void BuildModelLists();
    void ShowLevelAndAngles();
    void Redraw();
    // Draws the frame into the view's framebuffer at once, whatever Qt's repaint does.
    void RenderNow();
    void DrawScene();
    // The rendered frame of the view area (read from the framebuffer, not the screen), as a
    // Format_BGR888 image of the view's size.
    QImage GrabView();

    // --- Measuring (all off by default: the view is unchanged until one is used) ---
    // The result's calibration file (beside its model) and the default one for results
    // without one; reads the result's.
    void SetCalibrationFiles(const QString &file, const QString &defaultFile);
    std::optional<relief::Calibration> Calibr;
    QString CalibrationFile;
    QString DefaultCalibrationFile;
    float Exaggeration = 1.0f; // x0.25 .. x20
    bool Inverted = false;     // the series was taken from the top down
    float PanX = 0.0f;         // shift of the picture on screen, pixels
    float PanY = 0.0f;
    QVector3D LightDirection{-0.5f, 0.5f, 0.7071f}; // the relief light, eye coordinates
    bool LevelOfDetail =
        true; // coarser meshes on big results at small zooms (off: every fifth pixel at every zoom)
    // The mesh is drawn from vertex arrays, leaving out what lies off screen (off: the lists are
    // replayed whole). The picture is the same.
    bool Culling = true;
    // While the view turns (a turning drag, the automatic rotation) a mesh with cells of at least
    // relief::kTurningCellPixels on screen (grid: kTurningGridPixels), so that the software
    // renderer keeps up at every zoom; the full picture again once the turning stops. Off: the
    // same picture turning or not.
    bool CoarseWhileTurning = false;
    // While the view turns (a drag, the wheel's zoom, the automatic rotation), a coarser mesh
    // only where frames of the full one would take longer than TurningBudget seconds: the view
    // measures what its frames cost and takes the step that fits (relief::TurningDetail). The
    // full picture again when the turning stops (the button released, the pointer or wheel still
    // for SettleMs, the rotation switched off). Off: the same picture turning or not. The opener
    // switches it on from the user's setting (ApplyCoarsening); a view made otherwise keeps it
    // off, so that its frames do not depend on how fast they were drawn.
    bool AdaptiveDetail = false;
    double TurningBudget = relief::kTurningFrameSeconds;
    int SettleMs = 200;
    // The coarsest turning mesh still has this many cells along the image's longer side.
    static constexpr int kTurningMinCells = 48;
    // The user's setting view3d/coarseWhileTurning as the opener hands it over: none stored gives
    // the adaptive detail; true adds the coarser mesh while turning; false switches every
    // coarsening off, the level of detail included (every fifth pixel at every zoom, always).
    void ApplyCoarsening(std::optional<bool> coarseWhileTurning);
    bool Turning() const;
    // The mesh step of the frame last drawn: relief::kSampleStep unless it was coarsened.
    int PaintedStep() const { return m_paintedStep; }
    // A Redraw whose frame is not drawn yet: Qt holds a repaint back while the window composes
    // the last frame, and draws it from the event loop.
    bool RedrawPending() const { return m_redrawPending; }
    // The roughness filter of the profile windows: each new one starts with the last one's.
    viewer::RoughnessFilter ProfileFilter;

    // Heights and lengths of this result in its units (micrometres or layers and pixels).
    relief::Units Units() const;
    // The image pixel and its height code under a point of the view area, found in the rendered
    // depth buffer; nothing where the point shows the background.
    struct Pick
    {
        QPoint pixel;
        int code;      // of the height map
        double height; // the code the relief is drawn at there (finer between layers when given, levelled
                       // while shown so)
    };
    std::optional<Pick> PickAt(QPoint viewPos);
    // Panel 3: the pixel and height under `viewPos`.
    void ShowCursorHeight(QPoint viewPos);
    // The profile window for a line between two points of the view; nullptr when an end misses
    // the relief. The window stays open beside the view (owned by it).
    TProfileWin *ShowProfile(QPoint fromView, QPoint toView);
    void WheelZoom(int angleDelta);
    void ResetViewClick();
    void CalibrBtnClick();
    void ExportBtnClick();
    // The window "Измерения" on this result's heights (in its calibration); it stays open beside
    // the view (owned by it). nullptr when the heights are gone or too small.
    viewer::TMeasureWin *MeasureBtnClick();
    void ReliefLightClick();
    void InvertBtnClick();
    void TextureBtnClick();
    void ScaleLegendClick();
    void ExaggerationChanged(double value);
    // The mesh in false colours of its heights, with the legend beside the view.
    void HeightColourClick();
    // Saves the false-colour picture of the height map with its legend (PNG).
    void HeightMapSaveClick();
    // The scene of the next frame, as DrawScene draws it.
    relief::Scene CurrentScene();

    // Event handlers.
    void FormResize();
    void FormClose();
    void FormMouseDown(Qt::MouseButton button, const QPoint &pos);
    void FormMouseMove(const QPoint &pos);
    void FormMouseUp();
    void ToolButtonViewPlus();
    void ToolButtonViewNorm();
    void ToolButtonViewMin();
    void AutoRotateClick();
    void TimerTimer();
    void RiLightClick();
    void FogBtnClick();
    void SkelBtnClick();
    void PlastBtnClick();
    void TrackPlastChange();
    void ToolButtonCancel();
    void ToolButtonSave();
    void ToolButtonPrint();

    // Controls.
    QToolBar *ToolBar = nullptr;
    QToolButton *ToolButton6 = nullptr;
    QToolButton *ToolButton7 = nullptr;
    QToolButton *ToolButton2 = nullptr;
    QToolButton *ToolButton3 = nullptr;
    QToolButton *ToolButton5 = nullptr;
    QToolButton *AutoRotate = nullptr;
    QToolButton *RiLight = nullptr;
    QToolButton *FogBtn = nullptr;
    QToolButton *SkelBtn = nullptr;
    QToolButton *PlastBtn = nullptr;
    QWidget *Panel1 = nullptr;
    QWidget *PlastPanel = nullptr;
    TTrackBar *TrackPlast = nullptr;
    QLabel *Urov = nullptr;
    QToolButton *ToolButton8 = nullptr;
    QToolButton *CalibrBtn = nullptr;
    QToolButton *ExportBtn = nullptr;
    QToolButton *ReliefLightBtn = nullptr;
    QToolButton *InvertBtn = nullptr;
    QToolButton *TextureBtn = nullptr;
    QToolButton *ResetViewBtn = nullptr;
    QToolButton *MeasureBtn = nullptr;
    QToolButton *ScaleLegendBtn = nullptr; // off: the picture is unchanged
    QDoubleSpinBox *ExaggerationBox = nullptr;
    QToolButton *HeightColourBtn = nullptr;
    QToolButton *HeightMapBtn = nullptr;
    QLabel *Legend = nullptr; // beside the view while the heights are in false colours
    // The view area: the GL view, or an empty widget when no context could be had.
    QWidget *View = nullptr;
    TGLView *GLView = nullptr;
    TStatusPanels *StatusBar = nullptr;
    QTimer *Timer = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool viewMouseEvent(QEvent *event);
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class TGLView;
    // The GL half of BuildModelLists and of the creation: run in the view's initializeGL.
    void CompileModelLists();
    // One frame (the view's paintGL).
    void PaintFrame();
    void FormCreate();
    void buildForm();
    QToolButton *addButton(int picture, const QString &hint, bool check);
    void connectHandlers();
    // Makes the view's context current for a state change outside paintGL; false without one.
    bool makeViewCurrent();

    // A flat tool button of the tool bar, not yet on it.
    QToolButton *newButton(const QString &hint, bool check);
    QToolButton *addTextButton(const QString &text, const QString &hint, bool check);
    // The list of `look` (the relief list 1, or one compiled on first use).
    unsigned listFor(const relief::MeshLook &look);
    // The vertex arrays of `look`, made on first use; nullptr when the context gives no buffer.
    const relief::ReliefMesh *meshFor(const relief::MeshLook &look);
    void dropExtraLists();
    void updateStatusUnits();
    // The cutting level `position` (a code) as the label and panel 1 show it.
    QString levelText(int position) const;
    void updateLegend();
    // The false-colour picture the mesh takes its colours from, made on first use.
    const QImage &heightColourImage();

    QObject *m_owner;
    bool m_listsBuilt = false;
    std::map<relief::MeshLook, unsigned> m_extraLists;
    std::map<relief::MeshLook, std::unique_ptr<relief::ReliefMesh>> m_meshes;
    unsigned m_texture = 0;
    QImage m_heightColours;
    bool m_textureTried = false;
    // A drag other than the turning: a profile line, the relief light, a pan.
    enum class Gesture
    {
        None,
        Profile,
        Light,
        Pan,
    };
    Gesture m_gesture = Gesture::None;
    QPoint m_gestureFrom;
    QPoint m_gestureTo;
    // The profile line being drawn, in view coordinates. It is part of the frame: a widget over
    // the GL view would leave its pixels in the window's composition when it goes.
    std::optional<QLine> m_profileLine;
    // The scene and size of the frame in the view's framebuffer.
    std::optional<relief::Scene> m_painted;
    QSize m_paintedSize;
    // The lowest and highest height code drawn, for the height legend (found on first use).
    std::optional<std::pair<float, float>> m_codeRange;
    std::optional<relief::HeightMap> m_levelled;
    // The relief's lists, statistics and pictures made again from Heights().
    void rebuildRelief();

    // The interactive level of detail: what the frames cost, of which way of drawing, and
    // whether the interaction goes on.
    using DetailKind = std::tuple<bool, bool, bool, bool, bool, bool, bool, bool, QSize>;
    DetailKind detailKind();
    // A turning step (a drag's press or move, a wheel notch): turning until SettleMs pass.
    void interactionStep();
    // The full picture again where the last frame was drawn coarser and the turning is over.
    void redrawIfCoarse();
    void settle();
    // The picture of the view at full detail, for saving and printing.
    QImage grabStill();
    relief::TurningDetail m_detail;
    std::optional<DetailKind> m_detailKind;
    QTimer *m_settleTimer = nullptr;
    bool m_settled = false;
    bool m_zooming = false;
    bool m_stillFrame = false;
    qint64 m_buildNsecs = 0; // what making lists, meshes and the texture took in this frame
    bool m_redrawPending = false;
    int m_paintedStep = relief::kSampleStep;
    bool m_paintedCoarser = false; // coarser than the still picture
    long m_paintedCells = 0;
};
