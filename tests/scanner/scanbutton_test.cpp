// The scan button of the main window with SANE's test backend: numbering, listing, the
// templates and every way an acquisition ends.
#include "ImageTabFixture.h"
#include "ScanSetupDialog.h"
#include "ScannerFixture.h"
#include "imgtools.h"
#include "twain.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Records the message boxes, and looks at the window while one is up.
class WatchedMessages : public MessageLog
{
public:
    QMessageBox::StandardButton show(QMessageBox::Icon icon, const QString &caption, const QString &text,
                                     QMessageBox::StandardButtons buttons) override
    {
        if (whileShown)
            whileShown();
        return MessageLog::show(icon, caption, text, buttons);
    }
    std::function<void()> whileShown;
};

class ScanButtonTest : public testing::Test
{
protected:
    void SetUp() override
    {
        UseTestBackend();
        ASSERT_TRUE(dir.isValid());
        form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    }
    void TearDown() override
    {
        imgtools::SetBeforeSave({});
        EXPECT_EQ(scanner::LiveImageCount(), 0);
        EXPECT_FALSE(scanner::SourceOpen());
        form.reset();
    }

    void scan(const scanner::SourceSettings &settings)
    {
        scanner::SetSourceSettings(settings);
        form->ToolButtonTWAINClick();
    }
    QStringList listed() const
    {
        QStringList names;
        for (int i = 0; i < form->ListBoxImage->count(); ++i)
            names << form->ListBoxImage->item(i)->text();
        return names;
    }
    QString image(const QString &name) const { return form->ImageDir + name; }
    // Expects the window usable again and nothing of the scanner held.
    void expectEnded()
    {
        EXPECT_TRUE(form->isEnabled());
        EXPECT_FALSE(scanner::SourceOpen());
        EXPECT_EQ(scanner::LiveImageCount(), 0);
        EXPECT_TRUE(form->ToolButtonTWAIN->isEnabled());
    }
    QStringList messageTexts() const
    {
        QStringList texts;
        for (const ShownMessage &m : messages.shown)
            texts << m.text;
        return texts;
    }

    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    WatchedMessages messages;
    std::unique_ptr<TMainForm> form;
};

TEST_F(ScanButtonTest, FeederPagesAreNumberedListedAndTheLastShown)
{
    // While pages arrive the window takes no input and refuses to close.
    int saves = 0;
    bool disabledThroughout = true;
    bool closeRefused = true;
    imgtools::SetBeforeSave([&](const QString &) {
        ++saves;
        disabledThroughout = disabledThroughout && !form->isEnabled();
        closeRefused = closeRefused && !form->close();
    });
    scan(testSource(kFeeder));
    QStringList expected;
    for (int i = 0; i < 10; ++i) {
        expected << QStringLiteral("Scan%1.jpg").arg(i);
        EXPECT_TRUE(QFileInfo::exists(image(expected.back())));
    }
    EXPECT_EQ(saves, 10);
    EXPECT_EQ(listed(), expected);
    ASSERT_EQ(form->ImageFiles->size(), 10);
    EXPECT_EQ(form->ImageFiles->back(), image("Scan9.jpg"));
    EXPECT_EQ(form->ListBoxImage->currentRow(), 9);
    QImage last;
    ASSERT_TRUE(LoadImage(image("Scan9.jpg"), last));
    EXPECT_TRUE(samePixels(*form->CurrentBmp, last));
    EXPECT_EQ(form->ScanNumber, 10);
    EXPECT_TRUE(disabledThroughout);
    EXPECT_TRUE(closeRefused);
    EXPECT_TRUE(messages.shown.empty()) << messageTexts().join('\n').toStdString();
    expectEnded();
}

TEST_F(ScanButtonTest, FlatbedGivesOneImage)
{
    scan(testSource(kFlatbed));
    EXPECT_EQ(listed(), QStringList("Scan0.jpg"));
    EXPECT_FALSE(QFileInfo::exists(image("Scan1.jpg")));
    EXPECT_TRUE(messages.shown.empty());
    expectEnded();
}

TEST_F(ScanButtonTest, NewTemplateRestartsNumbering)
{
    scan(testSource(kFlatbed));
    scan(testSource(kFlatbed));
    const QString plate = dir.path() + QStringLiteral("/Plate.bmp");
    dialogs.saveAnswers.push_back(plate);
    form->SaveScanAs->trigger();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("Сохранить как"));
    EXPECT_EQ(dialogs.calls[0].argument, image("Scan.jpg"));
    EXPECT_EQ(form->ScanFile, plate);
    scan(testSource(kFlatbed));
    EXPECT_EQ(listed(), (QStringList{"Scan0.jpg", "Scan1.jpg", "Plate0.bmp"}));
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/Plate0.bmp")));

    // A cancelled dialog keeps the template and the count.
    form->SaveScanAs->trigger();
    EXPECT_EQ(form->ScanFile, plate);
    EXPECT_EQ(form->ScanNumber, 1);
}

TEST_F(ScanButtonTest, TogglingNumberingTwiceRestartsIt)
{
    scan(testSource(kFlatbed));
    scan(testSource(kFlatbed));
    // The first scan's file is gone from the folder: its number is free again.
    ASSERT_TRUE(QFile::remove(image("Scan0.jpg")));
    form->AutoNum->trigger();
    EXPECT_FALSE(form->AutoNum->isChecked());
    form->AutoNum->trigger();
    EXPECT_TRUE(form->AutoNum->isChecked());
    EXPECT_EQ(form->ScanNumber, 0);
    scan(testSource(kFlatbed));
    EXPECT_EQ(listed(), (QStringList{"Scan0.jpg", "Scan1.jpg", "Scan0.jpg"}));
}

// Numbering starts at 0 again after a restart (or a reset): the scans an earlier session left
// keep their files, and the next scan takes the first free number.
TEST_F(ScanButtonTest, ScansOfAnEarlierSessionAreNeverReplaced)
{
    writeImage(image("Scan0.jpg"), solidImage(8, 8, Qt::blue));
    writeImage(image("Scan1.jpg"), solidImage(8, 8, Qt::blue));
    ASSERT_EQ(form->ScanNumber, 0);
    scan(testSource(kFlatbed));
    EXPECT_EQ(listed(), QStringList("Scan2.jpg"));
    EXPECT_EQ(form->ScanNumber, 3);
    for (const char *kept : {"Scan0.jpg", "Scan1.jpg"}) {
        QImage earlier;
        ASSERT_TRUE(LoadImage(image(kept), earlier));
        EXPECT_EQ(earlier.size(), QSize(8, 8)) << kept;
    }
}

TEST_F(ScanButtonTest, WithoutNumberingEveryImageOverwritesTheTemplate)
{
    form->AutoNum->trigger();
    ASSERT_FALSE(form->AutoNum->isChecked());
    scan(testSource(kFlatbed, {{"test-picture", "Solid black"}}));
    scan(testSource(kFlatbed, {{"test-picture", "Solid white"}}));
    EXPECT_EQ(listed(), (QStringList{"Scan.jpg", "Scan.jpg"}));
    EXPECT_EQ(*form->ImageFiles, (QStringList{image("Scan.jpg"), image("Scan.jpg")}));
    EXPECT_EQ(form->ScanNumber, 2);
    QImage saved;
    ASSERT_TRUE(LoadImage(image("Scan.jpg"), saved));
    EXPECT_EQ(saved.pixelColor(10, 10), QColor(255, 255, 255));
    EXPECT_FALSE(QFileInfo::exists(image("Scan0.jpg")));
}

// No documents in the feeder, and a scan cancelled before its first data, are normal ends.
TEST_F(ScanButtonTest, NothingDeliveredLeavesTheListUnchanged)
{
    writeImage(image("Old.bmp"), solidImage(8, 8, Qt::blue));
    form->AddImageFile(image("Old.bmp"));
    for (const char *status : {"SANE_STATUS_NO_DOCS", "SANE_STATUS_CANCELLED"}) {
        scan(testSource(kFeeder, {{"read-return-value", status}}));
        EXPECT_EQ(listed(), QStringList("Old.bmp")) << status;
        EXPECT_EQ(form->ScanNumber, 0);
        expectEnded();
    }
    EXPECT_TRUE(messages.shown.empty()) << messageTexts().join('\n').toStdString();
}

TEST_F(ScanButtonTest, CancelButtonEndsTheAcquisition)
{
    // Slow reads, so that the progress is up while data arrives.
    int cancelled = 0;
    QTimer::singleShot(100, [&] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *progress = qobject_cast<QProgressDialog *>(window);
            if (!progress || !progress->isVisible())
                continue;
            EXPECT_TRUE(progress->isModal());
            for (QPushButton *b : progress->findChildren<QPushButton *>()) {
                if (b->text() == QStringLiteral("Отмена")) {
                    b->click();
                    ++cancelled;
                }
            }
        }
    });
    scan(testSource(kFeeder, {{"read-limit", "true"},
                              {"read-limit-size", "64"},
                              {"read-delay", "true"},
                              {"read-delay-duration", "200000"}}));
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_TRUE(messages.shown.empty()) << messageTexts().join('\n').toStdString();
    expectEnded();
}

// The "Отмена" button of the acquisition's progress window, while that window is up.
QPushButton *visibleCancelButton()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *progress = qobject_cast<QProgressDialog *>(window);
        if (!progress || !progress->isVisible())
            continue;
        for (QPushButton *b : progress->findChildren<QPushButton *>()) {
            if (b->text() == QStringLiteral("Отмена"))
                return b;
        }
    }
    return nullptr;
}

// A click on "Отмена" made while a page is being saved waits in the queue until events are
// pumped again, when the next page begins: that page and the rest stay in the feeder.
TEST_F(ScanButtonTest, CancelClickedWhileAPageIsSavedKeepsThePagesBefore)
{
    int saves = 0;
    bool clicked = false;
    imgtools::SetBeforeSave([&](const QString &) {
        if (++saves != 2)
            return;
        QPushButton *button = visibleCancelButton();
        ASSERT_NE(button, nullptr);
        const QPointF centre = QRectF(button->rect()).center();
        const QPointF global = button->mapToGlobal(centre);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
            QCoreApplication::postEvent(
                button, new QMouseEvent(type, centre, global, Qt::LeftButton, held, Qt::NoModifier));
        }
        clicked = true;
    });
    scan(testSource(kFeeder));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(listed(), (QStringList{"Scan0.jpg", "Scan1.jpg"}));
    EXPECT_FALSE(QFileInfo::exists(image("Scan2.jpg")));
    EXPECT_TRUE(messages.shown.empty()) << messageTexts().join('\n').toStdString();
    expectEnded();
}

// Every failed scan stops the backend's reader thread while it may be inside the allocator;
// one stopped there would leave a lock held, and the next scan would wait in the backend's join.
TEST_F(ScanButtonTest, RepeatedFailingScansNeverFreeze)
{
    constexpr int rounds = 500;
    const Watchdog watchdog("RepeatedFailingScansNeverFreeze", std::chrono::seconds(120));
    const scanner::SourceSettings coverOpen =
        testSource(kFlatbed, {{"read-return-value", "SANE_STATUS_COVER_OPEN"}});
    const QString reported =
        QStringLiteral("Ошибка сканирования: открыта крышка сканера. Сохранено изображений: 0.");
    for (int round = 0; round < rounds; ++round) {
        scan(coverOpen);
        ASSERT_EQ(messages.shown.size(), std::size_t(round + 1));
        ASSERT_EQ(messages.shown.back().text, reported) << round;
    }
    EXPECT_TRUE(listed().isEmpty());
    expectEnded();
    // The device still scans afterwards.
    scan(testSource(kFlatbed));
    EXPECT_EQ(listed(), QStringList("Scan0.jpg"));
    expectEnded();
}

struct MidRunFault
{
    const char *status;
    const char *text;
    friend void PrintTo(const MidRunFault &c, std::ostream *os) { *os << c.status; }
};

class ScanFaultTest : public ScanButtonTest, public testing::WithParamInterface<MidRunFault>
{
};

// The device fails on the third page: two images are kept, the partial page is dropped, and
// the error is shown once the window is back.
TEST_P(ScanFaultTest, EndsCleanlyAndReports)
{
    int saves = 0;
    imgtools::SetBeforeSave([&](const QString &) {
        if (++saves == 2)
            scanner::SetSourceSettings(testSource(kFeeder, {{"read-return-value", GetParam().status}}));
    });
    bool enabledWhenShown = false;
    messages.whileShown = [&] { enabledWhenShown = form->isEnabled(); };
    scan(testSource(kFeeder));
    EXPECT_EQ(listed(), (QStringList{"Scan0.jpg", "Scan1.jpg"}));
    EXPECT_FALSE(QFileInfo::exists(image("Scan2.jpg")));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Ошибка сканирования: %1. Сохранено изображений: 2.")
                                          .arg(QString::fromUtf8(GetParam().text)));
    EXPECT_EQ(messages.shown[0].caption, QStringLiteral("Focalis 3D"));
    EXPECT_TRUE(enabledWhenShown);
    expectEnded();
}

INSTANTIATE_TEST_SUITE_P(Statuses, ScanFaultTest,
                         testing::Values(MidRunFault{"SANE_STATUS_JAMMED", "замятие бумаги"},
                                         MidRunFault{"SANE_STATUS_COVER_OPEN", "открыта крышка сканера"},
                                         MidRunFault{"SANE_STATUS_IO_ERROR", "ошибка связи со сканером"},
                                         MidRunFault{"SANE_STATUS_ACCESS_DENIED", "нет доступа к сканеру"}),
                         [](const auto &info) { return std::string(info.param.status).substr(12); });

TEST_F(ScanButtonTest, ExceptionFromASaveStillReleasesAndCloses)
{
    int saves = 0;
    imgtools::SetBeforeSave([&](const QString &) {
        if (++saves == 2)
            throw std::runtime_error("disk gone");
    });
    EXPECT_THROW(
        {
            try {
                scan(testSource(kFeeder));
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "disk gone");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(listed(), QStringList("Scan0.jpg"));
    EXPECT_EQ(form->ScanNumber, 2);
    expectEnded();
    // The window closes again once the acquisition is over.
    EXPECT_TRUE(form->close());
}

TEST_F(ScanButtonTest, FailedWriteIsReportedAndEndsTheAcquisition)
{
    form->ScanFile = dir.path() + QStringLiteral("/missing/Scan.jpg");
    scan(testSource(kFeeder));
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(messageTexts(),
              QStringList("Не удалось сохранить файл:\n" + dir.path() + "/missing/Scan0.jpg\n" +
                          QStringLiteral("Файл или папка не существует")));
    EXPECT_EQ(form->ScanNumber, 1);
    expectEnded();
}

TEST_F(ScanButtonTest, NoScannerIsReported)
{
    scanner::SourceSettings missing = testSource(kFlatbed);
    missing.device = QStringLiteral("test:9");
    scan(missing);
    EXPECT_EQ(messageTexts(), QStringList("Сканер не найден."));
    EXPECT_TRUE(listed().isEmpty());
    expectEnded();
}

// The setup dialog collects the choices that the next acquisition uses.
TEST_F(ScanButtonTest, SetupDialogChoosesTheSource)
{
    scanner::SetSourceSettings(testSource(kFlatbed, {{"mode", "Gray"}}));
    scanner::SourceSettings chosen;
    {
        TScanSetupDialog dialog(scanner::CurrentSourceSettings());
        EXPECT_EQ(dialog.SourceBox->currentText(), QStringLiteral("Flatbed"));
        EXPECT_EQ(dialog.ModeBox->currentText(), QStringLiteral("Gray"));
        const auto choose = [](QComboBox *box, const QString &text) {
            const int index = box->findText(text);
            ASSERT_GE(index, 0) << text.toStdString();
            box->setCurrentIndex(index);
            emit box->activated(index);
        };
        choose(dialog.SourceBox, QString::fromLatin1(kFeeder));
        choose(dialog.ModeBox, QStringLiteral("Color"));
        choose(dialog.ResolutionBox, QStringLiteral("50"));
        dialog.AreaRight->setValue(60.0);
        chosen = dialog.settings();
        EXPECT_EQ(chosen.device, QStringLiteral("test:0"));
        EXPECT_TRUE(chosen.options.contains(QPair<QString, QString>("source", kFeeder)));
        EXPECT_TRUE(chosen.options.contains(QPair<QString, QString>("mode", "Color")));
        EXPECT_TRUE(chosen.options.contains(QPair<QString, QString>("br-x", "60")));
        // Options the dialog does not show are kept.
        EXPECT_TRUE(chosen.options.contains(QPair<QString, QString>("test-picture", "Color pattern")));
    }

    scan(chosen);
    EXPECT_TRUE(messages.shown.empty()) << messageTexts().join('\n').toStdString();
    EXPECT_EQ(form->ListBoxImage->count(), 10);
    EXPECT_EQ(form->CurrentBmp->size(), QSize(118, 196)); // 60 x 100 mm at 50 dpi
}

// Answers the setup dialog once it is shown: picks `source` and presses OK, or cancels. The
// dialog probes the devices before it shows, pumping events meanwhile, so the answer waits for
// the window itself and is given from the dialog's own event loop.
class SetupDialogAnswer : public QObject
{
public:
    SetupDialogAnswer(const QString &source, bool accept) : m_source(source), m_accept(accept)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    bool answered() const { return m_answered; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<TScanSetupDialog *>(watched);
        if (dialog && event->type() == QEvent::Show && !m_queued) {
            m_queued = true;
            QMetaObject::invokeMethod(
                this, [this, dialog = QPointer<TScanSetupDialog>(dialog)] { answer(dialog); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void answer(TScanSetupDialog *dialog)
    {
        if (!dialog || !dialog->isVisible())
            return;
        const int index = dialog->SourceBox->findText(m_source);
        dialog->SourceBox->setCurrentIndex(index);
        emit dialog->SourceBox->activated(index);
        (m_accept ? dialog->ButtonOk : dialog->ButtonCancel)->click();
        m_answered = true;
    }

    QString m_source;
    bool m_accept;
    bool m_queued = false;
    bool m_answered = false;
};

QString chosenSource()
{
    for (const auto &[name, value] : scanner::CurrentSourceSettings().options) {
        if (name == QLatin1String("source"))
            return value;
    }
    return QString();
}

TEST_F(ScanButtonTest, SetupMenuItemKeepsOnlyAnAcceptedChoice)
{
    // A dialog left unanswered would wait for good.
    const Watchdog watchdog("SetupMenuItemKeepsOnlyAnAcceptedChoice", std::chrono::seconds(60));
    scanner::SetSourceSettings(testSource(kFlatbed));
    {
        const SetupDialogAnswer cancel(QString::fromLatin1(kFeeder), false);
        form->SetTWAIN->trigger();
        EXPECT_TRUE(cancel.answered());
    }
    EXPECT_EQ(chosenSource(), QString::fromLatin1(kFlatbed));

    {
        const SetupDialogAnswer accept(QString::fromLatin1(kFeeder), true);
        form->SetTWAIN->trigger();
        EXPECT_TRUE(accept.answered());
    }
    EXPECT_EQ(chosenSource(), QString::fromLatin1(kFeeder));
    EXPECT_EQ(scanner::CurrentSourceSettings().device, QStringLiteral("test:0"));
    form->ToolButtonTWAINClick();
    EXPECT_EQ(form->ListBoxImage->count(), 10);
}

// Notes what the scanner search notice showed and the cursor then.
class SearchNoticeWatch : public QObject
{
public:
    SearchNoticeWatch() { QCoreApplication::instance()->installEventFilter(this); }
    QStringList texts;
    std::vector<Qt::CursorShape> cursors;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("ScannerSearchNotice")) {
            texts << static_cast<QLabel *>(watched)->text();
            cursors.push_back(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape()
                                                             : Qt::ArrowCursor);
        }
        return false;
    }
};

// The search for scanners takes seconds: it shows the busy cursor and a notice, both gone when
// the dialog is up. The choice made there is the next start's.
TEST_F(ScanButtonTest, SetupSearchesVisiblyAndItsChoiceOutlastsTheProgram)
{
    const Watchdog watchdog("SetupSearchesVisiblyAndItsChoiceOutlastsTheProgram", std::chrono::seconds(60));
    scanner::SetSourceSettings(testSource(kFlatbed));
    const SearchNoticeWatch watch;
    {
        const SetupDialogAnswer accept(QString::fromLatin1(kFeeder), true);
        form->SetTWAIN->trigger();
        ASSERT_TRUE(accept.answered());
    }
    EXPECT_EQ(watch.texts, QStringList{QStringLiteral("Поиск сканеров…")});
    EXPECT_EQ(watch.cursors, std::vector<Qt::CursorShape>{Qt::WaitCursor});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == QLatin1String("ScannerSearchNotice") && w->isVisible());

    // Another start of the program in the same folder takes the scanner's settings back.
    const scanner::SourceSettings chosen = scanner::CurrentSourceSettings();
    form.reset();
    scanner::SetSourceSettings(testSource(kFlatbed));
    form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    EXPECT_EQ(chosenSource(), QString::fromLatin1(kFeeder));
    EXPECT_EQ(scanner::CurrentSourceSettings().device, chosen.device);
    EXPECT_EQ(scanner::CurrentSourceSettings().options, chosen.options);
}

} // namespace
