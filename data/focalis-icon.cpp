// focalis-icon SIZE FILE: writes the program's icon, SIZE x SIZE pixels, as a PNG file.
#include "Glyphs.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: focalis-icon SIZE FILE\n", stderr);
        return 2;
    }
    // Painting into an image needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[1]).toInt(&ok);
    if (!ok || size < 1 || size > 1024) {
        std::fprintf(stderr, "focalis-icon: bad size %s\n", argv[1]);
        return 2;
    }
    if (!glyphs::ProgramIcon(size).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "focalis-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
