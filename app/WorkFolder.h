// Where the program keeps its working folders (Config/, Image/, Model3D/) and Set3D.cfg.
// A program run from a folder its user may write (the build folder, a portable copy) keeps
// them beside the executable. An installed program's folder belongs to the system, so it keeps
// them in the user's data folder instead ($XDG_DATA_HOME/Focalis3D, by default
// ~/.local/share/Focalis3D), made on first start with the sample focus series in Image/sample.
#pragma once

#include <QString>

#include <functional>

// What the choice depends on; FromEnvironment reads it for the running program.
struct WorkFolderPlace
{
    QString programDir;   // the executable's folder
    QString installedDir; // where the package puts the program (/usr/bin); never beside it there
    QString sampleDir;    // the sample series shipped with the program; may be missing
    QString dataHome;     // XDG_DATA_HOME; ignored unless absolute
    QString home;         // HOME

    static WorkFolderPlace FromEnvironment(const QString &programDir);
};

struct WorkFolder
{
    QString dir;               // with trailing '/'; set even when it could not be made
    bool inDataFolder = false; // the user's data folder, not the executable's
    bool sampleCopied = false; // made on this start and given the sample series
    QString error;             // what to tell the user when dir cannot be used; empty when it can
};

// A folder this user may create files in.
bool IsWritableFolder(const QString &path);

// Chooses the folder and, in the data folder, makes it: on its first start it receives a copy of
// the sample series in Image/sample.
WorkFolder PrepareWorkFolder(const WorkFolderPlace &place,
                             const std::function<bool(const QString &)> &writable = IsWritableFolder);
