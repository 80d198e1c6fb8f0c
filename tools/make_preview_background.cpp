// Writes the background asset of the mission preview: the renderer's own generated
// background, encoded as JPEG. The asset in asset/branding/ comes from this program; run it
// again when the generated background changes:
//   make_preview_background asset/branding/preview_background_1200x900.jpg
#include "services/missions/mission_preview_renderer.h"

#include <QCoreApplication>
#include <QImageWriter>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_preview_background <output.jpg>\n");
        return 2;
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[1]), "jpeg");
    writer.setQuality(92);
    writer.setOptimizedWrite(true);
    if (!writer.write(quorvix::MissionPreviewRenderer::createBackground())) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
