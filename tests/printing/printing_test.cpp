// Printing: the shared layout, the options dialog, and prints into a PDF file when the machine
// has no printer (this suite talks to no print server), rendered back to check the placement.
#include "../imagetab/ImageTabFixture.h"
#include "PdfPage.h"
#include "ScratchDisk.h"

#include "ImageControl.h"
#include "Prerpintdlg.h"
#include "PrintLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QListWidget>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// No print server answers here, so the system has no printer at all.
const bool noPrintServer = qputenv("CUPS_SERVER", "/nonexistent/focalis-no-cups.sock");

// One row of the layout table: the page, picture, options and caption size that go into
// PrintLayout, and the places expected back. All values are in the page's pixels.
struct LayoutCase
{
    const char *name;
    QSize page;
    QSize picture;
    PrintOptions options;
    int captionWidth;
    QRect expected;
    // Left end and top of the caption's line. Rows without a caption leave it empty, and the test
    // does not compare it then.
    QPoint captionTop;
    // Zero unless a row is about the room that the caption's line takes; such a caption still
    // keeps its gap of 20 pixels.
    int captionHeight = 0;
    // Makes googletest print the row's name in place of the object's raw bytes.
    friend void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }
};

class PrintLayoutTest : public testing::TestWithParam<LayoutCase>
{
};

// Runs once for each row of the table below. It calls only PrintLayout, so it needs no printer,
// dialog or rendering.
TEST_P(PrintLayoutTest, PlacesPictureAndCaption)
{
    const LayoutCase &c = GetParam();
    const PrintPlacement placement =
        PrintLayout(c.page, c.picture, c.options, {c.captionWidth, c.captionHeight});
    EXPECT_EQ(placement.picture, c.expected);
    EXPECT_EQ(placement.hasCaption, c.options.caption);
    // Without a caption its position means nothing, so it is left unchecked.
    if (c.options.caption) {
        EXPECT_EQ(placement.captionTop, c.captionTop);
    }
}

// The three flags are, in order: enlarge to the page, centre down the page, print the caption.
// Centring across the page happens in every case.
constexpr PrintOptions kPlain{false, false, true};
constexpr PrintOptions kCentred{false, true, true};
constexpr PrintOptions kFit{true, true, true};
constexpr PrintOptions kFitTop{true, false, false};

// "HalvingsTruncate" by numbers: 10 x 10 at scale 3 is 30 x 30, so x is (101 - 30) / 2 = 35 and y
// would be 10. The caption would then start at 10 + 30 + 20 = 60, below the page's 51, so the
// picture moves up to y = 1. In "WholeFactorLeavesRoomForTheCaption" the height left is 7017 - 20
// - 100 = 6897, and 6897 / 700 allows a factor of 9, where the bare page would allow 10.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintLayoutTest,
    testing::Values(
        // Scale 3, centred across, at the top; the caption 20 pixels under the picture.
        LayoutCase{
            "ThreeTimesAtTop", {4960, 7016}, {640, 480}, kPlain, 300, {1520, 0, 1920, 1440}, {2330, 1460}},
        LayoutCase{"ThreeTimesCentred",
                   {4960, 7016},
                   {640, 480},
                   kCentred,
                   300,
                   {1520, 2788, 1920, 1440},
                   {2330, 4248}},
        // The largest whole factor that fits both ways: min(4960 / 640, 7016 / 480) = 7.
        LayoutCase{
            "WholeFactorSeven", {4960, 7016}, {640, 480}, kFit, 0, {240, 1828, 4480, 3360}, {2480, 5208}},
        LayoutCase{"WholeFactorOnA4At600Dpi",
                   {4958, 7017},
                   {640, 480},
                   kFit,
                   101,
                   {239, 1828, 4480, 3360},
                   {2428, 5208}},
        LayoutCase{"WholeFactorTop", {4958, 7017}, {640, 480}, kFitTop, 0, {239, 0, 4480, 3360}, {}},
        // The centred picture moves up so that the caption's line ends on the page.
        LayoutCase{"HalvingsTruncate", {101, 51}, {10, 10}, kCentred, 10, {35, 1, 30, 30}, {45, 51}},
        // Larger than the page: the real factor min(PW / w, PH / h), sizes truncated.
        LayoutCase{"ThreeTimesTooWide",
                   {4958, 7017},
                   {2000, 1000},
                   kCentred,
                   0,
                   {0, 2269, 4958, 2479},
                   {2479, 4768}},
        // Limited by the height, the picture leaves room for the caption's line of 100 pixels.
        LayoutCase{"ThreeTimesTooTall",
                   {4958, 7017},
                   {1000, 3000},
                   kPlain,
                   0,
                   {1329, 0, 2299, 6897},
                   {2479, 6917},
                   100},
        LayoutCase{"TooTallCentredMovesUpForTheCaption",
                   {4958, 7017},
                   {1000, 3000},
                   kCentred,
                   0,
                   {1329, 0, 2299, 6897},
                   {2479, 6917},
                   100},
        LayoutCase{"WholeFactorLeavesRoomForTheCaption",
                   {4958, 7017},
                   {100, 700},
                   kFit,
                   0,
                   {2029, 358, 900, 6300},
                   {2479, 6678},
                   100},
        LayoutCase{
            "WiderThanThePage", {4958, 7017}, {6000, 4000}, kFit, 0, {0, 1856, 4958, 3305}, {2479, 5181}},
        LayoutCase{"TallerThanThePage", {4958, 7017}, {1000, 8000}, kFitTop, 0, {2040, 0, 877, 7017}, {}},
        // A caption wider than the page starts left of it; the halving truncates toward zero.
        LayoutCase{"CaptionWiderThanPage",
                   {4958, 7017},
                   {640, 480},
                   kPlain,
                   6001,
                   {1519, 0, 1920, 1440},
                   {-521, 1460}},
        LayoutCase{"EmptyPicture", {4958, 7017}, {0, 0}, kPlain, 0, {2479, 0, 0, 0}, {2479, 20}}),
    [](const auto &info) { return std::string(info.param.name); });

// Pins down the dialog as the user first sees it: texts, hints, initial states and relative
// places. The other tests rely on these starting states, stretching off, centring and caption on,
// when they leave a box untouched.
TEST(PrePrintDialog, HasItsControlsCaptionsAndStartingStates)
{
    TPrePrint dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Печать изображения"));
    EXPECT_EQ(dialog.size(), QSize(373, 85));
    // Equal limits mean that the window cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    struct Check
    {
        QCheckBox *box;
        const char *caption;
        const char *hint;
        bool on;
    };
    const Check checks[] = {
        {dialog.AllW, "На всю ширину", "Растянуть изображение на лист", false},
        {dialog.Cent, "Центр страницы", "Печатать изображение по центру листа", true},
        {dialog.CheckName, "Название", "Печатать имя файла изображения", true},
    };
    for (const Check &c : checks) {
        EXPECT_EQ(c.box->text(), QString::fromUtf8(c.caption));
        EXPECT_EQ(c.box->toolTip(), QString::fromUtf8(c.hint));
        // The caption is added to the message because the loop would otherwise not tell which box
        // failed.
        EXPECT_EQ(c.box->isChecked(), c.on) << c.caption;
        EXPECT_EQ(c.box->parentWidget(), dialog.Panel1);
    }
    EXPECT_EQ(dialog.Panel1->frameShadow(), QFrame::Sunken);
    // AllW on top, CheckName at the bottom, Cent between them.
    EXPECT_LT(dialog.AllW->y(), dialog.Cent->y());
    EXPECT_LT(dialog.Cent->y(), dialog.CheckName->y());

    EXPECT_EQ(dialog.SpeedButton1->text(), QStringLiteral("Настройка"));
    EXPECT_EQ(dialog.SpeedButton1->toolTip(), QStringLiteral("Настройка принтера"));
    EXPECT_EQ(dialog.SpeedButton1->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // A click on the setup button leaves the keyboard focus where it was.
    EXPECT_EQ(dialog.SpeedButton1->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(dialog.Button1->text(), QStringLiteral("Печать"));
    EXPECT_EQ(dialog.Button2->text(), QStringLiteral("Отмена"));
    // Being the default button is what lets Return print from anywhere in the dialog.
    EXPECT_TRUE(dialog.Button1->isDefault());
    // The panel on the left, the setup button in the middle, "Отмена" over "Печать" on the right.
    EXPECT_LT(dialog.Panel1->geometry().right(), dialog.SpeedButton1->x());
    EXPECT_LT(dialog.SpeedButton1->geometry().right(), dialog.Button1->x());
    EXPECT_EQ(dialog.Button1->x(), dialog.Button2->x());
    EXPECT_LT(dialog.Button2->y(), dialog.Button1->y());
    for (QWidget *w : dialog.findChildren<QWidget *>())
        EXPECT_TRUE(dialog.rect().contains(w->geometry())) << w->metaObject()->className();
}

// The keys are sent while a check box holds the focus, to show that Return and Escape work without
// one of the buttons being focused.
TEST(PrePrintDialog, EnterPrintsAndEscapeCancelsWhatever)
{
    TPrePrint dialog;
    for (const auto &[key, result] :
         {std::pair{Qt::Key_Return, QDialog::Accepted}, {Qt::Key_Escape, QDialog::Rejected}}) {
        // Queued before exec(), which blocks: the timer fires inside the dialog's own event loop.
        // The key is copied by `key = key` because C++17 does not let a lambda capture a
        // structured binding directly.
        QTimer::singleShot(0, &dialog, [&dialog, key = key] {
            dialog.AllW->setFocus();
            QTest::keyClick(&dialog, key);
        });
        EXPECT_EQ(dialog.exec(), result);
    }
}

TEST(PrePrintDialog, SetupButtonOpensThePrinterDialogOnTheDialogsPrinter)
{
    TPrePrint dialog;
    QString seen;
    // The click below does not return while the setup dialog is open, so the inspection has to be
    // queued first and run from that dialog's event loop.
    QTimer::singleShot(0, &dialog, [&] {
        if (auto *setup = qobject_cast<QPrintDialog *>(QApplication::activeModalWidget())) {
            seen = setup->windowTitle();
            // Compares addresses: the setup must change the very printer that the dialog prints
            // with, not a copy.
            EXPECT_EQ(setup->printer(), &dialog.printer());
            // Closes the setup dialog, without which click() would never return.
            setup->reject();
        }
    });
    dialog.SpeedButton1->click();
    // Also fails when no setup dialog came up, as `seen` is still empty then.
    EXPECT_EQ(seen, QStringLiteral("Настройка принтера"));
}

// Accepting the setup dialog must accept the options dialog too, while rejecting it must leave the
// options dialog open.
TEST(PrePrintDialog, TheSetupDialogsPrintButtonPrints)
{
    for (const bool pressPrint : {true, false}) {
        TPrePrint dialog;
        // Two modal loops are nested here. The outer timer runs inside dialog.exec(); it queues
        // the inner one and then clicks, and the inner one runs inside the setup dialog's loop to
        // close it.
        QTimer::singleShot(0, &dialog, [&] {
            QTimer::singleShot(0, &dialog, [&] {
                auto *setup = qobject_cast<QPrintDialog *>(QApplication::activeModalWidget());
                // A failed ASSERT leaves only this lambda, not the whole test.
                ASSERT_NE(setup, nullptr);
                pressPrint ? setup->accept() : setup->reject();
            });
            dialog.SpeedButton1->click();
            // Still open after the setup dialog: the user cancels it.
            if (dialog.isVisible())
                dialog.reject();
        });
        // When the setup was rejected, the result comes from the explicit reject() above.
        EXPECT_EQ(dialog.exec(), pressPrint ? QDialog::Accepted : QDialog::Rejected) << pressPrint;
    }
}

// Prints through the real dialog into a PDF in a temporary folder. File name questions are
// answered by a script and messages are collected, so no test waits for a user.
class PdfPrintTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(noPrintServer);
        // With a printer on the machine the job could go to paper instead of a file, so the tests
        // stop here.
        ASSERT_TRUE(QPrinterInfo::availablePrinters().isEmpty());
        ASSERT_TRUE(dir.isValid());
    }
    // The printer a PDF job of `dialog` runs on: the dialog's page at high resolution.
    static std::unique_ptr<QPrinter> pdfPrinter(TPrePrint &dialog)
    {
        // High resolution means 1200 dpi for PDF output. Layouts computed with this printer match
        // the printed page only if both resolution and page layout are the same.
        auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setPageLayout(dialog.printer().pageLayout());
        return printer;
    }
    // Compares all four edges, so a wrong size shows up as well as a wrong position.
    static void expectNear(const QRect &actual, const QRect &expected, int tolerance)
    {
        EXPECT_NEAR(actual.left(), expected.left(), tolerance);
        EXPECT_NEAR(actual.top(), expected.top(), tolerance);
        EXPECT_NEAR(actual.right(), expected.right(), tolerance);
        EXPECT_NEAR(actual.bottom(), expected.bottom(), tolerance);
    }

    QTemporaryDir dir;
    // A test puts the names to answer with into pdfAnswers, where a null string stands for
    // cancelling, and reads from `calls` what was asked.
    ScriptedDialogs dialogs;
    MessageLog messages;
};

// One pixel of the rendering covers 12 device pixels of a 1200 dpi page.
constexpr int kDpi = 100;

// The whole path with every option on: the file name offered, the picture's place, the caption's
// place and text, and the way the image is stored.
TEST_F(PdfPrintTest, FittedCentredPictureWithItsCaptionUnderIt)
{
    TPrePrint dialog;
    dialog.AllW->setChecked(true);
    const QString pdf = dir.path() + "/page.pdf";
    dialogs.pdfAnswers = {pdf};
    ASSERT_TRUE(dialog.PrintPicture(solidImage(200, 100, Qt::red), QStringLiteral("sample.bmp")));
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, QStringLiteral("pdf"));
    EXPECT_EQ(dialogs.calls[0].title, QStringLiteral("Печать изображения"));
    // The name offered is the picture's own with its suffix replaced: sample.bmp gives sample.pdf.
    EXPECT_EQ(dialogs.calls[0].argument, QStringLiteral("sample.pdf"));
    EXPECT_TRUE(messages.shown.empty());

    const auto printer = pdfPrinter(dialog);
    const QSize page = printer->pageLayout().paintRectPixels(printer->resolution()).size();
    // The flags repeat the dialog's state: AllW set above, the other two on from the start. The
    // caption's size may stay zero because a picture twice as wide as high is limited by the
    // page's width and leaves plenty of room below.
    const PrintPlacement placement = PrintLayout(page, {200, 100}, {true, true, true}, {});
    const QImage rendered = renderPdf(pdf, kDpi);
    ASSERT_FALSE(rendered.isNull());
    const QRect red = inkBox(rendered, isRed);
    expectNear(red, onRendering(*printer, placement.picture, kDpi), 2);

    // The caption's ink lies wholly under the picture, centred across the page.
    const QRect text = inkBox(rendered, isDark);
    ASSERT_FALSE(text.isNull());
    // onRendering takes rectangles, so the caption's point is passed as one of a single pixel.
    const int captionTop = onRendering(*printer, QRect(placement.captionTop, QSize(1, 1)), kDpi).top();
    EXPECT_GT(text.top(), red.bottom());
    EXPECT_GE(text.top(), captionTop);
    EXPECT_NEAR(text.center().x(), red.center().x(), 3);
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("sample.bmp")));
    // Lossless: no JPEG in the file.
    const QString encodings = pdfImageEncodings(pdf);
    // An empty list, as from a tool that failed, would pass the check for "jpeg" below without
    // proving anything.
    EXPECT_FALSE(encodings.isEmpty());
    EXPECT_FALSE(encodings.contains(QStringLiteral("jpeg"))) << encodings.toStdString();
}

TEST_F(PdfPrintTest, ATallPictureLeavesRoomForItsCaptionOnThePage)
{
    TPrePrint dialog;
    dialog.AllW->setChecked(true);
    const auto printer = pdfPrinter(dialog);
    const QSize page = printer->pageLayout().paintRectPixels(printer->resolution()).size();
    // Ten times its height fills the page's height to within ten pixels: the caption's line
    // would start under the page.
    const QImage tall = solidImage(100, page.height() / 10, Qt::red);
    // Makes sure that the height is what limits the factor. On a page narrower than ten times the
    // picture the caption would have room anyway.
    ASSERT_GE(page.width() / tall.width(), 10);
    const QString pdf = dir.path() + "/tall.pdf";
    dialogs.pdfAnswers = {pdf};
    ASSERT_TRUE(dialog.PrintPicture(tall, QStringLiteral("tall.png")));
    const QImage rendered = renderPdf(pdf, kDpi);
    ASSERT_FALSE(rendered.isNull());
    const QRect red = inkBox(rendered, isRed);
    // Looks only below the picture. The rectangle reaches past the bottom of the page, which
    // inkBox clips.
    const QRect text =
        inkBox(rendered, isDark, QRect(0, red.bottom() + 2, rendered.width(), rendered.height()));
    ASSERT_FALSE(text.isNull()) << "no caption under the picture";
    // The lower end of the paint area, not of the sheet: ink in the margin would count as cut off.
    EXPECT_LE(text.bottom(), onRendering(*printer, QRect(QPoint(0, 0), page), kDpi).bottom());
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("tall.png")));
}

// The opposite of the first test, with every option off: scale 3, at the top edge, and nothing
// below the picture.
TEST_F(PdfPrintTest, ThreeTimesAtTheTopWithoutCaption)
{
    TPrePrint dialog;
    dialog.Cent->setChecked(false);
    dialog.CheckName->setChecked(false);
    const QString pdf = dir.path() + "/top.pdf";
    dialogs.pdfAnswers = {pdf};
    ASSERT_TRUE(dialog.PrintPicture(solidImage(300, 200, Qt::red), QStringLiteral("top.png")));

    const auto printer = pdfPrinter(dialog);
    const QSize page = printer->pageLayout().paintRectPixels(printer->resolution()).size();
    const PrintPlacement placement = PrintLayout(page, {300, 200}, {false, false, false}, {});
    // 300 x 200 times 3. Checked first, so that a page too small for this scale is not taken for a
    // misplaced print.
    ASSERT_EQ(placement.picture.size(), QSize(900, 600));
    const QImage rendered = renderPdf(pdf, kDpi);
    ASSERT_FALSE(rendered.isNull());
    expectNear(inkBox(rendered, isRed), onRendering(*printer, placement.picture, kDpi), 2);
    // The marker pixel is the only dark thing on the page.
    EXPECT_TRUE(inkBox(rendered, isDark,
                       QRect(0, inkBox(rendered, isRed).bottom() + 2, rendered.width(), rendered.height()))
                    .isNull());
}

TEST_F(PdfPrintTest, EveryPrintAsksForItsFileOfferingTheLastOne)
{
    TPrePrint dialog;
    const QString first = dir.path() + "/first.pdf";
    const QString second = dir.path() + "/second.pdf";
    // One answer for each of the two prints, in order.
    dialogs.pdfAnswers = {first, second};
    ASSERT_TRUE(dialog.PrintPicture(solidImage(20, 20, Qt::red), QStringLiteral("a.png")));
    // Kept to show later that neither the second print nor the cancelled third one touches this
    // file.
    const QByteArray firstBytes = fileBytes(first);
    ASSERT_FALSE(firstBytes.isEmpty());
    ASSERT_TRUE(dialog.PrintPicture(solidImage(20, 20, Qt::blue), QStringLiteral("b.png")));
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].argument, QStringLiteral("a.pdf"));
    // From the second print on the offer is the full path of the last file, no longer a name made
    // from the picture's.
    EXPECT_EQ(dialogs.calls[1].argument, first);
    EXPECT_TRUE(QFile::exists(second));

    // A file chosen as the printer (as the setup dialog's "print to file" does) is asked for too.
    dialog.printer().setOutputFormat(QPrinter::PdfFormat);
    dialog.printer().setOutputFileName(first);
    // Cancels the third print. The name already set on the printer must not be used in its place.
    dialogs.pdfAnswers = {QString()};
    EXPECT_FALSE(dialog.PrintPicture(solidImage(20, 20, Qt::green), QStringLiteral("c.png")));
    EXPECT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(fileBytes(first), firstBytes);
    EXPECT_TRUE(messages.shown.empty());
}

// A null image is turned down with a message before any file name is asked for.
TEST_F(PdfPrintTest, APictureEmptyAtItsZoomIsReported)
{
    TPrePrint dialog;
    EXPECT_FALSE(dialog.PrintPicture(QImage(), QStringLiteral("a.png")));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(dialogs.calls.empty());
}

// Cancelling is the user's choice and not an error: the print returns false, with no message and
// no file left behind.
TEST_F(PdfPrintTest, CancellingThePdfNamePrintsNothing)
{
    TPrePrint dialog;
    dialogs.pdfAnswers = {QString()};
    EXPECT_FALSE(dialog.PrintPicture(solidImage(20, 20, Qt::red), QStringLiteral("a.png")));
    EXPECT_EQ(dialogs.calls.size(), 1u);
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    EXPECT_TRUE(messages.shown.empty());
}

// The folder does not exist, so the file cannot be created. The single message has to name the
// path.
TEST_F(PdfPrintTest, AnUnwritablePdfIsReported)
{
    TPrePrint dialog;
    const QString pdf = dir.path() + "/no/such/folder/page.pdf";
    dialogs.pdfAnswers = {pdf};
    EXPECT_FALSE(dialog.PrintPicture(solidImage(20, 20, Qt::red), QStringLiteral("a.png")));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].text.contains(pdf));
}

TEST_F(PdfPrintTest, APdfThatDoesNotFitTheDiskIsReported)
{
    const QString folder = dir.path() + "/disk";
    ASSERT_TRUE(QDir().mkpath(folder));
    // 64 KiB is far too little: the picture has 160000 pixels, about 480000 bytes at three bytes
    // each.
    ScratchMount disk(folder, 64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "no file system of our own can be mounted here";
    // Noise does not deflate: the page's picture alone is far larger than the disk.
    QImage noise(400, 400, QImage::Format_RGB32);
    // A fixed seed gives the same picture on every run.
    quint32 state = 12345;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) {
            // A linear congruential generator; the unsigned arithmetic wraps modulo 2^32, which is
            // intended.
            state = state * 1664525u + 1013904223u;
            // The shift drops the lowest bits, the least random ones of such a generator, and
            // leaves 24 bits for red, green and blue.
            noise.setPixel(x, y, state >> 8);
        }
    TPrePrint dialog;
    const QString pdf = folder + "/page.pdf";
    dialogs.pdfAnswers = {pdf};
    EXPECT_FALSE(dialog.PrintPicture(noise, QStringLiteral("noise.png")));
    ASSERT_EQ(messages.shown.size(), 1u);
    // The message must give the reason, a full disk, along with the path.
    EXPECT_EQ(messages.shown[0].text,
              QStringLiteral("Не удалось сохранить файл:\n") + pdf + QStringLiteral("\nНа диске нет места"));
    // No cut-off page is left to be taken for the print.
    EXPECT_EQ(strayFiles(folder, {}), "");
}

// A report longer than the page leaves (many measurements) goes on over further pages: no line
// is lost, and the picture keeps the upper half of its page.
TEST_F(PdfPrintTest, NotesLongerThanThePageGoOnOverTheNextPages)
{
    TPrePrint dialog;
    dialog.AllW->setChecked(true);
    const QString pdf = dir.path() + "/notes.pdf";
    dialogs.pdfAnswers = {pdf};
    QStringList notes;
    // Numbered lines, so that a line lost at a page break can be told by its number.
    for (int i = 1; i <= 150; ++i)
        notes << QStringLiteral("Строка %1: значение").arg(i);
    ASSERT_TRUE(
        dialog.PrintPicture(solidImage(200, 100, Qt::red), QStringLiteral("notes.png"), QSize(), notes));
    const QString text = pdfText(pdf);
    // runTool's empty result becomes a null string when the tool is missing or fails, and the test
    // is skipped then.
    if (text.isNull())
        GTEST_SKIP() << "pdftotext is not available";
    // pdftotext reads only what lies on a page.
    EXPECT_TRUE(text.contains(QStringLiteral("notes.png")));
    for (int i = 1; i <= 150; ++i)
        EXPECT_TRUE(text.contains(QStringLiteral("Строка %1: значение").arg(i))) << i;
    const auto printer = pdfPrinter(dialog);
    const QSize page = printer->pageLayout().paintRectPixels(printer->resolution()).size();
    const QImage rendered = renderPdf(pdf, kDpi);
    ASSERT_FALSE(rendered.isNull());
    // Two to one, enlarged by a whole factor: nearly as wide as the page, as without the report.
    const QRect whole = onRendering(*printer, QRect(QPoint(0, 0), page), kDpi);
    // A whole factor leaves less than one picture width, 200 device pixels, of the page unused.
    // That is under 17 pixels of the rendering, within the twentieth allowed here.
    EXPECT_GE(inkBox(rendered, isRed).width(), whole.width() * 19 / 20);
    EXPECT_TRUE(messages.shown.empty());
}

// Goes through the main form, from its print button or shortcut to the dialog, where the tests
// above call PrintPicture themselves.
class PrintButtonTest : public ImageTabTest
{
};

TEST_F(PrintButtonTest, PrintsTheViewsPictureAtItsZoomWithTheEntrysName)
{
    ASSERT_TRUE(QPrinterInfo::availablePrinters().isEmpty());
    TPrePrint dialog(form.get());
    // The form reaches the options dialog through this pointer, so it is set before anything is
    // clicked.
    PrePrint = &dialog;
    dialog.CheckName->setChecked(true);
    dialogs.openAnswers = {imageFile("a.png", solidImage(400, 300, Qt::red))};
    form->ToolButtonOpenClick();
    // One step doubles the zoom: 400 x 300 becomes 800 x 600, the size that has to be printed.
    form->ToolButtonDioPlusClick();
    ASSERT_EQ(form->Image->size(), QSize(800, 600));

    const QString pdf = dir.path() + "/view.pdf";
    dialogs.pdfAnswers = {pdf};
    // Accepts the options dialog from within its own loop; the click below blocks until then.
    QTimer::singleShot(0, &dialog, &QDialog::accept);
    form->ToolButtonPrint->click();
    ASSERT_TRUE(QFile::exists(pdf));
    // The last entry, because opening the picture was recorded as a call too.
    EXPECT_EQ(dialogs.calls.back().argument, QStringLiteral("a.pdf"));
    const QImage rendered = renderPdf(pdf, kDpi);
    ASSERT_FALSE(rendered.isNull());
    // 800 x 600 at scale 3 on a 1200 dpi page: 2 x 1.5 inches.
    const QRect red = inkBox(rendered, isRed);
    EXPECT_NEAR(red.width(), 200, 2);
    EXPECT_NEAR(red.height(), 150, 2);
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("a.png")));

    // Cancelled: no file asked for.
    const std::size_t calls = dialogs.calls.size();
    QTimer::singleShot(0, &dialog, &QDialog::reject);
    form->ToolButtonPrintClick();
    EXPECT_EQ(dialogs.calls.size(), calls);
    // The pointer outlives this test's local dialog and must not keep its address.
    PrePrint = nullptr;
}

TEST_F(PrintButtonTest, CtrlPOpensTheOptionsWhilePrintingIsPossible)
{
    TPrePrint dialog(form.get());
    PrePrint = &dialog;
    showForm();
    form->activateWindow();
    // Keyboard shortcuts need an active window, so the keys are held back until the form is one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Other programs on the same display may take the focus meanwhile; the keys go to us.
    int shown = 0;
    const auto pressCtrlP = [&] {
        QTimer::singleShot(0, &dialog, [&] {
            // Adds 1 if the key press opened the dialog and 0 if not, and the reject() after it
            // ends the dialog's loop.
            shown += dialog.isVisible();
            dialog.reject();
        });
        QApplication::setActiveWindow(form.get());
        QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
        // When no dialog opened, nothing has run the timer yet. It has to fire here, or it would
        // still be pending at the next key press and be counted there.
        QCoreApplication::processEvents();
    };
    pressCtrlP(); // nothing open: the print button is disabled
    EXPECT_EQ(shown, 0);
    dialogs.openAnswers = {imageFile("a.png", solidImage(40, 30, Qt::red))};
    form->ToolButtonOpenClick();
    pressCtrlP();
    EXPECT_EQ(shown, 1);
    // The one call is the question for the picture to open.
    EXPECT_TRUE(dialogs.calls.size() == 1u); // cancelled: no PDF name asked
    PrePrint = nullptr;
}

} // namespace
