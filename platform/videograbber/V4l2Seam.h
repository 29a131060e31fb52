// The system calls of the V4L2 backend, behind a replaceable seam: the real kernel interface, or
// an emulated device in tests. libv4lconvert is given the same seam for its own ioctls.
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstddef>

namespace videograbber {

class V4l2Seam
{
public:
    virtual ~V4l2Seam() = default;
    // The device nodes to look at, e.g. "/dev/video0".
    virtual QStringList nodes() = 0;
    // As the system calls: -1 with errno set on failure. The descriptor must be pollable.
    virtual int open(const QString &path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual void *mmap(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void *address, std::size_t length) = 0;
    virtual ssize_t read(int fd, void *buffer, std::size_t length) = 0;
};

// The seam in use (the system's unless replaced).
V4l2Seam &CurrentV4l2Seam();
// Replaces the seam; nullptr restores the system's. The caller keeps ownership.
void SetV4l2Seam(V4l2Seam *seam);

} // namespace videograbber
