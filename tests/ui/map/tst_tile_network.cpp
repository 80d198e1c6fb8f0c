/*
 * Exercises the shared tile network and the tile providers against a local tile server: the
 * request path and user agent, the memory and disk caches shared by later providers, aborting
 * replies when a map is destroyed, staying usable on failing or slow servers, running without a
 * disk cache, and the retry pauses for failed tiles. init starts a fresh server, points the tile
 * server variable at its address, resets the network and clears its disk cache. cleanup resets the
 * network before the server goes away. initTestCase sets XDG_RUNTIME_DIR to a temporary folder,
 * which is where the disk cache is expected to live.
 */
#include "core/clock.h"
#include "support/map_window.h"
#include "support/tile_server.h"
#include "ui/map/tile_network.h"

#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QtTest>

#include <unistd.h>

using namespace quorvix;
using namespace quorvix::map;
using quorvix::test::MapWindow;
using quorvix::test::TileServer;

namespace {

MissionDetailsData twoWaypoints()
{
    MissionDetailsData details;
    details.waypoints = {test::waypointAt(46.95, 7.44), test::waypointAt(46.95, 7.46)};
    return details;
}

// Turns a request path back into a key: "/14/8529/5765.png" loses ".png", splits on '/' while
// dropping the empty leading part, and gives 14, 8529, 5765 in the key's field order; a missing
// part becomes 0.
TileKey keyOfPath(const QString &path)
{
    const QStringList parts = QString(path).remove(QStringLiteral(".png")).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return {parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt()};
}

} // namespace

class TestTileNetwork : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void requestCarriesUserAgentAndPath();
    void laterMapsUseTheCaches();
    void mapGoneMidLoadAbortsItsReplies();
    void failuresLeaveTheMapUsable_data();
    void failuresLeaveTheMapUsable();
    void memoryOnlyWithoutThePrivateFolder();
    void failedTileComesBack();

private:
    // Used as XDG_RUNTIME_DIR for the whole run; memoryOnlyWithoutThePrivateFolder points the
    // variable elsewhere and then back here.
    QTemporaryDir m_runtime;
    std::unique_ptr<TileServer> m_server;
};

void TestTileNetwork::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestTileNetwork::init()
{
    m_server = std::make_unique<TileServer>();
    qputenv("QUORVIX_TILE_SERVER", m_server->address().toUtf8());
    TileNetwork::resetForTests();
    // The disk cache lives in the runtime folder across tests, so clearing it keeps an earlier
    // test's tiles from answering this test's requests.
    if (QNetworkDiskCache *disk = TileNetwork::instance().diskCache())
        disk->clear();
}

void TestTileNetwork::cleanup()
{
    TileNetwork::resetForTests();
    m_server.reset();
}

void TestTileNetwork::requestCarriesUserAgentAndPath()
{
    TileNetwork &network = TileNetwork::instance();
    QVERIFY(network.diskCache());
    // 300 × 1024 × 1024 bytes.
    QCOMPARE(network.diskCache()->maximumCacheSize(), 314572800);
    QCOMPARE(QDir(network.diskCache()->cacheDirectory()).absolutePath(),
             QDir(m_runtime.filePath(QStringLiteral("quorvix/quorvix_tile_cache"))).absolutePath());
    // Masking the group and other read and write bits must leave nothing set: only the owner may
    // use the cache folder.
    QCOMPARE(QFileInfo(m_runtime.filePath(QStringLiteral("quorvix/quorvix_tile_cache"))).permissions()
                 & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());

    TileProvider provider;
    const TileKey key{14, 8529, 5765};
    provider.request({key});
    QTRY_VERIFY(provider.tile(key));
    QCOMPARE(provider.tile(key)->size(), QSize(256, 256));
    // A key is fetched as /zoom/x/y.png in the key's field order, with exactly one request.
    QCOMPARE(m_server->paths(), QStringList{QStringLiteral("/14/8529/5765.png")});
    const QByteArray userAgent = m_server->userAgents().value(0);
    QVERIFY2(userAgent.startsWith("QuorvixMap/") && userAgent.endsWith(" (com.tellomar.quorvix)")
                 && !userAgent.contains("  "),
             userAgent.constData());
    QCOMPARE(userAgent, TileNetwork::userAgent());
    // One manager for the process.
    QCOMPARE(TileNetwork::instance().manager(), network.manager());
}

void TestTileNetwork::laterMapsUseTheCaches()
{
    const TileKey key{15, 17060, 11530};
    {
        TileProvider first;
        first.request({key});
        QTRY_VERIFY(first.tile(key));
    }
    // The first provider is destroyed at the end of the block above, and the server has seen one
    // request.
    QCOMPARE(m_server->requestCount(), 1);

    // The next map finds the decoded tile in memory ...
    TileProvider second;
    second.request({key});
    QVERIFY(second.tile(key));
    QCOMPARE(second.pendingCount(), 0);

    // ... and once that is gone, on disk: the server hears nothing new.
    TileNetwork::instance().clearMemoryCache();
    TileProvider third;
    third.request({key});
    // Not there at once, so it is not in memory, yet it arrives below while the server count stays
    // at 1, which means it came from disk.
    QVERIFY(!third.tile(key));
    QTRY_VERIFY(third.tile(key));
    QCOMPARE(m_server->requestCount(), 1);
}

void TestTileNetwork::mapGoneMidLoadAbortsItsReplies()
{
    // Hold mode leaves connections open with no answer, so the map is destroyed while its replies
    // are still pending.
    m_server->setMode(TileServer::Mode::Hold);
    MapWindow window(twoWaypoints());
    QVERIFY(window.show());
    QTRY_VERIFY(m_server->requestCount() > 0 && m_server->waitingConnections() > 0);
    QVERIFY(window.map()->tileProvider()->pendingCount() > 0);

    window.destroyMap();
    // Aborted replies close their connections.
    QTRY_COMPARE(m_server->waitingConnections(), 0);
    m_server->setMode(TileServer::Mode::Png);
    m_server->answerHeld();
    // The held requests are answered only after the abort; the 100 ms wait lets any late reply be
    // handled before the caches are checked for every path the server saw.
    QTest::qWait(100);
    // No late answer reached a cache on the dead map's behalf.
    for (const QString &path : m_server->paths())
        QVERIFY2(!TileNetwork::instance().cachedTile(keyOfPath(path)), qPrintable(path));
}

void TestTileNetwork::failuresLeaveTheMapUsable_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("tilesArrive");

    QTest::newRow("404") << int(TileServer::Mode::NotFound) << 0 << false;
    QTest::newRow("garbage bytes") << int(TileServer::Mode::Garbage) << 0 << false;
    // The 700 ms delay leaves a window in which tiles are still pending, and that window is
    // checked below.
    QTest::newRow("slow server") << int(TileServer::Mode::Png) << 700 << true;
}

void TestTileNetwork::failuresLeaveTheMapUsable()
{
    QFETCH(int, mode);
    QFETCH(int, delayMs);
    QFETCH(bool, tilesArrive);

    m_server->setMode(TileServer::Mode(mode));
    m_server->setDelayMs(delayMs);
    m_server->setColor(QColor(0x20, 0x40, 0xc0));
    MapWindow window(twoWaypoints());
    MissionMapItem *map = window.map();
    QVERIFY(window.show());
    QTRY_VERIFY(m_server->requestCount() > 0);

    const auto routeShows = [&] {
        const QPointF a = map->toScreen(46.95, 7.44), b = map->toScreen(46.95, 7.46);
        return test::closeColour(window.grab().pixel(((a + b) / 2).toPoint()), kRouteColor);
    };
    if (delayMs > 0) {
        // Still waiting for the server: background, route, nothing reported.
        QVERIFY(map->tileProvider()->pendingCount() > 0);
        QVERIFY(routeShows());
        QVERIFY(test::closeColour(window.grab().pixel(10, 10), map->backgroundColor().rgb()));
    }
    // The long timeout covers the delayed row.
    QTRY_COMPARE_WITH_TIMEOUT(map->tileProvider()->pendingCount(), 0, 10000);
    const int requests = m_server->requestCount();
    // In the failing rows each request counts as one failed tile.
    QCOMPARE(map->tileProvider()->failedCount(), tilesArrive ? 0 : requests);
    QVERIFY(routeShows());
    const QRgb corner = window.grab().pixel(10, 10);
    QVERIFY2(test::closeColour(corner, tilesArrive ? qRgb(0x20, 0x40, 0xc0) : map->backgroundColor().rgb()),
             qPrintable(QString::number(corner, 16)));

    // Input still works, and a failed tile is not asked for again by this map.
    const double zoom = map->zoom();
    QWheelEvent wheel(QPointF(400, 300), window.window().mapToGlobal(QPointF(400, 300)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window.window(), &wheel);
    QVERIFY(map->zoom() > zoom);
    // Going back to the earlier zoom makes the same tiles wanted again; the failure count must
    // then stay equal to the request count.
    map->moveCamera(map->centerLatitude(), map->centerLongitude(), zoom);
    window.grab();
    QTest::qWait(50);
    if (!tilesArrive)
        QCOMPARE(map->tileProvider()->failedCount(), requests);
}

void TestTileNetwork::memoryOnlyWithoutThePrivateFolder()
{
    // Both candidate folders are symlinks, which are refused.
    QTemporaryDir elsewhere;
    QTemporaryDir runtime, tmp;
    // Both candidate folders, runtime/quorvix and tmp/quorvix-<euid>, are links to one other
    // folder, so creating the cache through either would show up there.
    QVERIFY(QFile::link(elsewhere.path(), runtime.filePath(QStringLiteral("quorvix"))));
    QVERIFY(QFile::link(elsewhere.path(), tmp.filePath(QStringLiteral("quorvix-%1").arg(::geteuid()))));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    TileNetwork::resetForTests();
    // The results are only recorded here; the checks come after the variables are restored,
    // because a failing QVERIFY returns at once and would leave them pointing at these temporary
    // folders.
    const bool hasDisk = TileNetwork::instance().diskCache() != nullptr;
    const bool folderMade = QDir(elsewhere.filePath(QStringLiteral("quorvix_tile_cache"))).exists();

    TileProvider provider;
    const TileKey key{3, 4, 2};
    provider.request({key});
    // Even without a disk cache, the tile must still load within 5 s.
    const bool loaded = QTest::qWaitFor([&] { return provider.tile(key) != nullptr; }, 5000);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    if (oldTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
    QVERIFY(!hasDisk);
    QVERIFY(!folderMade);
    QVERIFY(loaded);
}

// A tile that failed for a passing reason is asked again while it is wanted, after 10 s,
// then 20 s, one request at a time; one the server refuses for good is not.
void TestTileNetwork::failedTileComesBack()
{
    using namespace std::chrono_literals;
    FakeClock clock;
    ScopedClock scoped(&clock);
    m_server->setMode(TileServer::Mode::Unavailable);
    TileProvider provider;
    QSignalSpy ready(&provider, &TileProvider::tileReady);
    const TileKey key{14, 8529, 5766};
    // The map asks at every frame: that brings no extra request.
    const auto advanceAndAsk = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        provider.request({key});
    };
    provider.request({key});
    QTRY_COMPARE(provider.failedCount(), 1);
    QCOMPARE(provider.pendingCount(), 0);
    // 10 ms short of the first 10 s pause, so the repeated ask brings no request.
    advanceAndAsk(9990ms);
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(), 1);
    advanceAndAsk(10ms);
    QTRY_COMPARE(m_server->requestCount(), 2);
    QTRY_COMPARE(provider.pendingCount(), 0);
    QCOMPARE(provider.failedCount(), 1);
    // Counted from the second failure, this is again 10 ms short, this time of a 20 s pause.
    advanceAndAsk(19990ms); // the second pause is twice as long
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(), 2);

    // No longer wanted when its pause ends: it waits until a map wants it again.
    provider.request({});
    clock.advance(10ms);
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(), 2);
    m_server->setMode(TileServer::Mode::Png);
    // Wanted again and with the server now answering, the third request succeeds: the failure is
    // cleared and tileReady fires once.
    provider.request({key});
    QTRY_VERIFY(provider.tile(key));
    QCOMPARE(m_server->requestCount(), 3);
    QCOMPARE(provider.failedCount(), 0);
    QCOMPARE(ready.count(), 1);

    // A tile the server does not have is not asked for again.
    m_server->setMode(TileServer::Mode::NotFound);
    const TileKey missing{14, 8530, 5766};
    provider.request({missing});
    QTRY_COMPARE(provider.failedCount(), 1);
    // Thirty minutes is far past any pause, yet the refused tile brings only the fourth request,
    // and no retry timer is left.
    clock.advance(30min);
    provider.request({missing});
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(), 4);
    QCOMPARE(clock.pendingTimers(), 0);
}

QTEST_MAIN(TestTileNetwork)
#include "tst_tile_network.moc"
