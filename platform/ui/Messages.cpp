/*
 * Routes the program's message boxes through one function, which asks the installed provider or,
 * when there is none, a built-in one that opens a real QMessageBox. The warning helpers only
 * compose text and end in the same call, so a replaced provider receives their messages too.
 */
#include "Messages.h"

#include <QApplication>

namespace appmsg {
namespace {

class BoxProvider final : public MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        QMessageBox box(icon, caption, text, buttons, QApplication::activeWindow());
        return QMessageBox::StandardButton(box.exec());
    }
};

// Not owned: a provider must be unset here before it is destroyed.
MessageProvider *currentProvider = nullptr;

} // namespace

void SetMessageProvider(MessageProvider *provider)
{
    currentProvider = provider;
}

QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                 QMessageBox::StandardButtons buttons)
{
    // Built on the first call and kept, so resetting the provider to null needs no other setup.
    static BoxProvider boxes;
    if (currentProvider)
        return currentProvider->show(icon, caption, text, buttons);
    return boxes.show(icon, caption, text, buttons);
}

void Warn(const QString &text)
{
    Show(QMessageBox::Warning, QStringLiteral("Focalis 3D"), text);
}

void WarnUnreadable(const QString &path)
{
    Warn(QStringLiteral("Не удалось прочитать файл:\n") + path);
}

void WarnUnsaved(const QString &path)
{
    Warn(QStringLiteral("Не удалось сохранить файл:\n") + path);
}

void WarnUnsaved(const QString &path, const QString &reason)
{
    Warn(QStringLiteral("Не удалось сохранить файл:\n") + path + QLatin1Char('\n') + reason);
}

} // namespace appmsg
