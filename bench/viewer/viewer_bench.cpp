// Relief viewer speed: compiling the display lists for images of 0.3, 3 and 12 megapixels,
// replaying them into an offscreen framebuffer, whole frames of a shown TView3D window (at
// 4000 x 3000 at every zoom, lit or not, grid or not), and the mesh export of such a result.
// Needs a display with GL (xvfb-run -a viewer_bench).
#include "MeshExport.h"
#include "ReliefGL.h"
#include "ReliefMath.h"
#include "Viewer3D.h"

#include "RuntimeFolder.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_1_1>
#include <QTest>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// A wavy relief in 0..255 and a colour gradient, like a stacked series' model and image.
std::pair<QImage, QImage> Specimen(int width, int height)
{
    QImage heights(width, height, QImage::Format_BGR888);
    QImage image(width, height, QImage::Format_BGR888);
    for (int y = 0; y < height; ++y) {
        uchar *h = heights.scanLine(y);
        uchar *c = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const double wave = std::sin(x * 0.01) * std::cos(y * 0.013);
            const auto level = static_cast<uchar>(std::lround(127.5 + 127.5 * wave) / 5 * 5);
            h[3 * x] = h[3 * x + 1] = h[3 * x + 2] = level;
            c[3 * x] = static_cast<uchar>(x * 255 / width);
            c[3 * x + 1] = static_cast<uchar>(level);
            c[3 * x + 2] = static_cast<uchar>(y * 255 / height);
        }
    }
    return {heights, image};
}

// A current compatibility context on an offscreen surface, drawing into a framebuffer object
// of the size of the viewer's default view area.
class OffscreenGL
{
public:
    OffscreenGL()
    {
        m_context.setFormat(viewer::ViewFormat());
        m_surface.setFormat(viewer::ViewFormat());
        m_surface.create();
        m_ready = m_context.create() && m_context.makeCurrent(&m_surface) && m_gl.initializeOpenGLFunctions();
        if (m_ready)
            m_fbo = std::make_unique<QOpenGLFramebufferObject>(
                kWidth, kHeight, QOpenGLFramebufferObject::CombinedDepthStencil);
        m_ready = m_ready && m_fbo->bind();
        if (m_ready)
            m_gl.glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    }
    ~OffscreenGL()
    {
        if (m_context.makeCurrent(&m_surface)) {
            m_fbo.reset();
            m_context.doneCurrent();
        }
    }
    // Another context (a shown viewer's) may have been made current in between.
    bool ready() { return m_ready && m_context.makeCurrent(&m_surface) && m_fbo->bind(); }
    QOpenGLFunctions_1_1 &gl() { return m_gl; }
    const char *renderer() { return reinterpret_cast<const char *>(m_gl.glGetString(GL_RENDERER)); }

    static constexpr int kWidth = 994;
    static constexpr int kHeight = 536;

private:
    QOffscreenSurface m_surface;
    QOpenGLContext m_context;
    QOpenGLFunctions_1_1 m_gl;
    std::unique_ptr<QOpenGLFramebufferObject> m_fbo;
    bool m_ready = false;
};

// Lives in main, inside the QApplication's lifetime.
OffscreenGL *offscreenGL = nullptr;

OffscreenGL &Offscreen()
{
    return *offscreenGL;
}

// The statistics pass and both lists, as a viewer does once when it opens.
void BuildLists(QOpenGLFunctions_1_1 &gl, const QImage &heights, const QImage &image)
{
    const relief::HeightStats stats = relief::SampleHeights(heights);
    const float centre = (stats.min + stats.max) * 0.5f;
    relief::CompileReliefList(gl, heights, image, centre);
    relief::CompilePlaneList(gl, heights.width(), heights.height());
    relief::SetFogParameters(gl);
}

void SetQuads(benchmark::State &state, int width, int height)
{
    state.counters["quads"] = static_cast<double>(((width - 6) / 5 + 1) * ((height - 6) / 5 + 1));
}

void BM_BuildLists(benchmark::State &state)
{
    OffscreenGL &offscreen = Offscreen();
    if (!offscreen.ready()) {
        state.SkipWithError("no compatibility GL context");
        return;
    }
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto [heights, image] = Specimen(width, height);
    for (auto _ : state) {
        BuildLists(offscreen.gl(), heights, image);
        offscreen.gl().glFinish();
    }
    SetQuads(state, width, height);
}

// Frames into the framebuffer object: clear, projection, scene, finish; turning as it goes.
void BM_DrawFrame(benchmark::State &state)
{
    OffscreenGL &offscreen = Offscreen();
    if (!offscreen.ready()) {
        state.SkipWithError("no compatibility GL context");
        return;
    }
    QOpenGLFunctions_1_1 &gl = offscreen.gl();
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto [heights, image] = Specimen(width, height);
    BuildLists(gl, heights, image);
    relief::Scene scene;
    scene.outline = state.range(2) != 0;
    for (auto _ : state) {
        gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        relief::SetProjection(gl, OffscreenGL::kWidth, OffscreenGL::kHeight, OffscreenGL::kWidth,
                              OffscreenGL::kHeight);
        scene.angleZ = relief::AutoRotateStep(scene.angleZ);
        relief::DrawScene(gl, scene);
        gl.glFinish();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    SetQuads(state, width, height);
}

// The window as the user sees it: Redraw of a shown TView3D (paintGL, then Qt's composition).
void BM_ViewerRedraw(benchmark::State &state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto [heights, image] = Specimen(width, height);
    TView3D view(nullptr, heights, image);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !view.GLView) {
        state.SkipWithError("the viewer window did not show");
        return;
    }
    QApplication::processEvents();
    for (auto _ : state) {
        view.AngleZ = relief::AutoRotateStep(view.AngleZ);
        view.Redraw();
        QApplication::processEvents();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["view_w"] = view.ViewWidth;
    state.counters["view_h"] = view.ViewHeight;
}

// The shown viewer at 4000 x 3000 as the user turns it, at every zoom, without or with a light
// (1: the two coloured lights, 2: the relief light's normals), grid and the cutting plane.
// `turning` 0: frames of a still view, the full picture; 1: a turning drag with the user's
// setting at its default (the adaptive detail); 2: with coarseWhileTurning=true; 3: with
// coarseWhileTurning=false (no coarsening ever). Frames are rendered into the view's framebuffer
// directly (Qt may hold a repaint back while the window composes), finished before the next;
// the frames before the timing let the adaptive detail settle. `step` is the mesh step of the
// last frame.
void BM_ViewerTurn(benchmark::State &state)
{
    static const auto specimen = Specimen(4000, 3000);
    TView3D view(nullptr, specimen.first, specimen.second);
    // A maximised window on a 1600 x 1200 screen (a bare Xvfb has no window manager to do it).
    view.setWindowState(Qt::WindowNoState);
    view.resize(1600, 1150);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !view.GLView) {
        state.SkipWithError("the viewer window did not show");
        return;
    }
    QApplication::processEvents();
    const int turning = static_cast<int>(state.range(5));
    if (turning == 2)
        view.ApplyCoarsening(true);
    else if (turning == 3)
        view.ApplyCoarsening(false);
    else
        view.ApplyCoarsening(std::nullopt);
    view.ViewZoom = static_cast<float>(state.range(0)) / 1000.0f;
    if (state.range(1) == 1)
        view.RiLight->click();
    if (state.range(1) == 2)
        view.ReliefLightBtn->click();
    if (state.range(2) != 0)
        view.SkelBtn->click();
    if (state.range(3) == 0)
        view.LevelOfDetail = false;
    if (state.range(4) != 0)
        view.PlastBtn->click();
    // Turned by a drag that has not ended.
    view.Dragging = turning != 0;
    for (int frame = 0; frame < 12; ++frame) {
        view.AngleZ = relief::AutoRotateStep(view.AngleZ);
        view.RenderNow();
    }
    for (auto _ : state) {
        view.AngleZ = relief::AutoRotateStep(view.AngleZ);
        view.RenderNow();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["step"] = view.PaintedStep();
    state.counters["view_w"] = view.View->width();
    state.counters["view_h"] = view.View->height();
}

void Turns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"zoom_x1000", "light", "grid", "lod", "plane", "turning"});
    for (const int turning : {0, 1})
        for (const int zoom : {125, 250, 500, 1000, 2000, 4000})
            for (const int light : {0, 1, 2})
                for (const int grid : {0, 1})
                    b->Args({zoom, light, grid, 1, 0, turning});
    // The cutting plane over the relief, filled and as a grid.
    for (const int turning : {0, 1})
        for (const int zoom : {125, 250, 500, 1000, 2000, 4000})
            for (const int grid : {0, 1})
                b->Args({zoom, 0, grid, 1, 1, turning});
    // The other two settings while turning.
    for (const int turning : {2, 3})
        for (const int zoom : {125, 250, 500, 1000, 2000, 4000})
            for (const int grid : {0, 1})
                b->Args({zoom, 0, grid, 1, 0, turning});
    // Every fifth pixel at every zoom, for comparison in the same run.
    for (const int zoom : {125, 250, 500, 1000})
        for (const int grid : {0, 1})
            b->Args({zoom, 0, grid, 0, 0, 0});
}

// Mesh export of a 4000 x 3000 result at the default budget of a million vertices.
void BM_ExportMesh(benchmark::State &state)
{
    static const auto specimen = Specimen(4000, 3000);
    const char *suffix[] = {"stl", "ply", "obj"};
    const QString path =
        QDir::temp().filePath(QStringLiteral("focalis-bench-mesh.%1").arg(suffix[state.range(0)]));
    relief::MeshOptions options;
    options.units = relief::Units(relief::Calibration{2.5, 40.0});
    for (auto _ : state) {
        Failure why;
        if (!relief::ExportMesh(path, specimen.first, specimen.second, options, &why)) {
            state.SkipWithError(qPrintable(why.english()));
            return;
        }
    }
    state.counters["MB"] = static_cast<double>(QFileInfo(path).size()) / 1e6;
    QFile::remove(path);
    if (state.range(0) == 2) {
        QFile::remove(QDir::temp().filePath(QStringLiteral("focalis-bench-mesh.mtl")));
        QFile::remove(QDir::temp().filePath(QStringLiteral("focalis-bench-mesh.png")));
    }
}

void Sizes(benchmark::internal::Benchmark *b)
{
    b->Args({640, 480})->Args({2000, 1500})->Args({4000, 3000});
}

BENCHMARK(BM_BuildLists)->Apply(Sizes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DrawFrame)
    ->Args({640, 480, 0})
    ->Args({2000, 1500, 0})
    ->Args({4000, 3000, 0})
    ->Args({2000, 1500, 1})
    ->ArgNames({"w", "h", "grid"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_ViewerRedraw)->Apply(Sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ViewerTurn)->Apply(Turns)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ExportMesh)
    ->DenseRange(0, 2)
    ->ArgName("stl_ply_obj")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    const TRuntimeFolder runtimeFolder;
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    OffscreenGL offscreen;
    offscreenGL = &offscreen;
    if (Offscreen().ready())
        std::fprintf(stderr, "GL renderer: %s\n", Offscreen().renderer());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
