// The scan button and its menu: every image the scanner delivers is saved at once under the
// scan template (numbered or not) and added to the open-images list.
#include "MainWin.h"

#include "Dllbmp.h"
#include "Messages.h"
#include "imgdialogs.h"
#include "imgtools.h"
#include "twain.h"

#include <QAction>
#include <QFileInfo>

#include <exception>
#include <optional>

namespace {

// Releases one pass's image exactly once, however the pass ends.
class ImageRelease
{
public:
    explicit ImageRelease(scanner::ImageHandle handle) : m_handle(handle) {}
    ~ImageRelease() { scanner::ReleaseImage(m_handle); }
    ImageRelease(const ImageRelease &) = delete;
    ImageRelease &operator=(const ImageRelease &) = delete;

private:
    scanner::ImageHandle m_handle;
};

} // namespace

void TMainForm::ToolButtonTWAINClick()
{
    // Events are pumped while pages arrive: a scan starts only when no other run does so, and
    // closing the window waits for its end.
    if (runBusy())
        return;
    std::optional<RunBusy> busy(std::in_place, *this);
    scanner::SetMultiTransfer(true);
    setEnabled(false);
    int saved = 0;
    QString unsaved;
    Failure unsavedReason;
    Failure scanFailure;
    std::exception_ptr raised;
    try {
        for (;;) {
            const scanner::ImageHandle handle = scanner::AcquireNext(&scanFailure);
            const ImageRelease release(handle);
            if (handle == 0)
                break;
            QImage bitmap(scanner::ImageWidth(handle), scanner::ImageHeight(handle), QImage::Format_BGR888);
            bitmap.setColorTable(scanner::ImagePalette(handle));
            scanner::DrawImage(bitmap, 0, 0, bitmap.width(), bitmap.height(), handle);
            const bool numbered = AutoNum->isChecked();
            QString name = NumberedFileName(ScanFile, ScanNumber, numbered);
            // Numbering starts again at every start and reset: the numbers earlier scans took are
            // skipped, as captures skip them, so that no earlier scan is replaced unasked.
            while (numbered && QFileInfo::exists(name) && ScanNumber < 0xFFFF)
                name = NumberedFileName(ScanFile, ++ScanNumber, numbered);
            ++ScanNumber;
            // A failed write ends the acquisition, so that the feeder keeps the pages not yet
            // scanned and the list never shows an older file under this name.
            if (!SaveImage(name, bitmap, &unsavedReason)) {
                unsaved = name;
                break;
            }
            if (QFileInfo::exists(name)) {
                ++saved;
                AddImageFile(name);
            }
        }
    } catch (...) {
        raised = std::current_exception();
    }
    scanner::SetMultiTransfer(false);
    scanner::CloseSource();
    UpdateControls();
    setEnabled(true);
    busy.reset();
    raise();
    activateWindow();
    if (raised)
        std::rethrow_exception(raised);
    // A normal end (no more documents, cancelled) leaves the failure empty, of no cause.
    if (scanFailure.cause() == Failure::Cause::NoDevice)
        appmsg::Warn(QStringLiteral("Сканер не найден."));
    else if (scanFailure.cause() != Failure::Cause::Other)
        appmsg::Warn(QStringLiteral("Ошибка сканирования: %1. Сохранено изображений: %2.")
                         .arg(scanFailure.russian())
                         .arg(saved));
    if (!unsaved.isEmpty())
        appmsg::WarnUnsaved(unsaved, unsavedReason.russian());
}

void TMainForm::SetTWAINClick()
{
    scanner::SelectSource(this);
    // The choice is kept at once, not only when the window closes.
    saveUserSettings();
}

void TMainForm::SaveScanAsClick()
{
    const QString name = SaveImageDialog(QStringLiteral("Сохранить как"), ScanFile);
    if (!name.isNull()) {
        ScanFile = name;
        ScanNumber = 0;
    }
}

void TMainForm::AutoNumClick()
{
    AutoNum->setChecked(!AutoNum->isChecked());
    ScanNumber = 0;
}
