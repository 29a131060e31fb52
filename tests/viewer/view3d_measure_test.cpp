// The relief view as a measuring instrument, on rendered frames (Mesa under Xvfb): the standard
// default view untouched by the additions, picking, the height readout, profiles, mesh export,
// the relief light, exaggeration and inversion, and the navigation.
#include "CalibrDlg.h"
#include "Calibration.h"
#include "ExportDlg.h"
#include "FileBytes.h"
#include "MeshExport.h"
#include "ProfileWin.h"
#include "ReliefMath.h"
#include "Viewer3D.h"
#include "ViewerDialogs.h"
#include "ViewerTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMatrix4x4>
#include <QMouseEvent>
#include <QOpenGLFunctions_1_1>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using viewtest::Near;
using viewtest::Pixel;

// The view area's pixels as the last frame left them in the view's framebuffer.
QImage ReadFrame(TView3D &view)
{
    view.GLView->makeCurrent();
    const int w = view.GLView->width();
    const int h = view.GLView->height();
    QImage frame(w, h, QImage::Format_RGBA8888);
    view.GLView->Gl().glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame.bits());
    return frame.mirrored();
}

// One frame drawn in plain GL calls as the viewer has always drawn it, with the relief's list 1 and the
// mended projection over the view area: the picture every addition must leave alone while it is off.
void DrawPartFrame(TView3D &view)
{
    view.GLView->makeCurrent();
    QOpenGLFunctions_1_1 &gl = view.GLView->Gl();
    const float w = static_cast<float>(view.GLView->width());
    const float h = static_cast<float>(view.GLView->height());
    gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.glViewport(0, 0, static_cast<int>(w), static_cast<int>(h));
    gl.glMatrixMode(GL_PROJECTION);
    gl.glLoadIdentity();
    gl.glOrtho(-w * 0.5, w * 0.5, -h * 0.5, h * 0.5, -1000.0, 1000.0);
    gl.glMatrixMode(GL_MODELVIEW);
    const GLfloat ambient[] = {0.5f, 0.5f, 0.5f, 1.0f};
    const GLfloat reliefAmbient[] = {0.1745f, 0.01175f, 0.01175f, 1.0f};
    const GLfloat reliefDiffuse[] = {0.7f, 0.7f, 0.7f, 1.0f};
    const GLfloat reliefSpecular[] = {0.9f, 0.9f, 0.9f, 1.0f};
    gl.glDepthMask(GL_TRUE);
    gl.glEnable(GL_DEPTH_TEST);
    gl.glEnable(GL_ALPHA_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glEnable(GL_BLEND);
    gl.glLightModelf(GL_LIGHT_MODEL_LOCAL_VIEWER, 0.0f);
    gl.glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1.0f);
    gl.glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
    gl.glFrontFace(GL_CW);
    gl.glEnable(GL_AUTO_NORMAL);
    gl.glEnable(GL_COLOR_MATERIAL);
    gl.glPushMatrix();
    gl.glPushAttrib(0xFFFFF);
    gl.glMaterialfv(GL_FRONT, GL_AMBIENT, reliefAmbient);
    gl.glMaterialfv(GL_FRONT, GL_DIFFUSE, reliefDiffuse);
    gl.glMaterialfv(GL_FRONT, GL_SPECULAR, reliefSpecular);
    gl.glMaterialf(GL_FRONT, GL_SHININESS, 30.0f);
    gl.glPolygonMode(GL_FRONT_AND_BACK, view.SkelBtn->isChecked() ? GL_LINE : GL_FILL);
    gl.glRotatef(static_cast<float>(view.AngleX), 1.0f, 0.0f, 0.0f);
    gl.glRotatef(static_cast<float>(view.AngleY), 0.0f, 1.0f, 0.0f);
    gl.glRotatef(static_cast<float>(view.AngleZ), 0.0f, 0.0f, 1.0f);
    gl.glScalef(view.ViewZoom, view.ViewZoom, view.ViewZoom);
    gl.glCallList(1);
    gl.glDisable(GL_ALPHA_TEST);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    gl.glPopAttrib();
    gl.glPopMatrix();
    gl.glFinish();
}

// Heights rising to the right and a little toward the top, colours by quadrant.
QImage Slope(int width, int height)
{
    QImage map(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int code = std::min(255, x + (height - y) / 4);
            map.setPixelColor(x, y, QColor(code, code, code));
        }
    return map;
}

TEST(ViewDefault, EveryAdditionOffLeavesTheStandardPictureUnchanged)
{
    auto view = viewtest::ShownView(Slope(200, 160), viewtest::Quadrants(200, 160));
    ASSERT_TRUE(view);
    const auto compare = [&](const char *when) {
        const QImage shown = view->GrabView();
        DrawPartFrame(*view);
        EXPECT_TRUE(shown == ReadFrame(*view).convertToFormat(QImage::Format_BGR888)) << when;
        EXPECT_TRUE(viewtest::Drawn(shown).isValid()) << when;
    };
    compare("at opening");
    // Each addition on, then off again.
    view->ExaggerationBox->setValue(3.0);
    view->ExaggerationBox->setValue(1.0);
    for (QToolButton *b : {view->ReliefLightBtn, view->InvertBtn, view->TextureBtn}) {
        b->click();
        view->Redraw();
        b->click();
    }
    view->WheelZoom(240);
    view->PanX = 40.0f;
    view->ResetViewClick();
    compare("after the additions were on and off");
    view->ToolButton5->click();
    compare("at zoom 0.5");
    view->ToolButton3->click();
    view->SkelBtn->click();
    compare("in outline mode");
}

// Column c at x = c - W/2, row r at y = H/2 + 4 - r, height code - centre; turned as the viewer
// turns, in the view's coordinates (y down).
QPoint ViewPointOf(const TView3D &view, int column, int row)
{
    const QImage &map = *view.HeightBmp;
    const int code = relief::PixelHeight(map.constScanLine(row) + 3 * column);
    QMatrix4x4 m;
    m.rotate(static_cast<float>(view.AngleX), 1, 0, 0);
    m.rotate(static_cast<float>(view.AngleZ), 0, 0, 1);
    m.scale(view.ViewZoom);
    const QVector3D eye =
        m.map(QVector3D(static_cast<float>(column - map.width() / 2),
                        static_cast<float>(map.height() / 2 + 4 - row), code - view.HeightCentre));
    return {static_cast<int>(std::floor(view.GLView->width() / 2.0 + eye.x())),
            static_cast<int>(std::floor(view.GLView->height() / 2.0 - eye.y()))};
}

struct PickCase
{
    std::string name;
    int angleX;
    int angleZ;
    float zoom;
    friend void PrintTo(const PickCase &c, std::ostream *os) { *os << c.name; }
};

class PickTest : public testing::TestWithParam<PickCase>
{
};

// A plane ramp (code = column) keeps every point in sight at every turn.
TEST_P(PickTest, FindsThePixelAndHeightUnderThePointer)
{
    QImage ramp(200, 160, QImage::Format_BGR888);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            ramp.setPixelColor(x, y, QColor(x, x, x));
    auto view = viewtest::ShownView(ramp, viewtest::Quadrants(200, 160));
    ASSERT_TRUE(view);
    view->AngleX = GetParam().angleX;
    view->AngleZ = GetParam().angleZ;
    view->ViewZoom = GetParam().zoom;
    view->Redraw();
    for (const QPoint target : {QPoint(60, 50), QPoint(100, 80), QPoint(150, 120), QPoint(30, 140)}) {
        const auto pick = view->PickAt(ViewPointOf(*view, target.x(), target.y()));
        ASSERT_TRUE(pick) << target.x() << "," << target.y();
        EXPECT_NEAR(pick->pixel.x(), target.x(), 1) << target.y();
        EXPECT_NEAR(pick->pixel.y(), target.y(), 1) << target.x();
        EXPECT_EQ(pick->code, pick->pixel.x());
    }
    // The background is no pixel.
    EXPECT_FALSE(view->PickAt({2, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PickTest,
    testing::Values(PickCase{"Tilted", -45, 0, 1.0f}, PickCase{"TurnedSteep", -60, 30, 1.0f},
                    PickCase{"TurnedFlat", -20, 300, 1.0f}, PickCase{"TiltedZoom2", -45, 0, 2.0f},
                    PickCase{"TurnedSteepZoom2", -60, 30, 2.0f}, PickCase{"TurnedFlatZoom2", -20, 300, 2.0f}),
    [](const auto &info) { return info.param.name; });

class Calibrated : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(Calibrated, StatusBarShowsThePixelAndItsHeight)
{
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 50), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    // Uncalibrated: layers and the code.
    view->SetCalibrationFiles(file("probe_model.cal"), file("default.cal"));
    EXPECT_EQ(view->StatusBar->Text(3), QStringLiteral("Без калибровки: высота в слоях"));
    const QPoint centre = ViewPointOf(*view, 100, 80);
    viewtest::SendMouse(view->View, QEvent::MouseMove, centre, Qt::NoButton);
    EXPECT_EQ(view->StatusBar->Text(3), QStringLiteral("x: 100 y: 80 высота: 10 слоёв (код 50)"));

    ASSERT_TRUE(relief::WriteCalibration(file("probe_model.cal"), {2.0, 3.0}));
    view->SetCalibrationFiles(file("probe_model.cal"), file("default.cal"));
    EXPECT_EQ(view->StatusBar->Text(3), QStringLiteral("2 мкм/пикс., 3 мкм/слой"));
    viewtest::SendMouse(view->View, QEvent::MouseMove, centre, Qt::NoButton);
    EXPECT_EQ(view->StatusBar->Text(3), QStringLiteral("x: 100 y: 80 высота: 30 мкм"));
    // Off the relief the calibration shows again.
    viewtest::SendMouse(view->View, QEvent::MouseMove, {1, 1}, Qt::NoButton);
    EXPECT_EQ(view->StatusBar->Text(3), QStringLiteral("2 мкм/пикс., 3 мкм/слой"));
}

TEST_F(Calibrated, CalibrationDialogStoresTheResultsFileAndTheDefault)
{
    auto view = viewtest::ShownView(viewtest::Flat(64, 48, 50), viewtest::Filled(64, 48, Qt::red));
    ASSERT_TRUE(view);
    ASSERT_TRUE(relief::WriteCalibration(file("default.cal"), {4.0, 8.0}));
    view->SetCalibrationFiles(file("probe_model.cal"), file("default.cal"));
    ASSERT_FALSE(view->Calibr);
    bool answered = false;
    QTimer::singleShot(0, view.get(), [&] {
        auto *dialog = qobject_cast<TCalibrDlg *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        answered = true;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Калибровка"));
        // It starts from the default.
        EXPECT_EQ(dialog->EditPixel->value(), 4.0);
        EXPECT_EQ(dialog->EditLayer->value(), 8.0);
        dialog->EditPixel->setValue(0.5);
        dialog->EditLayer->setValue(1.25);
        dialog->ButtonOk->click();
    });
    view->CalibrBtn->click();
    ASSERT_TRUE(answered);
    const relief::Calibration chosen{0.5, 1.25};
    EXPECT_EQ(view->Calibr, chosen);
    EXPECT_EQ(relief::ReadCalibration(file("probe_model.cal")), chosen);
    EXPECT_EQ(relief::ReadCalibration(file("default.cal")), chosen);
}

// The boxes show four decimals; a size the user leaves alone is stored as it was, not as the box
// rounds it (a pixel drawn from a line has many more digits, and one finer than the box's
// smallest step would be stored several times too large).
TEST_F(Calibrated, CalibrationDialogKeepsTheSizesTheUserLeavesAlone)
{
    auto view = viewtest::ShownView(viewtest::Flat(64, 48, 50), viewtest::Filled(64, 48, Qt::red));
    ASSERT_TRUE(view);
    const relief::Calibration drawn{3.1545741324921135, 0.00004};
    ASSERT_TRUE(relief::WriteCalibration(file("probe_model.cal"), drawn));
    view->SetCalibrationFiles(file("probe_model.cal"), file("default.cal"));
    struct Step
    {
        double newLayer; // 0: the layer box is left alone too
        relief::Calibration stored;
    };
    for (const Step &step : {Step{0.0, drawn}, Step{1.25, {drawn.umPerPixel, 1.25}}}) {
        bool answered = false;
        QTimer::singleShot(0, view.get(), [&] {
            auto *dialog = qobject_cast<TCalibrDlg *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            answered = true;
            if (step.newLayer > 0.0)
                dialog->EditLayer->setValue(step.newLayer);
            dialog->ButtonOk->click();
        });
        view->CalibrBtn->click();
        ASSERT_TRUE(answered);
        EXPECT_EQ(view->Calibr, step.stored);
        EXPECT_EQ(relief::ReadCalibration(file("probe_model.cal")), step.stored);
        EXPECT_EQ(relief::ReadCalibration(file("default.cal")), step.stored);
    }
}

// Answers the viewer's save dialogs with a chosen name.
class AnsweredSaves : public viewer::SaveFileProvider
{
public:
    AnsweredSaves() { viewer::SetSaveFileProvider(this); }
    ~AnsweredSaves() override { viewer::SetSaveFileProvider(nullptr); }
    QString saveFile(const QString &title, const QString &, const QString &filters) override
    {
        questions << title + QLatin1Char('|') + filters;
        return answer;
    }
    QString answer;
    QStringList questions;
};

// Codes 25 left of column 100 and 75 from it on: a step of 10 layers, 30 um at 3 um a layer.
TEST_F(Calibrated, ProfileAcrossAStepGivesItsHeight)
{
    auto view = viewtest::ShownView(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    ASSERT_TRUE(relief::WriteCalibration(file("probe_model.cal"), {2.0, 3.0}));
    view->SetCalibrationFiles(file("probe_model.cal"), QString());
    view->AngleX = 0; // the top view
    view->Redraw();

    // Ctrl + drag draws the line.
    const QPoint from = ViewPointOf(*view, 20, 80);
    const QPoint to = ViewPointOf(*view, 180, 80);
    viewtest::SendMouse(view->View, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::ControlModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton, Qt::ControlModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, to, Qt::LeftButton, Qt::ControlModifier);
    viewtest::SendMouse(view->View, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(view->AngleZ, 0) << "the line does not turn the relief";
    auto *window = view->findChild<TProfileWin *>();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Профиль"));
    const relief::Profile &profile = window->Data();
    EXPECT_DOUBLE_EQ(profile.rise, 30.0);
    EXPECT_NEAR(profile.length, 320.0, 4.0);
    EXPECT_NEAR(profile.from.x(), 20, 1);
    EXPECT_NEAR(profile.to.x(), 180, 1);
    EXPECT_TRUE(window->LabelSummary->text().contains(QStringLiteral("перепад высот 30 мкм")))
        << window->LabelSummary->text().toStdString();
    // Heights 15 and 45 um on an axis from 10 to 50 by tens; 320 um of distance by fifties.
    EXPECT_EQ(window->Plot->HeightAxis().ticks, (std::vector<double>{10, 20, 30, 40, 50}));
    EXPECT_EQ(window->Plot->DistanceAxis().ticks, (std::vector<double>{0, 50, 100, 150, 200, 250, 300}));

    AnsweredSaves saves;
    saves.answer = file("profile.csv");
    window->ButtonCsv->click();
    QFile csv(saves.answer);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = csv.readAll().trimmed().split('\n');
    EXPECT_EQ(qsizetype(lines.size()), qsizetype(profile.samples.size()) + 1);
    EXPECT_TRUE(lines.back().endsWith(",45"));
    saves.answer = file("profile.png");
    window->ButtonPng->click();
    EXPECT_EQ(QImage(saves.answer).size(), QSize(1200, 600));
    // The step's primary profile in micrometres; the next profile of the view starts with the
    // cut-off set on this one.
    EXPECT_NEAR(window->Parameters()->Pt, 30.0, 1e-9);
    EXPECT_TRUE(window->LabelParameters->text().contains(QStringLiteral("Pt = 30 мкм")))
        << window->LabelParameters->text().toStdString();
    window->CutoffBox->setValue(40.0);
    window->close();
    TProfileWin *next = view->ShowProfile(from, to);
    ASSERT_NE(next, nullptr);
    EXPECT_DOUBLE_EQ(next->CutoffBox->value(), 40.0);
    EXPECT_TRUE(next->Parameters()->roughness);
    next->close();

    // A line that starts off the relief gives no profile.
    EXPECT_EQ(view->ShowProfile({1, 1}, to), nullptr);
}

bool LineColoured(QColor c)
{
    return c.red() > 200 && c.green() > 140 && c.green() < 240 && c.blue() < 80;
}

// The pixels of the view area on screen that show the profile line's colour, or -1 when the
// view cannot be seen uncovered. Other tests' windows share the display: the window is raised,
// and the screen taken again while pixels other than the line's differ from what the view's
// widgets draw.
int LineColouredOnScreen(TView3D &view)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        view.raise();
        // Let the window system show the last frames.
        QTest::qWait(100);
        QApplication::processEvents();
        const QImage drawn = view.View->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint at = view.View->mapTo(&view, QPoint(0, 0));
        const QImage shot = view.screen()
                                ->grabWindow(view.winId(), at.x(), at.y(), drawn.width(), drawn.height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        if (shot.size() != drawn.size())
            continue;
        int line = 0;
        int covered = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor seen = shot.pixelColor(x, y);
                const QColor meant = drawn.pixelColor(x, y);
                line += LineColoured(seen);
                covered += !LineColoured(seen) && !LineColoured(meant) && !Near(seen, meant, 40);
            }
        if (covered < 20)
            return line;
    }
    return -1;
}

// The line of a Ctrl + drag shows while it is drawn and leaves the screen with the gesture: no
// trace of it comes back when the window "Профиль" closes, nor after the relief is redrawn.
TEST(ProfileLine, ShowsWhileDrawnOnly)
{
    auto view = viewtest::ShownView(viewtest::Step(200, 160), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    view->AngleX = 0; // the top view
    view->Redraw();
    const int before = LineColouredOnScreen(*view);
    ASSERT_GE(before, 0) << "the view is covered";
    const QPoint from = ViewPointOf(*view, 20, 80);
    const QPoint to = ViewPointOf(*view, 180, 80);
    viewtest::SendMouse(view->View, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::ControlModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton, Qt::ControlModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, to, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_GT(LineColouredOnScreen(*view), before + 150) << "the line is seen while it is drawn";
    viewtest::SendMouse(view->View, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::ControlModifier);
    auto *window = view->findChild<TProfileWin *>();
    ASSERT_NE(window, nullptr);
    window->close();
    EXPECT_EQ(LineColouredOnScreen(*view), before) << "after the window closes";
    view->Redraw();
    EXPECT_EQ(LineColouredOnScreen(*view), before) << "after a redraw";
}

// Answers the vertex budget step of the export: a budget, the full resolution, or cancel.
void AnswerBudget(QObject *context, int vertices, bool full, bool accept)
{
    QTimer::singleShot(0, context, [=] {
        auto *dialog = qobject_cast<TExportDlg *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Экспорт модели"));
        EXPECT_EQ(dialog->EditVertices->value(), 1200) << "the default budget is above the full resolution";
        dialog->EditVertices->setValue(vertices);
        dialog->CheckFull->setChecked(full);
        (accept ? dialog->ButtonOk : dialog->ButtonCancel)->click();
    });
}

TEST_F(Calibrated, ExportWritesTheMeshTheDialogsChoose)
{
    auto view = viewtest::ShownView(viewtest::Flat(40, 30, 50), viewtest::Filled(40, 30, Qt::red));
    ASSERT_TRUE(view);
    viewtest::RecordedMessages messages;
    AnsweredSaves saves;
    const auto vertices = [&] {
        const QByteArray bytes = readFileBytes(saves.answer);
        const qsizetype at = bytes.indexOf("element vertex ");
        return bytes.mid(at + 15, bytes.indexOf('\n', at) - at - 15);
    };
    saves.answer = file("relief.ply");
    AnswerBudget(view.get(), 300, false, true);
    view->ExportBtn->click();
    ASSERT_EQ(saves.questions.size(), 1);
    EXPECT_TRUE(saves.questions[0].startsWith(QStringLiteral("Экспорт модели|")));
    const relief::MeshGrid grid = relief::GridFor(40, 30, 300);
    EXPECT_EQ(vertices(), QByteArray::number(grid.columns * grid.rows));
    AnswerBudget(view.get(), 300, true, true);
    view->ExportBtn->click();
    EXPECT_EQ(vertices(), QByteArray("1200"));
    EXPECT_TRUE(messages.messages.empty());

    // Cancelled at the budget: nothing written.
    saves.answer = file("cancelled.ply");
    AnswerBudget(view.get(), 300, false, false);
    view->ExportBtn->click();
    EXPECT_FALSE(QFile::exists(saves.answer));

    // A folder that does not exist: reported, nothing written.
    saves.answer = file("none/relief.stl");
    AnswerBudget(view.get(), 300, false, true);
    view->ExportBtn->click();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_TRUE(messages.messages[0].text.contains(saves.answer));
}

// An OBJ writes its texture and material under its own name: where one of them is a file of the
// result shown, or the mesh's files meet through a link, the export is refused before anything is
// written, with a message that names the file.
TEST_F(Calibrated, ExportThatWouldReplaceAFileOfTheResultIsRefused)
{
    auto view = viewtest::ShownView(viewtest::Flat(40, 30, 50), viewtest::Filled(40, 30, Qt::red));
    ASSERT_TRUE(view);
    ASSERT_TRUE(writeFileBytes(file("relief.png"), "the image shown"));
    ASSERT_TRUE(QFile::link("mesh.obj", file("mesh.mtl")));
    view->SourceFiles = {file("relief.png"), file("relief_model.bmp")};
    viewtest::RecordedMessages messages;
    AnsweredSaves saves;
    bool askedBudget = false;
    for (const char *name : {"relief.obj", "mesh.obj"}) {
        saves.answer = file(name);
        // Answered if it comes: the export must stop before this step.
        QTimer::singleShot(0, view.get(), [&] {
            if (auto *dialog = qobject_cast<TExportDlg *>(QApplication::activeModalWidget())) {
                askedBudget = true;
                dialog->ButtonOk->click();
            }
        });
        view->ExportBtn->click();
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(askedBudget);
    EXPECT_EQ(readFileBytes(file("relief.png")), QByteArray("the image shown"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              (QStringList{"mesh.mtl", "relief.png"}));
    ASSERT_EQ(messages.messages.size(), 2u);
    EXPECT_EQ(messages.messages[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_TRUE(messages.messages[0].text.startsWith(QStringLiteral("Экспорт модели не выполнен")))
        << messages.messages[0].text.toStdString();
    EXPECT_TRUE(messages.messages[0].text.contains(file("relief.png")));
    EXPECT_TRUE(messages.messages[1].text.contains(file("mesh.mtl")))
        << messages.messages[1].text.toStdString();
    EXPECT_TRUE(messages.messages[1].text.contains(file("mesh.obj")));
}

// Fraction of the view's rows that show the relief (its height on screen).
int DrawnHeight(TView3D &view)
{
    return viewtest::Drawn(view.GrabView()).height();
}

TEST(ViewHeights, ExaggerationStretchesAndInversionMirrorsTheHeights)
{
    // Rows 0..79 at 200, the rest at 0, as in the picture tests.
    const QImage heights = viewtest::Terrace();
    auto view = viewtest::ShownView(heights, viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    const int plain = DrawnHeight(*view);
    view->ExaggerationBox->setValue(2.0);
    const int doubled = DrawnHeight(*view);
    // cos45 * (84 + 100 * 2) above and cos45 * (71 + 100 * 2) below the centre.
    EXPECT_NEAR(doubled - plain, 0.7071 * 200, 3);
    view->ExaggerationBox->setValue(1.0);
    EXPECT_EQ(DrawnHeight(*view), plain);
    // Inverted, the low rows (y up to 4) stand 100 high and the top edge (y 84) lies 100 down:
    // the picture's top comes down from cos45 * (84 + 100) to cos45 * (4 + 100).
    const int top = viewtest::Drawn(view->GrabView()).top();
    view->InvertBtn->click();
    EXPECT_TRUE(view->Inverted);
    EXPECT_NEAR(viewtest::Drawn(view->GrabView()).top() - top, 0.7071 * 80, 3);
    EXPECT_EQ(view->Units().Height(200), 0.0);
}

// Gradient normals show the shape: faces of a ridge turned toward the light are brighter than
// those turned away, where the standard lights' single normal lights both alike.
TEST(ViewReliefLight, ShowsTheShapeWithAWhiteLight)
{
    QImage ridge(200, 160, QImage::Format_BGR888);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x) {
            const int code = 200 - 2 * std::abs(x - 100);
            ridge.setPixelColor(x, y, QColor(code, code, code));
        }
    const QColor grey(200, 200, 200);
    auto view = viewtest::ShownView(ridge, viewtest::Filled(200, 160, grey));
    ASSERT_TRUE(view);
    view->AngleX = 0;
    view->Redraw();
    const auto at = [&](int column) {
        const QImage frame = view->GrabView();
        const QPoint p = ViewPointOf(*view, column, 80);
        return Pixel(frame, p.x(), p.y());
    };
    EXPECT_TRUE(Near(at(50), grey));
    // While the relief light is off, Shift + drag turns the relief as any left drag does.
    viewtest::SendMouse(view->View, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::ShiftModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, {300, 100}, Qt::LeftButton, Qt::ShiftModifier);
    viewtest::SendMouse(view->View, QEvent::MouseButtonRelease, {300, 100}, Qt::LeftButton,
                        Qt::ShiftModifier);
    EXPECT_NE(view->AngleZ, 0);
    view->AngleZ = 0;
    view->ReliefLightBtn->click();
    // The light comes from the upper left: the left slope faces it.
    const QColor left = at(50);
    const QColor right = at(150);
    EXPECT_GT(left.red(), right.red() + 20) << left.name().toStdString() << " " << right.name().toStdString();
    EXPECT_EQ(left.red(), left.blue()) << "the light is white";
    EXPECT_LE(left.red(), 200);
    // Moved to the right with Shift + drag, the light shows the other slope brighter.
    viewtest::SendMouse(view->View, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::ShiftModifier);
    viewtest::SendMouse(view->View, QEvent::MouseMove, {100 + view->View->width() / 2, 100}, Qt::LeftButton,
                        Qt::ShiftModifier);
    viewtest::SendMouse(view->View, QEvent::MouseButtonRelease, {100 + view->View->width() / 2, 100},
                        Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(view->AngleZ, 0);
    EXPECT_GT(at(150).red(), at(50).red() + 20);
    // Off again: the image's own colours.
    view->ReliefLightBtn->click();
    EXPECT_TRUE(Near(at(50), grey));
}

TEST(ViewNavigation, WheelZoomsWithinTheLimitsMiddleButtonPansResetRestores)
{
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Filled(200, 160, Qt::red));
    ASSERT_TRUE(view);
    const QRect start = viewtest::Drawn(view->GrabView());
    QTest::qWait(0);
    for (const auto &[delta, zoom] :
         {std::pair{120, 1.41421f}, {120, 2.0f}, {960, 4.0f}, {-240, 2.0f}, {-2400, 0.125f}}) {
        QWheelEvent wheel(QPointF(10, 10), view->View->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->View, &wheel);
        EXPECT_NEAR(view->ViewZoom, zoom, 1e-4) << delta;
    }
    // The buttons' steps stop at the limits from a zoom the wheel left between them.
    for (const auto &[start, button, zoom] :
         {std::tuple{2.83f, view->ToolButton2, 4.0f}, {0.18f, view->ToolButton5, 0.125f}}) {
        view->ViewZoom = start;
        button->click();
        EXPECT_EQ(view->ViewZoom, zoom);
    }
    view->ToolButton3->click();
    const auto middleDrag = [&](Qt::KeyboardModifiers modifiers) {
        viewtest::SendMouse(view->View, QEvent::MouseButtonPress, {300, 300}, Qt::MiddleButton, modifiers);
        viewtest::SendMouse(view->View, QEvent::MouseMove, {340, 280}, Qt::MiddleButton, modifiers);
        viewtest::SendMouse(view->View, QEvent::MouseButtonRelease, {340, 280}, Qt::MiddleButton, modifiers);
    };
    middleDrag(Qt::ShiftModifier);
    EXPECT_EQ(view->AngleX, -45) << "Shift + middle button pans, it does not tilt";
    EXPECT_EQ(viewtest::Drawn(view->GrabView()), start.translated(40, -20));
    middleDrag(Qt::NoModifier);
    EXPECT_NE(view->AngleX, -45) << "the middle button alone still tilts";
    EXPECT_EQ(view->AngleZ, 0);
    view->AngleX = -45;
    view->AngleZ = 90;
    view->ResetViewBtn->click();
    EXPECT_EQ(view->AngleZ, 0);
    EXPECT_EQ(viewtest::Drawn(view->GrabView()), start);
    EXPECT_EQ(view->StatusBar->Text(2), QStringLiteral("Угол X(-45) Y(0) Z(0)"));
}

// A coarser mesh only for big results and only where a cell would be small on screen.
TEST(ViewLevelOfDetail, StepsFollowTheZoomOnBigResults)
{
    struct Row
    {
        float zoom;
        float minCell;
        int width;
        int height;
        int step;
    };
    for (const Row &r :
         {Row{1.0f, 3.0f, 4000, 3000, 5}, Row{0.5f, 3.0f, 4000, 3000, 10}, Row{0.125f, 3.0f, 4000, 3000, 20},
          Row{4.0f, 8.0f, 4000, 3000, 5}, Row{1.0f, 8.0f, 4000, 3000, 10}, Row{0.125f, 8.0f, 4000, 3000, 20},
          // Coarser only while the mesh is still big: 2000 x 1500 stops at 60000 quads.
          Row{0.125f, 3.0f, 8000, 6000, 40}, Row{0.125f, 3.0f, 2000, 1500, 10},
          // Every fifth pixel at every zoom for ordinary sizes.
          Row{0.125f, 8.0f, 640, 480, 5}, Row{0.125f, 3.0f, 1000, 1000, 5}})
        EXPECT_EQ(relief::LevelOfDetailStep(r.zoom, r.minCell, r.width, r.height), r.step)
            << r.zoom << " " << r.minCell << " " << r.width << "x" << r.height;
}

// The full-resolution texture shows detail finer than the mesh's five-pixel sampling.
TEST(ViewTexture, ShowsEveryPixelOfTheImage)
{
    // Columns alternate red and blue in runs of 2: the mesh samples every fifth column.
    QImage stripes(200, 160, QImage::Format_BGR888);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 200; ++x)
            stripes.setPixelColor(x, y, (x / 2) % 2 ? Qt::blue : Qt::red);
    auto view = viewtest::ShownView(viewtest::Flat(200, 160, 100), stripes);
    ASSERT_TRUE(view);
    view->AngleX = 0;
    view->ViewZoom = 4.0f;
    view->Redraw();
    // Seen from above at zoom 4, the texel of image column c is centred on its vertex, at
    // screen column w/2 + 4 (c - 100).
    const auto matching = [&] {
        const QImage frame = view->GrabView();
        const int y = frame.height() / 2;
        int same = 0;
        for (int c = 60; c < 140; ++c) {
            const QColor shown = Pixel(frame, frame.width() / 2 + 4 * (c - 100), y);
            same += Near(shown, stripes.pixelColor(c, 80), 8);
        }
        return same;
    };
    EXPECT_LT(matching(), 60);
    view->TextureBtn->click();
    EXPECT_GT(matching(), 76);
}

} // namespace
