// Image list and view handlers of the main window: opening, selecting, closing and saving
// images, drawing the selected one at the view's zoom, panning, printing the view's picture.
#include "MainWin.h"

#include "Dllbmp.h"
#include "ImageControl.h"
#include "Messages.h"
#include "Prerpintdlg.h"
#include "Serviceunit.h"
#include "imgdialogs.h"
#include "imgtools.h"

#include <QApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QUrl>

#include <cmath>
#include <functional>

namespace {

constexpr float kZoomMax = 8.0f;
constexpr float kZoomMin = 0.125f;

// "0.00": two decimals with the system's separator, halves rounded up as the pattern does
// (0.125 reads 0.13).
QString zoomText(float zoom)
{
    const double hundredths = std::floor(double(zoom) * 100.0 + 0.5);
    return QLocale::system().toString(hundredths / 100.0, 'f', 2);
}

// Files dropped on the list from a file manager reach the same path as the open dialog's lines.
class FileDropFilter final : public QObject
{
public:
    FileDropFilter(QObject *parent, std::function<bool()> accepting,
                   std::function<void(const QStringList &)> open)
        : QObject(parent), m_accepting(std::move(accepting)), m_open(std::move(open))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            if (m_accepting() && !localFiles(drag->mimeData()).isEmpty())
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            const QStringList files = localFiles(drop->mimeData());
            if (!m_accepting() || files.isEmpty()) {
                drop->ignore();
                return true;
            }
            drop->acceptProposedAction();
            m_open(files);
            return true;
        }
        default:
            return QObject::eventFilter(watched, event);
        }
    }

private:
    static QStringList localFiles(const QMimeData *data)
    {
        QStringList files;
        if (!data)
            return files;
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
                files << url.toLocalFile();
        }
        return files;
    }

    std::function<bool()> m_accepting;
    std::function<void(const QStringList &)> m_open;
};

} // namespace

void TMainForm::setupImageTab()
{
    // Each shortcut presses its tool button, so a disabled button ignores it.
    const auto shortcut = [this](const QKeySequence &keys, QToolButton *button) {
        auto *sc = new QShortcut(keys, this);
        sc->setContext(Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, button, [button] { button->click(); });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), ToolButtonOpen);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), ToolButtonSaveAs);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_P), ToolButtonPrint);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Plus), ToolButtonDioPlus);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), ToolButtonDioPlus);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), ToolButtonDioMinus);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), ToolButtonDioNorm);

    // The entry the list highlights is the one shown and acted on, however the user moved it:
    // a click, a press dragged to another entry, the keyboard. Code selects with signals blocked.
    connect(ListBoxImage, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0)
            return;
        keepCurrentSelected();
        ListBoxImageClick();
    });
    // Ctrl+click or Ctrl+Space would clear the highlight and leave nothing selected.
    connect(ListBoxImage, &QListWidget::itemSelectionChanged, this, [this] { keepCurrentSelected(); });
    // A click on the entry already shown reads its file again; a press that moved the
    // selection has shown the new entry already.
    ListBoxImage->viewport()->installEventFilter(this);
    connect(ListBoxImage, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        if (ListBoxImage->row(item) == m_rowAtPress)
            ListBoxImageClick();
    });

    ListBoxImage->setAcceptDrops(true);
    ListBoxImage->viewport()->setAcceptDrops(true);
    ListBoxImage->viewport()->installEventFilter(new FileDropFilter(
        ListBoxImage, [this] { return ToolButtonOpen->isEnabled(); },
        [this](const QStringList &files) {
            openImageFiles(files);
            UpdateControls();
        }));
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ListBoxImage->viewport() && event->type() == QEvent::MouseButtonPress)
        m_rowAtPress = ListBoxImage->currentRow();
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::keepCurrentSelected()
{
    QListWidgetItem *current = ListBoxImage->currentItem();
    if (!current || (current->isSelected() && ListBoxImage->selectedItems().size() == 1))
        return;
    const QSignalBlocker blocker(ListBoxImage);
    ListBoxImage->setCurrentItem(current, QItemSelectionModel::ClearAndSelect);
}

void TMainForm::ToolButtonOpenClick()
{
    const QString names = OpenImagesDialog(QStringLiteral("Открытие изображения"), ImageDir);
    if (!names.isNull())
        openImageFiles(names.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    UpdateControls();
}

void TMainForm::openImageFiles(const QStringList &paths)
{
    // Every file is read once to keep unreadable ones out of the list; only the last one read
    // stays in memory and is shown, the others are read again when selected.
    QImage last;
    bool added = false;
    for (const QString &path : paths) {
        QImage picture;
        if (!LoadImage(path, picture)) {
            appmsg::WarnUnreadable(path);
            continue;
        }
        ImageFiles->append(path);
        ListBoxImage->addItem(QFileInfo(path).fileName());
        last = std::move(picture);
        added = true;
    }
    if (!added)
        return;
    selectEntry(ListBoxImage->count() - 1);
    *CurrentBmp = last.convertToFormat(QImage::Format_BGR888);
    ShowImage();
}

void TMainForm::AddImageFile(const QString &fileName)
{
    QImage picture;
    if (!LoadImage(fileName, picture)) {
        appmsg::WarnUnreadable(fileName);
        return;
    }
    *CurrentBmp = picture.convertToFormat(QImage::Format_BGR888);
    ImageFiles->append(fileName);
    ListBoxImage->addItem(QFileInfo(fileName).fileName());
    ShowImage();
    selectEntry(ListBoxImage->count() - 1);
    UpdateControls();
}

bool TMainForm::LoadImageFile(const QString &fileName)
{
    QImage picture;
    if (!LoadImage(fileName, picture)) {
        appmsg::WarnUnreadable(fileName);
        return false;
    }
    *CurrentBmp = picture.convertToFormat(QImage::Format_BGR888);
    ShowImage();
    return true;
}

void TMainForm::ShowImage()
{
    if (!CurrentBmp || !ImageFiles || ImageFiles->isEmpty())
        return;
    Image->clearPicture();
    const int w = CurrentBmp->width();
    const int h = CurrentBmp->height();
    if (Zoom == 1.0f) {
        Image->setPicture(*CurrentBmp);
    } else if (Zoom > 1.0f) {
        // Real pixels as sharp squares, drawn where the window shows them: an enlarged copy of
        // a camera frame would take gigabytes.
        Image->setPicture(*CurrentBmp, int(Zoom));
    } else {
        const int zw = int(Zoom * float(w));
        const int zh = int(Zoom * float(h));
        // Resizing the window redraws without reducing the same bitmap again.
        if (m_reducedFrom != CurrentBmp->cacheKey() || m_reduced.size() != QSize(zw, zh)) {
            m_reduced = ResampleBitmap(*CurrentBmp, zw, zh, true);
            m_reducedFrom = CurrentBmp->cacheKey();
        }
        // A side that truncates to 0 leaves nothing to draw.
        if (m_reduced.isNull())
            Image->resize(zw, zh);
        else
            Image->setPicture(m_reduced);
    }
    if (Zoom >= 1.0f)
        m_reduced = QImage();
    CentreInScrollBox(ImageBox, Image);
    LabelIm->setText(QStringLiteral("Размер\t\t: %1x%2").arg(w).arg(h));
    LabelDiop->setText(QStringLiteral("Увеличение\t: ") + zoomText(Zoom));
    PanelProp->show();
}

void TMainForm::selectEntry(int index)
{
    // Selecting from code is not the user's click.
    const QSignalBlocker blocker(ListBoxImage);
    ListBoxImage->setCurrentRow(index);
}

void TMainForm::removeEntry(int index)
{
    if (index < 0 || index >= ListBoxImage->count())
        return;
    {
        // takeItem reports a row change with a row that no longer holds.
        const QSignalBlocker blocker(ListBoxImage);
        delete ListBoxImage->takeItem(index);
    }
    ImageFiles->removeAt(index);
    if (ListBoxImage->count() > 0)
        selectEntry(index > 0 ? index - 1 : 0);
}

void TMainForm::showSelectedEntry()
{
    while (ListBoxImage->count() > 0) {
        const int row = ListBoxImage->currentRow();
        if (row < 0 || row >= ImageFiles->size())
            return;
        if (LoadImageFile(ImageFiles->at(row)))
            return;
        removeEntry(row);
    }
    clearView();
}

void TMainForm::ListBoxImageClick()
{
    const int before = ListBoxImage->count();
    showSelectedEntry();
    if (ListBoxImage->count() != before)
        UpdateControls();
}

void TMainForm::ToolButtonDelImageClick()
{
    if (ListBoxImage->count() > 0)
        removeEntry(ListBoxImage->currentRow() < 0 ? 0 : ListBoxImage->currentRow());
    if (ListBoxImage->count() == 0)
        clearView();
    else
        showSelectedEntry();
    UpdateControls();
}

void TMainForm::ToolButtonDelAllImageClick()
{
    {
        const QSignalBlocker blocker(ListBoxImage);
        ListBoxImage->clear();
    }
    ImageFiles->clear();
    clearView();
    UpdateControls();
}

void TMainForm::ToolButtonSaveAsClick()
{
    const QString name = SaveImageDialog(QStringLiteral("Сохранить изображение как..."), QString());
    if (name.isEmpty())
        return;
    Failure why;
    if (!SaveImage(name, *CurrentBmp, &why))
        appmsg::WarnUnsaved(name, why.russian());
}

void TMainForm::ToolButtonPrintClick()
{
    if (!PrePrint || PrePrint->exec() != QDialog::Accepted)
        return;
    const int row = ListBoxImage->currentRow();
    const QString caption =
        row >= 0 && row < ImageFiles->size() ? QFileInfo(ImageFiles->at(row)).fileName() : QString();
    PrePrint->PrintPicture(Image->picture(), caption, Image->size());
}

void TMainForm::ToolButtonDioPlusClick()
{
    if (Zoom >= kZoomMax)
        return;
    Zoom = Zoom * 2.0f;
    ShowImage();
}

void TMainForm::ToolButtonDioNormClick()
{
    Zoom = 1.0f;
    ShowImage();
}

void TMainForm::ToolButtonDioMinusClick()
{
    if (Zoom <= kZoomMin)
        return;
    Zoom = Zoom * 0.5f;
    ShowImage();
}

void TMainForm::ImageMouseDown(const QPoint &pos)
{
    Panning = true;
    PanOrigin = pos;
}

void TMainForm::ImageMouseMove(const QPoint &pos)
{
    if (!Panning)
        return;
    // The control moves with the scrolling, so the grabbed point stays under the pointer.
    QScrollBar *horizontal = ImageBox->horizontalScrollBar();
    QScrollBar *vertical = ImageBox->verticalScrollBar();
    horizontal->setValue(horizontal->value() + PanOrigin.x() - pos.x());
    vertical->setValue(vertical->value() + PanOrigin.y() - pos.y());
}

void TMainForm::ImageMouseUp()
{
    Panning = false;
}

void TMainForm::clearView()
{
    m_reduced = QImage();
    Image->clearPicture();
    Image->resize(0, 0);
}
