// Qt keeps per-user sockets and locks in XDG_RUNTIME_DIR and warns on every start when the
// variable is unset or names no private folder (a bare X server, a remote shell). The program
// then gives itself a private folder for its run.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class TRuntimeFolder
{
public:
    // Keeps the session's folder when it is a folder of this user with mode 0700; otherwise
    // creates a new private one (mode 0700) in the temporary folder and points
    // XDG_RUNTIME_DIR at it. Call before the application object is created.
    TRuntimeFolder();
    // Removes the folder it created.
    ~TRuntimeFolder();
    TRuntimeFolder(const TRuntimeFolder &) = delete;
    TRuntimeFolder &operator=(const TRuntimeFolder &) = delete;

    // The folder created for this run; empty when the session's was kept.
    QString created() const;

private:
    std::unique_ptr<QTemporaryDir> m_folder;
};
