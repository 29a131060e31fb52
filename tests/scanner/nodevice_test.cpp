// A machine without any scanner: SANE configured with no backend at all, in a process of its own
// (SANE reads its configuration once per process).
#include "ImageTabFixture.h"
#include "ScanSetupDialog.h"
#include "twain.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace {

class NoScannerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        QFile dll(config.filePath(QStringLiteral("dll.conf")));
        ASSERT_TRUE(dll.open(QIODevice::WriteOnly));
        dll.close();
        qputenv("SANE_CONFIG_DIR", QFile::encodeName(config.path()));
        ASSERT_TRUE(dir.isValid());
        form = std::make_unique<TMainForm>(dir.path() + QStringLiteral("/Focalis3D"));
    }

    QTemporaryDir config;
    QTemporaryDir dir;
    MessageLog messages;
    std::unique_ptr<TMainForm> form;
};

TEST_F(NoScannerTest, ScanButtonAndSetupDialogSaySo)
{
    scanner::SetSourceSettings({});
    form->ToolButtonTWAINClick();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Сканер не найден."));
    EXPECT_EQ(form->ListBoxImage->count(), 0);
    EXPECT_TRUE(form->isEnabled());
    EXPECT_FALSE(scanner::SourceOpen());

    TScanSetupDialog dialog(scanner::CurrentSourceSettings());
    EXPECT_EQ(dialog.StatusLabel->text(), QStringLiteral("Сканер не найден."));
    EXPECT_FALSE(dialog.ButtonOk->isEnabled());
}

} // namespace
