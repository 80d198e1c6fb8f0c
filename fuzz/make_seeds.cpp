// Writes the fuzzers' seed corpus: a few fixture KMZs and bare route and template texts.
#include "support/kmz_builder.h"

#include <QDir>
#include <QFile>

#include <cstdio>

using quorvix::test::KmzBuilder;

int main(int argc, char **argv)
{
    // Exactly one argument, the output folder, is accepted; anything else prints usage and exits
    // with 2, apart from the 1 of a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <folder>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath on "." creates the folder and any missing parents, and also succeeds when it already
    // exists.
    if (!dir.mkpath(QStringLiteral(".")))
        return 1;
    // One route with two placemarks. The first is a single point with an index, an execute height
    // and a heading toward a point of interest; the second has two coordinate lines and only a
    // height.
    const QByteArray route = KmzBuilder::waylines(
        KmzBuilder::placemark("8.1,47.1,30", "<wpml:index>0</wpml:index><wpml:executeHeight>60</wpml:executeHeight>"
                                             + KmzBuilder::headingTowardPoi("47.2,8.2,10", 0))
        + KmzBuilder::placemark("8.2,47.2\n8.3,47.3", "<wpml:height>5</wpml:height>"
                                                      + KmzBuilder::headingTowardPoi("47.3,8.4")));
    const QByteArray templateKml = KmzBuilder::templateWithAuthor("DJI Fly");
    // The same route and template go into several archive shapes: a built mission, one assembled
    // entry by entry with a folder and an empty resource, and one whose template has no author.
    const QList<QPair<QString, QByteArray>> seeds{
        {QStringLiteral("mission.kmz"), KmzBuilder::mission(route, templateKml)},
        {QStringLiteral("stored.kmz"), KmzBuilder()
                                           .addFolder(QStringLiteral("wpmz"))
                                           .addStored(QStringLiteral("wpmz/template.kml"), templateKml)
                                           .addStored(QStringLiteral("wpmz/waylines.wpml"), route)
                                           .add(QStringLiteral("wpmz/res/empty.bin"), {})
                                           .build()},
        {QStringLiteral("no_author.kmz"),
         KmzBuilder::mission(route, "<kml xmlns:wpml=\"x\"><Document><name>n</name></Document></kml>")},
        {QStringLiteral("waylines.wpml"), route},
        {QStringLiteral("template.kml"), templateKml},
    };
    for (const auto &[name, bytes] : seeds) {
        QFile file(dir.filePath(name));
        // A short write fails the same as an open error; the first failure returns 1 and leaves
        // earlier seeds written.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
