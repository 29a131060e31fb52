#include "twain.h"

#include "ScanSetupDialog.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressDialog>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace scanner {
namespace {

// The window the acquisition was started from: the active one, or else the first visible
// window that is not a dialog.
const QWidget *programWindow()
{
    if (const QWidget *active = QApplication::activeWindow())
        return active;
    for (const QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !qobject_cast<const QDialog *>(w))
            return w;
    }
    return nullptr;
}

// The progress of an acquisition, from its first page to the closing of the source:
// application-modal, so that its cancel button is the only input the program takes while
// events are pumped between reads.
class AcquisitionProgress
{
public:
    explicit AcquisitionProgress(SaneDevice &device)
    {
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return;
        m_dialog = std::make_unique<QProgressDialog>(QString(), QStringLiteral("Отмена"), 0, 100);
        m_dialog->setWindowTitle(QStringLiteral("Focalis 3D"));
        m_dialog->setWindowModality(Qt::ApplicationModal);
        m_dialog->setAutoReset(false);
        m_dialog->setAutoClose(false);
        m_dialog->setMinimumDuration(0);
        m_dialog->setMinimumWidth(320);
        // The click stops the page being read, and stays asked for: a click made while the
        // program saves a page arrives only in the next page's event pump.
        QObject::connect(m_dialog.get(), &QProgressDialog::canceled, m_dialog.get(), [this, &device] {
            m_cancelled = true;
            device.cancel();
        });
    }

    // True once "Отмена" has been pressed during this acquisition.
    bool cancelled() const { return m_cancelled; }

    void startPage(int page)
    {
        if (m_dialog) {
            m_dialog->setLabelText(QStringLiteral("Сканирование, страница %1...").arg(page));
            if (!m_dialog->isVisible()) {
                m_dialog->adjustSize();
                if (const QWidget *over = programWindow())
                    m_dialog->move(over->frameGeometry().center() - m_dialog->rect().center());
            }
            m_dialog->setRange(0, 100);
            m_dialog->setValue(0);
            m_dialog->show();
        }
        QCoreApplication::processEvents();
    }

    void update(qint64 done, qint64 total)
    {
        if (m_dialog) {
            if (total > 0) {
                m_dialog->setRange(0, 100);
                m_dialog->setValue(int(done * 100 / total));
            } else {
                m_dialog->setRange(0, 0);
            }
        }
        QCoreApplication::processEvents();
    }

private:
    std::unique_ptr<QProgressDialog> m_dialog;
    bool m_cancelled = false;
};

// While the scanners are looked for (SANE asks every backend, which takes seconds): the busy
// cursor and a short notice over the program's window, application-modal so that no input
// arrives meanwhile. Without a QApplication (no windows) it does nothing.
class DiscoveryNotice
{
public:
    DiscoveryNotice()
    {
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_label = std::make_unique<QLabel>(QStringLiteral("Поиск сканеров…"), nullptr,
                                           Qt::Dialog | Qt::FramelessWindowHint);
        m_label->setObjectName(QStringLiteral("ScannerSearchNotice"));
        m_label->setWindowTitle(QStringLiteral("Focalis 3D"));
        m_label->setWindowModality(Qt::ApplicationModal);
        m_label->setFrameStyle(QFrame::Panel | QFrame::Raised);
        m_label->setMargin(16);
        m_label->adjustSize();
        if (const QWidget *over = programWindow())
            m_label->move(over->frameGeometry().center() - m_label->rect().center());
        m_label->show();
        // Drawn before the search blocks the thread.
        m_label->repaint();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    ~DiscoveryNotice()
    {
        if (m_label)
            QApplication::restoreOverrideCursor();
    }
    DiscoveryNotice(const DiscoveryNotice &) = delete;
    DiscoveryNotice &operator=(const DiscoveryNotice &) = delete;

private:
    std::unique_ptr<QLabel> m_label;
};

// What the library keeps between calls, as the TWAIN library does inside itself.
struct Session
{
    SourceSettings settings;
    bool settingsChanged = false;
    bool multiTransfer = false;
    std::unique_ptr<SaneDevice> device;
    // Declared after the device it cancels, so that it goes first.
    std::unique_ptr<AcquisitionProgress> progress;
    bool ended = false;
    int delivered = 0;
    std::map<ImageHandle, QImage> images;
    ImageHandle lastHandle = 0;
};

Session &session()
{
    // SANE comes up first, so that it goes down last, after the session's device.
    static const bool sane = SaneAvailable();
    static Session s;
    (void)sane;
    return s;
}

// The image behind a handle; null for one released or never given out.
const QImage *heldImage(ImageHandle handle)
{
    const auto &images = session().images;
    const auto it = images.find(handle);
    return it == images.end() ? nullptr : &it->second;
}

bool applySettings(SaneDevice &device, const SourceSettings &settings, Failure *why)
{
    for (const auto &[name, value] : settings.options) {
        if (!device.setOption(name, value, why))
            return false;
    }
    return true;
}

// Opens the chosen device (or the first one) and applies the settings; false with `why` set.
bool openSource(Session &s, Failure *why)
{
    QString name = s.settings.device;
    if (name.isEmpty()) {
        const QList<DeviceInfo> devices = [] {
            const DiscoveryNotice notice;
            return ListDevices();
        }();
        if (devices.isEmpty())
            return Fail(why, ScannerFailure(Failure::Cause::NoDevice));
        name = devices.front().name;
    }
    auto device = std::make_unique<SaneDevice>(name, why);
    if (!device->isOpen() || !applySettings(*device, s.settings, why))
        return false;
    s.device = std::move(device);
    s.settingsChanged = false;
    return true;
}

} // namespace

void SetSourceSettings(const SourceSettings &settings)
{
    Session &s = session();
    s.settings = settings;
    s.settingsChanged = true;
}

SourceSettings CurrentSourceSettings()
{
    return session().settings;
}

void SetMultiTransfer(bool on)
{
    session().multiTransfer = on;
}

ImageHandle AcquireNext(Failure *why)
{
    Session &s = session();
    if (s.ended)
        return 0;
    const auto finish = [&s] {
        s.ended = true;
        return ImageHandle(0);
    };
    if (!s.device) {
        s.delivered = 0;
        if (!openSource(s, why))
            return finish();
    } else if (s.delivered > 0 && (!s.multiTransfer || !s.device->feedsDocuments())) {
        return finish();
    } else if (s.settingsChanged) {
        if (!applySettings(*s.device, s.settings, why))
            return finish();
        s.settingsChanged = false;
    }
    if (!s.progress)
        s.progress = std::make_unique<AcquisitionProgress>(*s.device);
    s.progress->startPage(s.delivered + 1);
    AcquisitionProgress &progress = *s.progress;
    if (progress.cancelled())
        return finish();
    ReadOutcome outcome =
        s.device->readImage([&progress](qint64 done, qint64 total) { progress.update(done, total); });
    if (outcome.end != ReadOutcome::End::Image) {
        if (outcome.end == ReadOutcome::End::Failed)
            Fail(why, outcome.failure);
        return finish();
    }
    ++s.delivered;
    do {
        ++s.lastHandle;
    } while (s.lastHandle == 0 || s.images.count(s.lastHandle));
    s.images.emplace(s.lastHandle, std::move(outcome.image));
    return s.lastHandle;
}

QList<QRgb> ImagePalette(ImageHandle)
{
    return {};
}

int ImageHeight(ImageHandle image)
{
    const QImage *held = heldImage(image);
    return held ? held->height() : 0;
}

int ImageWidth(ImageHandle image)
{
    const QImage *held = heldImage(image);
    return held ? held->width() : 0;
}

void DrawImage(QImage &target, int x, int y, int width, int height, ImageHandle image)
{
    const QImage *held = heldImage(image);
    if (!held || target.isNull())
        return;
    const QImage &source = *held;
    const QRect area = QRect(x, y, std::min(width, source.width()), std::min(height, source.height()))
                           .intersected(target.rect());
    if (area.isEmpty())
        return;
    if (target.format() != QImage::Format_BGR888) {
        QPainter painter(&target);
        painter.drawImage(area.topLeft(), source, QRect(area.topLeft() - QPoint(x, y), area.size()));
        return;
    }
    for (int row = area.top(); row <= area.bottom(); ++row) {
        const uchar *from = source.constScanLine(row - y) + 3 * (area.left() - x);
        std::memcpy(target.scanLine(row) + 3 * area.left(), from, std::size_t(area.width()) * 3);
    }
}

void ReleaseImage(ImageHandle image)
{
    session().images.erase(image);
}

void CloseSource()
{
    Session &s = session();
    s.progress.reset();
    s.device.reset();
    s.ended = false;
    s.delivered = 0;
}

void SelectSource(QWidget *parent)
{
    // The dialog opens devices itself: the source must not be open meanwhile.
    if (session().device)
        return;
    // The dialog looks for the scanners and opens the chosen one as it is made.
    std::optional<TScanSetupDialog> dialog;
    {
        const DiscoveryNotice notice;
        dialog.emplace(CurrentSourceSettings(), parent);
    }
    if (dialog->exec() == QDialog::Accepted)
        SetSourceSettings(dialog->settings());
}

int LiveImageCount()
{
    return int(session().images.size());
}

bool SourceOpen()
{
    return session().device != nullptr;
}

} // namespace scanner
