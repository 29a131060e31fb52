// Records the message boxes a test provokes instead of showing them.
#pragma once

#include "Messages.h"

#include <QStringList>

class MessageLog : public appmsg::MessageProvider
{
public:
    MessageLog() { appmsg::SetMessageProvider(this); }
    ~MessageLog() override { appmsg::SetMessageProvider(nullptr); }
    QMessageBox::StandardButton show(QMessageBox::Icon, const QString &, const QString &text,
                                     QMessageBox::StandardButtons) override
    {
        texts << text;
        return QMessageBox::Yes;
    }
    QStringList texts;
};
