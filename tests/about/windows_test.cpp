// The splash window, the about box and the tool-bar pictures.
#include "AboutForm3D.h"
#include "Glyphs.h"
#include "StartWin3D.h"
#include "about_expected.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// The window is 400 x 316 because the 400 x 300 picture sits above a 16-pixel bar that begins at y
// = 300, so a new height for either one must also change the window's.
TEST(Splash, PictureAndBarFillTheWindowExactly)
{
    TStartForm3D splash;
    splash.show();
    // Delivers the pending show and layout events, so that the geometry is settled before it is
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(splash.size(), QSize(400, 316));
    EXPECT_EQ(splash.Image->geometry(), QRect(0, 0, 400, 300));
    // QImage equality includes the pixel format, so the drawn picture is brought to RGB32 before
    // it is compared with the pixmap's image.
    EXPECT_EQ(splash.Image->pixmap().toImage(),
              glyphs::SplashPicture().convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(splash.Progress->geometry(), QRect(0, 300, 400, 16));
    EXPECT_EQ(splash.Progress->minimum(), 0);
    EXPECT_EQ(splash.Progress->maximum(), 100);
    EXPECT_FALSE(splash.Progress->isTextVisible());
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(splash.windowType(), Qt::SplashScreen);
}

TEST(Splash, PictureIsDrawnTheSameEveryTime)
{
    const QImage picture = glyphs::SplashPicture();
    EXPECT_EQ(picture.size(), QSize(400, 300));
    EXPECT_EQ(picture, glyphs::SplashPicture());
    // Taking every third pixel both ways gives 134 x 100 = 13400 samples, and the set keeps one
    // entry per distinct colour.
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 3)
        for (int x = 0; x < picture.width(); x += 3)
            colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 2000); // a rendered relief, not a flat fill
}

// Records the addresses the about box hands to the desktop.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls its handler by the name "open", so this must stay a slot that takes
    // one QUrl. Storing the address is all it does, so no browser or mail program starts.
    void open(const QUrl &url) { urls.append(url); }
};

// Sends the press and the release straight to the widget. sendEvent returns after the widget has
// handled the event, so the caller can check the effect without running an event loop. The release
// reports no button held, because the left one has just gone up.
void click(QWidget *widget)
{
    const QPointF at(2, 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

TEST(AboutBox, ShowsTheRunningExecutablesVersion)
{
    TAboutDlg3D about(nullptr);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("О программе"));
    EXPECT_EQ(about.minimumSize(), QSize(649, 316));
    EXPECT_EQ(about.maximumSize(), QSize(649, 316));
    EXPECT_EQ(about.Image1->size(), QSize(400, 300));
    EXPECT_TRUE(about.Image1->hasScaledContents());
    EXPECT_EQ(about.Vers->text(), QStringLiteral("VARNIK Focalis 3D 1.0.0.4"));
    // The description must be the first line and the last line must have text, while the company
    // may stand on any line between or after them.
    const QStringList lines = about.Build->text().split(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.front(), QStringLiteral("Обработка трёхмерных объектов"));
    EXPECT_TRUE(lines.contains(QString::fromUtf8(EXPECT_COMPANY)));
    EXPECT_FALSE(lines.back().isEmpty());
    EXPECT_TRUE(about.windowFlags().testFlag(Qt::WindowCloseButtonHint));
}

TEST(AboutBox, GivenFileSetsTheLabels)
{
    TAboutDlg withBlock(nullptr, QStringLiteral(PROBE_BLOCK_PATH));
    EXPECT_EQ(withBlock.Vers->text(), QStringLiteral("Probe Product "));
    // The text begins with a line break, so the first line is empty and the company is on the
    // second.
    EXPECT_TRUE(withBlock.Build->text().startsWith(QStringLiteral("\nProbe Company\n")));
    TAboutDlg withoutBlock(nullptr, QStringLiteral(PROBE_PLAIN_PATH));
    EXPECT_EQ(withoutBlock.Vers->text(), QString());
    EXPECT_EQ(withoutBlock.Build->text(), QString());
}

TEST(AboutBox, CloseButtonEndsWithOk)
{
    TAboutDlg3D about(nullptr);
    EXPECT_EQ(about.OKButton->text(), QStringLiteral("Закрыть"));
    // exec() blocks, so the click is queued first and is delivered once the dialog's own event
    // loop runs.
    QTimer::singleShot(0, about.OKButton, &QPushButton::click);
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

TEST(AboutBox, ContactLinesOpenWebPageAndMail)
{
    TAboutDlg3D about(nullptr);
    for (ClickableLabel *link : {about.Label6, about.StaticText1}) {
        EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 0, 128));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(about.Label6->text(), QString::fromUtf8(EXPECT_MAIL));
    EXPECT_EQ(about.StaticText1->text(), QString::fromUtf8(EXPECT_WEB));

    UrlRecorder recorder;
    const QUrl web(QString::fromUtf8(EXPECT_WEB));
    // Handlers are registered per scheme for the whole process, so both are removed again before
    // the recorder goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &recorder, "open");
    QDesktopServices::setUrlHandler(web.scheme(), &recorder, "open");
    click(about.Label6);
    click(about.StaticText1);
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QDesktopServices::unsetUrlHandler(web.scheme());
    // Comparing whole lists checks the order of the clicks, mail before web, and also that neither
    // click opened its address twice.
    EXPECT_EQ(recorder.urls,
              (QList<QUrl>{QUrl(QStringLiteral("mailto:") + QString::fromUtf8(EXPECT_MAIL)), web}));
}

// --- pictures -----------------------------------------------------------------------------

struct GlyphSet
{
    // Becomes the suffix of the generated test names, so it must be unique and made of letters and
    // digits.
    const char *name;
    int count;
    QIcon (*icon)(int);
    friend void PrintTo(const GlyphSet &set, std::ostream *os) { *os << set.name; }
};

class GlyphSetTest : public testing::TestWithParam<GlyphSet>
{
};

TEST_P(GlyphSetTest, EachRoleHasItsOwnPictureInThreeStates)
{
    const GlyphSet set = GetParam();
    QList<QImage> normals;
    for (int i = 0; i < set.count; ++i) {
        SCOPED_TRACE(i);
        const QIcon icon = set.icon(i);
        ASSERT_FALSE(icon.isNull());
        // Equal cache keys mean that both calls return the same shared icon, not a second one with
        // the same look.
        EXPECT_EQ(icon.cacheKey(), set.icon(i).cacheKey()); // built once
        const QImage normal = icon.pixmap(32, QIcon::Normal).toImage();
        const QImage hot = icon.pixmap(32, QIcon::Active).toImage();
        const QImage grey = icon.pixmap(32, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(normal.size(), QSize(32, 32));
        EXPECT_NE(normal, hot);
        EXPECT_NE(normal, grey);
        // Stays true only if red, green and blue are equal in all 32 x 32 pixels; one coloured
        // pixel makes it false for good.
        bool allGrey = true;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QRgb px = grey.pixel(x, y);
                allGrey = allGrey && qRed(px) == qGreen(px) && qGreen(px) == qBlue(px);
            }
        EXPECT_TRUE(allGrey);
        // Compares with the pictures of the earlier roles. The current one is appended afterwards,
        // so it never meets itself and each pair is compared once.
        for (int j = 0; j < normals.size(); ++j)
            EXPECT_NE(normal, normals[j]) << "same picture as " << j;
        normals.append(normal);
    }
    // The valid roles are 0 to count - 1; the index just outside either end must give a null icon.
    EXPECT_TRUE(set.icon(-1).isNull());
    EXPECT_TRUE(set.icon(set.count).isNull());
}

INSTANTIATE_TEST_SUITE_P(Sets, GlyphSetTest,
                         testing::Values(GlyphSet{"Main", glyphs::kMainCount, glyphs::MainGlyph},
                                         GlyphSet{"Viewer", glyphs::kViewerCount, glyphs::ViewerGlyph}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "windows_test.moc"
