// The module's side: the engine's aligner behind the entry point.
#include "AlignerModule.h"

namespace {

FrameAligner *create()
{
    return new FrameAligner;
}

void destroy(FrameAligner *aligner)
{
    delete aligner;
}

AlignedFrame align(FrameAligner &aligner, const QImage &frame)
{
    return aligner.align(frame);
}

constexpr AlignerModuleApi kApi{create, destroy, align, SetAlignmentThreads};

} // namespace

extern "C" __attribute__((visibility("default"))) const AlignerModuleApi *focalis_aligner_module()
{
    return &kApi;
}
