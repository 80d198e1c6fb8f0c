#pragma once

#include "services/http_exchange.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

namespace quorvix::test {

// A service on a thread of its own, so that it goes on sending while the event loop here is
// held up, as a remote one would. Every connection's request is read, and then it is answered
// with headers that never end, a body that never ends (with or without a length), or a
// header that drips one byte every 10 ms.
class RelentlessService : public QThread {
public:
    enum class Answer { endlessHeaders, endlessBody, endlessBodyWithLength, slowDrip };

    explicit RelentlessService(Answer answer) : m_answer(answer)
    {
        start();
        m_listening.acquire();
    }
    ~RelentlessService() override
    {
        quit();
        wait();
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port.load()); }
    int requests() const { return m_requests.load(); }
    // What left for the client, in all connections (handed to the system).
    qint64 bytesSent() const { return m_sent.load(); }

protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        m_port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve(socket);
        });
        m_listening.release();
        exec();
    }

private:
    void serve(QTcpSocket *socket)
    {
        // Little waits in the system for the client, so that it is done soon after the service.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this](qint64 written) { m_sent += written; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
            const bool answering = request->contains("\r\n\r\n");
            // Whatever comes after the request's headers (its body) is read and dropped.
            const QByteArray incoming = socket->readAll();
            if (answering)
                return;
            *request += incoming;
            if (request->contains("\r\n\r\n")) {
                ++m_requests;
                answer(socket);
            }
        });
    }

    void answer(QTcpSocket *socket)
    {
        if (m_answer == Answer::slowDrip) {
            socket->write("HTTP/1.1 200 OK\r\nX-Drip: ");
            auto *drip = new QTimer(socket);
            QObject::connect(drip, &QTimer::timeout, socket, [socket] { socket->write("d"); });
            drip->start(10);
            return;
        }
        QByteArray opening = "HTTP/1.1 200 OK\r\n";
        if (m_answer == Answer::endlessBodyWithLength)
            opening += "Content-Length: 1099511627776\r\n";
        if (m_answer != Answer::endlessHeaders)
            opening += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
        socket->write(opening);
        const QByteArray chunk = m_answer == Answer::endlessHeaders
                                     ? QByteArray("X-Filler: ") + QByteArray(1000, 'h') + "\r\n"
                                     : QByteArray(64 * 1024, 'x');
        // Only a little ahead of the system, so that what it took follows what the client read.
        const auto feed = [socket, chunk] {
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024)
                socket->write(chunk);
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
    }

    const Answer m_answer;
    QSemaphore m_listening;
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_requests{0};
    std::atomic<qint64> m_sent{0};
};

// The longest time the event loop went without running a 1 ms timer, and the most that any
// reply of the service network held unread at one of those times.
class LoopProbe {
public:
    LoopProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_largestGapMs = std::max(m_largestGapMs, m_sinceTick.restart());
            for (const QNetworkReply *reply : serviceNetwork().findChildren<QNetworkReply *>())
                m_mostUnread = std::max(m_mostUnread, reply->bytesAvailable());
        });
        m_timer.start(1);
        m_sinceTick.start();
    }
    qint64 largestGapMs() const { return std::max(m_largestGapMs, m_sinceTick.elapsed()); }
    qint64 mostUnread() const { return m_mostUnread; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_largestGapMs = 0;
    qint64 m_mostUnread = 0;
};

// The most the event loop may go without running while the service sends.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLargestLoopGapMs = 250;
#else
constexpr qint64 kLargestLoopGapMs = 100;
#endif

} // namespace quorvix::test
