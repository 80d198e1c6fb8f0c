/*
 * Reaches the tile server through one process-wide TileNetwork and tracks each map's requests in a
 * TileProvider. TileNetwork::instance() builds the network manager on first use, with a disk cache
 * in the private temporary folder when one can be made, and holds the decoded tiles in a memory
 * cache that every provider reads. A provider's request() aborts replies that are no longer wanted
 * and starts the rest. finished() decodes each reply into that shared cache and emits tileReady,
 * or hands the key to failed(), whose timer calls retryDue() to ask again while the tile is still
 * wanted.
 */
#include "ui/map/tile_network.h"

#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace quorvix::map {

namespace {

// Owned by the application object, so it goes with it.
QPointer<TileNetwork> g_instance;

QString defaultServer()
{
    // An empty variable counts as unset. Trailing slashes are chopped so that tileUrl() joins the
    // path with exactly one slash.
    const QString overridden = qEnvironmentVariable("QUORVIX_TILE_SERVER");
    QString server = overridden.isEmpty() ? QStringLiteral("https://tile.openstreetmap.org") : overridden;
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    return server;
}

} // namespace

TileNetwork &TileNetwork::instance()
{
    // The QPointer turns null once the instance is deleted, by resetForTests() or with the
    // application object, so the next call builds a fresh one.
    if (!g_instance) {
        g_instance = new TileNetwork;
        g_instance->setParent(QCoreApplication::instance());
    }
    return *g_instance;
}

void TileNetwork::resetForTests()
{
    delete g_instance.data();
}

TileNetwork::TileNetwork() : m_manager(std::make_unique<QNetworkAccessManager>()), m_server(defaultServer())
{
    m_tiles.setMaxCost(kMemoryCacheBytes);
    // Without a private temporary folder, or when it cannot be made, no disk cache is set and
    // tiles live only in memory.
    const std::optional<QString> temp = privateTempFolder();
    if (temp) {
        const QString folder = QDir(*temp).filePath(QStringLiteral("quorvix_tile_cache"));
        if (ensurePrivateFolder(folder)) {
            m_diskCache = new QNetworkDiskCache(m_manager.get());
            m_diskCache->setCacheDirectory(folder);
            m_diskCache->setMaximumCacheSize(kDiskCacheBytes);
            m_manager->setCache(m_diskCache);
        }
    }
}

TileNetwork::~TileNetwork() = default;

QUrl TileNetwork::tileUrl(TileKey key) const
{
    return QUrl(QStringLiteral("%1/%2/%3/%4.png")
                    .arg(m_server, QString::number(key.z), QString::number(key.x), QString::number(key.y)));
}

QByteArray TileNetwork::userAgent()
{
    return QByteArrayLiteral("QuorvixMap/" QUORVIX_VERSION " (com.tellomar.quorvix)");
}

QNetworkReply *TileNetwork::get(TileKey key)
{
    QNetworkRequest request(tileUrl(key));
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    // PreferCache serves a tile from the disk cache whenever it holds one, even if stale, and goes
    // to the network only otherwise.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(kTransferTimeoutMs);
    return m_manager->get(request);
}

void TileNetwork::storeTile(TileKey key, const QImage &image)
{
    // The cost is the decoded size in bytes, so the cache keeps about kMemoryCacheBytes of pixels.
    // The floor of 1 keeps an empty image from costing nothing. QCache owns the new copy.
    m_tiles.insert(key, new QImage(image), qMax<qsizetype>(1, image.sizeInBytes()));
}

TileProvider::TileProvider(QObject *parent) : QObject(parent) {}

TileProvider::~TileProvider()
{
    dispose();
}

const QImage *TileProvider::tile(TileKey key) const
{
    return TileNetwork::instance().cachedTile(key);
}

void TileProvider::request(const QList<TileKey> &wanted)
{
    if (m_disposed)
        return;
    // This set replaces the previous call's, so retryDue() restarts only tiles the map still wants
    // now.
    m_wanted = QSet<TileKey>(wanted.begin(), wanted.end());
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (m_wanted.contains(it.key())) {
            ++it;
            continue;
        }
        QNetworkReply *reply = it.value();
        it = m_pending.erase(it);
        abortReply(reply);
    }
    const qint64 now = Clock::instance().monotonicMs();
    for (const TileKey &key : wanted) {
        // Skips a tile refused for good, or one still inside its pause; its timer asks again
        // later.
        if (const auto failure = m_failed.constFind(key);
            failure != m_failed.cend() && (failure->final || now < failure->retryAtMs))
            continue;
        start(key);
    }
}

void TileProvider::start(TileKey key)
{
    TileNetwork &network = TileNetwork::instance();
    if (m_pending.contains(key))
        return;
    if (network.cachedTile(key)) {
        // Another map brought it meanwhile.
        if (m_failed.remove(key))
            Q_EMIT tileReady(key);
        return;
    }
    QNetworkReply *reply = network.get(key);
    m_pending.insert(key, reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key] { finished(reply, key); });
}

void TileProvider::dispose()
{
    m_disposed = true;
    // Taking the hash first leaves m_pending empty while replies are aborted. m_disposed stops
    // request() and retryDue() from starting new ones.
    const auto pending = std::exchange(m_pending, {});
    for (QNetworkReply *reply : pending)
        abortReply(reply);
    for (Failure &failure : m_failed)
        failure.retry.cancel();
}

void TileProvider::abortReply(QNetworkReply *reply)
{
    // abort() emits finished at once: nothing of ours may hear it.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    // Deleted later because finished(), which would delete it, is no longer connected.
    reply->deleteLater();
}

void TileProvider::finished(QNetworkReply *reply, TileKey key)
{
    reply->deleteLater();
    // A reply that is no longer the one pending for this key is dropped with no other effect.
    if (m_pending.value(key) != reply)
        return;
    m_pending.remove(key);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 408 and 429 (timeout, too many requests) stay retryable. Any other 4xx makes the failure
    // final.
    const bool refused = status >= 400 && status < 500 && status != 408 && status != 429;
    QImage image;
    // A reply without an HTTP status (0) counts as success when no network error was reported. An
    // undecodable or empty body leaves the image null and goes to failed().
    if (reply->error() == QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300)))
        image = QImage::fromData(reply->readAll());
    if (image.isNull()) {
        failed(key, refused);
        return;
    }
    if (const auto failure = m_failed.find(key); failure != m_failed.end()) {
        failure->retry.cancel();
        m_failed.erase(failure);
    }
    // Every stored tile ends up in one of these two 32-bit formats.
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
    TileNetwork::instance().storeTile(key, image);
    Q_EMIT tileReady(key);
}

void TileProvider::failed(TileKey key, bool final)
{
    Failure &failure = m_failed[key];
    failure.retry.cancel();
    failure.final = final;
    if (final)
        return;
    const std::chrono::milliseconds delay(
        std::min<qint64>(kFirstRetryDelay.count() << std::min(failure.inARow, 16), kMaxRetryDelay.count()));
    ++failure.inARow;
    failure.retryAtMs = Clock::instance().monotonicMs() + delay.count();
    // The timer may outlive the provider; the guard makes its callback do nothing then.
    QPointer<TileProvider> self(this);
    failure.retry = Clock::instance().startTimer(delay, [self, key] {
        if (self)
            self->retryDue(key);
    });
}

void TileProvider::retryDue(TileKey key)
{
    // A tile no longer wanted waits until a map asks for it again.
    if (!m_disposed && m_wanted.contains(key))
        start(key);
}

} // namespace quorvix::map
