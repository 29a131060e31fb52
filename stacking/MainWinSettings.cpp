// The main window's stacking settings: the dialog, the 8-byte settings file and the frame
// alignment switch in a file of its own (Config/Align.cfg).
#include "MainWin.h"

#include "Messages.h"
#include "Setwin.h"
#include "diskfile.h"

#include <QCheckBox>
#include <QFile>
#include <QSpinBox>

namespace {

constexpr int kRecordSize = 8;
constexpr std::int32_t kDefaultZone = 5;

bool zoneInRange(std::int32_t zone)
{
    return zone >= 1 && zone <= 30;
}

// Config/Align.cfg: one byte, 1 = align frames. Anything else (no file, another length or
// value) leaves alignment off, so that a damaged file never changes what a run computes.
QString alignFileOf(const QString &appDir)
{
    return appDir + QStringLiteral("Config/Align.cfg");
}

// The bytes of a settings file. One that is no regular file (a FIFO would stop the start
// waiting for a writer) or cannot be read gives none, as an empty, damaged file.
QByteArray settingsBytes(const QString &fileName)
{
    QByteArray bytes;
    if (!imgtools::ReadRegularFile(QFile::encodeName(fileName), bytes, nullptr))
        return {};
    return bytes;
}

bool readAlignSwitch(const QString &fileName)
{
    return settingsBytes(fileName) == QByteArray(1, '\x01');
}

} // namespace

void TMainForm::ToolButton2Click()
{
    if (!FormSet)
        return;
    FormSet->CheckSave->setChecked(SaveModel);
    FormSet->SpinZon->setValue(ZoneSize);
    FormSet->CheckAlign->setChecked(AlignFrames);
    if (FormSet->exec() == QDialog::Accepted) {
        SaveModel = FormSet->CheckSave->isChecked();
        ZoneSize = FormSet->SpinZon->value();
        AlignFrames = FormSet->CheckAlign->isChecked();
    }
}

// The record: zone (int32, little-endian), model saving (one byte, non-zero is on), three
// reserved bytes kept as read. What cannot be read gives its default, and a zone the stack
// cannot use gives 5.
void TMainForm::LoadSet3D()
{
    ZoneSize = kDefaultZone;
    SaveModel = true;
    Set3DReserved = {0, 0, 0};
    AlignFrames = readAlignSwitch(alignFileOf(AppDir));
    const QByteArray record = settingsBytes(Set3DFile).left(kRecordSize);
    const auto byte = [&record](int i) { return std::uint8_t(record.at(i)); };
    if (record.size() >= 4) {
        const std::int32_t zone = std::int32_t(std::uint32_t(byte(0)) | std::uint32_t(byte(1)) << 8 |
                                               std::uint32_t(byte(2)) << 16 | std::uint32_t(byte(3)) << 24);
        ZoneSize = zoneInRange(zone) ? zone : kDefaultZone;
    }
    if (record.size() >= 5)
        SaveModel = byte(4) != 0;
    for (int i = 5; i < record.size(); ++i)
        Set3DReserved[std::size_t(i - 5)] = byte(i);
}

void TMainForm::SaveSet3D()
{
    const auto zone = std::uint32_t(ZoneSize);
    const char record[kRecordSize] = {char(zone & 0xFF),         char((zone >> 8) & 0xFF),
                                      char((zone >> 16) & 0xFF), char((zone >> 24) & 0xFF),
                                      char(SaveModel ? 1 : 0),   char(Set3DReserved[0]),
                                      char(Set3DReserved[1]),    char(Set3DReserved[2])};
    QString why;
    if (!imgtools::WriteFileAtomically(QFile::encodeName(Set3DFile), QByteArray(record, kRecordSize), &why))
        appmsg::WarnUnsaved(Set3DFile, why);
    const QString alignFile = alignFileOf(AppDir);
    if (!imgtools::WriteFileAtomically(QFile::encodeName(alignFile), QByteArray(1, AlignFrames ? 1 : 0),
                                       &why))
        appmsg::WarnUnsaved(alignFile, why);
}
