// Fixed-function GL of the relief viewer: compiling the relief and plane display lists and
// drawing one frame. Every function needs a current compatibility-profile context whose
// QOpenGLFunctions_1_1 were initialised; the window (TView3D) and the benchmark share them.
#pragma once

#include "ReliefMath.h"

#include <QImage>
#include <QMatrix4x4>
#include <QPointF>
#include <QVector3D>

#include <QOpenGLBuffer>
#include <qopengl.h>

#include <cstdint>
#include <tuple>
#include <vector>

class QOpenGLFunctions_1_1;

namespace relief {

// Fixed list numbers: the relief is list 1, the cutting plane list 3 (there is no list 2).
constexpr unsigned kReliefList = 1;
constexpr unsigned kPlaneList = 3;

// List 1: one GL_QUADS per sample (rows t < H - 5, columns u < W - 5, steps of 5), each with its
// own begin and end, vertices (t+5, u), (t, u), (t, u+5), (t+5, u+5) at x = u - W div 2,
// y = H div 2 - 1 - t (+5 for row t), z = height - heightCentre, coloured from `image` at the
// same pixel. Line smoothing and width 2 are compiled in for the outline mode. Both images are
// Format_BGR888 of the same size.
void CompileReliefList(QOpenGLFunctions_1_1 &gl, const HeightMap &heights, const QImage &image,
                       float heightCentre);

// List 3: a translucent rectangle (0, 0.5, 0.5, 0.4), 20 units beyond the image on every side,
// at z = 0, front faces filled.
void CompilePlaneList(QOpenGLFunctions_1_1 &gl, int width, int height);

// The fog that the fog button switches on: GL_EXP, grey, density 0.01.
void SetFogParameters(QOpenGLFunctions_1_1 &gl);

// Positions (fixed to the eye: the modelview matrix must be the identity) and colours of the
// blue light 0 on the right and the red light 1 on the left; then lighting on or off, with the
// normals normalised while it is on.
void SetLights(QOpenGLFunctions_1_1 &gl, bool on);

// Viewport of `viewportWidth` x `viewportHeight` device pixels and an orthographic projection
// spanning `width` x `height` units around the centre, so that one mesh unit is one pixel.
void SetProjection(QOpenGLFunctions_1_1 &gl, int viewportWidth, int viewportHeight, float width,
                   float height);

// A line 2 pixels wide in the profile line's colour over the frame, between two points of the
// view (`width` x `height` pixels, y down), touching neither the depth buffer nor the projection
// of the scene. `ratio` is the view's device pixel ratio.
void DrawViewLine(QOpenGLFunctions_1_1 &gl, float width, float height, float ratio, QPointF from, QPointF to);

// How a relief list other than the relief list 1 is built: every `step`-th pixel (a coarser
// mesh for the level of detail), per-vertex normals from the height map's gradient (for the
// relief light; the slope's height differences scaled by `normalScale`: 1 where the scene's
// heights' scale stretches the relief, GL stretching the normals with it), texture coordinates
// of the full-resolution image instead of the sampled colours.
struct MeshLook
{
    int step = kSampleStep;
    bool normals = false;
    float normalScale = 1.0f;
    bool textured = false;
    // Coloured from the false-colour picture of the heights instead of the image (the caller
    // passes that picture as the image).
    bool heightColours = false;
    bool IsPartList() const { return step == kSampleStep && !normals && !textured && !heightColours; }
    friend bool operator<(const MeshLook &a, const MeshLook &b)
    {
        return std::tie(a.step, a.normals, a.normalScale, a.textured, a.heightColours) <
               std::tie(b.step, b.normals, b.normalScale, b.textured, b.heightColours);
    }
};

// Compiles `list` with the quads of `look`, laid out as list 1 (x = u - W div 2,
// y = H div 2 - 1 - t, +step for row t), one begin and end per row of quads.
void CompileMeshList(QOpenGLFunctions_1_1 &gl, unsigned list, const HeightMap &heights, const QImage &image,
                     float heightCentre, const MeshLook &look);

// The mesh step for a zoom: the relief list's 5 pixels, doubled while a cell would be smaller than
// `minCellPixels` on screen and the mesh of a `width` x `height` image would still have more
// than kDetailQuads quads (small results keep list 1's mesh at every zoom).
constexpr long kDetailQuads = 60000;
int LevelOfDetailStep(float zoom, float minCellPixels, int width, int height);

// The cells a turning view may coarsen to (grid: the spacing of its lines), in pixels.
constexpr float kTurningCellPixels = 10.0f;
constexpr float kTurningGridPixels = 20.0f;
// `step` doubled while a cell would be smaller than `minCellPixels` on screen, whatever the
// mesh's size.
int CoarseStep(int step, float zoom, float minCellPixels);

// The quads of a relief list (list 1, or those of a `MeshLook`) as a vertex and an index buffer,
// in the list's own order, made once. A frame draws them leaving out every run of a row whose
// box lies wholly outside the view, so it costs what the screen shows; since only quads that give
// no pixel are left out and the rest keep their order, the picture is the list's. The runs kept
// are drawn as ranges of the index buffer, which is never copied again. Created, drawn and
// destroyed with the context current.
class ReliefMesh
{
public:
    // Empty (Ready() false) when the context gives no buffer.
    ReliefMesh(const HeightMap &heights, const QImage &image, float heightCentre, const MeshLook &look);
    ReliefMesh(const ReliefMesh &) = delete;
    ReliefMesh &operator=(const ReliefMesh &) = delete;

    bool Ready() const { return m_ready; }
    // As calling the list at this point: the modelview, projection and viewport in force say what
    // is on screen. Where nearly all of it is, `wholeList` (the same quads compiled, when not 0)
    // is called instead: replaying it costs the renderer less than the arrays.
    void Draw(QOpenGLFunctions_1_1 &gl, unsigned wholeList = 0) const;
    // The quads the last Draw sent (for the benchmark's counters).
    long DrawnQuads() const { return m_drawnQuads; }

    // Quads per run of a row that is kept or left out whole.
    static constexpr int kRunQuads = 16;

private:
    struct Run
    {
        float centre[3];
        float half[3];
    };
    void drawRanges(QOpenGLFunctions_1_1 &gl) const;
    using MultiDrawElements = void(QOPENGLF_APIENTRYP)(GLenum, const GLsizei *, GLenum, const void *const *,
                                                       GLsizei);

    bool m_ready = false;
    bool m_normals = false;
    bool m_textured = false;
    int m_quadRows = 0;
    int m_quadColumns = 0;
    int m_runsPerRow = 0;
    long m_indexCount = 0;
    std::vector<Run> m_runs; // row by row
    // The list's last vertex: its colour or texture coordinates and its normal stay current
    // after the list, and the plane is lit with that normal.
    std::vector<float> m_last;
    // The last frame's ranges of the index buffer (first index, count).
    mutable std::vector<std::size_t> m_rangeFirsts;
    mutable std::vector<GLsizei> m_rangeCounts;
    mutable std::vector<const void *> m_rangeOffsets;
    mutable long m_drawnQuads = 0;
    MultiDrawElements m_multiDraw = nullptr;
    QOpenGLBuffer m_vertices{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer m_indexBuffer{QOpenGLBuffer::IndexBuffer};
};

// A texture of `image` when the context takes one of its size; 0 otherwise.
unsigned UploadTexture(QOpenGLFunctions_1_1 &gl, const QImage &image);

struct Scene
{
    std::int32_t angleX = -45;
    std::int32_t angleY = 0;
    std::int32_t angleZ = 0;
    float zoom = 1.0f;
    bool outline = false;
    bool planeShown = false;
    float planeZ = 0.0f;
    // Additions, each off in its default value: a shift on screen before the turns (pixels),
    // the heights' scale (exaggeration, negative when inverted), the white light from the
    // direction `light` (eye coordinates) in place of the two coloured ones, the list to draw
    // (or the mesh arrays that stand for it) and the texture bound while it is drawn.
    float panX = 0.0f;
    float panY = 0.0f;
    float heightScale = 1.0f;
    bool reliefLight = false;
    QVector3D light{-0.5f, 0.5f, 0.7071f};
    unsigned reliefList = kReliefList;
    const ReliefMesh *mesh = nullptr; // drawn in place of reliefList (its same quads) when set
    unsigned texture = 0;
    friend bool operator==(const Scene &, const Scene &) = default;
};

// The modelview and projection DrawScene and SetProjection set up, for picking.
QMatrix4x4 SceneMatrix(const Scene &scene);
QMatrix4x4 ProjectionMatrix(float width, float height);

// The state, transforms and list calls of one frame (no clear, no finish).
void DrawScene(QOpenGLFunctions_1_1 &gl, const Scene &scene);

} // namespace relief
