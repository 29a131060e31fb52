// Print options dialog, created once at start-up; its choices carry over between prints (the
// image view's and the relief viewer's). It also owns the current printer and prints.
#pragma once

#include <QDialog>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

class QCheckBox;
class QFrame;
class QPagedPaintDevice;
class QPrinter;
class QPushButton;
class QToolButton;

class TPrePrint : public QDialog
{
    Q_OBJECT
public:
    explicit TPrePrint(QWidget *parent = nullptr);
    ~TPrePrint() override;

    QFrame *Panel1 = nullptr;
    QCheckBox *AllW = nullptr;
    QCheckBox *Cent = nullptr;
    QCheckBox *CheckName = nullptr;
    QToolButton *SpeedButton1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;

    // Runs the printer setup dialog; the choice becomes the current printer, and its print
    // button prints: this dialog then closes as if "Печать" had been pressed.
    void SpeedButton1Click();

    // Prints `picture` on one page of the current printer with the shared layout and the check
    // boxes' options; `caption` goes under it when CheckName is on. The layout takes the picture
    // as `shownSize` pixels (its own size when not given): the view shows an enlarged picture
    // that way without holding the enlargement, and it is printed without smoothing. A print into
    // a PDF file (no printer installed, or a file chosen as the printer) asks for the file's
    // name each time, offering the last one. False when nothing was printed; failures are
    // reported to the user. `notes` (a measurement report), when there are any, are written line
    // by line under the caption, and the picture leaves room for them; a report taller than half the
    // page leaves the picture the upper half and goes on over the next pages.
    bool PrintPicture(const QImage &picture, const QString &caption, QSize shownSize = QSize(),
                      const QStringList &notes = QStringList());

    // The current printer, at the printer's own resolution.
    QPrinter &printer();

private:
    // The name a PDF print should offer: the last file printed into or chosen in the setup.
    QString offeredPdfName(const QString &caption) const;
    // Draws the page of PrintPicture on `device` (`resolution` dots per inch); false when the
    // device cannot be painted on.
    bool paintPage(QPagedPaintDevice &device, int resolution, const QImage &picture, const QString &caption,
                   QSize shown, const QStringList &notes) const;

    std::unique_ptr<QPrinter> m_printer;
    QString m_lastPdf;
};

// Created once at start-up.
extern TPrePrint *PrePrint;
