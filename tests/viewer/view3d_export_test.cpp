// Saving and printing the projection, and the window without a GL context.
#include "Prerpintdlg.h"
#include "Viewer3D.h"
#include "ViewerTestSupport.h"
#include "imgtools.h"

#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Shows a flat 200 x 160 relief under a four-colour image and records the dialogs and messages it
// raises. A test sets the answer first, then clicks a tool button, because the question is asked
// during the click; afterwards it reads what was asked, reported and written to the temporary
// folder.
class ViewExport : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        view = viewtest::ShownView(viewtest::Flat(200, 160, 100), viewtest::Quadrants(200, 160));
        // A fatal failure in SetUp keeps the test body from running, so the tests use `view`
        // without checking it.
        ASSERT_TRUE(view);
        view->ImageName = QStringLiteral("probe.jpg");
    }

    QTemporaryDir dir;
    viewtest::AnsweredDialogs dialogs;
    viewtest::RecordedMessages messages;
    // Declared last so that it is destroyed first, while the recorders and the folder still exist.
    std::unique_ptr<TView3D> view;
};

TEST_F(ViewExport, SaveWritesTheRenderedFrame)
{
    dialogs.saveAnswer = dir.filePath(QStringLiteral("projection.png"));
    view->ToolButton6->click();

    // The title starts with a Latin capital C; the default name is empty.
    ASSERT_EQ(dialogs.questions.size(), 1);
    EXPECT_EQ(dialogs.questions[0], QStringLiteral("save|Cохранить изображение|"));
    // Index 5 is the first character after "save|". The Cyrillic letter looks the same on screen,
    // so the code point is checked as well.
    EXPECT_EQ(dialogs.questions[0].at(5), QChar(0x43));
    EXPECT_TRUE(messages.messages.empty());

    QImage saved;
    ASSERT_TRUE(imgtools::LoadImage(dialogs.saveAnswer, saved));
    const QImage frame = view->GrabView();
    EXPECT_EQ(saved.size(), view->View->size());
    // PNG is lossless, so the two pictures can be compared pixel for pixel.
    EXPECT_EQ(saved, frame);
    // The middle of the red quadrant: column 50 lies 50 left of the centre, and row 40 lies 80 + 4
    // - 40 = 44 above it, which the 45-degree tilt shortens to 44 x 0.707 = 31.
    EXPECT_EQ(saved.pixelColor(frame.width() / 2 - 50, frame.height() / 2 - 31), QColor(Qt::red));
}

TEST_F(ViewExport, CancelledSaveWritesNothing)
{
    dialogs.saveAnswer = QString();
    view->ToolButton6->click();
    EXPECT_EQ(dialogs.questions.size(), 1);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_TRUE(messages.messages.empty());
}

TEST_F(ViewExport, FailedSaveIsReported)
{
    // Nothing creates the folder `missing`, so the file cannot be opened for writing.
    dialogs.saveAnswer = dir.filePath(QStringLiteral("missing/projection.bmp"));
    view->ToolButton6->click();
    ASSERT_EQ(messages.messages.size(), 1u);
    // The system's reason, in Russian, follows the name.
    EXPECT_EQ(messages.messages[0].text, QStringLiteral("Не удалось сохранить файл:\n") + dialogs.saveAnswer +
                                             QStringLiteral("\nФайл или папка не существует"));
    EXPECT_EQ(messages.messages[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(QFileInfo::exists(dialogs.saveAnswer));
}

// Answers the print options dialog once it is up.
void AnswerPrintOptions(TPrePrint &options, bool print)
{
    // Must be set up before the print button is clicked. The timer repeats every 10 ms and does
    // nothing until the dialog is visible; as a child of the dialog it goes with it if that never
    // happens.
    auto *timer = new QTimer(&options);
    QObject::connect(timer, &QTimer::timeout, &options, [&options, timer, print] {
        if (!options.isVisible())
            return;
        // Stopped before the click: if the click runs an event loop of its own, another timeout
        // there would press the button again.
        timer->stop();
        // Deletion is deferred because this code runs inside the timer's own signal.
        timer->deleteLater();
        (print ? options.Button1 : options.Button2)->click();
    });
    timer->start(10);
}

class ViewPrint : public ViewExport
{
protected:
    void SetUp() override
    {
        ViewExport::SetUp();
        PrePrint = &options;
    }
    // The global pointer is cleared before `options` is destroyed, so it does not dangle into the
    // next test.
    void TearDown() override { PrePrint = nullptr; }

    TPrePrint options;
};

TEST_F(ViewPrint, PrintGoesThroughTheSharedLayoutIntoThePdf)
{
    dialogs.pdfAnswer = dir.filePath(QStringLiteral("projection.pdf"));
    AnswerPrintOptions(options, true);
    view->ToolButton7->click();

    ASSERT_EQ(dialogs.questions.size(), 1);
    EXPECT_TRUE(dialogs.questions[0].startsWith(QStringLiteral("pdf|")));
    EXPECT_TRUE(messages.messages.empty());
    const QFileInfo pdf(dialogs.pdfAnswer);
    ASSERT_TRUE(pdf.exists());
    EXPECT_GT(pdf.size(), 1000);

    // The page holds the projection: the relief's red quadrant is on it.
    QProcess render;
    // With -singlefile the output is named page.png, without a page number, which is the name
    // loaded below.
    render.start(QStringLiteral("pdftoppm"),
                 {QStringLiteral("-r"), QStringLiteral("100"), QStringLiteral("-png"),
                  QStringLiteral("-singlefile"), pdf.filePath(), dir.filePath(QStringLiteral("page"))});
    // waitForFinished also returns false when the program could not be started. The checks on the
    // PDF file itself have already run by then.
    if (!render.waitForFinished(30000) || render.exitCode() != 0)
        GTEST_SKIP() << "pdftoppm is not available";
    const QImage page(dir.filePath(QStringLiteral("page.png")));
    ASSERT_FALSE(page.isNull());
    int red = 0;
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            // The comparison adds 0 or 1. The margins accept reds slightly altered by scaling and
            // rendering.
            red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
        }
    // At 100 dpi the red quadrant (100 x 56 pixels, printed 3 times larger) covers ~350 dots.
    EXPECT_GT(red, 200);
}

TEST_F(ViewPrint, CancelledOptionsPrintNothing)
{
    // A usable name is set although no question is expected, so that printing by mistake would
    // leave a file to find.
    dialogs.pdfAnswer = dir.filePath(QStringLiteral("projection.pdf"));
    AnswerPrintOptions(options, false);
    view->ToolButton7->click();
    EXPECT_TRUE(dialogs.questions.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dialogs.pdfAnswer));
}

struct ProbeCase
{
    viewer::ContextProbe result;
    const char *message;
    friend void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.message; }
};

class ViewWithoutContext : public testing::TestWithParam<ProbeCase>
{
protected:
    // The probe is global and would otherwise stay in force for later tests.
    void TearDown() override { viewer::SetContextProbe(nullptr); }
};

TEST_P(ViewWithoutContext, ReportsAndStillOpensWithAnEmptyView)
{
    static viewer::ContextProbe result;
    // The lambda captures nothing, so it reads a static. A static is initialised only once, hence
    // the separate assignment for each case.
    result = GetParam().result;
    viewer::SetContextProbe([](const QSurfaceFormat &) { return result; });
    // Has to exist before the view is opened, since the message comes during opening.
    viewtest::RecordedMessages messages;

    auto view = viewtest::ShownView(viewtest::Flat(640, 480, 100), viewtest::Filled(640, 480, Qt::red));
    ASSERT_TRUE(view);
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].text, QString::fromLatin1(GetParam().message));
    EXPECT_EQ(messages.messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->GLView, nullptr);
    // The statistics and panels are still set, and the controls work without drawing.
    EXPECT_EQ(view->StatusBar->Text(0), QStringLiteral("Min:100 Max:100 sH:99"));
    view->RiLight->click();
    view->FogBtn->click();
    view->ToolButton2->click();
    // The zoom state changes even though there is no GL view to draw it.
    EXPECT_EQ(view->ViewZoom, 2.0f);
    const QImage frame = view->GrabView();
    EXPECT_EQ(frame.size(), view->View->size());
    // The image is red all over, so a drawn relief would show red at the centre; an empty frame or
    // another colour there passes.
    EXPECT_TRUE(viewtest::Drawn(frame).isEmpty() ||
                frame.pixelColor(frame.width() / 2, frame.height() / 2) != QColor(Qt::red));
}

INSTANTIATE_TEST_SUITE_P(Probe, ViewWithoutContext,
                         testing::Values(ProbeCase{viewer::ContextProbe::NoContext, ":-)~ hrc == NULL"},
                                         ProbeCase{viewer::ContextProbe::NotCurrent,
                                                   "Could not MakeCurrent"}));

} // namespace
