/*
 * Turns height fields in layers or micrometres into maps of height codes. ReadFineHeights loads a
 * file and hands it to FineCodes, which checks its size and scales the values by one common
 * factor. LevelledCodes starts from an existing map instead and subtracts the difference between a
 * field before and after levelling, converted to codes. Input that does not fit gives nothing, or
 * in LevelledCodes the source map.
 */
#include "FineHeightsFile.h"

#include "HeightFiles.h"

#include <QFileInfo>

#include <algorithm>

#include <memory>
#include <vector>

namespace viewer {

std::optional<relief::HeightMap> FineCodes(const metrology::HeightField &field, QSize mapSize,
                                           const std::optional<relief::Calibration> &calibration)
{
    if (field.width != mapSize.width() || field.height != mapSize.height() || field.width <= 0 ||
        field.height <= 0 || field.z.size() != std::size_t(field.width) * std::size_t(field.height))
        return std::nullopt;
    double perValue = relief::kCodesPerLayer;
    if (field.calibrated) {
        // Micrometres back to layers with the focus step they were written with; a file that
        // does not name it takes the relief's.
        const double umPerLayer = field.umPerLayer > 0.0                ? field.umPerLayer
                                  : calibration && calibration->Valid() ? calibration->umPerLayer
                                                                        : 0.0;
        // Without a positive step, micrometres cannot be turned into layers. The negated test
        // refuses NaN as well.
        if (!(umPerLayer > 0.0))
            return std::nullopt;
        // With 5 codes per layer and a step of 2.5 µm the factor is 2: a height of 10 µm is layer
        // 4 and gets code 20.
        perValue = relief::kCodesPerLayer / umPerLayer;
    }
    auto codes = std::make_shared<std::vector<float>>(field.z.size());
    for (std::size_t k = 0; k < field.z.size(); ++k)
        (*codes)[k] = static_cast<float>(field.z[k] * perValue);
    return relief::HeightMap(field.width, field.height, std::move(codes));
}

std::optional<relief::HeightMap> ReadFineHeights(const QString &path, QSize mapSize,
                                                 const std::optional<relief::Calibration> &calibration)
{
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return std::nullopt;
    const std::optional<metrology::HeightField> field = metrology::ReadGsf(path, nullptr);
    if (!field)
        return std::nullopt;
    return FineCodes(*field, mapSize, calibration);
}

relief::HeightMap LevelledCodes(const relief::HeightMap &source, const metrology::HeightField &original,
                                const metrology::HeightField &levelled)
{
    const int w = source.width();
    const int h = source.height();
    // The fields must be one pixel smaller than the map each way: a 101 x 81 map goes with 100 x
    // 80 fields.
    if (original.width != w - 1 || original.height != h - 1 || levelled.width != original.width ||
        levelled.height != original.height || original.width <= 0 || original.height <= 0 ||
        original.z.size() != levelled.z.size())
        return source;
    const double perValue = relief::kCodesPerLayer /
                            (original.calibrated && original.umPerLayer > 0.0 ? original.umPerLayer : 1.0);
    const auto form = [&](int x, int y) { return original.at(x, y) - levelled.at(x, y); };
    // The form one step beyond the field's edge, carried on from its last two pixels: exact for
    // a plane, so that a levelled plane stays flat to the map's edge.
    const auto formAt = [&](int x, int y) {
        // Past the edge the last difference is added once more: a form ending in 3, 5 continues
        // with 7. In the corner the x and y differences are both added. A field one pixel wide has
        // no difference to carry on, so its edge value is repeated.
        const int fx = std::min(x, original.width - 1);
        const int fy = std::min(y, original.height - 1);
        double f = form(fx, fy);
        if (x > fx && fx > 0)
            f += form(fx, fy) - form(fx - 1, fy);
        if (y > fy && fy > 0)
            f += form(fx, fy) - form(fx, fy - 1);
        return f;
    };
    auto codes = std::make_shared<std::vector<float>>(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            (*codes)[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                static_cast<float>(source.At(y, x) - formAt(x, y) * perValue);
    return relief::HeightMap(w, h, std::move(codes));
}

} // namespace viewer
