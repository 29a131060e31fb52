// The module's side: the engine's aligner behind the entry point.
#include "AlignerModule.h"

namespace {

FrameAligner *create()
{
    return new FrameAligner;
}

// Deletes inside the module what create() allocated there, so that both use the same allocator and
// class code.
void destroy(FrameAligner *aligner)
{
    delete aligner;
}

AlignedFrame align(FrameAligner &aligner, const QImage &frame)
{
    return aligner.align(frame);
}

// The caller owns the result and must give it back to destroyLayout; LoadedAligner::Layout does so
// through its shared_ptr's deleter.
SeriesLayout *createLayout(const SeriesMotionMeasured &motion, QSize frameSize, const AlignSettings &settings)
{
    return new SeriesLayout(motion, frameSize, settings);
}

void destroyLayout(SeriesLayout *layout)
{
    delete layout;
}

AlignedFrame lay(const SeriesLayout &layout, const QImage &frame, int position, const ParallelTasks &parallel)
{
    return layout.Lay(frame, position, parallel);
}

SeriesMeasurer *createMeasurer(int count, const ParallelTasks &parallel)
{
    return new SeriesMeasurer(count, parallel);
}

void destroyMeasurer(SeriesMeasurer *measurer)
{
    delete measurer;
}

void addToMeasurer(SeriesMeasurer &measurer, const QImage &frame, int position)
{
    measurer.Add(frame, position);
}

SeriesMotionMeasured finishMeasurer(SeriesMeasurer &measurer)
{
    return measurer.Finish();
}

// Filled by position, so the order must follow the fields of AlignerModuleApi. Free functions that
// already have the right signature stand here without a wrapper.
constexpr AlignerModuleApi kApi{
    create,        destroy, align,          SetAlignmentThreads, MeasureFrame,  MeasureSeries, createLayout,
    destroyLayout, lay,     createMeasurer, destroyMeasurer,     addToMeasurer, finishMeasurer};

} // namespace

// Default visibility lets dlsym find the name even where the build hides symbols.
extern "C" __attribute__((visibility("default"))) const AlignerModuleApi *focalis_aligner_module()
{
    return &kApi;
}
