#include "codec.h"

#include <csetjmp>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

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

bool DecodeJpeg(const QByteArray &data, QImage &image, Failure *why)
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
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(data.constData()),
                 (unsigned long)(data.size()));
    jpeg_read_header(&info, TRUE);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&info);
    const qint64 width = info.output_width, height = info.output_height;
    if (width * height * 3 > AllocationLimit()) {
        jpeg_destroy_decompress(&info);
        *why = Failure(Failure::Cause::PictureTooLarge,
                       QStringLiteral("the picture is too large (%1 x %2)").arg(width).arg(height));
        return false;
    }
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
