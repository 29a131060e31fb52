// Helpers of the image tab suites: a main window in a temporary program folder, file dialogs
// answered from a script and message boxes recorded, and small synthetic pictures.
#pragma once

#include "MainWin.h"
#include "Messages.h"
#include "imgdialogs.h"

#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

struct DialogCall
{
    QString kind; // "save", "open" or "pdf"
    QString title;
    QString argument; // default name or initial folder
};

// Answers each dialog with the next queued reply (a null string is a cancel) and records the call.
class ScriptedDialogs : public imgtools::DialogProvider
{
public:
    ScriptedDialogs() { imgtools::SetDialogProvider(this); }
    ~ScriptedDialogs() override { imgtools::SetDialogProvider(nullptr); }

    QString saveImage(const QString &title, const QString &defaultName) override
    {
        return answer("save", title, defaultName, saveAnswers);
    }
    QString openImages(const QString &title, const QString &initialDir) override
    {
        return answer("open", title, initialDir, openAnswers);
    }
    QString printToPdf(const QString &title, const QString &defaultName) override
    {
        return answer("pdf", title, defaultName, pdfAnswers);
    }

    std::deque<QString> saveAnswers, openAnswers, pdfAnswers;
    std::vector<DialogCall> calls;
    // Runs while a dialog is up, to look at the window as the user would see it then.
    std::function<void(const DialogCall &)> whileShown;

private:
    QString answer(const char *kind, const QString &title, const QString &argument,
                   std::deque<QString> &queue)
    {
        calls.push_back({QString::fromLatin1(kind), title, argument});
        if (whileShown)
            whileShown(calls.back());
        if (queue.empty())
            return QString();
        QString reply = queue.front();
        queue.pop_front();
        return reply;
    }
};

struct ShownMessage
{
    QMessageBox::Icon icon;
    QString caption;
    QString text;
};

class MessageLog : public appmsg::MessageProvider
{
public:
    MessageLog() { appmsg::SetMessageProvider(this); }
    ~MessageLog() override { appmsg::SetMessageProvider(nullptr); }
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        shown.push_back({icon, caption, text});
        return buttons & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::Yes;
    }
    std::vector<ShownMessage> shown;
    // What was said, without the questions the user answered on the way.
    std::vector<ShownMessage> notices() const
    {
        std::vector<ShownMessage> said;
        for (const ShownMessage &m : shown)
            if (m.icon != QMessageBox::Question)
                said.push_back(m);
        return said;
    }
    QStringList questions() const
    {
        QStringList asked;
        for (const ShownMessage &m : shown)
            if (m.icon == QMessageBox::Question)
                asked << m.text;
        return asked;
    }
};

// A picture of one colour with a marker pixel, so that pictures of the same size differ.
QImage solidImage(int width, int height, QColor colour);
// Writes `image` to `path` through the image-file layer; fails the test when it cannot.
void writeImage(const QString &path, const QImage &image);
// Same size and the same 24-bit pixels.
bool samePixels(const QImage &a, const QImage &b);
// The whole file as bytes.
QByteArray fileBytes(const QString &path);

class ImageTabTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a picture into the program's Image folder and returns its full path.
    QString imageFile(const QString &name, const QImage &image);
    // The dialog's answer for several files at once.
    static QString lines(const QStringList &paths) { return paths.join(QLatin1Char('\n')); }
    // Shows the window at a fixed size so the view's client area is known.
    void showForm(int width = 930, int height = 675);

    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    MessageLog messages;
    std::unique_ptr<TMainForm> form;
};
