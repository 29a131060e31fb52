/*
 * Builds the main window with makeForm() and checks what can be seen from outside: enabled
 * controls, start values, the tool bar, the folders made and the closing dialogue. The enabling
 * tests put the form into a state by hand, through its image list, StackIdle and the current tab,
 * and then have the form recompute its controls. The version test installs its query before the
 * form is made, since the toggle is already fixed when makeForm() returns. Message boxes are
 * answered from messages.answer and recorded, so a test sets the answer before it triggers the
 * question.
 */
#include "ShellFixture.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>

#include <string>

namespace {

// Lists an entry the way the open handler does, without reading a file.
void listEntry(TMainForm &form, const QString &path)
{
    // The full path and the shown name go in together, so row i of the list box matches entry i of
    // ImageFiles. For "/tmp/x/a.png" the list shows "a.png".
    form.ImageFiles->append(path);
    form.ListBoxImage->addItem(QFileInfo(path).fileName());
}

// One row of the enabling table: three inputs, then five expected results. The rows are filled by
// position and these are all bools, so a swapped pair still compiles.
struct EnabledCase
{
    // GoogleTest finds this friend through the argument's type and prints the case name instead of
    // raw bytes.
    friend void PrintTo(const EnabledCase &c, std::ostream *os) { *os << c.name; }
    // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    bool imageTab;
    bool listed;
    bool stackIdle;
    // Expected: open/stack/TWAIN, file commands, zoom buttons, info panel, list.
    bool open, files, zoom, info, list;
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside ShellTest.
class EnabledStateTest : public ShellTest, public testing::WithParamInterface<EnabledCase>
{
};

TEST_P(EnabledStateTest, FollowsTabListAndStackState)
{
    const EnabledCase &c = GetParam();
    auto form = makeForm();
    form->show();
    // a.png is never created: the rule looks at the list, not at the disk.
    if (c.listed)
        listEntry(*form, dir.path() + "/a.png");
    form->StackIdle = c.stackIdle;
    // The video tab is hidden without a device; a hidden tab can still be made current by code.
    form->PageControl->setTabVisible(0, true);
    form->PageControl->setCurrentWidget(c.imageTab ? form->TabImage : form->TabVideo);
    // The image tab is already current at the start, so selecting it again signals no page change.
    // This call makes the rule run in those cases too.
    form->UpdateControls();

    for (QToolButton *b : {form->ToolButtonOpen, form->ToolButtonFileRest, form->ToolButtonTWAIN})
        EXPECT_EQ(b->isEnabled(), c.open) << b->toolTip().toStdString();
    for (QToolButton *b : {form->ToolButtonDelImage, form->ToolButtonDelAllImage, form->ToolButtonSaveAs,
                           form->ToolButtonPrint, form->ToolButtonView3D})
        EXPECT_EQ(b->isEnabled(), c.files) << b->toolTip().toStdString();
    for (QToolButton *b : {form->ToolButtonDioPlus, form->ToolButtonDioNorm, form->ToolButtonDioMinus})
        EXPECT_EQ(b->isEnabled(), c.zoom) << b->toolTip().toStdString();
    // isHidden() tells whether the panel itself was hidden; isVisible() would also be false
    // because of a hidden parent.
    EXPECT_EQ(!form->PanelProp->isHidden(), c.info);
    EXPECT_EQ(form->ListBoxImage->isEnabled(), c.list);
    // Never touched by the enabling rule.
    for (QToolButton *b : {form->ToolButton2, form->AboutButton, form->ToolButtonClose})
        EXPECT_TRUE(b->isEnabled());
}

// The rows follow five conditions. Opening needs the image tab and an idle stack; the file
// commands need a listed image as well; zoom needs the image tab and a listed image; the info
// panel needs only a listed image; the list needs only an idle stack. So LiveStackingListed (true,
// true, false) keeps zoom and info but loses open, files and list.
INSTANTIATE_TEST_SUITE_P(
    Table, EnabledStateTest,
    testing::Values(EnabledCase{"EmptyImageTab", true, false, true, true, false, false, false, true},
                    EnabledCase{"ListedImageTab", true, true, true, true, true, true, true, true},
                    EnabledCase{"VideoTabWithImages", false, true, true, false, false, false, true, true},
                    EnabledCase{"VideoTabEmpty", false, false, true, false, false, false, false, true},
                    EnabledCase{"LiveStackingListed", true, true, false, false, false, true, true, false},
                    EnabledCase{"LiveStackingEmpty", true, false, false, false, false, false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShellTest, SwitchingTabsRecomputesTheButtons)
{
    auto form = makeForm();
    form->show();
    listEntry(*form, dir.path() + "/a.png");
    // listEntry() bypasses the form's own handlers, so the starting state is computed by hand.
    // After this the test relies on the tab change alone.
    form->UpdateControls();
    form->PageControl->setTabVisible(0, true);
    form->PageControl->setCurrentWidget(form->TabVideo); // runs the page change handler
    EXPECT_FALSE(form->ToolButtonSaveAs->isEnabled());
    EXPECT_FALSE(form->ToolButtonDioPlus->isEnabled());
    // The list still holds its entry, so coming back must enable both buttons again.
    form->PageControl->setCurrentWidget(form->TabImage);
    EXPECT_TRUE(form->ToolButtonSaveAs->isEnabled());
    EXPECT_TRUE(form->ToolButtonDioPlus->isEnabled());
}

TEST_F(ShellTest, WindowAndPathsAtStart)
{
    auto form = makeForm();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("VARNIK Focalis 3D"));
    EXPECT_EQ(form->minimumSize(), QSize(930, 675));
    EXPECT_EQ(form->PageControl->currentWidget(), form->TabImage);
    EXPECT_EQ(form->PageControl->tabText(0), QStringLiteral("Видео"));
    EXPECT_EQ(form->PageControl->tabText(1), QStringLiteral("Изображение"));
    // AppDir ends with a slash and the other paths are appended to it directly, as in "/tmp/x/" +
    // "Image/".
    const QString app = dir.path() + "/";
    EXPECT_EQ(form->AppDir, app);
    EXPECT_EQ(form->ImageDir, app + "Image/");
    EXPECT_EQ(form->ModelDir, app + "Model3D/");
    EXPECT_EQ(form->ScanFile, app + "Image/Scan.jpg");
    EXPECT_EQ(form->CaptureFile, app + "Image/Capture.bmp");
    EXPECT_EQ(form->Set3DFile, app + "Set3D.cfg");
    EXPECT_EQ(form->Zoom, 1.0f);
    EXPECT_TRUE(form->StackIdle);
    EXPECT_FALSE(form->RestBmp);
    EXPECT_FALSE(form->RestPlast);
    // The pointer is tested first, so a missing list fails the check instead of crashing the test.
    EXPECT_TRUE(form->ImageFiles && form->ImageFiles->isEmpty());
    EXPECT_TRUE(form->CurrentBmp && form->CurrentBmp->isNull());
    EXPECT_TRUE(form->AutoNum->isChecked());
}

struct OsVersionCase
{
    friend void PrintTo(const OsVersionCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    // The query's return value. When it is false the two numbers must not be used, even if they
    // were filled in.
    bool answered;
    int major, minor;
    bool xpToggle;
};

// What the version query answers for the case under test.
OsVersionCase reportedVersion{};

class XPToggleTest : public ShellTest, public testing::WithParamInterface<OsVersionCase>
{
protected:
    // The installed query outlives the form, so it is taken out again before other tests build
    // theirs.
    void TearDown() override { SetOsVersionQuery(nullptr); }
};

TEST_P(XPToggleTest, IsSetOnlyWhenTheSystemReportsVersionFiveOne)
{
    // The lambda below captures nothing and reads the case from this variable, which therefore has
    // to be filled before makeForm().
    reportedVersion = GetParam();
    SetOsVersionQuery([](int &major, int &minor) {
        major = reportedVersion.major;
        minor = reportedVersion.minor;
        return reportedVersion.answered;
    });
    auto form = makeForm();
    EXPECT_EQ(form->XPToggle, GetParam().xpToggle);
}

// Each row breaks one condition: QueryFails keeps 5.1 but returns false, 5.0 and 5.2 miss the
// minor number on either side, and 6.1 and 4.1 have the right minor number under another major.
INSTANTIATE_TEST_SUITE_P(Table, XPToggleTest,
                         testing::Values(OsVersionCase{"XP", true, 5, 1, true},
                                         OsVersionCase{"QueryFails", false, 5, 1, false},
                                         OsVersionCase{"Win2000", true, 5, 0, false},
                                         OsVersionCase{"Server2003", true, 5, 2, false},
                                         OsVersionCase{"Win7", true, 6, 1, false},
                                         OsVersionCase{"MinorOneOfAnotherMajor", true, 4, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShellTest, ToolBarHoldsTheButtonsInOrderWithTheirHints)
{
    auto form = makeForm();
    QStringList hints;
    // Separators are actions too, but their widgets are not QToolButtons, so the cast leaves them
    // out and only the order of the buttons counts.
    for (QAction *action : form->ToolBar->actions())
        if (auto *button = qobject_cast<QToolButton *>(form->ToolBar->widgetForAction(action)))
            hints << button->toolTip();
    // The comparison is exact, down to the two spaces before "как...".
    EXPECT_EQ(hints, (QStringList{"Открыть изображение", "Метод послойной микроскопии",
                                  "Загрузить изображение из TWAIN источника", "Закрыть изображение",
                                  "Закрыть все изображения", "Сохранить изображение  как...",
                                  "Печать изображения", "Просмотр 3D профиля", "Увеличить масштаб просмотра",
                                  "Исходный масштаб просмотра", "Уменьшить масштаб просмотра",
                                  "Общие настройки программы", "О программе", "Завершить работу"}));
    EXPECT_EQ(form->ToolButtonOpen->iconSize(), QSize(32, 32));
    EXPECT_FALSE(form->ToolButtonOpen->icon().pixmap(32, QIcon::Disabled).isNull());
}

TEST_F(ShellTest, NoVideoDeviceHidesTheVideoTab)
{
    auto form = makeForm();
    form->show();
    // A hidden tab keeps its index, so the image tab is still number 1.
    EXPECT_FALSE(form->PageControl->isTabVisible(0));
    EXPECT_TRUE(form->PageControl->isTabVisible(1));
    EXPECT_EQ(form->ViewScale, 100.0f);
    EXPECT_EQ(form->SaveScale, 100.0f);
}

TEST_F(ShellTest, CreatesMissingFoldersAndLeavesExistingOnes)
{
    // Image exists with a file in it while Config and Model3D are missing, so one start covers
    // both situations.
    ASSERT_TRUE(QDir(dir.path()).mkdir("Image"));
    QFile keep(dir.path() + "/Image/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("x");
    keep.close();

    auto form = makeForm();
    for (const char *folder : {"Config", "Image", "Model3D"})
        EXPECT_TRUE(QFileInfo(dir.path() + "/" + folder).isDir()) << folder;
    EXPECT_TRUE(QFile::exists(dir.path() + "/Image/keep.txt"));
}

TEST_F(ShellTest, CloseAsksFirstAndNoKeepsEverything)
{
    auto form = makeForm();
    form->show();
    messages.answer = QMessageBox::No;
    form->ToolButtonCloseClick();
    // Stops the test here when nothing was asked, because front() on an empty list is undefined.
    ASSERT_EQ(messages.messages.size(), 1u);
    const RecordedMessage &m = messages.messages.front();
    EXPECT_EQ(m.caption, QStringLiteral("Focalis3D"));
    EXPECT_EQ(m.text, QStringLiteral("Вы желаете завершить работу с программой?"));
    EXPECT_EQ(m.icon, QMessageBox::Question);
    EXPECT_EQ(m.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->ImageFiles);
    // Settings are written only once the close is confirmed, so after a "No" there is no file yet.
    EXPECT_FALSE(QFile::exists(form->Set3DFile));

    messages.answer = QMessageBox::Yes;
    form->close(); // the window's close box asks the same question
    EXPECT_EQ(messages.messages.size(), 2u);
    EXPECT_FALSE(form->isVisible());
    // A confirmed close releases the image list and the current bitmap, so code that runs later
    // must not rely on them.
    EXPECT_FALSE(form->ImageFiles);
    EXPECT_FALSE(form->CurrentBmp);
    EXPECT_TRUE(QFile::exists(form->Set3DFile));
}

} // namespace
