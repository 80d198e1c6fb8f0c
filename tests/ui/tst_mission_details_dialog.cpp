// ctest-labels: qml
#include "app_entry.h"
#include "quorvix_app.h"
#include "services/locale_settings_controller.h"
#include "support/dialog_window.h"
#include "support/home_fakes.h"
#include "support/kmz_builder.h"
#include "support/map_window.h"
#include "support/task_helpers.h"
#include "support/tile_server.h"
#include "ui/dialogs/preview_image_item.h"
#include "ui/dialogs/qml_dialog_host.h"
#include "ui/map/map_pins.h"
#include "ui/map/mission_map_item.h"
#include "ui/map/tile_network.h"

#include <QBuffer>
#include <QDir>
#include <QNetworkDiskCache>
#include <QPainter>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <cmath>

// Drives the mission details dialog inside a QML dialog layer window. It covers opening the dialog
// from a local KMZ mission through HomePageState, the header labels and preview box, the map fit
// and pins, and closing by button, outside click or window close. Map tiles are generated PNGs
// from a local TileServer, whose address is passed in QUORVIX_TILE_SERVER. One QQmlEngine and
// QuorvixApp serve the whole case. init builds a fresh server, fixture, dialog host and state for
// each test, and cleanup closes every dialog and awaits any pending opening before tearing them
// down.
Q_IMPORT_QML_PLUGIN(QuorvixPlugin)

using namespace quorvix;
using namespace quorvix::map;
using namespace quorvix::test;

namespace {

// "lon,lat[,height]" placemarks with their indexes; `extra` goes into the placemark at that index.
QByteArray placemarks(const QList<QByteArray> &tuples, const QHash<int, QByteArray> &extra = {})
{
    QByteArray out;
    for (int i = 0; i < tuples.size(); ++i) {
        // Parts are longitude, latitude and an optional height.
        const QList<QByteArray> parts = tuples[i].split(',');
        QByteArray inner = "<wpml:index>" + QByteArray::number(i) + "</wpml:index>";
        // Only a third part adds executeHeight; without it the waypoint has no height, which
        // oneWaypoint relies on.
        if (parts.size() > 2)
            inner += "<wpml:executeHeight>" + parts[2] + "</wpml:executeHeight>";
        // value() returns an empty array for indexes without extra, so those add nothing.
        inner += extra.value(i);
        // The first two parts are rejoined as the placemark's coordinates.
        out += KmzBuilder::placemark(parts[0] + ',' + parts[1], inner);
    }
    return out;
}

QByteArray kmzOf(const QByteArray &placemarkXml)
{
    return KmzBuilder::mission(KmzBuilder::waylines(placemarkXml));
}

QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    // The buffer writes straight into png, which holds the encoded image once save returns.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A few map-like tiles: a pale ground with roads and blocks, in four tints.
QList<QByteArray> generatedTiles()
{
    QList<QByteArray> tiles;
    const QColor grounds[] = {QColor(0xf2, 0xef, 0xe9), QColor(0xe8, 0xf0, 0xdc), QColor(0xee, 0xec, 0xe4),
                              QColor(0xdd, 0xea, 0xd0)};
    int variant = 0;
    for (const QColor &ground : grounds) {
        QImage image(256, 256, QImage::Format_RGB32);
        image.fill(ground);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xd9, 0xd0, 0xc9));
        for (int i = 0; i < 4; ++i)
            painter.drawRect(20 + 60 * i, 30 + 17 * ((i + variant) % 3), 34, 40 + 10 * (i % 2));
        painter.setBrush(QColor(0xaa, 0xd3, 0xdf));
        // Only odd variants, 1 and 3, get the ellipse.
        if (variant % 2)
            painter.drawEllipse(QPointF(190, 200), 40, 22);
        painter.setPen(QPen(QColor(0xff, 0xff, 0xff), 7));
        // The road positions also shift with variant.
        painter.drawLine(0, 128 + 20 * variant, 256, 110 + 10 * variant);
        painter.drawLine(96 - 10 * variant, 0, 120, 256);
        painter.setPen(QPen(QColor(0xf7, 0xc9, 0x8a), 4));
        painter.drawLine(0, 240 - 30 * variant, 256, 200);
        painter.end();
        tiles.append(pngOf(image));
        ++variant;
    }
    return tiles;
}

// A 60-waypoint survey: 6 lines of 10 going back and forth, heights from 40 m, and two
// points of interest that some waypoints face.
QByteArray surveyKmz()
{
    QList<QByteArray> tuples;
    QHash<int, QByteArray> extra;
    for (int line = 0; line < 6; ++line)
        for (int i = 0; i < 10; ++i) {
            // Odd lines run right to left, so consecutive waypoints snake back and forth.
            const int column = line % 2 == 0 ? i : 9 - i;
            const double lat = 46.9480 + line * 0.00065;
            const double lon = 7.4440 + column * 0.0011;
            // Heights cycle from 40 to 44 by (line·10 + i) mod 5.
            tuples.append(QByteArray::number(lon, 'f', 7) + ',' + QByteArray::number(lat, 'f', 7) + ','
                          + QByteArray::number(40 + (line * 10 + i) % 5));
        }
    // Every fourth waypoint, 15 in all, faces a point of interest: the first POI below index 30,
    // the second from index 30 on.
    for (int i = 0; i < 60; i += 4)
        extra.insert(i, i < 30 ? KmzBuilder::headingTowardPoi("46.9492,7.4480,0", 0)
                               : KmzBuilder::headingTowardPoi("46.9505,7.4510,0", 1));
    return kmzOf(placemarks(tuples, extra));
}

QRectF sceneRect(QQuickItem *item)
{
    // Maps the item's own rectangle into window coordinates, so items under different parents can
    // be compared.
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

} // namespace

class MissionDetailsDialogTest : public QObject {
    Q_OBJECT

private:
    // A window of this size in the root window's theme, with the dialog layer over a home
    // screen state whose dialogs go to it.
    void openWindow(QSize size)
    {
        QString error;
        // Builds the layer from the shared engine over this test's host; on failure, error carries
        // the reason into the message.
        m_window = createDialogLayerWindow(*m_engine, m_host.get(), &error);
        QVERIFY2(m_window, qPrintable(error));
        m_window->resize(size);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    LocalMission writeMission(const QString &name, const QByteArray &content)
    {
        // The file is written under the fixture's missions folder. The LocalMission gets a fixed
        // modification time rather than the file's own.
        const QString path = m_fixture->dir.filePath(QStringLiteral("missions/") + name);
        writeTestFile(path, content);
        return LocalMission{name, path, QDateTime::fromSecsSinceEpoch(1704164646), std::nullopt, std::nullopt};
    }
    // Starts the opening and waits until the dialog is shown and its map fitted.
    QObject *openDetails(const LocalMission &mission)
    {
        // The opening's task is stored so that closedAndDone or cleanup can await it later.
        m_opening.emplace(detail::completed(m_state->showLocalMissionDetails(mission)));
        QObject *dialog = nullptr;
        // Shown means the dialog exists, reports opened, has its map, and the map's constraints
        // are armed.
        const bool shown = spinUntil([&] {
            dialog = m_window->findChild<QObject *>(QStringLiteral("missionDetailsDialog"));
            MissionMapItem *map = dialog ? mapOf(dialog) : nullptr;
            return dialog && dialog->property("opened").toBool() && map && map->constraintsArmed();
        });
        // Returns null on timeout, so the caller's QVERIFY fails at the call.
        return shown ? dialog : nullptr;
    }
    static MissionMapItem *mapOf(QObject *dialog)
    {
        return qobject_cast<MissionMapItem *>(dialog->property("map").value<QObject *>());
    }
    static QQuickItem *child(QObject *dialog, const char *name)
    {
        return dialog->findChild<QQuickItem *>(QString::fromLatin1(name));
    }
    bool closedAndDone()
    {
        // First the dialog object must be gone from the window.
        if (!spinUntil([&] { return !m_window->findChild<QObject *>(QStringLiteral("missionDetailsDialog")); }))
            return false;
        // Then the opening task must finish with true, and both the state's and the host's open
        // counts must be back to 0.
        const bool done = await(std::move(*m_opening));
        m_opening.reset();
        return done && m_state->openMissionDetailsDialogs == 0 && m_host->openCount() == 0;
    }

    QTemporaryDir m_runtime;
    std::unique_ptr<LocaleSettingsController> m_locale;
    std::unique_ptr<QuorvixApp> m_app;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<TileServer> m_server;
    std::unique_ptr<HomeFixture> m_fixture;
    std::unique_ptr<QmlDialogHost> m_host;
    std::unique_ptr<HomePageState> m_state;
    std::unique_ptr<QQuickWindow> m_window;
    // The task from the last openDetails, empty when none is pending.
    std::optional<QCoro::Task<bool>> m_opening;

private Q_SLOTS:
    void initTestCase()
    {
        // A private runtime folder for the process, removed together with m_runtime.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        m_locale = LocaleSettingsController::load(
            [] { return LocaleSettingsController::FolderResolution{std::nullopt, QStringLiteral("not needed")}; });
        m_app = std::make_unique<QuorvixApp>(m_locale.get());
        m_engine = std::make_unique<QQmlEngine>();
        prepareQmlEngine(m_engine.get());
    }
    void cleanupTestCase()
    {
        // Torn down in the reverse order of creation.
        m_engine.reset();
        m_app.reset();
        m_locale.reset();
    }
    void init()
    {
        m_server = std::make_unique<TileServer>();
        // Each test gets its own tile server. TileNetwork is reset after the address is set, and
        // its disk cache is emptied, so no earlier tile is reused.
        m_server->setPngs(generatedTiles());
        qputenv("QUORVIX_TILE_SERVER", m_server->address().toUtf8());
        TileNetwork::resetForTests();
        if (QNetworkDiskCache *disk = TileNetwork::instance().diskCache())
            disk->clear();
        m_fixture = std::make_unique<HomeFixture>();
        m_host = std::make_unique<QmlDialogHost>();
        HomeServices services = m_fixture->services();
        // The fixture's services are used with the real QML host in place of its fake dialogs, so
        // the state's dialogs reach the layer.
        services.dialogs = m_host.get();
        m_state = std::make_unique<HomePageState>(services);
        m_state->appVersion = QStringLiteral("1.7.1+260511");
    }
    void cleanup()
    {
        // Closes every dialog the host allows, then awaits the opening those closes ended.
        while (m_host->canCloseTop())
            m_host->closeTop();
        if (m_opening) {
            await(std::move(*m_opening));
            m_opening.reset();
        }
        // The layer answers from a dialog's closed handler: the window stays until then.
        if (m_window)
            QVERIFY(spinUntil([&] { return !m_window->findChild<QObject *>(QStringLiteral("missionDetailsDialog")); }));
        // The rest is torn down in the reverse order of creation.
        m_window.reset();
        m_state.reset();
        m_host.reset();
        m_fixture.reset();
        TileNetwork::resetForTests();
        m_server.reset();
    }

    // The size kept from the window's edges; the header's texts exactly as in the file,
    // the counts, the placeholder without a preview; the close button and a click outside
    // each close it.
    void headerAndClosing()
    {
        openWindow(QSize(1280, 720));
        // Three waypoints with heights, the second facing one POI, give the counts 3 and 1.
        const QByteArray kmz = kmzOf(placemarks({"7.44,46.95,30", "7.45,46.951,31", "7.46,46.95,32"},
                                                {{1, KmzBuilder::headingTowardPoi("46.9505,7.45,0", 0)}}));
        // The name contains markup, so the PlainText check proves it is shown literally.
        const LocalMission mission = writeMission(QStringLiteral("<b>x</b>.kmz"), kmz);
        QObject *dialog = openDetails(mission);
        QVERIFY(dialog);
        // The dialog is 1220 × 672 in a 1280 × 720 window, which is 60 px narrower and 48 px
        // shorter.
        QCOMPARE(dialog->property("width").toReal(), 1220.0);
        QCOMPARE(dialog->property("height").toReal(), 672.0);
        QCOMPARE(m_state->openMissionDetailsDialogs, 1);

        const struct {
            const char *name;
            QString text;
        } labels[] = {
            {"titleLabel", QStringLiteral("<b>x</b>.kmz")},
            {"pathLabel", QStringLiteral("Path: ") + mission.path},
            {"modifiedLabel", QStringLiteral("Modified at: ") + m_state->formatDateTimeExact(mission.modified)},
            {"waypointsLabel", QStringLiteral("Waypoints: 3")},
            {"poisLabel", QStringLiteral("POI: 1")},
        };
        for (const auto &label : labels) {
            QQuickItem *item = child(dialog, label.name);
            QVERIFY2(item, label.name);
            QCOMPARE(item->property("text").toString(), label.text);
            // Every label must be plain text, so names and paths are never read as markup.
            QCOMPARE(item->property("textFormat").toInt(), int(Qt::PlainText));
        }
        QCOMPARE(child(dialog, "pathLabel")->property("maximumLineCount").toInt(), 2);
        auto *preview = qobject_cast<PreviewImageItem *>(child(dialog, "preview"));
        // Without preview bytes the preview has no image, and the placeholder shows in its 180 ×
        // 120 box.
        QVERIFY(preview && !preview->hasImage());
        QVERIFY(child(dialog, "previewPlaceholder")->isVisible());
        QCOMPARE(preview->size(), QSizeF(180, 120));

        // The map fills the dialog below the header.
        MissionMapItem *map = mapOf(dialog);
        const QRectF mapRect = sceneRect(map);
        const QRectF dialogRect = sceneRect(dialog->property("contentItem").value<QQuickItem *>());
        // The map starts below the preview, ends at the content's bottom and spans its full width.
        QVERIFY(mapRect.top() > sceneRect(preview).bottom());
        QCOMPARE(mapRect.bottom(), dialogRect.bottom());
        QCOMPARE(mapRect.width(), dialogRect.width());

        QQuickItem *close = child(dialog, "closeButton");
        // Clicks the close button's centre in window coordinates.
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, sceneRect(close).center().toPoint());
        QVERIFY(closedAndDone());

        dialog = openDetails(mission);
        QVERIFY(dialog);
        // The point (10, 10) lies outside the dialog, which is kept inside the window's edges.
        QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(closedAndDone());
        QVERIFY(m_fixture->snacks.shown.isEmpty());
    }

    // A preview handed to the host is shown whole inside its box.
    void previewContained()
    {
        openWindow(QSize(1280, 720));
        QImage wide(400, 100, QImage::Format_RGB32);
        wide.fill(Qt::red);
        MissionDetailsData details;
        details.waypoints = {waypointAt(46.95, 7.44)};
        // Opening through the host bypasses HomePageState, so the title, details and preview bytes
        // are passed by hand.
        auto answer = m_host->open(QStringLiteral("missionDetails"),
                                   {{QStringLiteral("previewBytes"), pngOf(wide)},
                                    {QStringLiteral("missionTitle"), QStringLiteral("p.kmz")},
                                    {QStringLiteral("details"), QVariant::fromValue(details)}});
        QObject *dialog = nullptr;
        QVERIFY(spinUntil([&] { return dialog = m_window->findChild<QObject *>(QStringLiteral("missionDetailsDialog")); }));
        auto *preview = qobject_cast<PreviewImageItem *>(child(dialog, "preview"));
        // The preview image may arrive after the dialog, hence the wait.
        QVERIFY(spinUntil([&] { return preview->hasImage(); }));
        QVERIFY(!child(dialog, "previewPlaceholder")->isVisible());
        // A 400 × 100 image fitted into 180 × 120 scales by 180/400 = 0.45 to 180 × 45. It is
        // centred vertically at (120 − 45)/2 = 37.5.
        QCOMPARE(preview->imageRect(), QRectF(0, 37.5, 180, 45));
        QCOMPARE(mapOf(dialog)->waypointCount(), 1);
        m_host->closeTop();
        // Closing with closeTop answers with an invalid QVariant.
        QVERIFY(!await(std::move(answer)).isValid());
    }

    // One waypoint without a height: its pin alone, no route, the view fitted to the point
    // +- 0.002 degrees.
    void oneWaypoint()
    {
        openWindow(QSize(1280, 720));
        // A single placemark with no height part.
        QObject *dialog = openDetails(writeMission(QStringLiteral("one.kmz"), kmzOf(placemarks({"151.2153,-33.8568"}))));
        QVERIFY(dialog);
        MissionMapItem *map = mapOf(dialog);
        QCOMPARE(map->waypointCount(), 1);
        QCOMPARE(map->details().waypoints.first().height, std::nullopt);
        // A missing height shows as "-" in the pin label.
        QCOMPARE(waypointPinAltitude(map->details().waypoints.first().height), QStringLiteral("Alt: - m"));

        // The visible box must contain the point ± 0.002°, for example −33.8568 ± 0.002 gives
        // −33.8548 and −33.8588.
        const ViewBox visible = map->camera().visibleBox();
        QVERIFY(visible.north >= -33.8548 && visible.south <= -33.8588);
        QVERIFY(visible.east >= 151.2173 && visible.west <= 151.2133);
        // The corners of the ± 0.002° box in map pixels, checked against a 10 px padding within
        // half a pixel.
        const QPointF nw = map->toScreen(-33.8548, 151.2133);
        const QPointF se = map->toScreen(-33.8588, 151.2173);
        // The box touches the padding on one axis and stays inside it on the other.
        QVERIFY(std::fabs(std::min(nw.y(), map->height() - se.y()) - 10) < 0.5
                || std::fabs(std::min(nw.x(), map->width() - se.x()) - 10) < 0.5);

        // Waits for the fade-in to finish, so the grab shows the colours at full strength.
        QTRY_VERIFY(dialog->property("opacity").toReal() == 1.0);
        const QImage image = m_window->grabWindow().convertToFormat(QImage::Format_ARGB32);
        const QPointF anchor = map->mapToScene(map->toScreen(-33.8568, 151.2153));
        // The test expects the pin colour 4 px above the waypoint's anchor.
        QVERIFY(closeColour(image.pixel(anchor.toPoint() - QPoint(0, 4)), kWaypointPinColor));
        // 30 px left, right and below the anchor show no route colour (tolerance 40), because one
        // waypoint draws no route.
        for (const QPoint side : {QPoint(30, 0), QPoint(-30, 0), QPoint(0, 30)})
            QVERIFY(!closeColour(image.pixel(anchor.toPoint() + side), kRouteColor, 40));
    }

    // A (0, 0) waypoint and one far away count as waypoints but stay out of the first view.
    void strayWaypointsLeftOutOfTheFirstView()
    {
        openWindow(QSize(1280, 720));
        // The third waypoint is (0, 0), and the sixth lies about 0.45° north of the rest.
        const QByteArray kmz = kmzOf(placemarks({"7.440,46.950,30", "7.445,46.951,30", "0,0,30", "7.450,46.952,30",
                                                 "7.455,46.953,30", "7.450,47.400,30"}));
        QObject *dialog = openDetails(writeMission(QStringLiteral("stray.kmz"), kmz));
        QVERIFY(dialog);
        MissionMapItem *map = mapOf(dialog);
        // Both stray points still count toward the total.
        QCOMPARE(map->waypointCount(), 6);
        QCOMPARE(child(dialog, "waypointsLabel")->property("text").toString(), QStringLiteral("Waypoints: 6"));
        const ViewBox visible = map->camera().visibleBox();
        // The first view stays around the four clustered points, far from either stray.
        QVERIFY(visible.south > 46.94 && visible.north < 46.97);
        QVERIFY(visible.west > 7.43 && visible.east < 7.47);
    }

    // Closing the window while the dialog is open closes the dialog and keeps the window;
    // closing it again exits.
    void exitRequestClosesTheDialog()
    {
        openWindow(QSize(1280, 720));
        int quits = 0;
        AppLifecycleListener::Callbacks callbacks;
        HomePageState *state = m_state.get();
        // Exit requests from the listener go to the state's onExitRequested.
        callbacks.onExitRequested = [state] { return state->onExitRequested(); };
        m_state->lifecycleListener = std::make_unique<AppLifecycleListener>(std::move(callbacks));
        // quits counts calls to the quit function instead of ending the test process.
        m_state->lifecycleListener->setQuitFunction([&] { ++quits; });
        m_state->lifecycleListener->attachWindow(m_window.get());

        QVERIFY(openDetails(writeMission(QStringLiteral("m.kmz"), kmzOf(placemarks({"7.44,46.95", "7.45,46.95"})))));
        // The first close ends the open dialog; the window stays visible and nothing quits.
        m_window->close();
        QVERIFY(closedAndDone());
        QVERIFY(m_window->isVisible());
        QCOMPARE(quits, 0);

        m_window->close();
        // With no dialog open, the second close quits, possibly after queued events, hence QTRY.
        QTRY_COMPARE(quits, 1);
    }

    // QUORVIX_SCREENSHOT_DIR=<folder>: the dialog on a survey, for a look under a real X server.
    void screenshot()
    {
        const QString folder = qEnvironmentVariable("QUORVIX_SCREENSHOT_DIR");
        // Skipped unless a folder is given, because this test only produces images.
        if (folder.isEmpty())
            QSKIP("QUORVIX_SCREENSHOT_DIR not set");
        openWindow(QSize(1280, 800));
        QObject *dialog = openDetails(writeMission(QStringLiteral("Survey north field 2024-05.kmz"), surveyKmz()));
        QVERIFY(dialog);
        MissionMapItem *map = mapOf(dialog);
        QCOMPARE(map->waypointCount(), 60);
        QCOMPARE(map->poiCount(), 2);
        // Allows up to 10 s for every tile to arrive and some to be prepared, then waits for the
        // pins.
        QTRY_VERIFY_WITH_TIMEOUT(map->tileProvider()->pendingCount() == 0 && map->preparedTileCount() > 0, 10000);
        QTRY_VERIFY(!map->pinsPending());
        QTest::qWait(400);
        QDir().mkpath(folder);
        QVERIFY(m_window->grabWindow().save(folder + QStringLiteral("/mission_details_dialog.png")));

        // The header with a wide preview (as the device renders them) and a long path.
        const QVariant details = map->detailsVariant();
        m_host->closeTop();
        QVERIFY(closedAndDone());
        QImage wide(320, 180, QImage::Format_RGB32);
        wide.fill(QColor(0x3b, 0x6e, 0x8f));
        QPainter painter(&wide);
        painter.fillRect(QRect(0, 120, 320, 60), QColor(0x6b, 0x8e, 0x4e));
        painter.end();
        // Opened through the host with a preview and a path long enough to reach a third line
        // against pathLabel's two-line limit.
        auto answer = m_host->open(
            QStringLiteral("missionDetails"),
            {{QStringLiteral("previewBytes"), pngOf(wide)},
             {QStringLiteral("missionTitle"), QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001")},
             {QStringLiteral("modifiedText"), QStringLiteral("2024-05-02 14:03:27")},
             {QStringLiteral("path"), QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint/"
                                                     "0A1B2C3D-0000-4000-8000-000000000001/0A1B2C3D-0000-4000-8000-"
                                                     "000000000001.kmz and a little more to reach a third line of text")},
             {QStringLiteral("details"), details}});
        QObject *next = nullptr;
        QVERIFY(spinUntil([&] {
            next = m_window->findChild<QObject *>(QStringLiteral("missionDetailsDialog"));
            return next && next->property("opened").toBool() && !mapOf(next)->pinsPending()
                && mapOf(next)->tileProvider()->pendingCount() == 0;
        }));
        QTest::qWait(300);
        QVERIFY(m_window->grabWindow().save(folder + QStringLiteral("/mission_details_dialog_preview.png")));
        m_host->closeTop();
        // The host answers the closed dialog with an invalid QVariant.
        QVERIFY(!await(std::move(answer)).isValid());
    }
};

QTEST_MAIN(MissionDetailsDialogTest)
#include "tst_mission_details_dialog.moc"
