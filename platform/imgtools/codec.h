// The codecs of the image-file layer, one file each: JPEG (codec_jpeg.cpp, libjpeg), PNG
// (codec_png.cpp), uncompressed 24/32-bit BMP (codec_bmp.cpp), the GIF completeness check
// (codec_gif.cpp) and the EXIF orientation (exif.cpp); codec.cpp holds what they share.
//
// JPEG, PNG and BMP decode straight into a 24-bit bitmap whose memory is reused when it
// already has the size. 8-bit RGB PNG, the commonest kind, is inflated whole with libdeflate
// and unfiltered in place; other PNG goes through libpng's BGR transform. Each gives the pixels
// and resolution that Qt's own readers give; a file with anything they do not reproduce (alpha,
// 16 bits, colour profiles, text, other BMP kinds) is left to Qt's readers, except the PNG
// kinds that Qt's reader gets wrong, which are always read here.
//
// Qt's decoders fill the rows of a picture whose data ends early (a grey or black band) and at
// most warn, so the completeness checks decide, for every decoder that reads frames, whether a
// file is readable.
#pragma once

#include "Failure.h"
#include "imgtools.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QString>

#include <cstdint>

namespace imgtools {
class RegularFile;
}

namespace imgtools::codecs {

enum class Outcome
{
    Read,      // the bitmap holds the file's picture
    Failed,    // the file is damaged or too large; `error` says why
    NotHandled // the file is left to Qt's readers (the stream is where it was)
};

// ---- shared (codec.cpp) -------------------------------------------------------------------------

// Largest bitmap a decoder allocates, in bytes.
std::int64_t AllocationLimit();

// A Format_BGR888 bitmap of the size in `buffer`, reusing its memory when it has the size and
// is not shared; resolution and colour space reset to a new image's. False when it cannot be
// allocated or exceeds the allocation limit.
bool PrepareBitmap(QImage &buffer, int width, int height);

// False, with the reason, when the file's own structure shows that data is missing: a BMP whose
// pixel data, plain or run-length encoded, ends early; a JPEG with no end marker after its last
// scan; a PNG with no end chunk after its image data; a GIF whose blocks end early.
bool LooksComplete(const QByteArray &data, Failure *why);

// A damaged file, `text` saying how; false.
bool Refuse(Failure *why, const char *text);

// ---- JPEG (codec_jpeg.cpp, exif.cpp) ------------------------------------------------------------

bool JpegComplete(const QByteArray &data, Failure *why);

// Whether a libjpeg warning (its message code) means that pixels were lost or guessed. Notices
// of oddities that lose nothing (extraneous bytes before a marker, an unknown JFIF revision, a
// bad ICC marker, which is not used) do not.
bool JpegWarningLosesData(int code);

// Decodes a JPEG file into Format_BGR888 with libjpeg, streamed from the file's position, into
// `image`'s own memory when it already has the size and is not shared; `turn` is what its EXIF
// orientation asks for. False, with the decoder's message, when the file cannot be decoded,
// when the decoder reports lost data (the file ending early among them), or when the picture
// and the decoder's buffers would take more than the image layer's allocation limit; `image`
// may then hold part of the picture.
bool DecodeJpeg(const RegularFile &file, QImage &image, Failure *why, QImageIOHandler::Transformations *turn);

// The turn that the first EXIF block of a JPEG file asks for (its orientation tag), as Qt's
// reader reports it.
QImageIOHandler::Transformations JpegOrientation(const QByteArray &data);

// ---- PNG (codec_png.cpp) ------------------------------------------------------------------------

bool PngComplete(const QByteArray &data, Failure *why);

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
// the colour stored under its alpha, as the image layer gives all pictures). `parallel` (empty:
// all on the calling thread) shares out the inflating of 8-bit RGB image data that comes in
// pieces standing alone, as WritePng writes it; the bitmap is the same.
Outcome ReadPng(QByteArray &data, QImage &buffer, Failure &error, PngKinds kinds = PngKinds::Any,
                const ParallelFor &parallel = {});

// ---- BMP (codec_bmp.cpp) ------------------------------------------------------------------------

bool BmpComplete(const QByteArray &data, Failure *why);

Outcome ReadBmp(const QByteArray &data, QImage &buffer, Failure &error);

// A plain BMP (ImageSource::BmpRows) read from `file` without holding it: BmpRowsComplete
// checks that the file holds every row, as BmpComplete does for the whole file; ReadBmpRows then
// reads the rows straight into the bitmap, in bands shared out through `parallel` (empty: all
// on the calling thread), and gives the bitmap that ReadBmp gives from the whole file.
bool BmpRowsComplete(const RegularFile &file, Failure *why);
bool ReadBmpRows(const RegularFile &file, QImage &buffer, Failure *why, const ParallelFor &parallel);

// What ReadBmpRows holds besides the bitmap, at most: the file rows of a 32-bit band.
constexpr std::int64_t kBmpRowChunkBytes = std::int64_t(1) << 20;

// Writes `image` (Format_BGR888) to `device` as the 24-bit BMP file that Qt's writer makes of
// it, row by row from the bitmap. False when the device refuses data.
bool WriteBmp(QIODevice &device, const QImage &image);

// ---- 24-bit pictures straight from their rows (codec_png.cpp, codec_tiff.cpp) -------------------

// Whether WritePng and WriteTiff write `image` as Qt's writers would: Format_BGR888 or
// Format_RGB888, with nothing that those put in a file besides the pixels and the resolution
// (a colour space, text, an offset).
bool WritesDirectly(const QImage &image);

// The PNG file of `image` (WritesDirectly), 8-bit RGB with the resolution that Qt's writer
// gives it, every row Paeth-filtered; `level` is EncodeOptions::pngLevel. The image data is deflated in
// blocks of rows, independent of each other and of `parallel`, which join into one zlib stream: each ends on
// a byte boundary with an empty stored block and goes into an IDAT chunk of its own. False when memory runs
// out.
bool WritePng(const QImage &image, int level, const ParallelFor &parallel, QByteArray &file);

// The uncompressed TIFF file of `image` (WritesDirectly) that Qt's writer makes of it, the same
// tags and strips, the rows put in place in the file's order. False when memory runs out or the
// picture exceeds the 4 GB that a TIFF file may hold.
bool WriteTiff(const QImage &image, const ParallelFor &parallel, QByteArray &file);

// A row of 3-byte pixels with the first and the third byte of each swapped (BGR and RGB), from
// `in` into `out`, which do not overlap.
void SwapRedBlue(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels);

// Runs the tasks through `parallel`, or one after the other when it is empty.
void ForEach(const ParallelFor &parallel, int count, const std::function<void(int task)> &task);

// ---- GIF (codec_gif.cpp) ------------------------------------------------------------------------

bool GifComplete(const QByteArray &data, Failure *why);

} // namespace imgtools::codecs
