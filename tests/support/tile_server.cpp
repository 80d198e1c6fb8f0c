/*
 * Serves map tiles from a loopback HTTP server for tests. Each request is recorded by path and
 * user agent, then answered according to the current mode, either at once, after a delay on the
 * shared Clock, or not until answerHeld is called. In Png mode it sends one solid-colour PNG or,
 * when a list is set, picks one image per tile by (x + y) modulo the list size. Held sockets and
 * delayed callbacks go through QPointer, so a client that has closed in the meantime is skipped.
 */
#include "support/tile_server.h"

#include <QBuffer>
#include <QImage>
#include <QTcpSocket>

namespace quorvix::test {

TileServer::TileServer(QObject *parent) : QObject(parent)
{
    // Mid-grey is the default, so Png mode has a body before any setColor call.
    setColor(QColor(0x80, 0x80, 0x80));
    m_server.setResponder([this](QTcpSocket *socket, const LoopbackHttpServer::Request &request) {
        onRequest(socket, request);
    });
}

TileServer::~TileServer()
{
    // Cancels pending delayed answers so their callbacks, which capture this, cannot run after
    // destruction.
    for (TimerHandle &timer : m_delayed)
        timer.cancel();
}

QString TileServer::address() const
{
    return m_server.baseUrl();
}

void TileServer::setColor(QColor color)
{
    m_png = solidPng(color);
}

QByteArray TileServer::solidPng(QColor color)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(color);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

int TileServer::waitingConnections() const
{
    int open = 0;
    for (const QPointer<QTcpSocket> &socket : m_held)
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

void TileServer::onRequest(QTcpSocket *socket, const LoopbackHttpServer::Request &request)
{
    const QString path = QString::fromLatin1(request.target);
    m_paths.append(path);
    m_userAgents.append(request.header("user-agent"));
    // Hold mode ignores the delay and parks the socket at once.
    if (m_delayMs > 0 && m_mode != Mode::Hold) {
        m_delayed.append(Clock::instance().startTimer(std::chrono::milliseconds(m_delayMs),
                                                      [this, guard = QPointer(socket), path] {
                                                          if (guard)
                                                              answer(guard, path);
                                                      }));
    } else {
        answer(socket, path);
    }
}

void TileServer::answerHeld()
{
    // m_held is emptied before answering, so a socket held again under a still-Hold mode goes into
    // a fresh list, not the one being iterated.
    const auto held = std::exchange(m_held, {});
    for (const QPointer<QTcpSocket> &socket : held)
        if (socket)
            answer(socket);
}

void TileServer::answer(QTcpSocket *socket, const QString &path)
{
    QByteArray head;
    QByteArray body;
    switch (m_mode) {
    case Mode::Png: {
        head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=604800\r\n";
        body = m_png;
        const QStringList parts = path.split(QLatin1Char('/'));
        // A path such as "/3/5/2.png" splits into four parts with an empty first part; with three
        // images set, tile x 5, y 2 gets image (5 + 2) % 3 = 1.
        if (!m_pngs.isEmpty() && parts.size() == 4) {
            const int x = parts[2].toInt();
            const int y = parts[3].section(QLatin1Char('.'), 0, 0).toInt();
            body = m_pngs[(x + y) % m_pngs.size()];
        }
        break;
    }
    case Mode::NotFound:
        head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
        body = "no such tile";
        break;
    case Mode::Unavailable:
        head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n";
        body = "try later";
        break;
    case Mode::Garbage:
        head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nCache-Control: max-age=604800\r\n";
        // A real PNG signature followed by filler bytes, so the body claims to be a PNG but cannot
        // decode.
        body = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, '\x5a');
        break;
    case Mode::Hold:
        m_held.append(socket);
        return;
    }
    // Content-Length is always sent and no Connection: close, so the client can reuse the
    // connection.
    socket->write(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

} // namespace quorvix::test
