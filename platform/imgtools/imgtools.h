// Image-file layer: reads and writes image files as 24-bit bitmaps (QImage::Format_BGR888).
// Every function reports success; a failed call leaves its output untouched.
#pragma once

#include "Failure.h"

#include <QImage>
#include <QString>

#include <functional>

namespace imgtools {

// Runs task(0) ... task(count - 1) on any threads and returns when all have run. The tasks start
// in increasing order (each thread takes the next task not yet taken), so a task may wait for
// an earlier one, which is running or done. The tasks do not throw. The image layer has no
// threads of its own: a caller that has a pool gives its work out through this.
using ParallelFor = std::function<void(int count, const std::function<void(int task)> &task)>;

// The compression level of a PNG file: 0 stores the rows; 1, the default, takes zlib's runs
// alone, which on photographs comes within a few percent of zlib's level 6 in a fraction of
// its time; 2 to 9 are zlib's levels for filtered data, ever slower (on photographs only 6 and
// above give smaller files than 1).
constexpr int kDefaultPngLevel = 1;

struct EncodeOptions
{
    int pngLevel = kDefaultPngLevel;
    // How PNG and TIFF share their work out; empty: all of it on the calling thread. The file's
    // bytes are the same either way.
    ParallelFor parallel;
};

// Most memory that reading one picture may take, in megabytes: its bitmap, the file's bytes
// while they are held and the decoder's own buffers together (a hostile header cannot make us
// allocate more). Headers are measured before anything is allocated (imageneed.h).
constexpr int kAllocationLimitMb = 1024;

// Decoders a read may use: PNG and BMP straight into the 24-bit bitmap where the file allows it
// and Qt's readers otherwise, or Qt's readers alone. Both give the same bitmap. JPEG always goes
// through libjpeg, and the PNG kinds whose pixels Qt's reader gets wrong through libpng.
enum class Decoders
{
    Direct,
    QtReaders
};

// Reads `fileName` (BMP, JPEG, PNG, TIFF; EXIF orientation applied) into `bmp` as Format_BGR888.
// A missing, unreadable, truncated or oversized file, one whose decoder reports lost data, or a
// path that is no regular file (a FIFO, a device) gives false, `bmp` unchanged and, if asked, a
// short reason in `error`.
bool LoadImage(const QString &fileName, QImage &bmp, Failure *error = nullptr,
               Decoders decoders = Decoders::Direct);
// The same for a native file name (bytes as the system holds them, which need not be UTF-8).
bool LoadNativeImage(const QByteArray &nativeName, QImage &bmp, Failure *error = nullptr,
                     Decoders decoders = Decoders::Direct);

// As LoadImage, but decodes into `buffer`'s own memory when it already has the picture's size
// and format and is not shared, so that a series of frames needs no fresh bitmap for each. On
// failure the content of `buffer` is unspecified.
bool ReadImage(const QString &fileName, QImage &buffer, Failure *error = nullptr,
               Decoders decoders = Decoders::Direct);
// `fileBuffer`, when given, holds the file's bytes while they are decoded (PNG and the BMP kinds
// that are read whole; other formats are streamed from the file) and keeps its memory for the
// next read. `parallel`, when given, shares out the decoding of one picture where the format
// allows it (the rows of a plain BMP, 8-bit RGB PNG as SaveImage writes it); the bitmap is the same.
bool ReadNativeImage(const QByteArray &nativeName, QImage &buffer, Failure *error = nullptr,
                     Decoders decoders = Decoders::Direct, QByteArray *fileBuffer = nullptr,
                     const ParallelFor &parallel = {});

// Writes `bmp` in the format its extension names (.bmp as lossless 24-bit, .jpg/.jpeg, .png,
// .tif/.tiff). The file reaches the disk whole or not at all (see diskfile.h): a failure leaves
// an existing file as it was and gives false with the codec's or the system's reason.
bool SaveImage(const QString &fileName, const QImage &bmp, Failure *error = nullptr,
               const EncodeOptions &options = {});
bool SaveNativeImage(const QByteArray &nativeName, const QImage &bmp, Failure *error = nullptr,
                     const EncodeOptions &options = {});

// The bytes SaveImage writes for `fileName`: false with the reason for an unknown format, an
// empty picture or a codec error. 24-bit pictures (Format_BGR888, Format_RGB888) without a
// colour space, text or offset go to PNG and TIFF straight from their rows, the PNG deflated in
// independent blocks that join into one stream; other pictures, and JPEG always, go through
// Qt's writers.
bool EncodeImage(const QString &fileName, const QImage &bmp, QByteArray &bytes, Failure *error = nullptr,
                 const EncodeOptions &options = {});

class PendingFile;

// The file SaveNativeImage writes, into `file` (diskfile.h), synced and checked but not yet in
// place: the caller commits it, with other files of the same task. A BMP goes to the file row by
// row, without its bytes being held; the other formats are encoded first (EncodeImage).
bool WriteImage(const QByteArray &nativeName, const QImage &bmp, PendingFile &file, Failure *error = nullptr,
                const EncodeOptions &options = {});

// A seam for tests that need a write to fail where no disk can be made to: `hook` runs with the
// target's name at the start of every SaveImage, and an exception it raises leaves SaveImage as
// a failure of the library itself would. An empty function removes it.
void SetBeforeSave(std::function<void(const QString &fileName)> hook);

// Scales the whole of `source` smoothly into `destination`, which already has its final size;
// the result is Format_BGR888. An empty source or destination gives false.
bool StretchImage(const QImage &source, QImage &destination);

// True when the extension of `fileName` names a format SaveImage can write.
bool CanSaveFormat(const QString &fileName);

// Tries what SaveImage will need, before any work is done for `fileName`: a name that is no
// folder (IsFolder), a format it writes (UnknownFormat), then CheckWritable (a folder that is
// missing or takes no file names the folder as the failure's subject).
bool CheckSaveTarget(const QString &fileName, Failure *error);

} // namespace imgtools

using imgtools::LoadImage;
using imgtools::SaveImage;
using imgtools::StretchImage;
