// Message boxes of the program, behind a replaceable provider so tests can answer them.
#pragma once

#include <QMessageBox>
#include <QString>

namespace appmsg {

class MessageProvider
{
public:
    virtual ~MessageProvider() = default;
    // Shows a modal message box and returns the button the user pressed.
    virtual QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption,
                                             const QString &text, QMessageBox::StandardButtons buttons) = 0;
};

// The provider in use; nullptr restores the real message boxes. The caller keeps ownership.
void SetMessageProvider(MessageProvider *provider);

QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A notice of a failed file operation or a limit of the relief (caption "Focalis 3D", warning icon).
void Warn(const QString &text);
// "Не удалось прочитать файл:\n<path>" and "Не удалось сохранить файл:\n<path>".
void WarnUnreadable(const QString &path);
void WarnUnsaved(const QString &path);
// The same with the reason on a line of its own.
void WarnUnsaved(const QString &path, const QString &reason);

} // namespace appmsg
