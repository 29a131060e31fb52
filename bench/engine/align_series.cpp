// align_series: a focus series laid onto one geometry as focalis-stack --align lays it, each
// frame written as PNG, so that a peer that does not align (enfuse) merges the same pixels.
//
//   align_series OUT_DIR FRAME...
#include "FrameAligner.h"

#include <QDir>
#include <QImage>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: align_series OUT_DIR FRAME...\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    std::vector<QImage> frames;
    for (int i = 2; i < argc; ++i) {
        frames.push_back(QImage(QString::fromLocal8Bit(argv[i])).convertToFormat(QImage::Format_BGR888));
        if (frames.back().isNull()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    SeriesMeasurer measurer(int(frames.size()));
    for (std::size_t k = 0; k < frames.size(); ++k)
        measurer.Add(frames[k], int(k));
    const SeriesLayout layout(measurer.Finish(), frames.front().size(), AlignSettings{});
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const QString name = out.filePath(QStringLiteral("aligned_%1.png").arg(k, 2, 10, QLatin1Char('0')));
        if (!layout.Lay(frames[k], int(k)).image.save(name)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    return 0;
}
