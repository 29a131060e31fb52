// The height map of a result: a 24-bit picture whose grey level is the height code, and the
// finer heights beside it.
#pragma once

#include <QFileInfo>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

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

// The heights a relief is drawn, sampled and exported from, as height codes (5 x layer): the
// 24-bit map's whole codes, or the finer heights between layers when the result has them. Cheap
// to copy; converts from the map so that callers that have only the map keep passing it.
class HeightMap
{
public:
    HeightMap() = default;
    // `map` in any format; read as Format_BGR888.
    HeightMap(const QImage &map) : m_map(map.convertToFormat(QImage::Format_BGR888)) {}
    // `codes` row by row from the top, `width` x `height` of them.
    HeightMap(int width, int height, std::shared_ptr<const std::vector<float>> codes)
        : m_width(width), m_height(height), m_codes(std::move(codes))
    {
    }

    bool Fine() const { return m_codes != nullptr; }
    int width() const { return m_codes ? m_width : m_map.width(); }
    int height() const { return m_codes ? m_height : m_map.height(); }
    float At(int row, int column) const
    {
        if (m_codes)
            return (*m_codes)[static_cast<std::size_t>(row) * static_cast<std::size_t>(m_width) +
                              static_cast<std::size_t>(column)];
        return static_cast<float>(PixelHeight(m_map.constScanLine(row) + 3 * column));
    }

private:
    QImage m_map;
    int m_width = 0;
    int m_height = 0;
    std::shared_ptr<const std::vector<float>> m_codes;
};

} // namespace relief
