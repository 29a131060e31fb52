// The scan button while a file run pumps events between its files: no scan starts inside the
// run, so the run's busy state holds to its end and a request to close waits for it.
#include "ImageTabFixture.h"
#include "ScannerFixture.h"
#include "Watchdog.h"
#include "twain.h"

#include <QListWidget>
#include <QTimer>
#include <QToolButton>

namespace {

class ScanInRunTest : public ImageTabTest
{
protected:
    void SetUp() override
    {
        UseTestBackend();
        ImageTabTest::SetUp();
    }
    void TearDown() override
    {
        EXPECT_EQ(scanner::LiveImageCount(), 0);
        EXPECT_FALSE(scanner::SourceOpen());
        ImageTabTest::TearDown();
    }
};

TEST_F(ScanInRunTest, NoScanStartsInsideAFileRunAndClosingWaitsForTheRun)
{
    // A close accepted inside the run frees the image list that the run appends to at its end.
    const Watchdog watchdog(std::chrono::seconds(120));
    showForm();
    scanner::SetSourceSettings(testSource(kFlatbed));
    QStringList sources;
    for (int k = 0; k < 3; ++k)
        sources << imageFile(QStringLiteral("frame%1.png").arg(k),
                             solidImage(40, 30, QColor(40 * k, 90, 160)));

    bool scanEnabled = true, liveEnabled = true, closed = true;
    int listedInside = -1;
    QTimer inside;
    inside.setSingleShot(true);
    QObject::connect(&inside, &QTimer::timeout, [&] {
        scanEnabled = form->ToolButtonTWAIN->isEnabled();
        liveEnabled = form->ToolButtonRest->isEnabled();
        // The user's click on the button, and the handler reached by any other way.
        form->ToolButtonTWAIN->click();
        form->ToolButtonTWAINClick();
        listedInside = form->ListBoxImage->count();
        // The question is answered Yes.
        closed = form->close();
    });
    inside.start(0);
    dialogs.saveAnswers = {dir.path() + QStringLiteral("/result.png")};
    dialogs.openAnswers = {lines(sources)};
    form->ToolButtonFileRest->click();

    EXPECT_FALSE(scanEnabled);
    EXPECT_FALSE(liveEnabled);
    EXPECT_EQ(listedInside, 0);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(form->isVisible());
    ASSERT_TRUE(form->ImageFiles);
    EXPECT_EQ(*form->ImageFiles, QStringList(dir.path() + QStringLiteral("/result.png")));

    // Once the run is over, a scan and a live run can start again.
    EXPECT_TRUE(form->ToolButtonTWAIN->isEnabled());
    EXPECT_TRUE(form->ToolButtonRest->isEnabled());
    form->ToolButtonTWAIN->click();
    EXPECT_EQ(form->ListBoxImage->count(), 2);
    EXPECT_TRUE(messages.shown.empty());
}

} // namespace
