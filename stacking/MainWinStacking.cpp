// Stacking from image files: the main window's file run. The sources are merged into one layer
// stack in the order the open dialog lists them; the sharp image and (with SaveModel) the
// height map are saved and the result is opened in the image list.
#include "MainWin.h"
#include "MainWinCalibration.h"

#include "FrameAligner.h"
#include "FramePipeline.h"
#include "Messages.h"
#include "Metods3d.h"
#include "RunHeights.h"
#include "StackRun.h"
#include "WorkerPool.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>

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
                // Frames are read ahead on the worker threads while this thread merges and pumps
                // events; the layer follows the file's position, read or not.
                std::vector<QByteArray> files;
                for (const QString &source : sources)
                    files.push_back(QFile::encodeName(source));
                FramePipeline frames(std::move(files), {});
                if (const auto &shortfall = frames.Shortfall()) {
                    memoryProblem = QStringLiteral("Недостаточно памяти для этой серии: нужно около %1 МБ, "
                                                   "доступно %2 МБ.")
                                        .arg(shortfall->neededBytes >> 20)
                                        .arg(shortfall->availableBytes >> 20);
                    aborted = true;
                }
                StackRun run(ZoneSize, 0, AlignFrames && !aborted ? SeriesAlignment() : StackRun::Alignment(),
                             Blend);
                // The heights between layers go beside the model.
                if (SaveModel)
                    run.TrackHeights();
                for (int k = 0; k < count && !aborted; ++k) {
                    const FramePipeline::Frame frame = frames.Next();
                    if (!frame.error) {
                        if (!run.Merge(*frame.image, k))
                            unaligned << sources[k];
                    } else {
                        unreadable << sources[k];
                    }
                    Progress->setValue(k * 100 / divisor);
                    QCoreApplication::processEvents();
                    // "Прервать" or Esc pressed while the frame was merged or the events pumped.
                    if (m_runAbort)
                        aborted = true;
                }
                levelsExceeded = run.LevelsExceeded();
                if (SaveModel && !aborted)
                    heights = run.Heights();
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
