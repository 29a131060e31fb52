// Whole-file reads and writes for everything the program and its tools keep on disk.
//
// Reads take only regular files: a FIFO would block for ever and a device never ends.
// Writes reach the disk whole or not at all: the bytes go to a temporary file beside the target,
// are synced and read back, and only then take the target's name; every failure removes the
// temporary file and leaves the target as it was. Errors are Failures that keep the system's own words.
//
// Paths are native byte strings (NativeName), so that any name the system can hold works.
#pragma once

#include "Failure.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace imgtools {

// A name the system gave as bytes (a command-line argument), as text. Bytes that are not UTF-8
// (a name in another locale's encoding) become unpaired surrogates U+DC80..U+DCFF, one per
// byte, where QString's own conversions would replace them.
QString DecodeNativeName(const QByteArray &bytes);

// A name as the system's bytes: UTF-8, as QFile::encodeName gives, except that the surrogates
// of DecodeNativeName become their bytes again, so that the exact name reaches the system.
QByteArray NativeName(const QString &name);

// Reads the whole of the regular file `nativePath` into `data`, reusing its memory; anything
// else (missing, a folder, a FIFO, a device, a read error) gives false and the reason in
// `error`, and leaves `data` unspecified.
bool ReadRegularFile(const QByteArray &nativePath, QByteArray &data, Failure *error);

// A regular file open for reading, for decoders that take it piece by piece instead of whole.
// Open makes the checks of ReadRegularFile; the descriptor is closed with the object.
class RegularFile
{
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    bool Open(const QByteArray &nativePath, Failure *error);
    int Descriptor() const { return m_fd; }
    qint64 Size() const { return m_size; } // when it was opened
    // Up to `size` bytes from `offset`, fewer at the end; -1 on a read error. The position
    // that Read uses does not move.
    qint64 ReadAt(qint64 offset, char *data, qint64 size) const;
    // The next bytes from the file's position, as ::read; -1 on a read error.
    qint64 Read(char *data, qint64 size) const;
    // The whole file, or its first `most` bytes, into `data`, reusing its memory; false with
    // the system's reason.
    bool ReadAll(QByteArray &data, Failure *error, qint64 most = -1) const;

private:
    int m_fd = -1;
    qint64 m_size = 0;
};

// The file that a write to `nativePath` replaces: symbolic links followed, "." and ".." resolved,
// as an absolute path. Two names that give the same result name one file.
QByteArray ResolvedTarget(const QByteArray &nativePath);

// Which file a name stands for: the device and inode of the file there (links followed), or,
// where there is none yet, the file a write creates (ResolvedTarget). Names of one file through
// a symbolic link, a hard link or ".." have equal identities.
class FileIdentity
{
public:
    explicit FileIdentity(const QByteArray &nativePath);
    bool operator==(const FileIdentity &other) const;
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }

private:
    bool m_exists = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QByteArray m_target;
};

// Two names of one file among the files a task writes (`written`) and those it reads (`read`):
// `first` is the index in `written` of the earlier name, `second` the index of the later one in
// `written`, or in `read` when `secondIsRead`. Nothing when every written file is apart.
struct SharedFile
{
    std::size_t first = 0;
    std::size_t second = 0;
    bool secondIsRead = false;
};
std::optional<SharedFile> FindSharedFile(const std::vector<QByteArray> &written,
                                         const std::vector<QByteArray> &read);
// The same for names as the user gives them (NativeName of each).
std::optional<SharedFile> FindSharedFile(const QStringList &written, const QStringList &read = {});

// Whether a file can be written at `nativePath`: it is no folder or other special file, a file
// there is one its owner lets be written, and its folder exists and takes new files (tried by
// creating and removing a file there: permission bits do not tell, for root or on a read-only
// mount). A failure of the folder names it as its subject.
bool CheckWritable(const QByteArray &nativePath, Failure *error);

// A replacement of one file, written but not yet in place. Write puts the bytes, synced and
// verified, into a temporary file beside the target; Commit renames it over the target. A
// PendingFile that goes away uncommitted removes its temporary file.
//
// Content too large to hold whole is streamed instead: Begin opens the temporary file, Append
// adds to it, Finish syncs it and reads it back against a checksum of what was appended; then
// Commit.
//
// A temporary file stays locked while its PendingFile holds it; Begin removes the unlocked
// temporary files of the same target that a killed save left behind.
class PendingFile
{
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(PendingFile &&other) noexcept;
    PendingFile &operator=(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    bool Write(const QByteArray &nativePath, const QByteArray &bytes, Failure *error);
    bool Begin(const QByteArray &nativePath, Failure *error);
    bool Append(const char *data, qint64 size, Failure *error);
    bool Finish(Failure *error);
    bool Commit(Failure *error);

    // Puts every file in place, or none: when one cannot be renamed, those already in place get
    // their previous state back (where the file system can exchange two names). After a
    // failure the files are to be written again.
    static bool CommitAll(const std::vector<PendingFile *> &files, Failure *error);

private:
    // Syncs the temporary file and checks it against `whole` when the content was written at
    // once, or against the checksum of what was appended, then closes it.
    bool finish(const QByteArray *whole, Failure *error);
    bool exchange(Failure *error);
    void undo();
    void removeTemporary();
    // Closes the temporary file, or removes it when `why` is a failure; false with `why`.
    bool close(std::optional<Failure> why, Failure *error);

    QByteArray m_target;
    int m_fd = -1;   // the temporary file while it is written
    int m_lock = -1; // holds the temporary file locked until it is in place or removed
    qint64 m_appended = 0;
    std::uint32_t m_checksum = 0; // CRC-32 of what was appended
    QByteArray m_temporary;       // the new content until it is in place, then the old one
    bool m_targetExisted = false;
    bool m_exchanged = false; // the target holds the new content, m_temporary the old
};

// Writes `bytes` to `nativePath` through a PendingFile.
bool WriteFileAtomically(const QByteArray &nativePath, const QByteArray &bytes, Failure *error);

} // namespace imgtools
