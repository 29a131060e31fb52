/*
 * Converts the stacking settings between memory and three small files: the fixed record, the
 * alignment switch and the blend mode. The loaders read through settingsBytes, which turns a
 * failed read into an empty array, so each of them falls back to its default without reporting an
 * error. The savers pass their bytes to one atomic write and return its result.
 */
#include "Set3D.h"

#include "diskfile.h"

#include <QFile>

namespace {

bool zoneInRange(std::int32_t zone)
{
    return zone >= 1 && zone <= 30;
}

// The bytes of a settings file; none for one that is no regular file or cannot be read.
QByteArray settingsBytes(const QString &fileName)
{
    QByteArray bytes;
    if (!imgtools::ReadRegularFile(QFile::encodeName(fileName), bytes, nullptr))
        return {};
    return bytes;
}

} // namespace

TSet3D DecodeSet3D(const QByteArray &bytes)
{
    TSet3D record;
    // Cutting to 8 bytes keeps the last loop within Reserved: i reaches 7 at most, which is index
    // 2.
    const QByteArray stored = bytes.left(TSet3D::kFileSize);
    const auto byte = [&stored](int i) { return std::uint8_t(stored.at(i)); };
    if (stored.size() >= 4) {
        // Bytes 12, 0, 0, 0 give zone 12; 40, 0, 0, 0 give 40, which is out of range and becomes
        // 5.
        const std::int32_t zone = std::int32_t(std::uint32_t(byte(0)) | std::uint32_t(byte(1)) << 8 |
                                               std::uint32_t(byte(2)) << 16 | std::uint32_t(byte(3)) << 24);
        record.ZoneSize = zoneInRange(zone) ? zone : TSet3D::kDefaultZone;
    }
    if (stored.size() >= 5)
        record.SaveModel = byte(4) != 0;
    for (int i = 5; i < stored.size(); ++i)
        record.Reserved[std::size_t(i - 5)] = byte(i);
    return record;
}

QByteArray EncodeSet3D(const TSet3D &record)
{
    // The zone is not checked here: 300 is written as 44, 1, 0, 0 and comes back from DecodeSet3D
    // as 5.
    const auto zone = std::uint32_t(record.ZoneSize);
    const char bytes[TSet3D::kFileSize] = {
        char(zone & 0xFF),         char((zone >> 8) & 0xFF),       char((zone >> 16) & 0xFF),
        char((zone >> 24) & 0xFF), char(record.SaveModel ? 1 : 0), char(record.Reserved[0]),
        char(record.Reserved[1]),  char(record.Reserved[2])};
    return QByteArray(bytes, TSet3D::kFileSize);
}

TSet3D LoadSet3DFile(const QString &fileName)
{
    return DecodeSet3D(settingsBytes(fileName));
}

bool SaveSet3DFile(const QString &fileName, const TSet3D &record, Failure *why)
{
    return imgtools::WriteFileAtomically(QFile::encodeName(fileName), EncodeSet3D(record), why);
}

bool LoadAlignSwitch(const QString &fileName)
{
    // The comparison covers length and value, so a text file holding the digit 1 (byte 0x31) reads
    // as off.
    return settingsBytes(fileName) == QByteArray(1, '\x01');
}

bool SaveAlignSwitch(const QString &fileName, bool on, Failure *why)
{
    return imgtools::WriteFileAtomically(QFile::encodeName(fileName), QByteArray(1, on ? 1 : 0), why);
}

BlendMode LoadBlendMode(const QString &fileName)
{
    const QByteArray bytes = settingsBytes(fileName);
    if (bytes.size() > 64)
        return BlendMode::Layer;
    // Trimming drops the newline that SaveBlendMode appends, which would otherwise be part of the
    // name.
    return BlendModeFromName(QString::fromLatin1(bytes).trimmed()).value_or(BlendMode::Layer);
}

bool SaveBlendMode(const QString &fileName, BlendMode mode, Failure *why)
{
    return imgtools::WriteFileAtomically(QFile::encodeName(fileName), BlendModeName(mode).toLatin1() + '\n',
                                         why);
}
