// A failure keeps the system's English words for the tools and gives the program a Russian
// reason: the common system errors in words of their own, any other in the system's text.
#include "Failure.h"
#include "diskfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

struct ErrnoCase
{
    int code;
    const char *russian;
};

TEST(Failure, SystemErrorsAreRussianForTheUserAndTheSystemsWordsForTheTools)
{
    const ErrnoCase cases[] = {
        {ENOSPC, "На диске нет места"},
        {EDQUOT, "На диске нет места"},
        {EACCES, "Нет прав доступа"},
        {EPERM, "Нет прав доступа"},
        {EROFS, "Диск доступен только для чтения"},
        {EISDIR, "Это папка, а не файл"},
        {ENOENT, "Файл или папка не существует"},
        {EFBIG, "Файл слишком велик"},
        {EBUSY, "Устройство занято"},
        {ENODEV, "Устройство отключено"},
        {ENOTDIR, "Часть пути — файл, а не папка"},
    };
    for (const ErrnoCase &c : cases) {
        const Failure failure = Failure::FromErrno(c.code);
        EXPECT_EQ(failure.russian(), QString::fromUtf8(c.russian)) << c.code;
        EXPECT_EQ(failure.english(), systemText(c.code)) << c.code;
        EXPECT_EQ(failure.systemError(), c.code);
    }
    // The rest keeps the system's own text.
    EXPECT_EQ(Failure::FromErrno(EIO).russian(), systemText(EIO));
    EXPECT_EQ(Failure::FromErrno(EIO).cause(), Failure::Cause::System);
}

TEST(Failure, ASubjectFollowsTheReasonAndTheToolsKeepTheirOwnWords)
{
    const Failure failure = Failure::FromErrno(ENOSPC, QStringLiteral("cannot create a file in /d: x"), "/d");
    EXPECT_EQ(failure.russian(), QStringLiteral("На диске нет места: /d"));
    EXPECT_EQ(failure.english(), QStringLiteral("cannot create a file in /d: x"));
    EXPECT_EQ(Failure().english(), QString());
}

// One probe of a save target, whose failures name what they concern.
TEST(Failure, TheSaveTargetProbeNamesTheFolderThatFails)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("gone"));
    Failure failure;
    EXPECT_FALSE(imgtools::CheckWritable(QFile::encodeName(missing + "/a.png"), &failure));
    EXPECT_EQ(failure.cause(), Failure::Cause::NoFolder);
    EXPECT_EQ(failure.english(), QStringLiteral("folder %1: %2").arg(missing, systemText(ENOENT)));
    EXPECT_EQ(failure.russian(), QStringLiteral("Папка не существует: ") + missing);

    ASSERT_TRUE(QDir().mkpath(dir.filePath("folder")));
    EXPECT_FALSE(imgtools::CheckWritable(QFile::encodeName(dir.filePath("folder")), &failure));
    EXPECT_EQ(failure.cause(), Failure::Cause::IsFolder);
    EXPECT_EQ(failure.english(), systemText(EISDIR));

    // A file where a folder of the path should be: as the folder itself, and further up.
    const QString file = dir.filePath(QStringLiteral("file"));
    QFile made(file);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    for (const QString &path : {file + "/a.png", file + "/sub/a.png"}) {
        EXPECT_FALSE(imgtools::CheckWritable(QFile::encodeName(path), &failure)) << path.toStdString();
        EXPECT_EQ(failure.cause(), Failure::Cause::FileInPath) << path.toStdString();
        EXPECT_TRUE(failure.russian().startsWith(QStringLiteral("Часть пути — файл, а не папка: ")))
            << failure.russian().toStdString();
    }
}

// A layer that speaks to the user itself keeps its words; the cause stays for those who branch.
TEST(Failure, ALayersOwnRussianWordsStandAsGiven)
{
    const Failure failure = Failure::FromErrno(EBUSY, {}, QStringLiteral("cam"))
                                .withRussian(QStringLiteral("Видеоустройство «cam» занято."));
    EXPECT_EQ(failure.russian(), QStringLiteral("Видеоустройство «cam» занято."));
    EXPECT_EQ(failure.cause(), Failure::Cause::DeviceBusy);
    EXPECT_EQ(failure.english(), systemText(EBUSY));
}

} // namespace
