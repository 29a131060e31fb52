// The tours' photographer: lets the window settle, then saves the X screen's top-left `crop`
// (ImageMagick's import, "WIDTHxHEIGHT+0+0") to `path` and says so.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QTest>

#include <cstdio>

inline void ShootScreen(const QString &path, const QString &crop)
{
    QCoreApplication::processEvents();
    QTest::qWait(400);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 QStringLiteral("-crop"), crop, path});
    std::printf("screenshot %s\n", qPrintable(path));
}
