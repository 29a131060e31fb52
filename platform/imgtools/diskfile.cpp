#include "diskfile.h"

#include <QRandomGenerator>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace imgtools {
namespace {

// Owns one file descriptor and closes it.
class UniqueFd
{
public:
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Holds the folders of targets locked (flock) against the other saves of this program: while it
// lives, no other save there creates a temporary file, removes a leftover or renames a file. A
// folder that cannot be locked (some network file systems) is used unlocked.
class FolderLocks
{
public:
    explicit FolderLocks(const std::vector<QByteArray> &folders)
    {
        struct Folder
        {
            dev_t device;
            ino_t inode;
            int fd;
        };
        std::vector<Folder> open;
        for (const QByteArray &folder : folders) {
            const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            if (fd < 0)
                continue;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                continue;
            }
            open.push_back({st.st_dev, st.st_ino, fd});
        }
        // One lock per folder (a second one would wait for the first), always taken in the same
        // order, so that two saves locking the same folders cannot wait for each other.
        std::sort(open.begin(), open.end(), [](const Folder &a, const Folder &b) {
            return a.device != b.device ? a.device < b.device : a.inode < b.inode;
        });
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (k > 0 && open[k].device == open[k - 1].device && open[k].inode == open[k - 1].inode) {
                ::close(open[k].fd);
                continue;
            }
            while (::flock(open[k].fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            m_fds.push_back(open[k].fd);
        }
    }
    ~FolderLocks()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    FolderLocks(const FolderLocks &) = delete;
    FolderLocks &operator=(const FolderLocks &) = delete;

private:
    std::vector<int> m_fds;
};

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool failErrno(Failure *error)
{
    return Fail(error, Failure::FromErrno(errno));
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return ".";
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

QByteArray nameOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray joined(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QByteArray absolute(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    char *cwd = ::getcwd(nullptr, 0);
    if (!cwd)
        return path;
    const QByteArray result = joined(cwd, path);
    std::free(cwd);
    return result;
}

std::optional<QByteArray> realPath(const QByteArray &path)
{
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return std::nullopt;
    const QByteArray result(real);
    std::free(real);
    return result;
}

bool readAll(int fd, char *data, qint64 size, qint64 *got)
{
    *got = 0;
    while (*got < size) {
        const ssize_t n = ::read(fd, data + *got, std::size_t(size - *got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        *got += n;
    }
    return true;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// A file of `size` bytes: a file system that dropped bytes without an error is caught here.
bool sameSize(int fd, qint64 size, Failure *error)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return failErrno(error);
    if (st.st_size != size)
        return Fail(
            error,
            Failure(Failure::Cause::NotWritten,
                    QStringLiteral("%1 bytes reached the disk instead of %2").arg(st.st_size).arg(size)));
    return true;
}

// What reached the file must be what was written: a file system that dropped or changed
// bytes without an error is caught here, before the old file is replaced.
bool sameContent(int fd, const QByteArray &bytes, Failure *error)
{
    if (!sameSize(fd, bytes.size(), error))
        return false;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return failErrno(error);
    constexpr qint64 kChunk = 1 << 20;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (qint64 at = 0; at < bytes.size(); at += kChunk) {
        const qint64 want = std::min(kChunk, bytes.size() - at);
        qint64 got = 0;
        if (!readAll(fd, chunk.data(), want, &got))
            return failErrno(error);
        if (got != want || std::memcmp(chunk.constData(), bytes.constData() + at, std::size_t(want)) != 0)
            return Fail(error, Failure(Failure::Cause::NotWritten));
    }
    return true;
}

// What was streamed into a file must be what is in it: read back and compared by checksum, as
// a file written at once is compared byte for byte.
bool sameChecksum(int fd, qint64 size, std::uint32_t checksum, Failure *error)
{
    if (!sameSize(fd, size, error))
        return false;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return failErrno(error);
    constexpr qint64 kChunk = 1 << 20;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    std::uint32_t read = 0;
    for (qint64 at = 0; at < size; at += kChunk) {
        const qint64 want = std::min(kChunk, size - at);
        qint64 got = 0;
        if (!readAll(fd, chunk.data(), want, &got))
            return failErrno(error);
        if (got != want)
            return Fail(error, Failure(Failure::Cause::NotWritten));
        read = libdeflate_crc32(read, chunk.constData(), std::size_t(got));
    }
    if (read != checksum)
        return Fail(error, Failure(Failure::Cause::NotWritten));
    return true;
}

// The reason a path cannot be a file's target, if it cannot.
std::optional<Failure> notAFileTarget(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return Failure::FromErrno(EISDIR);
    if (!S_ISREG(st.st_mode))
        return Failure(Failure::Cause::NotRegularFile);
    return std::nullopt;
}

// Whether a write may replace the resolved `target`: it names no folder, and a file already
// there is a regular one its owner lets be written. `st` and `exists` tell what is there.
bool checkReplaceable(const QByteArray &target, struct stat &st, bool &exists, Failure *error)
{
    if (nameOf(target).isEmpty())
        return Fail(error, Failure::FromErrno(EISDIR));
    exists = ::stat(target.constData(), &st) == 0;
    if (!exists)
        return true;
    if (const std::optional<Failure> why = notAFileTarget(st))
        return Fail(error, *why);
    // A rename would replace a file its owner made read-only; writing in place would not.
    if (::access(target.constData(), W_OK) != 0)
        return failErrno(error);
    return true;
}

// A temporary file is named ".<target's name>.<random>.focalis-tmp": part of the target's
// name, so that the file is recognised, short enough that a target name at the system's limit
// still leaves room for the rest.
constexpr qsizetype kStemLength = 200;
constexpr char kTemporarySuffix[] = ".focalis-tmp";

QByteArray temporaryPrefix(const QByteArray &name)
{
    return '.' + name.left(kStemLength) + '.';
}

// Whether `entry` is named as a temporary file of the target `name`: the prefix, a random part
// of base-36 digits (a 32-bit number), the suffix.
bool isTemporaryName(const QByteArray &entry, const QByteArray &name)
{
    const QByteArray prefix = temporaryPrefix(name);
    const qsizetype suffix = qsizetype(sizeof kTemporarySuffix - 1);
    if (!entry.startsWith(prefix) || !entry.endsWith(kTemporarySuffix))
        return false;
    const QByteArray random = entry.mid(prefix.size(), entry.size() - prefix.size() - suffix);
    return !random.isEmpty() && random.size() <= 7 && std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
}

// A new, empty file beside `target` with a name nobody else uses.
int createTemporary(const QByteArray &target, QByteArray &name)
{
    const QByteArray stem = joined(folderOf(target), temporaryPrefix(nameOf(target)));
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = stem + QByteArray::number(QRandomGenerator::global()->generate(), 36) + kTemporarySuffix;
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Removes what saves of `target` that were killed left: temporary files of exactly that target,
// owned by this user, that no save holds locked. Called with the folder locked, so that no save
// is between creating its temporary file and locking it. Anything else stays, and so does
// everything where the target's name is too long to be told apart from others'.
void removeStaleTemporaries(const QByteArray &target)
{
    const QByteArray name = nameOf(target);
    if (name.isEmpty() || name.size() > kStemLength)
        return;
    const std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(folderOf(target).constData()), &::closedir);
    if (!folder)
        return;
    const int folderFd = ::dirfd(folder.get());
    while (const dirent *entry = ::readdir(folder.get())) {
        if (!isTemporaryName(entry->d_name, name))
            continue;
        struct stat st;
        if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_nlink != 1)
            continue;
        UniqueFd fd(::openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino)
            continue;
        // A save at work holds its file locked; a file that cannot be locked stays too.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        ::unlinkat(folderFd, entry->d_name, 0);
    }
}

// The rename is durable only once the folder itself is synced; a folder that cannot be synced
// (some file systems refuse) leaves the rename done, so it is no failure of the write.
void syncFolder(const QByteArray &path)
{
    const int fd = ::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QString DecodeNativeName(const QByteArray &bytes)
{
    QString text;
    for (qsizetype at = 0; at < bytes.size();) {
        const auto lead = uchar(bytes[at]);
        const int length = lead < 0x80                   ? 1
                           : lead >= 0xC2 && lead < 0xE0 ? 2
                           : lead >= 0xE0 && lead < 0xF0 ? 3
                           : lead >= 0xF0 && lead < 0xF5 ? 4
                                                         : 0;
        const QByteArray sequence = bytes.mid(at, length);
        const QString decoded =
            length > 0 && sequence.size() == length ? QString::fromUtf8(sequence) : QString();
        if (decoded.isEmpty() || decoded.contains(QChar::ReplacementCharacter) ||
            decoded.toUtf8() != sequence) {
            text += QChar(0xDC00 + lead);
            ++at;
        } else {
            text += decoded;
            at += length;
        }
    }
    return text;
}

QByteArray NativeName(const QString &name)
{
    QByteArray bytes;
    for (qsizetype at = 0; at < name.size(); ++at) {
        const QChar c = name[at];
        if (c.isHighSurrogate() && at + 1 < name.size() && name[at + 1].isLowSurrogate()) {
            bytes += name.mid(at, 2).toUtf8();
            ++at;
        } else if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF) {
            bytes += char(c.unicode() - 0xDC00);
        } else {
            bytes += QString(c).toUtf8();
        }
    }
    return bytes;
}

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RegularFile::Open(const QByteArray &nativePath, Failure *error)
{
    // Checked before opening: opening a FIFO waits for a writer, and opening a device may act.
    struct stat st;
    if (::stat(nativePath.constData(), &st) != 0)
        return failErrno(error);
    if (const std::optional<Failure> why = notAFileTarget(st))
        return Fail(error, *why);
    UniqueFd fd(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return failErrno(error);
    if (::fstat(fd.get(), &st) != 0)
        return failErrno(error);
    if (const std::optional<Failure> why = notAFileTarget(st))
        return Fail(error, *why);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd.release();
    m_size = qint64(st.st_size);
    return true;
}

qint64 RegularFile::ReadAt(qint64 offset, char *data, qint64 size) const
{
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::pread(m_fd, data + got, std::size_t(size - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

qint64 RegularFile::Read(char *data, qint64 size) const
{
    for (;;) {
        const ssize_t n = ::read(m_fd, data, std::size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        return qint64(n);
    }
}

bool RegularFile::ReadAll(QByteArray &data, Failure *error, qint64 most) const
{
    // The size may change while reading: read to the end of what is there. The caller's array
    // lends its memory, so that a series of reads allocates nothing once it is large enough.
    QByteArray bytes = std::move(data);
    bytes.resize(qsizetype(most >= 0 ? most : m_size + 1));
    qint64 total = 0;
    for (;;) {
        const qint64 got = ReadAt(total, bytes.data() + total, bytes.size() - total);
        if (got < 0)
            return failErrno(error);
        total += got;
        if (total < bytes.size() || most >= 0)
            break;
        bytes.resize(bytes.size() * 2);
    }
    bytes.truncate(qsizetype(total));
    data = std::move(bytes);
    return true;
}

bool ReadRegularFile(const QByteArray &nativePath, QByteArray &data, Failure *error)
{
    RegularFile file;
    return file.Open(nativePath, error) && file.ReadAll(data, error);
}

QByteArray ResolvedTarget(const QByteArray &nativePath)
{
    QByteArray path = absolute(nativePath);
    for (int hops = 0; hops < 40; ++hops) {
        if (const auto real = realPath(path))
            return *real;
        // A link to a file not yet there: its target is what a write creates.
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        QByteArray link(qsizetype(st.st_size) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), link.data(), std::size_t(link.size()));
        if (n < 0 || n >= link.size())
            break;
        link.truncate(n);
        path = link.startsWith('/') ? link : joined(folderOf(path), link);
    }
    if (const auto folder = realPath(folderOf(path)))
        return joined(*folder, nameOf(path));
    return path;
}

FileIdentity::FileIdentity(const QByteArray &nativePath)
{
    struct stat st;
    m_exists = ::stat(nativePath.constData(), &st) == 0;
    if (m_exists) {
        m_device = st.st_dev;
        m_inode = st.st_ino;
    } else {
        m_target = ResolvedTarget(nativePath);
    }
}

bool FileIdentity::operator==(const FileIdentity &other) const
{
    if (m_exists != other.m_exists)
        return false;
    return m_exists ? m_device == other.m_device && m_inode == other.m_inode : m_target == other.m_target;
}

std::optional<SharedFile> FindSharedFile(const std::vector<QByteArray> &written,
                                         const std::vector<QByteArray> &read)
{
    std::vector<FileIdentity> writes;
    for (const QByteArray &name : written)
        writes.emplace_back(name);
    for (std::size_t k = 0; k < writes.size(); ++k)
        for (std::size_t j = 0; j < k; ++j)
            if (writes[j] == writes[k])
                return SharedFile{j, k, false};
    for (std::size_t r = 0; r < read.size(); ++r) {
        const FileIdentity input(read[r]);
        for (std::size_t k = 0; k < writes.size(); ++k)
            if (writes[k] == input)
                return SharedFile{k, r, true};
    }
    return std::nullopt;
}

std::optional<SharedFile> FindSharedFile(const QStringList &written, const QStringList &read)
{
    const auto native = [](const QStringList &names) {
        std::vector<QByteArray> bytes;
        for (const QString &name : names)
            bytes.push_back(NativeName(name));
        return bytes;
    };
    return FindSharedFile(native(written), native(read));
}

bool CheckWritable(const QByteArray &nativePath, Failure *error)
{
    const QByteArray target = ResolvedTarget(nativePath);
    struct stat st;
    bool exists = false;
    if (!checkReplaceable(target, st, exists, error))
        return false;
    const QByteArray folder = folderOf(target);
    const QString folderName = QString::fromLocal8Bit(folder);
    if (::stat(folder.constData(), &st) != 0) {
        const int code = errno;
        return Fail(error,
                    Failure(code == ENOENT ? Failure::Cause::NoFolder : Failure::CauseOfErrno(code),
                            QStringLiteral("folder %1: %2").arg(folderName, systemError(code)), folderName));
    }
    if (!S_ISDIR(st.st_mode))
        return Fail(error, Failure(Failure::Cause::FileInPath,
                                   QStringLiteral("%1 is not a folder").arg(folderName), folderName));
    // Permission bits do not tell (root ignores them, a read-only mount does not show in them).
    QByteArray probe;
    UniqueFd fd(createTemporary(target, probe));
    if (!fd.valid()) {
        const int code = errno;
        return Fail(error,
                    Failure::FromErrno(
                        code,
                        QStringLiteral("cannot create a file in %1: %2").arg(folderName, systemError(code)),
                        folderName));
    }
    ::unlink(probe.constData());
    return true;
}

PendingFile::~PendingFile()
{
    removeTemporary();
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : m_target(std::move(other.m_target)), m_fd(std::exchange(other.m_fd, -1)),
      m_lock(std::exchange(other.m_lock, -1)), m_appended(other.m_appended), m_checksum(other.m_checksum),
      m_temporary(std::exchange(other.m_temporary, {})), m_targetExisted(other.m_targetExisted),
      m_exchanged(other.m_exchanged)
{
}

PendingFile &PendingFile::operator=(PendingFile &&other) noexcept
{
    if (this != &other) {
        removeTemporary();
        m_target = std::move(other.m_target);
        m_fd = std::exchange(other.m_fd, -1);
        m_lock = std::exchange(other.m_lock, -1);
        m_appended = other.m_appended;
        m_checksum = other.m_checksum;
        m_temporary = std::exchange(other.m_temporary, {});
        m_targetExisted = other.m_targetExisted;
        m_exchanged = other.m_exchanged;
    }
    return *this;
}

void PendingFile::removeTemporary()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_temporary.isEmpty())
        ::unlink(m_temporary.constData());
    m_temporary.clear();
    // Unlocked only once the name is gone: until then it is no leftover.
    if (m_lock >= 0)
        ::close(std::exchange(m_lock, -1));
}

bool PendingFile::Begin(const QByteArray &nativePath, Failure *error)
{
    removeTemporary();
    m_exchanged = false;
    m_appended = 0;
    m_checksum = 0;
    m_target = ResolvedTarget(nativePath);
    struct stat st;
    if (!checkReplaceable(m_target, st, m_targetExisted, error))
        return false;
    {
        const FolderLocks folder({folderOf(m_target)});
        removeStaleTemporaries(m_target);
        m_fd = createTemporary(m_target, m_temporary);
        if (m_fd < 0) {
            const int code = errno;
            m_temporary.clear();
            return Fail(error, Failure::FromErrno(code));
        }
        // Held until the file is in place or removed, through a descriptor of its own, since the
        // written one is closed when the file is finished.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            m_lock = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    }
    // The replacement keeps the old file's permissions; a new file gets the umask's.
    if (m_targetExisted)
        ::fchmod(m_fd, st.st_mode & 07777);
    return true;
}

bool PendingFile::Append(const char *data, qint64 size, Failure *error)
{
    if (m_fd < 0)
        return Fail(error, Failure(Failure::Cause::Other, QStringLiteral("nothing was written")));
    if (!writeAll(m_fd, data, size)) {
        const Failure why = Failure::FromErrno(errno);
        removeTemporary();
        return Fail(error, why);
    }
    m_appended += size;
    m_checksum = libdeflate_crc32(m_checksum, data, std::size_t(size));
    return true;
}

bool PendingFile::Write(const QByteArray &nativePath, const QByteArray &bytes, Failure *error)
{
    return Begin(nativePath, error) && Append(bytes.constData(), bytes.size(), error) &&
           finish(&bytes, error);
}

bool PendingFile::Finish(Failure *error)
{
    return finish(nullptr, error);
}

bool PendingFile::finish(const QByteArray *whole, Failure *error)
{
    if (m_fd < 0)
        return Fail(error, Failure(Failure::Cause::Other, QStringLiteral("nothing was written")));
    std::optional<Failure> why;
    Failure found;
    if (::fsync(m_fd) != 0)
        why = Failure::FromErrno(errno);
    else if (whole ? !sameContent(m_fd, *whole, &found) : !sameChecksum(m_fd, m_appended, m_checksum, &found))
        why = found;
    return close(why, error);
}

bool PendingFile::close(std::optional<Failure> why, Failure *error)
{
    // close() reports the error that a late write (network file systems report them there) leaves.
    if (!why && ::close(std::exchange(m_fd, -1)) != 0)
        why = Failure::FromErrno(errno);
    if (why) {
        removeTemporary();
        return Fail(error, *why);
    }
    return true;
}

bool PendingFile::exchange(Failure *error)
{
    if (m_temporary.isEmpty())
        return Fail(error, Failure(Failure::Cause::Other, QStringLiteral("nothing was written")));
    // The target may have changed since Write: an exchange would swap a folder into its place.
    struct stat st;
    m_targetExisted = ::lstat(m_target.constData(), &st) == 0;
    if (m_targetExisted) {
        if (const std::optional<Failure> why = notAFileTarget(st))
            return Fail(error, *why);
    }
    if (m_targetExisted && ::renameat2(AT_FDCWD, m_temporary.constData(), AT_FDCWD, m_target.constData(),
                                       RENAME_EXCHANGE) == 0) {
        m_exchanged = true;
        return true;
    }
    if (::rename(m_temporary.constData(), m_target.constData()) != 0)
        return failErrno(error);
    m_temporary.clear();
    return true;
}

void PendingFile::undo()
{
    if (m_exchanged) {
        ::renameat2(AT_FDCWD, m_temporary.constData(), AT_FDCWD, m_target.constData(), RENAME_EXCHANGE);
        m_exchanged = false;
    } else if (!m_targetExisted) {
        ::unlink(m_target.constData());
    }
}

bool PendingFile::Commit(Failure *error)
{
    return CommitAll({this}, error);
}

bool PendingFile::CommitAll(const std::vector<PendingFile *> &files, Failure *error)
{
    {
        // Saves of this program to the same names, from other processes too, put their files in
        // place one group after the other, never interleaved.
        std::vector<QByteArray> folders;
        for (const PendingFile *file : files)
            folders.push_back(folderOf(file->m_target));
        const FolderLocks locks(folders);
        for (std::size_t k = 0; k < files.size(); ++k) {
            if (!files[k]->exchange(error)) {
                for (std::size_t done = 0; done < k; ++done)
                    files[done]->undo();
                return false;
            }
        }
        for (PendingFile *file : files) {
            // After an exchange the temporary name holds the previous content, no longer wanted.
            file->removeTemporary();
            file->m_exchanged = false;
        }
    }
    for (const PendingFile *file : files)
        syncFolder(file->m_target);
    return true;
}

bool WriteFileAtomically(const QByteArray &nativePath, const QByteArray &bytes, Failure *error)
{
    PendingFile file;
    return file.Write(nativePath, bytes, error) && file.Commit(error);
}

} // namespace imgtools
