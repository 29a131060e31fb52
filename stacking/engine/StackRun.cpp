#include "StackRun.h"

#include "sharpness.h"

#include <cstring>

StackRun::StackRun(int zone, int threads, Alignment align)
    : m_zone(zone), m_threads(threads), m_align(std::move(align))
{
    // Runs start while their first frame is being read: the time for the tables is free then.
    sharpness::PrepareTables();
}

StackRun::~StackRun() = default;

AlignProblem StackRun::Merge(const QImage &frame, int position)
{
    AlignedFrame aligned;
    if (m_align)
        aligned = m_align(frame);
    else
        aligned.image = frame;
    if (!m_stack) {
        m_stack = std::make_unique<PlastStruct>(aligned.image, m_zone, m_threads);
        if (position > 0) {
            const std::uint8_t code = HeightCode(StackLayerIndex(position));
            QImage &model = m_stack->ModelBmp;
            for (int row = 0; row < model.height(); ++row)
                std::memset(model.scanLine(row), code, std::size_t(model.width()) * 3);
        }
        if (m_trackHeights)
            m_heights = std::make_unique<FineHeights>(*m_stack, position);
    } else if (m_heights) {
        m_heights->BeginLayer(position, aligned.image.size());
        AddLayer(aligned.image, aligned.coverage, *m_stack, m_zone, StackLayerIndex(position), m_threads,
                 m_heights.get());
        m_heights->EndLayer();
    } else {
        AddLayer(aligned.image, aligned.coverage, *m_stack, m_zone, StackLayerIndex(position), m_threads);
    }
    m_levelsExceeded = m_levelsExceeded || position >= kDistinctLevels;
    return aligned.problem;
}

HeightEstimate StackRun::Heights() const
{
    if (!m_stack || !m_heights)
        return {};
    return m_heights->Estimate(*m_stack);
}

QString StackRun::LevelsNotice()
{
    return QStringLiteral(
               "Рельеф различает не более %1 уровней: слои, начиная с %1-го, получают верхний уровень.")
        .arg(kDistinctLevels);
}
