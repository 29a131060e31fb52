// The application object: Qt's Russian texts and the exception box.
#include "Application.h"
#include "Messages.h"

#include "RuntimeFolder.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Answers each message box with Ok at once, so no modal dialog blocks the test. The three vectors
// grow together: index i in each belongs to the same message.
class Recorder : public appmsg::MessageProvider
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons) override
    {
        texts.push_back(text);
        icons.push_back(icon);
        captions.push_back(caption);
        return QMessageBox::Ok;
    }
    std::vector<QString> texts, captions;
    std::vector<QMessageBox::Icon> icons;
};

class Thrower : public QObject
{
public:
    bool event(QEvent *e) override
    {
        // Two kinds of throw: User raises a std::exception whose text can be shown, User + 1 a
        // plain int that carries none.
        if (e->type() == QEvent::User)
            throw std::runtime_error("Сбой обработчика");
        if (e->type() == QEvent::User + 1)
            throw 42;
        return QObject::event(e);
    }
};

TEST(ApplicationTest, ExceptionsFromHandlersAreShownAndTheProgramGoesOn)
{
    Recorder recorder;
    appmsg::SetMessageProvider(&recorder);
    Thrower thrower;
    // Posted rather than called directly, so the throw happens inside the application's event
    // delivery. The queue owns the events.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::Type(QEvent::User + 1)));
    bool after = false;
    QTimer::singleShot(0, [&] { after = true; });
    QCoreApplication::processEvents();
    // Takes whatever the first pass left queued.
    QCoreApplication::processEvents();
    // Reset before the assertions: a failing ASSERT returns early, and the provider would
    // otherwise point at a destroyed local.
    appmsg::SetMessageProvider(nullptr);
    ASSERT_EQ(recorder.texts.size(), 2u);
    EXPECT_EQ(recorder.texts[0], QStringLiteral("Сбой обработчика"));
    EXPECT_EQ(recorder.texts[1], QString()) << "a foreign exception shows an empty message";
    EXPECT_EQ(recorder.icons[0], QMessageBox::Critical);
    EXPECT_TRUE(after) << "events after the exception are still delivered";
}

TEST(ApplicationTest, StandardButtonsSpeakRussian)
{
    QMessageBox box(QMessageBox::Question, "t", "q",
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // The ampersand marks the keyboard mnemonic and is part of the compared text.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), QStringLiteral("&Да"));
    EXPECT_EQ(box.button(QMessageBox::No)->text(), QStringLiteral("&Нет"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
}

} // namespace

int main(int argc, char **argv)
{
    // Declared before the application, hence destroyed after it.
    const TRuntimeFolder runtimeFolder;
    testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already parsed and removed its own flags from argv; listing the tests
    // needs no application object.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
