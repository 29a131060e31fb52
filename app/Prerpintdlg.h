// Print options dialog, created once at start-up; its choices carry over between prints (the
// image view's and the relief viewer's). It also owns the current printer and prints.
#pragma once

#include <QDialog>
#include <QImage>

#include <memory>

class QCheckBox;
class QFrame;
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

    // Runs the printer setup dialog; the choice becomes the current printer.
    void SpeedButton1Click();

    // Prints `picture` on one page of the current printer (a PDF file when none is installed)
    // with the shared layout and the check boxes' options; `caption` goes under it when
    // CheckName is on. False when nothing was printed; failures are reported to the user.
    bool PrintPicture(const QImage &picture, const QString &caption);

    // The current printer, at the printer's own resolution.
    QPrinter &printer() { return *m_printer; }

private:
    std::unique_ptr<QPrinter> m_printer;
};

// Created once at start-up.
extern TPrePrint *PrePrint;
