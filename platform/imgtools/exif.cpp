/*
 * Finds how a JPEG must be turned for display. JpegOrientation walks the marker segments from
 * offset 2, taking the start marker for granted, and hands the first EXIF payload to
 * exifOrientation, which reads it as a TIFF structure. Missing or malformed data at either stage
 * means no transformation, never an error.
 */
#include "codec.h"

#include <cstdint>
#include <cstring>

namespace imgtools::codecs {
namespace {

// Orientation tag of an EXIF block (APP1 after "Exif\0\0"): 1..8, or 1 when absent.
int exifOrientation(const std::uint8_t *data, std::size_t size)
{
    // Six signature bytes plus the 8-byte TIFF header, so u32(4) and the length - 2 below stay in
    // range.
    if (size < 6 + 8 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return 1;
    const std::uint8_t *tiff = data + 6;
    const std::size_t length = size - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 1;
    const auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at] | tiff[at + 1] << 8) : unsigned(tiff[at] << 8 | tiff[at + 1]);
    };
    const auto u32 = [&](std::size_t at) {
        return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                      : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
    };
    const std::uint32_t ifd = u32(4);
    if (ifd > length - 2)
        return 1;
    const unsigned entries = u16(ifd);
    for (unsigned k = 0; k < entries; ++k) {
        // Directory entries are 12 bytes each and follow the 2-byte count: with ifd 8, entry 1
        // starts at 22.
        const std::size_t entry = ifd + 2 + std::size_t(k) * 12;
        if (entry + 12 > length)
            return 1;
        if (u16(entry) == 0x0112) {
            // A 16-bit value sits in the first two bytes of the entry's value field in either byte
            // order.
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

} // namespace

QImageIOHandler::Transformations JpegOrientation(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    const std::size_t size = std::size_t(data.size());
    // The segments before the first scan; the first EXIF block holds the orientation.
    for (std::size_t at = 2; at + 4 <= size && bytes[at] == 0xFF;) {
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length counts its own two bytes but not the marker: 16 at offset 2 puts the next
        // marker at 20.
        const std::size_t length = std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length < 2 || at + 2 + length > size)
            break;
        if (marker == 0xE1 && length >= 8 && std::memcmp(bytes + at + 4, "Exif\0\0", 6) == 0) {
            // Indexed by the tag value; slot 0 only fills the gap, since exifOrientation returns 1
            // to 8.
            static constexpr QImageIOHandler::Transformations kByTag[9] = {
                QImageIOHandler::TransformationNone,     QImageIOHandler::TransformationNone,
                QImageIOHandler::TransformationMirror,   QImageIOHandler::TransformationRotate180,
                QImageIOHandler::TransformationFlip,     QImageIOHandler::TransformationFlipAndRotate90,
                QImageIOHandler::TransformationRotate90, QImageIOHandler::TransformationMirrorAndRotate90,
                QImageIOHandler::TransformationRotate270};
            return kByTag[exifOrientation(bytes + at + 4, length - 2)];
        }
        at += 2 + length;
    }
    return QImageIOHandler::TransformationNone;
}

} // namespace imgtools::codecs
