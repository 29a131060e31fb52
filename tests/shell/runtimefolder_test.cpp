// The program's runtime folder: Qt must find a private one without a warning, whatever the
// session left in XDG_RUNTIME_DIR.
#include "RuntimeFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A Qt message handler is a plain function without user data, so the texts it collects need a
// place outside the test.
QStringList warnings;

void recordWarning(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Keeps warnings and anything more serious; debug and info output does not count against the
    // case.
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings << text;
}

struct RuntimeCase
{
    const char *name;
    // Sets XDG_RUNTIME_DIR (or unsets it), using `scratch` for folders.
    std::function<void(const QString &scratch)> prepare;
    bool kept; // the session's folder stays in use
    friend void PrintTo(const RuntimeCase &c, std::ostream *os) { *os << c.name; }
};

class RuntimeFolderTest : public testing::TestWithParam<RuntimeCase>
{
protected:
    // The cases change the environment of the whole process, so the session's value is put aside
    // here and written back in TearDown().
    void SetUp() override { saved = qgetenv("XDG_RUNTIME_DIR"); }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", saved); }
    QByteArray saved;
};

TEST_P(RuntimeFolderTest, QtFindsAPrivateFolderWithoutAWarning)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    GetParam().prepare(scratch.path());
    // Read after prepare(), so this is the value TRuntimeFolder is going to meet.
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    QString made;
    {
        // The block ends this object's life, and the check after it expects the folder it made to
        // be gone by then.
        const TRuntimeFolder folder;
        made = folder.created();
        // An empty created() means that the session's own folder was kept.
        EXPECT_EQ(made.isEmpty(), GetParam().kept);
        const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
        if (GetParam().kept) {
            EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), before);
        } else {
            EXPECT_EQ(runtime, made);
        }
        struct stat info
        {
        };
        // lstat() describes a symbolic link itself rather than its target, so a link in the
        // folder's place would not pass for a private folder.
        ASSERT_EQ(::lstat(QFile::encodeName(runtime).constData(), &info), 0);
        // The mask drops the file type bits. QStandardPaths expects a runtime folder that belongs
        // to the user and has mode 0700.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());

        // The list is shared by all cases, so texts from an earlier one are dropped. The handler
        // is installed around a single call, which keeps other messages out.
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordWarning);
        const QString location = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        qInstallMessageHandler(previous);
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
        // Canonical paths are compared, so a different spelling or a link in the temporary path
        // does not matter.
        EXPECT_EQ(QDir(location).canonicalPath(), QDir(runtime).canonicalPath());
    }
    // When the session's folder was kept, nothing was made and nothing has to disappear.
    if (!made.isEmpty()) {
        EXPECT_FALSE(QFile::exists(made));
    }
}

// The mode is set after mkpath(), because the mode of a new folder also depends on the umask.
void makeFolder(const QString &path, QFile::Permissions permissions)
{
    QDir().mkpath(path);
    QFile::setPermissions(path, permissions);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeFolderTest,
    testing::Values(RuntimeCase{"Unset", [](const QString &) { qunsetenv("XDG_RUNTIME_DIR"); }, false},
                    RuntimeCase{"Empty", [](const QString &) { qputenv("XDG_RUNTIME_DIR", ""); }, false},
                    RuntimeCase{"Missing",
                                [](const QString &scratch) {
                                    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch + "/gone"));
                                },
                                false},
                    RuntimeCase{"OpenToOthers",
                                [](const QString &scratch) {
                                    // This is mode 0705: others may read and enter, so the folder
                                    // must be replaced although the user owns it.
                                    makeFolder(scratch + "/open", QFile::ReadOwner | QFile::WriteOwner |
                                                                      QFile::ExeOwner | QFile::ReadOther |
                                                                      QFile::ExeOther);
                                },
                                false},
                    RuntimeCase{"Private",
                                [](const QString &scratch) {
                                    makeFolder(scratch + "/private",
                                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                                },
                                true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
