// The image layer's saves where the disk or the file refuses: the older file stays byte for
// byte, the reason is the system's, and no temporary file is left beside it. No application
// object, so that a test may fork.
#include "FileBytes.h"
#include "ScratchDisk.h"
#include "TestFrames.h"
#include "diskfile.h"
#include "imgtools.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kDiskBytes = 64 * 1024;

// `work` in a child process that `prepare` sets up first (limits, another user); the child's
// result and message come back through a pipe.
bool runInChild(const std::function<void()> &prepare, const std::function<bool(Failure *)> &work,
                Failure *error)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        prepare();
        Failure why;
        const bool done = work(&why);
        const QByteArray report = (done ? "1" : "0") + why.english().toUtf8();
        ssize_t written = ::write(channel[1], report.constData(), std::size_t(report.size()));
        ::_exit(written == report.size() ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray report;
    char chunk[512];
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;)
        report.append(chunk, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's English words are what comes back.
    *error = Failure(Failure::Cause::Other, QString::fromUtf8(report.mid(1)));
    return report.startsWith('1');
}

// SaveImage in a child process that `prepare` sets up first.
bool saveInChild(const QString &target, const QImage &image, const std::function<void()> &prepare,
                 Failure *error)
{
    return runInChild(
        prepare, [&](Failure *why) { return SaveImage(target, image, why); }, error);
}

// The child's files cannot grow beyond `limit` bytes; SIGXFSZ ignored, the write fails.
void limitFileSize(qint64 limit)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{rlim_t(limit), rlim_t(limit)};
    ::setrlimit(RLIMIT_FSIZE, &size);
}

// SaveImage in a child whose files cannot grow beyond `limit` bytes.
bool saveWithFileSizeLimit(const QString &target, const QImage &image, qint64 limit, Failure *error)
{
    return saveInChild(
        target, image, [limit] { limitFileSize(limit); }, error);
}

class FullDisk : public testing::TestWithParam<const char *>
{
};

TEST_P(FullDisk, KeepsTheOlderFileAndSaysWhy)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("disk");
    ASSERT_TRUE(QDir().mkdir(folder));
    ScratchMount disk(folder, kDiskBytes);
    const QString name = QStringLiteral("result.") + GetParam();
    const QString target = folder + '/' + name;
    const QByteArray older = "a good older file";
    ASSERT_TRUE(writeFileBytes(target, older));
    // Noise packs in no format: every encoding is well above the disk's size.
    const QImage picture = testframes::noise(300, 200, 7);

    Failure error;
    const bool saved = disk.mounted() ? SaveImage(target, picture, &error)
                                      : saveWithFileSizeLimit(target, picture, kDiskBytes, &error);
    EXPECT_FALSE(saved);
    const char *reason = std::strerror(disk.mounted() ? ENOSPC : EFBIG);
    EXPECT_TRUE(error.english().contains(QString::fromLocal8Bit(reason))) << error.english().toStdString();
    EXPECT_EQ(readFileBytes(target), older);
    EXPECT_EQ(strayFiles(folder, {name}), "");
}

// A picture of several PNG blocks, encoded on threads of its own: the blocks that fill the disk
// are not the end of it either.
TEST_P(FullDisk, KeepsTheOlderFileWhenTheEncoderSharesItsWork)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("disk");
    ASSERT_TRUE(QDir().mkdir(folder));
    ScratchMount disk(folder, kDiskBytes);
    const QString name = QStringLiteral("result.") + GetParam();
    const QString target = folder + '/' + name;
    const QByteArray older = "a good older file";
    ASSERT_TRUE(writeFileBytes(target, older));
    const QImage picture = testframes::noise(800, 700, 8);
    imgtools::EncodeOptions options;
    options.parallel = [](int count, const std::function<void(int)> &task) {
        std::vector<std::thread> threads;
        for (int k = 0; k < count; ++k)
            threads.emplace_back(task, k);
        for (std::thread &thread : threads)
            thread.join();
    };
    const auto save = [&](Failure *why) { return SaveImage(target, picture, why, options); };

    Failure error;
    const bool saved =
        disk.mounted() ? save(&error) : runInChild([] { limitFileSize(kDiskBytes); }, save, &error);
    EXPECT_FALSE(saved);
    const char *reason = std::strerror(disk.mounted() ? ENOSPC : EFBIG);
    EXPECT_TRUE(error.english().contains(QString::fromLocal8Bit(reason))) << error.english().toStdString();
    EXPECT_EQ(readFileBytes(target), older);
    EXPECT_EQ(strayFiles(folder, {name}), "");
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk, testing::Values("bmp", "png", "jpg", "tif"));

// A save through a symbolic link replaces the file it points to, in that file's folder; the
// link stays a link.
TEST(SaveThroughALink, ReplacesTheLinkedFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("kept"));
    const QString real = dir.filePath("kept/real.png"), link = dir.filePath("link.png");
    ASSERT_TRUE(writeFileBytes(real, "older picture"));
    ASSERT_TRUE(QFile::link("kept/real.png", link));
    const QImage picture = testframes::noise(12, 9, 3);
    Failure error;
    ASSERT_TRUE(SaveImage(link, picture, &error)) << error.english().toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    QImage back;
    ASSERT_TRUE(LoadImage(real, back));
    EXPECT_EQ(back, picture);
    EXPECT_EQ(strayFiles(dir.filePath("kept"), {"real.png"}), "");
}

// The temporary file beside a target whose name is at the system's limit must fit too.
TEST(SaveUnderALongName, Succeeds)
{
    QTemporaryDir dir;
    const QString name = QString(251, QLatin1Char('a')) + QStringLiteral(".png"); // 255 bytes
    const QImage picture = testframes::noise(6, 5, 2);
    Failure error;
    ASSERT_TRUE(SaveImage(dir.filePath(name), picture, &error)) << error.english().toStdString();
    QImage back;
    ASSERT_TRUE(LoadImage(dir.filePath(name), back));
    EXPECT_EQ(back, picture);
    EXPECT_EQ(strayFiles(dir.path(), {name}), "");
}

// A rename could replace a file that its owner made read-only; the save refuses, as writing
// into the file would.
TEST(ReadOnlyFile, IsNotReplaced)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("kept.png");
    ASSERT_TRUE(writeFileBytes(target, "a file made read-only"));
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner));
    const QImage picture = testframes::noise(8, 8, 1);
    Failure error;
    bool saved = false;
    if (::geteuid() == 0) {
        // Root writes any file: the save runs as the file's owner, another user.
        constexpr uid_t kOwner = 65534;
        for (const QString &path : {dir.path(), target})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOwner, kOwner), 0);
        saved = saveInChild(
            target, picture,
            [] {
                if (::setgid(kOwner) != 0 || ::setuid(kOwner) != 0)
                    ::_exit(2);
            },
            &error);
    } else {
        saved = SaveImage(target, picture, &error);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(error.english(), QString::fromLocal8Bit(std::strerror(EACCES)));
    EXPECT_EQ(readFileBytes(target), "a file made read-only");
    EXPECT_EQ(strayFiles(dir.path(), {"kept.png"}), "");
}

// Files put in place together: when one cannot take its name, those already in place get their
// previous state back (an older file, or no file), and no temporary file stays.
TEST(PendingFiles, AreAllInPlaceOrNone)
{
    for (const bool firstExisted : {true, false}) {
        QTemporaryDir dir;
        const QString first = dir.filePath("sharp.bmp"), second = dir.filePath("model.bmp");
        if (firstExisted) {
            ASSERT_TRUE(writeFileBytes(first, "older sharp image"));
        }
        Failure error;
        {
            imgtools::PendingFile sharp, model;
            ASSERT_TRUE(sharp.Write(QFile::encodeName(first), "new sharp image", &error))
                << error.english().toStdString();
            ASSERT_TRUE(model.Write(QFile::encodeName(second), "new height map", &error))
                << error.english().toStdString();
            // Meanwhile a folder took the second name.
            ASSERT_TRUE(QDir().mkdir(second));
            EXPECT_FALSE(imgtools::PendingFile::CommitAll({&sharp, &model}, &error));
        }
        EXPECT_FALSE(error.english().isEmpty());
        EXPECT_EQ(QFile::exists(first), firstExisted);
        EXPECT_EQ(readFileBytes(first), firstExisted ? QByteArray("older sharp image") : QByteArray());
        EXPECT_EQ(strayFiles(dir.path(), {"sharp.bmp"}), "");
    }
}

// A file streamed in pieces reaches its name only on Commit; when the disk takes only part of
// it, the older file stays, the reason is the system's and no temporary file is left.
TEST(StreamedPendingFile, ReplacesTheTargetOnlyWhole)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("relief.stl");
    ASSERT_TRUE(writeFileBytes(target, "older mesh"));
    const QByteArray piece(kDiskBytes / 4, 'm');
    {
        imgtools::PendingFile file;
        Failure error;
        ASSERT_TRUE(file.Begin(QFile::encodeName(target), &error)) << error.english().toStdString();
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(file.Append(piece.constData(), piece.size(), &error))
                << error.english().toStdString();
        ASSERT_TRUE(file.Finish(&error)) << error.english().toStdString();
        EXPECT_EQ(readFileBytes(target), QByteArray("older mesh"));
        ASSERT_TRUE(file.Commit(&error)) << error.english().toStdString();
    }
    EXPECT_EQ(readFileBytes(target), piece.repeated(3));
    EXPECT_EQ(strayFiles(dir.path(), {"relief.stl"}), "");

    Failure why;
    const bool done = runInChild([] { limitFileSize(kDiskBytes); },
                                 [&](Failure *error) {
                                     imgtools::PendingFile file;
                                     bool ok = file.Begin(QFile::encodeName(target), error);
                                     for (int k = 0; ok && k < 8; ++k)
                                         ok = file.Append(piece.constData(), piece.size(), error);
                                     return ok && file.Finish(error) && file.Commit(error);
                                 },
                                 &why);
    EXPECT_FALSE(done);
    EXPECT_EQ(why.english(), QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(readFileBytes(target), piece.repeated(3));
    EXPECT_EQ(strayFiles(dir.path(), {"relief.stl"}), "");
}

// Bytes changed in the temporary file after they were written (by anything else that got at it)
// are caught when the file is read back, though its size is right: the older file stays.
TEST(StreamedPendingFile, IsReadBackBeforeItTakesTheName)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("relief.ply");
    ASSERT_TRUE(writeFileBytes(target, "older mesh"));
    imgtools::PendingFile file;
    Failure error;
    ASSERT_TRUE(file.Begin(QFile::encodeName(target), &error)) << error.english().toStdString();
    const QByteArray piece(100000, 'm');
    ASSERT_TRUE(file.Append(piece.constData(), piece.size(), &error));
    const QStringList temporary =
        QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name).filter(".relief.ply.");
    ASSERT_EQ(temporary.size(), 1);
    QFile other(dir.filePath(temporary[0]));
    ASSERT_TRUE(other.open(QIODevice::ReadWrite));
    ASSERT_TRUE(other.seek(5000));
    ASSERT_EQ(other.write("x", 1), 1);
    other.close();
    EXPECT_FALSE(file.Finish(&error));
    EXPECT_TRUE(error.english().contains("differs")) << error.english().toStdString();
    EXPECT_EQ(readFileBytes(target), "older mesh");
    EXPECT_EQ(strayFiles(dir.path(), {"relief.ply"}), "");
}

// Hidden files of `folder`, sorted.
QStringList hiddenFiles(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    return names.filter(QRegularExpression("^\\."));
}

// A save killed while it writes leaves its temporary file behind; the next save of that target
// removes it, and only it: the temporary file of a save still writing, the leftover of another
// target and other hidden files beside the target stay.
TEST(StaleTemporaryFiles, AreRemovedByTheNextSaveOfTheirTarget)
{
    QTemporaryDir dir;
    const QByteArray target = QFile::encodeName(dir.filePath("relief.stl"));
    const QByteArray other = QFile::encodeName(dir.filePath("other.stl"));
    const QByteArray piece(300000, 's');
    const pid_t child = ::fork();
    if (child == 0) {
        imgtools::PendingFile mesh, second;
        if (mesh.Begin(target, nullptr) && mesh.Append(piece.constData(), piece.size(), nullptr) &&
            second.Begin(other, nullptr) && second.Append(piece.constData(), piece.size(), nullptr))
            ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const QStringList leftovers = hiddenFiles(dir.path());
    ASSERT_EQ(leftovers.size(), 2);
    const QString otherLeftover = leftovers.filter(".other.stl.").value(0);
    ASSERT_FALSE(otherLeftover.isEmpty());

    // Hidden files of other programs named after the target.
    for (const char *name : {".relief.stl.swp", ".relief.stl.1"})
        ASSERT_TRUE(writeFileBytes(dir.filePath(name), "not ours"));
    Failure error;
    imgtools::PendingFile writing;
    ASSERT_TRUE(writing.Begin(target, &error)) << error.english().toStdString();
    ASSERT_TRUE(writing.Append("still writing", 13, &error));
    const QStringList kept = hiddenFiles(dir.path());
    ASSERT_TRUE(imgtools::WriteFileAtomically(target, "the next save", &error))
        << error.english().toStdString();
    EXPECT_EQ(hiddenFiles(dir.path()).join(' ').toStdString(), kept.join(' ').toStdString());
    EXPECT_EQ(readFileBytes(dir.filePath("relief.stl")), "the next save");
    // The leftover of relief.stl is gone (a new temporary file may reuse its name), the other's stays.
    EXPECT_TRUE(kept.contains(otherLeftover));
    EXPECT_EQ(kept.size(), 4);
    for (const QString &name : kept)
        if (name != otherLeftover)
            EXPECT_NE(QFileInfo(dir.filePath(name)).size(), piece.size()) << name.toStdString();
    ASSERT_TRUE(writing.Finish(&error)) << error.english().toStdString();
    ASSERT_TRUE(writing.Commit(&error)) << error.english().toStdString();
    EXPECT_EQ(readFileBytes(dir.filePath("relief.stl")), "still writing");
}

} // namespace
