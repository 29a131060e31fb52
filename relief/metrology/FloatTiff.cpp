/*
 * Turns a height field into the bytes of a TIFF and back, with libtiff working on a byte array
 * instead of a disk file. Both directions put a MemoryFile behind a TIFF handle through the
 * callbacks below and leave closing to the handle's destructor. The writer sets the tags, then the
 * rows, and takes the bytes after the close; the reader checks the tags before it makes the field
 * and fills it row by row. The resolution tags carry the pixel size, so a calibrated field comes
 * back calibrated.
 */
#include "FloatTiff.h"

#include <tiffio.h>

#include <cmath>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace metrology {
namespace {

// libtiff reads and writes through these over a byte array in memory.
struct MemoryFile
{
    QByteArray bytes;
    toff_t position = 0;
};

// A read that reaches past the end is cut short: at position 90 of 100 bytes, a request for 20
// gives 10. The short count tells libtiff that the data ran out.
tsize_t readMemory(thandle_t handle, tdata_t data, tsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    const toff_t available =
        toff_t(file->bytes.size()) > file->position ? file->bytes.size() - file->position : 0;
    const tsize_t count = tsize_t(std::min<toff_t>(toff_t(size), available));
    std::memcpy(data, file->bytes.constData() + file->position, std::size_t(count));
    file->position += toff_t(count);
    return count;
}

// Writes at the current position and grows the array only when the end lies beyond it, since
// libtiff seeks back to fill in offsets within bytes already written.
tsize_t writeMemory(thandle_t handle, tdata_t data, tsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    const toff_t end = file->position + toff_t(size);
    if (end > toff_t(file->bytes.size()))
        file->bytes.resize(qsizetype(end));
    std::memcpy(file->bytes.data() + file->position, data, std::size_t(size));
    file->position = end;
    return size;
}

toff_t seekMemory(thandle_t handle, toff_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(handle);
    toff_t base = 0;
    if (whence == SEEK_CUR)
        base = file->position;
    else if (whence == SEEK_END)
        base = toff_t(file->bytes.size());
    file->position = base + offset;
    return file->position;
}

// The MemoryFile belongs to the function that opened the handle, so there is nothing to release; 0
// reports success.
int closeMemory(thandle_t)
{
    return 0;
}

toff_t sizeMemory(thandle_t handle)
{
    return toff_t(static_cast<MemoryFile *>(handle)->bytes.size());
}

// 0 means that no mapping is offered, so libtiff goes through readMemory instead.
int mapMemory(thandle_t, tdata_t *, toff_t *)
{
    return 0;
}

void unmapMemory(thandle_t, tdata_t, toff_t) {}

struct TiffCloser
{
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// The handle keeps the address of `file`, so `file` must be declared before the handle and outlive
// it: closing still calls the callbacks.
Tiff open(MemoryFile &file, const char *mode)
{
    return Tiff(TIFFClientOpen("heights", mode, &file, readMemory, writeMemory, seekMemory, closeMemory,
                               sizeMemory, mapMemory, unmapMemory));
}

constexpr double kMicrometresPerCentimetre = 1e4;

} // namespace

QByteArray FloatTiffBytes(const HeightField &field, QString *why)
{
    MemoryFile file;
    {
        // This inner block ends the handle's life before `file.bytes` is returned. TIFFClose
        // writes out the remaining data and the directory; bytes taken earlier would be no
        // complete TIFF.
        const Tiff tiff = open(file, "w");
        if (!tiff) {
            if (why)
                *why = QStringLiteral("libtiff cannot start the file");
            return {};
        }
        TIFF *t = tiff.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(field.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(field.height));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // The default strip size is worked out from the length of a row, so the width and sample
        // tags must be set before it.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
        if (field.calibrated) {
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            // Resolution is in pixels per centimetre: a pixel of 2 µm gives 10000 / 2 = 5000, and
            // the reader gets 10000 / 5000 = 2 back.
            TIFFSetField(t, TIFFTAG_XRESOLUTION, float(kMicrometresPerCentimetre / field.dx));
            TIFFSetField(t, TIFFTAG_YRESOLUTION, float(kMicrometresPerCentimetre / field.dy));
        }
        std::vector<float> row(std::size_t(std::max(field.width, 0)));
        for (int y = 0; y < field.height; ++y) {
            for (int x = 0; x < field.width; ++x)
                row[std::size_t(x)] = float(field.at(x, y));
            if (TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0) < 0) {
                if (why)
                    *why = QStringLiteral("libtiff cannot write row %1").arg(y);
                return {};
            }
        }
    }
    return file.bytes;
}

std::optional<HeightField> ParseFloatTiff(const QByteArray &bytes, QString *why)
{
    auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    MemoryFile file;
    file.bytes = bytes;
    const Tiff tiff = open(file, "r");
    if (!tiff)
        return fail(QStringLiteral("no TIFF"));
    std::uint32_t width = 0, height = 0;
    // `bits` starts at 0 so that a file without that tag is refused; a file without a sample
    // format counts as unsigned integers and is refused too.
    std::uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    // The scanline size must be exactly four bytes a pixel because TIFFReadScanline fills `row`,
    // which has room for `width` floats and no more.
    if (bits != 32 || samples != 1 || format != SAMPLEFORMAT_IEEEFP || width == 0 || height == 0 ||
        qint64(width) * height > (qint64(1) << 29) || TIFFScanlineSize(tiff.get()) != tmsize_t(width) * 4)
        return fail(QStringLiteral("not one 32-bit float sample a pixel"));
    HeightField field = MakeField(int(width), int(height));
    // A calibrated field is written with its pixel size as the resolution (and micrometres as
    // its heights); a file without one holds layers on a grid of pixels.
    std::uint16_t unit = RESUNIT_NONE;
    float xResolution = 0.0f, yResolution = 0.0f;
    // Without a centimetre unit and two finite resolutions above zero, the field stays
    // uncalibrated with pixels of size 1.
    if (TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit) && unit == RESUNIT_CENTIMETER &&
        TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &xResolution) &&
        TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &yResolution) && std::isfinite(xResolution) &&
        std::isfinite(yResolution) && xResolution > 0.0f && yResolution > 0.0f) {
        field.calibrated = true;
        field.dx = kMicrometresPerCentimetre / xResolution;
        field.dy = kMicrometresPerCentimetre / yResolution;
    }
    std::vector<float> row(width);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff.get(), row.data(), y, 0) < 0)
            return fail(QStringLiteral("row %1 cannot be read").arg(y));
        for (std::uint32_t x = 0; x < width; ++x)
            field.at(int(x), int(y)) = row[x];
    }
    // `umPerLayer` is still 0 here, as no tag carries the layer step.
    return field;
}

} // namespace metrology
