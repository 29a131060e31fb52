// The tours' photographer: lets the window settle, then saves the X screen's top-left `crop`
// (ImageMagick's import, "WIDTHxHEIGHT+0+0") to `path` and says so.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QTest>
#include <QWidget>

#include <cstdio>

inline void ShootScreen(const QString &path, const QString &crop)
{
    QCoreApplication::processEvents();
    QTest::qWait(400);
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                 QStringLiteral("-crop"), crop, path});
    std::printf("screenshot %s\n", qPrintable(path));
}

// The tours' common start: the application's name and the screenshot folder of the command line
// (created); an empty string after printing the usage when it is missing.
inline QString TourFolder(int argc, char **argv, const char *program)
{
    QApplication::setApplicationName(QStringLiteral("Focalis 3D"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCREENSHOT_FOLDER\n", program);
        return {};
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    return folder;
}

// Shows a tour's main window at the screen's top left in the size its photographs frame; false
// when it never appears.
inline bool ShowTourWindow(QWidget &window)
{
    window.move(0, 0);
    window.resize(980, 760);
    window.show();
    return QTest::qWaitForWindowExposed(&window);
}
