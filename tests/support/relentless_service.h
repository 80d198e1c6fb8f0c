#pragma once

#include "services/net/http_exchange.h"
#include "support/loop_probe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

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
        hangUp();
        quit();
        wait();
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port.load()); }
    int requests() const { return m_requests.load(); }
    // What left for the client, in all connections (handed to the system).
    qint64 bytesSent() const { return m_sent.load(); }
    // Closes every connection from the service's side and waits until the client's network
    // thread has worked through what it had taken in. Qt's HTTP/1 client goes on reading a
    // reply's endless headers after that reply was aborted, on a connection it keeps; the
    // service ends with this so that the program does not exit in the middle of that reading,
    // where what the thread holds is left behind.
    void hangUp()
    {
        QMetaObject::invokeMethod(
            m_server,
            [this] {
                for (QTcpSocket *socket : m_server->findChildren<QTcpSocket *>())
                    socket->abort();
            },
            Qt::BlockingQueuedConnection);
        waitForIdleNetworkThread();
    }

protected:
    void run() override
    {
        QTcpServer server;
        m_server = &server;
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

    // The processor time of the service network's thread ("QNetworkAccessManager thread", cut
    // to the 15 characters of a Linux thread name), or -1 where it cannot be read.
    static qint64 networkThreadCpuNs()
    {
        qint64 total = -1;
#ifdef Q_OS_LINUX
        for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("QNetworkAccess"))
                continue;
            QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
            if (schedstat.open(QIODevice::ReadOnly))
                total = std::max<qint64>(total, 0) + schedstat.readAll().split(' ').value(0).toLongLong();
        }
#endif
        return total;
    }
    // Until that thread has taken no processor time for 200 ms (at most 20 s).
    static void waitForIdleNetworkThread()
    {
        QElapsedTimer waited;
        waited.start();
        QElapsedTimer quiet;
        quiet.start();
        qint64 last = networkThreadCpuNs();
        while (last >= 0 && quiet.elapsed() < 200 && waited.elapsed() < 20000) {
            QTest::qWait(20);
            const qint64 now = networkThreadCpuNs();
            if (now != last)
                quiet.start();
            last = now;
        }
    }

    const Answer m_answer;
    QSemaphore m_listening;
    std::atomic<quint16> m_port{0};
    std::atomic<int> m_requests{0};
    std::atomic<qint64> m_sent{0};
    QTcpServer *m_server = nullptr;
};

// A loop probe that also notes the most that any reply of the service network held unread
// at one of its ticks.
class NetworkLoopProbe : public LoopProbe {
public:
    NetworkLoopProbe()
    {
        onTick([this] {
            for (const QNetworkReply *reply : serviceNetwork().findChildren<QNetworkReply *>())
                m_mostUnread = std::max(m_mostUnread, reply->bytesAvailable());
        });
    }
    qint64 mostUnread() const { return m_mostUnread; }

private:
    qint64 m_mostUnread = 0;
};

} // namespace quorvix::test
