#include "Metods3d.h"

#include "WorkerPool.h"
#include "imgtools.h"
#include "sharpness.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// One allocation: the row pointers, then the rows.
float **allocateMap(int rows, int cols)
{
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    const std::size_t pointerBytes = std::size_t(rows) * sizeof(float *);
    const std::size_t dataOffset = (pointerBytes + alignof(float) - 1) / alignof(float) * alignof(float);
    const std::size_t bytes = dataOffset + std::size_t(rows) * cols * sizeof(float);
    auto *block = static_cast<unsigned char *>(::operator new(std::max<std::size_t>(bytes, 1)));
    auto **map = reinterpret_cast<float **>(block);
    auto *data = reinterpret_cast<float *>(block + dataOffset);
    for (int r = 0; r < rows; ++r)
        map[r] = data + std::size_t(r) * cols;
    return map;
}

class MapSink final : public sharpness::TileSink
{
public:
    explicit MapSink(float **map) : m_map(map) {}
    void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) override
    {
        for (int k = 0; k < rowCount; ++k) {
            float *row = m_map[r0 + k];
            for (int c = c0; c < c1; ++c)
                row[c] = tile[std::size_t(c - c0) * stride + k];
        }
    }

private:
    float **m_map;
};

// For each pattern of eight pixels taking the new layer, the bytes of those pixels in a run of
// eight 24-bit pixels, as three 64-bit words.
struct PixelMask
{
    std::uint64_t word[3];
};

const std::array<PixelMask, 256> &pixelMasks()
{
    static const std::array<PixelMask, 256> masks = [] {
        std::array<PixelMask, 256> table{};
        for (unsigned pattern = 0; pattern < 256; ++pattern) {
            std::uint8_t bytes[24] = {};
            for (int p = 0; p < 8; ++p)
                if (pattern >> p & 1)
                    std::memset(bytes + 3 * p, 0xFF, 3);
            std::memcpy(table[pattern].word, bytes, sizeof bytes);
        }
        return table;
    }();
    return masks;
}

// Bit t set where means[t] > focus[t] (and, with a coverage, covered[t] is non-zero), for the
// eight pixels from 0: the comparisons of the scalar test, eight at a time.
template <bool Covered>
inline unsigned winPattern(const float *means, const float *focus, const std::uint8_t *covered)
{
#if defined(__SSE2__)
    const __m128 low = _mm_cmpgt_ps(_mm_loadu_ps(means), _mm_loadu_ps(focus));
    const __m128 high = _mm_cmpgt_ps(_mm_loadu_ps(means + 4), _mm_loadu_ps(focus + 4));
    unsigned pattern = unsigned(_mm_movemask_ps(low)) | unsigned(_mm_movemask_ps(high)) << 4;
    if constexpr (Covered) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(covered));
        pattern &= ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xFFu;
    }
    return pattern;
#else
    unsigned pattern = 0;
    for (int t = 0; t < 8; ++t)
        pattern |= unsigned(means[t] > focus[t] && (!Covered || covered[t] != 0)) << t;
    return pattern;
#endif
}

// focus[t] = means[t] where bit t of `pattern` is set.
inline void takeMeans(float *focus, const float *means, unsigned pattern)
{
#if defined(__SSE2__)
    if (pattern == 0xFFu) {
        std::memcpy(focus, means, 8 * sizeof(float));
        return;
    }
#endif
    for (int t = 0; t < 8; ++t)
        focus[t] = (pattern >> t & 1) ? means[t] : focus[t];
}

inline void blend(std::uint8_t *to, const std::uint8_t *from, std::uint64_t mask)
{
    std::uint64_t a, b;
    std::memcpy(&a, to, 8);
    std::memcpy(&b, from, 8);
    a = (a & ~mask) | (b & mask);
    std::memcpy(to, &a, 8);
}

// Merges the frame's means straight into the stack: a pixel takes the frame's colour and the
// layer's code where the frame is strictly sharper (and, with a coverage, where its window lies
// wholly on the frame's content). The rows are disjoint per call.
class MergeSink final : public sharpness::TileSink
{
public:
    MergeSink(float **focus, std::uint8_t *const *sharp, std::uint8_t *const *model,
              const std::uint8_t *const *frame, const std::uint8_t *const *covered, std::uint8_t code,
              float *const *record, LayerObserver *observer, sharpness::TileSink *tap)
        : m_focus(focus), m_sharp(sharp), m_model(model), m_frame(frame), m_covered(covered), m_code(code),
          m_record(record), m_masks(pixelMasks()), m_observer(observer), m_tap(tap)
    {
    }
    void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) override
    {
        if (m_record)
            for (int k = 0; k < rowCount; ++k)
                for (int c = c0; c < c1; ++c)
                    m_record[r0 + k][c] = tile[std::size_t(c - c0) * stride + k];
        if (m_tap)
            m_tap->consume(tile, stride, r0, rowCount, c0, c1);
        if (m_covered)
            merge<true>(tile, stride, r0, rowCount, c0, c1);
        else
            merge<false>(tile, stride, r0, rowCount, c0, c1);
    }

private:
    template <bool Covered> void merge(const float *tile, int stride, int r0, int rowCount, int c0, int c1)
    {
        const int n = c1 - c0;
        std::uint8_t codes[24];
        std::memset(codes, m_code, sizeof codes);
        float means[sharpness::kTileColumns];
        for (int k = 0; k < rowCount; ++k) {
            const int r = r0 + k;
            for (int i = 0; i < n; ++i)
                means[i] = tile[std::size_t(i) * stride + k];
            float *focus = m_focus[r] + c0;
            // The observer sees the stack's sharpness before the row takes the frame's.
            if (m_observer)
                m_observer->Observe(r, c0, n, means, focus, Covered ? m_covered[r] + c0 : nullptr);
            std::uint8_t *sharp = m_sharp[r] + 3 * c0;
            std::uint8_t *model = m_model[r] + 3 * c0;
            const std::uint8_t *frame = m_frame[r] + 3 * c0;
            const std::uint8_t *covered = Covered ? m_covered[r] + c0 : nullptr;
            const auto wins = [&](int i) { return means[i] > focus[i] && (!Covered || covered[i] != 0); };
            // Eight pixels at a time, without a branch per pixel: a layer in focus wins
            // scattered pixels as often as whole regions.
            int i0 = 0;
            for (; i0 + 8 <= n; i0 += 8) {
                const unsigned pattern =
                    winPattern<Covered>(means + i0, focus + i0, Covered ? covered + i0 : nullptr);
                if (pattern == 0)
                    continue;
                takeMeans(focus + i0, means + i0, pattern);
                const PixelMask &mask = m_masks[pattern];
                for (int w = 0; w < 3; ++w) {
                    blend(sharp + 3 * i0 + 8 * w, frame + 3 * i0 + 8 * w, mask.word[w]);
                    blend(model + 3 * i0 + 8 * w, codes + 8 * w, mask.word[w]);
                }
            }
            for (int i = i0; i < n; ++i)
                if (wins(i)) {
                    focus[i] = means[i];
                    std::memcpy(sharp + 3 * i, frame + 3 * i, 3);
                    std::memset(model + 3 * i, m_code, 3);
                }
        }
    }

    float **m_focus;
    std::uint8_t *const *m_sharp;
    std::uint8_t *const *m_model;
    const std::uint8_t *const *m_frame;
    const std::uint8_t *const *m_covered; // null: every pixel may take part
    std::uint8_t m_code;
    float *const *m_record; // null: the frame's sharpness is not kept
    const std::array<PixelMask, 256> &m_masks;
    LayerObserver *m_observer;  // null: nobody watches the merge
    sharpness::TileSink *m_tap; // null: nobody takes the frame's sharpness
};

// The pixels whose whole zone window (the (2z + 1) x (2z + 1) block, cut at the frame's edge)
// is covered: the coverage eroded by that block, the frame's edge counting as covered.
cv::Mat coveredWindows(const QImage &coverage, int zone)
{
    const cv::Mat covered(coverage.height(), coverage.width(), CV_8UC1,
                          const_cast<uchar *>(coverage.constBits()), std::size_t(coverage.bytesPerLine()));
    const int side = 2 * std::max(zone, 1) + 1;
    cv::Mat windows;
    cv::erode(covered, windows, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side)));
    return windows;
}

void merge(const QImage &frame, const cv::Mat *windows, PlastStruct &stack, int zone, std::uint8_t index,
           int threads, float *const *record = nullptr, LayerObserver *observer = nullptr,
           sharpness::TileSink *tap = nullptr)
{
    const QImage source = frame.convertToFormat(QImage::Format_BGR888);
    const int rows = std::min(stack.Height, source.height()) - 1;
    const int cols = std::min(stack.Width, source.width()) - 1;
    if (rows <= 0 || cols <= 0)
        return;
    // Row pointers are taken here, on the calling thread: writing through a shared QImage's
    // scanLine detaches it, which must not happen inside the workers.
    int width = 0, height = 0;
    const std::unique_ptr<std::uint8_t *[]> model(ScanRows(stack.ModelBmp, width, height));
    const std::unique_ptr<std::uint8_t *[]> sharp(ScanRows(stack.SharpBmp, width, height));
    std::vector<const std::uint8_t *> frameRows(rows), coveredRows;
    for (int r = 0; r < rows; ++r)
        frameRows[r] = source.constScanLine(r);
    if (windows) {
        coveredRows.resize(std::size_t(rows));
        for (int r = 0; r < rows; ++r)
            coveredRows[std::size_t(r)] = windows->ptr<std::uint8_t>(r);
    }
    MergeSink sink(stack.Focus, sharp.get(), model.get(), frameRows.data(),
                   windows ? coveredRows.data() : nullptr, HeightCode(index), record, observer, tap);
    sharpness::Compute(source, zone, rows, cols, threads, sink);
}

// The merges write into the sharp image. While it shares the first frame's pixels with the
// frame's reader (as in every run), the first merge's write would copy all of them on the
// calling thread (some 8 ms for 2000 x 1500); the copy is made here instead, its rows shared out
// over the workers, which also clear the (fresh) model's rows. False, with nothing done, when a
// bitmap could not be allocated.
bool takeOwnCopy(QImage &sharp, QImage &model, int threads)
{
    if (sharp.isNull() || model.isNull())
        return false;
    QImage own(sharp.size(), sharp.format());
    if (own.isNull())
        return false;
    own.setDotsPerMeterX(sharp.dotsPerMeterX());
    own.setDotsPerMeterY(sharp.dotsPerMeterY());
    own.setOffset(sharp.offset());
    own.setDevicePixelRatio(sharp.devicePixelRatio());
    own.setColorSpace(sharp.colorSpace());
    for (const QString &key : sharp.textKeys())
        own.setText(key, sharp.text(key));
    const std::size_t rowBytes = std::size_t(sharp.width()) * 3;
    constexpr int kRowsPerTask = 32;
    const int height = sharp.height();
    const QImage &from = sharp;
    std::uint8_t *to = own.bits();
    std::uint8_t *codes = model.bits();
    const qsizetype toStride = own.bytesPerLine();
    const qsizetype codeStride = model.bytesPerLine();
    WorkerPool::Shared().ForEach(sharpness::ThreadCount(threads))(
        (height + kRowsPerTask - 1) / kRowsPerTask, [&](int task) {
            const int end = std::min(height, (task + 1) * kRowsPerTask);
            for (int r = task * kRowsPerTask; r < end; ++r) {
                std::memcpy(to + r * toStride, from.constScanLine(r), rowBytes);
                std::memset(codes + r * codeStride, 0, std::size_t(codeStride));
            }
        });
    sharp = std::move(own);
    return true;
}

} // namespace

PlastStruct::PlastStruct(const QImage &first, int zone, int threads)
{
    const QImage frame = first.convertToFormat(QImage::Format_BGR888);
    Height = frame.height();
    Width = frame.width();
    Focus = CalcSharpness(frame, zone, threads);
    SharpBmp = frame;
    ModelBmp = QImage(Width, Height, QImage::Format_BGR888);
    const bool ownCopy = takeOwnCopy(SharpBmp, ModelBmp, threads);
    if (!ModelBmp.isNull()) {
        if (!ownCopy)
            ModelBmp.fill(0);
        ModelBmp.setDotsPerMeterX(frame.dotsPerMeterX());
        ModelBmp.setDotsPerMeterY(frame.dotsPerMeterY());
    }
}

PlastStruct::~PlastStruct()
{
    FreeSharpness(Focus, Height - 1);
}

PlastSnapshot TakeSnapshot(const PlastStruct &stack)
{
    PlastSnapshot snapshot;
    // Deep copies: the merge writes into the stack's own pixels.
    snapshot.SharpBmp = stack.SharpBmp.copy();
    snapshot.ModelBmp = stack.ModelBmp.copy();
    const std::size_t rows = std::size_t(std::max(stack.Height - 1, 0));
    const std::size_t cols = std::size_t(std::max(stack.Width - 1, 0));
    snapshot.Focus.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(stack.Focus[r], cols, snapshot.Focus.data() + r * cols);
    return snapshot;
}

void RestoreSnapshot(PlastStruct &stack, const PlastSnapshot &snapshot)
{
    const std::size_t rows = std::size_t(std::max(stack.Height - 1, 0));
    const std::size_t cols = std::size_t(std::max(stack.Width - 1, 0));
    if (snapshot.SharpBmp.size() != QSize(stack.Width, stack.Height) || snapshot.Focus.size() != rows * cols)
        throw std::invalid_argument("RestoreSnapshot: the snapshot belongs to a stack of another size");
    stack.SharpBmp = snapshot.SharpBmp;
    stack.ModelBmp = snapshot.ModelBmp;
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(snapshot.Focus.data() + r * cols, cols, stack.Focus[r]);
}

void AddLayer(const QImage &frame, PlastStruct &stack, int zone, std::uint8_t index, int threads)
{
    merge(frame, nullptr, stack, zone, index, threads);
}

void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads)
{
    if (coverage.isNull()) {
        merge(frame, nullptr, stack, zone, index, threads);
        return;
    }
    if (coverage.size() != QSize(stack.Width, stack.Height) || coverage.format() != QImage::Format_Grayscale8)
        throw std::invalid_argument("AddLayer: the coverage must be a Grayscale8 image of the stack's size");
    const cv::Mat windows = coveredWindows(coverage, zone);
    merge(frame, &windows, stack, zone, index, threads);
}

void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, float *const *frameSharpness)
{
    if (coverage.isNull()) {
        merge(frame, nullptr, stack, zone, index, threads, frameSharpness);
        return;
    }
    if (coverage.size() != QSize(stack.Width, stack.Height) || coverage.format() != QImage::Format_Grayscale8)
        throw std::invalid_argument("AddLayer: the coverage must be a Grayscale8 image of the stack's size");
    const cv::Mat windows = coveredWindows(coverage, zone);
    merge(frame, &windows, stack, zone, index, threads, frameSharpness);
}

void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, float *const *frameSharpness, LayerObserver *observer)
{
    if (coverage.isNull()) {
        merge(frame, nullptr, stack, zone, index, threads, frameSharpness, observer);
        return;
    }
    if (coverage.size() != QSize(stack.Width, stack.Height) || coverage.format() != QImage::Format_Grayscale8)
        throw std::invalid_argument("AddLayer: the coverage must be a Grayscale8 image of the stack's size");
    const cv::Mat windows = coveredWindows(coverage, zone);
    merge(frame, &windows, stack, zone, index, threads, frameSharpness, observer);
}

void AddLayer(const QImage &frame, const QImage &coverage, PlastStruct &stack, int zone, std::uint8_t index,
              int threads, sharpness::TileSink &tap, LayerObserver *observer)
{
    if (coverage.isNull()) {
        merge(frame, nullptr, stack, zone, index, threads, nullptr, observer, &tap);
        return;
    }
    if (coverage.size() != QSize(stack.Width, stack.Height) || coverage.format() != QImage::Format_Grayscale8)
        throw std::invalid_argument("AddLayer: the coverage must be a Grayscale8 image of the stack's size");
    const cv::Mat windows = coveredWindows(coverage, zone);
    merge(frame, &windows, stack, zone, index, threads, nullptr, observer, &tap);
}

float **CalcSharpness(const QImage &bitmap, int zone, int threads)
{
    const QImage frame = bitmap.convertToFormat(QImage::Format_BGR888);
    const int rows = std::max(frame.height() - 1, 0);
    const int cols = std::max(frame.width() - 1, 0);
    float **map = allocateMap(rows, cols);
    MapSink sink(map);
    sharpness::Compute(frame, zone, rows, cols, threads, sink);
    return map;
}

void FreeSharpness(float **map, int /*rows*/)
{
    ::operator delete(static_cast<void *>(map));
}

std::uint8_t **ScanRows(QImage &bitmap, int &width, int &height)
{
    width = bitmap.width();
    height = bitmap.height();
    auto **rows = new std::uint8_t *[std::max(height, 0)];
    for (int r = 0; r < height; ++r)
        rows[r] = bitmap.scanLine(r);
    return rows;
}

std::uint8_t HeightCode(std::uint8_t index)
{
    return heightcodes::LayerCode(index);
}

std::uint8_t StackLayerIndex(int position)
{
    return std::uint8_t(std::clamp(position, 0, kTopLayerIndex));
}

QString ModelFileName(const QString &source, const QString &folder)
{
    return folder + QFileInfo(source).completeBaseName() + QStringLiteral("_model.bmp");
}

namespace {

// The picture size a file's header gives, turned as its orientation asks; invalid when the
// header cannot be read. Reads the header only: a small file may claim a picture of gigabytes.
QSize headerSize(const QString &fileName)
{
    QImageReader reader(fileName);
    reader.setDecideFormatFromContent(true); // the name says ".bmp" whatever the content is
    QSize size = reader.size();
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90))
        size.transpose();
    return size;
}

} // namespace

QImage LoadModel(const QString &source, const QString &folder, const QImage &image)
{
    const QString name = ModelFileName(source, folder);
    QImage model;
    // Only a regular file is read: opening a FIFO would wait for a writer.
    if (QFileInfo(name).isFile() && headerSize(name) == image.size() && LoadImage(name, model) &&
        model.size() == image.size())
        return model.convertToFormat(QImage::Format_BGR888);
    return image.convertToFormat(QImage::Format_BGR888);
}
