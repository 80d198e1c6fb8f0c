#pragma once

#include "core/clock.h"
#include "ui/map/map_camera.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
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
// memory cache, and aborts what is in flight when it goes away. A tile that failed for a
// passing reason (no connection, a 5xx, 408 or 429, bytes that do not decode) is asked for
// again while it is still wanted, after a pause that doubles with each failure in a row
// (10 s, 20 s, ... at most 10 min), so that a short outage heals without hammering the
// server; a tile the server refuses for good (another 4xx) is not asked for again. At most
// one request per tile is in flight.
class TileProvider : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kFirstRetryDelay{10000};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{600000};

    explicit TileProvider(QObject *parent = nullptr);
    ~TileProvider() override;

    const QImage *tile(TileKey key) const;
    // Starts requests for the wanted tiles that are neither cached, in flight nor failed
    // (a failed one whose pause is over is asked again), and aborts those in flight that
    // are no longer wanted.
    void request(const QList<TileKey> &wanted);
    void dispose();

    int pendingCount() const { return int(m_pending.size()); }
    // Tiles whose last request failed (waiting for their retry, or refused for good).
    int failedCount() const { return int(m_failed.size()); }

Q_SIGNALS:
    void tileReady(quorvix::map::TileKey key);

private:
    struct Failure {
        int inARow = 0;
        bool final = false;
        qint64 retryAtMs = 0;
        TimerHandle retry;
    };

    void start(TileKey key);
    void finished(QNetworkReply *reply, TileKey key);
    void failed(TileKey key, bool final);
    void retryDue(TileKey key);
    void abortReply(QNetworkReply *reply);

    QHash<TileKey, QNetworkReply *> m_pending;
    QHash<TileKey, Failure> m_failed;
    QSet<TileKey> m_wanted;
    bool m_disposed = false;
};

} // namespace quorvix::map
