#include "CapSave.h"

#include "diskfile.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

bool OpenCapSave(TCapSave &record, const QString &folder, Failure *error)
{
    record.FilePath = folder + QStringLiteral("Config/Capture.stp");
    return LoadCapSave(record, error);
}

bool LoadCapSave(TCapSave &record, Failure *error)
{
    if (!QFileInfo::exists(record.FilePath))
        return SaveCapSave(record, error);
    record.Data = TCapSave::Stored{};
    // Only a regular file is read: opening a FIFO would wait for a writer.
    QByteArray bytes;
    if (!imgtools::ReadRegularFile(QFile::encodeName(record.FilePath), bytes, nullptr))
        return true;
    // A partial record would mix stored and default bytes; keep the new one instead.
    if (bytes.size() >= qsizetype(TCapSave::kFileSize))
        std::memcpy(&record.Data, bytes.constData(), TCapSave::kFileSize);
    return true;
}

bool SaveCapSave(const TCapSave &record, Failure *error)
{
    const QByteArray bytes(reinterpret_cast<const char *>(&record.Data), qsizetype(TCapSave::kFileSize));
    return imgtools::WriteFileAtomically(QFile::encodeName(record.FilePath), bytes, error);
}
