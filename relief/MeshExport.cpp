/*
 * Samples a height map on a grid that fits a vertex budget and writes it as an STL, PLY or OBJ
 * mesh. MeshFiles::Write takes the format from the extension, builds a Surface of finished
 * coordinates and passes it to the format's writer, whose bytes go through a buffering Writer into
 * a PendingFile. The PLY and OBJ writers must emit vertices in the order Surface::Index numbers
 * them, row by row from the bottom, because the faces refer to vertices by that index. The target
 * paths change only in Commit, so Write has to succeed first; ExportMesh runs the two in turn.
 */
#include "MeshExport.h"

#include "Heights.h"
#include "diskfile.h"
#include "imgtools.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace relief {
namespace {

using Vec3 = std::array<float, 3>;

// The unit normal of triangle a, b, c by the right-hand rule: it points at a viewer who sees the
// corners counter-clockwise. (0,0,0), (1,0,0), (0,1,0) gives (0,0,1). A triangle without area
// gives the zero vector instead of a division by zero.
Vec3 Cross(const Vec3 &a, const Vec3 &b, const Vec3 &c)
{
    const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3 v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 0.0f)
        for (float &x : n)
            x /= length;
    return n;
}

// The sampled surface: vertex (i, j) is column i of the grid and row j counted from the
// bottom, so that y grows upward.
class Surface
{
public:
    // Computes every vertex up front, so `heights` is not needed afterwards. Rows are flipped: in
    // a map 5 pixels high, j = 0 reads image row 4 and gets y = 0, while image row 0 ends at y =
    // 4.
    Surface(const HeightMap &heights, const MeshGrid &grid, const Units &units) : m_grid(grid)
    {
        m_points.resize(static_cast<std::size_t>(grid.columns) * grid.rows);
        const int h = heights.height();
        for (int j = 0; j < grid.rows; ++j) {
            const int row = grid.Row(grid.rows - 1 - j);
            for (int i = 0; i < grid.columns; ++i) {
                const int column = grid.Column(i);
                const double code = heights.At(row, column);
                m_points[Index(i, j)] = {static_cast<float>(units.Length(column)),
                                         static_cast<float>(units.Length(h - 1 - row)),
                                         static_cast<float>(units.Height(code))};
            }
        }
    }

    // The cast comes before the product, so the multiplication is done in std::size_t and not in
    // int.
    std::size_t Index(int i, int j) const { return static_cast<std::size_t>(j) * m_grid.columns + i; }
    const Vec3 &At(int i, int j) const { return m_points[Index(i, j)]; }
    const std::vector<Vec3> &Points() const { return m_points; }
    const MeshGrid &Grid() const { return m_grid; }

    // The two triangles of cell (i, j), counter-clockwise seen from above, as vertex indices.
    template <typename Face> void Triangles(Face face) const
    {
        for (int j = 0; j + 1 < m_grid.rows; ++j)
            for (int i = 0; i + 1 < m_grid.columns; ++i) {
                // Both triangles use the diagonal from (i, j) to (i + 1, j + 1), so they meet
                // along one edge and leave no gap in the cell.
                face(Index(i, j), Index(i + 1, j), Index(i + 1, j + 1));
                face(Index(i, j), Index(i + 1, j + 1), Index(i, j + 1));
            }
    }

    // The boundary's vertices counter-clockwise seen from above, starting at (0, 0).
    std::vector<std::size_t> Perimeter() const
    {
        // Each side leaves out its last corner, which the next side starts with, so no vertex
        // comes twice. A grid of 3 columns and 2 rows gives 0, 1, 2, 5, 4, 3. WriteStl counts its
        // triangles from the length of this ring.
        std::vector<std::size_t> ring;
        for (int i = 0; i + 1 < m_grid.columns; ++i)
            ring.push_back(Index(i, 0));
        for (int j = 0; j + 1 < m_grid.rows; ++j)
            ring.push_back(Index(m_grid.columns - 1, j));
        for (int i = m_grid.columns - 1; i > 0; --i)
            ring.push_back(Index(i, m_grid.rows - 1));
        for (int j = m_grid.rows - 1; j > 0; --j)
            ring.push_back(Index(0, j));
        return ring;
    }

private:
    MeshGrid m_grid;
    std::vector<Vec3> m_points;
};

// Buffered little-endian writing into a file streamed to its temporary file.
class Writer
{
public:
    // Keeps a reference to `file`, which must outlive the writer. There is no flush on
    // destruction: the owner has to call Flush at the end, as WriteTo does.
    explicit Writer(imgtools::PendingFile &file) : m_file(file) { m_buffer.reserve(kChunk); }
    void Bytes(const void *data, std::size_t size)
    {
        // A failed flush is not reported here; it stays in m_ok and m_why until the final Flush,
        // so the format writers need no check after each value.
        const char *bytes = static_cast<const char *>(data);
        m_buffer.insert(m_buffer.end(), bytes, bytes + size);
        if (m_buffer.size() >= kChunk)
            Flush(nullptr);
    }
    // Copies the value's bytes as they lie in memory, so the little-endian files rest on a
    // little-endian host. The type's size is its size in the file, which is why callers cast to
    // fixed-width types.
    template <typename T> void Value(T value) { Bytes(&value, sizeof value); }
    void Text(const char *text) { Bytes(text, std::strlen(text)); }
    void Text(const QByteArray &text) { Bytes(text.constData(), static_cast<std::size_t>(text.size())); }
    // The shortest decimal text that reads back as `value` (a float or an index).
    template <typename T> void Number(T value)
    {
        // 32 characters hold the shortest form of a float and the 20 digits of a 64-bit index.
        // std::to_chars ignores the locale, so the decimal separator is always a point, as OBJ
        // needs.
        char digits[32];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        Bytes(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    // False with the system's reason once a write failed.
    bool Flush(Failure *why)
    {
        // After the first failure Append is not called again, so m_why keeps the first reason. The
        // buffer is emptied even then, which bounds the memory while a body goes on writing.
        m_ok = m_ok && m_file.Append(m_buffer.data(), static_cast<qint64>(m_buffer.size()), &m_why);
        m_buffer.clear();
        if (!m_ok && why)
            *why = m_why;
        return m_ok;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    imgtools::PendingFile &m_file;
    std::vector<char> m_buffer;
    bool m_ok = true;
    Failure m_why;
};

// The units in words that every mesh program shows.
QString AsciiUnits(const Units &units)
{
    return units.Calibrated() ? QStringLiteral("x y z in micrometres")
                              : QStringLiteral("x y in pixels, z in layers");
}

// One 50-byte STL record: normal, three corners and a zero 16-bit attribute count. The normal
// follows from the corner order, so callers pass the corners counter-clockwise as seen from
// outside the solid.
void StlTriangle(Writer &out, const Vec3 &a, const Vec3 &b, const Vec3 &c)
{
    for (const float x : Cross(a, b, c))
        out.Value(x);
    for (const Vec3 *p : {&a, &b, &c})
        for (const float x : *p)
            out.Value(x);
    out.Value(std::uint16_t{0});
}

// The surface, the walls down to a flat base below the lowest point, and the base as a fan
// from its centre: every edge is shared by exactly two triangles.
void WriteStl(Writer &out, const Surface &surface)
{
    const std::vector<Vec3> &points = surface.Points();
    const MeshGrid &grid = surface.Grid();
    // There is a first point because Write refuses maps under 2 x 2 and GridFor then gives at
    // least 2 x 2 vertices.
    float low = points.front()[2];
    float high = low;
    for (const Vec3 &p : points) {
        low = std::min(low, p[2]);
        high = std::max(high, p[2]);
    }
    // A tenth of the height range, but at least one output unit, so that a flat relief still
    // becomes a solid with volume. Heights from 20 to 50 give a thickness of 3 and a base at 17.
    const float thickness = std::max((high - low) * 0.1f, 1.0f);
    const float base = low - thickness;
    const std::vector<std::size_t> ring = surface.Perimeter();

    // The text is followed by zeros up to the 80 bytes that binary STL requires, and all 80 are
    // written.
    char header[80] = "Focalis 3D relief";
    out.Bytes(header, sizeof header);
    const std::size_t cells = static_cast<std::size_t>(grid.columns - 1) * (grid.rows - 1);
    // Two triangles per cell, and for each ring vertex two of wall and one of base. A 3 x 3 grid
    // has 4 cells and 8 ring vertices: 8 + 24 = 32. The count precedes the triangles, so it must
    // change together with the loops below.
    out.Value(static_cast<std::uint32_t>(2 * cells + 3 * ring.size()));

    surface.Triangles([&](std::size_t a, std::size_t b, std::size_t c) {
        StlTriangle(out, points[a], points[b], points[c]);
    });
    const auto below = [base](const Vec3 &p) { return Vec3{p[0], p[1], base}; };
    const Vec3 &first = surface.At(0, 0);
    const Vec3 &last = surface.At(grid.columns - 1, grid.rows - 1);
    const Vec3 centre{(first[0] + last[0]) * 0.5f, (first[1] + last[1]) * 0.5f, base};
    // The modulo joins the last ring vertex to the first and so closes the wall and the base.
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const Vec3 &p = points[ring[k]];
        const Vec3 &q = points[ring[(k + 1) % ring.size()]];
        // Outward: the inside lies to the left of the counter-clockwise ring.
        StlTriangle(out, p, below(p), below(q));
        StlTriangle(out, p, below(q), q);
        // Runs from q back to p, against the ring, so that the normal of the base points down, out
        // of the solid.
        StlTriangle(out, centre, below(q), below(p));
    }
}

void WritePly(Writer &out, const Surface &surface, const QImage &image, const Units &units)
{
    const MeshGrid &grid = surface.Grid();
    const std::size_t cells = static_cast<std::size_t>(grid.columns - 1) * (grid.rows - 1);
    // QString::arg fills the lowest-numbered marker left, so the three arguments go to %1, %3 and
    // %4 in turn. The properties declared here fix the binary layout below: 15 bytes per vertex
    // and 13 per face.
    out.Text(QStringLiteral("ply\nformat binary_little_endian 1.0\ncomment Focalis 3D relief, %1\n"
                            "element vertex %3\nproperty float x\nproperty float y\nproperty float z\n"
                            "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                            "element face %4\nproperty list uchar int vertex_indices\nend_header\n")
                 .arg(AsciiUnits(units))
                 .arg(surface.Points().size())
                 .arg(2 * cells)
                 .toUtf8());
    for (int j = 0; j < grid.rows; ++j) {
        // The same flipped row that Surface sampled for j, so each vertex gets the colour of its
        // own pixel.
        const std::uint8_t *line = image.constScanLine(grid.Row(grid.rows - 1 - j));
        for (int i = 0; i < grid.columns; ++i) {
            for (const float x : surface.At(i, j))
                out.Value(x);
            // Needs `image` in Format_BGR888, which Write ensures; the bytes are emitted in
            // reverse because the header declares red first.
            const std::uint8_t *bgr = line + 3 * grid.Column(i);
            out.Value(bgr[2]);
            out.Value(bgr[1]);
            out.Value(bgr[0]);
        }
    }
    surface.Triangles([&](std::size_t a, std::size_t b, std::size_t c) {
        out.Value(std::uint8_t{3});
        for (const std::size_t index : {a, b, c})
            out.Value(static_cast<std::int32_t>(index));
    });
}

// `materialFile` is a bare file name, so the mesh finds its material in its own folder.
void WriteObj(Writer &out, const Surface &surface, const QString &materialFile, const QImage &image,
              const Units &units)
{
    const MeshGrid &grid = surface.Grid();
    out.Text(QStringLiteral("# Focalis 3D relief, %1\nmtllib ").arg(AsciiUnits(units)).toUtf8());
    out.Text(imgtools::NativeName(materialFile)); // the file's own bytes, as the system names it
    out.Text("\nusemtl relief\n");
    for (const Vec3 &p : surface.Points()) {
        out.Text("v ");
        out.Number(p[0]);
        out.Text(" ");
        out.Number(p[1]);
        out.Text(" ");
        out.Number(p[2]);
        out.Text("\n");
    }
    // Texture coordinates at the pixel centres; v grows upward like y.
    for (int j = 0; j < grid.rows; ++j)
        for (int i = 0; i < grid.columns; ++i) {
            out.Text("vt ");
            // In an image 100 pixels wide, column 0 gives 0.005 and column 99 gives 0.995.
            out.Number((grid.Column(i) + 0.5f) / image.width());
            out.Text(" ");
            out.Number(1.0f - (grid.Row(grid.rows - 1 - j) + 0.5f) / image.height());
            out.Text("\n");
        }
    surface.Triangles([&](std::size_t a, std::size_t b, std::size_t c) {
        out.Text("f");
        for (const std::size_t index : {a, b, c}) {
            out.Text(" ");
            // OBJ counts from 1. Positions and texture coordinates are written in the same vertex
            // order, so one number serves for both.
            out.Number(index + 1);
            out.Text("/");
            out.Number(index + 1);
        }
        out.Text("\n");
    });
}

// For failures without a cause of their own; Write calls the global Fail directly to report
// UnknownFormat.
bool Fail(Failure *why, const QString &text)
{
    return Fail(why, Failure(Failure::Cause::Other, text));
}

// Writes `path` through `body` into the temporary file of `file`; nothing is renamed into
// place until `Commit`.
template <typename Body>
bool WriteTo(imgtools::PendingFile &file, const QString &path, Failure *why, Body body)
{
    // `body` returns nothing: whatever failed while it ran comes out of the last Flush, and Finish
    // runs only if every byte was accepted.
    if (!file.Begin(imgtools::NativeName(path), why))
        return false;
    Writer out(file);
    body(out);
    return out.Flush(why) && file.Finish(why);
}

} // namespace

std::optional<MeshFormat> MeshFormatOf(const QString &path)
{
    // Only the part after the last dot counts: "part.v2.STL" is an STL file.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("stl"))
        return MeshFormat::Stl;
    if (suffix == QLatin1String("ply"))
        return MeshFormat::Ply;
    if (suffix == QLatin1String("obj"))
        return MeshFormat::Obj;
    return std::nullopt;
}

// Write relies on this order for OBJ: texture at 0, material at 1, mesh last. "my part.obj" gives
// "my_part.png", "my_part.mtl" and "my part.obj"; the mesh keeps its spaces since no other file
// names it.
QStringList MeshFileNames(const QString &path)
{
    const std::optional<MeshFormat> format = MeshFormatOf(path);
    if (!format)
        return {};
    if (*format != MeshFormat::Obj)
        return {path};
    const QFileInfo info(path);
    // OBJ and MTL readers split "mtllib" and "map_Kd" at spaces: the companions' names have none.
    QString base = info.completeBaseName();
    for (QChar &c : base)
        if (c.isSpace())
            c = QLatin1Char('_');
    return {info.dir().filePath(base + QStringLiteral(".png")),
            info.dir().filePath(base + QStringLiteral(".mtl")), path};
}

// The last index is moved to the image's edge, so the mesh covers the full width even when the
// step does not divide it. Width 10 with step 4 samples columns 0, 4, 8 and 9.
int MeshGrid::Column(int i) const
{
    return i + 1 == columns ? width - 1 : i * step;
}

int MeshGrid::Row(int j) const
{
    return j + 1 == rows ? height - 1 : j * step;
}

MeshGrid GridFor(int width, int height, qint64 budget)
{
    // The number of whole or partial steps across size - 1, plus one for the start: size 10 with
    // step 4 gives 12 / 4 + 1 = 4.
    const auto count = [](int size, int step) { return (size - 1 + step - 1) / step + 1; };
    MeshGrid grid;
    // A grid cannot shrink below 2 x 2, so with a smaller budget the loop below would never end.
    budget = std::max<qint64>(budget, 4);
    // A starting step that is never too coarse, which the loop then raises until the grid fits.
    // For 4000 x 3000 pixels and a budget of 1,000,000 it starts at 3 (1334 x 1001, too many) and
    // stops at 4 (1001 x 751).
    int step = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(width) * height / budget)));
    while (static_cast<qint64>(count(width, step)) * count(height, step) > budget)
        ++step;
    grid.width = width;
    grid.height = height;
    grid.step = step;
    grid.columns = count(width, step);
    grid.rows = count(height, step);
    return grid;
}

// Defined here, where PendingFile is a complete type; the header only declares it, and destroying
// the unique_ptr members needs its definition.
MeshFiles::MeshFiles() = default;
MeshFiles::~MeshFiles() = default;

// Drops the files of an earlier Write, then checks everything before the first temporary file is
// begun. After a false return m_files may hold part of an OBJ set, so Commit is only for a Write
// that returned true.
bool MeshFiles::Write(const QString &path, const HeightMap &heights, const QImage &image,
                      const MeshOptions &options, Failure *why)
{
    m_files.clear();
    const std::optional<MeshFormat> format = MeshFormatOf(path);
    if (!format)
        return ::Fail(why, Failure(Failure::Cause::UnknownFormat,
                                   QStringLiteral("unknown mesh format (use .stl, .ply or .obj)")));
    // One cell needs 2 x 2 pixels, and the sizes must agree because the writers index the image
    // with the columns and rows of the map's grid.
    if (heights.width() < 2 || heights.height() < 2 ||
        image.size() != QSize(heights.width(), heights.height()))
        return Fail(why, QStringLiteral("the relief is too small for a mesh"));
    // A later file written over an earlier one (a link between their names) would leave the
    // mesh without its texture or material.
    const QStringList names = MeshFileNames(path);
    if (const auto shared = imgtools::FindSharedFile(names))
        return Fail(why, QStringLiteral("%1 and %2 are one file")
                             .arg(names[int(shared->first)], names[int(shared->second)]));
    const QImage colours = image.convertToFormat(QImage::Format_BGR888);
    const MeshGrid grid = GridFor(heights.width(), heights.height(), options.vertexBudget);
    const Surface surface(heights, grid, options.units);

    const auto add = [this]() -> imgtools::PendingFile & {
        // Held by pointer, so the file stays at its address when the vector grows; Pending hands
        // out these addresses.
        m_files.push_back(std::make_unique<imgtools::PendingFile>());
        return *m_files.back();
    };
    switch (*format) {
    case MeshFormat::Stl:
        return WriteTo(add(), path, why, [&](Writer &out) { WriteStl(out, surface); });
    case MeshFormat::Ply:
        return WriteTo(add(), path, why,
                       [&](Writer &out) { WritePly(out, surface, colours, options.units); });
    case MeshFormat::Obj:
        break;
    }
    // OBJ: the texture and the material first, the mesh that names them last.
    const QString textureName = QFileInfo(names[0]).fileName();
    const QString materialName = QFileInfo(names[1]).fileName();
    QByteArray encoded;
    if (!imgtools::EncodeImage(textureName, colours.convertToFormat(QImage::Format_RGB888), encoded, why))
        return false;
    if (!add().Write(imgtools::NativeName(names[0]), encoded, why))
        return false;
    // White Ka and Kd leave the texture's colours unchanged, and a black Ks removes highlights.
    const QByteArray mtl =
        "newmtl relief\nKa 1 1 1\nKd 1 1 1\nKs 0 0 0\nmap_Kd " + imgtools::NativeName(textureName) + '\n';
    if (!WriteTo(add(), names[1], why, [&](Writer &out) { out.Text(mtl); }))
        return false;
    return WriteTo(add(), path, why,
                   [&](Writer &out) { WriteObj(out, surface, materialName, colours, options.units); });
}

// In the order written. The pointers stay owned by this object and end with a successful Commit,
// the next Write or its destruction.
std::vector<imgtools::PendingFile *> MeshFiles::Pending() const
{
    std::vector<imgtools::PendingFile *> files;
    for (const std::unique_ptr<imgtools::PendingFile> &file : m_files)
        files.push_back(file.get());
    return files;
}

bool MeshFiles::Commit(Failure *why)
{
    if (!imgtools::PendingFile::CommitAll(Pending(), why))
        return false;
    m_files.clear();
    return true;
}

bool ExportMesh(const QString &path, const HeightMap &heights, const QImage &image,
                const MeshOptions &options, Failure *why)
{
    MeshFiles files;
    return files.Write(path, heights, image, options, why) && files.Commit(why);
}

} // namespace relief
