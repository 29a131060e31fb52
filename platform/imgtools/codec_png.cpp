#include "codec.h"

#include <QColorSpace>
#include <QPointF>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <emmintrin.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

namespace imgtools::codecs {
namespace {

struct PngErrors
{
    std::jmp_buf jump;
    char message[200];
    Failure::Cause cause = Failure::Cause::Damaged;
};

[[noreturn]] void pngFail(png_structp png, png_const_charp message)
{
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    errors->cause = Failure::Cause::Damaged;
    std::longjmp(errors->jump, 1);
}

void pngWarn(png_structp, png_const_charp) {}

// The file's bytes as libpng's input.
struct PngSource
{
    const png_byte *next;
    std::size_t left;
};

void pngRead(png_structp png, png_bytep out, png_size_t length)
{
    auto *source = static_cast<PngSource *>(png_get_io_ptr(png));
    if (length > source->left)
        png_error(png, "PNG data ends early");
    std::memcpy(out, source->next, length);
    source->next += length;
    source->left -= length;
}

// Chunks through which Qt's reader gives the picture more than pixels and resolution (alpha,
// a colour space, text, an offset): such files are left to it.
bool pngHasExtras(png_structp png, png_infop info)
{
    constexpr png_uint_32 kExtras = PNG_INFO_tRNS | PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_sRGB |
                                    PNG_INFO_iCCP | PNG_INFO_oFFs | PNG_INFO_sBIT;
    png_textp text = nullptr;
    int texts = 0;
    return png_get_valid(png, info, kExtras) != 0 || png_get_text(png, info, &text, &texts) > 0;
}

// Kinds whose pixels Qt's reader gets wrong: 16-bit RGB with a transparent colour (rows of
// another layout than it allocates: stripes and unset memory) and grey of 2 to 8 bits with one
// (the transparent grey turns black, where every other kind keeps the colour under its alpha).
// Grey of any depth with a transparent colour is read here, one rule for all of them.
bool qtMisreads(png_structp png, png_infop info, int colourType, int depth)
{
    return png_get_valid(png, info, PNG_INFO_tRNS) != 0 &&
           (colourType == PNG_COLOR_TYPE_GRAY || (colourType == PNG_COLOR_TYPE_RGB && depth == 16));
}

// The colour space that Qt's reader gives the picture: an embedded profile, else sRGB, else
// the file's gamma with its primaries (sRGB's when it names none).
QColorSpace pngColorSpace(png_structp png, png_infop info)
{
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileLength = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength))
        return QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char *>(profile), qsizetype(profileLength)));
    if (png_get_valid(png, info, PNG_INFO_sRGB))
        return QColorSpace(QColorSpace::SRgb);
    double fileGamma = 0;
    if (!png_get_gAMA(png, info, &fileGamma) || fileGamma <= 0)
        return {};
    const float gamma = float(1 / fileGamma);
    double wx, wy, rx, ry, gx, gy, bx, by;
    if (png_get_cHRM(png, info, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by))
        return QColorSpace(QPointF(wx, wy), QPointF(rx, ry), QPointF(gx, gy), QPointF(bx, by),
                           QColorSpace::TransferFunction::Gamma, gamma);
    return QColorSpace(QColorSpace::Primaries::SRgb, gamma);
}

// The file's texts, as Qt's reader keeps them: international ones in UTF-8, the others Latin-1.
void setPngTexts(png_structp png, png_infop info, QImage &buffer)
{
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int k = 0; k < count; ++k) {
        const png_text &text = texts[k];
        const bool international = text.compression >= PNG_ITXT_COMPRESSION_NONE;
        const qsizetype length = qsizetype(international ? text.itxt_length : text.text_length);
        buffer.setText(QString::fromLatin1(text.key), international ? QString::fromUtf8(text.text, length)
                                                                    : QString::fromLatin1(text.text, length));
    }
}

// ---- PNG rows of 8-bit RGB ----------------------------------------------------------------------
// The commonest kind of PNG (8-bit RGB, not interlaced) is inflated row by row straight into
// the bitmap and its filters undone there, three bytes a pixel: libpng's scalar Paeth filter
// and its row copies take half of such a file's decoding time.

std::uint32_t be32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Three bytes through registers: a copy through memory would stall on the store forwarding.
std::uint64_t load3(const std::uint8_t *p)
{
    return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16;
}

// Paeth's predictor of each 16-bit lane: whichever of left, up and up-left is nearest to
// left + up - up-left, ties in that order.
[[gnu::always_inline]] inline __m128i paethPredict(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i abc = _mm_add_epi16(bc, ac);
    const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i isB = _mm_cmpeq_epi16(least, pb), isA = _mm_cmpeq_epi16(least, pa);
    const __m128i nearest = _mm_or_si128(_mm_and_si128(isB, b), _mm_andnot_si128(isB, c));
    return _mm_or_si128(_mm_and_si128(isA, a), _mm_andnot_si128(isA, nearest));
}

// The unfiltered bytes of a Paeth-filtered lane: x plus the predictor.
[[gnu::always_inline]] inline __m128i paethStep(__m128i a, __m128i b, __m128i c, __m128i x)
{
    return _mm_and_si128(_mm_add_epi16(x, paethPredict(a, b, c)), _mm_set1_epi16(0xFF));
}

__m128i widen(std::uint64_t bytes)
{
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(std::int64_t(bytes)), _mm_setzero_si128());
}

std::uint64_t narrow(__m128i lanes)
{
    return std::uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(lanes, _mm_setzero_si128())));
}

void store3(std::uint8_t *p, std::uint64_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
}

// A filtered row of the image data and where its pixels go: the same place when it was
// inflated row by row, a little before it when the whole image data was inflated at once.
// Either way a byte is read before anything is written over it.
struct Row
{
    std::uint8_t *out;
    const std::uint8_t *in;
};

// The three bytes of a pixel in the file's order (red first) as BGR. The filters work on each
// channel alone, so they run on BGR throughout and the rows come out in the bitmap's order
// without a pass of their own.
std::uint64_t load3Turned(const std::uint8_t *p)
{
    return std::uint64_t(p[2]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[0]) << 16;
}

// One row's filter (0..4), a pixel a step; `up` is the row above, unfiltered, or null on the
// first row. Each pixel waits for its left neighbour, so the time goes into that chain.
template <int Filter> void unfilterRow(Row row, const std::uint8_t *up, std::size_t pixels)
{
    __m128i a = _mm_setzero_si128(), c = a;
    for (std::size_t k = 0; k < pixels; ++k) {
        const __m128i b = up ? widen(load3(up + 3 * k)) : _mm_setzero_si128();
        const __m128i x = widen(load3Turned(row.in + 3 * k));
        __m128i sum;
        if constexpr (Filter == 0)
            sum = x;
        else if constexpr (Filter == 1)
            sum = _mm_add_epi16(x, a);
        else if constexpr (Filter == 2)
            sum = _mm_add_epi16(x, b);
        else if constexpr (Filter == 3)
            sum = _mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
        else
            sum = _mm_add_epi16(x, paethPredict(a, b, c));
        a = _mm_and_si128(sum, _mm_set1_epi16(0xFF));
        store3(row.out + 3 * k, narrow(a));
        c = b;
    }
}

// Two Paeth rows at once, the second one pixel behind the first: its pixel above is the first
// row's result of the step before, so both chains share the steps. Low lanes hold the first
// row's pixel, high lanes the second's.
void unpaethPair(const Row rows[2], const std::uint8_t *up, std::size_t pixels)
{
    __m128i a = _mm_setzero_si128(), c = a;
    for (std::size_t k = 0; k <= pixels; ++k) {
        const std::uint64_t above = up && k < pixels ? load3(up + 3 * k) : 0;
        const __m128i b = _mm_unpacklo_epi64(widen(above), a);
        const std::uint64_t x = (k < pixels ? load3Turned(rows[0].in + 3 * k) : 0) |
                                (k > 0 ? load3Turned(rows[1].in + 3 * (k - 1)) << 32 : 0);
        a = paethStep(a, b, c, widen(x));
        const std::uint64_t out = narrow(a);
        if (k < pixels)
            store3(rows[0].out + 3 * k, out);
        if (k > 0)
            store3(rows[1].out + 3 * (k - 1), out >> 32);
        c = b;
    }
}

// Four Paeth rows at once: two pairs as above, the second pair two pixels behind the first,
// whose second row's results it takes as its pixels above. The two chains run side by side.
void unpaethQuad(const Row rows[4], const std::uint8_t *up, std::size_t pixels)
{
    const auto pixel = [pixels](const std::uint8_t *row, std::size_t k, std::size_t behind) {
        return k >= behind && k - behind < pixels ? load3Turned(row + 3 * (k - behind)) : 0;
    };
    const auto put = [pixels](std::uint8_t *row, std::size_t k, std::size_t behind, std::uint64_t v) {
        if (k >= behind && k - behind < pixels)
            store3(row + 3 * (k - behind), v);
    };
    __m128i a1 = _mm_setzero_si128(), c1 = a1, a2 = a1, c2 = a1;
    for (std::size_t k = 0; k < pixels + 3; ++k) {
        const __m128i b1 = _mm_unpacklo_epi64(widen(up && k < pixels ? load3(up + 3 * k) : 0), a1);
        const __m128i b2 = _mm_unpacklo_epi64(_mm_unpackhi_epi64(a1, a1), a2);
        a1 = paethStep(a1, b1, c1, widen(pixel(rows[0].in, k, 0) | pixel(rows[1].in, k, 1) << 32));
        a2 = paethStep(a2, b2, c2, widen(pixel(rows[2].in, k, 2) | pixel(rows[3].in, k, 3) << 32));
        const std::uint64_t out1 = narrow(a1), out2 = narrow(a2);
        put(rows[0].out, k, 0, out1);
        put(rows[1].out, k, 1, out1 >> 32);
        put(rows[2].out, k, 2, out2);
        put(rows[3].out, k, 3, out2 >> 32);
        c1 = b1;
        c2 = b2;
    }
}

// Unfilters the rows of `buffer` as their image data arrives, Paeth rows up to four at a time;
// `rowAt` tells where a row's filtered bytes are and where its pixels go.
class RowUnfilter
{
public:
    RowUnfilter(QImage &buffer, std::function<Row(int)> rowAt)
        : m_buffer(buffer), m_rowAt(std::move(rowAt)), m_filters(static_cast<std::size_t>(buffer.height()))
    {
    }

    std::uint8_t &Filter(int row) { return m_filters[std::size_t(row)]; }

    // Rows before `ready` have their filtered bytes and filter type.
    void Unfilter(int ready)
    {
        const int height = m_buffer.height();
        const std::size_t pixels = std::size_t(m_buffer.width());
        while (m_unfiltered < ready) {
            const int at = m_unfiltered;
            const std::uint8_t *up = at > 0 ? m_rowAt(at - 1).out : nullptr;
            int run = 0; // Paeth rows from here, up to four
            while (run < 4 && at + run < ready && Filter(at + run) == 4)
                ++run;
            if (run > 0 && run < 4 && at + run == ready && ready < height)
                break; // the next row may join them
            if (run == 4) {
                const Row rows[4] = {m_rowAt(at), m_rowAt(at + 1), m_rowAt(at + 2), m_rowAt(at + 3)};
                unpaethQuad(rows, up, pixels);
            } else if (run >= 2) {
                const Row rows[2] = {m_rowAt(at), m_rowAt(at + 1)};
                unpaethPair(rows, up, pixels);
                run = 2;
            } else {
                const Row row = m_rowAt(at);
                switch (Filter(at)) {
                case 1:
                    unfilterRow<1>(row, up, pixels);
                    break;
                case 2:
                    unfilterRow<2>(row, up, pixels);
                    break;
                case 3:
                    unfilterRow<3>(row, up, pixels);
                    break;
                case 4:
                    unfilterRow<4>(row, up, pixels);
                    break;
                default:
                    unfilterRow<0>(row, up, pixels);
                    break;
                }
                run = 1;
            }
            m_unfiltered += run;
        }
    }

private:
    QImage &m_buffer;
    const std::function<Row(int)> m_rowAt;
    std::vector<std::uint8_t> m_filters;
    int m_unfiltered = 0;
};

struct Inflater
{
    z_stream stream{};
    bool open = false;
    Inflater() { open = inflateInit(&stream) == Z_OK; }
    ~Inflater()
    {
        if (open)
            inflateEnd(&stream);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
};

Outcome failWith(PngErrors &errors, const char *why, Failure::Cause cause = Failure::Cause::Damaged)
{
    std::snprintf(errors.message, sizeof errors.message, "%s", why);
    errors.cause = cause;
    return Outcome::Failed;
}

// The zlib stream of the image data inflated row by row into the rows of `buffer`, for the
// streams that hold more than the picture (the data after it is ignored, as libpng does).
Outcome inflateRgbRows(const std::uint8_t *stream, std::size_t length, QImage &buffer, PngErrors &errors)
{
    const int height = buffer.height();
    const std::size_t bytes = std::size_t(buffer.width()) * 3;
    Inflater inflater;
    if (!inflater.open)
        return failWith(errors, "out of memory", Failure::Cause::OutOfMemory);
    RowUnfilter unfilter(buffer, [&](int r) { return Row{buffer.scanLine(r), buffer.constScanLine(r)}; });
    z_stream &z = inflater.stream;
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = uInt(length);
    int row = 0;
    std::size_t filled = 0; // bytes of the current row (its filter byte first) inflated
    while (row < height) {
        std::uint8_t *line = buffer.scanLine(row);
        z.next_out = filled == 0 ? &unfilter.Filter(row) : line + (filled - 1);
        z.avail_out = uInt(filled == 0 ? 1 : bytes + 1 - filled);
        const uInt before = z.avail_out;
        const int status = inflate(&z, Z_SYNC_FLUSH);
        filled += before - z.avail_out;
        if (filled == bytes + 1) {
            if (unfilter.Filter(row) > 4)
                return failWith(errors, "PNG image data is damaged (filter)");
            filled = 0;
            unfilter.Unfilter(++row);
        } else if (status != Z_OK) {
            return failWith(errors, status == Z_STREAM_END || status == Z_BUF_ERROR
                                        ? "PNG data ends early"
                                        : "PNG image data is damaged");
        }
    }
    return Outcome::Read;
}

// A bitmap whose rows are one byte longer than their pixels, so that the whole image data, a
// filter byte before each row, inflates into it and unfilters one byte towards its start: a
// row starts where its image data does, and no row is written over image data of another
// that is still to be read. A 24-bit bitmap's own rows are such when 3 x width + 1 is a
// multiple of 4; other widths get a bitmap of that layout.
bool prepareRoomyBitmap(QImage &buffer)
{
    const int w = buffer.width(), h = buffer.height();
    const qsizetype stride = qsizetype(w) * 3 + 1;
    if (buffer.bytesPerLine() == stride)
        return true;
    buffer = QImage();
    auto *memory = static_cast<uchar *>(std::malloc(std::size_t(stride) * std::size_t(h)));
    if (!memory)
        return false;
    buffer = QImage(
        memory, w, h, stride, QImage::Format_BGR888, [](void *m) { std::free(m); }, memory);
    return !buffer.isNull();
}

using Decompressor = std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>;

// Where an IDAT chunk's data lies in the file.
struct ChunkData
{
    std::size_t at, length;
};

// The image data inflated over threads, where its chunks hold pieces of the stream that stand
// alone, as this layer's writer makes them: every chunk but the last ends with an empty stored
// block (the stream flushed to a byte boundary), so that the next starts a block of its own,
// and no piece refers back into another; every piece but the last gives as many bytes as the
// first. Each chunk is inflated by itself, as if a final empty block closed it, straight into
// its place, which the first piece's size tells. False, with `out` undefined, for anything else
// (a piece that refers back or gives another size, the stream's end or its checksum not as the
// pieces tell): the whole stream decides then.
// Writes the two bytes after each chunk's data but the last (their CRC, checked already).
bool inflatePieces(std::uint8_t *file, const std::vector<ChunkData> &chunks, std::uint8_t *out,
                   std::size_t imageData, const ParallelFor &parallel)
{
    const int count = int(chunks.size());
    if (!parallel || count < 2 || chunks.front().length < 2 || chunks.back().length < 4)
        return false;
    const std::uint8_t *head = file + chunks.front().at;
    // CMF and FLG: deflate with a window of at most 32K, no preset dictionary.
    if ((head[0] & 0x0F) != 8 || head[0] >> 4 > 7 || (head[0] << 8 | head[1]) % 31 != 0 || (head[1] & 0x20))
        return false;
    for (int k = 0; k + 1 < count; ++k) {
        const ChunkData &chunk = chunks[std::size_t(k)];
        if (chunk.length < 4 || std::memcmp(file + chunk.at + chunk.length - 4, "\x00\x00\xFF\xFF", 4) != 0)
            return false;
    }
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(count), 1); // Adler-32 of each piece
    std::mutex mutex;
    std::condition_variable told;
    std::size_t pieceBytes = 0; // what the first piece gave
    bool known = false, failed = false;
    ForEach(parallel, count, [&](int k) {
        const bool last = k + 1 == count;
        std::size_t at = 0, room = imageData;
        if (k > 0) {
            std::unique_lock lock(mutex);
            told.wait(lock, [&] { return known; });
            if (failed || pieceBytes == 0 || pieceBytes * std::size_t(k) >= imageData)
                return;
            at = pieceBytes * std::size_t(k);
            room = last ? imageData - at : std::min(pieceBytes, imageData - at);
        }
        const ChunkData &chunk = chunks[std::size_t(k)];
        std::uint8_t *data = file + chunk.at;
        std::size_t length = chunk.length;
        if (k == 0) {
            data += 2;
            length -= 2;
        }
        if (last) {
            length -= 4; // the stream's Adler-32
        } else {
            data[length] = 0x03; // a final block of fixed codes that holds nothing
            data[length + 1] = 0x00;
            length += 2;
        }
        const Decompressor decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
        std::size_t consumed = 0, produced = 0;
        const bool inflated =
            decompressor &&
            libdeflate_deflate_decompress_ex(decompressor.get(), data, length, out + at, room, &consumed,
                                             &produced) == LIBDEFLATE_SUCCESS &&
            consumed == length && (k == 0 || produced == room);
        if (inflated)
            sums[std::size_t(k)] = std::uint32_t(libdeflate_adler32(1, out + at, produced));
        const std::lock_guard lock(mutex);
        failed = failed || !inflated;
        if (k == 0) {
            pieceBytes = produced;
            known = true;
            told.notify_all();
        }
    });
    // The first piece's size told where every other starts; the last fills the rest exactly.
    if (failed || !known || pieceBytes == 0 || pieceBytes * std::size_t(count - 1) >= imageData)
        return false;
    std::uint32_t sum = sums.front();
    for (int k = 1; k < count; ++k) {
        const std::size_t size = k + 1 == count ? imageData - pieceBytes * std::size_t(k) : pieceBytes;
        sum = std::uint32_t(adler32_combine(sum, sums[std::size_t(k)], z_off_t(size)));
    }
    const ChunkData &tail = chunks.back();
    return sum == be32(file + tail.at + tail.length - 4);
}

// The image data of `data` (a PNG file of 8-bit RGB pixels, not interlaced, whose header
// libpng has read) into `buffer`, as BGR. Its IDAT chunks are checked and then moved together
// in `data`; NotHandled, with `data` untouched, when text follows the picture.
Outcome readRgbImage(QByteArray &data, QImage &buffer, PngErrors &errors, const ParallelFor &parallel)
{
    const auto *file = reinterpret_cast<const std::uint8_t *>(data.constData());
    const std::size_t size = std::size_t(data.size());
    std::vector<ChunkData> chunks;
    bool afterData = false;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::uint32_t length = be32(file + at);
        const std::uint8_t *type = file + at + 4;
        if (length > size - at - 12)
            return failWith(errors, "PNG data ends early");
        const std::uint8_t *payload = file + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterData)
                return failWith(errors, "PNG image data is split");
            if (libdeflate_crc32(0, type, 4 + length) != be32(payload + length))
                return failWith(errors, "PNG image data is damaged (CRC)");
            chunks.push_back(ChunkData{at + 8, length});
        } else if (!chunks.empty()) {
            afterData = true;
            if (std::memcmp(type, "IEND", 4) == 0)
                break;
            if (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                std::memcmp(type, "iTXt", 4) == 0)
                return Outcome::NotHandled; // text after the picture: Qt's reader keeps it
        }
        at += 12 + std::size_t(length);
    }
    if (chunks.empty())
        return failWith(errors, "PNG data ends early");
    if (!prepareRoomyBitmap(buffer))
        return failWith(errors, "out of memory", Failure::Cause::OutOfMemory);
    const int h = buffer.height();
    const std::size_t stride = std::size_t(buffer.width()) * 3 + 1, line = std::size_t(buffer.bytesPerLine());
    const std::size_t imageData = stride * std::size_t(h);
    std::uint8_t *pixels = buffer.bits();
    std::uint8_t *inflated = pixels;
    std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(data.data());
    if (!inflatePieces(bytes, chunks, inflated, imageData, parallel)) {
        // One stream where the first chunk's data starts.
        std::size_t streamLength = chunks.front().length;
        for (std::size_t k = 1; k < chunks.size(); ++k) {
            std::memmove(bytes + chunks.front().at + streamLength, bytes + chunks[k].at, chunks[k].length);
            streamLength += chunks[k].length;
        }
        const std::uint8_t *stream = bytes + chunks.front().at;
        Decompressor decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
        if (!decompressor)
            return failWith(errors, "out of memory", Failure::Cause::OutOfMemory);
        std::size_t produced = 0;
        switch (libdeflate_zlib_decompress(decompressor.get(), stream, streamLength, inflated, imageData,
                                           &produced)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return inflateRgbRows(stream, streamLength, buffer, errors);
        case LIBDEFLATE_SHORT_OUTPUT:
            return failWith(errors, "PNG data ends early");
        default:
            return failWith(errors, "PNG image data is damaged");
        }
        if (produced != imageData)
            return failWith(errors, "PNG data ends early");
    }
    RowUnfilter unfilter(buffer, [&](int r) {
        return Row{pixels + line * std::size_t(r), inflated + stride * std::size_t(r) + 1};
    });
    for (int r = 0; r < h; ++r) {
        unfilter.Filter(r) = inflated[stride * std::size_t(r)];
        if (unfilter.Filter(r) > 4)
            return failWith(errors, "PNG image data is damaged (filter)");
    }
    unfilter.Unfilter(h);
    return Outcome::Read;
}

void setPngResolution(png_structp png, png_infop info, QImage &buffer)
{
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
        buffer.setDotsPerMeterX(int(resX));
        buffer.setDotsPerMeterY(int(resY));
    }
}

Outcome readPngPixels(QByteArray &data, png_structp png, png_infop info, png_infop endInfo, PngErrors &errors,
                      QImage &buffer, std::vector<png_bytep> &rows, PngKinds kinds,
                      const ParallelFor &parallel)
{
    if (setjmp(errors.jump))
        return Outcome::Failed;
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    const bool mended = qtMisreads(png, info, colourType, depth);
    if (!mended && (kinds == PngKinds::QtMisread || (colourType & PNG_COLOR_MASK_ALPHA) || depth == 16 ||
                    pngHasExtras(png, info)))
        return Outcome::NotHandled;
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || !PrepareBitmap(buffer, int(width), int(height))) {
        std::snprintf(errors.message, sizeof errors.message, "the picture is too large (%u x %u)", width,
                      height);
        errors.cause = Failure::Cause::PictureTooLarge;
        return Outcome::Failed;
    }
    if (colourType == PNG_COLOR_TYPE_RGB && depth == 8 && interlace == PNG_INTERLACE_NONE) {
        const Outcome outcome = readRgbImage(data, buffer, errors, parallel);
        if (outcome == Outcome::Read)
            setPngResolution(png, info, buffer);
        return outcome;
    }
    // None of these turns the transparent colour into alpha: the pixels keep their colour.
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (depth == 16)
        png_set_scale_16(png); // rounded to the nearest, as Qt converts 16-bit pictures
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(width) * 3) {
        return failWith(errors, "unexpected PNG row layout");
    }
    rows.resize(height);
    for (png_uint_32 r = 0; r < height; ++r)
        rows[r] = buffer.scanLine(int(r));
    png_read_image(png, rows.data());
    png_read_end(png, endInfo);
    if (!mended && pngHasExtras(png, endInfo))
        return Outcome::NotHandled; // text after the picture: Qt's reader keeps it
    setPngResolution(png, info, buffer);
    if (mended) {
        buffer.setColorSpace(pngColorSpace(png, info));
        setPngTexts(png, info, buffer);
        setPngTexts(png, endInfo, buffer);
    }
    return Outcome::Read;
}

} // namespace

bool PngComplete(const QByteArray &data, Failure *why)
{
    if (data.lastIndexOf("IEND") < data.lastIndexOf("IDAT"))
        return Refuse(why, "PNG data ends early");
    return true;
}

Outcome ReadPng(QByteArray &data, QImage &buffer, Failure &error, PngKinds kinds, const ParallelFor &parallel)
{
    PngErrors errors{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, pngFail, pngWarn);
    if (!png) {
        error = Failure(Failure::Cause::OutOfMemory, QStringLiteral("out of memory"));
        return Outcome::Failed;
    }
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = png_create_info_struct(png);
    Outcome outcome = Outcome::Failed;
    std::strcpy(errors.message, "out of memory");
    errors.cause = Failure::Cause::OutOfMemory;
    if (info && endInfo) {
        PngSource source{reinterpret_cast<const png_byte *>(data.constData()), std::size_t(data.size())};
        png_set_read_fn(png, &source, pngRead);
        // The image layer's own limit bounds the picture; libpng's default would refuse less.
        png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
        std::vector<png_bytep> rows;
        outcome = readPngPixels(data, png, info, endInfo, errors, buffer, rows, kinds, parallel);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
    if (outcome == Outcome::Failed)
        error = Failure(errors.cause, QString::fromLatin1(errors.message));
    return outcome;
}

// ---- writing ---------------------------------------------------------------------------------
// A PNG of 8-bit RGB, every row Paeth-filtered (the best of the single filters on photographs,
// and branch-free to compute, since the encoder knows every neighbour). The rows are filtered
// into the file's order as they are deflated, a few at a time, and never copied whole.

namespace {

void putBe32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

void appendChunk(QByteArray &file, const char *type, const std::uint8_t *data, std::uint32_t length)
{
    std::uint8_t head[8];
    putBe32(head, length);
    std::memcpy(head + 4, type, 4);
    file.append(reinterpret_cast<const char *>(head), 8);
    std::uint32_t sum = std::uint32_t(libdeflate_crc32(0, type, 4));
    if (length > 0) { // libdeflate takes no data for the start of a sum
        file.append(reinterpret_cast<const char *>(data), qsizetype(length));
        sum = std::uint32_t(libdeflate_crc32(sum, data, length));
    }
    std::uint8_t crc[4];
    putBe32(crc, sum);
    file.append(reinterpret_cast<const char *>(crc), 4);
}

// A row in the file's order (red first) behind three zero bytes, the left neighbour of its
// first pixel, and with room for the filter's last eight-byte step.
class OrderedRow
{
public:
    explicit OrderedRow(std::size_t bytes) : m_bytes(kLead + bytes + 16, 0) {}

    void Take(const std::uint8_t *row, std::size_t bytes, bool bgr)
    {
        std::uint8_t *out = Bytes();
        if (bgr)
            SwapRedBlue(row, out, bytes / 3);
        else
            std::memcpy(out, row, bytes);
    }
    void Clear() { std::fill(m_bytes.begin(), m_bytes.end(), 0); }
    std::uint8_t *Bytes() { return m_bytes.data() + kLead; }

private:
    static constexpr std::size_t kLead = 3;
    std::vector<std::uint8_t> m_bytes;
};

__m128i load8(const std::uint8_t *p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
}

// The Paeth-filtered row, its filter byte first, from the row and the one above it (both
// OrderedRow bytes; zeros above the first row). Writes up to 8 bytes past the row's end.
void paethFilter(const std::uint8_t *row, const std::uint8_t *up, std::size_t bytes, std::uint8_t *out)
{
    out[0] = 4;
    for (std::size_t i = 0; i < bytes; i += 8) {
        const __m128i predicted = paethPredict(load8(row + i - 3), load8(up + i), load8(up + i - 3));
        const __m128i filtered =
            _mm_and_si128(_mm_sub_epi16(load8(row + i), predicted), _mm_set1_epi16(0xFF));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 1 + i), _mm_packus_epi16(filtered, filtered));
    }
}

struct Deflater
{
    z_stream stream{};
    bool open = false;
    explicit Deflater(int level)
    {
        // Paeth residues of a photograph are small numbers, seldom repeated far apart: runs
        // alone (level 1) compress them within a few percent of zlib's level 6, in a fraction
        // of its time. The higher levels search for matches as zlib does for filtered data.
        const int strategy = level == 1 ? Z_RLE : Z_FILTERED;
        open = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    }
    ~Deflater()
    {
        if (open)
            deflateEnd(&stream);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
};

// A block's image data, as an IDAT chunk without its CRC, and the Adler-32 of its bytes.
struct Block
{
    std::vector<std::uint8_t> chunk;
    std::uint32_t adler = 1;
    std::uint32_t crc = 0; // of the chunk's type and data
    bool done = false;
};

// About this much image data goes into one block: enough that the dictionary's restart costs
// little, small enough to share a large picture out over many threads.
constexpr std::size_t kBlockBytes = 512 * 1024;
// Rows filtered at a time, about this many bytes, before they are deflated.
constexpr std::size_t kBatchBytes = 64 * 1024;

void deflateInto(z_stream &z, std::vector<std::uint8_t> &out, std::size_t &used, int flush)
{
    for (;;) {
        if (out.size() - used < 64)
            out.resize(out.size() + out.size() / 2 + 1024);
        z.next_out = out.data() + used;
        z.avail_out = uInt(std::min<std::size_t>(out.size() - used, 0x40000000));
        const uInt before = z.avail_out;
        const int status = deflate(&z, flush);
        used += before - z.avail_out;
        if (status == Z_STREAM_END || (z.avail_out != 0 && z.avail_in == 0 && flush != Z_FINISH))
            return;
        if (status != Z_OK && status != Z_BUF_ERROR)
            throw std::bad_alloc();
    }
}

// Deflates blocks of rows of `image`, one after another, reusing its deflater and buffers.
class BlockDeflater
{
public:
    BlockDeflater(const QImage &image, int level)
        : m_image(image), m_level(level), m_bytes(std::size_t(image.width()) * 3),
          m_bgr(image.format() == QImage::Format_BGR888), m_deflater(level),
          m_batchRows(std::max<std::size_t>(1, kBatchBytes / (m_bytes + 1))),
          m_batch(m_batchRows * (m_bytes + 1) + 16), m_rows{OrderedRow(m_bytes), OrderedRow(m_bytes)}
    {
        if (!m_deflater.open)
            throw std::bad_alloc();
    }

    // Rows [first, end) into `block`: the zlib header before the first block, an empty stored
    // block after every block but the last, which ends the stream.
    void Deflate(int first, int end, Block &block)
    {
        z_stream &z = m_deflater.stream;
        if (deflateReset(&z) != Z_OK)
            throw std::bad_alloc();
        const bool last = end == m_image.height();
        int current = 0;
        if (first > 0)
            m_rows[1].Take(m_image.constScanLine(first - 1), m_bytes, m_bgr);
        else
            m_rows[1].Clear();
        std::vector<std::uint8_t> &out = m_out;
        out.resize(std::max(out.size(),
                            8 + 2 + deflateBound(&z, uLong((m_bytes + 1) * std::size_t(end - first))) + 16));
        std::size_t used = 8;
        std::memcpy(out.data() + 4, "IDAT", 4);
        if (first == 0) {
            // CMF: deflate with a 32K window; FLG: the level's class, and the check bits.
            const unsigned cmf = 0x78, flevel = m_level < 2 ? 0 : m_level < 6 ? 1 : m_level == 6 ? 2 : 3;
            const unsigned flg = flevel << 6 | (31 - (cmf << 8 | flevel << 6) % 31) % 31;
            out[used++] = std::uint8_t(cmf);
            out[used++] = std::uint8_t(flg);
        }
        for (int r = first; r < end;) {
            std::size_t filled = 0;
            for (std::size_t k = 0; k < m_batchRows && r < end; ++k, ++r) {
                m_rows[current].Take(m_image.constScanLine(r), m_bytes, m_bgr);
                paethFilter(m_rows[current].Bytes(), m_rows[current ^ 1].Bytes(), m_bytes,
                            m_batch.data() + filled);
                filled += m_bytes + 1;
                current ^= 1;
            }
            block.adler = std::uint32_t(libdeflate_adler32(block.adler, m_batch.data(), filled));
            z.next_in = m_batch.data();
            z.avail_in = uInt(filled);
            deflateInto(z, out, used, r < end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH);
        }
        if (used - 8 > 0x7FFFFFFF - 4)
            throw std::bad_alloc(); // more than a chunk holds
        putBe32(out.data(), std::uint32_t(used - 8));
        block.crc = std::uint32_t(libdeflate_crc32(0, out.data() + 4, used - 4));
        block.chunk.assign(out.begin(), out.begin() + std::ptrdiff_t(used));
        block.done = true;
    }

private:
    const QImage &m_image;
    const int m_level;
    const std::size_t m_bytes;
    const bool m_bgr;
    Deflater m_deflater;
    const std::size_t m_batchRows;
    std::vector<std::uint8_t> m_batch;
    OrderedRow m_rows[2];
    std::vector<std::uint8_t> m_out;
};

} // namespace

bool WritePng(const QImage &image, int level, const ParallelFor &parallel, QByteArray &file)
{
    const int width = image.width(), height = image.height();
    const std::size_t rowBytes = std::size_t(width) * 3 + 1;
    const int rowsPerBlock =
        int(std::min<std::size_t>(std::max<std::size_t>(1, kBlockBytes / rowBytes), std::size_t(height)));
    const int count = (height + rowsPerBlock - 1) / rowsPerBlock;
    level = std::clamp(level, 0, 9);
    std::vector<Block> blocks;
    try {
        blocks.resize(std::size_t(count));
        // Each task takes blocks until none is left, with a deflater of its own: a thread builds
        // one, and the tasks that start after the last block was taken build none. Allocating
        // and freeing a deflater for each block would have every thread wait on the others'
        // page mappings.
        std::atomic<int> next{0};
        ForEach(parallel, count, [&](int) {
            if (next.load() >= count)
                return;
            try {
                BlockDeflater deflater(image, level);
                for (int k; (k = next.fetch_add(1)) < count;)
                    deflater.Deflate(k * rowsPerBlock, std::min(height, (k + 1) * rowsPerBlock),
                                     blocks[std::size_t(k)]);
            } catch (const std::bad_alloc &) {
                // the blocks it took are not done: the file is not written
            }
        });
        // Signature, IHDR, pHYs, IEND and the stream's Adler-32.
        std::size_t total = 8 + 25 + 21 + 12 + 4;
        std::uint32_t adler = 1;
        for (int k = 0; k < count; ++k) {
            const Block &block = blocks[std::size_t(k)];
            if (!block.done)
                return false;
            total += block.chunk.size() + 4;
            const int rows = std::min(height, (k + 1) * rowsPerBlock) - k * rowsPerBlock;
            adler = std::uint32_t(adler32_combine(adler, block.adler, z_off_t(rowBytes * std::size_t(rows))));
        }
        QByteArray out;
        out.reserve(qsizetype(total));
        out.append("\x89PNG\r\n\x1A\n", 8);
        std::uint8_t header[13];
        putBe32(header, std::uint32_t(width));
        putBe32(header + 4, std::uint32_t(height));
        header[8] = 8;  // bits per channel
        header[9] = 2;  // RGB
        header[10] = 0; // deflate
        header[11] = 0; // adaptive filtering
        header[12] = 0; // not interlaced
        appendChunk(out, "IHDR", header, 13);
        // As Qt's writer: the resolution whenever the picture has one.
        if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0) {
            std::uint8_t phys[9];
            putBe32(phys, std::uint32_t(image.dotsPerMeterX()));
            putBe32(phys + 4, std::uint32_t(image.dotsPerMeterY()));
            phys[8] = 1; // per metre
            appendChunk(out, "pHYs", phys, 9);
        }
        // The stream's Adler-32 closes the last chunk.
        Block &last = blocks.back();
        std::uint8_t trailer[4];
        putBe32(trailer, adler);
        last.chunk.insert(last.chunk.end(), trailer, trailer + 4);
        putBe32(last.chunk.data(), std::uint32_t(last.chunk.size() - 8));
        last.crc = std::uint32_t(libdeflate_crc32(last.crc, trailer, 4));
        // The chunks go into place side by side, as they were made.
        std::vector<std::size_t> at(blocks.size());
        std::size_t end = std::size_t(out.size());
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            at[k] = end;
            end += blocks[k].chunk.size() + 4;
        }
        out.resize(qsizetype(end));
        auto *bytes = reinterpret_cast<std::uint8_t *>(out.data());
        ForEach(parallel, count, [&](int task) {
            Block &block = blocks[std::size_t(task)];
            std::uint8_t *to = bytes + at[std::size_t(task)];
            std::memcpy(to, block.chunk.data(), block.chunk.size());
            putBe32(to + block.chunk.size(), block.crc);
            block.chunk = {};
        });
        appendChunk(out, "IEND", nullptr, 0);
        file = std::move(out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace imgtools::codecs
