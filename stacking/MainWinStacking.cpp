// Stacking from image files: the main window's file run. The sources are merged into one layer
// stack in the order the open dialog lists them; the sharp image and (with SaveModel) the
// height map are saved and the result is opened in the image list.
#include "MainWin.h"
#include "MainWinCalibration.h"

#include "Calibration.h"
#include "FrameAligner.h"
#include "FramePipeline.h"
#include "Heights.h"
#include "Messages.h"
#include "Metods3d.h"
#include "RunHeights.h"
#include "StackRun.h"
#include "WorkerPool.h"
#include "diskfile.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Restores the cursor that a busy section replaced.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

// Why a file cannot be saved under `name`, in the user's words; empty when it can.
QString saveRefusal(const QString &name)
{
    Failure why;
    if (imgtools::CheckSaveTarget(name, &why))
        return {};
    if (why.cause() == Failure::Cause::UnknownFormat)
        return QStringLiteral("Формат «%1» не записывается: выберите .bmp, .jpg, .png или .tif.")
            .arg(QFileInfo(name).suffix());
    return why.russian();
}

// The first of the files the run writes that is also one of its sources; empty when none is.
QString writtenOverSource(const QStringList &written, const QStringList &sources)
{
    const std::optional<imgtools::SharedFile> shared = imgtools::FindSharedFile(written, sources);
    return shared && shared->secondIsRead ? written[qsizetype(shared->first)] : QString();
}

std::vector<QByteArray> nativeFiles(const QStringList &sources)
{
    std::vector<QByteArray> files;
    for (const QString &source : sources)
        files.push_back(QFile::encodeName(source));
    return files;
}

// The aligned run's first reading of the files: each readable frame measured as it is read (on
// the readers' threads), each step between neighbours as soon as both are in; then the geometry
// of the result. `read(k)` follows each frame (the progress) and says whether to go on. Null
// when stopped, when no frame can be read or the series does not fit the memory (the second
// reading tells which).
std::shared_ptr<const SeriesLayout> layoutOf(const QStringList &sources, const AlignSettings &settings,
                                             const std::function<bool(int)> &read)
{
    const int count = int(sources.size());
    SeriesMeasurer measurer(count);
    std::vector<QSize> sizes{std::size_t(count)};
    FramePipeline::Options reading;
    reading.stage = [&](QImage &frame, int position, Failure *) {
        measurer.Add(frame, position);
        sizes[std::size_t(position)] = frame.size();
        return true;
    };
    {
        FramePipeline frames(nativeFiles(sources), reading);
        if (frames.Shortfall())
            return nullptr;
        for (int k = 0; k < count; ++k) {
            frames.Next();
            if (!read(k))
                return nullptr;
        }
    }
    const auto first = std::find_if(sizes.begin(), sizes.end(), [](QSize size) { return !size.isEmpty(); });
    if (first == sizes.end())
        return nullptr;
    return std::make_shared<const SeriesLayout>(measurer.Finish(), *first, settings);
}

} // namespace

bool TMainForm::saveRunResult(const QString &name, const QImage &image)
{
    // The file run and the live run write their results as focalis-stack does: PNG and TIFF
    // encoded on all the workers.
    imgtools::EncodeOptions encoding;
    encoding.parallel = WorkerPool::Shared().ForEach(0);
    Failure why;
    if (SaveImage(name, image, &why, encoding))
        return true;
    appmsg::WarnUnsaved(name, why.russian());
    return false;
}

void TMainForm::ToolButtonFileRestClick()
{
    // The run pumps events between files; a second click must not start another inside it.
    if (runBusy())
        return;
    const RunBusy busy(*this);

    const QString resultName = SaveImageDialog(QStringLiteral("Имя файла восстановления"), QString());
    if (resultName.isEmpty())
        return;
    const QString modelName = ModelFileName(resultName, ModelDir);
    // A result that cannot be written is refused now, not after every frame has been merged.
    for (const QString &name : SaveModel ? QStringList{resultName, modelName} : QStringList{resultName}) {
        const QString refusal = saveRefusal(name);
        if (!refusal.isEmpty()) {
            appmsg::WarnUnsaved(name, refusal);
            return;
        }
    }
    m_runAbort = false;
    LabelProc->setText(QStringLiteral("Восстановление из файлов"));
    PanelProc->show();

    const QString names = OpenImagesDialog(QStringLiteral("Исходные изображения"), ImageDir);
    // A result under a source's name would replace that frame with what was made from it.
    if (!names.isNull()) {
        // Without the model the run takes away the model and heights an earlier result left
        // under the name: they are as much the run's files.
        QStringList written{resultName, modelName, relief::HeightsFileName(resultName, ModelDir)};
        if (SaveModel)
            written << relief::CalibrationFileName(modelName);
        const QString clash = writtenOverSource(written, names.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
        if (!clash.isEmpty()) {
            PanelProc->hide();
            UpdateControls();
            appmsg::WarnUnsaved(clash, QStringLiteral("Этот файл — один из исходных кадров. "
                                                      "Выберите для результата другое имя."));
            return;
        }
    }
    QStringList unreadable, unaligned;
    bool levelsExceeded = false;
    // Why the run could not have its memory, in the user's words: the series does not fit, or
    // memory ran out on the way.
    QString memoryProblem;
    if (!names.isNull()) {
        try {
            std::unique_ptr<PlastStruct> stack;
            HeightEstimate heights;
            bool aborted = false;
            {
                const BusyCursor busyCursor;
                const QStringList sources = names.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                const int count = int(sources.size());
                const int divisor = count > 1 ? count - 1 : count;
                // An aligned run reads the files twice, as focalis-stack does: first for the
                // geometry (the first half of the progress), then to lay and merge each frame.
                const int passes = AlignFrames ? 2 : 1;
                int pass = 0;
                const auto read = [&](int k) {
                    Progress->setValue((pass * 100 + k * 100 / divisor) / passes);
                    QCoreApplication::processEvents();
                    // "Прервать" or Esc pressed while the frame was read or the events pumped.
                    return !m_runAbort;
                };
                FramePipeline::Options reading;
                // What the second reading laid, less the image, which takes the frame's place.
                std::vector<AlignedFrame> laid{std::size_t(count)};
                std::shared_ptr<const SeriesLayout> layout;
                if (AlignFrames) {
                    layout = layoutOf(sources, AlignLayout, read);
                    aborted = m_runAbort;
                    pass = 1;
                }
                if (layout) {
                    reading.stage = [&](QImage &frame, int position, Failure *) {
                        AlignedFrame &out = laid[std::size_t(position)];
                        out = layout->Lay(frame, position);
                        frame = std::exchange(out.image, QImage());
                        return true;
                    };
                }
                // Frames are read ahead on the worker threads while this thread merges and pumps
                // events; the layer follows the file's position, read or not.
                FramePipeline frames(aborted ? std::vector<QByteArray>() : nativeFiles(sources), reading);
                if (const auto &shortfall = frames.Shortfall()) {
                    memoryProblem = QStringLiteral("Недостаточно памяти для этой серии: нужно около %1 МБ, "
                                                   "доступно %2 МБ.")
                                        .arg(shortfall->neededBytes >> 20)
                                        .arg(shortfall->availableBytes >> 20);
                    aborted = true;
                }
                StackRun run(ZoneSize, 0, {}, Blend);
                // The heights between layers go beside the model.
                if (SaveModel)
                    run.TrackHeights();
                for (int k = 0; k < count && !aborted; ++k) {
                    const FramePipeline::Frame frame = frames.Next();
                    if (!frame.error) {
                        AlignedFrame &merged = laid[std::size_t(k)];
                        merged.image = *frame.image;
                        if (!run.Merge(merged, k))
                            unaligned << sources[k];
                        merged = AlignedFrame();
                    } else {
                        unreadable << sources[k];
                    }
                    if (!read(k))
                        aborted = true;
                }
                levelsExceeded = run.LevelsExceeded();
                // The run merges no more frames: its heights take the memory of its records.
                if (SaveModel && !aborted)
                    heights = run.TakeHeights();
                stack = run.Take();
            }
            if (aborted) {
                // An interrupted run keeps nothing: no file, no entry, no notice about its frames.
                stack.reset();
                unreadable.clear();
                unaligned.clear();
                levelsExceeded = false;
            }
            if (stack) {
                const bool saved = saveRunResult(resultName, stack->SharpBmp);
                if (saved && SaveModel && saveRunResult(modelName, stack->ModelBmp)) {
                    CalibrateNewModel(*this, modelName);
                    SaveRunHeights(*this, resultName, heights);
                } else if (saved && !SaveModel) {
                    RemoveStaleModel(*this, resultName);
                }
                if (saved) {
                    // Listed first: the view draws only while the list holds an entry.
                    const int previous = ListBoxImage->currentRow();
                    ImageFiles->append(resultName);
                    ListBoxImage->addItem(QFileInfo(resultName).fileName());
                    if (LoadImageFile(resultName)) {
                        selectEntry(ListBoxImage->count() - 1);
                    } else {
                        removeEntry(ListBoxImage->count() - 1);
                        selectEntry(previous);
                    }
                }
            }
        } catch (const std::bad_alloc &) {
            // Everything the run held is released by now; it ends as an interrupted one.
            memoryProblem = QStringLiteral("Недостаточно памяти: восстановление прервано.");
            unreadable.clear();
            unaligned.clear();
            levelsExceeded = false;
        }
        Progress->setValue(0);
    }
    PanelProc->hide();
    UpdateControls();

    if (!memoryProblem.isEmpty())
        appmsg::Warn(memoryProblem);
    if (levelsExceeded)
        appmsg::Warn(StackRun::LevelsNotice());
    if (!unreadable.isEmpty())
        appmsg::Warn(QStringLiteral("Не удалось прочитать файлы:\n") + unreadable.join(QLatin1Char('\n')));
    if (!unaligned.isEmpty())
        appmsg::Warn(QStringLiteral("Не удалось выровнять кадры, они сложены без выравнивания:\n") +
                     unaligned.join(QLatin1Char('\n')));
}
