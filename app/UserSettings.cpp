/*
 * Maps the program's kept choices to keys of one INI file through QSettings. The constructor first
 * decides whether the real path or a scratch file backs the settings; the getters and setters then
 * work the same on either, and Save tells the two cases apart.
 */
#include "UserSettings.h"

#include <QFileInfo>

namespace {

const QString kScanDevice = QStringLiteral("scanner/device");
const QString kScanOptions = QStringLiteral("scanner/options");
const QString kCaptureFile = QStringLiteral("capture/file");
const QString kOpenFolder = QStringLiteral("dialogs/open");
const QString kSaveFolder = QStringLiteral("dialogs/save");
const QString kCoarseWhileTurning = QStringLiteral("view3d/coarseWhileTurning");

// A scratch folder when `path` is there but is no regular file.
std::unique_ptr<QTemporaryDir> scratchFor(const QString &path)
{
    // A missing file gives no scratch folder: QSettings then starts empty on the real path and can
    // create the file there.
    const QFileInfo file(path);
    if (!file.exists() || file.isFile())
        return nullptr;
    return std::make_unique<QTemporaryDir>();
}

QString settingsPath(const QString &path, const std::unique_ptr<QTemporaryDir> &scratch)
{
    return scratch ? scratch->filePath(QStringLiteral("Focalis3D.ini")) : path;
}

} // namespace

// The initialisers depend on the members' declaration order: the path, then the scratch folder
// judged from it, then the settings opened on one of the two. Destruction runs backwards, so
// QSettings can still write its pending changes before the scratch folder goes.
UserSettings::UserSettings(const QString &appDir)
    : m_path(appDir + QStringLiteral("Config/Focalis3D.ini")), m_scratch(scratchFor(m_path)),
      m_settings(settingsPath(m_path, m_scratch), QSettings::IniFormat)
{
}

std::optional<scanner::SourceSettings> UserSettings::ScanSource() const
{
    if (!m_settings.contains(kScanDevice))
        return std::nullopt;
    scanner::SourceSettings settings;
    settings.device = m_settings.value(kScanDevice).toString();
    // The options as name and value one after the other, in the order they are applied.
    const QStringList options = m_settings.value(kScanOptions).toStringList();
    // Testing i + 1 drops a trailing name without a value: five stored strings give two pairs.
    for (qsizetype i = 0; i + 1 < options.size(); i += 2)
        settings.options.append({options[i], options[i + 1]});
    return settings;
}

void UserSettings::SetScanSource(const scanner::SourceSettings &settings)
{
    QStringList options;
    for (const auto &[name, value] : settings.options)
        options << name << value;
    m_settings.setValue(kScanDevice, settings.device);
    m_settings.setValue(kScanOptions, options);
}

QString UserSettings::CaptureFile() const
{
    return m_settings.value(kCaptureFile).toString();
}

void UserSettings::SetCaptureFile(const QString &path)
{
    m_settings.setValue(kCaptureFile, path);
}

imgtools::DialogFolders UserSettings::DialogFolders() const
{
    return {m_settings.value(kOpenFolder).toString(), m_settings.value(kSaveFolder).toString()};
}

std::optional<bool> UserSettings::CoarseWhileTurning() const
{
    // An absent key gives an invalid QVariant, which keeps "not set" apart from a stored false.
    const QVariant stored = m_settings.value(kCoarseWhileTurning);
    if (!stored.isValid())
        return std::nullopt;
    return stored.toBool();
}

void UserSettings::SetDialogFolders(const imgtools::DialogFolders &folders)
{
    m_settings.setValue(kOpenFolder, folders.open);
    m_settings.setValue(kSaveFolder, folders.save);
}

bool UserSettings::Save(Failure *why)
{
    // What is no regular file is not written over.
    if (m_scratch)
        return Fail(why, Failure(Failure::Cause::NotRegularFile));
    // The status is read after sync, which does the writing. A failure here returns false and
    // leaves why untouched.
    m_settings.sync();
    return m_settings.status() == QSettings::NoError;
}
