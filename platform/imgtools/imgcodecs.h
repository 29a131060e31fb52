// Direct codecs of the image-file layer: PNG and uncompressed 24/32-bit BMP, decoded straight
// into a 24-bit bitmap whose memory is reused when it already has the size (JPEG has its own
// in framecheck.h). 8-bit RGB PNG, the commonest kind, is inflated whole with libdeflate and
// unfiltered in place; other PNG goes through libpng's BGR transform. Each gives the pixels and
// resolution that Qt's own readers give; a file with anything they do not reproduce (alpha,
// 16 bits, colour profiles, text, other BMP kinds) is left to Qt's readers, except the PNG
// kinds that Qt's reader gets wrong, which are always read here.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QString>

#include <cstdint>

namespace imgtools::codecs {

enum class Outcome
{
    Read,      // the bitmap holds the file's picture
    Failed,    // the file is damaged or too large; `error` says why
    NotHandled // the file is left to Qt's readers (the stream is where it was)
};

// The turn that the first EXIF block of a JPEG file asks for (its orientation tag), as Qt's
// reader reports it.
QImageIOHandler::Transformations JpegOrientation(const QByteArray &data);

// Largest bitmap a decoder allocates, in bytes.
std::int64_t AllocationLimit();

// A Format_BGR888 bitmap of the size in `buffer`, reusing its memory when it has the size and
// is not shared; resolution and colour space reset to a new image's. False when it cannot be
// allocated or exceeds the allocation limit.
bool PrepareBitmap(QImage &buffer, int width, int height);

enum class PngKinds
{
    Any,      // every kind that the direct decoder reads
    QtMisread // only the kinds whose pixels Qt's reader gets wrong; the rest is NotHandled
};

// `data` is the whole file, whose structure LooksComplete has checked. On Read, `buffer` holds
// the picture; otherwise its content is unspecified.
// ReadPng may move the image data within `data` when it reads the file itself (Read or Failed).
// A PNG read here has the pixels, resolution, colour space and text that Qt's reader gives,
// or for a kind that it gets wrong, the file's pixels with any alpha dropped (every pixel keeps
// the colour stored under its alpha, as the image layer gives all pictures).
Outcome ReadPng(QByteArray &data, QImage &buffer, QString &error, PngKinds kinds = PngKinds::Any);
Outcome ReadBmp(const QByteArray &data, QImage &buffer, QString &error);

// Writes `image` (Format_BGR888) to `device` as the 24-bit BMP file that Qt's writer makes of
// it, row by row from the bitmap. False when the device refuses data.
bool WriteBmp(QIODevice &device, const QImage &image);

} // namespace imgtools::codecs
