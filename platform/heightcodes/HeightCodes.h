// The relief's height codes: a height map stores layer k of a stack as the grey level
// kCodesPerLayer × k, which saturates at 255, so layers from kTopLayerIndex on share the top
// level. The stack writes these codes and the synthetic specimen's truth map predicts them, so
// both take them from here, below either.
#pragma once

#include <algorithm>
#include <cstdint>

namespace heightcodes {

inline constexpr int kCodesPerLayer = 5;
// Layers 0 .. kTopLayerIndex each have a level of their own.
inline constexpr int kDistinctLevels = 52;
inline constexpr int kTopLayerIndex = kDistinctLevels - 1;
static_assert(kCodesPerLayer * kTopLayerIndex <= 255 && kCodesPerLayer * kDistinctLevels > 255,
              "the top layer index is the last whose code fits a byte");

// Grey level of layer `layer` (0 and up) in a height map.
constexpr std::uint8_t LayerCode(int layer)
{
    return std::uint8_t(std::min(kCodesPerLayer * std::max(layer, 0), 255));
}

} // namespace heightcodes
