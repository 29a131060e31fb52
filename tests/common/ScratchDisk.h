// Disks that fail as users meet them: a small file system that fills up, a folder that cannot be
// written. A tmpfs of the test's own is mounted where the test may mount (root, and a kernel or
// container that lets it); elsewhere a file-size limit stands in for the full disk, with SIGXFSZ
// ignored so that the write fails with EFBIG instead of killing the writer.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <string>
#include <sys/mount.h>
#include <unistd.h>

// A tmpfs of `bytes` over `folder` (an existing empty folder), unmounted when it goes.
class ScratchMount
{
public:
    ScratchMount(const QString &folder, qint64 bytes) : m_folder(QFile::encodeName(folder))
    {
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0777";
        m_mounted =
            ::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    }
    ~ScratchMount()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool mounted() const { return m_mounted; }
    bool makeReadOnly()
    {
        return m_mounted && ::mount(nullptr, m_folder.constData(), nullptr,
                                    MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// Files in `folder` other than `expected`, space-separated: a failed write must leave no
// temporary file behind.
inline std::string strayFiles(const QString &folder, const QStringList &expected)
{
    QStringList stray = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : expected)
        stray.removeAll(name);
    return stray.join(' ').toStdString();
}
