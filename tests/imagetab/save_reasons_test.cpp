// The reason a save fails, as the message box gives it: in the user's language, whatever the
// system said. A full disk, a read-only folder and a folder under the target's name are the
// failures users meet.
#include "ImageTabFixture.h"
#include "ScratchDisk.h"

#include <QDir>
#include <QToolButton>

#include <functional>

namespace {

struct ReasonCase
{
    const char *name;
    // Prepares the target in the test's folder; returns it, or an empty string when this machine
    // cannot make the case.
    std::function<QString(const QString &dir, std::unique_ptr<ScratchMount> &mount)> prepare;
    const char *reason; // the line after the file's name
    friend void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }
};

class SaveReasonTest : public ImageTabTest, public testing::WithParamInterface<ReasonCase>
{
};

TEST_P(SaveReasonTest, MessageBoxGivesTheReasonInRussian)
{
    // Larger than the small disk: 200 x 200 BMP is 120 KB.
    dialogs.openAnswers = {imageFile("a.png", solidImage(200, 200, Qt::red))};
    form->ToolButtonOpenClick();
    std::unique_ptr<ScratchMount> mount;
    const QString target = GetParam().prepare(dir.path(), mount);
    if (target.isEmpty())
        GTEST_SKIP() << "no file system of our own can be mounted here";
    dialogs.saveAnswers = {target};

    form->ToolButtonSaveAs->click();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Не удалось сохранить файл:\n") + target +
                                          QLatin1Char('\n') + QString::fromUtf8(GetParam().reason));
    EXPECT_EQ(messages.shown[0].caption, QStringLiteral("Focalis 3D"));
}

QString mounted(const QString &dir, std::unique_ptr<ScratchMount> &mount, bool readOnly)
{
    const QString folder = dir + QStringLiteral("/disk");
    QDir().mkpath(folder);
    mount = std::make_unique<ScratchMount>(folder, 64 * 1024);
    if (!mount->mounted() || (readOnly && !mount->makeReadOnly()))
        return {};
    return folder + QStringLiteral("/copy.bmp");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveReasonTest,
    testing::Values(ReasonCase{"FullDisk",
                               [](const QString &dir, std::unique_ptr<ScratchMount> &mount) {
                                   return mounted(dir, mount, false);
                               },
                               "На диске нет места"},
                    ReasonCase{"ReadOnlyFolder",
                               [](const QString &dir, std::unique_ptr<ScratchMount> &mount) {
                                   return mounted(dir, mount, true);
                               },
                               "Диск доступен только для чтения"},
                    ReasonCase{"FolderNamedAsTarget",
                               [](const QString &dir, std::unique_ptr<ScratchMount> &) {
                                   const QString target = dir + QStringLiteral("/copy.bmp");
                                   QDir().mkpath(target);
                                   return target;
                               },
                               "Это папка, а не файл"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
