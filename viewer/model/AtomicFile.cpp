/*
 * Wraps QSaveFile so that a target is replaced only once its new bytes are synced; the order is
 * Open, writes, then one Commit.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace relief {

AtomicFile::AtomicFile(const QString &path) : m_file(path) {}

AtomicFile::~AtomicFile()
{
    if (m_file.isOpen())
        m_file.cancelWriting();
}

bool AtomicFile::Open(QString *why)
{
    if (m_file.open(QIODevice::WriteOnly))
        return true;
    if (why)
        *why = m_file.errorString();
    return false;
}

bool AtomicFile::Write(const char *data, qint64 size)
{
    return m_file.write(data, size) == size;
}

bool AtomicFile::Commit(QString *why)
{
    // error() also catches a failed write made through Device(), whose result this class never
    // sees.
    if (!m_file.flush() || m_file.error() != QFileDevice::NoError) {
        if (why)
            *why = m_file.errorString();
        // Comes after errorString() is read, because cancelling replaces the error text.
        m_file.cancelWriting();
        return false;
    }
    // flush() only hands Qt's buffer to the system; without a sync before the rename, a crash
    // could leave the target's name on incomplete data.
    if (::fsync(m_file.handle()) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        m_file.cancelWriting();
        return false;
    }
    if (!m_file.commit()) {
        if (why)
            *why = m_file.errorString();
        return false;
    }
    return true;
}

bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *why)
{
    AtomicFile file(path);
    if (!file.Open(why))
        return false;
    if (!file.Write(data.constData(), data.size())) {
        if (why)
            *why = file.Device().errorString();
        return false;
    }
    return file.Commit(why);
}

} // namespace relief
