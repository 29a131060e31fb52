#include "Prerpintdlg.h"

#include "Glyphs.h"
#include "Messages.h"
#include "PrintLayout.h"
#include "diskfile.h"
#include "imgdialogs.h"

#include <algorithm>

#include <QBuffer>
#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QToolButton>

TPrePrint *PrePrint = nullptr;

namespace {

QCheckBox *addCheck(QWidget *parent, const QString &caption, const QString &hint, bool on, int top)
{
    auto *box = new QCheckBox(caption, parent);
    box->setToolTip(hint);
    box->setChecked(on);
    box->setGeometry(8, top, 170, 20);
    return box;
}

// A job into a file, or on a system without printers, goes to a PDF file whose name is asked
// for each time, so that no earlier print is overwritten without the question.
bool needsPdfFile(const QPrinter &printer)
{
    return printer.outputFormat() == QPrinter::PdfFormat || QPrinterInfo::availablePrinters().isEmpty();
}

QString destinationName(const QPrinter &printer)
{
    return printer.outputFormat() == QPrinter::PdfFormat ? printer.outputFileName() : printer.printerName();
}

void reportFailure(const QString &text)
{
    appmsg::Show(QMessageBox::Critical, QStringLiteral("Focalis 3D"), text);
}

void reportFailure(const QPrinter &printer)
{
    reportFailure(QStringLiteral("Не удалось напечатать:\n") + destinationName(printer));
}

} // namespace

TPrePrint::TPrePrint(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Печать изображения"));
    setFixedSize(373, 85);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setGeometry(8, 6, 186, 73);
    AllW = addCheck(Panel1, QStringLiteral("На всю ширину"), QStringLiteral("Растянуть изображение на лист"),
                    false, 4);
    Cent = addCheck(Panel1, QStringLiteral("Центр страницы"),
                    QStringLiteral("Печатать изображение по центру листа"), true, 26);
    CheckName = addCheck(Panel1, QStringLiteral("Название"), QStringLiteral("Печатать имя файла изображения"),
                         true, 48);

    // A tool button takes no focus, so Enter stays with "Печать".
    SpeedButton1 = new QToolButton(this);
    SpeedButton1->setText(QStringLiteral("Настройка"));
    SpeedButton1->setToolTip(QStringLiteral("Настройка принтера"));
    SpeedButton1->setIcon(glyphs::MainGlyph(4));
    SpeedButton1->setIconSize(QSize(32, 32));
    SpeedButton1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setGeometry(202, 6, 80, 73);

    Button2 = new QPushButton(QStringLiteral("Отмена"), this);
    Button2->setGeometry(290, 8, 75, 25);
    Button2->setAutoDefault(false);
    Button1 = new QPushButton(QStringLiteral("Печать"), this);
    Button1->setGeometry(290, 52, 75, 25);
    Button1->setDefault(true);
    Button1->setFocus();

    connect(SpeedButton1, &QToolButton::clicked, this, &TPrePrint::SpeedButton1Click);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

TPrePrint::~TPrePrint() = default;

QPrinter &TPrePrint::printer()
{
    // Made on first use, not with the dialog at start-up: a printer finds its default queue by
    // asking the print system, which may wait on the network.
    if (!m_printer)
        m_printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_printer;
}

void TPrePrint::SpeedButton1Click()
{
    QPrintDialog dialog(&printer(), this);
    dialog.setWindowTitle(QStringLiteral("Настройка принтера"));
    dialog.setOptions(QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (m_printer->outputFormat() == QPrinter::PdfFormat && !m_printer->outputFileName().isEmpty())
        m_lastPdf = m_printer->outputFileName();
    accept();
}

QString TPrePrint::offeredPdfName(const QString &caption) const
{
    if (!m_lastPdf.isEmpty())
        return m_lastPdf;
    return (caption.isEmpty() ? QStringLiteral("Focalis3D") : QFileInfo(caption).completeBaseName()) +
           QStringLiteral(".pdf");
}

bool TPrePrint::PrintPicture(const QImage &picture, const QString &caption, QSize shownSize,
                             const QStringList &notes)
{
    const QSize shown = shownSize.isValid() ? shownSize : picture.size();
    if (picture.isNull() || shown.isEmpty()) {
        reportFailure(QStringLiteral("Нечего печатать: при этом масштабе изображение пусто."));
        return false;
    }
    const QString docName = caption.isEmpty() ? QStringLiteral("Focalis 3D") : caption;
    QPrinter &current = printer();
    if (!needsPdfFile(current)) {
        current.setDocName(docName);
        if (!paintPage(current, current.resolution(), picture, caption, shown, notes) ||
            current.printerState() == QPrinter::Error) {
            reportFailure(current);
            return false;
        }
        return true;
    }

    const QString name = imgtools::PrintToPdfDialog(windowTitle(), offeredPdfName(caption));
    if (name.isEmpty())
        return false;
    m_lastPdf = name;
    // The PDF engine does not report a failed write (a full disk): the page is made in memory
    // and written as every other file is, whole or not at all.
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    {
        QPdfWriter pdf(&bytes);
        pdf.setPageLayout(current.pageLayout());
        pdf.setTitle(docName);
        if (!paintPage(pdf, pdf.resolution(), picture, caption, shown, notes)) {
            reportFailure(QStringLiteral("Не удалось напечатать:\n") + name);
            return false;
        }
    }
    Failure why;
    if (!imgtools::WriteFileAtomically(imgtools::NativeName(name), bytes.data(), &why)) {
        appmsg::WarnUnsaved(name, why.russian());
        return false;
    }
    return true;
}

bool TPrePrint::paintPage(QPagedPaintDevice &device, int resolution, const QImage &picture,
                          const QString &caption, QSize shown, const QStringList &notes) const
{
    QPainter painter;
    if (!painter.begin(&device))
        return false;
    // Without it the picture would go into a PDF as JPEG.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    const QRect page = device.pageLayout().paintRectPixels(resolution);
    const QFontMetrics metrics = painter.fontMetrics();
    const int lineHeight = std::max(1, metrics.height());
    PrintOptions options{AllW->isChecked(), Cent->isChecked(), CheckName->isChecked()};
    // The caption's block: the name when asked for, then the notes, left-aligned in a centred block.
    QStringList lines;
    if (options.caption)
        lines << caption;
    lines << notes;
    int blockWidth = 0;
    for (const QString &line : lines)
        blockWidth = std::max(blockWidth, metrics.horizontalAdvance(line));
    // A block taller than half the page (a long report) leaves the picture the upper half and
    // goes on over the next pages, so that no line falls off the page.
    QStringList later;
    const int firstPageLines = std::max(1, page.height() / 2 / lineHeight - 1);
    if (lines.size() > firstPageLines) {
        later = lines.mid(firstPageLines);
        lines = lines.first(firstPageLines);
    }
    options.caption = !lines.isEmpty();
    const QSize captionSize = options.caption ? QSize(blockWidth, lineHeight * int(lines.size())) : QSize();
    const PrintPlacement placement = PrintLayout(page.size(), shown, options, captionSize);
    if (!placement.picture.isEmpty())
        painter.drawImage(placement.picture, picture);
    // drawText takes the baseline; the layout gives the line's top.
    if (placement.hasCaption && notes.isEmpty())
        painter.drawText(placement.captionTop + QPoint(0, metrics.ascent()), caption);
    else if (placement.hasCaption)
        for (int i = 0; i < int(lines.size()); ++i)
            painter.drawText(placement.captionTop + QPoint(0, metrics.ascent() + i * lineHeight), lines[i]);
    const int perPage = std::max(1, page.height() / lineHeight);
    const int left = std::max(0, (page.width() - blockWidth) / 2);
    for (qsizetype first = 0; first < later.size(); first += perPage) {
        if (!device.newPage())
            return false;
        for (int i = 0; i < perPage && first + i < later.size(); ++i)
            painter.drawText(QPoint(left, metrics.ascent() + i * lineHeight), later[first + i]);
    }
    return painter.end();
}
