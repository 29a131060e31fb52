// What the user set that the program keeps between its runs, in an INI file of its own in the
// Config folder (Config/Focalis3D.ini): the scanner's device and options, the capture template
// and the last folders of the file dialogs. The settings records Set3D.cfg and Capture.stp keep
// their own bytes; nothing here goes into them. The relief view's coarsening while turning is
// only read: it is set by hand in the file.
#pragma once

#include "Failure.h"
#include "imgdialogs.h"
#include "twain.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class UserSettings
{
public:
    // `appDir` is the program's folder with its trailing '/'.
    explicit UserSettings(const QString &appDir);

    // Nothing stored gives no value, so that the current settings stand.
    std::optional<scanner::SourceSettings> ScanSource() const;
    void SetScanSource(const scanner::SourceSettings &settings);
    // Empty when none is stored.
    QString CaptureFile() const;
    void SetCaptureFile(const QString &path);
    imgtools::DialogFolders DialogFolders() const;
    void SetDialogFolders(const imgtools::DialogFolders &folders);

    // How the relief view may coarsen its mesh (view3d/coarseWhileTurning): nothing when none is
    // stored (the view's own level of detail), true for a coarser mesh whenever it turns, false
    // for none ever.
    std::optional<bool> CoarseWhileTurning() const;

    // Writes what was set; false when the file cannot be written, with the reason where one
    // is known.
    bool Save(Failure *why = nullptr);
    QString FilePath() const { return m_path; }

private:
    QString m_path;
    // QSettings reads its file whole, before a save too: something other than a regular file in
    // its place (a FIFO would wait for a writer) counts as damaged. The settings then start
    // from the defaults in a scratch file, and the save leaves that thing alone.
    std::unique_ptr<QTemporaryDir> m_scratch;
    QSettings m_settings;
};
