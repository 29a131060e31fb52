/*
 * Builds one sharp picture and one height picture from a series of frames by comparing sharpness
 * pixel by pixel. A PlastStruct starts from the first frame with its sharpness map, its colours
 * and a zero model; AddLayer then runs sharpness::Compute on a further frame, and a sink merges
 * the resulting tiles where they beat the map. Maps are one row and one column smaller than the
 * image, so the last row and column keep the first frame's colours. Frames are brought to BGR888
 * first, as the merge copies three bytes a pixel.
 */
#include "Metods3d.h"

#include "imgtools.h"
#include "sharpness.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

QImage bgr888(const QImage &image)
{
    return image.format() == QImage::Format_BGR888 ? image : image.convertToFormat(QImage::Format_BGR888);
}

// One allocation: the row pointers, then the rows.
float **allocateMap(int rows, int cols)
{
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    const std::size_t pointerBytes = std::size_t(rows) * sizeof(float *);
    // The pointer table's size is rounded up to a float boundary, so that the rows behind it are
    // aligned: 3 rows of 8-byte pointers give 24, already a multiple of 4.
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
            // Tiles are stored column by column: with stride 16, column c0 + 2 of row r0 + 3 is
            // element 2 * 16 + 3 = 35.
            for (int c = c0; c < c1; ++c)
                row[c] = tile[std::size_t(c - c0) * stride + k];
        }
    }

private:
    float **m_map;
};

// Merges the frame's means straight into the stack: a pixel takes the frame's colour and the
// layer's code where the frame is strictly sharper. The rows are disjoint per call.
class MergeSink final : public sharpness::TileSink
{
public:
    MergeSink(float **focus, std::uint8_t *const *sharp, std::uint8_t *const *model,
              const std::uint8_t *const *frame, std::uint8_t code)
        : m_focus(focus), m_sharp(sharp), m_model(model), m_frame(frame), m_code(code)
    {
    }
    void consume(const float *tile, int stride, int r0, int rowCount, int c0, int c1) override
    {
        for (int k = 0; k < rowCount; ++k) {
            const int r = r0 + k;
            float *focus = m_focus[r];
            for (int c = c0; c < c1; ++c) {
                const float m = tile[std::size_t(c - c0) * stride + k];
                // A tie leaves the earlier layer in place, so the order of the AddLayer calls
                // decides between equally sharp frames.
                if (m > focus[c]) {
                    focus[c] = m;
                    std::memcpy(m_sharp[r] + 3 * c, m_frame[r] + 3 * c, 3);
                    // The code goes into all three channels, which makes the model pixel grey.
                    std::memset(m_model[r] + 3 * c, m_code, 3);
                }
            }
        }
    }

private:
    float **m_focus;
    std::uint8_t *const *m_sharp;
    std::uint8_t *const *m_model;
    const std::uint8_t *const *m_frame;
    std::uint8_t m_code;
};

} // namespace

PlastStruct::PlastStruct(const QImage &first, int zone, int threads)
{
    const QImage frame = bgr888(first);
    Height = frame.height();
    Width = frame.width();
    Focus = CalcSharpness(frame, zone, threads);
    SharpBmp = frame;
    ModelBmp = QImage(Width, Height, QImage::Format_BGR888);
    if (!ModelBmp.isNull()) {
        ModelBmp.fill(0);
        ModelBmp.setDotsPerMeterX(frame.dotsPerMeterX());
        ModelBmp.setDotsPerMeterY(frame.dotsPerMeterY());
    }
}

PlastStruct::~PlastStruct()
{
    FreeSharpness(Focus, Height - 1);
}

void AddLayer(const QImage &frame, PlastStruct &stack, int zone, std::uint8_t index, int threads)
{
    const QImage source = bgr888(frame);
    // Only the area common to both images is merged: a 100-row stack and a 90-row frame give 89
    // rows, within the map's 99.
    const int rows = std::min(stack.Height, source.height()) - 1;
    const int cols = std::min(stack.Width, source.width()) - 1;
    if (rows <= 0 || cols <= 0)
        return;
    // Row pointers are taken here, on the calling thread: writing through a shared QImage's
    // scanLine detaches it, which must not happen inside the workers.
    int width = 0, height = 0;
    const std::unique_ptr<std::uint8_t *[]> model(ScanRows(stack.ModelBmp, width, height));
    const std::unique_ptr<std::uint8_t *[]> sharp(ScanRows(stack.SharpBmp, width, height));
    std::vector<const std::uint8_t *> frameRows(rows);
    for (int r = 0; r < rows; ++r)
        frameRows[r] = source.constScanLine(r);
    MergeSink sink(stack.Focus, sharp.get(), model.get(), frameRows.data(), HeightCode(index));
    sharpness::Compute(source, zone, rows, cols, threads, sink);
}

float **CalcSharpness(const QImage &bitmap, int zone, int threads)
{
    const QImage frame = bgr888(bitmap);
    const int rows = std::max(frame.height() - 1, 0);
    const int cols = std::max(frame.width() - 1, 0);
    float **map = allocateMap(rows, cols);
    MapSink sink(map);
    sharpness::Compute(frame, zone, rows, cols, threads, sink);
    return map;
}

// Pointers and rows share the block from allocateMap, so one delete frees both and the row count
// is not needed.
void FreeSharpness(float **map, int /*rows*/)
{
    ::operator delete(static_cast<void *>(map));
}

// The caller owns the returned array and frees it with delete[]; the pointers in it hold only
// while the bitmap keeps its pixel buffer.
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
    // Index 3 gives 15 and 51 gives 255; a higher index stays at 255 instead of wrapping round.
    return std::uint8_t(std::min(5 * int(index), 255));
}

std::uint8_t StackLayerIndex(int position)
{
    return std::uint8_t(std::clamp(position, 0, 51));
}

QString ModelFileName(const QString &source, const QString &folder)
{
    // The folder is joined as it stands, so it must end in a separator; a source a.b.jpg gives
    // a.b_model.bmp.
    return folder + QFileInfo(source).completeBaseName() + QStringLiteral("_model.bmp");
}

QImage LoadModel(const QString &source, const QString &folder, const QImage &image)
{
    const QString name = ModelFileName(source, folder);
    QImage model;
    // A model of another size cannot match the picture pixel for pixel, so the picture itself is
    // returned then, as when no model loads.
    if (QFileInfo::exists(name) && LoadImage(name, model) && model.size() == image.size())
        return bgr888(model);
    return bgr888(image);
}
