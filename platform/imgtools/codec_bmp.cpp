/*
 * Checks, reads and writes BMP pictures, using 24-bit blue, green, red rows on the bitmap side.
 * One pair of functions works on an open file: both reread and recheck the header, then either
 * compare sizes alone or read the rows with positioned reads, possibly in parallel bands. The
 * other readers take the file's bytes from memory, and the decoder among them returns NotHandled
 * for kinds it leaves to another reader. The direct decoders share one order of calls: header
 * judged plain, pixel data found to fit, bitmap prepared, rows copied, resolution set. Later steps
 * divide by or index with values that the earlier ones checked.
 */
#include "codec.h"

#include "diskfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/uio.h>

namespace imgtools::codecs {
namespace {

// Builds the value byte by byte, so `p` needs no alignment. Each byte is widened to unsigned
// before its shift; a top byte of 0x80 or more would not fit a signed int after << 24.
std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

unsigned le16(const std::uint8_t *p)
{
    return unsigned(p[0] | p[1] << 8);
}

// Stores the low byte first, the order le32 reads: 54 becomes 36 00 00 00 in hex.
void put32(std::uint8_t *p, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        p[k] = std::uint8_t(v >> (8 * k));
}

void put16(std::uint8_t *p, unsigned v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

constexpr int kBmpFileHeader = 14;
constexpr int kBmpInfoHeader = 40;

constexpr quint32 kRle8 = 1;
constexpr quint32 kRle4 = 2;

// Walks the run-length codes: the data must reach the end-of-bitmap code, or end all rows,
// before it ends.
bool rleComplete(const QByteArray &data, qint64 start, qint64 rows, quint32 compression)
{
    // Unsigned bytes are needed here: with signed char, counts and moves above 127 would turn
    // negative.
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qint64 size = data.size();
    qint64 at = start;
    // Counts finished rows. With `rows` at 0 the loop never starts and the data passes as
    // complete.
    qint64 row = 0;
    while (row < rows) {
        if (at + 2 > size)
            return false;
        // A code is two bytes. A first byte other than zero is a run length and the second its
        // value, so nothing more follows; zero makes the second byte select one of the cases
        // below.
        const unsigned count = p[at], code = p[at + 1];
        at += 2;
        if (count != 0)
            continue; // a run of one value
        if (code == 0) {
            ++row; // end of line
        } else if (code == 1) {
            return true; // end of bitmap
        } else if (code == 2) {
            if (at + 2 > size)
                return false;
            // Just the downward part matters for the row count; the byte before it, the move
            // right, is skipped. The move may carry `row` past `rows`, which ends the loop as
            // well.
            row += p[at + 1]; // a move right and down
            at += 2;
        } else {
            // `code` literal pixels, padded to a whole 16-bit word.
            const qint64 bytes = compression == kRle8 ? code : (code + 1) / 2;
            // Rounds up to an even count. Five literal pixels take 5 bytes in RLE8 and advance 6;
            // in RLE4 they take (5 + 1) / 2 = 3 bytes and advance 4.
            at += (bytes + 1) & ~qint64(1);
            if (at > size)
                return false;
        }
    }
    return true;
}

// The fields of a BMP file and info header that the direct decoders read.
struct PlainHeader
{
    std::uint32_t offBits = 0;
    std::uint32_t infoSize = 0;
    std::int64_t width = 0;
    std::int64_t signedHeight = 0;
    unsigned planes = 0;
    unsigned bits = 0;
    std::uint32_t compression = 0;
    int dotsX = 0;
    int dotsY = 0;

    // Reads up to byte 45 of `header` without a length check, so the caller must have that many;
    // the callers here make sure of 54. Width and height pass through int32 to regain their sign
    // before they are widened.
    explicit PlainHeader(const std::uint8_t *header)
        : offBits(le32(header + 10)), infoSize(le32(header + 14)), width(std::int32_t(le32(header + 18))),
          signedHeight(std::int32_t(le32(header + 22))), planes(le16(header + 26)), bits(le16(header + 28)),
          compression(le32(header + 30)), dotsX(int(std::int32_t(le32(header + 38)))),
          dotsY(int(std::int32_t(le32(header + 42))))
    {
    }
    // 24 bits, or 32 without masks: the kinds whose pixels are plain blue, green, red.
    bool Plain() const
    {
        return infoSize >= kBmpInfoHeader && planes == 1 && compression == 0 &&
               (bits == 24 || (bits == 32 && infoSize == kBmpInfoHeader));
    }
    // Must hold before Fits is called, because Fits divides by the height.
    bool Direct() const { return Plain() && width > 0 && signedHeight != 0; }
    bool TopDown() const { return signedHeight < 0; }
    // The 64-bit type matters: negating -2^31 would overflow a 32-bit int.
    std::int64_t Height() const { return TopDown() ? -signedHeight : signedHeight; }
    // Rows are padded to whole 32-bit words. Five pixels of 24 bits are 120 bits: (120 + 31) / 32
    // = 4 words, so 16 bytes, of which 15 are pixels.
    std::int64_t Stride() const { return (width * bits + 31) / 32 * 4; }
    // The pixel data lies after the headers and within `size` bytes. Compared by division: the
    // header's stride and height multiply past 2^63.
    bool Fits(std::int64_t size) const
    {
        // The order of the tests counts: `offBits <= size` keeps the difference below from going
        // negative. With a stride of 16, 10 rows and an offset of 54, a size of 214 gives 160 / 10
        // = 16 and fits; 213 gives 15 and does not.
        return std::int64_t(offBits) >= kBmpFileHeader + std::int64_t(infoSize) && offBits <= size &&
               Stride() <= (size - std::int64_t(offBits)) / Height();
    }
};

// Reads `count` bytes from `offset` into the buffers of `vectors` (which it may change): 0, the
// errno of a failed read, or -1 when the file ends first.
int readVectors(int fd, iovec *vectors, int vectorCount, off_t offset)
{
    // One call may deliver less than asked, so the loop moves `vectors` and `offset` past what
    // arrived and asks for the rest.
    while (vectorCount > 0) {
        // The system refuses more than IOV_MAX vectors in a call; the remainder waits for the next
        // round.
        const ssize_t got = ::preadv(fd, vectors, std::min(vectorCount, IOV_MAX), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return -1;
        offset += got;
        // Takes `got` off the front of the list. If 10 bytes arrive for vectors of 15 and 1, the
        // first is left with its last 5 bytes and the second is untouched.
        for (std::size_t left = std::size_t(got); left > 0;) {
            if (left >= vectors->iov_len) {
                left -= vectors->iov_len;
                ++vectors;
                --vectorCount;
            } else {
                vectors->iov_base = static_cast<char *>(vectors->iov_base) + left;
                vectors->iov_len -= left;
                left = 0;
            }
        }
        // Empty vectors must go: a call with nothing but these left would return 0 and be mistaken
        // for the end of the file.
        while (vectorCount > 0 && vectors->iov_len == 0) {
            ++vectors;
            --vectorCount;
        }
    }
    return 0;
}

// The header of a file that MeasureImage found plain; false when it no longer is.
bool readPlainHeader(const RegularFile &file, std::uint8_t (&bytes)[kBmpFileHeader + kBmpInfoHeader],
                     Failure *why)
{
    const qint64 got = file.ReadAt(0, reinterpret_cast<char *>(bytes), sizeof bytes);
    if (got < 0)
        return Fail(why, Failure::FromErrno(errno));
    if (got < qint64(sizeof bytes))
        return Refuse(why, "BMP header is cut short");
    // The header is read anew, so earlier findings about it do not count. This test is what lets
    // the callers use Fits and convert the sizes.
    if (!PlainHeader(bytes).Direct())
        return Refuse(why, "BMP header changed while the file was read");
    return true;
}

} // namespace

// Compares the header with the file's size and reads no pixels, so the cost does not grow with the
// picture.
bool BmpRowsComplete(const RegularFile &file, Failure *why)
{
    std::uint8_t bytes[kBmpFileHeader + kBmpInfoHeader];
    if (!readPlainHeader(file, bytes, why))
        return false;
    if (!PlainHeader(bytes).Fits(file.Size()))
        return Refuse(why, "BMP pixel data is cut short");
    return true;
}

bool ReadBmpRows(const RegularFile &file, QImage &buffer, Failure *why, const ParallelFor &parallel)
{
    std::uint8_t bytes[kBmpFileHeader + kBmpInfoHeader];
    if (!readPlainHeader(file, bytes, why))
        return false;
    const PlainHeader header(bytes);
    // Comes before PrepareBitmap, so a header that promises more rows than the file holds is
    // refused before a bitmap is asked for.
    if (!header.Fits(file.Size()))
        return Refuse(why, "BMP pixel data is cut short");
    if (!PrepareBitmap(buffer, int(header.width), int(header.Height())))
        return Fail(
            why,
            Failure(
                Failure::Cause::PictureTooLarge,
                QStringLiteral("the picture is too large (%1 x %2)").arg(header.width).arg(header.Height())));
    const int w = int(header.width), h = int(header.Height());
    const std::size_t stride = std::size_t(header.Stride());
    const std::size_t rowBytes = std::size_t(w) * 3;
    const auto line = [&](int k) { return buffer.scanLine(header.TopDown() ? k : h - 1 - k); };
    // Rows k0 .. k1 - 1 of the file: 0, an errno or -1 (the file ended).
    const auto readBand = [&](int k0, int k1) -> int {
        // Both factors are widened first; the product can exceed an int in a large file.
        const off_t at = off_t(header.offBits) + off_t(k0) * off_t(stride);
        if (header.bits == 24) {
            // Each row's pixels go to their line, its padding to a scratch word.
            std::uint8_t padding[4];
            // Up to two vectors a row let the kernel place pixels directly in the bitmap. All rows
            // of the band drop their 1 to 3 padding bytes into the same scratch word, whose
            // content is not used.
            std::vector<iovec> vectors;
            vectors.reserve(std::size_t(k1 - k0) * 2);
            for (int k = k0; k < k1; ++k) {
                vectors.push_back({line(k), rowBytes});
                if (stride > rowBytes)
                    vectors.push_back({padding, stride - rowBytes});
            }
            return readVectors(file.Descriptor(), vectors.data(), int(vectors.size()), at);
        }
        // At least one row, even when a single row is larger than the chunk size; zero would leave
        // the loop below standing still.
        const int rowsPerChunk = int(std::max<std::size_t>(1, std::size_t(kBmpRowChunkBytes) / stride));
        std::vector<std::uint8_t> chunk(std::size_t(std::min(rowsPerChunk, k1 - k0)) * stride);
        for (int k = k0; k < k1; k += rowsPerChunk) {
            const int rows = std::min(rowsPerChunk, k1 - k);
            iovec vector{chunk.data(), std::size_t(rows) * stride};
            if (const int failed =
                    readVectors(file.Descriptor(), &vector, 1, at + off_t(k - k0) * off_t(stride)))
                return failed;
            for (int r = 0; r < rows; ++r) {
                const std::uint8_t *from = chunk.data() + std::size_t(r) * stride;
                std::uint8_t *to = line(k + r);
                // Keeps blue, green and red and drops the fourth byte of each pixel.
                for (int c = 0; c < w; ++c)
                    std::memcpy(to + 3 * c, from + 4 * c, 3);
            }
        }
        return 0;
    };
    // Bands of at least 32 rows; a 32-bit file keeps to one chunk at a time.
    const int bands = parallel && header.bits == 24 ? std::clamp(h / 32, 1, 64) : 1;
    // One slot for each band, so the tasks report without a lock. The clamp above gives 1 band for
    // 20 rows and 3 for 100.
    std::vector<int> outcome(std::size_t(bands), 0);
    ForEach(parallel, bands, [&](int band) {
        // Neighbouring bands share their bound, so no row is missed or read twice: 100 rows in 3
        // bands give 0-33, 33-66 and 66-100, ends excluded. The product is 64-bit because height
        // times band can pass 2^31.
        outcome[std::size_t(band)] =
            readBand(int(std::int64_t(h) * band / bands), int(std::int64_t(h) * (band + 1) / bands));
    });
    // Looked at after all bands have run; when several failed, the one nearest the start of the
    // file gives the message.
    for (const int failed : outcome) {
        if (failed < 0)
            return Refuse(why, "BMP pixel data is cut short");
        if (failed > 0)
            return Fail(why, Failure::FromErrno(failed));
    }
    buffer.setDotsPerMeterX(header.dotsX);
    buffer.setDotsPerMeterY(header.dotsY);
    return true;
}

bool BmpComplete(const QByteArray &data, Failure *why)
{
    // 26 bytes reach the end of the depth field in the 12-byte info header, the shortest form read
    // below.
    if (data.size() < 26)
        return Refuse(why, "BMP header is cut short");
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    const qint64 offBits = le32(bytes + 10);
    const quint32 infoSize = le32(bytes + 14);
    qint64 width = 0, height = 0;
    quint32 bits = 0, compression = 0;
    // This form holds unsigned 16-bit sizes and has no compression field, so `compression` stays 0
    // and the plain size check applies.
    if (infoSize == 12) {
        width = le16(bytes + 18);
        height = le16(bytes + 20);
        bits = le16(bytes + 24);
    } else if (data.size() >= 34) {
        // The longer form has signed 32-bit sizes; a negative height marks rows stored top down.
        width = qint32(le32(bytes + 18));
        height = qint32(le32(bytes + 22));
        bits = le16(bytes + 28);
        compression = le32(bytes + 30);
    } else {
        return Refuse(why, "BMP header is cut short");
    }
    // Just the magnitudes matter for the size. They are 64-bit by now, so -2^31 has a positive
    // counterpart.
    width = std::llabs(width);
    height = std::llabs(height);
    if (offBits > data.size())
        return Refuse(why, "BMP pixel data is cut short");
    if ((compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4)) {
        if (!rleComplete(data, offBits, height, compression))
            return Refuse(why, "BMP run-length data ends early");
        return true;
    }
    if (compression != 0 && compression != 3 && compression != 6)
        return true; // no size follows from the header; the decoder judges
    // The header's values reach 2^31 each: compare by division, which cannot overflow.
    const qint64 stride = ((width * bits + 31) / 32) * 4; // below 2^53
    // Not negative, as `offBits` was checked above. A height of 0 skips the division and passes.
    const qint64 available = data.size() - offBits;
    if (height > 0 && stride > available / height)
        return Refuse(why, "BMP pixel data is cut short");
    return true;
}

Outcome ReadBmp(const QByteArray &data, QImage &buffer, Failure &error)
{
    if (data.size() < kBmpFileHeader + kBmpInfoHeader)
        return Outcome::NotHandled; // small headers of old formats
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    const PlainHeader header(bytes);
    // NotHandled leaves `buffer` and `error` as they were, so another reader can start afresh.
    if (!header.Direct())
        return Outcome::NotHandled;
    // The copy loop below does no bounds checks of its own; it relies on this one for each row it
    // points at.
    if (!header.Fits(data.size())) {
        error = Failure(Failure::Cause::Damaged, QStringLiteral("BMP pixel data is cut short"));
        return Outcome::Failed;
    }
    const std::int64_t width = header.width, height = header.Height();
    if (!PrepareBitmap(buffer, int(width), int(height))) {
        error = Failure(Failure::Cause::PictureTooLarge,
                        QStringLiteral("the picture is too large (%1 x %2)").arg(width).arg(height));
        return Outcome::Failed;
    }
    const int w = int(width), h = int(height);
    const std::size_t stride = std::size_t(header.Stride());
    for (int k = 0; k < h; ++k) {
        const std::uint8_t *from = bytes + header.offBits + std::size_t(k) * stride;
        std::uint8_t *line = buffer.scanLine(header.TopDown() ? k : h - 1 - k);
        // The file's padding is left out, and each line starts where scanLine says, so the two
        // strides need not agree.
        if (header.bits == 24)
            std::memcpy(line, from, std::size_t(w) * 3);
        else
            for (int c = 0; c < w; ++c)
                std::memcpy(line + 3 * c, from + 4 * c, 3);
    }
    buffer.setDotsPerMeterX(header.dotsX);
    buffer.setDotsPerMeterY(header.dotsY);
    return Outcome::Read;
}

// Copies scan lines as they are, so `image` must hold three bytes a pixel in blue, green, red
// order, and its width must be above zero because the chunk size is divided by the stride.
bool WriteBmp(QIODevice &device, const QImage &image)
{
    const int width = image.width(), height = image.height();
    const std::uint32_t stride = (std::uint32_t(width) * 24 + 31) / 32 * 4;
    // Zeroed, so the fields not set below, compression among them, read as 0.
    std::uint8_t header[kBmpFileHeader + kBmpInfoHeader] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, kBmpFileHeader + kBmpInfoHeader + stride * std::uint32_t(height));
    put32(header + 10, kBmpFileHeader + kBmpInfoHeader);
    put32(header + 14, kBmpInfoHeader);
    put32(header + 18, std::uint32_t(width));
    // A positive height declares the rows bottom up, which the loop below must match.
    put32(header + 22, std::uint32_t(height));
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, stride * std::uint32_t(height));
    // Qt's writer gives a bitmap without resolution 72 dots per inch.
    put32(header + 38, std::uint32_t(image.dotsPerMeterX() ? image.dotsPerMeterX() : 2834));
    put32(header + 42, std::uint32_t(image.dotsPerMeterY() ? image.dotsPerMeterY() : 2834));
    if (device.write(reinterpret_cast<const char *>(header), sizeof header) != qint64(sizeof header))
        return false;
    // Rows bottom up, many to a write.
    const std::size_t rowsPerChunk = std::max<std::size_t>(1, (std::size_t(1) << 20) / stride);
    // The zeros matter: row copies never touch the padding bytes, so these stay 0 through each
    // reuse of the chunk.
    std::vector<char> chunk(rowsPerChunk * stride, 0);
    // `y` is advanced by the inner loop alone. With 10 rows and room for 4, the writes hold 4, 4
    // and 2 rows.
    for (int y = height - 1; y >= 0;) {
        std::size_t filled = 0;
        for (; y >= 0 && filled < rowsPerChunk; --y, ++filled)
            std::memcpy(chunk.data() + filled * stride, image.constScanLine(y), std::size_t(width) * 3);
        const qint64 bytes = qint64(filled * stride);
        // A short write counts as failure too; what was already written stays in the device.
        if (device.write(chunk.data(), bytes) != bytes)
            return false;
    }
    return true;
}

} // namespace imgtools::codecs
