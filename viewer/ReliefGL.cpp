/*
 * Draws the relief with fixed-function OpenGL: it turns heights and an image into display lists or
 * into a buffered mesh, uploads a texture, sets fog, lights and projection, and draws a frame and
 * a line over it. The GL functions need a current context, and the lists, the texture and the mesh
 * must exist before DrawScene uses them. The mesh repeats the geometry and the leftover GL state
 * of CompileMeshList, so that either can stand in for the other. SceneMatrix and ProjectionMatrix
 * give the frame's transforms as matrices and must change together with DrawScene and
 * SetProjection.
 */
#include "ReliefGL.h"

#include "ReliefMath.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_1_1>

#include <algorithm>
#include <cmath>
#include <vector>

namespace relief {
namespace {

// Everything glPushAttrib can save.
constexpr GLbitfield kAllAttribs = 0xFFFFF;

const GLfloat kModelAmbient[] = {0.5f, 0.5f, 0.5f, 1.0f};
const GLfloat kReliefAmbient[] = {0.1745f, 0.01175f, 0.01175f, 1.0f};
const GLfloat kReliefDiffuse[] = {0.7f, 0.7f, 0.7f, 1.0f};
const GLfloat kReliefSpecular[] = {0.9f, 0.9f, 0.9f, 1.0f};
const GLfloat kPlaneDiffuse[] = {0.0f, 0.5f, 0.5f, 0.4f};
const GLfloat kPlaneSpecular[] = {0.9f, 0.9f, 1.0f, 0.5f};
// A fourth component of 1 makes a light positional. Light 0 is blue and stands at positive x,
// light 1 is red and stands at negative x.
const GLfloat kLight0Position[] = {100.0f, 0.0f, 200.0f, 1.0f};
const GLfloat kLight1Position[] = {-100.0f, 0.0f, 200.0f, 1.0f};
const GLfloat kLight0Diffuse[] = {0.0f, 0.0f, 0.5f, 1.0f};
const GLfloat kLight0Specular[] = {0.0f, 0.0f, 0.9f, 1.0f};
const GLfloat kLight1Diffuse[] = {0.5f, 0.0f, 0.0f, 1.0f};
const GLfloat kLight1Specular[] = {0.9f, 0.0f, 0.0f, 1.0f};
const GLfloat kFogColour[] = {0.5f, 0.5f, 0.5f, 1.0f};
// The relief light: white, diffuse only, so that with the model's ambient 0.5 the lit colour
// stays between half and all of the image's.
const GLfloat kWhiteDiffuse[] = {0.5f, 0.5f, 0.5f, 1.0f};
const GLfloat kNoLight[] = {0.0f, 0.0f, 0.0f, 1.0f};

} // namespace

// Records the relief as separate coloured quads, with heights counted from `heightCentre` so that
// rotations turn it about that level. The image must be at least as large as the height map and
// hold three bytes a pixel in the order blue, green, red.
void CompileReliefList(QOpenGLFunctions_1_1 &gl, const HeightMap &heights, const QImage &image,
                       float heightCentre)
{
    const int w = heights.width();
    const int h = heights.height();
    const int halfW = w / 2;
    const int halfH = h / 2;
    const float step = static_cast<float>(kSampleStep);

    std::vector<const std::uint8_t *> imageRows(static_cast<std::size_t>(h));
    for (int r = 0; r < h; ++r)
        imageRows[static_cast<std::size_t>(r)] = image.constScanLine(r);

    const auto vertex = [&](int row, int column, float x, float y) {
        // The bytes are blue, green, red, so the red that GL wants first is at index 2.
        const std::uint8_t *colour = imageRows[static_cast<std::size_t>(row)] + 3 * column;
        gl.glColor4f(colour[2] / 255.0f, colour[1] / 255.0f, colour[0] / 255.0f, 1.0f);
        gl.glVertex3f(x, y, heights.At(row, column) - heightCentre);
    };

    // GL_COMPILE records without drawing. The line width and smoothing are recorded too, so they
    // stay set after the list is called.
    gl.glNewList(kReliefList, GL_COMPILE);
    gl.glEnable(GL_LINE_SMOOTH);
    gl.glLineWidth(2.0f);
    // The corners below are 5 apart, so neighbouring quads meet only while the loops advance by 5
    // too. With that step a height of 12 gives t = 0 and 5: rows 0 to 10 are used, and row 11 is
    // left out because no full quad reaches it.
    for (float tf = 0.0f; tf < h - kSampleStep; tf = std::trunc(tf + step)) {
        const int t = static_cast<int>(tf);
        // Row 0 is the top of the image while GL's y points up, so y falls as the row grows; this
        // is the y of the quad's lower edge, row t + 5.
        const float y = static_cast<float>(halfH - 1 - t);
        for (float uf = 0.0f; uf < w - kSampleStep; uf = std::trunc(uf + step)) {
            const int u = static_cast<int>(uf);
            const float x = static_cast<float>(u - halfW);
            gl.glBegin(GL_QUADS);
            // Lower left, upper left, upper right, lower right: clockwise seen from above, which
            // DrawScene declares to be the front.
            vertex(t + 5, u, x, y);
            vertex(t, u, x, y + 5.0f);
            vertex(t, u + 5, x + 5.0f, y + 5.0f);
            vertex(t + 5, u + 5, x + 5.0f, y);
            gl.glEnd();
        }
    }
    gl.glEndList();
}

// The same surface at a step chosen by the caller, coloured from the image or given texture
// coordinates, with normals if asked. ReliefMesh builds the same points and values, so a change
// here has to be made there as well.
void CompileMeshList(QOpenGLFunctions_1_1 &gl, unsigned list, const HeightMap &heights, const QImage &image,
                     float heightCentre, const MeshLook &look)
{
    const int w = heights.width();
    const int h = heights.height();
    const int halfW = w / 2;
    const int halfH = h / 2;
    const int s = look.step;
    // The quads' own corners lie inside the map; clamping serves the normals, which look one step
    // beyond a corner. At a border the edge value is repeated, so the slope there is half of the
    // slope over that one step.
    const auto height = [&](int row, int column) {
        row = std::clamp(row, 0, h - 1);
        column = std::clamp(column, 0, w - 1);
        return heights.At(row, column);
    };
    const auto vertex = [&](int row, int column, float x, float y) {
        if (look.textured) {
            // The half aims at the centre of a texel: column 0 of a map 100 wide gets 0.005, not
            // the texture's edge.
            gl.glTexCoord2f((column + 0.5f) / w, (row + 0.5f) / h);
        } else {
            const std::uint8_t *colour = image.constScanLine(row) + 3 * column;
            gl.glColor4f(colour[2] / 255.0f, colour[1] / 255.0f, colour[0] / 255.0f, 1.0f);
        }
        if (look.normals) {
            // Central differences over one step; y grows as the row falls.
            const float dx = (height(row, column + s) - height(row, column - s)) / (2.0f * s);
            const float dy = (height(row - s, column) - height(row + s, column)) / (2.0f * s);
            // The normal of a surface z = f(x, y) is (-df/dx, -df/dy, 1). A slope of 1 along x
            // with a scale of 0.5 gives (-0.5, 0, 1), and a scale of 0 makes the surface shade as
            // if flat. The length is not 1, so lighting relies on GL_NORMALIZE.
            gl.glNormal3f(-look.normalScale * dx, -look.normalScale * dy, 1.0f);
        }
        gl.glVertex3f(x, y, height(row, column) - heightCentre);
    };

    gl.glNewList(list, GL_COMPILE);
    gl.glEnable(GL_LINE_SMOOTH);
    gl.glLineWidth(2.0f);
    // The texture is multiplied by the current colour, so any colour but white would tint it.
    if (look.textured)
        gl.glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    for (int t = 0; t < h - s; t += s) {
        const float y = static_cast<float>(halfH - 1 - t);
        gl.glBegin(GL_QUADS);
        // u stays below w - s, so the right-hand corner u + s is still a column of the map.
        for (int u = 0; u < w - s; u += s) {
            const float x = static_cast<float>(u - halfW);
            vertex(t + s, u, x, y);
            vertex(t, u, x, y + s);
            vertex(t, u + s, x + s, y + s);
            vertex(t + s, u + s, x + s, y);
        }
        gl.glEnd();
    }
    gl.glEndList();
}

// Doubles the step while a cell is smaller on the screen than `minCellPixels` and the mesh still
// has more than kDetailQuads quads, so a small map keeps its detail at any zoom.
int LevelOfDetailStep(float zoom, float minCellPixels, int width, int height)
{
    const auto quads = [&](int step) { return static_cast<long>(width / step) * (height / step); };
    int step = kSampleStep;
    while (step * zoom < minCellPixels && quads(step) > kDetailQuads && step < 1 << 12)
        step *= 2;
    return step;
}

int CoarseStep(int step, float zoom, float minCellPixels)
{
    while (step * zoom < minCellPixels && step < 1 << 12)
        step *= 2;
    return step;
}

// Builds shared vertices, four indices a quad and a bounding box for each run of quads, and moves
// the first two into GL buffers. Needs a current context. If a buffer cannot be created it returns
// before m_ready is set, and Draw() then does nothing.
ReliefMesh::ReliefMesh(const HeightMap &heights, const QImage &image, float heightCentre,
                       const MeshLook &look)
    : m_normals(look.normals), m_textured(look.textured)
{
    const int w = heights.width();
    const int h = heights.height();
    const int s = look.step;
    // The quads of rows t < H - s and columns u < W - s, as the lists have them.
    m_quadRows = h > s ? (h - s + s - 1) / s : 0;
    // Both counts round up, to match the lists' loops: a width of 12 with a step of 5 gives (7 +
    // 4) / 5 = 2 quads, at u = 0 and 5. One quad more would need column 15, outside the map.
    m_quadColumns = w > s ? (w - s + s - 1) / s : 0;
    const int halfW = w / 2;
    const int halfH = h / 2;
    const int points = m_quadColumns + 1;
    const auto height = [&](int row, int column) {
        row = std::clamp(row, 0, h - 1);
        column = std::clamp(column, 0, w - 1);
        return heights.At(row, column);
    };

    // One vertex per grid point, with what the list gives it: position, then the colour or the
    // texture coordinates, and the normal.
    std::vector<float> vertices;
    std::vector<std::uint32_t> indices;
    // The centred heights are kept apart from the interleaved vertices so that the boxes of the
    // runs can be found from them below.
    std::vector<float> z(static_cast<std::size_t>(m_quadRows + 1) * points);
    for (int i = 0; i <= m_quadRows; ++i) {
        const int row = i * s;
        // Row r of a quad's top lies at y = H div 2 - 1 - r + s.
        const float y = static_cast<float>(halfH - 1 - row) + static_cast<float>(s);
        for (int j = 0; j < points; ++j) {
            const int column = j * s;
            const float vz = height(row, column) - heightCentre;
            z[static_cast<std::size_t>(i) * points + j] = vz;
            vertices.insert(vertices.end(), {static_cast<float>(column - halfW), y, vz});
            if (look.textured) {
                vertices.insert(vertices.end(), {(column + 0.5f) / w, (row + 0.5f) / h});
            } else {
                const std::uint8_t *colour = image.constScanLine(row) + 3 * column;
                vertices.insert(vertices.end(),
                                {colour[2] / 255.0f, colour[1] / 255.0f, colour[0] / 255.0f, 1.0f});
            }
            if (look.normals) {
                const float dx = (height(row, column + s) - height(row, column - s)) / (2.0f * s);
                const float dy = (height(row - s, column) - height(row + s, column)) / (2.0f * s);
                vertices.insert(vertices.end(), {-look.normalScale * dx, -look.normalScale * dy, 1.0f});
            }
        }
    }

    // Each quad's corners in the list's order: (t+s, u), (t, u), (t, u+s), (t+s, u+s).
    m_runsPerRow = (m_quadColumns + kRunQuads - 1) / kRunQuads;
    indices.reserve(static_cast<std::size_t>(m_quadRows) * m_quadColumns * 4);
    m_runs.reserve(static_cast<std::size_t>(m_quadRows) * m_runsPerRow);
    for (int i = 0; i < m_quadRows; ++i) {
        for (int j = 0; j < m_quadColumns; ++j) {
            // The vertices are stored row by row, so the point below lies `points` further on.
            // With 4 points a row, the quad at i = 1, j = 2 has its top left at 6 and gets the
            // indices 10, 6, 7, 11.
            const auto top = static_cast<std::uint32_t>(i * points + j);
            const auto bottom = top + static_cast<std::uint32_t>(points);
            indices.insert(indices.end(), {bottom, top, top + 1, bottom + 1});
        }
        // Quads are culled in runs and not singly. A run never crosses into the next row, and the
        // last one of a row may be shorter.
        for (int first = 0; first < m_quadColumns; first += kRunQuads) {
            const int last = std::min(first + kRunQuads, m_quadColumns); // the run's last grid column
            float low = z[static_cast<std::size_t>(i) * points + first];
            float high = low;
            // A run touches two grid rows and one column more than it has quads, hence both
            // inclusive bounds; a missed point could stick out of the box and be culled while in
            // view.
            for (int k = i; k <= i + 1; ++k)
                for (int j = first; j <= last; ++j) {
                    low = std::min(low, z[static_cast<std::size_t>(k) * points + j]);
                    high = std::max(high, z[static_cast<std::size_t>(k) * points + j]);
                }
            const float left = static_cast<float>(first * s - halfW);
            const float right = static_cast<float>(last * s - halfW);
            const float bottomY = static_cast<float>(halfH - 1 - i * s);
            const float topY = bottomY + static_cast<float>(s);
            // Centre and half-size are the form Draw() needs to project a box without visiting its
            // eight corners.
            m_runs.push_back({{(left + right) * 0.5f, (bottomY + topY) * 0.5f, (low + high) * 0.5f},
                              {(right - left) * 0.5f, (topY - bottomY) * 0.5f, (high - low) * 0.5f}});
        }
    }

    // Floats in a vertex: 7 with a colour, 5 with texture coordinates, and 3 more with normals.
    // drawRanges() counts its stride the same way, and the two must agree.
    const std::size_t floats = 3 + (look.textured ? 2 : 4) + (look.normals ? 3 : 0);
    // The vertex that the list would issue last. Draw() sets its colour or texture coordinates and
    // its normal again, because GL leaves these current values undefined after drawing from
    // arrays.
    if (!indices.empty())
        m_last.assign(vertices.begin() + static_cast<std::ptrdiff_t>(indices.back() * floats),
                      vertices.begin() + static_cast<std::ptrdiff_t>((indices.back() + 1) * floats));
    m_indexCount = static_cast<long>(indices.size());
    if (!m_vertices.create() || !m_indexBuffer.create())
        return;
    m_vertices.bind();
    m_vertices.allocate(vertices.data(), static_cast<int>(vertices.size() * sizeof(float)));
    m_vertices.release();
    // The indices stay in the buffer only: a frame names ranges of them.
    m_indexBuffer.bind();
    m_indexBuffer.allocate(indices.data(), static_cast<int>(indices.size() * sizeof(std::uint32_t)));
    m_indexBuffer.release();
    // glMultiDrawElements is newer than OpenGL 1.1, so it is looked up at run time; when it is not
    // found, drawRanges() issues the ranges one by one.
    if (QOpenGLContext *context = QOpenGLContext::currentContext())
        m_multiDraw = reinterpret_cast<MultiDrawElements>(context->getProcAddress("glMultiDrawElements"));
    m_ready = true;
}

// Tests each run's box against the view under the current matrices and draws the remaining runs,
// or calls `wholeList` when nearly everything remains. A `wholeList` of 0 means there is no list
// to fall back on. The caller must have set the matrices and the viewport already.
void ReliefMesh::Draw(QOpenGLFunctions_1_1 &gl, unsigned wholeList) const
{
    if (!m_ready)
        return;
    // Clip coordinates of a mesh point: projection x modelview, both column-major.
    GLfloat modelview[16];
    GLfloat projection[16];
    GLint viewport[4];
    gl.glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    gl.glGetFloatv(GL_PROJECTION_MATRIX, projection);
    gl.glGetIntegerv(GL_VIEWPORT, viewport);
    float m[4][4]; // m[row][column]
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // GL stores a matrix by columns, so the element in row r and column k is at k * 4 + r.
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += projection[k * 4 + r] * modelview[c * 4 + k];
            m[r][c] = sum;
        }
    // An affine map (the viewer's orthographic projection) takes a box to a box around the
    // image of its centre; anything else is drawn whole.
    const bool affine = m[3][0] == 0.0f && m[3][1] == 0.0f && m[3][2] == 0.0f && m[3][3] == 1.0f;
    // A margin of 4 pixels for the smoothed grid lines, 2 wide, around their vertices.
    const float marginX = 8.0f / static_cast<float>(std::max(1, viewport[2]));
    // Clip coordinates span 2 across the viewport, so 4 pixels are 8 divided by its size: 0.01 on
    // a viewport 800 wide. The lower bound of 1 avoids a division by zero for an empty viewport.
    const float marginY = 8.0f / static_cast<float>(std::max(1, viewport[3]));
    const auto shown = [&](const Run &run) {
        // Along one clip axis the box covers centre - reach to centre + reach, where the reach
        // adds up the half-sizes times the absolute matrix entries. A centre of 1.5 with a reach
        // of 0.3 starts at 1.2 and is outside a limit of 1.01.
        const auto outside = [&](int r, float limit) {
            const float centre =
                m[r][0] * run.centre[0] + m[r][1] * run.centre[1] + m[r][2] * run.centre[2] + m[r][3];
            const float reach = std::abs(m[r][0]) * run.half[0] + std::abs(m[r][1]) * run.half[1] +
                                std::abs(m[r][2]) * run.half[2];
            return centre - reach > limit || centre + reach < -limit;
        };
        // A run is dropped as soon as it misses the view along one axis. Depth gets just a small
        // allowance for rounding.
        return !outside(0, 1.0f + marginX) && !outside(1, 1.0f + marginY) && !outside(2, 1.001f);
    };

    // The runs kept, as ranges of the index buffer: a row's runs follow one another there, and
    // its last run the next row's first, so neighbours shown together make one range.
    m_rangeFirsts.clear();
    m_rangeCounts.clear();
    long drawn = 0;
    const std::size_t rowIndices = static_cast<std::size_t>(m_quadColumns) * 4;
    for (int i = 0; i < m_quadRows; ++i) {
        const Run *runs = m_runs.data() + static_cast<std::size_t>(i) * m_runsPerRow;
        for (int k = 0; k < m_runsPerRow; ++k) {
            if (affine && !shown(runs[k]))
                continue;
            const int last = std::min((k + 1) * kRunQuads, m_quadColumns);
            // With rows of 40 quads and runs of 16, run 2 of row 1 starts at index 160 + 128 = 288
            // and has 4 * (40 - 32) = 32 indices. It ends at 320, exactly where row 2 begins,
            // which is what lets ranges join across rows.
            const std::size_t first = static_cast<std::size_t>(i) * rowIndices + 4 * k * kRunQuads;
            const auto count = static_cast<GLsizei>(4 * (last - k * kRunQuads));
            if (!m_rangeFirsts.empty() &&
                m_rangeFirsts.back() + static_cast<std::size_t>(m_rangeCounts.back()) == first)
                m_rangeCounts.back() += count;
            else {
                m_rangeFirsts.push_back(first);
                m_rangeCounts.push_back(count);
            }
            drawn += count / 4;
        }
    }
    // Counts the quads that passed the test, even if the whole list is drawn next.
    m_drawnQuads = drawn;

    // From nine tenths of the quads upwards there is little left to skip and the list is used: for
    // 1000 quads, from 900 on. An empty mesh satisfies this too.
    if (wholeList != 0 && drawn * 10 >= m_indexCount / 4 * 9) {
        gl.glCallList(wholeList);
        return;
    }
    // What the list compiles in: the grid's lines, and white under the texture.
    gl.glEnable(GL_LINE_SMOOTH);
    gl.glLineWidth(2.0f);
    if (m_textured)
        gl.glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    if (drawn > 0)
        drawRanges(gl);
    // Puts back the colour or texture coordinates and the normal that the list would have left
    // current, so that later drawing looks the same on either path. In m_last the position takes
    // the first three floats, and the normal, if there is one, the last three.
    if (m_last.empty())
        return;
    if (m_textured)
        gl.glTexCoord2f(m_last[3], m_last[4]);
    else
        gl.glColor4f(m_last[3], m_last[4], m_last[5], m_last[6]);
    if (m_normals)
        gl.glNormal3f(m_last[m_last.size() - 3], m_last[m_last.size() - 2], m_last[m_last.size() - 1]);
}

// Draws the ranges that Draw() has collected. The array state is pushed and popped around the
// work, and both buffers are released, so later calls that pass plain pointers are not read as
// buffer offsets.
void ReliefMesh::drawRanges(QOpenGLFunctions_1_1 &gl) const
{
    const int stride = static_cast<int>(sizeof(float)) * (3 + (m_textured ? 2 : 4) + (m_normals ? 3 : 0));
    // While a buffer is bound, GL takes the pointer arguments as byte offsets into it, hence the
    // cast from a number.
    const auto offset = [](std::size_t bytes) {
        return reinterpret_cast<const void *>(static_cast<std::uintptr_t>(bytes));
    };
    gl.glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
    // QOpenGLBuffer::bind() is not const, though binding leaves the contents alone.
    auto &vertices = const_cast<QOpenGLBuffer &>(m_vertices);
    auto &indices = const_cast<QOpenGLBuffer &>(m_indexBuffer);
    // Each gl...Pointer call remembers the buffer bound at that moment, so the vertex buffer has
    // to be bound before them.
    vertices.bind();
    gl.glEnableClientState(GL_VERTEX_ARRAY);
    gl.glVertexPointer(3, GL_FLOAT, stride, offset(0));
    if (m_textured) {
        gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        gl.glTexCoordPointer(2, GL_FLOAT, stride, offset(3 * sizeof(float)));
    } else {
        gl.glEnableClientState(GL_COLOR_ARRAY);
        gl.glColorPointer(4, GL_FLOAT, stride, offset(3 * sizeof(float)));
    }
    if (m_normals) {
        gl.glEnableClientState(GL_NORMAL_ARRAY);
        // The normal follows three floats of position and two of texture or four of colour, so it
        // starts at float 5 or 7.
        gl.glNormalPointer(GL_FLOAT, stride, offset((m_textured ? 5 : 7) * sizeof(float)));
    }
    // Must stay bound until the draw calls are done, as their offsets refer to it.
    indices.bind();
    // The ranges as offsets into the bound index buffer.
    m_rangeOffsets.resize(m_rangeFirsts.size());
    // Ranges count indices while GL wants bytes: a range that starts at index 288 is at byte 1152.
    for (std::size_t r = 0; r < m_rangeFirsts.size(); ++r)
        m_rangeOffsets[r] = offset(m_rangeFirsts[r] * sizeof(std::uint32_t));
    if (m_multiDraw)
        m_multiDraw(GL_QUADS, m_rangeCounts.data(), GL_UNSIGNED_INT, m_rangeOffsets.data(),
                    static_cast<GLsizei>(m_rangeCounts.size()));
    else
        for (std::size_t r = 0; r < m_rangeCounts.size(); ++r)
            gl.glDrawElements(GL_QUADS, m_rangeCounts[r], GL_UNSIGNED_INT, m_rangeOffsets[r]);
    indices.release();
    vertices.release();
    gl.glPopClientAttrib();
}

// Returns the name of a new texture, which the caller has to delete, or 0 when the image is null
// or the context cannot hold it. Texture 0 is bound on leaving, so a texture bound to
// GL_TEXTURE_2D before the upload is not restored.
unsigned UploadTexture(QOpenGLFunctions_1_1 &gl, const QImage &image)
{
    GLint largest = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    if (image.isNull() || image.width() > largest || image.height() > largest)
        return 0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // Proxy first: a size the context cannot hold gives width 0 instead of an error later.
    gl.glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGB8, rgb.width(), rgb.height(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                    nullptr);
    GLint width = 0;
    gl.glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    if (width == 0)
        return 0;
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // GL's default minifying filter expects mipmaps; none are uploaded, and with that filter the
    // texture would be incomplete and not applied. GL_NEAREST for enlarging shows image pixels as
    // sharp squares.
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    // QImage rows are padded to 4 bytes, GL's default unpack alignment.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, rgb.width(), rgb.height(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                    rgb.constBits());
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// A translucent rectangle reaching 20 beyond the relief on each side: a width of 100 gives -70 to
// 70. It lies at height 0 and DrawScene shifts it, so moving the plane needs no new list. The fill
// mode is recorded in the list, which keeps the plane filled when the relief is drawn as an
// outline.
void CompilePlaneList(QOpenGLFunctions_1_1 &gl, int width, int height)
{
    const float left = static_cast<float>(-(width / 2) - 20);
    const float right = static_cast<float>(width / 2 + 20);
    const float bottom = static_cast<float>(-(height / 2) - 20);
    const float top = static_cast<float>(height / 2 + 20);

    gl.glNewList(kPlaneList, GL_COMPILE);
    gl.glPolygonMode(GL_FRONT, GL_FILL);
    gl.glBegin(GL_QUADS);
    gl.glColor4f(0.0f, 0.5f, 0.5f, 0.4f);
    gl.glVertex3f(left, bottom, 0.0f);
    gl.glVertex3f(left, top, 0.0f);
    gl.glVertex3f(right, top, 0.0f);
    gl.glVertex3f(right, bottom, 0.0f);
    gl.glEnd();
    gl.glEndList();
}

// Sets the look of the fog but does not switch it on. In GL_EXP mode a density of 0.01 leaves a
// share of e^-1, about 0.37, of the colour at a distance of 100.
void SetFogParameters(QOpenGLFunctions_1_1 &gl)
{
    gl.glFogi(GL_FOG_MODE, GL_EXP);
    gl.glFogfv(GL_FOG_COLOR, kFogColour);
    gl.glFogf(GL_FOG_DENSITY, 0.01f);
}

// Sets up the two coloured lights and turns lighting on or off. GL transforms a light's position
// by the modelview current at the call, so the positions are fixed to the eye only if that matrix
// is the identity then.
void SetLights(QOpenGLFunctions_1_1 &gl, bool on)
{
    gl.glLightfv(GL_LIGHT0, GL_POSITION, kLight0Position);
    gl.glLightfv(GL_LIGHT1, GL_POSITION, kLight1Position);
    gl.glLightfv(GL_LIGHT0, GL_DIFFUSE, kLight0Diffuse);
    gl.glLightfv(GL_LIGHT0, GL_SPECULAR, kLight0Specular);
    gl.glLightfv(GL_LIGHT1, GL_DIFFUSE, kLight1Diffuse);
    gl.glLightfv(GL_LIGHT1, GL_SPECULAR, kLight1Specular);
    if (on) {
        gl.glEnable(GL_LIGHTING);
        gl.glEnable(GL_LIGHT0);
        gl.glEnable(GL_LIGHT1);
        // The zoom scales the modelview, and with it the normals' length: unnormalised they
        // would saturate the light below zoom 1 and dim it above.
        gl.glEnable(GL_NORMALIZE);
    } else {
        // Light 1 stays enabled; it does nothing while lighting is off.
        gl.glDisable(GL_LIGHTING);
        gl.glDisable(GL_LIGHT0);
        gl.glDisable(GL_NORMALIZE);
    }
}

// The viewport is in pixels, while `width` and `height` say how much of the scene it shows, with
// the origin in the middle. Parts more than 1000 in front of or behind the origin are clipped. The
// modelview mode is left selected, as DrawScene changes the matrix without choosing a mode.
void SetProjection(QOpenGLFunctions_1_1 &gl, int viewportWidth, int viewportHeight, float width, float height)
{
    gl.glViewport(0, 0, viewportWidth, viewportHeight);
    gl.glMatrixMode(GL_PROJECTION);
    gl.glLoadIdentity();
    gl.glOrtho(-width * 0.5, width * 0.5, -height * 0.5, height * 0.5, -1000.0, 1000.0);
    gl.glMatrixMode(GL_MODELVIEW);
}

// Draws one frame: state, light, material, transform, relief and then the plane. Expects the
// modelview to be selected and to be the identity. What is set before glPushAttrib stays set
// afterwards; what comes later is undone at the end.
void DrawScene(QOpenGLFunctions_1_1 &gl, const Scene &scene)
{
    gl.glDepthMask(GL_TRUE);
    gl.glEnable(GL_DEPTH_TEST);
    gl.glEnable(GL_ALPHA_TEST);
    gl.glDepthFunc(GL_LEQUAL);
    gl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glEnable(GL_BLEND);

    gl.glLightModelf(GL_LIGHT_MODEL_LOCAL_VIEWER, 0.0f);
    gl.glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1.0f);
    gl.glLightModelfv(GL_LIGHT_MODEL_AMBIENT, kModelAmbient);

    // The quads are wound clockwise as seen from above, so this makes their upper side the front,
    // the side the GL_FRONT materials below apply to.
    gl.glFrontFace(GL_CW);
    gl.glEnable(GL_AUTO_NORMAL);
    gl.glEnable(GL_COLOR_MATERIAL);
    gl.glEnable(GL_ALPHA_TEST);

    gl.glPushMatrix();
    gl.glPushAttrib(kAllAttribs);

    // The last component, 0, makes light 2 directional. Lights 0 and 1 are turned off here just
    // for this frame, because the attributes pushed above bring them back.
    if (scene.reliefLight) {
        // Fixed to the eye: the modelview is still the identity here.
        const GLfloat direction[] = {scene.light.x(), scene.light.y(), scene.light.z(), 0.0f};
        gl.glLightfv(GL_LIGHT2, GL_POSITION, direction);
        gl.glLightfv(GL_LIGHT2, GL_DIFFUSE, kWhiteDiffuse);
        gl.glLightfv(GL_LIGHT2, GL_SPECULAR, kNoLight);
        gl.glEnable(GL_LIGHTING);
        gl.glEnable(GL_NORMALIZE);
        gl.glEnable(GL_LIGHT2);
        gl.glDisable(GL_LIGHT0);
        gl.glDisable(GL_LIGHT1);
    }

    gl.glMaterialfv(GL_FRONT, GL_AMBIENT, kReliefAmbient);
    gl.glMaterialfv(GL_FRONT, GL_DIFFUSE, kReliefDiffuse);
    gl.glMaterialfv(GL_FRONT, GL_SPECULAR, kReliefSpecular);
    gl.glMaterialf(GL_FRONT, GL_SHININESS, 30.0f);

    gl.glPolygonMode(GL_FRONT_AND_BACK, scene.outline ? GL_LINE : GL_FILL);

    // The pan is given before the rotations and so is applied after them: the relief shifts along
    // the screen's axes however it is turned.
    if (scene.panX != 0.0f || scene.panY != 0.0f)
        gl.glTranslatef(scene.panX, scene.panY, 0.0f);
    // The last rotation given is the first applied: Z spins the relief about its height axis,
    // X then tilts it about the screen's horizontal axis.
    gl.glRotatef(static_cast<float>(scene.angleX), 1.0f, 0.0f, 0.0f);
    gl.glRotatef(static_cast<float>(scene.angleY), 0.0f, 1.0f, 0.0f);
    gl.glRotatef(static_cast<float>(scene.angleZ), 0.0f, 0.0f, 1.0f);
    gl.glScalef(scene.zoom, scene.zoom, scene.zoom);
    // Given last, so it stretches the heights before any rotation or zoom.
    if (scene.heightScale != 1.0f)
        gl.glScalef(1.0f, 1.0f, scene.heightScale);

    if (scene.texture) {
        gl.glEnable(GL_TEXTURE_2D);
        gl.glBindTexture(GL_TEXTURE_2D, scene.texture);
        gl.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    if (scene.mesh && !scene.outline) {
        // The filled relief is opaque (alpha 1 from the image, the lit colour's alpha from the
        // colour material, an RGB texture): blending it gives the source colour, so the renderer
        // is spared reading the frame back. The smoothed grid lines blend their coverage.
        gl.glDisable(GL_BLEND);
        scene.mesh->Draw(gl, scene.reliefList);
        gl.glEnable(GL_BLEND);
    } else if (scene.mesh)
        scene.mesh->Draw(gl, scene.reliefList);
    else
        gl.glCallList(scene.reliefList);
    if (scene.texture) {
        gl.glBindTexture(GL_TEXTURE_2D, 0);
        gl.glDisable(GL_TEXTURE_2D);
    }

    // The plane comes after the relief because it is translucent and has to blend with what is
    // already in the frame. The relief's transform still applies, so planeZ is measured like the
    // mesh's heights, from the height centre, and is zoomed and stretched with them.
    if (scene.planeShown) {
        gl.glPushMatrix();
        gl.glPushAttrib(kAllAttribs);
        gl.glMaterialfv(GL_FRONT, GL_DIFFUSE, kPlaneDiffuse);
        gl.glMaterialfv(GL_FRONT, GL_SPECULAR, kPlaneSpecular);
        gl.glTranslatef(0.0f, 0.0f, scene.planeZ);
        gl.glCallList(kPlaneList);
        gl.glPopAttrib();
        gl.glPopMatrix();
    }

    gl.glDisable(GL_ALPHA_TEST);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_BLEND);
    gl.glPopAttrib();
    gl.glPopMatrix();
}

void DrawViewLine(QOpenGLFunctions_1_1 &gl, float width, float height, float ratio, QPointF from, QPointF to)
{
    gl.glPushAttrib(kAllAttribs);
    // glPushAttrib saves the matrix mode but not the matrices, so both are pushed by hand and
    // popped below, each while its own mode is selected.
    gl.glMatrixMode(GL_PROJECTION);
    gl.glPushMatrix();
    gl.glLoadIdentity();
    gl.glOrtho(0.0, width, height, 0.0, -1.0, 1.0);
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glPushMatrix();
    gl.glLoadIdentity();
    // Whatever the frame left on (fog, lights, a texture) must not tint the line.
    for (const GLenum cap : {GL_DEPTH_TEST, GL_LIGHTING, GL_FOG, GL_TEXTURE_2D, GL_BLEND, GL_LINE_SMOOTH,
                             GL_ALPHA_TEST, GL_COLOR_MATERIAL})
        gl.glDisable(cap);
    gl.glDepthMask(GL_FALSE);
    gl.glLineWidth(2.0f * ratio);
    gl.glColor3ub(255, 200, 0);
    gl.glBegin(GL_LINES);
    // The half moves the ends to pixel centres: pixel 10 covers 10 to 11 and its centre is 10.5.
    gl.glVertex2d(from.x() + 0.5, from.y() + 0.5);
    gl.glVertex2d(to.x() + 0.5, to.y() + 0.5);
    gl.glEnd();
    gl.glPopMatrix();
    gl.glMatrixMode(GL_PROJECTION);
    gl.glPopMatrix();
    gl.glMatrixMode(GL_MODELVIEW);
    gl.glPopAttrib();
}

// The same operations in the same order as in DrawScene, so a point is mapped to where the frame
// shows it. With a pan of (10, 0), no rotation, zoom 2 and height scale 3, the point (1, 0, 2)
// goes to (12, 0, 12).
QMatrix4x4 SceneMatrix(const Scene &scene)
{
    QMatrix4x4 m;
    m.translate(scene.panX, scene.panY, 0.0f);
    m.rotate(static_cast<float>(scene.angleX), 1.0f, 0.0f, 0.0f);
    m.rotate(static_cast<float>(scene.angleY), 0.0f, 1.0f, 0.0f);
    m.rotate(static_cast<float>(scene.angleZ), 0.0f, 0.0f, 1.0f);
    m.scale(scene.zoom);
    m.scale(1.0f, 1.0f, scene.heightScale);
    return m;
}

// The counterpart of SetProjection's glOrtho call: for a width of 800, x = 400 maps to 1. Depth
// changes sign, so z = 1000 maps to -1, the near side.
QMatrix4x4 ProjectionMatrix(float width, float height)
{
    QMatrix4x4 m;
    m.ortho(-width * 0.5f, width * 0.5f, -height * 0.5f, height * 0.5f, -1000.0f, 1000.0f);
    return m;
}

} // namespace relief
