// The height map of a result: a 24-bit picture whose grey level is the height code, and the
// finer heights beside it.
#pragma once

#include <QFileInfo>
#include <QString>

#include <cstdint>

namespace relief {

// Height of a pixel of a 24-bit height map: the integer mean of its three bytes (0..255).
inline int PixelHeight(const std::uint8_t *pixel)
{
    return (pixel[0] + pixel[1] + pixel[2]) / 3;
}

// The file of heights between layers of the image `source`, beside its relief model: folder +
// base name + "_heights.gsf" (a Gwyddion Simple Field), as ModelFileName names the model.
inline QString HeightsFileName(const QString &source, const QString &folder)
{
    return folder + QFileInfo(source).completeBaseName() + QStringLiteral("_heights.gsf");
}

} // namespace relief
