#include "imgcodecs.h"

#include "imgtools.h"

#include <QColorSpace>
#include <QPointF>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <emmintrin.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

namespace imgtools::codecs {
namespace {

// The resolution of a new bitmap, which a reused one gets back before a file sets its own.
struct Resolution
{
    int x, y;
};

Resolution newImageResolution()
{
    static const Resolution resolution = [] {
        const QImage probe(1, 1, QImage::Format_BGR888);
        return Resolution{probe.dotsPerMeterX(), probe.dotsPerMeterY()};
    }();
    return resolution;
}

// ---- JPEG orientation ---------------------------------------------------------------------------

// Orientation tag of an EXIF block (APP1 after "Exif\0\0"): 1..8, or 1 when absent.
int exifOrientation(const std::uint8_t *data, std::size_t size)
{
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
        const std::size_t entry = ifd + 2 + std::size_t(k) * 12;
        if (entry + 12 > length)
            return 1;
        if (u16(entry) == 0x0112) {
            const unsigned value = u16(entry + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

// ---- PNG ----------------------------------------------------------------------------------------

struct PngErrors
{
    std::jmp_buf jump;
    char message[200];
};

[[noreturn]] void pngFail(png_structp png, png_const_charp message)
{
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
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
// left + up - up-left, ties in that order; the unfiltered bytes are x plus it.
[[gnu::always_inline]] inline __m128i paethStep(__m128i a, __m128i b, __m128i c, __m128i x)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i abc = _mm_add_epi16(bc, ac);
    const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
    const __m128i least = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
    const __m128i isB = _mm_cmpeq_epi16(least, pb), isA = _mm_cmpeq_epi16(least, pa);
    __m128i nearest = _mm_or_si128(_mm_and_si128(isB, b), _mm_andnot_si128(isB, c));
    nearest = _mm_or_si128(_mm_and_si128(isA, a), _mm_andnot_si128(isA, nearest));
    return _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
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

// Undoes the Paeth filter on a row of 3-byte pixels. Each pixel waits for its left
// neighbour, so the time goes into that chain.
void unpaeth(Row row, const std::uint8_t *up, std::size_t pixels)
{
    __m128i a = _mm_setzero_si128(), c = a;
    for (std::size_t k = 0; k < pixels; ++k) {
        const __m128i b = up ? widen(load3(up + 3 * k)) : _mm_setzero_si128();
        a = paethStep(a, b, c, widen(load3(row.in + 3 * k)));
        store3(row.out + 3 * k, narrow(a));
        c = b;
    }
}

// Undoes the Paeth filter on two rows at once, the second one pixel behind the first: its
// pixel above is the first row's result of the step before, so both chains share the steps.
// Low lanes hold the first row's pixel, high lanes the second's.
void unpaethPair(Row first, Row second, const std::uint8_t *up, std::size_t pixels)
{
    __m128i a = _mm_setzero_si128(), c = a;
    for (std::size_t k = 0; k <= pixels; ++k) {
        const std::uint64_t above = up && k < pixels ? load3(up + 3 * k) : 0;
        const __m128i b = _mm_unpacklo_epi64(widen(above), a);
        const std::uint64_t x =
            (k < pixels ? load3(first.in + 3 * k) : 0) | (k > 0 ? load3(second.in + 3 * (k - 1)) << 32 : 0);
        a = paethStep(a, b, c, widen(x));
        const std::uint64_t out = narrow(a);
        if (k < pixels)
            store3(first.out + 3 * k, out);
        if (k > 0)
            store3(second.out + 3 * (k - 1), out >> 32);
        c = b;
    }
}

// Undoes the Paeth filter on four rows at once: two pairs as above, the second pair two pixels
// behind the first, whose second row's results it takes as its pixels above. The two chains
// run side by side.
void unpaethQuad(const Row rows[4], const std::uint8_t *up, std::size_t pixels)
{
    const auto pixel = [pixels](const std::uint8_t *row, std::size_t k, std::size_t behind) {
        return k >= behind && k - behind < pixels ? load3(row + 3 * (k - behind)) : 0;
    };
    const auto put = [pixels](std::uint8_t *row, std::size_t k, std::size_t behind, std::uint64_t v) {
        if (k >= behind && k - behind < pixels)
            store3(row + 3 * (k - behind), v);
    };
    __m128i a1 = _mm_setzero_si128(), c1 = a1, a2 = a1, c2 = a1;
    for (std::size_t k = 0; k < pixels + 3; ++k) {
        const __m128i b1 = _mm_unpacklo_epi64(widen(up ? pixel(up, k, 0) : 0), a1);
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

// Undoes a row's filter (1..4; anything else is none); `up` is the row above, unfiltered,
// or null on the first row.
void unfilterRow(int filter, Row row, const std::uint8_t *up, std::size_t bytes)
{
    constexpr std::size_t kPixel = 3;
    switch (filter) {
    case 1:
        for (std::size_t i = 0; i < bytes; ++i)
            row.out[i] = std::uint8_t(row.in[i] + (i >= kPixel ? row.out[i - kPixel] : 0u));
        break;
    case 2:
        for (std::size_t i = 0; i < bytes; ++i)
            row.out[i] = std::uint8_t(row.in[i] + (up ? up[i] : 0u));
        break;
    case 3:
        for (std::size_t i = 0; i < bytes; ++i) {
            const unsigned left = i >= kPixel ? row.out[i - kPixel] : 0u;
            row.out[i] = std::uint8_t(row.in[i] + ((left + (up ? up[i] : 0u)) >> 1));
        }
        break;
    case 4:
        unpaeth(row, up, bytes / kPixel);
        break;
    default:
        if (row.out != row.in)
            std::memmove(row.out, row.in, bytes);
        break;
    }
}

void swapRedBlue(std::uint8_t *row, std::size_t bytes)
{
    for (std::size_t i = 0; i + 2 < bytes; i += 3)
        std::swap(row[i], row[i + 2]);
}

// Unfilters the rows of `buffer` as their image data arrives, Paeth rows up to four at a time;
// a row keeps the file's order (red first) while the row below still predicts from it.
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
        const std::size_t bytes = std::size_t(m_buffer.width()) * 3;
        while (m_unfiltered < ready) {
            const int at = m_unfiltered;
            const std::uint8_t *up = at > 0 ? m_buffer.constScanLine(at - 1) : nullptr;
            int run = 0; // Paeth rows from here, up to four
            while (run < 4 && at + run < ready && Filter(at + run) == 4)
                ++run;
            if (run > 0 && run < 4 && at + run == ready && ready < height)
                break; // the next row may join them
            if (run == 4) {
                const Row rows[4] = {m_rowAt(at), m_rowAt(at + 1), m_rowAt(at + 2), m_rowAt(at + 3)};
                unpaethQuad(rows, up, bytes / 3);
            } else if (run >= 2) {
                unpaethPair(m_rowAt(at), m_rowAt(at + 1), up, bytes / 3);
                run = 2;
            } else {
                unfilterRow(Filter(at), m_rowAt(at), up, bytes);
                run = 1;
            }
            m_unfiltered += run;
        }
        const int last = m_unfiltered == height ? height : m_unfiltered - 1;
        for (; m_swapped < last; ++m_swapped)
            swapRedBlue(m_buffer.scanLine(m_swapped), bytes);
    }

private:
    QImage &m_buffer;
    const std::function<Row(int)> m_rowAt;
    std::vector<std::uint8_t> m_filters;
    int m_unfiltered = 0, m_swapped = 0;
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

Outcome failWith(PngErrors &errors, const char *why)
{
    std::snprintf(errors.message, sizeof errors.message, "%s", why);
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
        return failWith(errors, "out of memory");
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

// The image data of `data` (a PNG file of 8-bit RGB pixels, not interlaced, whose header
// libpng has read) into `buffer`, as BGR. Its IDAT chunks are checked and then moved together
// in `data`; NotHandled, with `data` untouched, when text follows the picture.
Outcome readRgbImage(QByteArray &data, QImage &buffer, PngErrors &errors)
{
    const auto *file = reinterpret_cast<const std::uint8_t *>(data.constData());
    const std::size_t size = std::size_t(data.size());
    struct Range
    {
        std::size_t at, length;
    };
    std::vector<Range> chunks;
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
            if (crc32(0L, type, 4 + length) != be32(payload + length))
                return failWith(errors, "PNG image data is damaged (CRC)");
            chunks.push_back(Range{at + 8, length});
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
    // One stream where the first chunk's data starts.
    std::uint8_t *bytes = reinterpret_cast<std::uint8_t *>(data.data());
    std::size_t streamLength = chunks.front().length;
    for (std::size_t k = 1; k < chunks.size(); ++k) {
        std::memmove(bytes + chunks.front().at + streamLength, bytes + chunks[k].at, chunks[k].length);
        streamLength += chunks[k].length;
    }
    const std::uint8_t *stream = bytes + chunks.front().at;

    if (!prepareRoomyBitmap(buffer))
        return failWith(errors, "out of memory");
    const int h = buffer.height();
    const std::size_t stride = std::size_t(buffer.width()) * 3 + 1, line = std::size_t(buffer.bytesPerLine());
    const std::size_t imageData = stride * std::size_t(h);
    std::uint8_t *pixels = buffer.bits();
    std::uint8_t *inflated = pixels;
    Decompressor decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!decompressor)
        return failWith(errors, "out of memory");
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
                      QImage &buffer, std::vector<png_bytep> &rows, PngKinds kinds)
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
        return Outcome::Failed;
    }
    if (colourType == PNG_COLOR_TYPE_RGB && depth == 8 && interlace == PNG_INTERLACE_NONE) {
        const Outcome outcome = readRgbImage(data, buffer, errors);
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
        std::strcpy(errors.message, "unexpected PNG row layout");
        return Outcome::Failed;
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

// ---- BMP ----------------------------------------------------------------------------------------

std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

unsigned le16(const std::uint8_t *p)
{
    return unsigned(p[0] | p[1] << 8);
}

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
        const std::size_t length = std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length < 2 || at + 2 + length > size)
            break;
        if (marker == 0xE1 && length >= 8 && std::memcmp(bytes + at + 4, "Exif\0\0", 6) == 0) {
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

std::int64_t AllocationLimit()
{
    return std::int64_t(kAllocationLimitMb) << 20;
}

bool PrepareBitmap(QImage &buffer, int width, int height)
{
    // Compared by division: two header values near 2^31 overflow the product.
    if (width <= 0 || height <= 0 || width > AllocationLimit() / 3 / height)
        return false;
    const bool fits = buffer.width() == width && buffer.height() == height &&
                      buffer.format() == QImage::Format_BGR888 && buffer.isDetached();
    if (!fits) {
        buffer = QImage();
        buffer = QImage(width, height, QImage::Format_BGR888);
        return !buffer.isNull();
    }
    const Resolution fresh = newImageResolution();
    buffer.setDotsPerMeterX(fresh.x);
    buffer.setDotsPerMeterY(fresh.y);
    buffer.setColorSpace(QColorSpace());
    return true;
}

Outcome ReadPng(QByteArray &data, QImage &buffer, QString &error, PngKinds kinds)
{
    PngErrors errors{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, pngFail, pngWarn);
    if (!png) {
        error = QStringLiteral("out of memory");
        return Outcome::Failed;
    }
    png_infop info = png_create_info_struct(png);
    png_infop endInfo = png_create_info_struct(png);
    Outcome outcome = Outcome::Failed;
    std::strcpy(errors.message, "out of memory");
    if (info && endInfo) {
        PngSource source{reinterpret_cast<const png_byte *>(data.constData()), std::size_t(data.size())};
        png_set_read_fn(png, &source, pngRead);
        // The image layer's own limit bounds the picture; libpng's default would refuse less.
        png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
        std::vector<png_bytep> rows;
        outcome = readPngPixels(data, png, info, endInfo, errors, buffer, rows, kinds);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
    if (outcome == Outcome::Failed)
        error = QString::fromLatin1(errors.message);
    return outcome;
}

Outcome ReadBmp(const QByteArray &data, QImage &buffer, QString &error)
{
    if (data.size() < kBmpFileHeader + kBmpInfoHeader)
        return Outcome::NotHandled; // small headers of old formats
    const auto *header = reinterpret_cast<const std::uint8_t *>(data.constData());
    const std::uint32_t offBits = le32(header + 10);
    const std::uint32_t infoSize = le32(header + 14);
    const std::int64_t width = std::int32_t(le32(header + 18));
    const std::int64_t signedHeight = std::int32_t(le32(header + 22));
    const unsigned planes = le16(header + 26);
    const unsigned bits = le16(header + 28);
    const std::uint32_t compression = le32(header + 30);
    // 24 bits, or 32 without masks: the kinds whose pixels are plain blue, green, red.
    const bool plain = infoSize >= kBmpInfoHeader && planes == 1 && compression == 0 &&
                       (bits == 24 || (bits == 32 && infoSize == kBmpInfoHeader));
    if (!plain || width <= 0 || signedHeight == 0)
        return Outcome::NotHandled;
    const bool topDown = signedHeight < 0;
    const std::int64_t height = topDown ? -signedHeight : signedHeight;
    const std::int64_t stride = (width * bits + 31) / 32 * 4;
    // Compared by division: the header's stride and height multiply past 2^63.
    if (std::int64_t(offBits) < kBmpFileHeader + std::int64_t(infoSize) || offBits > data.size() ||
        stride > (data.size() - std::int64_t(offBits)) / height) {
        error = QStringLiteral("BMP pixel data is cut short");
        return Outcome::Failed;
    }
    if (!PrepareBitmap(buffer, int(width), int(height))) {
        error = QStringLiteral("the picture is too large (%1 x %2)").arg(width).arg(height);
        return Outcome::Failed;
    }
    const int w = int(width), h = int(height);
    for (int k = 0; k < h; ++k) {
        const std::uint8_t *from = header + offBits + std::size_t(k) * std::size_t(stride);
        std::uint8_t *line = buffer.scanLine(topDown ? k : h - 1 - k);
        if (bits == 24)
            std::memcpy(line, from, std::size_t(w) * 3);
        else
            for (int c = 0; c < w; ++c)
                std::memcpy(line + 3 * c, from + 4 * c, 3);
    }
    buffer.setDotsPerMeterX(int(std::int32_t(le32(header + 38))));
    buffer.setDotsPerMeterY(int(std::int32_t(le32(header + 42))));
    return Outcome::Read;
}

bool WriteBmp(QIODevice &device, const QImage &image)
{
    const int width = image.width(), height = image.height();
    const std::uint32_t stride = (std::uint32_t(width) * 24 + 31) / 32 * 4;
    std::uint8_t header[kBmpFileHeader + kBmpInfoHeader] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, kBmpFileHeader + kBmpInfoHeader + stride * std::uint32_t(height));
    put32(header + 10, kBmpFileHeader + kBmpInfoHeader);
    put32(header + 14, kBmpInfoHeader);
    put32(header + 18, std::uint32_t(width));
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
    std::vector<char> chunk(rowsPerChunk * stride, 0);
    for (int y = height - 1; y >= 0;) {
        std::size_t filled = 0;
        for (; y >= 0 && filled < rowsPerChunk; --y, ++filled)
            std::memcpy(chunk.data() + filled * stride, image.constScanLine(y), std::size_t(width) * 3);
        const qint64 bytes = qint64(filled * stride);
        if (device.write(chunk.data(), bytes) != bytes)
            return false;
    }
    return true;
}

} // namespace imgtools::codecs
