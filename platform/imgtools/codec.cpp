/*
 * Holds the steps that picture readers and writers share: getting a bitmap, swapping red and blue,
 * deciding whether an image can be written directly, and running tasks. LooksComplete picks a
 * format's completeness check from the first bytes of the data. Nothing is kept between calls
 * except the default resolution, which PrepareBitmap needs to make a reused bitmap look new.
 */
#include "codec.h"

#include <algorithm>

#include "imgtools.h"

#include <QColorSpace>

#include <tmmintrin.h>

namespace imgtools::codecs {
namespace {

// The resolution of a new bitmap, which a reused one gets back before a file sets its own.
struct Resolution
{
    int x, y;
};

// Asks Qt itself through a one-pixel image, once; the initialisation of a local static is
// thread-safe.
Resolution newImageResolution()
{
    static const Resolution resolution = [] {
        const QImage probe(1, 1, QImage::Format_BGR888);
        return Resolution{probe.dotsPerMeterX(), probe.dotsPerMeterY()};
    }();
    return resolution;
}

// Five pixels at a time through one shuffle; the sixteenth byte of each store is the next
// step's first.
[[gnu::target("ssse3")]] std::size_t swapFivePixelSteps(const std::uint8_t *in, std::uint8_t *out,
                                                        std::size_t bytes)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t i = 0;
    // With 48 bytes the steps start at 0, 15 and 30, and 45 is returned, leaving one pixel to the
    // caller. A step needs 16 bytes, so at least 18 are left in whole pixels, and the caller's
    // loop rewrites the last stray byte.
    for (; i + 16 <= bytes; i += 15) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_shuffle_epi8(pixels, order));
    }
    return i;
}

} // namespace

void SwapRedBlue(const std::uint8_t *in, std::uint8_t *out, std::size_t pixels)
{
    const std::size_t bytes = 3 * pixels;
    // The processor is asked at run time, since the shuffle would be an illegal instruction
    // without SSSE3.
    std::size_t i = __builtin_cpu_supports("ssse3") ? swapFivePixelSteps(in, out, bytes) : 0;
    for (; i < bytes; i += 3) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
    }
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
    // Writing to a shared image would make Qt copy it first, so only an unshared one is reused.
    const bool fits = buffer.width() == width && buffer.height() == height &&
                      buffer.format() == QImage::Format_BGR888 && buffer.isDetached();
    if (!fits) {
        // Drops the old bitmap first, so that the two need not fit in memory together.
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

bool WritesDirectly(const QImage &image)
{
    return (image.format() == QImage::Format_BGR888 || image.format() == QImage::Format_RGB888) &&
           !image.colorSpace().isValid() && image.textKeys().isEmpty() && image.offset().isNull();
}

bool WritesPngDirectly(const QImage &image)
{
    if ((image.format() != QImage::Format_BGR888 && image.format() != QImage::Format_RGB888) ||
        !image.offset().isNull())
        return false;
    if (image.colorSpace().isValid() && image.colorSpace().iccProfile().isEmpty())
        return false;
    const auto latin1 = [](const QString &text) {
        return std::all_of(text.begin(), text.end(),
                           [](QChar c) { return c.unicode() > 0 && c.unicode() <= 0xFF; });
    };
    // PNG limits a keyword to 1 to 79 Latin-1 characters without spaces at the ends; one unfit key
    // turns the whole image down.
    const QStringList keys = image.textKeys();
    return std::all_of(keys.begin(), keys.end(), [&](const QString &key) {
        return !key.isEmpty() && key.size() <= 79 && latin1(key) && key.trimmed() == key;
    });
}

void ForEach(const ParallelFor &parallel, int count, const std::function<void(int task)> &task)
{
    if (parallel && count > 1) {
        parallel(count, task);
        return;
    }
    for (int k = 0; k < count; ++k)
        task(k);
}

bool Refuse(Failure *why, const char *text)
{
    return Fail(why, Failure(Failure::Cause::Damaged, QString::fromLatin1(text)));
}

bool LooksComplete(const QByteArray &data, Failure *why)
{
    if (data.startsWith("BM"))
        return BmpComplete(data, why);
    if (data.startsWith("\xFF\xD8"))
        return JpegComplete(data, why);
    if (data.startsWith("GIF87a") || data.startsWith("GIF89a"))
        return GifComplete(data, why);
    if (data.startsWith("\x89PNG\r\n\x1A\n"))
        return PngComplete(data, why);
    // Data with none of these signatures passes unchecked, with `why` left as it was.
    return true;
}

} // namespace imgtools::codecs
