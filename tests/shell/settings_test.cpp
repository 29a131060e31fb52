/*
 * Runs the main window through whole sessions, from start through the settings dialog to the
 * close, and compares the form's fields and the bytes left on disk. Settings are read by the time
 * makeForm() returns, an applied dialog changes only the form, and the files are written when the
 * close is confirmed. A test therefore prepares its files before makeForm() and reads them after
 * closeForm(). Damaged files and FIFOs must lead to the defaults, and after a damaged file the
 * next close writes a complete one.
 */
#include "FifoWatchdog.h"
#include "Setwin.h"
#include "ShellFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

namespace {

class SettingsTest : public ShellTest
{
protected:
    // The form reaches the dialog through the global FormSet. It points at a member of the
    // fixture, so it is cleared in TearDown() while that member still exists.
    void SetUp() override { FormSet = &dialog; }
    void TearDown() override { FormSet = nullptr; }

    QString settingsPath() const { return dir.path() + "/Set3D.cfg"; }
    void writeSettings(const QByteArray &bytes)
    {
        QFile f(settingsPath());
        // In a helper ASSERT_TRUE leaves only the helper; the calling test is marked as failed but
        // goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readSettings()
    {
        QFile f(settingsPath());
        // A missing file and an empty one both read as empty here, which is enough for tests that
        // expect eight bytes.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Opens the settings dialog through its tool button and answers it once it is shown.
    void editSettings(TMainForm &form, bool save, int zone, QPushButton *TFormSet::*answer)
    {
        // The answer is queued first, because ToolButton2Click() returns only after the dialog is
        // answered. The parameters captured by reference are still alive when the timer fires
        // inside that call.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.CheckSave->setChecked(save);
            dialog.SpinZon->setValue(zone);
            (dialog.*answer)->click();
        });
        form.ToolButton2Click();
    }
    void closeForm(TMainForm &form)
    {
        // The answer has to be in place before close(), which asks its question at once.
        messages.answer = QMessageBox::Yes;
        form.close();
    }

    // One dialog serves every form of a test, so values typed before a cancel stay in its widgets
    // until they are loaded again.
    TFormSet dialog;
};

TEST_F(SettingsTest, FirstRunWritesTheDefaults)
{
    auto form = makeForm();
    EXPECT_EQ(form->ZoneSize, 5);
    EXPECT_TRUE(form->SaveModel);
    closeForm(*form);
    // The record has eight bytes: the zone as a 32-bit little-endian number, one byte for
    // SaveModel and three reserved bytes. The length is given because the literal contains zero
    // bytes, at which QByteArray would otherwise stop.
    EXPECT_EQ(readSettings(), QByteArray("\x05\x00\x00\x00\x01\x00\x00\x00", 8));
}

TEST_F(SettingsTest, AppliedChangesAreStoredAtCloseWithReservedBytesKept)
{
    // Zone 7, SaveModel on, and three reserved bytes with values of their own. After the edit to
    // zone 12 and off, the first five bytes become 0C 00 00 00 00 while AA BB CC must come through
    // unchanged.
    writeSettings(QByteArray("\x07\x00\x00\x00\x01\xAA\xBB\xCC", 8));
    auto form = makeForm();
    EXPECT_EQ(form->ZoneSize, 7);
    editSettings(*form, false, 12, &TFormSet::Button1);
    EXPECT_EQ(form->ZoneSize, 12);
    EXPECT_FALSE(form->SaveModel);
    EXPECT_EQ(readSettings().at(0), 7) << "nothing is written before the window closes";
    closeForm(*form);
    EXPECT_EQ(readSettings(), QByteArray("\x0C\x00\x00\x00\x00\xAA\xBB\xCC", 8));
}

TEST_F(SettingsTest, CancelLeavesTheSettingsAndTheDialogShowsThemAgain)
{
    auto form = makeForm();
    // The cancelled dialog is left with 20 and a cleared box, so the second opening shows whether
    // the form's 5 and true are loaded again.
    editSettings(*form, false, 20, &TFormSet::Button2);
    EXPECT_EQ(form->ZoneSize, 5);
    EXPECT_TRUE(form->SaveModel);
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_EQ(dialog.SpinZon->value(), 5);
        EXPECT_TRUE(dialog.CheckSave->isChecked());
        // The dialog has to be answered here too, otherwise the call below would not return.
        dialog.Button2->click();
    });
    form->ToolButton2Click();
}

// No main form is needed, since the spin box itself holds the range of 1 to 30: 0 becomes 1 and 31
// becomes 30.
TEST_F(SettingsTest, DialogKeepsTheZoneWithinItsRange)
{
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Настройка"));
    EXPECT_TRUE(dialog.Button1->isDefault());
    dialog.SpinZon->setValue(0);
    EXPECT_EQ(dialog.SpinZon->value(), 1);
    dialog.SpinZon->setValue(31);
    EXPECT_EQ(dialog.SpinZon->value(), 30);
}

// Settings files that are not regular files count as damaged: a start with FIFOs in their
// place takes the defaults and does not wait for a writer.
TEST_F(SettingsTest, FifosGiveTheDefaultsWithoutWaiting)
{
    // Config is made by hand because a FIFO has to stand in it before the form starts.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Config"));
    FifoWatchdog watchdog({settingsPath(), dir.path() + "/Config/Align.cfg"});
    ASSERT_TRUE(watchdog.ready());
    auto form = makeForm();
    EXPECT_FALSE(watchdog.fired()) << "the start waited on a FIFO";
    EXPECT_EQ(form->ZoneSize, 5);
    EXPECT_TRUE(form->SaveModel);
    EXPECT_FALSE(form->AlignFrames);
}

// The same for the user settings (Config/Focalis3D.ini): the start takes the defaults, and the
// close says why it cannot save them instead of waiting on the FIFO.
TEST_F(SettingsTest, AFifoInPlaceOfTheUserSettingsHoldsNeitherTheStartNorTheClose)
{
    const QString ini = dir.path() + "/Config/Focalis3D.ini";
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Config"));
    FifoWatchdog watchdog({ini});
    ASSERT_TRUE(watchdog.ready());
    auto form = makeForm();
    EXPECT_EQ(form->CaptureFile, form->AppDir + "Image/Capture.bmp");
    // Gives the form a value that differs from the one it started with before the close tries to
    // save.
    form->CaptureFile = form->AppDir + "Image/Probe.png";
    closeForm(*form);
    EXPECT_FALSE(watchdog.fired()) << "the start or the close waited on a FIFO";
    // The first message is the closing question, the second the report that the file could not be
    // saved.
    ASSERT_EQ(messages.messages.size(), 2u);
    EXPECT_EQ(messages.messages[0].icon, QMessageBox::Question);
    EXPECT_EQ(messages.messages[1].text, "Не удалось сохранить файл:\n" + ini + "\nЭто не обычный файл");
}

class AlignSwitchTest : public SettingsTest
{
protected:
    QString alignPath() const { return dir.path() + "/Config/Align.cfg"; }
    QByteArray readAlign() const
    {
        QFile f(alignPath());
        // The marker tells a missing file from an empty one, which matters where nothing may be
        // written before the close.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }
    // Opens the dialog, checks what it shows, sets the check box and answers.
    void editAlign(TMainForm &form, bool shown, bool align, QPushButton *TFormSet::*answer)
    {
        // The shown state is checked before it is changed, so each opening also tests that the
        // dialog was loaded from the form.
        QTimer::singleShot(0, &dialog, [&, shown, align] {
            EXPECT_EQ(dialog.CheckAlign->isChecked(), shown);
            dialog.CheckAlign->setChecked(align);
            (dialog.*answer)->click();
        });
        form.ToolButton2Click();
    }
};

TEST_F(AlignSwitchTest, IsOffAtFirstAndStoredInAFileOfItsOwn)
{
    EXPECT_EQ(dialog.CheckAlign->text(), QStringLiteral("Выравнивать кадры"));
    auto form = makeForm();
    EXPECT_FALSE(form->AlignFrames);
    editAlign(*form, false, true, &TFormSet::Button2);
    EXPECT_FALSE(form->AlignFrames) << "cancel keeps the setting";
    // The box is expected to be clear again, although the cancelled dialog before it had been
    // ticked.
    editAlign(*form, false, true, &TFormSet::Button1);
    EXPECT_TRUE(form->AlignFrames);
    EXPECT_EQ(readAlign(), "(none)") << "nothing is written before the window closes";
    closeForm(*form);
    EXPECT_EQ(readAlign(), QByteArray(1, '\x01'));
    // The switch has its own file, so the eight bytes of Set3D.cfg keep their layout.
    EXPECT_EQ(readSettings(), QByteArray("\x05\x00\x00\x00\x01\x00\x00\x00", 8)) << "Set3D.cfg as before";

    // A second form in the same folder plays the next start and must read what the first one
    // saved.
    auto again = makeForm();
    EXPECT_TRUE(again->AlignFrames);
    editAlign(*again, true, false, &TFormSet::Button1);
    closeForm(*again);
    EXPECT_EQ(readAlign(), QByteArray(1, '\x00'));
}

class DamagedAlignFileTest : public AlignSwitchTest, public testing::WithParamInterface<QByteArray>
{
};

// A usable file is exactly one byte, 00 or 01. Other content counts as off, and the close then
// writes a single 00.
TEST_P(DamagedAlignFileTest, LeavesAlignmentOff)
{
    QFile f(alignPath());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Config"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(GetParam());
    f.close();
    auto form = makeForm();
    EXPECT_FALSE(form->AlignFrames);
    closeForm(*form);
    EXPECT_EQ(readAlign(), QByteArray(1, '\x00')) << "the next save writes the switch whole";
}

// An empty file, a value above 1, the character "1" (which is 0x31), and two files that begin with
// a valid 01 but are too long.
INSTANTIATE_TEST_SUITE_P(Table, DamagedAlignFileTest,
                         testing::Values(QByteArray(), QByteArray(1, '\x02'), QByteArray("1"),
                                         QByteArray("\x01\x01", 2), QByteArray("\x01\x00\x00\x00\x00", 5)));

struct DamagedCase
{
    friend void PrintTo(const DamagedCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    QByteArray bytes;
    int zone;
    bool saveModel;
};

class DamagedSettingsTest : public SettingsTest, public testing::WithParamInterface<DamagedCase>
{
};

// Each field is judged by itself, so one bad value does not discard the other. Whatever the length
// at the start, the close writes eight bytes.
TEST_P(DamagedSettingsTest, GivesDefaultsForWhatCannotBeUsed)
{
    writeSettings(GetParam().bytes);
    auto form = makeForm();
    EXPECT_EQ(form->ZoneSize, GetParam().zone);
    EXPECT_EQ(form->SaveModel, GetParam().saveModel);
    closeForm(*form);
    EXPECT_EQ(readSettings().size(), 8) << "the next save writes the whole record";
}

// ZoneOnly gives zone 9 and the default true, as byte 4 is missing. ZoneZero falls back to 5 but
// keeps its valid "off". FF FF FF FF reads as -1 and 1F as 31, both outside 1 to 30. A flag of 02
// or 7F counts as on.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedSettingsTest,
    testing::Values(DamagedCase{"Empty", QByteArray(), 5, true},
                    DamagedCase{"ZoneOnly", QByteArray("\x09\x00\x00\x00", 4), 9, true},
                    DamagedCase{"CutInsideZone", QByteArray("\x09\x00", 2), 5, true},
                    DamagedCase{"ZoneZero", QByteArray("\x00\x00\x00\x00\x00\x00\x00\x00", 8), 5, false},
                    DamagedCase{"ZoneNegative", QByteArray("\xFF\xFF\xFF\xFF\x01\x00\x00\x00", 8), 5, true},
                    DamagedCase{"Zone31", QByteArray("\x1F\x00\x00\x00\x02\x00\x00\x00", 8), 5, true},
                    DamagedCase{"Zone30AnyNonZeroIsOn", QByteArray("\x1E\x00\x00\x00\x7F\x00\x00\x00", 8), 30,
                                true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// Covers the choice of blending, which is stored as a word in a text file, unlike the binary
// switch for alignment.
class BlendSettingTest : public SettingsTest
{
protected:
    QString blendPath() const { return dir.path() + "/Config/Blend.cfg"; }
    QByteArray readBlend() const
    {
        QFile f(blendPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }
    void editBlend(TMainForm &form, bool shown, bool seamless, QPushButton *TFormSet::*answer)
    {
        // As with alignment, the check box is compared with the form's setting before the new
        // value is put in.
        QTimer::singleShot(0, &dialog, [&, shown, seamless] {
            EXPECT_EQ(dialog.CheckSeamless->isChecked(), shown);
            dialog.CheckSeamless->setChecked(seamless);
            (dialog.*answer)->click();
        });
        form.ToolButton2Click();
    }
};

TEST_F(BlendSettingTest, IsTheLayerPickAtFirstAndStoredInAFileOfItsOwn)
{
    EXPECT_EQ(dialog.CheckSeamless->text(), QStringLiteral("Без швов"));
    auto form = makeForm();
    EXPECT_EQ(form->Blend, BlendMode::Layer);
    editBlend(*form, false, true, &TFormSet::Button2);
    EXPECT_EQ(form->Blend, BlendMode::Layer) << "cancel keeps the setting";
    editBlend(*form, false, true, &TFormSet::Button1);
    EXPECT_EQ(form->Blend, BlendMode::Seamless);
    closeForm(*form);
    // The file holds one word and a line feed: "seamless" when the box is ticked, "layer" when it
    // is not.
    EXPECT_EQ(readBlend(), QByteArray("seamless\n"));
    EXPECT_EQ(readSettings(), QByteArray("\x05\x00\x00\x00\x01\x00\x00\x00", 8)) << "Set3D.cfg as before";

    auto again = makeForm();
    EXPECT_EQ(again->Blend, BlendMode::Seamless);
    editBlend(*again, true, false, &TFormSet::Button1);
    closeForm(*again);
    EXPECT_EQ(readBlend(), QByteArray("layer\n"));
}

class DamagedBlendFileTest : public BlendSettingTest, public testing::WithParamInterface<QByteArray>
{
};

// Whatever cannot be read as a known word gives the layer pick, and the close replaces the file
// with "layer".
TEST_P(DamagedBlendFileTest, GivesTheLayerPick)
{
    QFile f(blendPath());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Config"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(GetParam());
    f.close();
    auto form = makeForm();
    EXPECT_EQ(form->Blend, BlendMode::Layer);
    closeForm(*form);
    EXPECT_EQ(readBlend(), QByteArray("layer\n")) << "the next save writes the setting whole";
}

// The word must match as a whole: a shortened word, one with an extra character, one behind a zero
// byte and an overlong run of letters are all refused. The length 9 counts the zero byte and the
// eight letters.
INSTANTIATE_TEST_SUITE_P(Table, DamagedBlendFileTest,
                         testing::Values(QByteArray(), QByteArray("seam"), QByteArray("seamless!"),
                                         QByteArray("\x00seamless", 9), QByteArray(200, 's')));

namespace {

class AlignLayoutSettingTest : public SettingsTest
{
protected:
    QString layoutPath() const { return dir.path() + "/Config/AlignLayout.cfg"; }
    QByteArray readLayout() const
    {
        QFile f(layoutPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
    }
    // Opens the dialog, checks the geometry it shows (reference index, crop), sets it and answers.
    void editLayout(TMainForm &form, int shownReference, bool shownCrop, int reference, bool crop,
                    QPushButton *TFormSet::*answer)
    {
        // Both widgets are compared before either is changed, so the values of this answer cannot
        // hide a dialog that was loaded wrongly.
        QTimer::singleShot(0, &dialog, [&, shownReference, shownCrop, reference, crop] {
            EXPECT_EQ(dialog.ComboReference->currentIndex(), shownReference);
            EXPECT_EQ(dialog.CheckCrop->isChecked(), shownCrop);
            dialog.ComboReference->setCurrentIndex(reference);
            dialog.CheckCrop->setChecked(crop);
            (dialog.*answer)->click();
        });
        form.ToolButton2Click();
    }
};

TEST_F(AlignLayoutSettingTest, IsAutoAndKeepAtFirstAndStoredInAFileOfItsOwn)
{
    EXPECT_EQ(dialog.LabelReference->text(), QStringLiteral("Опорный кадр"));
    EXPECT_EQ(dialog.ComboReference->itemText(0), QStringLiteral("Авто"));
    EXPECT_EQ(dialog.ComboReference->itemText(1), QStringLiteral("Первый"));
    EXPECT_EQ(dialog.CheckCrop->text(), QStringLiteral("Обрезать до общего поля кадров"));
    auto form = makeForm();
    EXPECT_EQ(form->AlignLayout.reference, AlignSettings::kAutoReference);
    EXPECT_FALSE(form->AlignLayout.crop);
    editLayout(*form, 0, false, 1, true, &TFormSet::Button2);
    EXPECT_EQ(form->AlignLayout.reference, AlignSettings::kAutoReference) << "cancel keeps the setting";
    EXPECT_FALSE(form->AlignLayout.crop);
    // Entry 1 of the combo box means the first frame and is stored as frame index 0. Entry 0 means
    // automatic and is stored as kAutoReference, so the combo index and the reference must not be
    // mixed up.
    editLayout(*form, 0, false, 1, true, &TFormSet::Button1);
    EXPECT_EQ(form->AlignLayout.reference, 0);
    EXPECT_TRUE(form->AlignLayout.crop);
    // The dialog edits only the reference and the crop; the kernel has to come through an applied
    // change as Cubic.
    EXPECT_EQ(form->AlignLayout.kernel, AlignKernel::Cubic);
    closeForm(*form);
    // Two lines in a fixed order, each closed by a line feed; the damaged cases below depend on
    // this exact form.
    EXPECT_EQ(readLayout(), QByteArray("reference first\nfield crop\n"));
    EXPECT_EQ(readSettings(), QByteArray("\x05\x00\x00\x00\x01\x00\x00\x00", 8)) << "Set3D.cfg as before";

    auto again = makeForm();
    EXPECT_EQ(again->AlignLayout.reference, 0);
    EXPECT_TRUE(again->AlignLayout.crop);
    editLayout(*again, 1, true, 0, false, &TFormSet::Button1);
    closeForm(*again);
    EXPECT_EQ(readLayout(), QByteArray("reference auto\nfield keep\n"));
}

// The dialog does this on its own, without a main form: the reference and crop controls follow the
// alignment check box at once.
TEST_F(AlignLayoutSettingTest, GeometryIsOfferedOnlyWhileAligning)
{
    dialog.CheckAlign->setChecked(false);
    EXPECT_FALSE(dialog.ComboReference->isEnabled());
    EXPECT_FALSE(dialog.CheckCrop->isEnabled());
    dialog.CheckAlign->setChecked(true);
    EXPECT_TRUE(dialog.ComboReference->isEnabled());
    EXPECT_TRUE(dialog.CheckCrop->isEnabled());
}

class DamagedAlignLayoutFileTest : public AlignLayoutSettingTest,
                                   public testing::WithParamInterface<QByteArray>
{
};

// The file is taken as a whole or not at all. "reference first" on its own is a good line, yet the
// result is still automatic and no crop.
TEST_P(DamagedAlignLayoutFileTest, GivesAutoAndKeep)
{
    QFile f(layoutPath());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Config"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(GetParam());
    f.close();
    auto form = makeForm();
    EXPECT_EQ(form->AlignLayout.reference, AlignSettings::kAutoReference);
    EXPECT_FALSE(form->AlignLayout.crop);
    closeForm(*form);
    EXPECT_EQ(readLayout(), QByteArray("reference auto\nfield keep\n")) << "the next save writes it whole";
}

// These are an empty file, a missing second line, a missing final line feed, an unknown reference,
// swapped lines, zero bytes after good text and an overlong file. The length 29 is 27 characters
// of text plus two zero bytes, the written one and the literal's own terminator.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedAlignLayoutFileTest,
    testing::Values(QByteArray(), QByteArray("reference first\n"), QByteArray("reference first\nfield crop"),
                    QByteArray("reference 3\nfield crop\n"), QByteArray("field crop\nreference first\n"),
                    QByteArray("reference first\nfield crop\n\0", 29), QByteArray(300, 'r')));

} // namespace
