// The working folders' place: beside a writable program, in the user's data folder otherwise.
#include "FileBytes.h"
#include "WorkFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// What the case puts into dataHome: nothing, an absolute path, or a relative one, which must be
// treated as if it were not set.
enum class DataHome
{
    Unset,
    Absolute,
    Relative
};
enum class Expect
{
    BesideProgram,
    XdgDataHome,
    HomeShare,
    Failure
};

// Four inputs and the place expected from them. The rows are filled by position, and the
// neighbouring bools can be swapped without an error from the compiler.
struct PlaceCase
{
    friend void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    bool programWritable;
    bool programIsInstalled; // the program's folder is the one the package installs into
    DataHome dataHome;
    bool homeSet;
    Expect expect;
};

class WorkFolderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // The folders a user's system would have are made under one temporary root, so the tests
        // do not touch the real home folder.
        for (const char *folder : {"bin", "usr/bin", "home", "xdg", "sample"})
            ASSERT_TRUE(QDir().mkpath(at(folder)));
        // The two samples differ in content, so a copy can be checked by its bytes and not just by
        // its name.
        ASSERT_TRUE(writeFileBytes(at("sample/sample_00.png"), "frame 0"));
        ASSERT_TRUE(writeFileBytes(at("sample/sample_01.png"), "frame 1"));
    }

    QString at(const QString &name) const { return root.filePath(name); }

    // The common starting point: dataHome is left as it is by default, and the program's folder is
    // not the installed one. Tests change a copy of it.
    WorkFolderPlace place() const
    {
        WorkFolderPlace p;
        p.programDir = at("bin");
        p.installedDir = at("usr/bin");
        p.sampleDir = at("sample");
        p.home = at("home");
        return p;
    }

    // Every folder writable except those named.
    static std::function<bool(const QString &)> writableExcept(const QStringList &denied)
    {
        // The denial is simulated instead of set through permissions, because root may write
        // regardless of them. The path is cleaned first, so "bin/" still matches "bin". The list
        // is captured by value, since the returned function outlives the argument.
        return [denied](const QString &path) {
            return !denied.contains(QDir::cleanPath(path)) && IsWritableFolder(path);
        };
    }

    QTemporaryDir root;
};

class WorkFolderPlaceTest : public WorkFolderTest, public testing::WithParamInterface<PlaceCase>
{
};

// Checks the chosen folder and also that the places not chosen stay untouched, so a wrong attempt
// on the way to the right answer would show.
TEST_P(WorkFolderPlaceTest, ChoosesTheFolderAndMakesOnlyTheDataFolder)
{
    const PlaceCase &c = GetParam();
    WorkFolderPlace p = place();
    if (c.programIsInstalled)
        p.installedDir = at("bin/../bin"); // the same folder, spelt otherwise
    if (c.dataHome == DataHome::Absolute)
        p.dataHome = at("xdg");
    // The path would exist if it were resolved against the test's root, but it is handed over
    // without that root.
    if (c.dataHome == DataHome::Relative)
        p.dataHome = QStringLiteral("xdg");
    if (!c.homeSet)
        p.home.clear();
    // An empty list of denied folders leaves the decision to IsWritableFolder() alone.
    const WorkFolder work =
        PrepareWorkFolder(p, writableExcept(c.programWritable ? QStringList{} : QStringList{at("bin")}));

    const QString home = at("home/.local/share/Focalis3D");
    const QString xdg = at("xdg/Focalis3D");
    switch (c.expect) {
    case Expect::BesideProgram:
        EXPECT_EQ(work.dir, at("bin") + "/");
        EXPECT_FALSE(work.inDataFolder);
        break;
    case Expect::XdgDataHome:
        EXPECT_EQ(work.dir, xdg + "/");
        EXPECT_TRUE(work.inDataFolder);
        EXPECT_TRUE(QFileInfo(xdg).isDir());
        break;
    case Expect::HomeShare:
        EXPECT_EQ(work.dir, home + "/");
        EXPECT_TRUE(work.inDataFolder);
        EXPECT_TRUE(QFileInfo(home).isDir());
        break;
    case Expect::Failure:
        // The program's folder was already ruled out, so the result counts as a data folder even
        // though none could be named.
        EXPECT_TRUE(work.inDataFolder);
        EXPECT_EQ(work.error, QStringLiteral("Не задана домашняя папка пользователя (HOME): программе негде "
                                             "хранить настройки и результаты."));
        break;
    }
    if (c.expect != Expect::Failure) {
        EXPECT_TRUE(work.error.isEmpty()) << work.error.toStdString();
    }
    // Both this check and the next run for BesideProgram and Failure, where no data folder may
    // appear at all.
    if (c.expect != Expect::XdgDataHome) {
        EXPECT_FALSE(QFileInfo::exists(xdg));
    }
    if (c.expect != Expect::HomeShare) {
        EXPECT_FALSE(QFileInfo::exists(home));
    }
    // Nothing of the working folders is made beside a program that does not keep them there.
    EXPECT_EQ(QDir(at("bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

// The order of choice is the program's folder if it is writable and not the installed one, then an
// absolute dataHome, then .local/share under home. With neither of the last two there is only the
// error. NoHomeButXdgDataHome shows that home is not needed when dataHome is usable.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkFolderPlaceTest,
    testing::Values(
        PlaceCase{"WritableProgramFolder", true, false, DataHome::Absolute, true, Expect::BesideProgram},
        PlaceCase{"ReadOnlyProgramFolder", false, false, DataHome::Unset, true, Expect::HomeShare},
        PlaceCase{"ReadOnlyProgramWithXdgDataHome", false, false, DataHome::Absolute, true,
                  Expect::XdgDataHome},
        PlaceCase{"RelativeXdgDataHomeIsIgnored", false, false, DataHome::Relative, true, Expect::HomeShare},
        // An administrator may write the system's folder; the package's files stay the system's.
        PlaceCase{"InstalledFolderThoughWritable", true, true, DataHome::Unset, true, Expect::HomeShare},
        PlaceCase{"NoHomeAndNoXdgDataHome", false, false, DataHome::Unset, false, Expect::Failure},
        PlaceCase{"NoHomeButXdgDataHome", false, false, DataHome::Absolute, false, Expect::XdgDataHome}),
    [](const auto &info) { return std::string(info.param.name); });

// The samples are copied only on the start that makes the data folder. On the second start that
// folder exists, so nothing is copied although Image/sample is gone.
TEST_F(WorkFolderTest, FirstStartInTheDataFolderCopiesTheSampleSeriesOnce)
{
    // Both starts use the same rule, so only the state left on disk differs between them.
    const auto readOnlyProgram = writableExcept({at("bin")});
    const WorkFolder first = PrepareWorkFolder(place(), readOnlyProgram);
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    EXPECT_TRUE(first.sampleCopied);
    const QDir sample(first.dir + "Image/sample");
    EXPECT_EQ(sample.entryList(QDir::Files, QDir::Name), (QStringList{"sample_00.png", "sample_01.png"}));
    EXPECT_EQ(readFileBytes(sample.filePath("sample_01.png")), QByteArray("frame 1"));

    // The user's own choice stands: a removed sample is not brought back.
    ASSERT_TRUE(QDir(first.dir + "Image/sample").removeRecursively());
    const WorkFolder second = PrepareWorkFolder(place(), readOnlyProgram);
    EXPECT_EQ(second.dir, first.dir);
    EXPECT_TRUE(second.error.isEmpty());
    EXPECT_FALSE(second.sampleCopied);
    EXPECT_FALSE(QFileInfo::exists(first.dir + "Image/sample"));
}

// A missing sample folder is not an error: the data folder is made, error stays empty, and Image
// is not created for the sake of a copy.
TEST_F(WorkFolderTest, WithoutAShippedSampleTheDataFolderIsStillMade)
{
    WorkFolderPlace p = place();
    p.sampleDir = at("no-such-folder");
    const WorkFolder work = PrepareWorkFolder(p, writableExcept({at("bin")}));
    EXPECT_TRUE(work.error.isEmpty());
    EXPECT_FALSE(work.sampleCopied);
    EXPECT_TRUE(QFileInfo(work.dir).isDir());
    EXPECT_FALSE(QFileInfo::exists(work.dir + "Image"));
}

TEST_F(WorkFolderTest, DataFolderThatCannotBeMadeIsNamedWithTheReason)
{
    // A file where a folder of the path should be: no user, not even root, can make it.
    ASSERT_TRUE(writeFileBytes(at("xdg-file"), "not a folder"));
    WorkFolderPlace p = place();
    // The path is absolute and so is accepted as dataHome; the failure comes only when Focalis3D
    // is to be made below a file.
    p.dataHome = at("xdg-file");
    const WorkFolder work = PrepareWorkFolder(p, writableExcept({at("bin")}));
    const QString folder = at("xdg-file/Focalis3D");
    // The folder is named in dir even though it could not be made, so dir alone does not say that
    // the start succeeded; error has to be read.
    EXPECT_EQ(work.dir, folder + "/");
    const QString prefix = QStringLiteral("Не удалось создать рабочую папку программы:\n") + folder + "\n";
    EXPECT_TRUE(work.error.startsWith(prefix)) << work.error.toStdString();
    // The text after the prefix comes from the system and may vary, so only its presence is
    // checked.
    EXPECT_GT(work.error.size(), prefix.size()) << "the system's reason is missing";
    EXPECT_FALSE(work.sampleCopied);
}

// Here the folder already exists and only writing is denied, which must give a different message
// from a folder that cannot be made.
TEST_F(WorkFolderTest, DataFolderWithoutWriteAccessIsNamed)
{
    const QString folder = at("home/.local/share/Focalis3D");
    ASSERT_TRUE(QDir().mkpath(folder));
    const WorkFolder work = PrepareWorkFolder(place(), writableExcept({at("bin"), folder}));
    EXPECT_EQ(work.dir, folder + "/");
    EXPECT_EQ(work.error, QStringLiteral("Нет права записи в рабочую папку программы:\n") + folder);
}

// A missing path and a plain file are both refused, so a true result means that the path exists
// and is a folder.
TEST_F(WorkFolderTest, WritableFolderIsAFolderThatExists)
{
    EXPECT_TRUE(IsWritableFolder(at("bin")));
    EXPECT_FALSE(IsWritableFolder(at("missing")));
    ASSERT_TRUE(writeFileBytes(at("file"), "x"));
    EXPECT_FALSE(IsWritableFolder(at("file")));
}

TEST_F(WorkFolderTest, FolderWithoutWritePermissionIsNotWritable)
{
    // Root passes the permission check whatever the mode is, so the expectation below would not
    // hold for it.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes every folder";
    // Mode 0500: the folder can still be listed and entered, and only writing is taken away.
    ASSERT_TRUE(QFile::setPermissions(at("bin"), QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_FALSE(IsWritableFolder(at("bin")));
    // The check above is an EXPECT, so the test reaches this line and restores the mode even when
    // the check fails.
    QFile::setPermissions(at("bin"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
