/*
 * Puts a catch around Qt's event delivery, so that an exception from a handler ends in
 * ShowException and does not unwind through the event loop.
 */
#include "Application.h"

#include "Messages.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <exception>

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Standard buttons and dialogs ("Да", "Нет", "Отмена", the file dialogs) speak Russian.
    m_qtTranslator = new QTranslator(this);
    // The parts join into a name such as qtbase_ru; when no file is found nothing is installed and
    // Qt keeps its built-in texts.
    if (m_qtTranslator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                             QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(m_qtTranslator);
}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowException(QString());
    }
    // Reached only after an exception: the event counts as not handled.
    return false;
}

void TApplication::ShowException(const QString &text)
{
    appmsg::Show(QMessageBox::Critical, QStringLiteral("Focalis 3D"), text);
}
