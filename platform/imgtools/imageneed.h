// What reading an image file takes, found from its header before any pixel is decoded: a run
// plans its memory from it, and a header that asks for more than the image layer allows is
// refused before it costs anything.
#pragma once

#include "imgtools.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace imgtools {

class RegularFile;

// How a file reaches its decoder.
enum class ImageSource
{
    Jpeg,      // streamed through libjpeg
    WholeFile, // read whole first (PNG, BMP, GIF: their checks and decoders need all of it)
    BmpRows,   // plain 24- and 32-bit BMP with the direct decoders: rows read straight into the bitmap
    QtStream,  // streamed through Qt's readers (TIFF and the rest)
};

struct ImageNeed
{
    ImageSource source = ImageSource::QtStream;
    // The size of the bitmap it gives; 0 when the header does not tell (the need is then the
    // file bytes held, if any).
    int width = 0, height = 0;
    // Bytes of the file that the picture takes (the header's extent, at most the file), held
    // while it is decoded when it is read whole (WholeFile).
    std::int64_t fileBytes = 0;
    // Memory while it is decoded: bitmap, file bytes held and the decoder's buffers.
    std::int64_t peakBytes = 0;
    // Memory afterwards, by a reader that keeps its buffers for the next file.
    std::int64_t keptBytes = 0;
    // Its decoding may share out over threads when ReadNativeImage is given a ParallelFor (the
    // rows of a plain BMP; 8-bit RGB PNG, whose image data does where it comes in pieces).
    bool shared = false;
    bool Known() const { return width > 0 && height > 0; }
    // Reading it stays within the image layer's allocation limit (kAllocationLimitMb).
    bool Fits() const;
};

// From the header of the open `file` (its position is left where it was): false, with the
// system's reason, only when the file cannot be read; a header that does not tell the size
// gives a need that is not Known.
bool MeasureImage(const RegularFile &file, ImageNeed &need, Failure *error, Decoders decoders);
// The same for a native file name; false also for what is no regular file.
bool MeasureImage(const QByteArray &nativeName, ImageNeed &need, Failure *error = nullptr,
                  Decoders decoders = Decoders::Direct);

// The reason given for a picture whose need does not fit.
Failure TooLargeReason(const ImageNeed &need);

} // namespace imgtools
