// The frame aligner as a module that focalis-stack loads only when it aligns, so that a plain run
// loads none of it. The module and the program are built together from the same sources, so the
// table passes C++ types as they are.
#pragma once

#include "FrameAligner.h"

#include <QString>

#include <memory>

// What the module gives, through its one C-linkage entry point.
struct AlignerModuleApi
{
    FrameAligner *(*create)();
    void (*destroy)(FrameAligner *);
    AlignedFrame (*align)(FrameAligner &, const QImage &);
    void (*setThreads)(int);
    // The two-pass alignment of a series (FrameAligner.h).
    FrameMeasure (*measure)(const QImage &);
    SeriesMotionMeasured (*measureSeries)(const std::vector<FrameMeasure> &);
    SeriesLayout *(*createLayout)(const SeriesMotionMeasured &, QSize, const AlignSettings &);
    void (*destroyLayout)(SeriesLayout *);
    AlignedFrame (*lay)(const SeriesLayout &, const QImage &, int, const ParallelTasks &);
    SeriesMeasurer *(*createMeasurer)(int, const ParallelTasks &);
    void (*destroyMeasurer)(SeriesMeasurer *);
    void (*addToMeasurer)(SeriesMeasurer &, const QImage &, int);
    SeriesMotionMeasured (*finishMeasurer)(SeriesMeasurer &);
};

extern "C" {
using AlignerModuleEntry = const AlignerModuleApi *(*)();
const AlignerModuleApi *focalis_aligner_module();
}

// The module's file: beside the program in the build tree, in the package's own library folder
// (lib/<triplet>/focalis3d) when installed.
inline constexpr const char *kAlignerModuleFile = "focalis-align.so";

// A frame aligner from the module, which stays loaded while the aligner lives.
class LoadedAligner
{
public:
    // The module of the program in programDir, or null with the reason in `why`.
    static std::unique_ptr<LoadedAligner> Load(const QString &programDir, Failure *why);
    // Its file: the one beside the program where there is one, else the installed one.
    static QString ModuleFile(const QString &programDir);

    AlignedFrame Align(const QImage &frame) { return m_api->align(*m_aligner, frame); }
    // As SetAlignmentThreads, in the module's OpenCV.
    void SetThreads(int threads) { m_api->setThreads(threads); }

    // MeasureFrame, MeasureSeries and a SeriesLayout, in the module (which must stay loaded
    // while what they give lives). Measure and the layout's Lay may run on any thread.
    FrameMeasure Measure(const QImage &frame) const { return m_api->measure(frame); }
    SeriesMotionMeasured MeasureSeries(const std::vector<FrameMeasure> &measures) const
    {
        return m_api->measureSeries(measures);
    }
    std::shared_ptr<const SeriesLayout> Layout(const SeriesMotionMeasured &motion, QSize frameSize,
                                               const AlignSettings &settings) const
    {
        return std::shared_ptr<const SeriesLayout>(m_api->createLayout(motion, frameSize, settings),
                                                   m_api->destroyLayout);
    }
    AlignedFrame Lay(const SeriesLayout &layout, const QImage &frame, int position,
                     const ParallelTasks &parallel = {}) const
    {
        return m_api->lay(layout, frame, position, parallel);
    }
    // A SeriesMeasurer of the module, its steps' sums shared out by `parallel`; Add may run on
    // any thread.
    std::shared_ptr<SeriesMeasurer> Measurer(int count, const ParallelTasks &parallel) const
    {
        return std::shared_ptr<SeriesMeasurer>(m_api->createMeasurer(count, parallel),
                                               m_api->destroyMeasurer);
    }
    void Add(SeriesMeasurer &measurer, const QImage &frame, int position) const
    {
        m_api->addToMeasurer(measurer, frame, position);
    }
    SeriesMotionMeasured Finish(SeriesMeasurer &measurer) const { return m_api->finishMeasurer(measurer); }

private:
    struct CloseModule
    {
        void operator()(void *handle) const;
    };
    struct DestroyAligner
    {
        const AlignerModuleApi *api;
        void operator()(FrameAligner *aligner) const { api->destroy(aligner); }
    };

    LoadedAligner(std::unique_ptr<void, CloseModule> module, const AlignerModuleApi *api);

    // Declared first, so that the module is unloaded only after the aligner is gone.
    std::unique_ptr<void, CloseModule> m_module;
    const AlignerModuleApi *m_api;
    std::unique_ptr<FrameAligner, DestroyAligner> m_aligner;
};
