// Helpers of the shell suites: a main window in a temporary program folder and a message-box
// recorder that answers with a chosen button.
#pragma once

#include "MainWin.h"
#include "Messages.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

struct RecordedMessage
{
    QMessageBox::Icon icon;
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class MessageRecorder : public appmsg::MessageProvider
{
public:
    MessageRecorder() { appmsg::SetMessageProvider(this); }
    ~MessageRecorder() override { appmsg::SetMessageProvider(nullptr); }
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        messages.push_back({icon, caption, text, buttons});
        return answer;
    }
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::vector<RecordedMessage> messages;
};

class ShellTest : public testing::Test
{
protected:
    QString exePath() const { return dir.path() + QStringLiteral("/Focalis3D"); }
    std::unique_ptr<TMainForm> makeForm() { return std::make_unique<TMainForm>(exePath()); }
    QTemporaryDir dir;
    MessageRecorder messages;
};
