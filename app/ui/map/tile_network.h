#pragma once

#include "ui/map/map_camera.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkDiskCache;
class QNetworkReply;

namespace quorvix::map {

// The process's one way to the tile server (GUI thread only): one network manager with
// one disk cache, and the decoded tiles of every map in memory. Created on first use.
class TileNetwork : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDiskCacheBytes = 314572800;
    static constexpr qint64 kMemoryCacheBytes = 64ll * 1024 * 1024;
    static constexpr int kTransferTimeoutMs = 30000;

    static TileNetwork &instance();
    // Tests: forgets the instance, so the next use reads the environment and the temporary
    // folder again. No map may be alive.
    static void resetForTests();

    QNetworkAccessManager *manager() const { return m_manager.get(); }
    // Absent when the private temporary folder is: then tiles are kept in memory only.
    QNetworkDiskCache *diskCache() const { return m_diskCache; }
    QString serverAddress() const { return m_server; }
    QUrl tileUrl(TileKey key) const;
    static QByteArray userAgent();

    QNetworkReply *get(TileKey key);

    const QImage *cachedTile(TileKey key) const { return m_tiles.object(key); }
    void storeTile(TileKey key, const QImage &image);
    void clearMemoryCache() { m_tiles.clear(); }

private:
    TileNetwork();
    ~TileNetwork() override;

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QNetworkDiskCache *m_diskCache = nullptr;
    QString m_server;
    QCache<TileKey, QImage> m_tiles;
};

// The tiles of one map: asks for the missing ones, decodes each once into the shared
// memory cache, and aborts what is in flight when it goes away. A tile that failed is not
// asked for again by the same provider.
class TileProvider : public QObject {
    Q_OBJECT
public:
    explicit TileProvider(QObject *parent = nullptr);
    ~TileProvider() override;

    const QImage *tile(TileKey key) const;
    // Starts requests for the wanted tiles that are neither cached, in flight nor failed,
    // and aborts those in flight that are no longer wanted.
    void request(const QList<TileKey> &wanted);
    void dispose();

    int pendingCount() const { return int(m_pending.size()); }
    int failedCount() const { return int(m_failed.size()); }

Q_SIGNALS:
    void tileReady(quorvix::map::TileKey key);

private:
    void finished(QNetworkReply *reply, TileKey key);
    void abortReply(QNetworkReply *reply);

    QHash<TileKey, QNetworkReply *> m_pending;
    QSet<TileKey> m_failed;
    bool m_disposed = false;
};

} // namespace quorvix::map
