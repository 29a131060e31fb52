// Qt refuses a runtime directory that is missing or not private; GUI suites and benchmarks
// give it one of their own before the application object starts.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <unistd.h>

inline void UsePrivateRuntimeDir()
{
    const QString runtime = QDir::tempPath() + QStringLiteral("/focalis-xdg-") + QString::number(getuid());
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}
