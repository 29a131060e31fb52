/*
 * Passes the V4L2 backend's system calls to the kernel, or to whatever seam was installed in their
 * place. The choice is made afresh on each CurrentV4l2Seam() call, so a reference obtained earlier
 * still points at the seam that was current then.
 */
#include "V4l2Seam.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace videograbber {

namespace {

class SystemV4l2 final : public V4l2Seam
{
public:
    QStringList nodes() override
    {
        QStringList list;
        const QDir dev(QStringLiteral("/dev"));
        // Device nodes are not regular files, so QDir lists them only with the System filter.
        for (const QString &name : dev.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files))
            list << dev.filePath(name);
        // video2 before video10.
        std::sort(list.begin(), list.end(), [](const QString &a, const QString &b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return list;
    }
    int open(const QString &path, int flags) override
    {
        return ::open(QFile::encodeName(path).constData(), flags);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override
    {
        // A signal can interrupt the call before it completes; only EINTR is retried, and other
        // errors reach the caller with errno intact.
        int result;
        do
            result = ::ioctl(fd, request, arg);
        while (result == -1 && errno == EINTR);
        return result;
    }
    void *mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override
    {
        // Failure is MAP_FAILED, not a null pointer.
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int munmap(void *address, std::size_t length) override { return ::munmap(address, length); }
    ssize_t read(int fd, void *buffer, std::size_t length) override { return ::read(fd, buffer, length); }
};

// Returns a reference so that SetV4l2Seam() can assign the same pointer CurrentV4l2Seam() reads.
V4l2Seam *&replacement()
{
    static V4l2Seam *seam = nullptr;
    return seam;
}

} // namespace

V4l2Seam &CurrentV4l2Seam()
{
    static SystemV4l2 system;
    return replacement() ? *replacement() : system;
}

void SetV4l2Seam(V4l2Seam *seam)
{
    replacement() = seam;
}

} // namespace videograbber
