// Files written whole or not at all: the bytes go to a temporary file in the target's folder,
// which is synced and renamed over the target only when every write succeeded.
#pragma once

#include <QSaveFile>
#include <QString>

#include <memory>

namespace relief {

class AtomicFile
{
public:
    explicit AtomicFile(const QString &path);
    ~AtomicFile(); // an uncommitted file is discarded

    // False (with the reason) when the temporary file cannot be created.
    bool Open(QString *why);
    bool Write(const char *data, qint64 size);
    QIODevice &Device() { return m_file; }
    // Flushes, syncs and renames; false with the system's reason on any failure on the way.
    bool Commit(QString *why);

private:
    QSaveFile m_file;
};

bool WriteFileAtomically(const QString &path, const QByteArray &data, QString *why = nullptr);

} // namespace relief
