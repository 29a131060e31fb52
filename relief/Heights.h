// The height map of a result: a 24-bit picture whose grey level is the height code.
#pragma once

#include <cstdint>

namespace relief {

// Height of a pixel of a 24-bit height map: the integer mean of its three bytes (0..255).
inline int PixelHeight(const std::uint8_t *pixel)
{
    return (pixel[0] + pixel[1] + pixel[2]) / 3;
}

} // namespace relief
