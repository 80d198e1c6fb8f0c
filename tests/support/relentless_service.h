#pragma once

#include "services/net/http_exchange.h"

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

// The longest time the event loop went without running a 1 ms timer, and the most that any
// reply of the service network held unread at one of those times.
//
// A gap counts what the program held the loop for: the time its thread spent runnable but
// waiting for a processor (the kernel's run-queue wait, where the system reports it) is
// taken off, so a machine busy with other work does not pass for a held loop, while work
// or a blocking call on the loop counts in full.
class LoopProbe {
public:
    LoopProbe()
    {
#ifdef Q_OS_LINUX
        const QByteArray path = "/proc/self/task/" + QByteArray::number(qint64(::gettid())) + "/schedstat";
        m_schedstat = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
#endif
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Sample now = sample();
            note(m_last, now);
            m_last = now;
            for (const QNetworkReply *reply : serviceNetwork().findChildren<QNetworkReply *>())
                m_mostUnread = std::max(m_mostUnread, reply->bytesAvailable());
        });
        m_clock.start();
        m_last = sample();
        m_timer.start(1);
    }
    ~LoopProbe()
    {
#ifdef Q_OS_LINUX
        if (m_schedstat >= 0)
            ::close(m_schedstat);
#endif
    }
    LoopProbe(const LoopProbe &) = delete;
    LoopProbe &operator=(const LoopProbe &) = delete;

    // The longest gap that the program held the loop for, in ms.
    qint64 largestGapMs() const { return worst().heldNs() / 1000000; }
    qint64 mostUnread() const { return m_mostUnread; }
    // For a failure message: that gap, how its time was spent, and the longest gap as the
    // clock saw it.
    QString report() const
    {
        const auto ms = [](qint64 ns) { return QString::number(ns / 1000000); };
        const Gap held = worst();
        return QStringLiteral("held the loop %1 ms (a gap of %2 ms: ran %3 ms, waited %4 ms for a processor, "
                              "blocked %5 ms); longest gap %6 ms, of which %7 ms waiting")
            .arg(ms(held.heldNs()), ms(held.wallNs()), ms(held.cpuNs()), ms(held.waitNs()),
                 ms(held.heldNs() - held.cpuNs()), ms(m_longest.wallNs()), ms(m_longest.waitNs()));
    }

private:
    struct Sample {
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
        qint64 waitNs = 0;
    };
    struct Gap {
        Sample from;
        Sample to;
        qint64 wallNs() const { return to.wallNs - from.wallNs; }
        qint64 cpuNs() const { return to.cpuNs - from.cpuNs; }
        qint64 waitNs() const { return to.waitNs - from.waitNs; }
        qint64 heldNs() const { return wallNs() - waitNs(); }
    };

    // The gap held longest, the one still open included.
    Gap worst() const
    {
        const Gap open{m_last, sample()};
        return open.heldNs() > m_largest.heldNs() ? open : m_largest;
    }
    // schedstat: nanoseconds on a processor, then nanoseconds runnable on a run queue. Zero
    // where it cannot be read, so that gaps then count whole.
    Sample sample() const
    {
        Sample now{m_clock.nsecsElapsed(), 0, 0};
#ifdef Q_OS_LINUX
        char text[96];
        const ssize_t length = m_schedstat >= 0 ? ::pread(m_schedstat, text, sizeof text - 1, 0) : -1;
        if (length > 0) {
            text[length] = '\0';
            const QList<QByteArray> fields = QByteArray(text).simplified().split(' ');
            if (fields.size() >= 2) {
                now.cpuNs = fields[0].toLongLong();
                now.waitNs = fields[1].toLongLong();
            }
        }
#endif
        return now;
    }
    void note(const Sample &from, const Sample &to)
    {
        const Gap gap{from, to};
        if (gap.heldNs() > m_largest.heldNs())
            m_largest = gap;
        if (gap.wallNs() > m_longest.wallNs())
            m_longest = gap;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_schedstat = -1;
    Sample m_last;
    Gap m_largest;
    Gap m_longest;
    qint64 m_mostUnread = 0;
};

// The most the event loop may go without running while the service sends.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLargestLoopGapMs = 250;
#else
constexpr qint64 kLargestLoopGapMs = 100;
#endif

} // namespace quorvix::test
