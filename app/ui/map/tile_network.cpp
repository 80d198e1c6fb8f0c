#include "ui/map/tile_network.h"

#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quorvix::map {

namespace {

// Owned by the application object, so it goes with it.
QPointer<TileNetwork> g_instance;

QString defaultServer()
{
    const QString overridden = qEnvironmentVariable("QUORVIX_TILE_SERVER");
    QString server = overridden.isEmpty() ? QStringLiteral("https://tile.openstreetmap.org") : overridden;
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    return server;
}

} // namespace

TileNetwork &TileNetwork::instance()
{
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
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(kTransferTimeoutMs);
    return m_manager->get(request);
}

void TileNetwork::storeTile(TileKey key, const QImage &image)
{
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
    const QSet<TileKey> wantedSet(wanted.begin(), wanted.end());
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (wantedSet.contains(it.key())) {
            ++it;
            continue;
        }
        QNetworkReply *reply = it.value();
        it = m_pending.erase(it);
        abortReply(reply);
    }
    TileNetwork &network = TileNetwork::instance();
    for (const TileKey &key : wanted) {
        if (m_pending.contains(key) || m_failed.contains(key) || network.cachedTile(key))
            continue;
        QNetworkReply *reply = network.get(key);
        m_pending.insert(key, reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply, key] { finished(reply, key); });
    }
}

void TileProvider::dispose()
{
    m_disposed = true;
    const auto pending = std::exchange(m_pending, {});
    for (QNetworkReply *reply : pending)
        abortReply(reply);
}

void TileProvider::abortReply(QNetworkReply *reply)
{
    // abort() emits finished at once: nothing of ours may hear it.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

void TileProvider::finished(QNetworkReply *reply, TileKey key)
{
    reply->deleteLater();
    if (m_pending.value(key) != reply)
        return;
    m_pending.remove(key);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QImage image;
    if (reply->error() == QNetworkReply::NoError && (status == 0 || (status >= 200 && status < 300)))
        image = QImage::fromData(reply->readAll());
    if (image.isNull()) {
        m_failed.insert(key);
        return;
    }
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
    TileNetwork::instance().storeTile(key, image);
    Q_EMIT tileReady(key);
}

} // namespace quorvix::map
