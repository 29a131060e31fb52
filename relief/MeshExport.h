// The relief as a mesh file for CAD and 3D-printing programs: binary STL closed into a solid
// (the surface, four walls and a base), binary PLY with vertex colours, or OBJ with its MTL
// and the sharp image as texture. Coordinates in micrometres when the result is calibrated,
// else in pixels (x, y) and layers (z); x to the right, y up (the image's top row at the
// largest y), z the height.
#pragma once

#include "Failure.h"

#include "Heights.h"
#include "Units.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace imgtools {
class PendingFile;
}

namespace relief {

enum class MeshFormat
{
    Stl,
    Ply,
    Obj,
};

// The format named by the file's extension (.stl, .ply, .obj, any case).
std::optional<MeshFormat> MeshFormatOf(const QString &path);

// Every file an export to `path` writes, in the order written: for OBJ its texture
// `<name>.png` and material `<name>.mtl` beside it (spaces of the name as "_", which the OBJ
// and MTL lines that name them cannot hold), then the mesh. Empty for an unknown format.
// A caller that must keep other files apart checks these names against them first.
QStringList MeshFileNames(const QString &path);

// The vertex budget when none is chosen.
constexpr qint64 kDefaultVertexBudget = 1'000'000;

struct MeshOptions
{
    Units units;
    qint64 vertexBudget = kDefaultVertexBudget;
};

// The grid of sampled pixels: every `step`-th column and row from 0, and the last ones.
struct MeshGrid
{
    int width = 0; // of the image
    int height = 0;
    int step = 1;
    int columns = 0; // sampled columns and rows
    int rows = 0;
    int Column(int i) const;
    int Row(int j) const;
};

// The finest grid of `width` x `height` pixels with at most `budget` vertices (at least 2 x 2).
MeshGrid GridFor(int width, int height, qint64 budget);

// The files of one mesh, written to temporary files by Write and put in place by Commit (in
// the order written, the file that names the others last, all or none); dropped uncommitted,
// they vanish.
class MeshFiles
{
public:
    MeshFiles();
    ~MeshFiles();
    // As ExportMesh, without putting the files in place.
    bool Write(const QString &path, const HeightMap &heights, const QImage &image, const MeshOptions &options,
               Failure *why);
    bool Commit(Failure *why);
    // The files written, for a caller that puts them in place together with files of its own.
    std::vector<imgtools::PendingFile *> Pending() const;

private:
    std::vector<std::unique_ptr<imgtools::PendingFile>> m_files;
};

// Writes the mesh of `heights` coloured or textured by `image` (same size) to
// `path`, whose extension names the format. OBJ also writes `<name>.mtl` and `<name>.png`
// beside it; an export whose files would be one file (through links) is refused. Every file
// goes through a temporary file; on failure nothing at the paths has changed and `why` says
// what failed.
bool ExportMesh(const QString &path, const HeightMap &heights, const QImage &image,
                const MeshOptions &options, Failure *why = nullptr);

} // namespace relief
