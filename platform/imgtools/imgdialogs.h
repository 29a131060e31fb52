// File dialogs of the image-file layer. Handlers call the free functions; tests replace the
// provider so that the real handlers run with chosen answers.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace imgtools {

class DialogProvider
{
public:
    virtual ~DialogProvider() = default;
    // Full path chosen for saving, or a null string when cancelled.
    virtual QString saveImage(const QString &title, const QString &defaultName) = 0;
    // Chosen full paths in opening order, one per line, or a null string when cancelled.
    virtual QString openImages(const QString &title, const QString &initialDir) = 0;
    // Name of a PDF file to print into when no printer is installed; null when cancelled.
    virtual QString printToPdf(const QString &title, const QString &defaultName) = 0;
};

// The provider in use; the default shows Qt's file dialogs. Passing nullptr restores the
// default. The caller keeps ownership of `provider`.
void SetDialogProvider(DialogProvider *provider);
DialogProvider &dialogProvider();

// The program's image folder: the save dialogs start there until a file has been saved
// elsewhere, then in the folder last saved into; never in the process's current folder.
void SetImageFolder(const QString &folder);

// The folders the open and the save dialogs were last left in (empty: none yet). The open
// dialog starts in its last folder instead of the one it is given; a save dialog given a bare
// name starts in the save folder. Kept for the program to store between runs.
struct DialogFolders
{
    QString open;
    QString save;
};
DialogFolders LastDialogFolders();
void SetLastDialogFolders(const DialogFolders &folders);

QString SaveImageDialog(const QString &title, const QString &defaultName);
QString OpenImagesDialog(const QString &title, const QString &initialDir);
QString PrintToPdfDialog(const QString &title, const QString &defaultName);

// Qt's save dialog for `filters` (as QFileDialog takes them), started as the image dialogs
// are; a name typed without extension takes the chosen filter's, the first filter's when it
// has none. Null when cancelled. Always the real dialog: the callers keep their own seams.
QString RunSaveFileDialog(const QString &title, const QString &defaultName, const QString &filters);

// Name filter of the image formats that the layer reads and writes.
QString imageNameFilters();

} // namespace imgtools

using imgtools::OpenImagesDialog;
using imgtools::SaveImageDialog;
