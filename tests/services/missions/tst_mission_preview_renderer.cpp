/*
 * Checks the renderer that draws a KMZ mission's route onto a 1200 by 900 background and returns
 * PNG bytes, or nothing when the input cannot be drawn. Backgrounds are given as encoded PNG
 * bytes, and results are decoded to RGB32 so single pixels can be compared exactly against fixed
 * colours. When the renderer is given a name, its trace lines are collected through a sink, and
 * the tests check the order and wording of those steps. Further slots check the drawing
 * primitives, the generated background and its cached PNG, and the background-thread entry point,
 * which must match the direct call.
 */
#include "services/missions/mission_preview_renderer.h"
#include "support/kmz_builder.h"
#include "support/task_helpers.h"

#include <QBuffer>
#include <QtTest>

using namespace quorvix;
using quorvix::test::KmzBuilder;
using R = MissionPreviewRenderer;

namespace {

// The solid background the route is drawn on. The colours after it are the exact values the
// renderer must produce; pixels_data ties each one to points on the route, waypoints and point of
// interest.
constexpr QRgb kBackground = qRgb(10, 20, 30);
constexpr QRgb kOutline = qRgb(18, 45, 12);
constexpr QRgb kCore = qRgb(83, 185, 0);
constexpr QRgb kWhite = qRgb(255, 255, 255);
constexpr QRgb kPoiFill = qRgb(135, 206, 250);
constexpr QRgb kPoiOutline = qRgb(20, 60, 160);

// Encodes a uniform image as in-memory PNG bytes, the form in which the renderer takes a
// background. The size may differ from the canvas, to test scaling.
QByteArray solidPng(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Returns an empty image when the renderer returned nothing. Otherwise it converts to RGB32 so
// pixel() values compare directly with qRgb constants.
QImage decoded(const std::optional<QByteArray> &png)
{
    return png ? QImage::fromData(*png).convertToFormat(QImage::Format_RGB32) : QImage();
}

QByteArray kmzOf(const QByteArray &placemarks)
{
    return KmzBuilder::mission(KmzBuilder::waylines(placemarks));
}

// The sink captures this, so a Lines object must outlive every render that writes through its
// sink.
struct Lines {
    QList<QByteArray> lines;
    PreviewTraceSink sink()
    {
        return [this](const QByteArray &line) { lines.append(line); };
    }
};

} // namespace

using PixelList = QList<QPair<QPoint, QRgb>>;
// Lets QTest::addColumn and QFETCH carry a list of (point, colour) pairs.
Q_DECLARE_METATYPE(PixelList)

class TestMissionPreviewRenderer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pixels_data();
    void pixels();
    void farPointOfInterestIsClipped();
    void absent_data();
    void absent();
    void traceLines();
    void backgrounds();
    void generatedBackground();
    void discRule();
    void rendersInBackground();
};

void TestMissionPreviewRenderer::pixels_data()
{
    QTest::addColumn<QByteArray>("placemarks");
    QTest::addColumn<PixelList>("expected");
    // 1518 m east-west: the waypoints land exactly on (60, 450) and (1140, 450).
    QTest::newRow("two waypoints east-west")
        << KmzBuilder::placemark("8.00,47.0") + KmzBuilder::placemark("8.02,47.0")
        << PixelList{{{600, 450}, kCore},     {{600, 457}, kCore},       {{600, 458}, kOutline},
                     {{600, 460}, kOutline},  {{600, 461}, kBackground}, {{60, 450}, kWhite},
                     {{78, 450}, kWhite},     {{79, 450}, kOutline},     {{84, 450}, kOutline},
                     {{36, 450}, kOutline},   {{85, 450}, kCore},        {{35, 450}, kBackground},
                     {{1140, 450}, kWhite},   {{1164, 450}, kOutline},   {{1165, 450}, kBackground},
                     {{1140, 476}, kBackground}};
    // No route; the waypoint and the point of interest both at the centre.
    QTest::newRow("one waypoint with a point of interest")
        << KmzBuilder::placemark("8.0,47.0", KmzBuilder::headingTowardPoi("47.001,8.001,20", 0))
        << PixelList{{{600, 450}, kPoiFill}, {{621, 450}, kPoiOutline}, {{622, 450}, kPoiOutline},
                     {{623, 450}, kPoiOutline}, {{624, 450}, kOutline},  {{625, 450}, kBackground},
                     {{600, 429}, kPoiOutline}, {{605, 445}, kPoiFill},  {{600, 474}, kOutline}, {{600, 475}, kBackground},
                     {{587, 437}, kWhite}};
    // One longitude: x is 600 and the scale is min(1, 780 / dy) = 1 px per metre.
    QTest::newRow("north-south line at one metre per pixel")
        << KmzBuilder::placemark("8.0,47.0") + KmzBuilder::placemark("8.0,47.001")
        << PixelList{{{600, 394}, kWhite}, {{600, 506}, kWhite}, {{600, 450}, kCore}, {{611, 450}, kBackground},
                     {{600, 365}, kBackground}};
}

// Every listed pixel is checked. A mismatch reports the coordinates and both colours as six hex
// digits, with alpha masked off.
void TestMissionPreviewRenderer::pixels()
{
    QFETCH(QByteArray, placemarks);
    QFETCH(PixelList, expected);
    const QImage image = decoded(R::generatePreviewPng(kmzOf(placemarks), solidPng(1200, 900, kBackground), {}));
    QCOMPARE(image.size(), QSize(1200, 900));
    for (const auto &[point, colour] : expected) {
        const QRgb got = image.pixel(point);
        QVERIFY2(got == colour, qPrintable(QStringLiteral("(%1,%2): %3 instead of %4")
                                               .arg(point.x())
                                               .arg(point.y())
                                               .arg(got & 0xffffff, 6, 16, QLatin1Char('0'))
                                               .arg(colour & 0xffffff, 6, 16, QLatin1Char('0'))));
    }
}

// The two renders differ only by the point of interest, so identical images show that a point that
// far off leaves the canvas unchanged instead of failing the render.
void TestMissionPreviewRenderer::farPointOfInterestIsClipped()
{
    // A half-metre diagonal route scales to ~1500 px per metre; a point 89 degrees south
    // lands ~1.5 * 10^10 px away.
    const QByteArray route = KmzBuilder::placemark("8.0,47.0") + KmzBuilder::placemark("8.0000066,47.0000045");
    const QByteArray background = solidPng(1200, 900, kBackground);
    const auto withPoi = R::generatePreviewPng(
        kmzOf(route + KmzBuilder::placemark("8.0,47.0", KmzBuilder::headingTowardPoi("-89,8,0"))), background, {});
    const auto without = R::generatePreviewPng(kmzOf(route + KmzBuilder::placemark("8.0,47.0")), background, {});
    QVERIFY(withPoi && without);
    QCOMPARE(decoded(withPoi), decoded(without));
}

// lastLine is what must follow "ms " in the final trace line. An empty lastLine means no trace
// line at all, as with empty input bytes.
void TestMissionPreviewRenderer::absent_data()
{
    QTest::addColumn<QByteArray>("kmz");
    QTest::addColumn<QByteArray>("lastLine");
    QTest::newRow("empty bytes") << QByteArray() << QByteArray();
    QTest::newRow("not a zip") << QByteArray("garbage") << QByteArray("error: ");
    QTest::newRow("no route")
        << KmzBuilder().add(QStringLiteral("template.kml"), KmzBuilder::templateWithAuthor("a")).build()
        << QByteArray("no waylines.wpml found");
    QTest::newRow("empty route") << KmzBuilder().add(QStringLiteral("waylines.wpml"), {}).build()
                                 << QByteArray("wpml unreadable");
    QTest::newRow("no valid tuple") << kmzOf(KmzBuilder::placemark("x,y") + KmzBuilder::placemark("5"))
                                    << QByteArray("no waypoints found");
    QTest::newRow("malformed route") << KmzBuilder::mission("<kml><Placemark></kml>") << QByteArray("error: ");
    QTest::newRow("huge finite longitude")
        << kmzOf(KmzBuilder::placemark("1e308,47") + KmzBuilder::placemark("-1e308,47")) << QByteArray("error: ");
}

void TestMissionPreviewRenderer::absent()
{
    QFETCH(QByteArray, kmz);
    QFETCH(QByteArray, lastLine);
    Lines trace;
    // The name "m.kmz" turns tracing on, so each failing row also reports the step at which it
    // stopped.
    QVERIFY(!R::generatePreviewPng(kmz, solidPng(1200, 900, kBackground), QStringLiteral("m.kmz"), trace.sink()));
    if (lastLine.isEmpty()) {
        QVERIFY(trace.lines.isEmpty());
        return;
    }
    QVERIFY(!trace.lines.isEmpty());
    const QByteArray last = trace.lines.back();
    QVERIFY2(last.contains("ms " + lastLine), last.constData());
}

// Each line has the form "[PREVIEW][name] <n>ms <step>", in this order. The space and dot in "a
// b.kmz" are escaped for the regex. The render line's out= value must equal the size of the
// returned PNG.
void TestMissionPreviewRenderer::traceLines()
{
    const QByteArray kmz = kmzOf(KmzBuilder::placemark("8.00,47.0") + KmzBuilder::placemark("8.02,47.0"));
    Lines trace;
    const auto png = R::generatePreviewPng(kmz, std::nullopt, QStringLiteral("a b.kmz"), trace.sink());
    QVERIFY(png);
    const QStringList patterns{
        QStringLiteral("start bytes=%1 width=1200 height=900 bezierMax=24").arg(kmz.size()),
        QStringLiteral("zip decode done in \\d+ms"),
        QStringLiteral("find waylines.wpml done in \\d+ms"),
        QStringLiteral("read wpml done in \\d+ms"),
        QStringLiteral("parse waypoints done in \\d+ms \\(count=2\\)"),
        QStringLiteral("render done in \\d+ms \\(out=%1B\\)").arg(png->size()),
        QStringLiteral("total done in \\d+ms"),
    };
    QCOMPARE(trace.lines.size(), patterns.size());
    for (int i = 0; i < patterns.size(); ++i) {
        const QRegularExpression re(QStringLiteral("^\\[PREVIEW\\]\\[a b\\.kmz\\] \\d+ms ") + patterns[i] + '$');
        QVERIFY2(re.match(QString::fromUtf8(trace.lines[i])).hasMatch(), trace.lines[i].constData());
    }

    Lines silent;
    // With an empty name the renderer writes no trace lines even when a sink is given.
    QVERIFY(R::generatePreviewPng(kmz, std::nullopt, {}, silent.sink()));
    QVERIFY(silent.lines.isEmpty());
}

// A 600 by 450 background fills the canvas to both corners. Bytes that are not an image, or no
// background at all, give the generated one. The white centre pixel is the single waypoint.
void TestMissionPreviewRenderer::backgrounds()
{
    const QByteArray kmz = kmzOf(KmzBuilder::placemark("8.0,47.0"));
    // A smaller background is scaled to the canvas.
    const QImage scaled = decoded(R::generatePreviewPng(kmz, solidPng(600, 450, qRgb(200, 100, 50)), {}));
    QCOMPARE(scaled.size(), QSize(1200, 900));
    QCOMPARE(scaled.pixel(0, 0), qRgb(200, 100, 50));
    QCOMPARE(scaled.pixel(1199, 899), qRgb(200, 100, 50));
    // Bytes that are no image fall back to the generated background.
    const QImage fallback = decoded(R::generatePreviewPng(kmz, QByteArray("no image"), {}));
    const QImage generated = R::createBackground().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(fallback.pixel(0, 0), generated.pixel(0, 0));
    QCOMPARE(fallback.pixel(1199, 899), generated.pixel(1199, 899));
    // No background given: the generated one too.
    const QImage none = decoded(R::generatePreviewPng(kmz, std::nullopt, {}));
    QCOMPARE(none.pixel(5, 5), generated.pixel(5, 5));
    QCOMPARE(none.pixel(600, 450), kWhite);
}

// The generated background is the same on every call. g runs from 0 at the top-left to 1 at the
// bottom-right, weighted 0.58 by x and 0.42 by y. At g = 0, green is about 2 below red and blue
// about 9 below; at g = 1, green is about 4 above red and blue about 8 above, within 1.001 for
// rounding.
void TestMissionPreviewRenderer::generatedBackground()
{
    const QImage image = R::createBackground();
    QCOMPARE(image.size(), QSize(1200, 900));
    QCOMPARE(image, R::createBackground());
    for (int y = 0; y < 900; y += 7) {
        for (int x = 0; x < 1200; x += 13) {
            const QColor c = image.pixelColor(x, y);
            const double g = x / 1199.0 * 0.58 + y / 899.0 * 0.42;
            // The grain is the same in all three channels; each rounds on its own.
            QVERIFY(qAbs((c.green() - c.red()) - (6 * g - 2)) <= 1.001);
            QVERIFY(qAbs((c.blue() - c.red()) - (17 * g - 9)) <= 1.001);
        }
    }
    const QColor topLeft = image.pixelColor(0, 0);
    QVERIFY(topLeft.red() >= 230 && topLeft.red() <= 236);
    const QColor bottomRight = image.pixelColor(1199, 899);
    QVERIFY(bottomRight.blue() >= 226 && bottomRight.blue() <= 232);

    QByteArray first = R::getOrCreateBackgroundPng();
    const QByteArray second = R::getOrCreateBackgroundPng();
    QCOMPARE(first, second);
    // Changing a byte in the caller's copy must not change what the next call returns; the cached
    // bytes still decode to the same image as createBackground.
    first[100] = char(first[100] ^ 0xff);
    QCOMPARE(R::getOrCreateBackgroundPng(), second);
    QCOMPARE(QImage::fromData(second).convertToFormat(QImage::Format_RGB32),
             image.convertToFormat(QImage::Format_RGB32));
}

// Radius 3 at (10,10) keeps offsets from -2 to 2, i.e. 25 pixels. (12,12) is at squared distance
// 8, which is inside.
void TestMissionPreviewRenderer::discRule()
{
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(kBackground);
    R::drawDisc(image, 10, 10, 3, kWhite);
    int count = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            count += image.pixel(x, y) == kWhite;
    // Squared distance strictly below 9: the 5 by 5 square, not (13, 10) at exactly 9.
    QCOMPARE(count, 25);
    QCOMPARE(image.pixel(13, 10), kBackground);
    QCOMPARE(image.pixel(12, 12), kWhite);

    // Clipped at the edges, and far-off or overflowing centres draw nothing.
    R::drawDisc(image, -1, -1, 3, kCore);
    QCOMPARE(image.pixel(0, 0), kCore);
    QCOMPARE(image.pixel(2, 0), kBackground);
    // Centres at the qint64 limits must return without overflowing.
    R::drawDisc(image, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 25, kCore);
    R::drawDiamondMarker(image, kCore, 3, std::numeric_limits<qint64>::min(), 5, kCore, 21);
    // Halves round away from zero, and 1e300 is clamped to 2^53.
    QCOMPARE(R::roundPixel(-2.5), qint64(-3));
    QCOMPARE(R::roundPixel(2.5), qint64(3));
    QCOMPARE(R::roundPixel(1e300), qint64(9007199254740992));

    // A line of discs from (2,2) to (6,2): n = 4 discs of radius 1, one pixel each.
    QImage line(10, 5, QImage::Format_RGB32);
    line.fill(kBackground);
    // With radius 1 only the centre pixel of each disc is painted, so the row y = 2 is white from
    // 2 to 6 inclusive and the row above stays untouched.
    R::drawThickLineSegment(line, {2, 2}, {6, 2}, kWhite, 1);
    for (int x = 0; x < 10; ++x)
        QCOMPARE(line.pixel(x, 2) == kWhite, x >= 2 && x <= 6);
    QCOMPARE(line.pixel(4, 1), kBackground);
}

// The background variant must decode to the same image as the direct call, and it must yield
// nothing for empty input.
void TestMissionPreviewRenderer::rendersInBackground()
{
    const QByteArray kmz = kmzOf(KmzBuilder::placemark("8.00,47.0") + KmzBuilder::placemark("8.02,47.0"));
    const QByteArray background = solidPng(1200, 900, kBackground);
    const std::optional<QByteArray> png = quorvix::test::await(
        R::generatePreviewPngInBackground(kmz, background, QString()));
    QVERIFY(png);
    QCOMPARE(decoded(png), decoded(R::generatePreviewPng(kmz, background, {})));
    const std::optional<QByteArray> none = quorvix::test::await(
        R::generatePreviewPngInBackground(QByteArray(), std::nullopt, QStringLiteral("x")));
    QVERIFY(!none);
}

QTEST_GUILESS_MAIN(TestMissionPreviewRenderer)
#include "tst_mission_preview_renderer.moc"
