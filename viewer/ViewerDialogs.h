// The save dialog of the viewer's own files (meshes, profile plots and samples). Handlers call
// SaveFileDialog; tests replace the provider so that the real handlers run with chosen answers.
#pragma once

#include <QString>

namespace viewer {

class SaveFileProvider
{
public:
    virtual ~SaveFileProvider() = default;
    // Full path chosen, or a null string when cancelled. `filters` as QFileDialog takes them.
    virtual QString saveFile(const QString &title, const QString &defaultName, const QString &filters) = 0;
};

// nullptr restores Qt's file dialog. The caller keeps ownership of `provider`.
void SetSaveFileProvider(SaveFileProvider *provider);

// A name typed without extension takes the extension of the filter chosen.
QString SaveFileDialog(const QString &title, const QString &defaultName, const QString &filters);

} // namespace viewer
