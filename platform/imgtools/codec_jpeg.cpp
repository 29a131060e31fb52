#include "codec.h"

#include "diskfile.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <memory>

namespace imgtools::codecs {
namespace {

// libjpeg reports through an error manager: errors jump back to the decoding call, warnings
// that lose data end the decoding the same way.
struct JpegErrors
{
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpegError(j_common_ptr info)
{
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->back, 1);
}

void jpegMessage(j_common_ptr info, int level)
{
    if (level < 0 && JpegWarningLosesData(info->err->msg_code))
        jpegError(info);
}

// Adobe's CMYK JPEGs store the inks inverted, so each colour is the ink value scaled by black.
void cmykRowToBgr(const JSAMPLE *cmyk, uchar *bgr, int width)
{
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const int k = cmyk[3];
        bgr[0] = uchar(cmyk[2] * k / 255);
        bgr[1] = uchar(cmyk[1] * k / 255);
        bgr[2] = uchar(cmyk[0] * k / 255);
    }
}

// libjpeg's input from a file, a chunk at a time: the file is never held whole. Its end
// gives an end marker and libjpeg's warning of a premature end, which loses data.
struct FileSource
{
    jpeg_source_mgr manager;
    const RegularFile *file;
    JOCTET buffer[1 << 16];
};

void sourceInit(j_decompress_ptr) {}
void sourceTerm(j_decompress_ptr) {}

boolean sourceFill(j_decompress_ptr info)
{
    auto *source = reinterpret_cast<FileSource *>(info->src);
    const qint64 got = source->file->Read(reinterpret_cast<char *>(source->buffer), sizeof source->buffer);
    if (got < 0)
        ERREXIT(info, JERR_FILE_READ);
    if (got <= 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        source->manager.bytes_in_buffer = 2;
    } else {
        source->manager.bytes_in_buffer = std::size_t(got);
    }
    source->manager.next_input_byte = source->buffer;
    return TRUE;
}

void sourceSkip(j_decompress_ptr info, long count)
{
    jpeg_source_mgr &manager = *info->src;
    while (count > long(manager.bytes_in_buffer)) {
        count -= long(manager.bytes_in_buffer);
        sourceFill(info);
    }
    if (count > 0) {
        manager.next_input_byte += count;
        manager.bytes_in_buffer -= std::size_t(count);
    }
}

// The turn that the first EXIF block asks for, from the markers libjpeg saved.
QImageIOHandler::Transformations savedOrientation(const jpeg_decompress_struct &info)
{
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6 ||
            std::memcmp(marker->data, "Exif\0\0", 6) != 0)
            continue;
        const unsigned length = marker->data_length + 2;
        QByteArray segment("\xFF\xD8\xFF\xE1", 4);
        segment += char(length >> 8);
        segment += char(length & 0xFF);
        segment.append(reinterpret_cast<const char *>(marker->data), qsizetype(marker->data_length));
        return JpegOrientation(segment);
    }
    return QImageIOHandler::TransformationNone;
}

// Bytes of the coefficient buffers that a progressive decode keeps for the whole picture.
std::int64_t wholeCoefficientBytes(const jpeg_decompress_struct &info)
{
    if (!info.progressive_mode)
        return 0;
    std::int64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info &component = info.comp_info[c];
        const std::int64_t h = component.h_samp_factor, v = component.v_samp_factor;
        bytes += (std::int64_t(component.width_in_blocks) + h - 1) / h * h *
                 ((std::int64_t(component.height_in_blocks) + v - 1) / v * v) * std::int64_t(sizeof(JBLOCK));
    }
    return bytes;
}

} // namespace

bool JpegComplete(const QByteArray &data, Failure *why)
{
    // The main image's last scan must be followed by the end-of-image marker; inside
    // entropy-coded data 0xFF is always stuffed, so the markers cannot occur by chance.
    const qsizetype lastScan = data.lastIndexOf("\xFF\xDA");
    const qsizetype lastEnd = data.lastIndexOf("\xFF\xD9");
    if (lastScan < 0 || lastEnd < lastScan)
        return Refuse(why, "JPEG data ends early");
    return true;
}

bool JpegWarningLosesData(int code)
{
    switch (code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
        return false;
    default:
        return true;
    }
}

bool DecodeJpeg(const RegularFile &file, QImage &image, Failure *why, QImageIOHandler::Transformations *turn)
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegError;
    errors.manager.emit_message = jpegMessage;
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&info);
        *why = Failure(Failure::Cause::Damaged, QString::fromLatin1(errors.message));
        return false;
    }
    jpeg_create_decompress(&info);
    const auto source = std::make_unique<FileSource>();
    source->file = &file;
    source->manager.init_source = sourceInit;
    source->manager.fill_input_buffer = sourceFill;
    source->manager.skip_input_data = sourceSkip;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = sourceTerm;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = nullptr;
    info.src = &source->manager;
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    *turn = savedOrientation(info);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&info);
    const qint64 width = info.output_width, height = info.output_height;
    // The bitmap and what libjpeg keeps of the picture besides it share the allocation limit;
    // libjpeg's own allocations are held to what the bitmap leaves (it has no backing store,
    // so going beyond ends the decoding with its error).
    const std::int64_t bitmap = (width * 3 + 3) / 4 * 4 * height;
    if (bitmap + wholeCoefficientBytes(info) > AllocationLimit()) {
        jpeg_destroy_decompress(&info);
        *why = Failure(Failure::Cause::PictureTooLarge,
                       QStringLiteral("the picture is too large (%1 x %2)").arg(width).arg(height));
        return false;
    }
    info.mem->max_memory_to_use = long(AllocationLimit() - bitmap);
    jpeg_start_decompress(&info);
    if (!PrepareBitmap(image, int(width), int(height))) {
        jpeg_destroy_decompress(&info);
        *why = Failure(Failure::Cause::OutOfMemory, QStringLiteral("not enough memory for the picture"));
        return false;
    }
    JSAMPARRAY cmykRow = cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                          JDIMENSION(width * 4), 1)
                              : nullptr;
    while (info.output_scanline < info.output_height) {
        uchar *row = image.scanLine(int(info.output_scanline));
        if (cmyk) {
            jpeg_read_scanlines(&info, cmykRow, 1);
            cmykRowToBgr(cmykRow[0], row, int(width));
        } else {
            JSAMPROW rows[1] = {row};
            jpeg_read_scanlines(&info, rows, 1);
        }
    }
    // Reading on to the end marker reports data missing after the last row.
    jpeg_finish_decompress(&info);
    // The resolution of the JFIF header, as Qt's reader gives it: the files written of the
    // frame carry it, whatever screen the reading process has.
    if (info.density_unit == 1) {
        image.setDotsPerMeterX(int(100. * info.X_density / 2.54));
        image.setDotsPerMeterY(int(100. * info.Y_density / 2.54));
    } else if (info.density_unit == 2) {
        image.setDotsPerMeterX(int(100. * info.X_density));
        image.setDotsPerMeterY(int(100. * info.Y_density));
    }
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace imgtools::codecs
