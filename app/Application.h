// The application object: loads Qt's Russian texts and shows any exception that escapes an
// event handler in a message box, after which the program goes on.
#pragma once

#include <QApplication>

class QTranslator;

class TApplication : public QApplication
{
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // Shows the exception box: the text of a std::exception, or an empty text for anything else.
    static void ShowException(const QString &text);

private:
    QTranslator *m_qtTranslator = nullptr;
};
