/*
 * Decides at construction whether the session's XDG_RUNTIME_DIR can stay, and otherwise points it
 * at a fresh temporary folder owned by the object.
 */
#include "RuntimeFolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. The nine permission
// bits must equal 0700: 0750 is refused.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat info
    {
    };
    return !path.isEmpty() && ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

} // namespace

TRuntimeFolder::TRuntimeFolder()
{
    if (isPrivateFolder(qgetenv("XDG_RUNTIME_DIR")))
        return;
    // A fresh name each run: a fixed one in a shared folder could be planted by another user.
    auto folder =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/focalis-runtime-XXXXXX"));
    if (!folder->isValid())
        return;
    QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder->path()));
    // Stored last: the early returns leave m_folder null, which created() reports as empty.
    m_folder = std::move(folder);
}

TRuntimeFolder::~TRuntimeFolder() = default;

QString TRuntimeFolder::created() const
{
    return m_folder ? m_folder->path() : QString();
}
