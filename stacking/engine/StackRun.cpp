#include "StackRun.h"

#include "sharpness.h"

#include <algorithm>
#include <cstring>
#include <vector>

StackRun::StackRun(int zone, int threads, Alignment align, BlendMode blend)
    : m_zone(zone), m_threads(threads), m_align(std::move(align)), m_blendMode(blend)
{
    // Runs start while their first frame is being read: the time for the tables is free then.
    sharpness::PrepareTables();
}

// The run as it was before a merge: no stack before the first frame.
struct StackRun::UndoState
{
    bool hadStack = false;
    PlastSnapshot stack;
    std::unique_ptr<FineHeights> heights;                 // null when the run keeps no heights
    std::shared_ptr<const SeamlessBlend::Snapshot> blend; // a blended run's accumulators
    bool levelsExceeded = false;
};

StackRun::~StackRun() = default;

void StackRun::KeepUndo(bool on)
{
    m_keepUndo = on;
    if (!on)
        m_undo.reset();
}

bool StackRun::Undo()
{
    if (!m_undo)
        return false;
    if (m_undo->hadStack) {
        RestoreSnapshot(*m_stack, m_undo->stack);
        // The sharp image is blended anew from the accumulators as they were: bringing it up to
        // date gives the same bits as before the merge, the model's edge filled as then.
        if (m_blend) {
            m_blend->Restore(*m_undo->blend);
            m_blendPending = true;
        }
    } else {
        m_stack.reset();
        m_blend.reset();
        m_blendPending = false;
    }
    m_heights = std::move(m_undo->heights);
    m_levelsExceeded = m_undo->levelsExceeded;
    m_undo.reset();
    return true;
}

void StackRun::TrackHeights(QSize size)
{
    m_trackHeights = true;
    // A run on one thread makes them where it needs them.
    if (!m_stack && size.isValid() && m_threads != 1)
        m_preparedHeights = FineHeights::Prepare(size);
}

void StackRun::SetZone(int zone)
{
    m_zone = zone;
    if (m_blend)
        m_blend->SetZone(zone);
}

bool StackRun::Merge(const QImage &frame, int position, Failure *unaligned)
{
    AlignedFrame aligned;
    if (m_align)
        aligned = m_align(frame);
    else
        aligned.image = frame;
    return Merge(aligned, position, unaligned);
}

bool StackRun::Merge(const AlignedFrame &aligned, int position, Failure *unaligned)
{
    if (m_keepUndo) {
        // The copy before this merge replaces the one before the last: one copy at a time.
        m_undo.reset();
        auto undo = std::make_unique<UndoState>();
        undo->hadStack = m_stack != nullptr;
        if (m_stack)
            undo->stack = TakeSnapshot(*m_stack);
        if (m_heights)
            undo->heights = std::make_unique<FineHeights>(*m_heights);
        if (m_blend)
            undo->blend = m_blend->Save();
        undo->levelsExceeded = m_levelsExceeded;
        m_undo = std::move(undo);
    }
    if (!m_stack) {
        // The blend comes first: it clears its accumulators while the stack measures the frame.
        if (m_blendMode == BlendMode::Seamless)
            m_blend = std::make_unique<SeamlessBlend>(aligned.image.size(), m_zone, m_threads);
        m_stack = std::make_unique<PlastStruct>(aligned.image, m_zone, m_threads);
        if (position > 0) {
            const std::uint8_t code = HeightCode(StackLayerIndex(position));
            QImage &model = m_stack->ModelBmp;
            for (int row = 0; row < model.height(); ++row)
                std::memset(model.scanLine(row), code, std::size_t(model.width()) * 3);
        }
        if (m_blend) {
            m_blend->Add(aligned.image, m_stack->Focus, aligned.coverage);
            m_blendPending = true;
        }
        if (m_trackHeights)
            m_heights = std::make_unique<FineHeights>(*m_stack, position, std::move(m_preparedHeights));
    } else if (m_blend) {
        // The layer stack measures the frame's sharpness for its pick; the blend weighs by it,
        // taking it as it is measured.
        if (m_heights)
            m_heights->BeginLayer(position, aligned.image, !aligned.coverage.isNull());
        AddLayer(aligned.image, aligned.coverage, *m_stack, m_zone, StackLayerIndex(position), m_threads,
                 m_blend->SharpnessTap(), m_heights.get());
        if (m_heights)
            m_heights->EndLayer();
        m_blend->AddTapped(aligned.image, aligned.coverage);
        m_blendPending = true;
    } else if (m_heights) {
        m_heights->BeginLayer(position, aligned.image, !aligned.coverage.isNull());
        AddLayer(aligned.image, aligned.coverage, *m_stack, m_zone, StackLayerIndex(position), m_threads,
                 nullptr, m_heights.get());
        m_heights->EndLayer();
    } else {
        AddLayer(aligned.image, aligned.coverage, *m_stack, m_zone, StackLayerIndex(position), m_threads);
    }
    m_levelsExceeded = m_levelsExceeded || position >= kDistinctLevels;
    return !aligned.failure || Fail(unaligned, *aligned.failure);
}

PlastStruct *StackRun::Stack()
{
    bringUpToDate();
    return m_stack.get();
}

std::unique_ptr<PlastStruct> StackRun::Take()
{
    bringUpToDate();
    m_blend.reset();
    return std::move(m_stack);
}

void StackRun::bringUpToDate()
{
    if (!m_stack || !m_blendPending)
        return;
    m_blendPending = false;
    QImage &sharp = m_stack->SharpBmp;
    const int dotsX = sharp.dotsPerMeterX(), dotsY = sharp.dotsPerMeterY();
    m_blend->ResultInto(sharp); // the layer pick's image is not needed beside the blend's
    sharp.setDotsPerMeterX(dotsX);
    sharp.setDotsPerMeterY(dotsY);
    // The layer stack leaves the last row and column as the first frame had them; here they take
    // the layer of their neighbours, as if their sharpness were that of the row and column before.
    QImage &model = m_stack->ModelBmp;
    const int width = model.width(), height = model.height();
    if (width < 2 || height < 2)
        return;
    for (int row = 0; row < height - 1; ++row) {
        std::uint8_t *line = model.scanLine(row);
        std::memcpy(line + 3 * (width - 1), line + 3 * (width - 2), 3);
    }
    std::memcpy(model.scanLine(height - 1), model.constScanLine(height - 2), std::size_t(width) * 3);
}

HeightEstimate StackRun::Heights() const
{
    if (!m_stack || !m_heights)
        return {};
    return m_heights->Estimate(*m_stack, m_zone);
}

HeightEstimate StackRun::TakeHeights()
{
    if (!m_stack || !m_heights)
        return {};
    const std::unique_ptr<FineHeights> heights = std::move(m_heights);
    return std::move(*heights).TakeEstimate(*m_stack, m_zone);
}

QString StackRun::LevelsNotice()
{
    return QStringLiteral(
               "Рельеф различает не более %1 уровней: слои, начиная с %1-го, получают верхний уровень.")
        .arg(kDistinctLevels);
}
