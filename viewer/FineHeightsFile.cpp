#include "FineHeightsFile.h"

#include "HeightFiles.h"

#include <QFileInfo>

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
        if (!calibration || !calibration->Valid())
            return std::nullopt;
        perValue = relief::kCodesPerLayer / calibration->umPerLayer;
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

} // namespace viewer
