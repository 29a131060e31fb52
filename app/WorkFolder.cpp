/*
 * Picks the folder the program works in and makes it ready. PrepareWorkFolder takes the
 * executable's folder if it is writable and not the installed one; otherwise it derives the data
 * folder, creates it, checks it and, on a first start, copies the sample. Problems come back as
 * text in the result, with dir still set.
 */
#include "WorkFolder.h"

#include "Failure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace {

const QString kDataFolderName = QStringLiteral("Focalis3D");

QString withSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Compares canonical paths, so links and ".." do not hide a match. A folder that does not exist
// has an empty canonical path and matches nothing.
bool sameFolder(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// The user's data folder by the XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
QString dataFolderOf(const WorkFolderPlace &place)
{
    if (QDir::isAbsolutePath(place.dataHome))
        return QDir(place.dataHome).filePath(kDataFolderName);
    // With HOME=/home/user and no absolute XDG_DATA_HOME the result is
    // /home/user/.local/share/Focalis3D.
    if (QDir::isAbsolutePath(place.home))
        return QDir(place.home).filePath(QStringLiteral(".local/share/") + kDataFolderName);
    return QString();
}

// Makes the folder and its parents; the system's reason when that fails.
bool makeFolder(const QString &path, Failure *why)
{
    std::error_code error;
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (!error)
        return true;
    return Fail(why, Failure::FromErrno(error.value(), QString::fromLocal8Bit(error.message())));
}

// The sample's frames into Image/sample; a frame that does not copy is left out, the program
// runs without it.
bool copySample(const QString &sampleDir, const QString &workDir)
{
    const QDir source(sampleDir);
    const QStringList frames = source.entryList(QDir::Files, QDir::Name);
    if (frames.isEmpty())
        return false;
    const QString target = workDir + QStringLiteral("Image/sample");
    if (!makeFolder(target, nullptr))
        return false;
    bool all = true;
    // The copy stands before "&& all", so one failed frame does not stop the rest. QFile::copy
    // does not overwrite: a name already present counts as failed.
    for (const QString &frame : frames)
        all = QFile::copy(source.filePath(frame), QDir(target).filePath(frame)) && all;
    return all;
}

} // namespace

WorkFolderPlace WorkFolderPlace::FromEnvironment(const QString &programDir)
{
    WorkFolderPlace place;
    place.programDir = programDir;
    place.installedDir = QStringLiteral(FOCALIS_INSTALL_BINDIR);
    // The sample's path is taken relative to the executable's folder, not the current one.
    place.sampleDir = QDir::cleanPath(QDir(programDir).filePath(QStringLiteral(FOCALIS_SAMPLE_FROM_BINDIR)));
    place.dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    place.home = qEnvironmentVariable("HOME");
    return place;
}

bool IsWritableFolder(const QString &path)
{
    // Creating a file in a folder needs search permission as well as write permission, hence X_OK.
    return QFileInfo(path).isDir() && ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

WorkFolder PrepareWorkFolder(const WorkFolderPlace &place,
                             const std::function<bool(const QString &)> &writable)
{
    WorkFolder work;
    // The installed folder is refused even when it is writable, as it is for root.
    if (!sameFolder(place.programDir, place.installedDir) && writable(place.programDir)) {
        work.dir = withSlash(place.programDir);
        return work;
    }
    work.inDataFolder = true;
    const QString folder = dataFolderOf(place);
    if (folder.isEmpty()) {
        work.dir = withSlash(place.programDir);
        work.error = QStringLiteral("Не задана домашняя папка пользователя (HOME): программе негде "
                                    "хранить настройки и результаты.");
        return work;
    }
    work.dir = withSlash(folder);
    // Asked before makeFolder, which would make the answer false every time.
    const bool firstStart = !QFileInfo::exists(folder);
    Failure why;
    if (!makeFolder(folder, &why)) {
        work.error = QStringLiteral("Не удалось создать рабочую папку программы:\n%1\n%2")
                         .arg(QDir::toNativeSeparators(folder), why.russian());
        return work;
    }
    // makeFolder also succeeds on a folder that was already there, which may be read-only.
    if (!writable(folder)) {
        work.error = QStringLiteral("Нет права записи в рабочую папку программы:\n%1")
                         .arg(QDir::toNativeSeparators(folder));
        return work;
    }
    // Only a newly made folder gets the sample, so frames the user deletes later do not return. An
    // incomplete copy leaves sampleCopied false and is not tried again, since the folder then
    // exists.
    if (firstStart && !place.sampleDir.isEmpty())
        work.sampleCopied = copySample(place.sampleDir, work.dir);
    return work;
}
