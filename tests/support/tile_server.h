#pragma once

#include "core/clock.h"
#include "support/loopback_http_server.h"

#include <QByteArray>
#include <QHash>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>

class QTcpSocket;

namespace quorvix::test {

// A loopback tile server over the test HTTP server: answers GET /z/x/y.png as the public
// tile server does (a PNG with Cache-Control: max-age=604800, connection kept open), or with
// a 404, a 503, garbage bytes, late, or never.
class TileServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { Png, NotFound, Unavailable, Garbage, Hold };

    explicit TileServer(QObject *parent = nullptr);
    ~TileServer() override;

    // "http://127.0.0.1:<port>"
    QString address() const;
    void setMode(Mode mode) { m_mode = mode; }
    void setColor(QColor color);
    // Tile (z, x, y) answers with pngs[(x + y) % n], a checkerboard of images; empty: the colour.
    void setPngs(QList<QByteArray> pngs) { m_pngs = std::move(pngs); }
    // Answers wait this long (0: at once).
    void setDelayMs(int ms) { m_delayMs = ms; }

    int requestCount() const { return int(m_paths.size()); }
    const QStringList &paths() const { return m_paths; }
    const QList<QByteArray> &userAgents() const { return m_userAgents; }
    // Connections with an unanswered request that the client has not closed.
    int waitingConnections() const;
    // Held requests answered now, by the current mode.
    void answerHeld();

    static QByteArray solidPng(QColor color);

private:
    void onRequest(QTcpSocket *socket, const LoopbackHttpServer::Request &request);
    void answer(QTcpSocket *socket, const QString &path = {});

    LoopbackHttpServer m_server;
    Mode m_mode = Mode::Png;
    int m_delayMs = 0;
    QByteArray m_png;
    QList<QByteArray> m_pngs;
    QStringList m_paths;
    QList<QByteArray> m_userAgents;
    QList<QPointer<QTcpSocket>> m_held;
    QList<TimerHandle> m_delayed;
};

} // namespace quorvix::test
