// The single-threaded plain arithmetic (tests/engine/ReferenceStack.h) over a whole series: the
// frames are decoded first and not timed, then the first starts the stack and each further one
// is merged, as a run does. Prints the seconds of the arithmetic alone, for whole_run_ratio.sh
// to hold a whole focalis-stack run against.
//
//   build/bin/bench_reference_run [-z ZONE] FRAME...
#include "ReferenceStack.h"
#include "imgtools.h"

#include <QCoreApplication>
#include <QImage>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList names = app.arguments().mid(1);
    int zone = 5;
    if (names.size() >= 2 && names.front() == QLatin1String("-z")) {
        zone = names.at(1).toInt();
        names = names.mid(2);
    }
    if (names.isEmpty() || zone < 1) {
        std::fputs("usage: bench_reference_run [-z ZONE] FRAME...\n", stderr);
        return 2;
    }
    std::vector<QImage> frames;
    for (const QString &name : names) {
        QImage frame;
        if (!LoadImage(name, frame)) {
            std::fprintf(stderr, "bench_reference_run: cannot read %s\n", qPrintable(name));
            return 1;
        }
        frames.push_back(std::move(frame));
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<reference::Stack> stack;
    stack.emplace(frames.front(), zone);
    for (std::size_t k = 1; k < frames.size(); ++k)
        stack->add(frames[k], zone, int(k));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f\n", seconds);
    return 0;
}
